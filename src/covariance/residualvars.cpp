// Residual covariances of the evaluated point.
#include "covariance/residualvars.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/canondec.h"
#include "covariance/combiresid.h"
#include "covariance/covpoint.h"
#include "covariance/transforms.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

using Mat = std::vector<double>;  // full matrix, column-major

// The repeated-records option, decoded once per matrix: how records of
// different traits are correlated.
enum class Repeats { Default, Indescr, Aligned, Tselect, Zeroall };

Repeats repeat_option(const std::string& opt) {
  if (opt == "INDESCR") return Repeats::Indescr;
  if (opt == "ALIGNED") return Repeats::Aligned;
  if (opt == "TSELECT") return Repeats::Tselect;
  if (opt == "ZEROALL") return Repeats::Zeroall;
  return Repeats::Default;  // "XXXXXXX"
}

// Whether records of different traits share the residual covariance.  k
// and j are the positions of the two records among their trait's records,
// iobs and jobs their numbers among the subject's records, time_of(n) the
// time code of record n (asked under TSELECT only).
template <class TimeOf>
bool cross_residual(Repeats opt, int k, int j, int iobs, int jobs, const TimeOf& time_of) {
  switch (opt) {
    case Repeats::Aligned:
      return j == k;
    case Repeats::Tselect:
      return time_of(iobs) == time_of(jobs);
    case Repeats::Zeroall:
      return false;
    default:
      return true;
  }
}

// Whether records of different traits share the PEQ covariance; the
// default option takes the residual covariance only.
bool cross_peq(Repeats opt) { return opt != Repeats::Default && opt != Repeats::Zeroall; }

// First record number (minus one) of every trait in a combination ordered
// trait by trait.
std::vector<int> trait_offsets(int nq, const int* mark) {
  std::vector<int> off(static_cast<std::size_t>(nq) + 2, 0);
  for (int iq = 1; iq <= nq; ++iq) off[iq + 1] = off[iq] + mark[iq - 1];
  return off;
}

int count_records(int nq, const int* mark) {
  int n = 0;
  for (int iq = 0; iq < nq; ++iq) n += mark[iq];
  return n;
}

// c = a * b' for the leading n x m blocks of a and b (leading dimension
// lda), c of order n with leading dimension n.
void mult_abt(const double* a, const double* b, std::int64_t lda, int n, int m, double* c) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += a[i + k * lda] * b[j + k * lda];
      c[i + j * n] = s;
    }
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

// place_peq: the PEQ matrix ww (order kpeq, leading dimension ldw) at the
// positions of its traits in sigr (leading dimension ld).
void place_peq(const double* ww, std::int64_t ldw, double* sigr, std::int64_t ld) {
  const int kp = residualvars.krndpeq;
  const int kpeq = model.kkfit(kp);
  auto at = [&](int i, int j) -> double& { return sigr[(i - 1) + (j - 1) * ld]; };
  for (int i = 1; i <= kpeq; ++i)
    for (int j = 1; j <= kpeq; ++j) {
      const int ti = kpeq == numbers.nq ? i : model.kqrun(i, kp);
      const int tj = kpeq == numbers.nq ? j : model.kqrun(j, kp);
      at(ti, tj) = ww[(i - 1) + (j - 1) * ldw];
    }
  // traits without repeated records get no PEQ variance and no PEQ
  // covariance among themselves
  for (int i = numbers.nq_repeats + 1; i <= kpeq; ++i)
    for (int j = numbers.nq_repeats + 1; j <= kpeq; ++j) at(i, j) = 0.0;
}

// The PEQ matrix of the point into sigr; returns false for an invalid
// matrix.  kk is the order of the residual matrix.
bool peq_matrix(const CovPoint& pt, int kk, Mat& vv) {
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
// residual matrix for the derivative matrices.
RinvResult rinv_muv(const CovPoint& pt, int kk, Mat& qmat, Mat& vv) {
  RinvResult st;
  auto& rv = residualvars;
  const int nq = numbers.nq;

  // a residual matrix fixed wholly at the identity needs no inversion
  if (fixparameters.fixedrand(0) && model.identity(0) && fixparameters.fix_ivarno(0, 0) < 0) {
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

  // compute: one inversion per combination, shared by its subjects
  WorkBlock<double> work;
  for (int ic = 1; ic <= combinations.ncombi; ++ic) {
    const int* mark = combinations.nqcombi.ptr(1, ic);
    const int nobs = count_records(nq, mark);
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
    if (rv.eei.order(ic) != nobs) zlm_stop("eei order");  // sized by another recoding
    std::copy(work.data(), work.data() + ihmii(nobs, nobs), rv.eei.mat(ic));
  }
  return st;
}

// rinv_ranreg: random regression; the residual matrix of every step, with
// its derivatives for the "Cholesky" form.
RinvResult rinv_ranreg(const CovPoint& pt, int kk, int derivatives, Mat& qmat, Mat& vv) {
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
    chol2resvar(kk, rv.sige.ptr(1, 1));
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
// factor of the residual matrix (order kfit).
void rdr_matrices(const CovPoint& pt, int kfit, const Mat& qmat) {
  auto& rv = residualvars;
  rv.rd0.fill(0.0);
  if (rv.trres1.allocated()) rv.trres1.fill(0.0);
  if (rv.llrdr.allocated()) rv.llrdr.fill(0);
  // the products of the units, of which each parameter's are sums
  if (!options.carry_tvar) form_unit_products();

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

// ---- record-level matrices ----------------------------------------------------

namespace {

// record_pairs: get_sigres with the time code of record n given by
// time_of(n): the one statement of which record pairs take which
// trait-level covariances, for the likelihood and for the bound of the
// starting values and of the search alike.
template <class TimeOf>
void record_pairs(int nq, int kk, const int* mark, const double* sige, const double* sigr, const TimeOf& time_of,
                  double* sigres) {
  // set up
  const Repeats opt = repeat_option(residualvars.repeat_resids);
  const bool peq_across = cross_peq(opt);
  auto E = [&](int i, int j) { return sige[(i - 1) + (j - 1) * kk]; };
  auto R = [&](int i, int j) { return sigr[(i - 1) + (j - 1) * kk]; };
  const std::vector<int> off = trait_offsets(nq, mark);

  // compute: pairs in half-stored row order
  std::int64_t ij = 0;
  for (int iq = 1; iq <= nq; ++iq)
    for (int k = 1; k <= mark[iq - 1]; ++k) {
      const int iobs = off[iq] + k;
      sigres[ij++] = E(iq, iq) + R(iq, iq);
      for (int l = k + 1; l <= mark[iq - 1]; ++l) sigres[ij++] = R(iq, iq);
      for (int jq = iq + 1; jq <= nq; ++jq)
        for (int j = 1; j <= mark[jq - 1]; ++j) {
          double x = 0.0;
          if (cross_residual(opt, k, j, iobs, off[jq] + j, time_of)) x += E(jq, iq);
          if (peq_across) x += R(jq, iq);
          sigres[ij++] = x;
        }
    }
}

// The time code of record n of the current subject.
std::int32_t subject_time(int n) { return residualvars.iitime(n); }

}  // namespace

void get_sigres(int nobs, int mobs, int nq, int kk, const int* mark, const double* sige, const double* sigr,
                double* sigres) {
  record_pairs(nq, kk, mark, sige, sigr, subject_time, sigres);
}

void get_wwrdr(int icombi, int irand, int kfit, int nobs, int mobs, const int* nqcomb, const double* hh,
               double* ww) {
  // check inputs
  const int nq = numbers.nq;
  if (kfit != nq) zlm_stop("get_wwrdr");

  // set up
  const Repeats opt = repeat_option(residualvars.repeat_resids);
  std::fill(ww, ww + static_cast<std::size_t>(mobs) * mobs, 0.0);
  auto H = [&](int i, int j) { return hh[(i - 1) + (j - 1) * kfit]; };
  auto put = [&](int a, int b, double x) {
    ww[(a - 1) + (b - 1) * mobs] = x;
    ww[(b - 1) + (a - 1) * mobs] = x;
  };
  const std::vector<int> off = trait_offsets(nq, nqcomb);

  // compute: a pair takes the derivative exactly where the record-level
  // matrix takes the trait-level element
  for (int iq = 1; iq <= nq; ++iq)
    for (int k = 1; k <= nqcomb[iq - 1]; ++k) {
      const int iobs = off[iq] + k;
      put(iobs, iobs, H(iq, iq));
      if (irand > 0)
        for (int l = k + 1; l <= nqcomb[iq - 1]; ++l) put(iobs, off[iq] + l, H(iq, iq));
      for (int jq = iq + 1; jq <= nq; ++jq)
        for (int j = 1; j <= nqcomb[jq - 1]; ++j) {
          const int jobs = off[jq] + j;
          const bool on = irand > 0 ? cross_peq(opt) : cross_residual(opt, k, j, iobs, jobs, subject_time);
          if (on) put(iobs, jobs, H(jq, iq));
        }
    }
}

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
  switch (model.anal_type) {
    case 1:
    case 2:
      st = rinv_muv(pt, kk, qmat, vv);
      // derivative matrices belong to a valid point only
      if (derivatives >= 1 && !st.invalid()) rdr_matrices(pt, kk, qmat);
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
}

// ---- starting values and repeated records (RPTCOV INDESCR, TSELECT) -------

namespace {

using Half = std::vector<double>;  // half-stored symmetric matrix, upper triangle row by row

// The record-level matrix of a pattern, reduced to its cells.  A cell is
// the records of one trait taken at one time (under INDESCR all records
// of a trait, one time class).  A subject's residual matrix V has r_ii on
// the diagonal and, between two of its records, the covariance c_xy that
// the pairing rule gives their cells x and y.  On the vectors that sum to
// zero within every cell V is r_ii; on the cell sums (scaled by the
// counts) it is B, B_xy = c_xy + [x = y] r_ii / n_x.  Time classes of
// equal counts (alike m_c times) reduce B further: on the differences
// between them only the residual part of the class is left (the PEQ
// covariances, which records at different times share, cancel), and on
// their sums B keeps its residual part and takes its PEQ part times
// sqrt(m_c m_d).  So with r_ii > 0 V is positive definite exactly when
// the reduced B and the residual part of every class alike twice or more
// are.  Under INDESCR B alone: r_ii / n_i + p_ii on the diagonal,
// r_ij + p_ij off it.
struct BoundTerms {
  int m = 0;                       // cells
  std::vector<int> trait, cls;     // trait and class (index in classes) of each cell
  std::vector<TimeClass> classes;  // the pattern's classes
  Half res, peq;                   // residual part (r_ii / n_x on the diagonal) and PEQ part of B
  double r(int x, int y) const { return res[static_cast<std::size_t>(ihmssf(std::min(x, y), std::max(x, y), m) - 1)]; }
  double p(int x, int y) const { return peq[static_cast<std::size_t>(ihmssf(std::min(x, y), std::max(x, y), m) - 1)]; }
  int alike(int x) const { return classes[static_cast<std::size_t>(cls[static_cast<std::size_t>(x - 1)])].alike; }
};

// bound_terms: the terms of pattern pat from the trait-level matrices
// sige and sigr (nq x nq, leading dimension nq), the residual covariances
// taken f times.  The cells are numbered as the records of a subject
// (trait by trait, classes in order), and one record standing for each
// cell goes through the builder of the likelihood's record-level
// matrices: once with the residual part only, once with the PEQ part.
BoundTerms bound_terms(int nq, const RepeatPattern& pat, const double* sige, const double* sigr, double f) {
  // set up: the cells
  BoundTerms t;
  t.classes = pat.classes.empty() ? std::vector<TimeClass>{{pat.counts, 1, 0}} : pat.classes;
  std::vector<int> mark(static_cast<std::size_t>(nq), 0), count;
  for (int q = 1; q <= nq; ++q)
    for (std::size_t c = 0; c < t.classes.size(); ++c) {
      const int n = t.classes[c].counts[static_cast<std::size_t>(q - 1)];
      if (n < 1) continue;
      t.trait.push_back(q);
      t.cls.push_back(static_cast<int>(c));
      count.push_back(n);
      ++mark[static_cast<std::size_t>(q - 1)];
    }
  t.m = static_cast<int>(count.size());

  // compute: the two parts, a cell's record at the time of its class
  const std::size_t nn = static_cast<std::size_t>(nq) * nq;
  std::vector<double> ef(sige, sige + nn), none(nn, 0.0);
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i)
      if (i != j) ef[static_cast<std::size_t>(i + j * nq)] *= f;
  const auto time_of = [&t](int n) { return t.cls[static_cast<std::size_t>(n - 1)]; };
  t.res.assign(static_cast<std::size_t>(ihmii(std::max(t.m, 1), std::max(t.m, 1))), 0.0);
  t.peq = t.res;
  record_pairs(nq, nq, mark.data(), ef.data(), none.data(), time_of, t.res.data());
  record_pairs(nq, nq, mark.data(), none.data(), sigr, time_of, t.peq.data());
  for (int x = 1; x <= t.m; ++x) t.res[static_cast<std::size_t>(ihmssf(x, x, t.m) - 1)] /= count[static_cast<std::size_t>(x - 1)];
  return t;
}

// The matrices that decide: the reduced B and the residual part of every
// class alike twice or more, each scaled by the diagonal of B (to a unit
// diagonal where nothing is alike); false when a diagonal term of B is
// not above zero.
struct BoundMatrices {
  std::vector<Half> mats;
  std::vector<int> order;
};
bool bound_matrices(const BoundTerms& t, BoundMatrices& out) {
  out.mats.clear();
  out.order.clear();
  std::vector<double> s(static_cast<std::size_t>(t.m));
  for (int x = 1; x <= t.m; ++x) {
    const double d = t.r(x, x) + t.p(x, x);
    if (!(d > 0.0)) return false;
    s[static_cast<std::size_t>(x - 1)] = 1.0 / std::sqrt(d);
  }
  auto sc = [&s](int x, int y) { return s[static_cast<std::size_t>(x - 1)] * s[static_cast<std::size_t>(y - 1)]; };
  Half b;
  for (int x = 1; x <= t.m; ++x)
    for (int y = x; y <= t.m; ++y)
      b.push_back((t.r(x, y) + std::sqrt(1.0 * t.alike(x) * t.alike(y)) * t.p(x, y)) * sc(x, y));
  out.mats.push_back(std::move(b));
  out.order.push_back(t.m);
  for (std::size_t c = 0; c < t.classes.size(); ++c) {
    if (t.classes[c].alike < 2) continue;
    std::vector<int> in;
    for (int x = 1; x <= t.m; ++x)
      if (t.cls[static_cast<std::size_t>(x - 1)] == static_cast<int>(c)) in.push_back(x);
    Half a;
    for (std::size_t u = 0; u < in.size(); ++u)
      for (std::size_t v = u; v < in.size(); ++v) a.push_back(t.r(in[u], in[v]) * sc(in[u], in[v]));
    out.mats.push_back(std::move(a));
    out.order.push_back(static_cast<int>(in.size()));
  }
  return true;
}

// Whether every matrix of b has every pivot above zero.
bool bound_positive(const BoundMatrices& b, double zero, Half& work) {
  for (std::size_t k = 0; k < b.mats.size(); ++k) {
    work = b.mats[k];
    double det = 0.0;
    int nrank = 0, nneg = 0;
    dxjxhf(work.data(), det, zero, nrank, b.order[k], false, &nneg);
    if (nrank < b.order[k] || nneg > 0) return false;
  }
  return true;
}

// The least eigenvalue of the matrices of b; false when a decomposition
// fails.
bool bound_least(const BoundMatrices& b, double zero, double& least) {
  least = HUGE_VAL;
  std::vector<double> eig, vv;
  for (std::size_t k = 0; k < b.mats.size(); ++k) {
    const int m = b.order[k];
    eig.assign(static_cast<std::size_t>(m), 0.0);
    vv.assign(static_cast<std::size_t>(m) * m, 0.0);
    double es = 0.0;
    int ineg = 0;
    if (eigem(b.mats[k].data(), eig.data(), zero, 0.0, es, m, vv.data(), m, ineg) != EigStatus::Ok) return false;
    least = std::min(least, eig.back());
  }
  return true;
}

// Whether the residual matrices of every pattern are positive definite
// with the residual covariances taken f times.
bool bound_fits(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr, double f,
                double zero) {
  BoundMatrices b;
  Half work;
  for (const RepeatPattern& pat : pats)
    if (!bound_matrices(bound_terms(nq, pat, sige, sigr, f), b) || !bound_positive(b, zero, work)) return false;
  return true;
}

// The patterns of the bound under the RPTCOV code in force; none (null)
// under the other codes, with one trait and in random regressions.
const std::vector<RepeatPattern>* bound_patterns() {
  const auto& rv = residualvars;
  if (numbers.nq < 2 || options.randreg) return nullptr;
  const std::string code = fmt::trimmed(rv.repeat_resids);
  if (code == "INDESCR") return &rv.rpt_patterns;
  if (code == "TSELECT") return &rv.rpt_times;
  return nullptr;
}

}  // namespace

RepeatBound repeat_bound(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr,
                         double zero) {
  // compute: the pattern that fails worst, by its least eigenvalue
  RepeatBound b;
  double worst = 0.0;
  BoundMatrices mats;
  Half work;
  for (std::size_t p = 0; p < pats.size(); ++p) {
    double least = -1e300;
    if (bound_matrices(bound_terms(nq, pats[p], sige, sigr, 1.0), mats)) {
      if (bound_positive(mats, zero, work)) continue;
      if (!bound_least(mats, zero, least)) least = 0.0;
    }
    if (b.ok || least < worst) {
      b.ok = false;
      b.pattern = static_cast<int>(p);
      worst = least;
    }
  }
  if (b.ok) return b;
  b.least = worst;

  // compute: the largest share of the residual covariances that fits every
  // pattern.  B(f) is linear in f and B(0) (diagonal residuals, the PEQ
  // matrix beside them) is positive definite, so the shares that fit form
  // an interval from 0: bisection, the bound taken down to 4 digits.
  if (bound_fits(nq, pats, sige, sigr, 0.0, zero)) {
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 60; ++it) (bound_fits(nq, pats, sige, sigr, 0.5 * (lo + hi), zero) ? lo : hi) = 0.5 * (lo + hi);
    if (lo > 0.0) {
      // 10^k for k >= 3 is exact: the share is the nearest double to its digits
      const double tens = std::pow(10.0, 3.0 - std::floor(std::log10(lo)));
      b.scale = std::floor(lo * tens) / tens;
    }
  }

  // write: the pair of one class of the worst pattern that fails alone
  // most: its terms in one class, or its residual terms in a class alike
  // twice or more
  const BoundTerms t = bound_terms(nq, pats[static_cast<std::size_t>(b.pattern)], sige, sigr, 1.0);
  double most = 1.0;
  auto consider = [&](int x, int y, double a, double rhs, double peq, bool apart) {
    if (!(rhs > 0.0) || a * a / rhs < most) return;
    most = a * a / rhs;
    b.ti = t.trait[static_cast<std::size_t>(x - 1)];
    b.tj = t.trait[static_cast<std::size_t>(y - 1)];
    b.cls = t.cls[static_cast<std::size_t>(x - 1)];
    b.lhs = a * a;
    b.rhs = rhs;
    b.peq = peq;
    b.apart = apart;
  };
  for (int x = 1; x <= t.m; ++x)
    for (int y = x + 1; y <= t.m; ++y) {
      if (t.cls[static_cast<std::size_t>(x - 1)] != t.cls[static_cast<std::size_t>(y - 1)]) continue;
      consider(x, y, t.r(x, y) + t.p(x, y), (t.r(x, x) + t.p(x, x)) * (t.r(y, y) + t.p(y, y)), t.p(x, y), false);
      if (t.alike(x) >= 2) consider(x, y, t.r(x, y), t.r(x, x) * t.r(y, y), 0.0, true);
    }
  return b;
}

namespace {

// A value of the bound report, to six significant digits.
std::string bound_value(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The records of counts, trait by trait ("3 records of trait 1 ("y1")"),
// after head, a few traits to a line.
std::vector<std::string> records_lines(std::string head, const std::vector<int>& counts, const std::string& tail) {
  std::vector<std::string> out;
  for (int q = 1; q <= static_cast<int>(counts.size()); ++q) {
    const int k = counts[static_cast<std::size_t>(q - 1)];
    if (k < 1) continue;
    const std::string item = " " + std::to_string(k) + (k == 1 ? " record" : " records") + " of trait " +
                             std::to_string(q) + " (\"" + fmt::trimmed(model.trait(q)) + "\")";
    if (head.size() + item.size() > 100) {
      out.push_back(head + ",");
      head = "     ";
    } else if (head.back() == ')') {
      head += ",";
    }
    head += item;
  }
  out.push_back(head + tail);
  return out;
}

// stop_repeat_bound: the report of pattern b of pats whose residual
// matrix the starting values sige, sigr (nq x nq) make not positive
// definite; ends the run.
[[noreturn]] void stop_repeat_bound(const RepeatBound& b, const std::vector<RepeatPattern>& pats, const double* sige,
                                    const double* sigr) {
  // set up
  const int nq = numbers.nq;
  const RepeatPattern& pat = pats[static_cast<std::size_t>(b.pattern)];
  const bool tselect = !pat.classes.empty();
  const bool one_class = !tselect || (pat.classes.size() == 1 && pat.classes[0].alike == 1);
  const std::string code = std::to_string(pat.code), rpt = tselect ? "TSELECT" : "INDESCR";
  const bool peq = residualvars.peq_model;
  const std::string pe = peq ? "VARIANCE " + fmt::trimmed(model.krandom(residualvars.krndpeq)) : std::string();
  auto at_time = [&pat](int c) { return " at time " + std::to_string(pat.classes[static_cast<std::size_t>(c)].time); };
  int n = 0;
  auto add = [&n](const std::string& line) {
    if (n < 124) errl_set(++n, fmt::free(line));
  };

  // write: the animal and its records (at the time, or at each time)
  add("***** ERROR : the starting values of the residual covariance matrix do not fit the repeated records"
      " (RPTCOV " + rpt + ")");
  if (options.continew) add("   ... in this continuation run the values of \"" + fmt::trimmed(filenames.bestfile) + "\"");
  int total = 0;
  for (int k : pat.counts) total += k;
  if (one_class) {
    for (const std::string& l : records_lines("   Animal " + code + " has", pat.counts, tselect ? at_time(0) : ""))
      add(l);
    add("   ... the covariance matrix of its " + std::to_string(total) + " residuals" +
        (tselect ? " at that time" : "") + " is not positive definite");
  } else {
    add("   Animal " + code + " has");
    constexpr std::size_t kShownTimes = 6;
    std::vector<const TimeClass*> by_time;
    for (const TimeClass& k : pat.classes) by_time.push_back(&k);
    std::sort(by_time.begin(), by_time.end(), [](const TimeClass* a, const TimeClass* b) { return a->time < b->time; });
    for (std::size_t c = 0; c < by_time.size() && c < kShownTimes; ++c) {
      const TimeClass& k = *by_time[c];
      const std::string more = k.alike == 1 ? "" : " and " + std::to_string(k.alike - 1) + " more alike";
      for (const std::string& l : records_lines("     at time " + std::to_string(k.time) + more + ":", k.counts, ""))
        add(l);
    }
    if (pat.classes.size() > kShownTimes)
      add("     ... and " + std::to_string(pat.classes.size() - kShownTimes) + " more times of other numbers");
    add("   ... the covariance matrix of its " + std::to_string(total) + " residuals is not positive definite");
  }

  // write: the bound
  const std::string who = tselect ? " taken at one time" : "";
  add("   RPTCOV " + rpt + " gives every record of trait i and every record of trait j of an animal" + who);
  if (peq) {
    add("   the covariance r_ij + p_ij (r: VARIANCE residual, p: " + pe + ")" +
        (tselect ? ", records at different times p_ij;" : ";"));
    add(std::string("   with n_i and n_j records") + (tselect ? " at one time" : "") + " this needs");
    add("        (r_ij + p_ij)**2 < (r_ii / n_i + p_ii) * (r_jj / n_j + p_jj)");
    if (tselect) {
      add("   and, where two times or more have these numbers (p_ij cancels between them),");
      add("        r_ij**2 < r_ii * r_jj / (n_i * n_j)");
      add("   and over all its records the covariance matrix must be positive definite");
    } else {
      add("   and over all traits of the animal the matrix of these terms must be positive definite");
    }
  } else {
    add(std::string("   the residual covariance r_ij (VARIANCE residual); with n_i and n_j records") +
        (tselect ? " at one time" : "") + " this needs");
    add("        r_ij**2 < r_ii * r_jj / (n_i * n_j)");
    add(std::string("   and over all traits of the animal") + (tselect ? " at that time" : "") +
        " the matrix of these terms must be positive definite");
  }

  // write: the pair that breaks it, and the range that keeps it
  if (b.ti > 0) {
    const int i = b.ti, j = b.tj;
    const TimeClass& k = tselect ? pat.classes[static_cast<std::size_t>(b.cls)] : TimeClass{pat.counts, 1, 0};
    const std::string ij = std::to_string(i) + std::to_string(j);
    const std::string lhs = peq && !b.apart ? "(r" + ij + " + p" + ij + ")**2" : "r" + ij + "**2";
    const std::string when = !tselect ? ""
                             : b.apart ? at_time(b.cls) + " and " + std::to_string(k.alike - 1) + " more alike"
                                       : at_time(b.cls);
    add("   Traits " + std::to_string(i) + " and " + std::to_string(j) + " of animal " + code + when + " (n = " +
        std::to_string(k.counts[static_cast<std::size_t>(i - 1)]) + " and " +
        std::to_string(k.counts[static_cast<std::size_t>(j - 1)]) + (b.apart ? " at each" : "") + "): " + lhs +
        " = " + bound_value(b.lhs) + ", not below " + bound_value(b.rhs));
    const double lim = std::sqrt(b.rhs);
    add("   -> start r" + ij + " in VARIANCE residual between " + bound_value(-lim - b.peq) + " and " +
        bound_value(lim - b.peq) + " (bounds excluded)");
  } else {
    if (one_class) {
      // every pair keeps its bound: the matrix of the terms, which fails as a whole
      const BoundTerms t = bound_terms(nq, pat, sige, sigr, 1.0);
      std::string traits;
      for (int x = 0; x < t.m; ++x)
        traits += (x == 0 ? "" : x + 1 == t.m ? " and " : ", ") + std::to_string(t.trait[static_cast<std::size_t>(x)]);
      add("   Every pair of traits of animal " + code + (tselect ? at_time(0) : "") +
          " keeps its bound, but not the matrix of the terms of its traits " + traits);
      add(peq ? "   (r_ii / n_i + p_ii on the diagonal, r_ij + p_ij off it):"
              : "   (r_ii / n_i on the diagonal, r_ij off it):");
      // the matrix itself while its rows fit on a line
      if (t.m <= 8) {
        for (int x = 1; x <= t.m; ++x) {
          std::string row = "    ";
          for (int y = 1; y <= t.m; ++y) {
            char buf[32];
            std::snprintf(buf, sizeof buf, " %11.6g", t.r(x, y) + t.p(x, y));
            row += buf;
          }
          add(row);
        }
      }
      if (b.least > -1e299)
        add("   ... not positive definite: scaled to a unit diagonal its least eigenvalue is " + bound_value(b.least));
    } else {
      add("   Every pair of traits of animal " + code +
          " keeps its bound at each time, but not the covariance matrix of all its records");
      if (b.least > -1e299)
        add("   ... scaled to a unit diagonal its least eigenvalue is " + bound_value(b.least));
    }
    if (b.scale > 0.0)
      add("   -> start the covariances in VARIANCE residual nearer to zero: each times " + bound_value(b.scale) +
          " or less fits every animal of the data");
    else
      add("   -> start the covariances in VARIANCE residual nearer to zero");
  }
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

}  // namespace

void check_repeat_start(const double* sige, const double* sigr) {
  // check inputs: a bound with patterns, and a residual matrix that is one
  const std::vector<RepeatPattern>* pats = bound_patterns();
  const int nq = numbers.nq;
  if (pats == nullptr || pats->empty()) return;
  // half-stored by rows, as dxjxhf takes it
  std::vector<double> h;
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j) h.push_back(sige[(i - 1) + static_cast<std::size_t>(j - 1) * nq]);
  double det = 0.0;
  int nrank = 0, nneg = 0;
  dxjxhf(h.data(), det, numbers.zero, nrank, nq, false, &nneg);
  if (nrank < nq || nneg > 0) return;

  // compute
  const RepeatBound b = repeat_bound(nq, *pats, sige, sigr, numbers.zero);
  if (!b.ok) stop_repeat_bound(b, *pats, sige, sigr);
}

void check_repeat_start() {
  // set up: the starting matrices of model.cov at trait positions
  const auto& rv = residualvars;
  const int nq = numbers.nq;
  const std::vector<RepeatPattern>* pats = bound_patterns();
  if (pats == nullptr || pats->empty()) return;
  std::vector<double> sige(static_cast<std::size_t>(nq) * nq, 0.0), sigr(sige.size(), 0.0);
  auto full = [](int k, int i, int j) {
    const int kk = model.kkfit(k);
    if (model.diagonal(k)) return i == j ? model.cov(i, k) : 0.0;
    return model.cov(ihmssf(std::min(i, j), std::max(i, j), kk), k);
  };
  for (int j = 1; j <= nq; ++j)
    for (int i = 1; i <= nq; ++i) sige[(i - 1) + static_cast<std::size_t>(j - 1) * nq] = full(0, i, j);
  if (rv.peq_model) {
    const int kpeq = model.kkfit(rv.krndpeq);
    std::vector<double> ww(static_cast<std::size_t>(kpeq) * kpeq);
    for (int j = 1; j <= kpeq; ++j)
      for (int i = 1; i <= kpeq; ++i) ww[(i - 1) + static_cast<std::size_t>(j - 1) * kpeq] = full(rv.krndpeq, i, j);
    place_peq(ww.data(), kpeq, sigr.data(), nq);
  }

  // compute
  check_repeat_start(sige.data(), sigr.data());
}

std::vector<double> repeat_margins(const Arr1<double>& parvec, const std::vector<int>& only) {
  // check inputs
  const auto& rv = residualvars;
  const int nq = numbers.nq;
  std::vector<double> out;
  const std::vector<RepeatPattern>* pats = bound_patterns();
  if (pats == nullptr || pats->empty() || model.kkfit(0) != nq) return out;

  // set up: the residual and PEQ matrices of the point at trait
  // positions, decoded from a copy by rules that write no record
  DecodeRules rules = decode_rules_estimation();
  rules.write_logs = false;
  rules.print_details = false;
  rules.judge_original = false;
  Arr1<double> p = parvec;
  const int ld = std::max(numbers.mfit, 1), step = estimates.mestep;
  estimates.mestep = 1;
  Mat m, sige(static_cast<std::size_t>(nq) * nq), sigr(sige.size(), 0.0);
  int ibegin = 0;
  bool valid = decode_matrix(p, 0, ibegin, ld, m, rules) == MatrixState::Valid;
  if (valid) {
    for (int j = 0; j < nq; ++j)
      for (int i = 0; i < nq; ++i) sige[i + static_cast<std::size_t>(j) * nq] = m[i + static_cast<std::size_t>(j) * ld];
    chol2resvar(nq, sige.data());
  }
  if (valid && rv.peq_model) {
    const int kp = rv.krndpeq;
    ibegin = estimates.nrparm1;
    valid = decode_matrix(p, kp, ibegin, ld, m, rules) == MatrixState::Valid;
    if (valid) {
      Mat ww(sige.size());
      if (estimates.para_form(kp) == ParForm::Original)
        for (int j = 0; j < nq; ++j)
          for (int i = 0; i < nq; ++i) ww[i + static_cast<std::size_t>(j) * nq] = m[i + static_cast<std::size_t>(j) * ld];
      else
        mult_abt(m.data(), m.data(), ld, nq, nq, ww.data());
      place_peq(ww.data(), nq, sigr.data(), nq);
    }
  }
  estimates.mestep = step;
  if (!valid) return out;

  // compute: the least scaled eigenvalue of every pattern
  BoundMatrices b;
  const std::size_t n = only.empty() ? pats->size() : only.size();
  for (std::size_t k = 0; k < n; ++k) {
    const RepeatPattern& pat = (*pats)[only.empty() ? k : static_cast<std::size_t>(only[k])];
    double least = -1.0;
    if (!bound_matrices(bound_terms(nq, pat, sige.data(), sigr.data(), 1.0), b) || !bound_least(b, numbers.zero, least))
      least = -1.0;
    out.push_back(least);
  }
  return out;
}

bool residual_class_empty(int m) {
  const auto& n = model.me_nlevels;
  return options.randreg && n.allocated() && m >= n.lo() && m <= n.hi() && n(m) == 0;
}

}  // namespace zl
