// The cache of the equations' structure: the fingerprint of what the
// structure is built from, "adjacency.bin" written and read back, and the
// structure a fresh build keeps in memory for its second use in the same
// ordering stage (see mmm/adjacency.h).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "covariance/randomvars.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/adjacency.h"
#include "pedigree/nrminverse.h"
#include "state/denseadjac.h"
#include "state/geninverse_record.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/relatedrows_record.h"
#include "state/residualvars_record.h"
#include "state/sparse.h"

namespace zl {

namespace {

constexpr std::int64_t kValuesPerRecord = 100000;  // values per block record of the cache

// ---- fingerprint
// ---------------------------------------------------------------

bool g_have_fp = false;
io::Digest g_fp;

// The first record of a framed binary file (the header of a relationship
// inverse file: its kind and the checksum of its pedigree).
void hash_first_record(io::Digester &h, const std::string &path) {
  io::BinReader in;
  if (!in.open(path) || in.next_record() != io::ReadStatus::Ok) {
    h.i8(-1);
    return;
  }
  std::int32_t v = 0;
  while (in.left() >= 4 && in.i4(v)) h.i8(v);
  h.i8(static_cast<std::int64_t>(in.left()));
}

}  // namespace

io::Digest structure_fingerprint() {
  if (g_have_fp) return g_fp;
  io::Digester h;
  // the subjects' equation lists of the set-up numbering
  io::checksum_file(h, std::string(fmt::trim(filenames.recdatfil2)));
  // model settings the builder reads
  int krand = numbers.krand;
  h.i8(numbers.nq);
  h.i8(krand);
  for (int k = 0; k <= krand; ++k) {
    h.i8(k <= model.diagonal.hi() && model.diagonal.allocated() ? model.diagonal(k) : -1);
    h.i8(k <= model.identity.hi() && model.identity.allocated() ? model.identity(k) : -1);
    h.i8(k <= model.krfit.hi() && model.krfit.allocated() ? model.krfit(k) : -1);
    if (k >= 1 && model.kovrnd.allocated() && k <= model.kovrnd.hi()) h.text(fmt::trim(model.kovrnd(k)));
  }
  // a reduced-rank analysis places the blocks of every effect as those of a
  // diagonal matrix: the same matrices beside it take other elements
  h.i8(options.principal);
  h.i8(residualvars.peq_model);
  h.i8(residualvars.krndpeq);
  h.text(residualvars.repeat_resids);
  if (residualvars.fixres.allocated())
    for (std::int64_t i = residualvars.fixres.lo(); i <= residualvars.fixres.hi(); ++i) h.i8(residualvars.fixres(i));
  // random-effect covariances held at zero leave their blocks out
  const auto& fr = relatedrows.fixran;
  if (fr.allocated() && std::any_of(fr.data(), fr.data() + fr.size(), [](int x) { return x != 0; }))
    for (std::int64_t i = 0; i < fr.size(); ++i) h.i8(fr.data()[i]);
  h.i8(denseadjac.dense_adjacency);
  h.text(fmt::trim(denseadjac.dense_name));
  if (orders.px_siblings) h.i8(7);
  // relationship-inverse and general-inverse files in use
  for (int k = 1; k <= krand; ++k) {
    if (!model.kovrnd.allocated() || k > model.kovrnd.hi()) break;
    CovOption opt = cov_option(model.kovrnd(k));
    if (pedigree_based(opt) && pedigreelist.iranno.allocated() && k <= pedigreelist.iranno.hi()) {
      h.i8(pedigreelist.iranno(k));
      hash_first_record(h, nrm_effect_file(k));
    } else if (opt == CovOption::Gin) {
      // the identity its check took of the text, when it ran in this run
      const auto& G = geninverse;
      if (G.textsum.allocated() && k <= G.textsum.hi() && G.textsum(k) != io::Digest{}) {
        h.digest_of(G.textsum(k));
      } else {
        io::checksum_file(h, std::string(fmt::trim(model.krandom(k))) + ".gin");
      }
    }
  }
  g_fp = h.digest();
  g_have_fp = true;
  return g_fp;
}

void forget_fingerprint() {
  g_have_fp = false;
  forget_kept_structure();
}

void put_fingerprint(io::BinWriter &w, std::int32_t kind, const io::Digest &ck) { io::put_identity(w, kind, ck); }

bool take_fingerprint(io::BinReader &r, std::int32_t kind, const io::Digest &ck) { return io::take_identity(r, kind, ck); }

// ---- the structure kept for its second use
// ----------------------------------------

namespace {

// The structure last written to "adjacency.bin", compressed (the rows'
// ascending columns, as sort_lnklst leaves them), held while the ordering
// stage runs: the second build of a fresh run (the same graph with the
// right-hand-side row) takes it from memory instead of reading the file
// back.  It answers only where the file would: the same header items,
// length of ifirst and fingerprint.
struct KeptStructure {
  bool held = false;
  std::int32_t head[9] = {};        // the file's header items
  std::int64_t heads = 0;           // length of ifirst when written
  io::Digest fp;                    // the file's fingerprint
  std::vector<unsigned char> rhs;   // llxrhs(i, 1), i = 1..neqns
  // in huge pages where they are large: a dense general inverse gives
  // millions of elements, and small pages would cost a fault each 4 kB
  detail::Store<std::int64_t> first;  // row starts 1..rows+1
  detail::Store<std::int32_t> cols;   // the elements, row by row
};

KeptStructure &kept_structure() {
  static KeptStructure k;
  return k;
}

// The header items of "adjacency.bin" for the run's present state.
void header_items(std::int32_t nsrow, std::int32_t h[9]) {
  auto &mm = mmequations;
  const std::int32_t v[9] = {numbers.nq, nsrow,      numbers.nrankx, numbers.lim1, mm.neqns,
                             mm.neq_fix, mm.neq_rnd, mm.neq_cov,     numbers.krand};
  std::copy(v, v + 9, h);
}

}  // namespace

// keep_structure_header: what the cache just written holds besides its
// elements.
void keep_structure_header() {
  KeptStructure &k = kept_structure();
  k = KeptStructure{};
  header_items(numbers.nsrow, k.head);
  k.heads = linked_list.ifirst.size();
  k.fp = structure_fingerprint();
  k.rhs.resize(static_cast<std::size_t>(std::max(mmequations.neqns, 0)));
  for (std::int32_t i = 1; i <= mmequations.neqns; ++i)
    k.rhs[static_cast<std::size_t>(i - 1)] = sparse.llxrhs(i, 1) ? 1 : 0;
}

// keep_structure_rows: the compressed rows 1..nrows of linked_list, whose
// header keep_structure_header took.
void keep_structure_rows(std::int32_t nrows) {
  KeptStructure &k = kept_structure();
  auto &L = linked_list;
  k.first.assign(L.ifirst.ptr(1), L.ifirst.ptr(1) + nrows + 1);
  k.cols.assign(L.ivcol.data(), L.ivcol.data() + L.nrczhz);
  k.held = true;
}

// take_kept_structure: the kept structure into linked_list and llxrhs in the
// compressed form, as find_adjacency and sort_lnklst would leave the
// file's; false (nothing changed) where the file would not be taken.
bool take_kept_structure(bool add_rhs) {
  // check inputs
  KeptStructure &k = kept_structure();
  auto &L = linked_list;
  auto &S = sparse;
  auto &mm = mmequations;
  const std::int32_t nsrow = numbers.nsrow - (add_rhs ? 1 : 0);
  std::int32_t h[9] = {};
  header_items(nsrow, h);
  if (!k.held || k.heads != L.ifirst.size()) return false;
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8})
    if (k.head[i] != h[i]) return false;
  if (k.fp != structure_fingerprint()) return false;

  // write: the right-hand-side flags, the row starts and the elements, in
  // a column store of the length the file's reading and the full lists
  // give it (allocated at that length at once: its earlier contents are
  // not kept, so they are not copied)
  S.llxrhs.alloc("Adj-LLXRHS", 1, std::max(mm.neqns, 1), 1, 1, 0);
  std::int64_t rhs = 0;
  for (std::int32_t i = 1; i <= mm.neqns; ++i) {
    S.llxrhs(i, 1) = k.rhs[static_cast<std::size_t>(i - 1)] != 0;
    if (add_rhs && i < numbers.nsrow && S.llxrhs(i, 1)) ++rhs;
  }
  const auto n = static_cast<std::int64_t>(k.cols.size());
  const std::int64_t room = std::max(n + numbers.nsrow, 2 * (numbers.nsrow + n + rhs));
  if (L.ivcol.size() < room) {
    L.ivcol.dealloc();
    L.ivcol.alloc("Adj-IVCOL", 1, room, 0);
  }
  L.lmxcol = L.ivcol.size();
  std::copy(k.first.begin(), k.first.end(), L.ifirst.ptr(1));
  std::copy(k.cols.begin(), k.cols.end(), L.ivcol.data());
  L.nrczhz = n;
  return true;
}

void forget_kept_structure() { kept_structure() = KeptStructure{}; }

// ---- cache file
// -------------------------------------------------------------------

namespace {

// chains_well_formed: every chain of rows 1..nrows starts inside the n
// elements, meets each element at most once, and holds ascending columns
// of rows that exist; so compressing it can neither leave the arrays nor
// loop.
bool chains_well_formed(std::int64_t nrows, std::int64_t n) {
  auto &L = linked_list;
  std::vector<unsigned char> seen(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t r = 1; r <= nrows; ++r) {
    std::int32_t last = 0;
    for (std::int64_t p = L.ifirst(r); p != 0; p = L.inext(p)) {
      if (p < 1 || p > n || seen[static_cast<std::size_t>(p)]) return false;
      seen[static_cast<std::size_t>(p)] = 1;
      const std::int32_t c = L.ivcol(p);
      if (c <= last || c > nrows) return false;
      last = c;
    }
  }
  return true;
}

// read_adjacency: the records of the cache after its header into
// linked_list and llxrhs; Damaged at the first record that is short, long,
// out of range or fails the closing checksum.
io::CacheState read_adjacency(io::BinReader &in, std::int64_t file_bytes) {
  auto &L = linked_list;
  auto &S = sparse;
  auto &mm = mmequations;
  const auto bad = io::CacheState::Damaged;
  S.llxrhs.alloc("Adj-LLXRHS", 1, std::max(mm.neqns, 1), 1, 1, 0);
  {
    std::vector<std::int32_t> v(static_cast<std::size_t>(std::max(mm.neqns, 1)));
    if (in.next_record() != io::ReadStatus::Ok || !in.i4s(v.data(), mm.neqns) || !in.record_done()) return bad;
    for (std::int32_t i = 1; i <= mm.neqns; ++i) S.llxrhs(i, 1) = v[static_cast<std::size_t>(i - 1)] != 0;
  }
  const std::int64_t len = L.ifirst.size();
  {
    if (in.next_record() != io::ReadStatus::Ok || static_cast<std::int64_t>(in.left()) < 4 * len) return bad;
    std::vector<std::int32_t> v(static_cast<std::size_t>(len));
    if (!in.i4s(v.data(), len)) return bad;
    for (std::int64_t i = 1; i <= len; ++i) L.ifirst(i) = v[static_cast<std::size_t>(i - 1)];
  }
  std::int32_t n = 0, kk = 0, b = 0;
  // the element count is trusted only as far as the file can hold it
  if (in.next_record() != io::ReadStatus::Ok || !in.i4(n) || !in.i4(kk) || !in.i4(b) || !in.record_done() || n < 0 ||
      b <= 0 || kk != (static_cast<std::int64_t>(n) + b - 1) / b || 8 * static_cast<std::int64_t>(n) > file_bytes)
    return bad;
  // a file with more elements than the column store takes enlarges it
  std::int64_t room = static_cast<std::int64_t>(n) + numbers.nsrow;
  if (L.ivcol.size() < room) L.ivcol.alloc("Adj-IVCOL", 1, room, 0);
  L.ivcol.fill(0);
  L.lmxcol = L.ivcol.size();
  L.inext.alloc("Adj-INEXT", 1, std::max<std::int64_t>(3 * static_cast<std::int64_t>(numbers.nsrow) + n, 1), 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int32_t i = 1; i <= kk; ++i) {
      std::int64_t k1 = static_cast<std::int64_t>(i - 1) * b + 1,
                   k2 = std::min<std::int64_t>(static_cast<std::int64_t>(i) * b, n);
      if (in.next_record() != io::ReadStatus::Ok) return bad;
      if (pass == 0) {
        std::vector<std::int32_t> v(static_cast<std::size_t>(k2 - k1 + 1));
        if (!in.i4s(v.data(), k2 - k1 + 1) || !in.record_done()) return bad;
        for (std::int64_t k = k1; k <= k2; ++k) L.inext(k) = v[static_cast<std::size_t>(k - k1)];
      } else if (!in.i4s(L.ivcol.ptr(k1), k2 - k1 + 1) || !in.record_done()) {
        return bad;
      }
    }
  }
  if (!in.rest_intact()) return bad;
  if (!chains_well_formed(std::min<std::int64_t>(len, numbers.nsrow), n)) return bad;
  L.nrczhz = n;
  return io::CacheState::Ok;
}

}  // namespace

void find_adjacency(bool add_rhs, bool &found) {
  // check inputs
  auto &L = linked_list;
  auto &S = sparse;
  auto &mm = mmequations;
  found = false;
  std::string name(fmt::trim(filenames.adjacfile));
  const std::int64_t bytes = io::file_size(name);
  if (bytes < 0) return;

  // compute: the header says whose structure it is, the rest is read and
  // checked in full before it counts
  io::BinReader in;
  if (!in.open(name)) return;
  std::int32_t nsrow = numbers.nsrow - (add_rhs ? 1 : 0);
  std::int32_t h[9] = {};
  io::CacheState st = io::CacheState::Damaged;
  bool ok = in.next_record() == io::ReadStatus::Ok;
  for (int k = 0; k < 9 && ok; ++k) ok = in.i4(h[k]);
  if (ok) {
    const bool same = take_fingerprint(in, kCacheAdjacency, structure_fingerprint()) && h[0] == numbers.nq &&
                      h[1] == nsrow && h[2] == numbers.nrankx && h[3] == numbers.lim1 && h[4] == mm.neqns &&
                      h[5] == mm.neq_fix && h[7] == mm.neq_cov && h[8] == numbers.krand;
    st = same ? read_adjacency(in, bytes) : io::mismatch_state(in);
  }
  in.close();

  // write
  if (st == io::CacheState::Ok) {
    found = true;
  } else {
    io::cache_rebuilt(name, st);
    S.llxrhs.dealloc();
    L.inext.dealloc();
    L.ifirst.fill(0);
  }
}

void write_adjacency(bool compressed) {
  // set up
  auto &L = linked_list;
  const std::int64_t nsrow = numbers.nsrow;
  // a compressed row r is the chain from ifirst(r) through the elements
  // after it to the row's end; an empty row has no chain
  auto head = [&](std::int64_t i) -> std::int64_t {
    if (!compressed) return L.ifirst(i);
    return i <= nsrow && L.ifirst(i) < L.ifirst(i + 1) ? L.ifirst(i) : 0;
  };
  std::int64_t row = 1;  // the row of the element whose link is asked next
  auto link = [&](std::int64_t k) -> std::int64_t {
    if (!compressed) return L.inext(k);
    while (k >= L.ifirst(row + 1)) ++row;
    return k + 1 < L.ifirst(row + 1) ? k + 1 : 0;
  };
  auto &S = sparse;
  auto &mm = mmequations;
  std::string name(fmt::trim(filenames.adjacfile));
  forget_kept_structure();  // whatever is written now replaces it
  io::BinWriter w;
  if (!w.open(name)) return;  // an unwritable cache only costs the next run time

  // write: header with fingerprint, right-hand-side flags, heads, blocks,
  // and the checksum of them all
  std::int32_t h[9] = {};
  header_items(numbers.nsrow, h);
  w.i4s(h, 9);
  put_fingerprint(w, kCacheAdjacency, structure_fingerprint());
  w.end_record();
  for (std::int32_t i = 1; i <= mm.neqns; ++i) w.i4(S.llxrhs(i, 1) ? 1 : 0);
  w.end_record();
  for (std::int64_t i = 1; i <= L.ifirst.size(); ++i) w.i4(static_cast<std::int32_t>(head(i)));
  w.end_record();
  std::int64_t n = L.nrczhz;
  std::int64_t kk = (n + kValuesPerRecord - 1) / kValuesPerRecord;
  w.i4(static_cast<std::int32_t>(n)).i4(static_cast<std::int32_t>(kk)).i4(static_cast<std::int32_t>(kValuesPerRecord));
  w.end_record();
  // each record's items written as one block
  std::vector<std::int32_t> links(static_cast<std::size_t>(std::min(n, kValuesPerRecord)));
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t i = 1; i <= kk; ++i) {
      std::int64_t k1 = (i - 1) * kValuesPerRecord + 1, k2 = std::min(i * kValuesPerRecord, n);
      if (pass == 0) {
        for (std::int64_t k = k1; k <= k2; ++k) links[static_cast<std::size_t>(k - k1)] = static_cast<std::int32_t>(link(k));
        w.i4s(links.data(), k2 - k1 + 1);
      } else {
        w.i4s(L.ivcol.ptr(k1), k2 - k1 + 1);
      }
      w.end_record();
    }
  }
  w.checksum_record();
  w.close();  // a failed write leaves no file under the cache's name
}

}  // namespace zl
