// Residual covariances of the evaluated point.
#include "covariance/residualvars.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/canondec.h"
#include "covariance/combiresid.h"
#include "covariance/covpoint.h"
#include "covariance/recordinverse.h"
#include "covariance/recordmatrices.h"
#include "covariance/repeatbound.h"
#include "covariance/transforms.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

using Mat = std::vector<double>;  // full matrix, column-major

int count_records(int nq, const int* mark) {
  int n = 0;
  for (int iq = 0; iq < nq; ++iq) n += mark[iq];
  return n;
}

// Appends the PEQ components that are parameters, upper triangle row by
// row, from position pos + 1 of varvecres; never beyond nrparm.
void append_peq(const double* ww, std::int64_t ldw, int kpeq, bool diag) {
  int pos = estimates.nrparm1;
  for (int i = 1; i <= kpeq; ++i)
    for (int j = i; j <= (diag ? i : kpeq); ++j) {
      if (!peq_element(residualvars.krndpeq, i, j) || pos >= estimates.nrparm) continue;
      residualvars.varvecres(++pos) = ww[(i - 1) + (j - 1) * ldw];
    }
}

// The PEQ matrix of the point into sigr; returns false for an invalid
// matrix.  kk is the order of the residual matrix.
bool peq_matrix(const CovPoint& pt, int kk, Mat& vv) {
  using namespace residual_detail;
  const int kp = residualvars.krndpeq;
  const int kpeq = model.kkfit(kp);
  if (pt.state(kp) == MatrixState::Invalid) return false;
  pt.copy(kp, 1, kk, vv.data());
  Mat ww(vv.size());
  if (estimates.para_form(kp) == ParForm::Original)
    ww = vv;
  else
    mult_abt(vv.data(), vv.data(), kk, kk, kk, ww.data());
  auto& sigr = residualvars.sigr;
  place_peq(ww.data(), kk, sigr.ptr(1, 1), sigr.hi1() - sigr.lo1() + 1);
  if (options.details)
    for (int i = 1; i <= numbers.nq; ++i) {
      std::string line = fmt::free("sigr", i);
      for (int j = 1; j <= numbers.nq; ++j) line += " " + fmt::free_item(sigr(i, j));
      io::screen(line);
    }
  append_peq(ww.data(), kk, kpeq, model.diagonal(kp) != 0);
  return true;
}

// ---- the residual matrix of every trait combination ----------------------

// rinv_muv: multivariate analyses.  qmat receives the factor of the
// residual matrix for the derivative matrices; structured(c - 1) says
// whether combination c was inverted by its structure.
RinvResult rinv_muv(const CovPoint& pt, int kk, Mat& qmat, Mat& vv, std::vector<char>& structured) {
  RinvResult st;
  auto& rv = residualvars;
  const int nq = numbers.nq;

  // a residual matrix fixed wholly at the identity needs no inversion
  if (residual_fixed_identity()) {
    rv.detres.fill(0.0);
    rv.eei.fill(0.0);
    for (int ic = 1; ic <= combinations.ncombi; ++ic)
      for (int i = 1; i <= rv.eei.order(ic); ++i) rv.eei(i, i, ic) = 1.0;
    rv.varvecres.fill(1.0);
    return st;
  }

  // set up
  const double zz = 0.01 * numbers.zero;
  if (pt.state(0) == MatrixState::Invalid) {
    st.status = CovStatus::Invalid;
    return st;
  }
  pt.copy(0, 1, kk, vv.data());
  if (estimates.para_form(0) != ParForm::Original) qmat = vv;
  for (int j = 1; j <= kk; ++j)
    for (int i = 1; i <= kk; ++i) rv.sige(i, j) = vv[(i - 1) + (j - 1) * kk];
  chol2resvar(kk, rv.sige.ptr(1, 1));

  // residual components of the point
  const bool diag = model.diagonal(0) != 0;
  int pos = 0;
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= (diag ? i : kk); ++j) rv.varvecres(++pos) = rv.sige(i, j);

  // a matrix that turns out to be the identity is remembered as such
  if (!model.identity(0)) {
    bool ident = true;
    for (int i = 1; i <= kk && ident; ++i) {
      if (rv.sige(i, i) != 1.0) ident = false;
      for (int j = 1; j < i && ident; ++j)
        if (rv.sige(i, j) != 0.0) ident = false;
    }
    if (ident) model.identity(0) = 1;
  }

  rv.sigr.fill(0.0);
  if (rv.peq_model && !peq_matrix(pt, kk, vv)) {
    st.status = CovStatus::Invalid;
    return st;
  }
  if (options.carry_tvar) return st;

  // compute: one inversion per combination, shared by its subjects; by
  // the matrix's structure where that shows a matrix of many records
  // positive definite, else dense, which decides rank and pivots
  WorkBlock<double> work;
  RecordInverse ri;
  structured.assign(static_cast<std::size_t>(std::max(combinations.ncombi, 0)), 0);
  for (int ic = 1; ic <= combinations.ncombi; ++ic) {
    const int* mark = combinations.nqcombi.ptr(1, ic);
    const int nobs = count_records(nq, mark);
    if (structured_inverse(nobs, nq, kk, mark, rv.sige.ptr(1, 1), rv.sigr.ptr(1, 1), zz, ri)) {
      if (rv.eei.order(ic) != nobs) zlm_stop("eei order");  // sized by another recoding
      record_inverse_half(ri, rv.eei.mat(ic));
      rv.detres(ic) = ri.logdet;
      structured[static_cast<std::size_t>(ic - 1)] = 1;
      continue;
    }
    work.grow(static_cast<std::size_t>(ihmii(std::max(nobs, 1), std::max(nobs, 1))));
    get_sigres(nobs, nobs, nq, kk, mark, rv.sige.ptr(1, 1), rv.sigr.ptr(1, 1), work.data());
    double dett = 0.0;
    int nrank = 0, nneg = 0;
    invert_residual(work.data(), nobs, zz, dett, nrank, nneg);
    if (nrank < nobs) {
      st.status = CovStatus::RankDeficient;
      st.icombi = ic;
      st.nobs = nobs;
      st.nrank = nrank;
      st.counts.assign(mark, mark + nq);
      st.work.assign(work.data(), work.data() + ihmii(nobs, nobs));
      return st;
    }
    // a negative pivot: the matrix is not positive definite
    if (nneg > 0) {
      st.status = CovStatus::Invalid;
      return st;
    }
    rv.detres(ic) = dett;
    if (rv.eei.order(ic) != nobs) zlm_stop("eei order");
    std::copy(work.data(), work.data() + ihmii(nobs, nobs), rv.eei.mat(ic));
  }
  return st;
}

// rinv_ranreg: random regression; the residual matrix of every step, with
// its derivatives for the "Cholesky" form.
RinvResult rinv_ranreg(const CovPoint& pt, int kk, int derivatives, Mat& qmat, Mat& vv) {
  using namespace residual_detail;
  RinvResult st;
  auto& rv = residualvars;
  const int ntri = kk * (kk + 1) / 2;
  for (int step = 1; step <= model.rr_resteps; ++step) {
    if (pt.state(0, step) == MatrixState::Invalid) {
      st.status = CovStatus::Invalid;
      return st;
    }
    pt.copy(0, step, kk, vv.data());
    for (int j = 1; j <= kk; ++j)
      for (int i = 1; i <= kk; ++i) rv.sige(i, j) = vv[(i - 1) + (j - 1) * kk];
    chol2resvar(kk, rv.sige.ptr(1, 1), step);
    int ij = 0;
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= kk; ++j) {
        ++ij;
        rv.eevec(ij, step) = rv.sige(i, j);
        rv.varvecres((step - 1) * ntri + ij) = rv.sige(i, j);
      }
    if (derivatives >= 1 && estimates.para_form(0) == ParForm::Cholesky) {
      // derivative of the step's matrix F F' with respect to each factor
      // element: dF F' + F dF'
      qmat = vv;
      const bool logs = estimates.logdiagonals(0) != 0;
      int ijpar = 0;
      for (int ipar = 1; ipar <= kk; ++ipar)
        for (int jpar = ipar; jpar <= kk; ++jpar) {
          ++ijpar;
          const int ll = estimates.index((step - 1) * kk + jpar, 0);
          const double d = ipar == jpar && logs ? qmat[(ll - 1) + (ipar - 1) * kk] : 1.0;
          for (int c = 1; c <= kk; ++c)
            for (int r = 1; r <= kk; ++r) {
              double h = 0.0;
              if (r == ll) h += d * qmat[(c - 1) + (ipar - 1) * kk];
              if (c == ll) h += d * qmat[(r - 1) + (ipar - 1) * kk];
              rv.qqemat(r, c, ijpar, step) = h;
            }
        }
    }
  }
  // under RRCRPT0 the class matrices may be covariance matrices while the
  // matrix of an animal's records at one value is none
  if (rr_level_failing(rv.eevec) >= 0) {
    st.status = CovStatus::Invalid;
    return st;
  }
  rv.sigr.fill(0.0);
  if (rv.peq_model) {
    const int kp = residualvars.krndpeq;
    const int kpeq = model.kkfit(kp);
    if (pt.state(kp) == MatrixState::Invalid) {
      st.status = CovStatus::Invalid;
      return st;
    }
    pt.copy(kp, 1, kk, vv.data());
    Mat ww(vv.size());
    if (estimates.para_form(kp) == ParForm::Original)
      ww = vv;
    else
      mult_abt(vv.data(), vv.data(), kk, kk, kk, ww.data());
    for (int j = 1; j <= kk; ++j)
      for (int i = 1; i <= kk; ++i) rv.sigr(i, j) = ww[(i - 1) + (j - 1) * kk];
    append_peq(ww.data(), kk, kpeq, false);
  }
  return st;
}

// ---- derivative matrices ----------------------------------------------------

// build_rdr: stores hh (order kfit) as the derivative of the trait-level
// matrix of matrix irand for parameter ijpar and takes from the units
// what every combination needs of it.
void build_rdr(int irand, int ijpar, int kfit, const Mat& hh) {
  auto& rv = residualvars;
  for (int j = 1; j <= kfit; ++j)
    for (int i = 1; i <= kfit; ++i) rv.rd0(i, j, ijpar) = hh[(i - 1) + (j - 1) * kfit];
  if (options.carry_tvar) return;
  // the record-level derivative takes the trait-level matrix of the traits
  if (combinations.ncombi > 0 && kfit != numbers.nq) zlm_stop("get_wwrdr");
  if (rv.rdr.allocated()) unit_coefficients(irand, ijpar, kfit, hh);
}

// Penalty product sinv * hh for parameter ijpar (order k1fit, both of
// leading dimension kfit).
void store_td00(int ijpar, int k1fit, int kfit, const Mat& sinv, const Mat& hh) {
  for (int j = 1; j <= k1fit; ++j)
    for (int i = 1; i <= k1fit; ++i) {
      double s = 0.0;
      for (int m = 1; m <= k1fit; ++m) s += sinv[(i - 1) + (m - 1) * kfit] * hh[(m - 1) + (j - 1) * kfit];
      penalties.td00(i, j, ijpar) = s;
    }
}

// rdr_matrices: derivative matrices of the residual side, the residual
// matrix's parameters first, then those of the PEQ matrix.  qmat is the
// factor of the residual matrix (order kfit); structured as rinv_muv left
// it.
void rdr_matrices(const CovPoint& pt, int kfit, const Mat& qmat, const std::vector<char>& structured) {
  auto& rv = residualvars;
  rv.rd0.fill(0.0);
  if (rv.trres1.allocated()) rv.trres1.fill(0.0);
  if (rv.llrdr.allocated()) rv.llrdr.fill(0);
  // the products of the units, of which each parameter's are sums
  if (!options.carry_tvar) form_unit_products(structured);

  const std::size_t kk2 = static_cast<std::size_t>(kfit) * kfit;
  Mat sinv(kk2), hh(kk2);
  int ijpar = 0;
  int irand = 0;
  for (;;) {
    // set up
    const Arr2<double>& sig = irand == 0 ? rv.sige : rv.sigr;
    for (int j = 1; j <= kfit; ++j)
      for (int i = 1; i <= kfit; ++i) sinv[(i - 1) + (j - 1) * kfit] = sig(i, j);
    const int k1fit = model.kkfit(irand);
    const int m1fit = model.krfit(irand);
    const bool diag = model.diagonal(irand) != 0;
    const bool peq = irand != 0;
    const ParForm form = estimates.para_form(irand);
    auto penalty_inverse = [&] {
      double det = 0.0;
      int rank = 0;
      fdxjxhf(sinv.data(), det, numbers.zero, rank, k1fit, kfit, false);
    };

    // compute
    if (form == ParForm::Variance || form == ParForm::Original) {
      if (options.penalize) penalty_inverse();
      const int ilast = peq ? numbers.nq_repeats : k1fit;
      for (int ipar = 1; ipar <= ilast; ++ipar)
        for (int jpar = ipar; jpar <= (diag ? ipar : k1fit); ++jpar) {
          ++ijpar;
          std::fill(hh.begin(), hh.end(), 0.0);
          int a = ipar, b = jpar;
          if (peq) {
            a = model.kqrun(ipar, irand);
            b = model.kqrun(jpar, irand);
          }
          if (a > 0 && b > 0) hh[(a - 1) + (b - 1) * kfit] = hh[(b - 1) + (a - 1) * kfit] = 1.0;
          build_rdr(irand, ijpar, kfit, hh);
          if (options.penalize) store_td00(ijpar, k1fit, kfit, sinv, hh);
        }
    } else if (form == ParForm::Cholesky) {
      if (peq) zlm_stop("opt not tested");
      if (options.penalize) penalty_inverse();
      const bool logs = estimates.logdiagonals(irand) != 0;
      for (int ipar = 1; ipar <= m1fit; ++ipar)
        for (int jpar = ipar; jpar <= (diag ? ipar : k1fit); ++jpar) {
          ++ijpar;
          // d(F F') = dF F' + F dF' with dF a single element in row ll
          const int ll = estimates.index(jpar, irand);
          const double d = ipar == jpar && logs ? qmat[(ll - 1) + (ipar - 1) * kfit] : 1.0;
          for (int c = 1; c <= kfit; ++c)
            for (int r = 1; r <= kfit; ++r) {
              double h = 0.0;
              if (r == ll && c <= k1fit) h += d * qmat[(c - 1) + (ipar - 1) * kfit];
              if (c == ll && r <= k1fit) h += d * qmat[(r - 1) + (ipar - 1) * kfit];
              hh[(r - 1) + (c - 1) * kfit] = h;
            }
          build_rdr(irand, ijpar, kfit, hh);
          if (options.penalize) store_td00(ijpar, k1fit, kfit, sinv, hh);
        }
    } else if (form == ParForm::CanonDec) {
      // Sigma = T (I - Lambda) T'
      const int m = numbers.mfit;
      const Mat& lambe = pt.canon.lambe;
      const Mat& tt = pt.canon.tt;
      auto T = [&](int i, int j) { return tt[(i - 1) + (j - 1) * m]; };
      const CanScale scale = can_scale(penalties.can_form);
      for (int e = 1; e <= kfit; ++e) {
        ++ijpar;
        const double dl = dlambda(scale, pt.canon.caneig[static_cast<std::size_t>(e - 1)]);
        // minus dlambda/dtheta times t_e t_e'
        for (int c = 1; c <= kfit; ++c)
          for (int r = 1; r <= kfit; ++r) hh[(r - 1) + (c - 1) * kfit] = -dl * T(r, e) * T(c, e);
        build_rdr(irand, ijpar, kfit, hh);
      }
      for (int i = 1; i <= kfit; ++i)
        for (int j = 1; j <= kfit; ++j) {
          ++ijpar;
          // E (I - Lambda) T' with E the unit at (j, i): row j holds
          // (1 - lambda_i) T(:, i)'; plus its transpose
          const double le = lambe[(i - 1) + (i - 1) * m];
          std::fill(hh.begin(), hh.end(), 0.0);
          for (int c = 1; c <= kfit; ++c) {
            hh[(j - 1) + (c - 1) * kfit] += le * T(c, i);
            hh[(c - 1) + (j - 1) * kfit] += le * T(c, i);
          }
          build_rdr(irand, ijpar, kfit, hh);
        }
    }

    // the PEQ matrix's parameters follow the residual matrix's
    if (irand == 0 && residualvars.krndpeq > 0) {
      irand = residualvars.krndpeq;
      continue;
    }
    break;
  }
}

}  // namespace

// ---- the kernel -------------------------------------------------------------

RinvResult rinverse(const CovPoint& pt, int derivatives) {
  // set up
  const int kk = model.kkfit(0);
  auto& rv = residualvars;
  if (!rv.sige.allocated()) rv.sige.alloc("sige", kk, kk);
  if (!rv.sigr.allocated()) rv.sigr.alloc("sigr", kk, kk);
  Mat qmat(static_cast<std::size_t>(kk) * kk, 0.0), vv(qmat.size(), 0.0);

  // compute
  RinvResult st;
  std::vector<char> structured;
  switch (model.anal_type) {
    case 1:
    case 2:
      st = rinv_muv(pt, kk, qmat, vv, structured);
      // derivative matrices belong to a valid point only
      if (derivatives >= 1 && !st.invalid()) rdr_matrices(pt, kk, qmat, structured);
      break;
    case 3:
    case 4:
      st = rinv_ranreg(pt, kk, derivatives, qmat, vv);
      break;
    default:
      zlm_stop("rinverse");
  }
  return st;
}

// A record variance within this many times the tolerance of the residual
// inverse leaves no pivot of its matrix that can be told from zero.
constexpr double kScaleOfTolerance = 100.0;

void write_rinverse(const RinvResult& st) {
  if (st.status != CovStatus::RankDeficient) return;
  io::screen(fmt::free("***** ERROR : Residual covariance matrix not of full rank"));
  io::screen(fmt::free("      Dimension   =", st.nobs));
  io::screen(fmt::free("      Rank        =", st.nrank));
  std::string line = fmt::free("      Combination =");
  for (int c : st.counts) line += " " + fmt::free_item(c);
  io::screen(line);
  for (int i = 1; i <= st.nobs; ++i) {
    std::string row = fmt::free(i);
    for (int j = 1; j <= i; ++j) row += " " + fmt::free_item(st.work[ihmssf(j, i, st.nobs) - 1]);
    io::screen(row);
  }

  // a matrix whose variances themselves lie near the tolerance of its
  // inverse is one of records in units too small for it, whatever its
  // correlations: the scale is named
  const int nq = numbers.nq, kk = model.kkfit(0);
  if (st.nobs < 1 || static_cast<int>(st.counts.size()) != nq || !residualvars.sige.allocated() ||
      !residualvars.sigr.allocated())
    return;
  std::vector<double> r(static_cast<std::size_t>(ihmii(st.nobs, st.nobs)));
  get_sigres(st.nobs, st.nobs, nq, kk, st.counts.data(), residualvars.sige.ptr(1, 1), residualvars.sigr.ptr(1, 1),
             r.data());
  double big = 0.0;
  for (int i = 1; i <= st.nobs; ++i) big = std::max(big, r[static_cast<std::size_t>(ihmii(i, st.nobs) - 1)]);
  const double zz = 0.01 * numbers.zero;
  if (!(big > 0.0) || big > kScaleOfTolerance * zz) return;
  io::screen(fmt::free("     ... its largest variance", big, "lies within", kScaleOfTolerance, "times the tolerance", zz,
                       "of its inverse (0.01 times the operational zero)"));
  io::screen("      ... records in units so small are not analysed: multiply them by a power of 10 (their variances by");
  io::screen("          its square), or lower the operational zero (--zero)");
}

bool residual_fixed_identity() {
  const auto& f = fixparameters;
  if (!f.fix_ivarno.allocated() || !f.fixedrand.allocated() || !model.identity.allocated()) return false;
  if (f.fixedrand.lo() > 0 || model.identity.lo() > 0 || f.fix_ivarno.lo1() > 0 || f.fix_ivarno.lo2() > 0) return false;
  return f.fix_ivarno(0, 0) < 0 && f.fixedrand(0) && model.identity(0);
}

RinvResult lone_record_rank() {
  // set up
  RinvResult st;
  const int nq = numbers.nq, kk = model.kkfit(0);
  const auto& rv = residualvars;
  std::vector<int> mark(static_cast<std::size_t>(std::max(nq, 1)), 0);
  std::vector<double> work(3, 0.0);
  auto deficient = [&](int nobs, int nrank, int icombi) {
    st.status = CovStatus::RankDeficient;
    st.icombi = icombi;
    st.nobs = nobs;
    st.nrank = nrank;
    st.counts.assign(mark.begin(), mark.begin() + nq);
    st.work.assign(work.begin(), work.begin() + ihmii(nobs, nobs));
  };

  // compute: random regressions, a record of a trait in a class with
  // records of it, judged as the record passes judge a subject's
  if (options.randreg) {
    if (!rv.eevec.allocated()) return st;
    for (int m = 1; m <= model.rr_resteps; ++m) {
      if (residual_class_empty(m)) continue;
      for (int q = 1; q <= nq; ++q) {
        if (residual_trait_unrecorded(m, q)) continue;
        work[0] = rv.eevec(ihmssf(q, q, nq), m);
        double det = 0.0;
        int nrank = 0;
        dxjxhf(work.data(), det, numbers.zero, nrank, 1, false);
        if (nrank == 1) continue;
        std::fill(mark.begin(), mark.end(), 0);
        mark[static_cast<std::size_t>(q - 1)] = 1;
        work[0] = rv.eevec(ihmssf(q, q, nq), m);
        deficient(1, nrank, m);
        return st;
      }
    }
    return st;
  }

  // compute: the records of one trait, as rinverse inverts a combination
  if (residual_fixed_identity() || !rv.sige.allocated() || !rv.sigr.allocated() || kk != nq) return st;
  const double zz = 0.01 * numbers.zero;
  for (int q = 1; q <= nq; ++q) {
    std::fill(mark.begin(), mark.end(), 0);
    const int n = numbers.mxobs.allocated() && q <= numbers.mxobs.hi() ? numbers.mxobs(q) : 1;
    const int nobs = std::clamp(n, 1, 2);
    mark[static_cast<std::size_t>(q - 1)] = nobs;
    get_sigres(nobs, nobs, nq, kk, mark.data(), rv.sige.ptr(1, 1), rv.sigr.ptr(1, 1), work.data());
    double det = 0.0;
    int nrank = 0, nneg = 0;
    invert_residual(work.data(), nobs, zz, det, nrank, nneg);
    if (nrank < nobs) {
      deficient(nobs, nrank, 0);
      return st;
    }
  }
  return st;
}

bool residual_class_empty(int m) {
  const auto& n = model.me_nlevels;
  return options.randreg && n.allocated() && m >= n.lo() && m <= n.hi() && n(m) == 0;
}

bool residual_trait_unrecorded(int m, int q) {
  const auto& n = model.me_ntrait;
  if (!options.randreg || !n.allocated() || residual_class_empty(m)) return false;
  return m >= n.lo1() && m <= n.hi1() && q >= n.lo2() && q <= n.hi2() && n(m, q) == 0;
}

bool residual_pair_unshared(int m, int i, int j) {
  const auto& n = model.me_npair;
  const int nq = numbers.nq;
  if (!options.randreg || !n.allocated() || i == j || residual_class_empty(m)) return false;
  if (residual_trait_unrecorded(m, i) || residual_trait_unrecorded(m, j)) return false;
  if (std::min(i, j) < 1 || std::max(i, j) > nq || m < n.lo1() || m > n.hi1()) return false;
  const std::int64_t ij = ihmssf(std::min(i, j), std::max(i, j), nq);
  return ij <= n.hi2() && n(m, ij) == 0;
}

bool residual_start_zero(int m, int i, int j) {
  const auto& fr = residualvars.fixres;
  const int kk = model.kkfit(0);
  if (!options.randreg || i == j || model.diagonal(0) || !fr.allocated()) return false;
  if (std::min(i, j) < 1 || std::max(i, j) > kk || m < 1 || m > model.rr_resteps) return false;
  const std::int64_t pos = static_cast<std::int64_t>(m - 1) * kk * (kk + 1) / 2 + ihmssf(std::min(i, j), std::max(i, j), kk);
  return pos <= fr.hi() && fr(pos) != 0;
}

bool residual_element_held(int m, int i, int j) {
  return residual_class_empty(m) || residual_trait_unrecorded(m, i) || residual_trait_unrecorded(m, j) ||
         residual_pair_unshared(m, i, j) || residual_start_zero(m, i, j);
}

}  // namespace zl
