#include "pedigree/hashtable.h"

#include <new>

#include "io/fmt.h"
#include "base/zlmroutines.h"
#include "state/hash_tables.h"

namespace zl {

void hash_setup() {
  // check inputs: a table of no list is a caller's mistake, met at hash_it.
  auto& h = hash_tables;
  int m = h.mlists < 0 ? 0 : h.mlists;
  // set up: the tables are large, so a failure names them instead of the
  // generic allocation report.
  try {
    h.hlist.alloc("hlist", 1, kHashSize, 1, m, 0);
    h.running.alloc("running", 1, kHashSize, 1, m, 0);
    h.nlevels.alloc("nlevels", 1, m, 0);
  } catch (const std::bad_alloc&) {
    zlm_stop("alloc hashtabs");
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

  // set up: first slot.  Negative identities get a slot in range as well
  // (the remainder is taken positive), so no identity can index outside
  // the table.
  std::int32_t r = idorig % kHashSize;
  if (r < 0) r += kHashSize;
  std::int32_t s = r + 1;
  std::int32_t* hl = h.hlist.ptr(1, ivar) - 1;  // hl[s] = hlist(s, ivar)
  std::int32_t* rn = h.running.ptr(1, ivar) - 1;

  // compute: probe until the identity or an empty slot is found; with
  // N prime and step 123 the sequence visits every slot, and one slot
  // always stays empty.
  for (;;) {
    if (hl[s] == idorig) {
      idnew = rn[s];
      ipos = s;
      return;
    }
    if (hl[s] == 0) {
      if (noadd) return;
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
    s += kHashStep;
    if (s > kHashSize) s -= kHashSize;
  }
}

void hash_deall() {
  auto& h = hash_tables;
  h.hlist.dealloc();
  h.running.dealloc();
  h.nlevels.dealloc();
}

}  // namespace zl
