#include "mmm/orderings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/zlmroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/adjacency.h"
#include "mmm/factmmm.h"
#include "mmm/numbering.h"
#include "recode/equations.h"
#include "sparse/symbfact.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"

namespace zl {

namespace eqnorders_detail {

namespace {

constexpr std::int64_t kSteps = 100000;   // subscripts per record of "symbfact.bin"
constexpr double kFctor = 1e9;            // operations per "billion"
constexpr double kNoOrder = 1e36;         // count of an order that could not be read

// 64-bit counts travel as two 4-byte halves.
void put_i8(io::BinWriter& w, std::int64_t v) {
  w.i4(static_cast<std::int32_t>(v & 0xffffffff)).i4(static_cast<std::int32_t>(v >> 32));
}
bool take_i8(io::BinReader& r, std::int64_t& v) {
  std::int32_t lo = 0, hi = 0;
  if (!r.i4(lo) || !r.i4(hi)) return false;
  v = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) |
                                static_cast<std::uint32_t>(lo));
  return true;
}

// Fingerprint of "symbfact.bin": the structure and the order of its rows.
io::Digest symfac_fingerprint(std::int32_t nrows) {
  io::Digester h;
  h.digest_of(structure_fingerprint());
  h.i4(nrows);
  const auto& p = orders.ivperm;
  if (nrows > 0) h.bytes(p.ptr(1), 4 * static_cast<std::size_t>(p.ptr(nrows) + 1 - p.ptr(1)));
  return h.digest();
}

}  // namespace

std::string no_decimals(double v, int w) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  std::string s(buf);
  if (static_cast<int>(s.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

namespace {

// No order from the file: it counts as worse than any order found.  Only
// a damaged file is an error reading it; another model's is merely not
// this one's.
void no_previous_order(OrderRun& run, bool werbose, const std::string& name, io::CacheState why) {
  run.kkops = kNoOrder;
  if (!werbose) return;
  if (why == io::CacheState::Damaged) io::screen(fmt::free("Error reading previous ordering"));
  io::cache_rebuilt(name, why);
}

// The factor's arrays as read from "symbfact.bin", before they are taken.
struct SymFac {
  std::vector<std::int32_t> ieqnew, ieqold, ivperm;
  std::vector<double> x1, x2;
  Arr1<std::int32_t> ixsub;
};

// symfac_in_range: the stored arrays describe a factor of nsrow rows that
// the later stages can walk: an order of the rows, equation maps inside
// the system, column starts that rise from 1 to maxlnz + 1 at most, and
// subscripts of rows that exist at places inside ixsub.
bool symfac_in_range(const SymFac& f, std::int32_t nsrow, std::int64_t maxlnz, std::int64_t maxsub) {
  auto& o = orders;
  std::vector<std::int32_t> inv(static_cast<std::size_t>(nsrow));
  for (std::int32_t i = 1; i <= nsrow; ++i) {
    const std::int32_t v = f.ivperm[static_cast<std::size_t>(i - 1)];
    if (v < 1 || v > nsrow) return false;
    inv[static_cast<std::size_t>(v - 1)] = i;
  }
  if (!io::permutation_pair(f.ivperm.data(), inv.data(), nsrow)) return false;
  for (std::int32_t v : f.ieqnew)
    if (v < 0 || v > nsrow) return false;
  for (std::int32_t v : f.ieqold)
    if (v < 0 || v > o.ieqnew.size()) return false;
  if (f.x1[0] != 1.0) return false;
  for (std::int32_t k = 1; k <= nsrow; ++k) {
    const double lo = f.x1[static_cast<std::size_t>(k - 1)], hi = f.x1[static_cast<std::size_t>(k)];
    const double sub = f.x2[static_cast<std::size_t>(k - 1)];
    if (!(hi >= lo) || hi - 1.0 > static_cast<double>(maxlnz) + 1.0) return false;
    if (hi > lo && !(sub >= 1.0 && sub + (hi - lo) - 1.0 <= static_cast<double>(maxsub))) return false;
  }
  for (std::int64_t k = 1; k <= maxsub; ++k)
    if (f.ixsub(k) < 1 || f.ixsub(k) > nsrow) return false;
  return true;
}

}  // namespace

void previous_order(OrderRun& run, bool& match, bool werbose, std::int32_t nsrow) {
  // set up
  auto& o = orders;
  auto& mm = mmequations;
  match = false;
  bool acceptable = true;
  o.invprm.fill(-1);
  if (o.order_type < 0) return;  // a search never starts from a stored order
  std::string name = fmt::trimmed(filenames.ordersfile);
  if (io::file_size(name) < 0) return;

  // compute: header and model (an intact file of another model is
  // foreign), then the order, which must be a permutation and pass the
  // closing checksum
  io::BinReader in;
  bool ok = in.open(name) && in.next_record() == io::ReadStatus::Ok;
  std::int32_t h[5] = {};
  for (int k = 0; k < 4 && ok; ++k) ok = in.i4(h[k]);
  if (!ok) return no_previous_order(run, werbose, name, io::CacheState::Damaged);
  bool same = take_fingerprint(in, kCacheOrder, structure_fingerprint()) && h[0] == mm.neqns && h[1] == mm.neq_fix &&
              h[3] == mm.neq_cov;
  ok = same && in.next_record() == io::ReadStatus::Ok;
  for (int k = 0; k < 5 && ok; ++k) ok = in.i4(h[k]);
  std::int32_t krfit0 = 0;
  ok = ok && in.i4(krfit0);
  same = same && ok && h[0] == numbers.nq && h[1] == nsrow && h[2] == numbers.nrankx && h[3] == numbers.lim1 &&
         h[4] == numbers.krand && krfit0 == model.krfit(0);
  if (!same) return no_previous_order(run, werbose, name, io::mismatch_state(in));
  std::int64_t nofsub = 0, maxlnz = 0;
  double count = 0.0;
  std::int32_t type = 0;
  ok = in.next_record() == io::ReadStatus::Ok && take_i8(in, nofsub) && take_i8(in, maxlnz) && in.r8(count) &&
       in.i4(type) && in.record_done();
  std::array<std::int32_t, 8> m{};
  if (ok && std::abs(type) == 3) ok = in.next_record() == io::ReadStatus::Ok && in.i4s(m.data(), 8) && in.record_done();
  ok = ok && in.next_record() == io::ReadStatus::Ok && in.i4s(o.invprm.data(), nsrow) && in.record_done();
  ok = ok && in.next_record() == io::ReadStatus::Ok && in.i4s(o.ivperm.data(), nsrow) && in.record_done();
  ok = ok && in.rest_intact() && io::permutation_pair(o.invprm.data(), o.ivperm.data(), nsrow);
  in.close();
  if (!ok) {
    o.invprm.fill(-1);
    return no_previous_order(run, werbose, name, io::CacheState::Damaged);
  }

  // write: the stored count and options, and whether the order is taken
  run.kkops = count;
  if (type != o.order_type && run.order_preset) acceptable = false;
  if (std::abs(type) == 3) {
    for (int k = 0; k < 8; ++k) {
      if (!run.order_preset) {
        o.metis_opts[static_cast<std::size_t>(k)] = m[static_cast<std::size_t>(k)];
      } else if (o.metis_opts[static_cast<std::size_t>(k)] != m[static_cast<std::size_t>(k)]) {
        acceptable = false;
      }
    }
  }
  if (acceptable) {
    match = true;
    run.nofsub = nofsub;
    if (werbose)
      io::screen(" Previous equation ordering found : Order type =" + fmt::I(type, 2) + "  Operation count =" +
                 no_decimals(count, 20));
  } else if (werbose) {
    io::screen(fmt::free("Previous equation ordering found, but no match"));
  }
}

void write_order(double kkops, double nnops, std::int64_t nofsub) {
  // check inputs
  if (nnops > kkops) {
    io::screen(fmt::free("Previous ordering better - orders file not overwritten"));
    io::screen(" No. of operations : old =" + no_decimals(kkops, 15) + "  new =" + no_decimals(nnops, 15));
    return;
  }
  // write
  auto& o = orders;
  auto& mm = mmequations;
  std::string name = fmt::trimmed(filenames.ordersfile);
  std::int32_t nsrow = numbers.nsrow;
  io::BinWriter w;
  if (!w.open(name)) return;  // a cache that cannot be written only costs the next run time
  w.i4(mm.neqns).i4(mm.neq_fix).i4(mm.neq_rnd).i4(mm.neq_cov);
  put_fingerprint(w, kCacheOrder, structure_fingerprint());
  w.end_record();
  w.i4(numbers.nq).i4(nsrow).i4(numbers.nrankx).i4(numbers.lim1).i4(numbers.krand);
  for (int k = 0; k <= numbers.krand; ++k) w.i4(model.krfit(k));
  w.end_record();
  put_i8(w, nofsub);
  put_i8(w, sparse.maxlnz);
  w.r8(nnops).i4(o.order_type);
  w.end_record();
  if (std::abs(o.order_type) == 3) {
    for (int k = 0; k < 8; ++k) w.i4(o.metis_opts[static_cast<std::size_t>(k)]);
    w.end_record();
  }
  w.i4s(o.invprm.data(), nsrow);
  w.end_record();
  w.i4s(o.ivperm.data(), nsrow);
  w.end_record();
  w.checksum_record();
  w.close();  // a failed write leaves no file under the cache's name
}

void write_symfac() {
  // set up
  auto& o = orders;
  auto& S = sparse;
  auto& mm = mmequations;
  std::int32_t nsrow = numbers.nsrow;
  std::string name = fmt::trimmed(filenames.symfacfile);
  io::BinWriter w;
  if (!w.open(name)) return;

  // write
  w.i4(mm.neqns).i4(nsrow);
  put_i8(w, S.maxlnz);
  put_i8(w, S.maxsub);
  w.i4(static_cast<std::int32_t>(kSteps));
  put_fingerprint(w, kCacheSymbfact, symfac_fingerprint(nsrow - 1));
  w.end_record();
  w.i4s(o.ieqnew.data(), o.ieqnew.size());
  w.end_record();
  w.i4s(o.ieqold.data(), o.ieqold.size());
  w.end_record();
  w.i4s(o.ivperm.data(), nsrow);
  w.end_record();
  // column pointers may pass 2^31: as reals, exact to 2^53
  for (std::int32_t j = 1; j <= nsrow + 1; ++j) w.r8(static_cast<double>(S.ixvec1(j)));
  w.end_record();
  for (std::int32_t j = 1; j <= nsrow + 1; ++j) w.r8(static_cast<double>(S.ixvec2(j)));
  w.end_record();
  for (std::int64_t k1 = 1; k1 <= S.maxsub; k1 += kSteps) {
    std::int64_t n = std::min(kSteps, S.maxsub - k1 + 1);
    w.i4s(S.ixsub.ptr(k1), n);
    w.end_record();
  }
  w.checksum_record();
  w.close();  // a failed write leaves no file under the cache's name
}

void read_symfac(std::int32_t nsrow, bool werbose, bool& match) {
  // check inputs
  auto& o = orders;
  auto& S = sparse;
  match = false;
  std::string name = fmt::trimmed(filenames.symfacfile);
  const std::int64_t bytes = io::file_size(name);
  if (bytes < 0) return;

  // compute: header with the fingerprint of structure and order (another
  // structure's file is foreign), then the arrays into local copies, so
  // that a broken file changes nothing; sizes are trusted only as far as
  // the file can hold them
  io::BinReader in;
  std::int32_t neqns = 0, n = 0, steps = 0;
  std::int64_t maxlnz = 0, maxsub = 0;
  bool ok = in.open(name) && in.next_record() == io::ReadStatus::Ok && in.i4(neqns) && in.i4(n) &&
            take_i8(in, maxlnz) && take_i8(in, maxsub) && in.i4(steps);
  if (!ok) return io::cache_rebuilt(name, io::CacheState::Damaged);
  if (!take_fingerprint(in, kCacheSymbfact, symfac_fingerprint(nsrow - 1)) || neqns != mmequations.neqns || n != nsrow)
    return io::cache_rebuilt(name, io::mismatch_state(in));
  const double rows = static_cast<double>(nsrow);
  ok = steps > 0 && maxsub >= 0 && maxsub <= bytes / 4 && maxlnz >= 0 &&
       static_cast<double>(maxlnz) <= rows * (rows - 1.0) / 2.0;
  SymFac f;
  f.ieqnew.resize(static_cast<std::size_t>(o.ieqnew.size()));
  f.ieqold.resize(static_cast<std::size_t>(o.ieqold.size()));
  f.ivperm.resize(static_cast<std::size_t>(std::max(nsrow, 0)));
  f.x1.resize(static_cast<std::size_t>(nsrow) + 1);
  f.x2.resize(f.x1.size());
  ok = ok && in.next_record() == io::ReadStatus::Ok && in.i4s(f.ieqnew.data(), o.ieqnew.size()) && in.record_done();
  ok = ok && in.next_record() == io::ReadStatus::Ok && in.i4s(f.ieqold.data(), o.ieqold.size()) && in.record_done();
  ok = ok && in.next_record() == io::ReadStatus::Ok && in.i4s(f.ivperm.data(), nsrow) && in.record_done();
  ok = ok && in.next_record() == io::ReadStatus::Ok && in.r8s(f.x1.data(), nsrow + 1) && in.record_done();
  ok = ok && in.next_record() == io::ReadStatus::Ok && in.r8s(f.x2.data(), nsrow + 1) && in.record_done();
  if (ok) f.ixsub.alloc("IXSUB2", 1, std::max<std::int64_t>(maxsub, 1), 0);
  for (std::int64_t k1 = 1; ok && k1 <= maxsub; k1 += steps) {
    std::int64_t m = std::min<std::int64_t>(steps, maxsub - k1 + 1);
    ok = in.next_record() == io::ReadStatus::Ok && in.i4s(f.ixsub.ptr(k1), m) && in.record_done();
  }
  ok = ok && in.rest_intact() && symfac_in_range(f, nsrow, maxlnz, maxsub);
  in.close();
  if (!ok) return io::cache_rebuilt(name, io::CacheState::Damaged);

  // write
  std::copy(f.ieqnew.begin(), f.ieqnew.end(), o.ieqnew.data());
  std::copy(f.ieqold.begin(), f.ieqold.end(), o.ieqold.data());
  std::copy(f.ivperm.begin(), f.ivperm.end(), o.ivperm.data());
  if (!S.ixvec1.allocated() || S.ixvec1.size() != nsrow + 1) S.ixvec1.alloc("IXVEC1", 1, nsrow + 1, 0);
  if (!S.ixvec2.allocated() || S.ixvec2.size() != nsrow + 1) S.ixvec2.alloc("IXVEC2", 1, nsrow + 1, 0);
  for (std::int32_t j = 1; j <= nsrow + 1; ++j) {
    S.ixvec1(j) = static_cast<std::int64_t>(f.x1[static_cast<std::size_t>(j - 1)]);
    S.ixvec2(j) = static_cast<std::int64_t>(f.x2[static_cast<std::size_t>(j - 1)]);
  }
  S.maxlnz = maxlnz;
  S.maxsub = maxsub;
  S.ixsub = std::move(f.ixsub);
  match = true;
  if (werbose) io::screen(fmt::free("Read previous symbolic factorisation ", " info successfully "));
}

namespace {

// after_symbfact: the report of the symbolic factorisation (a stop when its
// subscripts did not fit), the operation count nnops, and the line of
// "OperationCounts".
void after_symbfact(bool kontinue, std::int32_t nsrow, double kkops, double& nnops, SparseStatus st,
                    std::int64_t nzend, std::int64_t ixsub_len) {
  // check inputs
  auto& S = sparse;
  auto& o = orders;
  errl_set(1, fmt::label_line(33, "End of \"SMBFCT\": maxsub", fmt::I(S.maxsub, 17) + fmt::I(nsrow, 17)));
  errl_set(2, fmt::label_line(33, "                 maxlnz", fmt::I(S.maxlnz, 17)));
  if (st == SparseStatus::TooFewSubscripts) {
    io::screen(ssmbfct_nzend_line(nzend, ixsub_len));
    errl_set(3, fmt::free("routine \"SMBFCT\" : too many subscripts !"));
    errl_set(4, fmt::free("max. allowed   =", ixsub_len));
    errl_set(5, fmt::free("no. required   >", nzend));
    write_errlines(1, 5, true);
  }
  if (st != SparseStatus::Ok) {
    errl_set(3, fmt::free("routine \"SMBFCT\" : " + std::string(sparse_status_text(st))));
    write_errlines(1, 3, true);
  }
  if (!options.terse) write_errlines(1, 2, false);

  // compute
  nnops = 0.0;
  SparseStatus so = opscount(nsrow, S.ixvec1.data(), S.ixvec2.data(), S.ixsub.data(), nnops);
  if (so != SparseStatus::Ok) zlm_stop("opscount");

  // write
  io::screen(fmt::label_line(33, "                nnops", no_decimals(nnops, 18) + no_decimals(kkops, 18)));
  if (nnops > kFctor && (options.verbose || (o.order_type == -3 && !kontinue)))
    io::screen(" ***** NB : Factorisation  of the MMM requires " + fmt::I(std::llround(nnops / kFctor), 4) +
               " billion operations !");
  std::string cnt = no_decimals(S.maxlnz, 14) + no_decimals(nnops, 20) + fmt::F(nnops / kFctor, 8, 2);
  std::string line;
  switch (std::abs(o.order_type)) {
    case 1: line = fmt::Line("MMD").tab(23) << cnt; break;
    case 2: line = fmt::Line("AMD").tab(23) << cnt; break;
    case 3: {
      auto& m = o.metis_opts;
      line = fmt::Line("Metis" + fmt::I(m[7], 4) + fmt::I(m[6], 6) + fmt::I(m[1], 3) + fmt::I(m[3], 3)).tab(23) << cnt;
      break;
    }
    default: break;
  }
  io::open_unit(io::kOpCounts, fmt::trimmed(filenames.opcntfile), io::Mode::Append);
  if (!line.empty()) io::write_line(io::kOpCounts, line);
  io::close_unit(io::kOpCounts);
}

// adjacency1: the graph to be ordered, without the right-hand-side row.
void adjacency1(std::int64_t mzhz, bool vverbse, bool reuse) {
  bool res, ran;
  if (!options.pxem && !options.principal) {
    res = true;
    ran = residualvars.peq_model || options.randreg;
  } else {
    res = residualvars.peq_model || options.randreg || options.fa_model;
    ran = options.fa_model;
  }
  adjacency(mmequations.neqns, mzhz, res, ran, false, vverbse, reuse);
  if (options.details) io::screen(fmt::free("End ADJACENCY", linked_list.nrczhz));
}

// adjacency2: appends the right-hand-side row and, unless the symbolic
// factor was read, builds the structure of the whole augmented matrix.
void adjacency2(std::int64_t& mzhz, bool vverbse, bool match2, bool reuse) {
  auto& o = orders;
  auto& L = linked_list;
  for (int k = 1; k <= mmequations.nomit; ++k) {
    std::int32_t n = ++numbers.nsrow;
    o.ivperm(n) = n;
    o.invprm(n) = n;
  }
  if (match2) return;
  std::int64_t nsrow = numbers.nsrow;
  if (mzhz < 2 * (nsrow + L.nrczhz)) {
    mzhz = std::min(mzhz + 2 * nsrow, kMaxZhzStore);
    if (L.ivcol.allocated() && L.ivcol.size() < mzhz) L.ivcol.dealloc();
  }
  adjacency(mmequations.neqns, mzhz, true, true, true, vverbse, reuse);
}

// The first length of the subscript array.
constexpr std::int64_t kFirstSubscripts = std::int64_t{1} << 16;

// symbolic: the symbolic factor of the structure in linked_list in the
// order of orders, then the report; the column store is released.
void symbolic(std::int64_t mzhz, bool kontinue, double kkops, double& nnops) {
  auto& S = sparse;
  auto& L = linked_list;
  auto& o = orders;
  std::int32_t nsrow = numbers.nsrow;
  // the subscripts start at a few per row, the share a compressed factor
  // stores (a dense block of n rows needs about n, not its n^2/2
  // elements); a factor that needs more gets a longer array, up to the
  // store's limit, rather than ending the run
  const std::int64_t maxsub =
      std::max<std::int64_t>(1, std::min({kMaxZhzStore, 2 * mzhz, std::max<std::int64_t>(kFirstSubscripts, 4 * nsrow)}));
  S.maxlnz = L.ivcol.size();
  // every array zeroed once: by its allocation, or by a fill when kept
  for (auto* x : {&S.ixvec1, &S.ixvec2}) {
    if (x->allocated() && x->size() == nsrow + 1)
      x->fill(0);
    else
      x->alloc(x == &S.ixvec1 ? "IXVEC1" : "IXVEC2", 1, nsrow + 1, 0);
  }
  S.ixsub.dealloc();
  S.ixsub.alloc("IXSUB", 1, maxsub, 0);
  std::int64_t len = S.ixsub.size();
  if (options.details) io::screen(fmt::free("SMBFCT start", nsrow, S.maxlnz, len));
  std::int64_t used = len, nzend = 0, maxlnz = 0;
  SparseStatus st = ssmbfct_room(nsrow, L.ifirst.data(), L.ivcol.data(), o.ivperm.data(), o.invprm.data(),
                                 S.ixvec1.data(), maxlnz, S.ixvec2.data(), S.ixsub, std::max(len, kMaxZhzStore), used,
                                 nzend);
  len = S.ixsub.size();
  S.maxlnz = maxlnz;
  S.maxsub = used;
  if (options.details) io::screen(fmt::free("SMBFCT end", nsrow, S.maxlnz, S.maxsub, static_cast<int>(st)));
  L.ivcol.dealloc();
  after_symbfact(kontinue, nsrow, kkops, nnops, st, nzend, len);
}

// factor_rows: ieqnew and ieqold from jeq and the order.
void factor_rows() {
  auto& o = orders;
  o.ieqnew.fill(0);
  o.ieqold.fill(0);
  for (std::int64_t i = 1; i <= o.jeq.size() && i <= o.ieqnew.size(); ++i) {
    if (o.jeq(i) <= 0) continue;
    std::int32_t r = o.invprm(o.jeq(i));
    o.ieqnew(i) = r;
    if (r >= 1 && r <= o.ieqold.size()) o.ieqold(r) = static_cast<std::int32_t>(i);
  }
}

// shrink_ixsub: gives back the part of the subscript array the factor does
// not use.
void shrink_ixsub() {
  auto& S = sparse;
  if (S.ixsub.size() == std::max<std::int64_t>(S.maxsub, 1)) return;
  Arr1<std::int32_t> t;
  t.alloc("IXSUB2", 1, std::max<std::int64_t>(S.maxsub, 1), 0);
  std::copy(S.ixsub.data(), S.ixsub.data() + S.maxsub, t.data());
  S.ixsub = std::move(t);
}

// snp_last: orders the graph without the SNP equations and places them
// just before the right-hand-side row.
void snp_last(std::int64_t mzhz, bool vverbse, std::int64_t& nofsub) {
  auto& snp = snp_analyses;
  auto& o = orders;
  std::int32_t neqns = mmequations.neqns;
  snp.qtlskip.alloc("qtlskip", 1, std::max(neqns, 1), 0);
  o.jeqold.alloc("jeqold", 1, std::max(neqns, 1), 0);
  snp.skip_qtls = true;
  snp.nskip = 0;
  for (const std::int32_t j : snp_equations()) {
    snp.qtlskip(++snp.nskip) = j;
    io::screen(fmt::free("QTLSKIP", snp.nskip, "eq no", j));
  }
  set_jeq();
  nofsub = 0;
  adjacency1(mzhz, vverbse, false);
  find_order(nofsub);
  for (std::int64_t i = 1; i <= o.jeq.size(); ++i) o.jeqold(i) = o.jeq(i);
  std::int32_t nsave = numbers.nsrow;
  snp.mskip = snp.nskip;
  snp.nskip = 0;
  snp.skip_qtls = false;
  set_jeq();
  for (std::int32_t i = nsave; i >= 1; --i) o.invprm(i + snp.mskip) = o.invprm(i);
  for (std::int32_t i = 1; i <= snp.mskip; ++i) o.invprm(i) = nsave + i;
  o.ivperm.fill(0);
  for (std::int32_t i = 1; i <= numbers.nsrow; ++i) o.ivperm(o.invprm(i)) = i;
  o.jeqold.dealloc();
  adjacency1(mzhz, vverbse, false);
  snp.nsrow1 = nsave;
  snp.nsrow2 = numbers.nsrow;
}

}  // namespace

}  // namespace eqnorders_detail

void eqnorders() {
  using namespace eqnorders_detail;
  // set up: numbering, capacity, method
  auto& o = orders;
  auto& L = linked_list;
  auto& S = sparse;
  auto& mm = mmequations;
  snp_analyses.nskip = 0;
  check_amdopt();
  forget_fingerprint();
  set_jeq();
  set_mzhz(px_lnklst.mzhz);
  std::int64_t mzhz4 = px_lnklst.mzhz;
  std::int32_t nsrow = numbers.nsrow;
  std::int32_t neqns = std::max(mm.neqns, 1);
  L.ifirst.alloc("ifirst", 1, nsrow + 2, 0);
  o.invprm.alloc("invprm", 1, nsrow + 1, 0);
  o.ivperm.alloc("ivperm", 1, nsrow + 1, 0);
  o.ieqnew.alloc("ieqnew", 1, neqns, 0);
  o.ieqold.alloc("ieqold", 1, neqns, 0);
  OrderRun run;
  assign_order(mm.neqns, run.order_preset);
  bool kontinue = false, match = false, match2 = false;
  bool vverbse = options.verbose;
  previous_order(run, match, true, nsrow + 1);
  if (options.snipit) match = false;
  mm.nomit = 1;

  // compute: order (loop A), then structure and symbolic factor (loop B)
  // until the order in use is the best known
  bool reloaded = false;
  for (;;) {
    if (!match && !options.snipit) {
      snp_analyses.skip_qtls = false;
      adjacency1(mzhz4, vverbse, true);
      find_order(run.nofsub);
      match2 = false;
    } else if (!match) {
      snp_last(mzhz4, vverbse, run.nofsub);
      match2 = false;
    } else {
      read_symfac(numbers.nsrow + 1, options.verbose, match2);
    }
    bool again_a = false;
    for (;;) {
      adjacency2(mzhz4, vverbse, match2, true);
      if (match2) break;
      double nnops = 0.0;
      symbolic(mzhz4, kontinue, run.kkops, nnops);
      // a stored order reloaded once is the one in use: its count as
      // found now is the count to beat, so the comparison cannot repeat
      if (reloaded) {
        run.kkops = nnops;
        reloaded = false;
      }
      if (nnops > run.kkops && o.order_type >= 1) {
        io::screen(fmt::free("Previous ordering better - using that !"));
        io::screen(" No. of operations : old =" + no_decimals(run.kkops, 15) + "  new =" + no_decimals(nnops, 15));
        bool m = false;
        previous_order(run, m, false, numbers.nsrow);
        if (run.order_preset) {
          io::screen(fmt::free("\"Bad\" ordering scheme has been pre-selected !"));
          io::screen(fmt::free(" Continue ? (using previously best order)"));
          zlm_pause();
        }
        reloaded = true;
        --numbers.nsrow;
        continue;
      }
      if (nnops < run.kkops) {
        write_order(run.kkops, nnops, run.nofsub);
        run.kkops = nnops;
      }
      if (o.order_type == -3) {
        next_metis(kontinue);
        if (kontinue) {
          S.ixvec1.dealloc();
          S.ixvec2.dealloc();
          S.ixsub.dealloc();
          --numbers.nsrow;
          vverbse = false;
          again_a = true;
          break;
        }
        o.order_type = 3;
        bool m = false;
        previous_order(run, m, true, numbers.nsrow);
        S.ixvec1.dealloc();
        S.ixvec2.dealloc();
        S.ixsub.dealloc();
        --numbers.nsrow;
        reloaded = true;
        continue;
      }
      factor_rows();
      write_symfac();
      shrink_ixsub();
      break;
    }
    if (!again_a) break;
    match = false;
  }

  // write
  forget_kept_structure();
  L.ifirst.dealloc();
  if (options.verbose) io::screen(fmt::free("END \"eqnorders\" "));
}

namespace {

// Full-rank PX-EM rounds will run: the EM driver turns to plain EM rounds
// for pseudo-fixed levels, penalised splines and diagonal structures, and
// reduced-rank models expand on a structure of their own.
bool full_rank_expansion() {
  if (!options.pxem || options.principal || options.dense_mme || options.pseudofix || options.semipar) return false;
  for (int k = 1; k <= numbers.krand; ++k)
    if (model.diagonal(k) && k != residualvars.krndpeq) return false;
  return true;
}

}  // namespace

void px_sibling_structure() {
  using namespace eqnorders_detail;
  // check inputs: full-rank expansion, an effect of more than one
  // coefficient a level
  if (!full_rank_expansion() || orders.px_siblings) return;
  bool any = false;
  for (int k = 1; k <= numbers.krand; ++k) any = any || (k != residualvars.krndpeq && model.krfit(k) > 1);
  if (!any) return;

  // set up
  auto& L = linked_list;
  auto& S = sparse;
  orders.px_siblings = true;
  forget_fingerprint();
  S.ixsub.dealloc();
  L.ifirst.alloc("ifirst", 1, numbers.nsrow + 1, 0);
  std::int64_t mzhz4 = px_lnklst.mzhz;  // the capacity the set-up chose
  numbers.nsrow -= mmequations.nomit;

  // compute: the structure of the whole augmented matrix with the closure,
  // factorised symbolically in the order found for the plain one (the
  // closure is no reason to order again, and leaves the caches alone: the
  // stored structure is the plain one, never this)
  adjacency2(mzhz4, options.verbose, false, false);
  double nnops = 0.0;
  symbolic(mzhz4, false, 0.0, nnops);

  // write
  shrink_ixsub();
  L.ifirst.dealloc();
}

void redo_eqnorders() {
  using namespace eqnorders_detail;
  // set up
  auto& L = linked_list;
  auto& S = sparse;
  if (options.verbose) io::screen(fmt::free("BEGIN \"redo_eqnorders\" "));
  S.ixsub.dealloc();
  double kkops = 999999999999999.0;
  bool vverbse = options.verbose;
  runresults.redoeqns = true;
  forget_fingerprint();
  L.ifirst.alloc("ifirst", 1, numbers.nsrow + 1, 0);
  set_mzhz(px_lnklst.mzhz);
  std::int64_t mzhz4 = px_lnklst.mzhz;
  numbers.nsrow -= mmequations.nomit;

  // compute: a new structure (the data gave an element without a place),
  // ordered by the method in use
  adjacency1(mzhz4, vverbse, false);
  std::int64_t nofsub = 0;
  find_order(nofsub);
  adjacency2(mzhz4, vverbse, false, true);
  double nnops = 0.0;
  symbolic(mzhz4, false, kkops, nnops);
  write_order(kkops, nnops, nofsub);

  // write
  factor_rows();
  write_symfac();
  shrink_ixsub();
  forget_kept_structure();
  L.ifirst.dealloc();
  mmm_partition(false);
  if (options.verbose) io::screen(fmt::free("END \"redo_eqnorders\" "));
}

}  // namespace zl
