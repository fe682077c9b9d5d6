#include "pedigree/hashtable.h"

#include <new>
#include <utility>

#include "io/fmt.h"
#include "base/zlmroutines.h"
#include "state/hash_tables.h"

namespace zl {

namespace {

// First slot of identity id in a list of m slots (1-based); negative
// identities get a slot in range as well (the remainder is taken positive).
std::int32_t first_slot(std::int32_t id, std::int32_t m) {
  std::int32_t r = id % m;
  if (r < 0) r += m;
  return r + 1;
}

// alloc_hash_lists: m empty lists of the given number of slots.  The tables
// can be large, so a failure names them instead of the generic report.
void alloc_hash_lists(Arr2<std::int32_t>& hl, Arr2<std::int32_t>& rn, std::int32_t slots, int m) {
  try {
    hl.alloc("hlist", 1, slots, 1, m, 0);
    rn.alloc("running", 1, slots, 1, m, 0);
  } catch (const std::bad_alloc&) {
    zlm_stop("alloc hashtabs");
  } catch (const Stop&) {
    zlm_stop("alloc hashtabs");
  }
}

bool is_prime(std::int32_t x) {
  if (x < 2) return false;
  for (std::int32_t d = 2; static_cast<std::int64_t>(d) * d <= x; ++d)
    if (x % d == 0) return false;
  return true;
}

// grow_table: moves every list into tables about four times larger (a prime, so
// that the probe step reaches every slot; the full size at most), each
// identity keeping its running number.
void grow_table() {
  auto& h = hash_tables;
  std::int32_t old = h.nslots;
  std::int64_t want = 4 * static_cast<std::int64_t>(old) + 1;
  std::int32_t slots = kHashSize;
  if (want < kHashSize) {
    slots = static_cast<std::int32_t>(want);
    while (!is_prime(slots)) ++slots;
  }
  Arr2<std::int32_t> hl, rn;
  alloc_hash_lists(hl, rn, slots, h.mlists);
  for (int l = 1; l <= h.mlists; ++l) {
    for (std::int32_t s = 1; s <= old; ++s) {
      std::int32_t id = h.hlist(s, l);
      if (id == 0) continue;
      std::int32_t t = first_slot(id, slots);
      while (hl(t, l) != 0) {
        t += kHashStep;
        if (t > slots) t -= slots;
      }
      hl(t, l) = id;
      rn(t, l) = h.running(s, l);
    }
  }
  h.hlist = std::move(hl);
  h.running = std::move(rn);
  h.nslots = slots;
}

}  // namespace

void hash_setup() {
  // check inputs: a table of no list is a caller's mistake, met at hash_it.
  auto& h = hash_tables;
  int m = h.mlists < 0 ? 0 : h.mlists;
  // set up
  h.nslots = kHashStart;
  alloc_hash_lists(h.hlist, h.running, h.nslots, m);
  try {
    h.nlevels.alloc("nlevels", 1, m, 0);
  } catch (const Stop&) {
    zlm_stop("alloc hashtabs");
  }
}

void hash_it(std::int32_t idorig, std::int32_t ivar, std::int32_t& idnew, std::int32_t& ipos, bool noadd) {
  // check inputs
  auto& h = hash_tables;
  if (ivar < 1 || ivar > h.mlists || !h.hlist.allocated()) zlm_stop("HASH : list no.");
  idnew = 0;
  ipos = 0;
  if (idorig == 0) return;

  // compute: probe until the identity or an empty slot is found; with a
  // prime number of slots and step 123 the sequence visits every slot, and
  // one slot always stays empty.  A list about to pass half full first
  // grows, and the probe starts again in the larger table.
  for (;;) {
    const std::int32_t m = h.nslots;
    std::int32_t s = first_slot(idorig, m);
    std::int32_t* hl = h.hlist.ptr(1, ivar) - 1;  // hl[s] = hlist(s, ivar)
    std::int32_t* rn = h.running.ptr(1, ivar) - 1;
    while (hl[s] != idorig && hl[s] != 0) {
      s += kHashStep;
      if (s > m) s -= m;
    }
    if (hl[s] == idorig) {
      idnew = rn[s];
      ipos = s;
      return;
    }
    if (noadd) return;
    if (m < kHashSize && h.nlevels(ivar) >= m / 2) {
      grow_table();
      continue;
    }
    std::int32_t n = ++h.nlevels(ivar);
    if (n >= kHashSize) {
      errl_set(1, fmt::free("\"HASH_IT\": size of hash table exceeded", kHashSize));
      write_errlines(1, 1, true);
    }
    if (n > kHashWarn) {
      errl_set(1, fmt::free("\"HASH_IT\": hash table >90% full"));
      write_errlines(1, 1, false);
    }
    hl[s] = idorig;
    rn[s] = n;
    idnew = n;
    ipos = s;
    return;
  }
}

void hash_deall() {
  auto& h = hash_tables;
  h.hlist.dealloc();
  h.running.dealloc();
  h.nlevels.dealloc();
  h.nslots = 0;
}

}  // namespace zl
