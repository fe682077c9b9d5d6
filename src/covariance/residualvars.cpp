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
// iobs and jobs their numbers among the subject's records.
bool cross_residual(Repeats opt, int k, int j, int iobs, int jobs) {
  switch (opt) {
    case Repeats::Aligned:
      return j == k;
    case Repeats::Tselect:
      return residualvars.iitime(iobs) == residualvars.iitime(jobs);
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

void get_sigres(int nobs, int mobs, int nq, int kk, const int* mark, const double* sige, const double* sigr,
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
          if (cross_residual(opt, k, j, iobs, off[jq] + j)) x += E(jq, iq);
          if (peq_across) x += R(jq, iq);
          sigres[ij++] = x;
        }
    }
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
          const bool on = irand > 0 ? cross_peq(opt) : cross_residual(opt, k, j, iobs, jobs);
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

// ---- starting values and repeated records (RPTCOV INDESCR) ----------------

namespace {

// The matrix A of pattern n (records per trait) over the traits present
// (t), half-stored: r_ii / n_i + p_ii on the diagonal, f r_ij + p_ij off
// it; false when a diagonal term is not above zero.
bool terms(int nq, const std::vector<int>& n, const double* sige, const double* sigr, double f, std::vector<int>& t,
           std::vector<double>& a) {
  auto el = [nq](const double* m, int i, int j) { return m[(i - 1) + static_cast<std::size_t>(j - 1) * nq]; };
  t.clear();
  for (int q = 1; q <= nq; ++q)
    if (n[static_cast<std::size_t>(q - 1)] > 0) t.push_back(q);
  const int m = static_cast<int>(t.size());
  a.assign(static_cast<std::size_t>(m) * (m + 1) / 2, 0.0);
  bool diag_ok = true;
  for (int x = 1; x <= m; ++x)
    for (int y = x; y <= m; ++y) {
      const int i = t[static_cast<std::size_t>(x - 1)], j = t[static_cast<std::size_t>(y - 1)];
      const double v = x == y ? el(sige, i, i) / n[static_cast<std::size_t>(i - 1)] + el(sigr, i, i)
                              : f * el(sige, j, i) + el(sigr, j, i);
      a[static_cast<std::size_t>(ihmssf(x, y, m) - 1)] = v;
      if (x == y && !(v > 0.0)) diag_ok = false;
    }
  return diag_ok;
}

// The same scaled to a unit diagonal (not scaled when terms fails).
bool scaled_terms(int nq, const std::vector<int>& n, const double* sige, const double* sigr, double f,
                  std::vector<int>& t, std::vector<double>& a) {
  if (!terms(nq, n, sige, sigr, f, t, a)) return false;
  const int m = static_cast<int>(t.size());
  scale_half(a.data(), m, unit_diagonal_scales(a.data(), m));
  return true;
}

// Whether the scaled matrix a of order m has every pivot above zero.
bool pivots_positive(std::vector<double>& work, const std::vector<double>& a, int m, double zero) {
  work = a;
  double det = 0.0;
  int nrank = 0, nneg = 0;
  dxjxhf(work.data(), det, zero, nrank, m, false, &nneg);
  return nrank == m && nneg == 0;
}

}  // namespace

RepeatBound repeat_bound(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr,
                         double zero) {
  RepeatBound b;
  double worst = 0.0;
  auto el = [nq](const double* m, int i, int j) { return m[(i - 1) + static_cast<std::size_t>(j - 1) * nq]; };
  std::vector<int> t;
  std::vector<double> a, work, eig, vv;
  for (std::size_t p = 0; p < pats.size(); ++p) {
    // set up: A over the traits present, scaled to a unit diagonal
    const bool diag_ok = scaled_terms(nq, pats[p].counts, sige, sigr, 1.0, t, a);
    const int m = static_cast<int>(t.size());

    // compute: the pivots, and for a failure its least eigenvalue
    double least = -1e300;
    if (diag_ok) {
      if (pivots_positive(work, a, m, zero)) continue;
      eig.assign(static_cast<std::size_t>(m), 0.0);
      vv.assign(static_cast<std::size_t>(m) * m, 0.0);
      double es = 0.0;
      int ineg = 0;
      least = eigem(a.data(), eig.data(), zero, 0.0, es, m, vv.data(), m, ineg) == EigStatus::Ok ? eig.back() : 0.0;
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
  // pattern.  A(f) is linear in f and A(0) (diagonal residuals, the PEQ
  // matrix beside them) is positive definite, so the shares that fit form
  // an interval from 0: bisection, the bound taken down to 4 digits.
  auto fits = [&](double f) {
    for (const RepeatPattern& pat : pats)
      if (!scaled_terms(nq, pat.counts, sige, sigr, f, t, a) ||
          !pivots_positive(work, a, static_cast<int>(t.size()), zero))
        return false;
    return true;
  };
  if (fits(0.0)) {
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 60; ++it) (fits(0.5 * (lo + hi)) ? lo : hi) = 0.5 * (lo + hi);
    if (lo > 0.0) {
      // 10^k for k >= 3 is exact: the share is the nearest double to its digits
      const double tens = std::pow(10.0, 3.0 - std::floor(std::log10(lo)));
      b.scale = std::floor(lo * tens) / tens;
    }
  }

  // write: the pair of the worst pattern that fails alone
  const std::vector<int>& n = pats[static_cast<std::size_t>(b.pattern)].counts;
  double most = 1.0;
  for (int i = 1; i <= nq; ++i)
    for (int j = i + 1; j <= nq; ++j) {
      const int ni = n[static_cast<std::size_t>(i - 1)], nj = n[static_cast<std::size_t>(j - 1)];
      if (ni < 1 || nj < 1) continue;
      const double aij = el(sige, j, i) + el(sigr, j, i);
      const double rhs = (el(sige, i, i) / ni + el(sigr, i, i)) * (el(sige, j, j) / nj + el(sigr, j, j));
      if (!(rhs > 0.0) || aij * aij / rhs < most) continue;
      most = aij * aij / rhs;
      b.ti = i;
      b.tj = j;
      b.lhs = aij * aij;
      b.rhs = rhs;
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

// stop_repeat_bound: the report of the pattern b whose residual matrix
// the starting values sige, sigr (nq x nq) make not positive definite;
// ends the run.
[[noreturn]] void stop_repeat_bound(const RepeatBound& b, const double* sige, const double* sigr) {
  // set up
  const int nq = numbers.nq;
  const RepeatPattern& pat = residualvars.rpt_patterns[static_cast<std::size_t>(b.pattern)];
  const std::string code = std::to_string(pat.code);
  const bool peq = residualvars.peq_model;
  const std::string pe = peq ? "VARIANCE " + fmt::trimmed(model.krandom(residualvars.krndpeq)) : std::string();
  int n = 0;
  auto add = [&n](const std::string& line) {
    if (n < 124) errl_set(++n, fmt::free(line));
  };

  // write: the animal and its records, a few traits to a line
  add("***** ERROR : the starting values of the residual covariance matrix do not fit the repeated records"
      " (RPTCOV INDESCR)");
  if (options.continew) add("   ... in this continuation run the values of \"" + fmt::trimmed(filenames.bestfile) + "\"");
  std::string line = "   Animal " + code + " has";
  int total = 0;
  for (int q = 1; q <= nq; ++q) {
    const int k = pat.counts[static_cast<std::size_t>(q - 1)];
    if (k < 1) continue;
    total += k;
    const std::string item = " " + std::to_string(k) + (k == 1 ? " record" : " records") + " of trait " +
                             std::to_string(q) + " (\"" + fmt::trimmed(model.trait(q)) + "\")";
    if (line.size() + item.size() > 100) {
      add(line + ",");
      line = "     ";
    } else if (line.back() == ')') {
      line += ",";
    }
    line += item;
  }
  add(line);
  add("   ... the covariance matrix of its " + std::to_string(total) + " residuals is not positive definite");

  // write: the bound, and the pair that breaks it
  add("   RPTCOV INDESCR gives every record of trait i and every record of trait j of an animal");
  if (peq) {
    add("   the covariance r_ij + p_ij (r: VARIANCE residual, p: " + pe + "); with n_i and n_j records this needs");
    add("        (r_ij + p_ij)**2 < (r_ii / n_i + p_ii) * (r_jj / n_j + p_jj)");
  } else {
    add("   the residual covariance r_ij (VARIANCE residual); with n_i and n_j records this needs");
    add("        r_ij**2 < r_ii * r_jj / (n_i * n_j)");
  }
  add("   and over all traits of the animal the matrix of these terms must be positive definite");
  if (b.ti > 0) {
    const int i = b.ti, j = b.tj;
    const std::string ij = std::to_string(i) + std::to_string(j);
    const std::string lhs = peq ? "(r" + ij + " + p" + ij + ")**2" : "r" + ij + "**2";
    add("   Traits " + std::to_string(i) + " and " + std::to_string(j) + " of animal " + code + " (n = " +
        std::to_string(pat.counts[static_cast<std::size_t>(i - 1)]) + " and " +
        std::to_string(pat.counts[static_cast<std::size_t>(j - 1)]) + "): " + lhs + " = " + bound_value(b.lhs) +
        ", not below " + bound_value(b.rhs));
    const double lim = std::sqrt(b.rhs), p = sigr[(j - 1) + static_cast<std::size_t>(i - 1) * nq];
    add("   -> start r" + ij + " in VARIANCE residual between " + bound_value(-lim - p) + " and " + bound_value(lim - p) +
        " (bounds excluded)");
  } else {
    // every pair keeps its bound: the matrix of the terms, which fails as a whole
    std::vector<int> t;
    std::vector<double> a;
    terms(nq, pat.counts, sige, sigr, 1.0, t, a);
    const int m = static_cast<int>(t.size());
    std::string traits;
    for (int x = 0; x < m; ++x)
      traits += (x == 0 ? "" : x + 1 == m ? " and " : ", ") + std::to_string(t[static_cast<std::size_t>(x)]);
    add("   Every pair of traits of animal " + code + " keeps its bound, but not the matrix of the terms of its traits " +
        traits);
    add(peq ? "   (r_ii / n_i + p_ii on the diagonal, r_ij + p_ij off it):"
            : "   (r_ii / n_i on the diagonal, r_ij off it):");
    // the matrix itself while its rows fit on a line
    if (m <= 8) {
      for (int x = 1; x <= m; ++x) {
        std::string row = "    ";
        for (int y = 1; y <= m; ++y) {
          char buf[32];
          std::snprintf(buf, sizeof buf, " %11.6g", a[static_cast<std::size_t>(ihmssf(x, y, m) - 1)]);
          row += buf;
        }
        add(row);
      }
    }
    if (b.least > -1e299)
      add("   ... not positive definite: scaled to a unit diagonal its least eigenvalue is " + bound_value(b.least));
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
  // check inputs: INDESCR with patterns, and a residual matrix that is one
  const auto& rv = residualvars;
  const int nq = numbers.nq;
  if (rv.repeat_resids != "INDESCR" || rv.rpt_patterns.empty() || options.randreg || nq < 2) return;
  // half-stored by rows, as dxjxhf takes it
  std::vector<double> h;
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j) h.push_back(sige[(i - 1) + static_cast<std::size_t>(j - 1) * nq]);
  double det = 0.0;
  int nrank = 0, nneg = 0;
  dxjxhf(h.data(), det, numbers.zero, nrank, nq, false, &nneg);
  if (nrank < nq || nneg > 0) return;

  // compute
  const RepeatBound b = repeat_bound(nq, rv.rpt_patterns, sige, sigr, numbers.zero);
  if (!b.ok) stop_repeat_bound(b, sige, sigr);
}

void check_repeat_start() {
  // set up: the starting matrices of model.cov at trait positions
  const auto& rv = residualvars;
  const int nq = numbers.nq;
  if (rv.repeat_resids != "INDESCR" || rv.rpt_patterns.empty() || options.randreg || nq < 2) return;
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
  if (rv.repeat_resids != "INDESCR" || rv.rpt_patterns.empty() || options.randreg || nq < 2 || model.kkfit(0) != nq)
    return out;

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
  std::vector<int> t;
  std::vector<double> a, eig, vv;
  const std::size_t n = only.empty() ? rv.rpt_patterns.size() : only.size();
  for (std::size_t k = 0; k < n; ++k) {
    const RepeatPattern& pat = rv.rpt_patterns[only.empty() ? k : static_cast<std::size_t>(only[k])];
    if (!scaled_terms(nq, pat.counts, sige.data(), sigr.data(), 1.0, t, a)) {
      out.push_back(-1.0);
      continue;
    }
    const int m = static_cast<int>(t.size());
    eig.assign(static_cast<std::size_t>(m), 0.0);
    vv.assign(static_cast<std::size_t>(m) * m, 0.0);
    double es = 0.0;
    int ineg = 0;
    const EigStatus st = eigem(a.data(), eig.data(), numbers.zero, 0.0, es, m, vv.data(), m, ineg);
    out.push_back(st == EigStatus::Ok ? eig.back() : -1.0);
  }
  return out;
}

bool residual_class_empty(int m) {
  const auto& n = model.me_nlevels;
  return options.randreg && n.allocated() && m >= n.lo() && m <= n.hi() && n(m) == 0;
}

}  // namespace zl
