#include "mmm/buildmmm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/combiresid.h"
#include "covariance/recordinverse.h"
#include "covariance/residualvars.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/factmmm.h"
#include "mmm/mmmpeds.h"
#include "mmm/recordkernels.h"
#include "mmm/rrchain.h"
#include "mmm/weights.h"
#include "recode/recfiles.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/ddvecs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/socialeffects.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace zl {

// ---- views and work arrays -----------------------------------------------------

MmmStore mmm_store() {
  auto& s = sparse;
  return MmmStore{numbers.nsrow, s.ixvec1, s.ixvec2, s.ixsub, s.xspars, s.dia, s.xrhs, s.xhx,
                  options.dense_mme ? &densemme.zdense : nullptr};
}

RecordChain record_chain() {
  const bool gg = geneticgroups.gengroups;
  return RecordChain{numbers.lim1,
                     mmequations.cv_minus,
                     std::max(mudmap.cv_start11, 0),
                     gg ? geneticgroups.nggroups : 0,
                     residualvars.res_identity,
                     options.solvitonly,
                     numbers.nfr,
                     numbers.nfxx,
                     numbers.neff,
                     numbers.nrand,
                     ddvecs.kkst,
                     orders.ieqnew};
}

void RecordWork::alloc(std::int32_t mm, int lim1) {
  try {
    qhq.alloc("qhq", 0, mm + lim1, 1, std::max(mm, 1), 0.0);
    row.alloc("row", 0, mm + lim1, 0.0);
    lrow.alloc("lrow", 0, mm + lim1, 0);
    nz.clear();
    nz.reserve(static_cast<std::size_t>(mm + lim1 + 1));
  } catch (const Stop&) {
    zlm_stop("alloc qhq");
  }
}

void RecordWork::release() {
  qhq.dealloc();
  row.dealloc();
  lrow.dealloc();
  std::vector<std::int32_t>().swap(nz);
}

// ---- search ------------------------------------------------------------------------

std::int64_t isplok(const MmmStore& s, std::int64_t irow, std::int64_t icol) {
  // check inputs
  if (irow <= 0 || icol <= 0 || irow == icol) return 0;
  const std::int64_t r = std::max(irow, icol), c = std::min(irow, icol);
  // compute: the column's subscripts ascend, so a binary search finds the
  // same place as a scan from the top
  const std::int64_t n = s.ixvec1(c + 1) - s.ixvec1(c);
  if (n <= 0) return 0;
  const std::int32_t* b = s.ixsub.data() + (s.ixvec2(c) - 1);
  const std::int32_t* e = b + n;
  const std::int32_t* it = std::lower_bound(b, e, static_cast<std::int32_t>(r));
  if (it == e || *it != r) return 0;
  return s.ixvec1(c) + (it - b);
}

void isploc_lines(std::int64_t irow, std::int64_t icol) {
  const std::int64_t r = std::max(irow, icol), c = std::min(irow, icol);
  auto node = [](std::int64_t k) -> std::int64_t {
    const auto& v = orders.ivperm;
    return v.allocated() && k >= v.lo() && k <= v.hi() ? v(k) : 0;
  };
  errl_set(1, fmt::free("***** ERROR : cannot locate element in compressed array"));
  errl_set(2, fmt::free("      Recoded row and column no. =", r, c));
  errl_set(3, fmt::free("      Original equation no.s     =", node(r), node(c)));
  errl_set(4, fmt::free("this should not happen"));
}

std::int64_t isploc(std::int64_t irow, std::int64_t icol) {
  std::int64_t k = isplok(mmm_store(), irow, icol);
  if (k == 0) {
    isploc_lines(irow, icol);
    write_errlines(1, 4, true);
  }
  return k;
}

// ---- residual inverse of a subject ---------------------------------------------

namespace {

// Zeroes the leading block of order `order` of m (the block a subject
// wrote; all of m when the order is not known, below 0) and marks the
// array clear.
template <class T>
void clear_written(Arr2<T>& m, int& order) {
  if (order < 0) {
    m.fill(T{});
  } else {
    const std::int64_t n = std::min<std::int64_t>(order, std::min(m.hi1(), m.hi2()));
    for (std::int64_t j = 1; j <= n; ++j) std::fill(m.ptr(1, j), m.ptr(1, j) + n, T{});
  }
  order = 0;
}

// dense_own_products: the derivative products of a subject's own matrix
// from R^-1 in dv.zig (order nobs) and dR of the trait-level derivative hh
// (order nq) of matrix irand: tr(R^-1 dR) into rv.trres1(iparm, 1), -R^-1
// dR R^-1 into dv.zig, with rdnow_too R^-1 dR into dv.rdnow.  NoContrib
// (zig kept) when dR is zero.
MmmStatus dense_own_products(int iparm, int icombi, int nobs, int irand, const std::vector<int>& mark,
                             const std::vector<double>& hh, ResidualVars& rv, DdVecs& dv, bool rdnow_too) {
  // set up: dR, and R^-1 dR over the elements of dR that are not zero (a
  // few traits' records, or the pairs of one time class)
  const int nq = numbers.nq;
  std::vector<double> ww(static_cast<std::size_t>(nobs) * nobs);
  get_wwrdr(icombi, irand, nq, nobs, nobs, mark.data(), hh.data(), ww.data());
  if (std::none_of(ww.begin(), ww.end(), [](double x) { return x != 0.0; })) return MmmStatus::NoContrib;
  std::vector<double> rw(ww.size(), 0.0);
  std::vector<int> support;  // records whose column of dR is not zero
  for (int j = 1; j <= nobs; ++j) {
    bool any = false;
    double* rj = rw.data() + static_cast<std::ptrdiff_t>(j - 1) * nobs;
    for (int k = 1; k <= nobs; ++k) {
      const double b = ww[static_cast<std::size_t>((k - 1) + (j - 1) * nobs)];
      if (b == 0.0) continue;
      any = true;
      const double* zk = dv.zig.ptr(1, k);
      for (int i = 0; i < nobs; ++i) rj[i] += zk[i] * b;
    }
    if (any) support.push_back(j);
  }

  // compute: the trace, rdnow, and -R^-1 dR R^-1 = -(R^-1 dR)_S (R^-1)_S',
  // S the support
  double tr = 0.0;
  for (int i = 0; i < nobs; ++i) tr += rw[static_cast<std::size_t>(i) * (nobs + 1)];
  rv.trres1(iparm, 1) += tr;
  if (rdnow_too) {
    for (int j = 1; j <= nobs; ++j)
      std::copy(rw.begin() + static_cast<std::ptrdiff_t>(j - 1) * nobs, rw.begin() + static_cast<std::ptrdiff_t>(j) * nobs,
                dv.rdnow.ptr(1, j));
    dv.rdnow_order = nobs;
  }
  const int ns = static_cast<int>(support.size());
  std::vector<double> a(static_cast<std::size_t>(nobs) * ns), b(a.size()), z(ww.size());
  for (int t = 0; t < ns; ++t) {
    const int j = support[static_cast<std::size_t>(t)];
    std::copy(rw.begin() + static_cast<std::ptrdiff_t>(j - 1) * nobs, rw.begin() + static_cast<std::ptrdiff_t>(j) * nobs,
              a.begin() + static_cast<std::ptrdiff_t>(t) * nobs);
    std::copy(dv.zig.ptr(1, j), dv.zig.ptr(1, j) + nobs, b.begin() + static_cast<std::ptrdiff_t>(t) * nobs);
  }
  lapack::dgemm('N', 'T', nobs, nobs, ns, -1.0, a.data(), nobs, b.data(), nobs, 0.0, z.data(), nobs);

  // write
  for (int j = 1; j <= nobs; ++j)
    std::copy(z.begin() + static_cast<std::ptrdiff_t>(j - 1) * nobs, z.begin() + static_cast<std::ptrdiff_t>(j) * nobs,
              dv.zig.ptr(1, j));
  return MmmStatus::Ok;
}

// own_residual_inverse: get_rinv_muv of a subject's own matrix (records
// with their time classes): R^-1 into dv.zig and its log determinant into
// rv.detres(1) (iparm 0), or -R^-1 dR R^-1 into dv.zig and tr(R^-1 dR)
// into rv.trres1(iparm, 1), with rdnow_too R^-1 dR into dv.rdnow.  From
// the structure of the matrix where it serves (O(nobs^2)), else dense.
MmmStatus own_residual_inverse(int iparm, int icombi, int nobs, ResidualVars& rv, DdVecs& dv, RankReport& rep,
                               bool rdnow_too) {
  // set up: the records per trait, the PEQ matrix, the parameter's
  // trait-level derivative
  const std::int64_t mobs = dv.zig.hi1();
  const int nq = numbers.nq, kfit0 = model.kkfit(0);
  std::vector<int> mark(static_cast<std::size_t>(std::max(nq, 1)));
  for (int q = 1; q <= nq; ++q) mark[static_cast<std::size_t>(q - 1)] = combinations.nqcombi(q, icombi);
  std::vector<double> nosigr;
  const double* sigr = rv.sigr.allocated() ? rv.sigr.data() : nullptr;
  if (sigr == nullptr) {
    nosigr.assign(static_cast<std::size_t>(kfit0) * kfit0, 0.0);
    sigr = nosigr.data();
  }
  std::vector<double> hh;
  int irand = 0;
  if (iparm > 0) {
    if (kfit0 != nq) zlm_stop("get_wwrdr");  // the derivative is of the traits' matrix
    hh.resize(static_cast<std::size_t>(kfit0) * kfit0);
    for (int j = 1; j <= kfit0; ++j)
      for (int i = 1; i <= kfit0; ++i) hh[static_cast<std::size_t>((i - 1) + (j - 1) * kfit0)] = rv.rd0(i, j, iparm);
    irand = estimates.iparnos(1, iparm);
  }

  // compute: R^-1, by the structure or dense
  RecordInverse ri;
  std::vector<double> work;
  double dett = 0.0;
  int nrank = 0, nneg = 0;
  const double zz = 0.01 * numbers.zero;
  const bool structured = structured_inverse(nobs, nq, kfit0, mark.data(), rv.sige.data(), sigr, zz, ri);
  if (structured) {
    dett = ri.logdet;
    nrank = nobs;
  } else {
    work.assign(static_cast<std::size_t>(nobs) * (nobs + 1) / 2 + 1, 0.0);
    get_sigres(nobs, nobs, nq, kfit0, mark.data(), rv.sige.data(), sigr, work.data());
    invert_residual(work.data(), nobs, zz, dett, nrank, nneg);
  }
  if (nrank < nobs) {
    rep.nobs = nobs;
    rep.nrank = nrank;
    rep.work = work;
    return MmmStatus::RankDeficient;
  }
  // a negative pivot: no covariance matrix, whose log determinant the
  // absolute pivots would misstate; the point is invalid
  if (nneg > 0) rv.own_invalid = true;
  dv.zig_order = nobs;
  if (!structured)
    for (int j = 1; j <= nobs; ++j)
      for (int i = j; i <= nobs; ++i) dv.zig(i, j) = dv.zig(j, i) = work[static_cast<std::size_t>(ihmssf(j, i, nobs) - 1)];
  if (iparm == 0) {
    if (structured) form_full(ri, inverse_form(ri), dv.zig.data(), mobs);
    rv.detres(1) += dett;
    return MmmStatus::Ok;
  }

  // compute: the derivative products, each written out once from the
  // structure, or dense from R^-1
  clear_written(dv.rdnow, dv.rdnow_order);
  MmmStatus st = MmmStatus::Ok;
  if (structured) {
    const RecordDerivative dr = record_derivative(nq, irand, hh.data(), kfit0);
    if (!derivative_reaches(ri, dr)) {
      st = MmmStatus::NoContrib;
    } else {
      const DerivativeForms forms = derivative_forms(ri, dr, rdnow_too);
      rv.trres1(iparm, 1) += forms.trace;
      form_full(ri, forms.product, dv.zig.data(), mobs);
      if (rdnow_too) {
        form_full(ri, forms.left, dv.rdnow.data(), dv.rdnow.hi1());
        dv.rdnow_order = nobs;
      }
    }
  } else {
    st = dense_own_products(iparm, icombi, nobs, irand, mark, hh, rv, dv, rdnow_too);
  }

  // write: whether the parameter reaches the subject's combination
  rv.llrdr(icombi, iparm) = st == MmmStatus::Ok;
  rv.llrd2(iparm, icombi) = st == MmmStatus::Ok;
  return st;
}

}  // namespace

MmmStatus get_rinv_muv(int iparm, int icombi, int nobs, bool carry_tvar, ResidualVars& rv, DdVecs& dv,
                       const DataVecs& d, RankReport& rep, bool rdnow_too) {
  // set up: the rest of zig is zero but for the previous subject's block
  const std::int64_t mobs = dv.zig.hi1();
  clear_written(dv.zig, dv.zig_order);

  // compute: the combination's matrix, inverted once per point
  if (!carry_tvar) {
    if (iparm == 0) {
      combination_rinv(rv, icombi, nobs, dv.zig.data(), mobs);
    } else {
      if (!rv.llrdr(icombi, iparm)) return MmmStatus::NoContrib;
      combination_rdr(rv, icombi, iparm, dv.zig.data(), mobs);
    }
    dv.zig_order = nobs;
  } else {
    const MmmStatus st = own_residual_inverse(iparm, icombi, nobs, rv, dv, rep, rdnow_too);
    if (st != MmmStatus::Ok) return st;
  }

  // write: the flags (a NaN counts as non-zero)
  clear_written(dv.llzig, dv.llzig_order);
  for (int j = 1; j <= nobs; ++j)
    for (int i = 1; i <= nobs; ++i) dv.llzig(i, j) = !(dv.zig(i, j) == 0.0);
  dv.llzig_order = nobs;
  (void)d;
  return MmmStatus::Ok;
}

void reset_own_invalid() {
  auto& rv = residualvars;
  rv.own_invalid = false;
  rv.own_nobs = rv.own_nrank = 0;
  rv.own_work.clear();
  rv.own_rr_subject = 0;
  rv.own_rr_pairs = 0;
}

void note_own_rank(const RankReport& rep) {
  auto& rv = residualvars;
  rv.own_invalid = true;
  if (rv.own_nobs > 0) return;
  rv.own_nobs = rep.nobs;
  rv.own_nrank = rep.nrank;
  rv.own_work = rep.work;
}

void write_own_rank() {
  const auto& rv = residualvars;
  if (rv.own_nobs == 0) return;
  if (rv.own_rr_subject > 0) {
    write_errlines(1, rr_rank_lines(rv.own_rr_subject, own_rr_report()), false);
    return;
  }
  write_rank_report({rv.own_nobs, rv.own_nrank, rv.own_work});
}

void stop_own_rank() {
  const auto& rv = residualvars;
  if (rv.own_nobs == 0) return;
  if (rv.own_rr_subject > 0) stop_rr_rank(rv.own_rr_subject, own_rr_report());
  write_own_rank();
  stopzelmor();
}

void write_rank_report(const RankReport& rep) {
  io::screen(fmt::free("***** ERROR: Residual covar. matrix not of full rank"));
  io::screen(fmt::free("      Dimension   =", rep.nobs));
  io::screen(fmt::free("      Rank        =", rep.nrank));
  for (int i = 1; i <= rep.nobs; ++i) {
    std::string s = fmt::I(i, 4);
    for (int j = 1; j <= i; ++j) s += fmt::G(rep.work[static_cast<std::size_t>(ihmssf(i, j, rep.nobs) - 1)], 14, 6);
    io::screen(s);
  }
}

// ---- multipliers ---------------------------------------------------------------

namespace {

// Random effect i of trait q takes no multiplier: absorbed into the
// residual ("PEQ") or the random-regression genetic groups.
std::vector<char> skipped_effects() {
  const int nq = numbers.nq, mr = std::max(numbers.mrand, 1);
  std::vector<char> skip(static_cast<std::size_t>(mr) * nq, 0);
  const std::string gg(fmt::trim(geneticgroups.rr_ggroups));
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i)
      skip[static_cast<std::size_t>((i - 1) + (q - 1) * mr)] =
          fmt::trim(model.covrand(i, q)) == "PEQ" || std::string(fmt::trim(model.random(i, q))) == gg;
  return skip;
}

// setup_dvec: the multipliers from the subject's own records (a residual
// fixed at identity puts every subject in combination 1).
MmmStatus setup_dvec(int iparm, const DvecPlan& plan, DdVecs& dv, const DataVecs& d, std::string& text) {
  // set up
  dv.dd.fill(0.0);

  // compute: the multipliers
  for (int iobs = 1; iobs <= d.nobs; ++iobs) {
    const int iq = d.ynq(iobs);
    for (int k = 1; k <= plan.nfxx[static_cast<std::size_t>(iq - 1)]; ++k) dv.dd(k, iobs) = 1.0;
    for (int i = 1; i <= plan.nrand[static_cast<std::size_t>(iq - 1)]; ++i) {
      const DvecEffect& e = plan.effect(i, iq);
      if (e.cov == CovOption::Peq) continue;
      const int base = dv.kkst(i, iq);
      if (!plan.principal) {
        dv.dd(base + 1, iobs) = 1.0;
        continue;
      }
      int jrand = e.nranno, off = 0;
      if (jrand < 1) {
        if (!plan.sigam) {
          text.clear();
          return MmmStatus::NotHandled;
        }
        jrand = e.nranno2;
        off = e.add_sigam;
      }
      for (int k = 1; k <= plan.krfit[static_cast<std::size_t>(jrand)]; ++k)
        dv.dd(base + k, iobs) = (*plan.sigs)(off + e.jq, k, jrand);
    }
  }
  for (std::int64_t j = dv.dd.lo2(); j <= dv.dd.hi2(); ++j)
    for (std::int64_t i = dv.dd.lo1(); i <= dv.dd.hi1(); ++i) {
      dv.lldd(i, j) = !(dv.dd(i, j) == 0.0);
      dv.l1dd(i, j) = dv.dd(i, j) == 1.0;
    }
  if (iparm == 0) return MmmStatus::Ok;

  // compute: derivative of the factor L of the parameter's effect, a
  // single element (the factor element itself for a log diagonal)
  const int k = plan.dmatrix;
  const Arr3<double>& h = *plan.dfactor;
  dv.d1vec.fill(0.0);
  for (int iobs = 1; iobs <= d.nobs; ++iobs) {
    const int iq = d.ynq(iobs);
    for (int i = 1; i <= plan.nrand[static_cast<std::size_t>(iq - 1)]; ++i) {
      const DvecEffect& e = plan.effect(i, iq);
      if (e.cov == CovOption::Peq) continue;
      int jrand = e.nranno, off = 0;
      if (jrand == 0) {
        if (!plan.sigam) {
          text.clear();
          return MmmStatus::NotHandled;
        }
        jrand = e.nranno2;
        off = e.add_sigam;
      }
      if (jrand != k) continue;
      for (int c = 1; c <= plan.krfit[static_cast<std::size_t>(k)]; ++c)
        dv.d1vec(dv.kkst(i, iq) + c, iobs) = h(off + e.jq, c, iparm);
    }
  }
  return MmmStatus::Ok;
}

}  // namespace

void dvec_combs_muv(bool principal) {
  // set up
  auto& dv = ddvecs;
  const int nq = numbers.nq, meff = std::max(numbers.meff, 1);
  try {
    if (!dv.dd_all.allocated()) {
      const std::vector<int> records = combination_orders();
      dv.dd_all.alloc("dd_all", meff, records, 0.0);
      dv.lldd_all.alloc("lldd_all", meff, records, 0);
      dv.l1dd_all.alloc("l1dd_all", meff, records, 0);
    }
  } catch (const Stop&) {
    zlm_stop("alloc dd_all");
  }
  dv.dd_all.fill(0.0);
  const std::vector<char> skip = skipped_effects();
  const int mr = std::max(numbers.mrand, 1);
  const auto& sigs = randomvars.sigs;
  const bool paired = options.ampaired && model.mark_sigam.allocated();

  // compute
  for (int c = 1; c <= combinations.ncombi; ++c) {
    int iobs = 0;
    for (int iq = 1; iq <= nq; ++iq)
      for (int rec = 1; rec <= combinations.nqcombi(iq, c); ++rec) {
        ++iobs;
        for (int k = 1; k <= numbers.nfxx(iq); ++k) dv.dd_all(k, iobs, c) = 1.0;
        for (int i = 1; i <= numbers.nrand(iq); ++i) {
          if (skip[static_cast<std::size_t>((i - 1) + (iq - 1) * mr)]) continue;
          const int base = dv.kkst(i, iq);
          if (!principal) {
            dv.dd_all(base + 1, iobs, c) = 1.0;
            continue;
          }
          int jrand = model.nranno(i, iq), off = 0;
          const int jq = model.iqrun(iq, i);
          if (paired && model.mark_sigam(i, iq) > 0) {
            // a correlated pair taken in its paired form ("--ampair"): the
            // pair's traits alternate between its two effects, so that
            // effect mark of trait jq stands at row mark + 2(jq-1) of the
            // paired layout.  The factor in sigs keeps the rows of the
            // matrix as the parameter file gives it (the first effect's
            // traits, then the second's), which the solutions and every
            // other route read: that row is found there after the first
            // effect's add_sigam rows, or the records would load the
            // components with another trait's or effect's row.
            if (jrand < 1) jrand = model.nranno2(i, iq);
            off = model.mark_sigam(i, iq) == 2 ? model.add_sigam(i, iq) : 0;
          } else if (jrand < 1) {
            jrand = model.nranno2(i, iq);
            off = model.add_sigam(i, iq);
            if (!model.ksigam(jrand)) stopzelmor();
          }
          for (int k = 1; k <= model.krfit(jrand); ++k) dv.dd_all(base + k, iobs, c) = sigs(off + jq, k, jrand);
        }
      }
  }

  // write: the flags
  const std::int64_t n = dv.dd_all.size();
  const double* x = dv.dd_all.data();
  int* ll = dv.lldd_all.data();
  int* l1 = dv.l1dd_all.data();
  for (std::int64_t i = 0; i < n; ++i) {
    ll[i] = !(x[i] == 0.0);
    l1[i] = x[i] == 1.0;
  }
  if (options.carry_tvar && residualvars.detres.allocated()) residualvars.detres.fill(0.0);
}

DvecPlan dvec_plan(int iparm) {
  // set up
  DvecPlan p;
  const int nq = numbers.nq;
  p.own_records = residual_fixed_identity();
  p.principal = options.principal;
  p.sigam = options.sigam;
  p.gengroups = geneticgroups.gengroups;
  p.nggroups = geneticgroups.nggroups;
  p.mrand = std::max(numbers.mrand, 1);
  p.sigs = &randomvars.sigs;

  // compute: the effects of every trait, their codes decoded; only the
  // subjects' own multipliers and the genetic groups read them
  if (!p.own_records && !p.gengroups) return p;
  p.nfxx.assign(static_cast<std::size_t>(std::max(nq, 0)), 0);
  p.nrand.assign(p.nfxx.size(), 0);
  for (int q = 1; q <= nq; ++q) {
    p.nfxx[static_cast<std::size_t>(q - 1)] = numbers.nfxx(q);
    p.nrand[static_cast<std::size_t>(q - 1)] = numbers.nrand(q);
  }
  if (!p.own_records) return p;
  const bool rows = p.principal || iparm > 0;  // the factors' rows are read
  p.effects.assign(static_cast<std::size_t>(p.mrand) * p.nfxx.size(), DvecEffect{});
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      DvecEffect& e = p.effects[static_cast<std::size_t>((i - 1) + (q - 1) * p.mrand)];
      e.cov = cov_option(model.covrand(i, q));
      if (e.cov == CovOption::Peq || !rows) continue;
      e.nranno = model.nranno(i, q);
      e.jq = model.iqrun(q, i);
      if (e.nranno < 1 && p.sigam) {
        e.nranno2 = model.nranno2(i, q);
        e.add_sigam = model.add_sigam(i, q);
      }
    }
  if (model.krfit.allocated())
    for (std::int64_t k = 0; k <= model.krfit.hi(); ++k) p.krfit.push_back(model.krfit(k));

  // compute: what the derivative multipliers of own records read
  if (iparm > 0 && !p.gengroups) {
    p.dmatrix = estimates.iparnos(1, iparm);
    p.dfactor = &randomvars.td0;
  }
  return p;
}

MmmStatus get_dvec_muv(int iparm, int icombi, const DvecPlan& plan, DdVecs& dv, const DataVecs& d,
                       std::string& text) {
  // check inputs: no derivative multipliers with genetic groups
  if (plan.gengroups && iparm > 0) {
    text = "no 1st dev for gen groups";
    return MmmStatus::NotHandled;
  }

  // compute: the table of the combination, or the subject's own records
  if (plan.own_records) {
    MmmStatus st = setup_dvec(iparm, plan, dv, d, text);
    if (st != MmmStatus::Ok) return st;
  } else {
    // the combination's records, and zeros beyond them over the records
    // the previous subject had
    const std::int64_t meff = dv.dd_all.rows(), mobs = dv.dd.hi2();
    const std::int64_t nc = std::min<std::int64_t>(dv.dd_all.cols(icombi), mobs);
    const std::int64_t ncols = std::max<std::int64_t>(nc, std::min<std::int64_t>(dv.dd_order < 0 ? mobs : dv.dd_order, mobs));
    for (std::int64_t j = 1; j <= ncols; ++j)
      for (std::int64_t i = 1; i <= meff; ++i) {
        const bool in = j <= nc;
        dv.dd(i, j) = in ? dv.dd_all(i, j, icombi) : 0.0;
        dv.lldd(i, j) = in ? dv.lldd_all(i, j, icombi) : 0;
        dv.l1dd(i, j) = in ? dv.l1dd_all(i, j, icombi) : 0;
      }
    if (iparm > 0)
      for (std::int64_t j = 1; j <= ncols; ++j)
        for (std::int64_t i = 1; i <= meff; ++i) dv.d1vec(i, j) = j <= nc ? dv.d1_all(i, j, icombi) : 0.0;
    dv.dd_order = static_cast<int>(nc);
  }

  // compute: genetic-group proportions, placed by the trait of each record
  // (with a fixed identity residual every subject is combination 1, whose
  // counts need not be the subject's)
  if (plan.gengroups) {
    for (int iobs = 1; iobs <= d.nobs; ++iobs) {
      const int iq = d.ynq(iobs);
      const int base = dv.kkst(plan.nrand[static_cast<std::size_t>(iq - 1)] + 1, iq);
      for (int k = 1; k <= plan.nggroups; ++k) {
        const int p = base + k;
        const double g = d.genprops(k);
        dv.dd(p, iobs) = g;
        dv.lldd(p, iobs) = g != 0.0;
        dv.l1dd(p, iobs) = g == 1.0;
      }
    }
  }
  return MmmStatus::Ok;
}

// ---- design rows and the record matrix -------------------------------------------

namespace {

// Every record has its own column of effects, also when one data line
// carries several traits under one model.
inline int record_column(const RecordChain&, const DataVecs&, int iobs) { return iobs; }

}  // namespace

void get_row(int iobs, int iq, const RecordChain& rc, const DataVecs& d, const DdVecs& dv, RecordWork& w) {
  // set up: only the part of the row this subject uses
  const int lim1 = rc.lim1, ng = rc.nggroups;
  DesignRow row(w.row.ptr(0), lim1 + d.nrgg, lim1, rc.cv_minus);
  const RowMultipliers m{dv.dd, dv.lldd, dv.l1dd};

  // compute: every fixed position has its multiplier set, so a zero one
  // is read as any other
  auto add_obs = [&](int j, double e, int q) {
    const int c = record_column(rc, d, j);
    row.observation(e, d, j, c, rc.nfr(q));
    row.positions<MultRule::Unit>(e, d, m, j, c, 1, rc.nfxx(q));
    row.positions<MultRule::Flagged>(e, d, m, j, c, rc.nfxx(q) + 1, rc.neff(q));
    if (ng > 0) {
      const int base = rc.kkst(rc.nrand(q) + 1, q);
      for (int g = 1; g <= ng; ++g) row.add<MultRule::Flagged>(lim1 + d.nr + g, e, m, base + g, j);
    }
  };
  if (!rc.res_identity) {
    for (int j = 1; j <= d.nobs; ++j)
      if (dv.llzig(j, iobs)) add_obs(j, dv.zig(j, iobs), d.ynq(j));
  } else {
    // the record alone, coefficient 1 (multipliers of exactly 1 stay 1)
    add_obs(iobs, 1.0, iq);
  }

  // write: flags and the list of non-zeros
  row.flags(w.lrow.ptr(0), w.nz);
}

void row2qhq(int iobs, int iq, const RecordChain& rc, const DataVecs& d, const DdVecs& dv, RecordWork& w,
             MmmStore& s) {
  // set up
  const int r = record_column(rc, d, iobs);
  const double* row = w.row.ptr(0);
  const int* lrow = w.lrow.ptr(0);

  // compute: y'R^-1 y
  if (!rc.solvit) s.dia(s.nsrow) += row[0] * d.yvec(iobs);

  // compute: covariables, gathered over the pass
  for (int k = 1; k <= rc.nfr(iq); ++k) {
    const double x = d.xcov(k, r);
    if (x == 0.0) continue;
    const int e = d.icov(k, r);
    const std::int32_t t = rc.ieqnew(e);
    if (t > 0) s.xrhs(t) += x * row[0];
    const int c = e - rc.cv_minus;
    for (int m = 1; m <= c; ++m)
      if (lrow[m]) s.xhx(m, c) += x * row[m];
  }

  // compute: the record matrix, over the row's non-zeros only
  for (int k = 1; k <= rc.neff(iq); ++k) {
    if (!dv.lldd(k, iobs)) continue;
    const int p = d.ieqnr(k, r);
    if (p <= 0) continue;
    double* col = w.qhq.ptr(0, p);
    if (dv.l1dd(k, iobs)) {
      for (std::int32_t m : w.nz) col[m] += row[m];
    } else {
      const double f = dv.dd(k, iobs);
      for (std::int32_t m : w.nz) col[m] += row[m] * f;
    }
  }
  if (rc.nggroups > 0) {
    int k = rc.kkst(rc.nrand(iq) + 1, iq);
    for (int p = d.nr + 1; p <= d.nrgg; ++p) {
      ++k;
      double* col = w.qhq.ptr(0, p);
      if (dv.l1dd(k, iobs)) {
        for (std::int32_t m : w.nz) col[m] += row[m];
      } else if (dv.lldd(k, iobs)) {
        const double f = dv.dd(k, iobs);
        for (std::int32_t m : w.nz) col[m] += row[m] * f;
      }
    }
  }
}

void clear_qhq(const RecordChain& rc, const DataVecs& d, RecordWork& w) {
  const int top = rc.lim1 + d.nrgg;
  for (int p = 1; p <= d.nrgg; ++p) std::fill(w.qhq.ptr(0, p), w.qhq.ptr(0, p) + top + 1, 0.0);
}

MmmStatus qhq2mmm(bool not_both, const RecordChain& rc, const DataVecs& d, const RecordWork& w, MmmStore& s,
                  PlaceMiss& miss) {
  // the pattern keeps the diagonal apart, and may lack an element's place
  return insert_record_matrix(not_both, rc, d, w, s.xrhs,
                              [&](PlaceMiss::Kind kind, std::int64_t irow, std::int64_t jrow, int index, double q) {
                                if (kind == PlaceMiss::Kind::level_pair && jrow == irow) {
                                  s.dia(irow) += q;
                                  return true;
                                }
                                const std::int64_t k = isplok(s, irow, jrow);
                                if (k == 0) {
                                  miss = PlaceMiss{kind, irow, jrow, index, q};
                                  return false;
                                }
                                s.xspars(k) += q;
                                return true;
                              });
}

MmmStatus xrhs2spar(int llim1, const RecordChain& rc, MmmStore& s, PlaceMiss& miss) {
  // compute: the right-hand sides into row nsrow
  for (std::int64_t i = 1; i <= s.nsrow - 1; ++i) {
    const double x = s.xrhs(i);
    if (x == 0.0) continue;
    const std::int64_t k = isplok(s, i, s.nsrow);
    if (k == 0) {
      miss = PlaceMiss{PlaceMiss::Kind::rhs, i, s.nsrow, 0, x};
      return MmmStatus::NoPlace;
    }
    s.xspars(k) = x;
  }

  // compute: the covariable block, gathered once over the pass
  // Every non-zero that has a place goes in, as in the record matrices: a
  // cut at an absolute size would drop whole derivative terms of a trait in
  // large units.  Only a value of the size of rounding noise without a
  // place is no reason to rebuild the pattern.
  for (int i = 1; i <= llim1; ++i) {
    const int ii = rc.cv_start11 + i;
    const std::int64_t irow = rc.ieqnew(ii + rc.cv_minus);
    if (irow == 0) continue;
    for (int j = 1; j <= i - 1; ++j) {
      const double x = s.xhx(j, i);
      if (x == 0.0) continue;
      const std::int64_t jrow = rc.ieqnew(rc.cv_start11 + j + rc.cv_minus);
      if (jrow <= 0) continue;
      const std::int64_t k = isplok(s, irow, jrow);
      if (k == 0) {
        if (!(std::abs(x) > numbers.zero)) continue;
        miss = PlaceMiss{PlaceMiss::Kind::cov_cov, irow, jrow, j, x};
        miss.index2 = i;
        miss.ieqn = ii;
        return MmmStatus::NoPlace;
      }
      s.xspars(k) = x;
    }
    s.dia(irow) = s.xhx(i, i);
  }
  return MmmStatus::Ok;
}

// ---- passes ---------------------------------------------------------------------------

// A missing place met by a pass: the diagnostic lines under -d, the pause
// of each kind, and the request for a new ordering.
void report_place_miss(const PlaceMiss& m) {
  auto node = [](std::int64_t k) -> std::int64_t {
    const auto& v = orders.ivperm;
    return v.allocated() && k >= v.lo() && k <= v.hi() ? v(k) : 0;
  };
  switch (m.kind) {
    case PlaceMiss::Kind::level_pair:
    case PlaceMiss::Kind::cov_pair:
      if (options.details) {
        const char* aa = m.kind == PlaceMiss::Kind::cov_pair ? "reg coeff" : " fe/re   ";
        io::screen(fmt::free("qhq2mmm:redo", m.irow, m.jrow, aa, m.value));
        io::screen(fmt::free(node(std::max(m.irow, m.jrow)), node(std::min(m.irow, m.jrow))));
        zlm_pause();
      }
      if (m.kind == PlaceMiss::Kind::cov_pair) zlm_pause();
      break;
    case PlaceMiss::Kind::rhs:
      if (options.details) io::screen(fmt::free("xrhs2spar : cov", m.irow));
      zlm_pause();
      break;
    case PlaceMiss::Kind::cov_cov:
      if (options.details) io::screen(fmt::free("xrhs2spar : covxcov", m.ieqn, m.index2, m.index, m.value));
      zlm_pause();
      break;
    case PlaceMiss::Kind::block:
      break;
  }
}

void muv_record_pass(int iparm, RecordChain& rc, MmmStore& s, RecordWork& w, const std::function<bool()>& sink,
                     const std::function<void(std::int64_t)>& subject) {
  // set up
  if (iparm == 0) dvec_combs_muv(options.principal);
  const DvecPlan plan = dvec_plan(0);
  auto& d = datavecs;
  auto& dv = ddvecs;
  RankReport rep;
  std::string text;
  WeightReport wrep;

  // compute: subject by subject
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    get_recdata(isub, io::kRecRecords, io::kRecEquations);
    MmmStatus st = get_rinv_muv(iparm, d.icombi, d.nobs, options.carry_tvar, residualvars, dv, d, rep);
    if (st == MmmStatus::NoContrib) continue;
    if (st == MmmStatus::RankDeficient) {
      // a singular own matrix makes the point invalid, as a combination's
      // of lower rank does (a point judged valid has none in later passes)
      if (iparm != 0) {
        write_rank_report(rep);
        stopzelmor();
      }
      note_own_rank(rep);
      continue;
    }
    st = get_dvec_muv(0, d.icombi, plan, dv, d, text);
    if (st == MmmStatus::NotHandled) {
      if (text.empty()) stopzelmor();
      zlm_stop(text);
    }
    if (options.weighted) scale_obs_stage(0, isub, wrep);
    if (subject) subject(isub);
    clear_qhq(rc, d, w);
    for (int iobs = 1; iobs <= d.nobs; ++iobs) {
      const int iq = d.ynq(iobs);
      get_row(iobs, iq, rc, d, dv, w);
      row2qhq(iobs, iq, rc, d, dv, w, s);
    }
    if (!sink()) return;
  }
}

void mmm_data_muv(int iparm, bool& redo_adj, RecordWork& w) {
  // set up
  if (options.details) io::screen(fmt::free("start mmm_data_muv"));
  RecordChain rc = record_chain();
  MmmStore s = mmm_store();
  PlaceMiss miss;

  // compute: a subject without a place for one of its elements ends the
  // pass, so that the caller re-orders
  muv_record_pass(iparm, rc, s, w, [&] {
    if (qhq2mmm(true, rc, datavecs, w, s, miss) != MmmStatus::NoPlace) return true;
    report_place_miss(miss);
    redo_adj = true;
    return false;
  });
}

void build_mmm(bool& redo_adj) {
  // check inputs
  if (options.details) io::screen(fmt::free("start build_mmm"));
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) zlm_stop("error mmm_data");
  const bool rreg = atype == 3 || atype == 4;

  // set up
  const std::int32_t mm = numbers.maxnr + (geneticgroups.gengroups ? geneticgroups.nggroups : 0);
  RecordWork w;
  w.alloc(mm, numbers.lim1);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  auto& sp = sparse;
  sp.xspars.fill(0.0);
  sp.dia.fill(0.0);
  sp.xrhs.fill(0.0);
  sp.xhx.fill(0.0);
  weightedanal.detwts = 0.0;
  weightedanal.invalid = false;
  reset_own_invalid();
  redo_adj = false;

  // compute: the data part
  if (rreg)
    mmm_data_rreg(0, redo_adj, w);
  else
    mmm_data_muv(0, redo_adj, w);
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  if (!redo_adj) {
    RecordChain rc = record_chain();
    MmmStore s = mmm_store();
    PlaceMiss miss;
    if (xrhs2spar(numbers.lim1, rc, s, miss) == MmmStatus::NoPlace) {
      report_place_miss(miss);
      redo_adj = true;
    }
  }
  w.release();
  deall_recdata();
  if (redo_adj) {
    held_factor().spend();  // a matrix without its last parts
    return;
  }

  // write: the data part for parameter-expanded EM, sized to the store
  // in force (a re-ordering changes maxlnz)
  if (options.pxem && !options.principal && sp.pxoff.allocated()) {
    if (sp.pxdia.size() != sp.dia.size()) sp.pxdia.alloc("PXDIA", 1, sp.dia.size(), 0.0);
    if (sp.pxoff.size() != sp.xspars.size()) sp.pxoff.alloc("PX-FOFF", 1, sp.xspars.size(), 0.0);
    std::copy(sp.dia.data(), sp.dia.data() + sp.dia.size(), sp.pxdia.data());
    std::copy(sp.xspars.data(), sp.xspars.data() + sp.xspars.size(), sp.pxoff.data());
  }

  // compute: the random-effect blocks
  mmm_peds_muv();
  if (const FactResult st = held_factor().assembled(); !st.ok()) stop_factor_status(st);
}

}  // namespace zl
