#include "solvers/llmme.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "mmm/rrchain.h"
#include "state/datavecs.h"
#include "state/geninverse_record.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/randomvars_record.h"
#include "state/sparse.h"

namespace zl {

// ---- the place of a pass ---------------------------------------------------------

LlPass::LlPass(std::int64_t capacity) : capacity_(capacity) {}

LlPass::LlPass(PxLnkLst& s, std::int64_t n) : store_(&s), n_(n) {}

bool LlPass::put(std::int64_t p, std::int64_t q, double v) {
  // a pair within the dense range goes straight to its computed position
  if (dense_.n > 0 && dense_.holds(p) && dense_.holds(q)) {
    if (store_ != nullptr) dense_.block[ijdense(p - dense_.first, q - dense_.first, dense_.n) - 1] += v;
    return true;
  }
  if (p == q) {
    if (store_ != nullptr) store_->zdia(p) += v;
    return true;
  }
  const std::int64_t r = std::max(p, q), c = std::min(p, q);

  // structure pass: the key of the element; the set gathered so far is
  // merged with the buffer whenever the buffer has grown as large as the
  // set, so that every key is sorted O(log n) times and the pass holds
  // little more than the distinct elements
  if (store_ == nullptr) {
    if (full_) return true;
    buf_.push_back(static_cast<std::uint64_t>(r) << 32 | static_cast<std::uint32_t>(c));
    if (buf_.size() >= std::max<std::size_t>(64, set_.size())) flush();
    return true;
  }

  // value pass: the element's place in its row
  const PxLnkLst& s = *store_;
  const std::int64_t b = s.jfirst(r), e = s.jfirst(r + 1);
  const std::int32_t* col = s.jvcol.data() + (b - 1);
  const std::int32_t* at = std::lower_bound(col, col + (e - b), static_cast<std::int32_t>(c));
  if (at == col + (e - b) || *at != c) {
    if (missed_++ == 0) {
      miss_r_ = r;
      miss_c_ = c;
    }
    return false;
  }
  store_->zhz(b + (at - col)) += v;
  return true;
}

void LlPass::flush() {
  if (buf_.empty()) return;
  std::sort(buf_.begin(), buf_.end());
  buf_.erase(std::unique(buf_.begin(), buf_.end()), buf_.end());
  std::vector<std::uint64_t> merged;
  merged.reserve(set_.size() + buf_.size());
  std::set_union(set_.begin(), set_.end(), buf_.begin(), buf_.end(), std::back_inserter(merged));
  set_.swap(merged);
  buf_.clear();
  if (static_cast<std::int64_t>(set_.size()) > capacity_) full_ = true;
}

std::int64_t LlPass::count() const {
  if (store_ != nullptr) return store_->nrczhz;
  return static_cast<std::int64_t>(set_.size() + buf_.size());
}

void LlPass::layout(PxLnkLst& s, std::int64_t n) {
  // set up: rows 1..n
  flush();
  const auto nel = static_cast<std::int64_t>(set_.size());
  s.jnext.dealloc();
  s.jfirst.alloc("JFIRST", 1, n + 1, 0);
  s.jvcol.alloc("JVCOL", 1, std::max<std::int64_t>(nel, 1), 0);

  // compute: the keys are ascending by row, then column
  std::int64_t p = 0;
  for (std::int64_t r = 1; r <= n; ++r) {
    s.jfirst(r) = p + 1;
    while (p < nel && static_cast<std::int64_t>(set_[static_cast<std::size_t>(p)] >> 32) == r) {
      s.jvcol(p + 1) = static_cast<std::int32_t>(set_[static_cast<std::size_t>(p)] & 0xffffffffu);
      ++p;
    }
  }
  s.jfirst(n + 1) = p + 1;
  s.nrczhz = nel;
  std::vector<std::uint64_t>().swap(set_);
  std::vector<std::uint64_t>().swap(buf_);
}

// ---- the data part ---------------------------------------------------------------

bool qhq2llmmm(const RecordChain& rc, const DataVecs& d, const RecordWork& w, Arr1<double>& xrhs, LlPass& pass) {
  const int lim1 = rc.lim1;
  for (int i = 1; i <= d.nrgg; ++i) {
    const std::int64_t r = rc.ieqnew(d.jvec(i));
    if (r <= 0) continue;
    const double* col = w.qhq.ptr(0, i);
    xrhs(r) += col[0];

    // covariables
    for (int j = 1; j <= lim1; ++j) {
      const double v = col[j];
      if (v == 0.0) continue;
      const std::int64_t c = rc.ieqnew(j + rc.cv_minus);
      if (c > 0 && !pass.put(r, c, v)) return false;
    }

    // the subject's equations, each pair once
    for (int j = 1; j <= d.nrgg; ++j) {
      const double v = col[lim1 + j];
      if (v == 0.0) continue;
      const std::int64_t c = rc.ieqnew(d.jvec(j));
      if (c <= 0 || c > r) continue;
      if (!pass.put(r, c, v)) return false;
    }
  }
  return true;
}

bool zrhs2spar(const RecordChain& rc, const Arr2<double>& xhx, LlPass& pass) {
  for (int i = 1; i <= rc.lim1; ++i) {
    const std::int64_t r = rc.ieqnew(rc.cv_start11 + i + rc.cv_minus);
    if (r == 0) continue;
    for (int j = 1; j <= i - 1; ++j) {
      const double x = xhx(j, i);
      if (x == 0.0) continue;
      const std::int64_t c = rc.ieqnew(rc.cv_start11 + j + rc.cv_minus);
      if (c > 0 && !pass.put(r, c, x)) return false;
    }
    if (r > 0) pass.put(r, r, xhx(i, i));
  }
  return true;
}

// ---- the random-effect part ------------------------------------------------------------

bool lladd_block_fa(LlPass& pass, const Arr1<std::int32_t>& ieqnew, std::int32_t rn_start, int nf, std::int64_t ii,
                    std::int64_t jj, double aa) {
  for (int i = 1; i <= nf; ++i) {
    const std::int64_t e = ieqnew(rn_start + static_cast<std::int64_t>(nf) * (ii - 1) + i);
    if (ii == jj) {
      if (e > 0) pass.put(e, e, aa);
      continue;
    }
    const std::int64_t f = ieqnew(rn_start + static_cast<std::int64_t>(nf) * (jj - 1) + i);
    if (e > 0 && f > 0 && !pass.put(e, f, aa)) return false;
  }
  return true;
}

namespace {

// The pairs of "--sweet": effects 1..2 isweet.
bool in_sweet_pair(int k) { return options.sweetfa && k <= 2 * numbers.isweet; }

// The inverse covariance matrix of effect k (sigs) with its flags, as the
// block routines take it (mfit x mfit, by columns).
void effect_inverse(int k, int mfit, std::vector<double>& zig, std::vector<int>& llzig) {
  for (int j = 1; j <= mfit; ++j)
    for (int i = 1; i <= mfit; ++i) {
      const double x = randomvars.sigs(i, j, k);
      zig[static_cast<std::size_t>((i - 1) + (j - 1) * mfit)] = x;
      llzig[static_cast<std::size_t>((i - 1) + (j - 1) * mfit)] = !(x == 0.0);
    }
}

[[noreturn]] void invalid_option(int k) {
  errl_set(1, fmt::free("MMMPEDS: invalid cov structure option " + std::string(model.kovrnd(k)), k));
  write_errlines(1, 1, true);
  throw Stop{1, ""};  // not reached
}

// The progress lines of a relationship-inverse file: every 100000th
// element, and with -d (lines set) its beginning and end.
struct NrmProgress {
  int k = 0;
  LlPass& pass;
  bool lines = false;
  std::int64_t n = 0, rec = 0;
  void begin() {
    const auto& G = geninverse;
    n = G.nnginv.allocated() && k <= G.nnginv.hi() ? G.nnginv(k) : 0;
    const auto& ir = pedigreelist.iranno;
    const int m = ir.allocated() && k <= ir.hi() ? ir(k) : 0;
    if (lines && options.details) io::screen(fmt::free("begin NRM", k, m, n));
  }
  void step() {
    if (++rec % 100000 == 0) io::screen(fmt::free("NRM", rec, n, pass.count(), px_lnklst.mzhz));
  }
  void end() {
    if (lines && options.details) io::screen(fmt::free("end NRM", pass.count(), px_lnklst.mzhz));
  }
};

}  // namespace

bool llmmm_peds_muv(LlPass& pass) {
  // set up
  const int krand = numbers.krand, mfit = std::max(numbers.mfit, 1);
  const auto& ieqnew = orders.ieqnew;
  std::vector<double> zig(static_cast<std::size_t>(mfit) * mfit);
  std::vector<int> llzig(zig.size());
  const auto& ra = randasfix;
  bool ok = true;

  // compute: the effects with their own structure ("IDE" ones only, with
  // the pairs of --sweet)
  for (int k = 1; k <= krand; ++k) {
    const CovOption opt = cov_option(model.kovrnd(k));
    if (opt == CovOption::Peq) continue;  // absorbed into the residual: no equations
    if (options.sweetfa && (in_sweet_pair(k) || opt != CovOption::Ide)) continue;
    effect_inverse(k, mfit, zig, llzig);
    const BlockEffect e{model.krfit(k), mudmap.rn_start(k), model.diagonal(k) != 0, options.principal, ieqnew};
    const bool semip = semip_effect(k);
    if (semip && options.principal && model.krfit(k) < model.kkfit(k)) semip_rank_stop(k);
    const SemipLayout sl = semip ? semip_layout(k) : SemipLayout{};
    const bool groups = ra.ggmatrix && k == ra.ggrand && ra.siggg.allocated();
    NrmProgress prog{k, pass, true};
    const bool nrm = pedigree_based(opt);
    if (nrm) prog.begin();
    const bool known = for_each_inverse_element(k, [&](std::int64_t i, std::int64_t j, double a, bool ide) {
      if (nrm) prog.step();
      if (ide)
        ok = add_block(pass, e, i, i, 1.0, zig.data(), llzig.data(), mfit, true);
      else if (semip)
        ok = add_block_cov(pass, ieqnew, sl.base.data(), static_cast<int>(sl.base.size()), i, j, a, zig.data(),
                           llzig.data(), mfit);
      else if (groups && i == j && a < 0.0)
        ok = add_block(pass, e, i, i, 1.0, ra.siggg.data(), ra.llziggg.data(), ra.ggfit, true);
      else
        ok = add_block(pass, e, i, j, a, zig.data(), llzig.data(), mfit, false);
      return ok;
    });
    if (!ok) return false;
    if (!known) invalid_option(k);
    if (nrm) prog.end();
    if (options.verbose) io::screen(fmt::free("Peds", k, pass.count(), px_lnklst.mzhz));
  }

  // compute: the factor-analytic pairs on their first effect's
  // relationship inverse, unit variances
  if (options.sweetfa) {
    for (int k = 1; k <= 2 * numbers.isweet - 1; k += 2) {
      if (cov_option(model.kovrnd(k)) != CovOption::Nrm) zlm_stop("nrm fa");
      const int nf = model.krfit(k) + model.krfit(k + 1);
      const std::int32_t start = mudmap.rn_start(k);
      NrmProgress prog{k, pass, false};
      prog.begin();
      for_each_inverse_element(k, [&](std::int64_t i, std::int64_t j, double a, bool) {
        prog.step();
        ok = lladd_block_fa(pass, ieqnew, start, nf, i, j, a);
        return ok;
      });
      if (!ok) return false;
    }
  }
  return true;
}

// ---- one pass ------------------------------------------------------------------------

namespace {

// The dumps hold a line per element: their numbers are rendered here
// without the general formatter's allocations, to the same text as fmt::I
// and fmt::F (a field too narrow shows asterisks).
void append_field(std::string& out, const char* b, const char* e, int w) {
  const auto len = static_cast<int>(e - b);
  if (len > w) {
    out.append(static_cast<std::size_t>(w), '*');
    return;
  }
  out.append(static_cast<std::size_t>(w - len), ' ');
  out.append(b, e);
}
void append_I(std::string& out, std::int64_t v, int w) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  append_field(out, buf, res.ptr, w);
}
// Fw.6: the value rounded to 6 decimals; a value exactly half-way between
// two such numbers goes through fmt::F, which rounds it away from zero.
void append_F6(std::string& out, double v, int w) {
  const double t = std::fabs(v) * 1e6;
  if (!std::isfinite(v) || t - std::floor(t) == 0.5 || t >= 9e15) {
    out += fmt::F(v, w, 6);
    return;
  }
  if (v == 0.0) v = 0.0;  // no sign on a negative zero
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  const char* b = buf;
  if (res.ptr - b > w && (b[0] == '0' || (b[0] == '-' && b[1] == '0'))) {
    // the optional leading zero goes first when room is short
    std::string s(b, static_cast<const char*>(res.ptr));
    s.erase(s[0] == '-' ? 1 : 0, 1);
    append_field(out, s.data(), s.data() + s.size(), w);
    return;
  }
  append_field(out, b, res.ptr, w);
}

}  // namespace

std::string zhz700_file(int iun) { return iun == io::kMmeDumpData ? "MMEDump701.dat" : "MMEDump702.dat"; }

void write_zhz700(int iun, const PxLnkLst& s, std::int64_t n) {
  // set up
  const std::string name = zhz700_file(iun);
  io::open_unit(iun, name, io::Mode::Write);

  // write: row by row, the diagonal first
  std::string line;
  auto put = [&](std::int64_t r, std::int64_t c, double v) {
    line.clear();
    append_I(line, r, 6);
    append_I(line, c, 6);
    append_F6(line, v, 16);
    io::write_line(iun, line);
  };
  for (std::int64_t r = 1; r <= n; ++r) {
    put(r, r, s.zdia(r));
    for (std::int64_t p = s.jfirst(r); p < s.jfirst(r + 1); ++p) put(r, s.jvcol(p), s.zhz(p));
  }
  io::close_unit(iun);
}

void build_llmme(LlPass& pass, RecordWork& w, bool dumps) {
  // check inputs
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) zlm_stop("error mmm_data");
  const bool rreg = atype == 3 || atype == 4;
  const std::int64_t n = mmequations.neqns;

  // set up: the record routines gather the covariables' right-hand sides
  // and products into the record sparse; the solver gathers no y'R^-1 y
  RecordChain rc = record_chain();
  rc.solvit = true;
  Arr1<double> no_dia;
  MmmStore s = rows_store(n, no_dia);
  auto& d = datavecs;
  std::int64_t isub = 0;
  auto no_place = [&pass]() {
    errl_set(1, fmt::free("***** ERROR : cannot locate element in compressed array"));
    errl_set(2, fmt::free("      Row and column no. =", pass.miss_row(), pass.miss_col()));
    errl_set(3, fmt::free("this should not happen"));
    write_errlines(1, 3, true);
  };

  // compute: the data part
  auto sink = [&]() {
    if (!qhq2llmmm(rc, d, w, sparse.xrhs, pass)) no_place();
    ++isub;
    if (!rreg && options.verbose && isub % 50000 == 0) io::screen(fmt::free("at subj", isub, pass.count()));
    return true;
  };
  if (rreg) {
    reset_own_invalid();
    rreg_record_pass(0, rc, s, w, sink);
    stop_own_rank();
  } else {
    reset_own_invalid();
    muv_record_pass(0, rc, s, w, sink);
    stop_own_rank();
    if (options.verbose) io::screen(fmt::free(" end of data", pass.count()));
  }
  if (dumps && pass.values()) write_zhz700(io::kMmeDumpData, px_lnklst, n);

  // compute: the covariable block and the random-effect part
  if (!zrhs2spar(rc, sparse.xhx, pass)) no_place();
  if (!llmmm_peds_muv(pass)) no_place();
  if (options.verbose) io::screen(fmt::free(" end of peds", pass.count()));
  if (dumps && pass.values()) write_zhz700(io::kMmeDumpFull, px_lnklst, n);
}

}  // namespace zl
