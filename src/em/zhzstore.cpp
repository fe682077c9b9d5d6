#include "em/zhzstore.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/combiresid.h"
#include "covariance/covpoint.h"
#include "covariance/residualvars.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/recordkernels.h"
#include "mmm/rrchain.h"
#include "mmm/setups.h"
#include "mmm/weights.h"
#include "recode/recfiles.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/residualvars_record.h"
#include "state/weightedanal.h"

namespace zl {

namespace {

// Work of one pass: the subject matrix qhq(0:m+lim1, 1:m) (column p:
// z_e' R^-1 [y | x | z] for e = jvec(p)), a design row with its flags and
// the list of its non-zero indices.
struct PxWork {
  int lim1 = 0;
  Arr2<double> qhq;
  Arr1<double> row;
  Arr1<int> lrow;
  std::vector<std::int32_t> nz;
};

// The elements met by the structure pass: (row, column) keys gathered in
// a buffer and merged, sorted and without repeats, into the set so far
// whenever the buffer has grown as large as the set (64 keys at least),
// so that the pass costs O(n log n) in the elements met, whatever the
// length of a row, and holds little more than the distinct elements.
class ElementSet {
 public:
  void add(std::int64_t r, std::int64_t c) {
    buf_.push_back(static_cast<std::uint64_t>(r) << 32 | static_cast<std::uint32_t>(c));
    if (buf_.size() >= std::max<std::size_t>(kMinFlush, set_.size())) flush();
  }
  // The distinct keys, ascending (rows, then columns within a row).
  const std::vector<std::uint64_t>& keys() {
    flush();
    return set_;
  }

 private:
  static constexpr std::size_t kMinFlush = 64;
  void flush() {
    if (buf_.empty()) return;
    std::sort(buf_.begin(), buf_.end());
    buf_.erase(std::unique(buf_.begin(), buf_.end()), buf_.end());
    std::vector<std::uint64_t> merged;
    merged.reserve(set_.size() + buf_.size());
    std::set_union(set_.begin(), set_.end(), buf_.begin(), buf_.end(), std::back_inserter(merged));
    set_.swap(merged);
    buf_.clear();
  }
  std::vector<std::uint64_t> set_, buf_;
};
ElementSet* structure = nullptr;  // the set of the structure pass running

// Element (e, f), e != f, of the subject matrix into the store: its place
// in the compressed store (sorted), or its key for the structure pass.
void put_element(std::int64_t e, std::int64_t f, double v, bool add, bool sorted) {
  if (!sorted) {
    if (structure) structure->add(std::max(e, f), std::min(e, f));
    return;
  }
  const std::int64_t k = zhz_place(e, f);
  if (add && k > 0) px_lnklst.zhz(k) += v;
}

// qhq2lnk: the current subject's matrix into the store (lower triangle).
void qhq2lnk(const PxWork& w, bool add, bool sorted) {
  const auto& d = datavecs;
  auto& px = px_lnklst;
  const int lim1 = w.lim1, nr = d.nr;
  for (int i = 1; i <= nr; ++i) {
    const std::int64_t e = d.jvec(i);
    if (e <= 0) continue;
    if (add) px.zrhs(e) += w.qhq(0, i);
    for (int c = 1; c <= lim1; ++c) {
      const double v = w.qhq(c, i);
      if (v != 0.0) put_element(e, c, v, add, sorted);
    }
    for (int j = 1; j <= nr; ++j) {
      const std::int64_t f = d.jvec(j);
      const double v = w.qhq(lim1 + j, i);
      if (f == 0 || f > e || v == 0.0) continue;
      if (f == e) {
        if (add) px.zdia(e) += v;
      } else {
        put_element(e, f, v, add, sorted);
      }
    }
  }
}

// Adds row times the multiplier into column p of qhq.
void row2col(PxWork& w, int p, double dd, bool unit) {
  for (int t : w.nz) w.qhq(t, p) += unit ? w.row(t) : w.row(t) * dd;
}

void zero_qhq(PxWork& w) {
  const int nr = datavecs.nr, top = w.lim1 + nr;
  for (int p = 1; p <= nr; ++p) std::fill(w.qhq.ptr(0, p), w.qhq.ptr(0, p) + top + 1, 0.0);
}

// Column of the positions and covariables of observation j: every record
// has its own.
int record_col(int j) { return j; }

// Multipliers of "design" weights on the full-model design (the weighting
// kernel leaves them to the pass while scale2 is set).
void scale_dd2() {
  if (!options.weighted || weightedanal.weigh_type != "design") return;
  auto& px = pxempc;
  const auto& d = datavecs;
  for (int i = 1; i <= d.nobs; ++i) {
    const double wt = weightedanal.weight(i);
    for (int k = 1; k <= px.meff2; ++k) {
      if (px.l1dd2(k, i)) {
        px.dd2(k, i) = wt;
        px.l1dd2(k, i) = wt == 1.0;
      } else if (px.lldd2(k, i)) {
        px.dd2(k, i) *= wt;
      }
    }
  }
}

// ---- univariate and multivariate models -----------------------------------------

// dvec_combs_muv2: the residual inverses of estimates.parvec and the
// full-model multipliers of every trait combination (1 for every fixed
// effect column, the mean included, and the one column of each random
// effect other than "PEQ").
void dvec_combs_muv2() {
  auto& px = pxempc;
  alloc_resids();
  rinverse(decode_point(estimates.parvec, PointScope::Residual), 0);
  const auto& cb = combinations;
  if (!px.dd_all2.allocated()) {
    const std::vector<int> records = combination_orders();
    try {
      px.dd_all2.alloc("dd_all2", std::max(px.meff2, 1), records, 0.0);
      px.lldd_all2.alloc("lldd_all2", std::max(px.meff2, 1), records, 0);
      px.l1dd_all2.alloc("l1dd_all2", std::max(px.meff2, 1), records, 0);
    } catch (const Stop& s) {
      if (s.status == 0) throw;
      zlm_stop("alloc dd_all");
    }
  }
  px.dd_all2.fill(0.0);
  for (int c = 1; c <= cb.ncombi; ++c) {
    int o = 0;
    for (int q = 1; q <= numbers.nq; ++q)
      for (int r = 1; r <= cb.nqcombi(q, c); ++r) {
        ++o;
        for (int k = 1; k <= numbers.nfxx(q); ++k) px.dd_all2(k, o, c) = 1.0;
        for (int i = 1; i <= numbers.nrand(q); ++i)
          if (cov_option(model.covrand(i, q)) != CovOption::Peq) px.dd_all2(px.kkst2(i, q) + 1, o, c) = 1.0;
      }
  }
  const std::int64_t n = px.dd_all2.size();
  for (std::int64_t t = 0; t < n; ++t) {
    const double x = px.dd_all2.data()[t];
    px.lldd_all2.data()[t] = x != 0.0;
    px.l1dd_all2.data()[t] = x == 1.0;
  }
}

// px_data_muv.get_dvec2_muv: the multipliers of the current subject.
void get_dvec2_muv(std::int64_t isub) {
  const auto& f = fixparameters;
  if (f.fixedrand.allocated() && f.fixedrand(0) && f.fix_ivarno.allocated() && f.fix_ivarno(0, 0) < 0 &&
      model.identity.allocated() && model.identity(0)) {
    io::screen("dvec2 for residual fixed & identity");
    zlm_notyet();
  }
  auto& px = pxempc;
  const auto& d = datavecs;
  for (int o = 1; o <= d.nobs; ++o)
    for (int k = 1; k <= px.meff2; ++k) {
      px.dd2(k, o) = px.dd_all2(k, o, d.icombi);
      px.lldd2(k, o) = px.lldd_all2(k, o, d.icombi);
      px.l1dd2(k, o) = px.l1dd_all2(k, o, d.icombi);
    }
  if (options.weighted) {
    WeightReport wrep;
    scale_obs_stage(0, isub, wrep);
    scale_dd2();
  }
}

// Row iobs of R^-1 times the subject's full-model design [y | x | z]:
// every record coupled with iobs from its own column (covariable equations
// from 1), its positions added by positions(row, m, wt, jj, c, jq) with
// the full model's multipliers.
template <class Positions>
void full_design_row(int iobs, PxWork& w, Positions&& positions) {
  const auto& d = datavecs;
  const auto& dv = ddvecs;
  const auto& px = pxempc;
  DesignRow row(w.row.ptr(0), w.lim1 + d.nr, w.lim1, 0);
  const RowMultipliers m{px.dd2, px.lldd2, px.l1dd2};
  for (int jj = 1; jj <= d.nobs; ++jj) {
    if (!dv.llzig(jj, iobs)) continue;
    const int c = record_col(jj);
    const double wt = dv.zig(jj, iobs);
    const int jq = d.ynq(jj);
    row.observation(wt, d, jj, c, numbers.nfr(jq));
    positions(row, m, wt, jj, c, jq);
  }
  row.flags(w.lrow.ptr(0), w.nz);
}

// px_data_muv.get_row2: every position of the record with its multiplier.
void get_row2(int iobs, PxWork& w) {
  full_design_row(iobs, w, [](DesignRow& row, const RowMultipliers& m, double wt, int jj, int c, int jq) {
    row.positions<MultRule::Flagged>(wt, datavecs, m, jj, c, 1, pxempc.neff2(jq));
  });
}

void px_data_muv(PxWork& w, bool add, bool sorted) {
  auto& d = datavecs;
  auto& px = pxempc;
  d.icombi = 1;
  dvec_combs_muv2();
  weightedanal.scale2 = true;
  RankReport rep;
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, io::kRecFull, io::kRecFull);
    const MmmStatus st = get_rinv_muv(0, d.icombi, d.nobs, false, residualvars, ddvecs, d, rep);
    if (st == MmmStatus::RankDeficient) {
      write_rank_report(rep);
      stopzelmor();
    }
    get_dvec2_muv(s);
    zero_qhq(w);
    for (int iobs = 1; iobs <= d.nobs; ++iobs) {
      const int iq = d.ynq(iobs);
      get_row2(iobs, w);
      const int c = record_col(iobs);
      for (int k = 1; k <= px.neff2(iq); ++k) {
        const int p = d.ieqnr(k, c);
        if (p <= 0) continue;
        if (px.l1dd2(k, iobs))
          row2col(w, p, 1.0, true);
        else if (px.lldd2(k, iobs))
          row2col(w, p, px.dd2(k, iobs), false);
      }
    }
    qhq2lnk(w, add, sorted);
  }
  weightedanal.scale2 = false;
}

// ---- random regression models ------------------------------------------------------

// px_data_rreg.get_dvec2_rreg: 1 for the fixed-effect columns, the basis
// values at the record's control-variable level for the coefficients of
// every random regression (no principal-component transformation).
void get_dvec2_rreg(const RrLayout& lay) {
  auto& px = pxempc;
  const auto& d = datavecs;
  const auto& ph = phimat;
  px.dd2.fill(0.0);
  for (int o = 1; o <= d.nobs; ++o) {
    const int q = d.ynq(o);
    for (int k = 1; k <= numbers.nfxx(q); ++k) px.dd2(k, o) = 1.0;
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      const RrEffect& e = lay.at(i, q);
      if (e.skip || model.nranno(i, q) == 0) continue;
      const int a = d.imeta(e.ctrl, o);
      for (int k = 1; k <= model.ksfit(model.nranno(i, q), q); ++k)
        px.dd2(px.kkst2(i, q) + k, o) = ph.phi(a, k, e.set);
    }
  }
  const std::int64_t n = px.dd2.size();
  for (std::int64_t t = 0; t < n; ++t) {
    const double x = px.dd2.data()[t];
    px.lldd2.data()[t] = x != 0.0;
    px.l1dd2.data()[t] = x == 1.0;
  }
}

// px_data_rreg.get_row2_rreg: the fixed positions with their multipliers,
// each random regression's coefficients with their basis values.  A fixed
// position's multiplier is 1 unless design weights scaled it; the row must
// carry that weight as the subject matrix's columns do, or the store would
// no longer be W'R^-1W of one design W.
void get_row2_rreg(int iobs, PxWork& w) {
  full_design_row(iobs, w, [](DesignRow& row, const RowMultipliers& m, double wt, int jj, int c, int jq) {
    const auto& d = datavecs;
    row.positions<MultRule::Unit>(wt, d, m, jj, c, 1, numbers.nfxx(jq));
    for (int i = 1; i <= numbers.nrand(jq); ++i) {
      const int r = model.nranno(i, jq);
      if (r == 0) continue;
      const int k0 = pxempc.kkst2(i, jq);
      row.positions<MultRule::NonZero>(wt, d, m, jj, c, k0 + 1, k0 + model.ksfit(r, jq));
    }
  });
}

void px_data_rreg(PxWork& w, bool add, bool sorted) {
  auto& d = datavecs;
  auto& px = pxempc;
  auto& rv = residualvars;
  const RrLayout lay = rr_layout(false);
  alloc_resids();
  rv.detres.fill(0.0);
  rinverse(decode_point(estimates.parvec, PointScope::Residual), 0);
  weightedanal.scale2 = true;
  RrReport rep;
  WeightReport wrep;
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, io::kRecFull, io::kRecFull);
    d.kobs = d.nobs;
    const MmmStatus st = get_rinv_rreg(0, false, true, false, lay, rv, ddvecs, d, rep);
    write_rr_pairs(rep);
    if (st == MmmStatus::RankDeficient) stop_rr_rank(s, rep);
    if (st == MmmStatus::NotHandled) zlm_stop(rep.text);
    get_dvec2_rreg(lay);
    if (options.weighted) {
      scale_obs_stage(0, s, wrep);
      scale_dd2();
    }
    zero_qhq(w);
    for (int iobs = 1; iobs <= d.nobs; ++iobs) {
      const int q = d.ynq(iobs);
      get_row2_rreg(iobs, w);
      for (int k = 1; k <= numbers.nfxx(q); ++k) {
        const int p = d.ieqnr(k, iobs);
        if (p > 0) row2col(w, p, px.dd2(k, iobs), false);
      }
      for (int k = numbers.nfxx(q) + 1; k <= px.neff2(q); ++k) {
        const int p = d.ieqnr(k, iobs);
        if (p > 0 && px.lldd2(k, iobs)) row2col(w, p, px.dd2(k, iobs), px.dd2(k, iobs) == 1.0);
      }
    }
    qhq2lnk(w, add, sorted);
  }
  weightedanal.scale2 = false;
}

}  // namespace

std::int64_t zhz_place(std::int64_t r, std::int64_t c) {
  if (r < 1 || c < 1 || r == c) return 0;
  const auto& px = px_lnklst;
  const std::int64_t hi = std::max(r, c);
  const auto lo = static_cast<std::int32_t>(std::min(r, c));
  if (hi + 1 > px.jfirst.hi()) return 0;
  const std::int64_t b = px.jfirst(hi), e = px.jfirst(hi + 1);
  if (e <= b) return 0;
  const std::int32_t* col = px.jvcol.data() + (b - 1);
  const std::int32_t* p = std::lower_bound(col, col + (e - b), lo);
  if (p == col + (e - b) || *p != lo) return 0;
  return b + (p - col);
}

void px_mmm_data(bool add, bool sorted) {
  // set up: the work arrays and the reading of the full-model file
  auto& px = pxempc;
  auto& st = px_lnklst;
  PxWork w;
  w.lim1 = numbers.lim1;
  const std::int32_t m = std::max(px.maxnr2, 1);
  try {
    w.qhq.alloc("qhq", 0, m + w.lim1, 1, m, 0.0);
    w.row.alloc("row", 0, m + w.lim1, 0.0);
    w.lrow.alloc("lrow", 0, m + w.lim1, 0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_stop("alloc qhq");
  }
  if (add) {
    st.zhz.fill(0.0);
    st.zdia.fill(0.0);
    st.zrhs.fill(0.0);
  }
  deall_recdata();
  setup_recdata(io::kRecFull, io::kRecFull, std::max(px.meff2, 1), m, std::string(fmt::trim(filenames.recdatfil4)));

  // compute: the subject loop of the analysis type
  switch (model.anal_type) {
    case 1:
    case 2:
      px_data_muv(w, add, sorted);
      break;
    case 3:
    case 4:
      px_data_rreg(w, add, sorted);
      break;
    default:
      close_recunit(io::kRecFull);
      zlm_stop("error mmm_data_px");
  }

  // write: release the per-subject arrays; the unit stays open, so that the
  // next round's pass rewinds the copy held in memory instead of reading
  // the file again
  deall_recdata();
}

void zhz_build_structure() {
  // set up: an empty store
  auto& px = pxempc;
  auto& st = px_lnklst;
  const std::int64_t n = std::max<std::int32_t>(px.nsrow2, 1);
  zhz_release();
  try {
    st.jfirst.alloc("JVFIRST", 1, n + 1, 0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_noalloc("JVFIRST", 7, {n + 1});
  }

  // compute: the structure pass
  ElementSet set;
  structure = &set;
  if (options.details) io::screen(" START px_mmm_data");
  try {
    px_mmm_data(false, false);
  } catch (...) {
    structure = nullptr;
    throw;
  }
  structure = nullptr;
  if (options.details) io::screen(" END px_mmm_data");

  // write: rows holding exactly their elements, columns ascending
  const std::vector<std::uint64_t>& keys = set.keys();
  st.nrczhz = static_cast<std::int64_t>(keys.size());
  try {
    st.jvcol.alloc("PX-JVCOL", 1, std::max<std::int64_t>(st.nrczhz, 1), 0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_noalloc("PX-JVCOL", 8, {st.nrczhz});
  }
  std::int64_t p = 0;
  for (std::int64_t r = 1; r <= n; ++r) {
    st.jfirst(r) = p + 1;
    while (p < st.nrczhz && static_cast<std::int64_t>(keys[static_cast<std::size_t>(p)] >> 32) == r) {
      st.jvcol(p + 1) = static_cast<std::int32_t>(keys[static_cast<std::size_t>(p)] & 0xffffffffu);
      ++p;
    }
  }
  st.jfirst(n + 1) = p + 1;
  if (options.details) io::screen(fmt::free("END sort_lnklst", st.nrczhz));
  try {
    st.zdia.alloc("zdia", 1, n, 0.0);
    st.zrhs.alloc("zrhs", 1, n, 0.0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_stop("pxem: alloc zdia");
  }
  try {
    st.zhz.alloc("PX-ZHZ", 1, std::max<std::int64_t>(st.nrczhz, 1), 0.0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_noalloc("PX-ZHZ", 6, {st.nrczhz});
  }
}

void zhz_release() {
  auto& st = px_lnklst;
  st.jfirst.dealloc();
  st.jvcol.dealloc();
  st.jnext.dealloc();
  st.zhz.dealloc();
  st.zdia.dealloc();
  st.zrhs.dealloc();
  st.nrczhz = 0;
}

}  // namespace zl
