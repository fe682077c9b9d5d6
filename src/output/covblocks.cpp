// The covariance blocks of the estimates summary: the delta-method
// sampling errors of derived quantities, the full covariance matrices of
// the point with the phenotypic matrix, and the block of one covariance
// matrix.
#include "output/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/randomholds.h"
#include "covariance/residualvars.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/penstages.h"
#include "output/apprxaicovs.h"
#include "output/summaryformat.h"
#include "output/variancesum.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {

namespace {
using namespace summary_format;
}  // namespace

// ---- delta-method sampling errors ------------------------------------------

namespace {

// Sampling variance of x / sqrt(y z) by the delta method as s / t.
void corr_terms(double x, double y, double z, double vx, double vy, double vz, double vxy, double vxz, double vyz,
                VarianceSum& s, double& t) {
  s.add(4 * y * y * z * z * vx).add(x * x * z * z * vy).add(x * x * y * y * vz).add(-(4 * x * y * z * z * vxy));
  s.add(-(4 * x * y * y * z * vxz)).add(2 * x * x * y * z * vyz);
  t = 4 * y * y * y * z * z * z;
}

// Sampling variance of x / y by the delta method times y^4.
VarianceSum ratio_terms(double x, double y, double vxx, double vxy, double vyy) {
  VarianceSum v;
  v.add(y * y * vxx).add(x * x * vyy).add(-(2 * x * y * vxy));
  return v;
}

// The error sqrt(s / t) of a delta-method variance s / t.  A variance
// within rounding of 0 belongs to a quantity fixed by construction (a
// correlation of 1 of a matrix of rank 1): its error is 0.  Every term
// exactly 0 means that nothing the quantity depends on varies, since a
// held component's rows of hess2 are zero and the delta method over the
// estimated parts treats it as the constant it is: the error is 0 when
// the numerator is held (every part held, or a held numerator of 0), and
// with a numerator that is estimated a failed approximation.
double settled_se(const VarianceSum& s, double t, bool held_numerator) {
  const double v = s.value();
  if (!(t > 0.0)) return -1.0;
  if (v > 0.0) return std::sqrt(v / t);
  return v == 0.0 && (!s.no_terms() || held_numerator) ? 0.0 : -1.0;
}

}  // namespace

double correl_se(double x, double y, double z, double vx, double vy, double vz, double vxy, double vxz,
                 double vyz) {
  // compute
  VarianceSum s;
  double t = 0.0;
  corr_terms(x, y, z, vx, vy, vz, vxy, vxz, vyz, s, t);
  if (t == 0.0) return -1.0;
  const double q = s.value() / t;
  return q > 0.0 ? std::sqrt(q) : q;
}

double vratio_se(double x, double y, double vxx, double vxy, double vyy) {
  if (y == 0.0) return -1.0;
  return settled_se(ratio_terms(x, y, vxx, vxy, vyy), y * y * y * y, false);
}

namespace {

// A component held at its starting value (FIXVAR, a residual covariance
// held at zero) is a constant of any ratio it enters.
bool held_component(int ipar) {
  const auto& f = fixparameters.fixcovcomp;
  return f.allocated() && ipar >= f.lo() && ipar <= f.hi() && f(ipar) != 0;
}

}  // namespace

void corr_se(int ijpar, int ipar, int jpar, double x, double y, double z, double& se) {
  // check inputs: a correlation that moves along a direction of no
  // information has no sampling error (the gradient of x / sqrt(y z))
  if (y > 0.0 && z > 0.0) {
    const double r = 1.0 / std::sqrt(y * z);
    if (!separable({{ijpar, r}, {ipar, -0.5 * x * r / y}, {jpar, -0.5 * x * r / z}})) {
      se = std::nan("");
      return;
    }
  }

  // compute
  const auto& h = derivs.hess2;
  VarianceSum s;
  double t = 0.0;
  corr_terms(x, y, z, h(ijpar, ijpar), h(ipar, ipar), h(jpar, jpar), h(ijpar, ipar), h(ijpar, jpar), h(ipar, jpar), s, t);
  se = settled_se(s, t, held_component(ijpar));
}

void hsq_se(int ipar, int jpar, double x, double y, double& se) {
  // check inputs: a ratio that moves along a direction of no information
  // has no sampling error (the gradient of x / y)
  if (y != 0.0 && !separable({{ipar, 1.0 / y}, {jpar, -x / (y * y)}})) {
    se = std::nan("");
    return;
  }

  // compute
  const auto& h = derivs.hess2;
  se = settled_se(ratio_terms(x, y, h(ipar, ipar), h(jpar, ipar), h(jpar, jpar)), y * y * y * y, held_component(ipar));
}

// ---- full covariance matrices ----------------------------------------------

int get_iq(int irand, int ifit) {
  // compute
  const int iq = irand == 0 ? ifit : model.kqrun(ifit, irand);
  if (iq >= 1 && iq <= numbers.nq) return iq;

  // write: the trait table, then stop
  for (std::int64_t c = model.kqrun.lo2(); c <= model.kqrun.hi2(); ++c) {
    std::string s = fmt::free("kqrum", static_cast<int>(c));
    for (std::int64_t r = model.kqrun.lo1(); r <= model.kqrun.hi1(); ++r) s += " " + fmt::free_item(model.kqrun(r, c));
    io::screen(s);
  }
  io::screen(fmt::free(irand, ifit, iq, numbers.nq));
  zlm_stop("err get_iq");
}

namespace {

// A component that the estimation holds at zero, element ij of matrix k
// (model.cov; of residual class `step` in a random regression) and its
// position in the list of components (estimates.covvec): 0 in both,
// whatever the file holds (a point of an earlier run, or of another
// RPTCOV code), with a screen line naming it.
void zero_held_component(int k, int i, int j, int ij, int step = 0) {
  double& v = model.cov(ij, k);
  if (v == 0.0) return;
  io::screen(fmt::free("\"" + fmt::trimmed(filenames.bestfile) + "\" holds", v,
                       "for " + fmt::trimmed(cov_name("COVS", k, i, j, step)) + ", which is held at zero: taken as 0"));
  v = 0.0;
  auto& cv = estimates.covvec;
  const std::int64_t c = component_position(k, i, j, std::max(step, 1));
  if (cv.allocated() && c >= cv.lo() && c <= cv.hi()) cv(c) = 0.0;
}

}  // namespace

void covvec2sig(Arr2<double>& sig) {
  // set up
  const int mfit = numbers.mfit, krand = numbers.krand;
  sig.fill(0.0);

  // compute: the residual, class by class
  int ij = 0;
  const int k0 = model.kkfit(0);
  for (int m = 1; m <= model.rr_resteps; ++m) {
    const int ij2 = ij;
    for (int i = 1; i <= k0; ++i)
      for (int j = i; j <= k0; ++j) {
        if (j > i && model.diagonal(0)) break;
        ++ij;
        if (!options.randreg) {
          if (residualvars.fixres.allocated() && ij <= residualvars.fixres.hi() && residualvars.fixres(ij))
            zero_held_component(0, i, j, ij);
          sig_el(sig, mfit, i, j, 0) = sig_el(sig, mfit, j, i, 0) = model.cov(ij, 0);
        } else {
          // a covariance of a class with records that links none
          if (i != j && !residual_class_empty(m) && residual_element_held(m, i, j)) zero_held_component(0, i, j, ij, m);
          residualvars.eevec(ij - ij2, m) = model.cov(ij, 0);
        }
      }
  }

  // compute: the random effects; the covariances of the PEQ effect that
  // no records of different traits share are held at zero as well
  const bool peq_out = peq_covariances_out();
  for (int k = 1; k <= krand; ++k) {
    ij = 0;
    const int kk = model.kkfit(k);
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= kk; ++j) {
        if (j > i && model.diagonal(k)) break;
        ++ij;
        if (peq_out && is_peq_effect(k) && i != j) zero_held_component(k, i, j, ij);
        if (random_held(k, i, j)) zero_held_component(k, i, j, ij);
        if (is_peq_effect(k) && i > numbers.nq_repeats) continue;
        sig_el(sig, mfit, i, j, k) = sig_el(sig, mfit, j, i, k) = model.cov(ij, k);
      }
  }
}

void calc_phenvars(const Arr2<double>& sig, bool& phenvar, Arr2<double>& sigp) {
  // check inputs
  phenvar = false;
  sigp.fill(0.0);
  if (model.anal_type != 1 && model.anal_type != 2) return;

  // compute
  const int mfit = numbers.mfit, nq = numbers.nq;
  auto S = [&](int i, int j, int k) { return sig_el(sig, mfit, i, j, k); };
  // The second effect of a pair is fitted for trait q.
  auto second_fitted = [&](int k, int q) {
    const int pos = model.kranno2(k, q);
    return pos > 0 && !mudmap.miss_iq(pos, q);
  };
  for (int k = 0; k <= numbers.krand; ++k) {
    if (k > 0 && model.semiprnd.allocated() && model.semiprnd(k)) continue;
    // A pair of effects has rows of two effects even when its order is nq.
    if (k == 0 || (model.kkfit(k) == nq && !model.ksigam(k))) {
      for (int j = 1; j <= mfit; ++j)
        for (int i = 1; i <= mfit; ++i) sigp(i, j) += S(i, j, k);
    } else if (!model.ksigam(k)) {
      for (int i = 1; i <= model.kkfit(k); ++i) {
        const int i1 = get_iq(k, i);
        for (int j = i; j <= model.kkfit(k); ++j) {
          const int j1 = get_iq(k, j);
          sigp(j1, i1) += S(j, i, k);
          if (i != j) sigp(i1, j1) = sigp(j1, i1);
        }
      }
    } else {
      const int n1 = model.nnq(k);
      for (int i = 1; i <= n1; ++i) {
        const int iq = model.kqrun(i, k);
        for (int j = i; j <= n1; ++j) {
          const int jq = model.kqrun(j, k);
          sigp(jq, iq) += S(j, i, k);
          if (i != j) sigp(iq, jq) = sigp(jq, iq);
        }
        int j = n1;
        for (int jq = 1; jq <= nq; ++jq) {
          if (!second_fitted(k, jq)) continue;
          ++j;
          sigp(jq, iq) += jq == iq ? S(j, i, k) : 0.5 * S(j, i, k);
          sigp(iq, jq) = sigp(jq, iq);
        }
      }
      int i = n1;
      for (int iq = 1; iq <= nq; ++iq) {
        if (!second_fitted(k, iq)) continue;
        ++i;
        sigp(iq, iq) += S(i, i, k);
        int j = i;
        for (int jq = iq + 1; jq <= nq; ++jq) {
          if (!second_fitted(k, jq)) continue;
          ++j;
          sigp(jq, iq) += S(j, i, k);
          sigp(iq, jq) = sigp(jq, iq);
        }
      }
    }
  }

  // write: the phenotypic block of the covariance vector
  int ij = estimates.nsigs;
  for (int i = 1; i <= mfit; ++i)
    for (int j = i; j <= mfit; ++j) estimates.covvec(++ij) = sigp(j, i);
  phenvar = true;
}

// ---- the block of one covariance matrix -------------------------------------

void write_covmat(int irand, int kfit, int rfit, const double* zig, const Arr2<double>& sigp, bool vratio,
                  Arr1<std::string>& sumlines) {
  // set up
  const int mfit = numbers.mfit, krand = numbers.krand;
  auto Z = [&](int i, int j) { return zig[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * mfit]; };
  const RowCounts rc = row_counts();
  const bool peq = is_peq_effect(irand);
  const int kk = peq ? numbers.nq_repeats : kfit;
  const bool diag = irand <= krand && model.diagonal(irand);
  alloc_eig(mfit);
  Arr2<double> hh("hh", 1, mfit, 1, mfit, -9.0);

  if (diag) {
    // write: variances and their ratios only
    put_summary_line(" Variance components");
    for (int i = 1; i <= kfit; ++i) put_row(fmt::I(i, 4), {gnum(Z(i, i), 13, 5)}, rc.cov);
    if (vratio) {
      put_summary_line(" Variance ratios");
      for (int j = 1; j <= mfit; ++j)
        for (int i = 1; i <= mfit; ++i) hh(i, j) = Z(i, j);
      for (int i = 1; i <= kfit; ++i) {
        const int q = get_iq(irand, i);
        hh(i, i) = Z(i, i) / sigp(q, q);
        put_row(fmt::I(i, 4), {fnum(hh(i, i), 10, 4)}, rc.cor);
      }
    }
  } else {
    // write: the matrix, row by row (cut at column kk)
    put_summary_line(" Covariance matrix");
    std::vector<double> ww;
    ww.reserve(static_cast<std::size_t>(kfit) * (kfit + 1) / 2);
    for (int i = 1; i <= kfit; ++i) {
      std::vector<std::string> row;
      for (int j = 1; j <= std::min(kk, i); ++j) row.push_back(gnum(Z(j, i), 13, 5));
      put_row(fmt::I(i, 4), row, rc.cov);
      for (int j = i; j <= kfit; ++j) ww.push_back(Z(j, i));
    }

    // compute and write: eigenvalues
    // A matrix the decomposition cannot take (a variance far out of scale
    // of the others, an element that is no number) loses this part of its
    // block, said as such: the estimates are found, the report is written.
    auto& e = eigendec;
    const bool decomposed =
        kfit > 1 && !peq &&
        eigem(ww.data(), e.eig.ptr(1), numbers.zero, numbers.eigzer, e.es, mfit, e.vv.ptr(1, 1), kfit, e.ineg) ==
            EigStatus::Ok;
    if (kfit > 1 && !peq && !decomposed)
      put_summary_line(" Eigenvalues of covariance matrix: not given - the eigenvalue decomposition failed");
    if (decomposed) {
      put_summary_line(" Eigenvalues of covariance matrix");
      std::vector<std::string> val, pct;
      double tr = 0.0;
      for (int k = 1; k <= rfit; ++k) {
        val.push_back(scaled_num(e.eig(k), 13, 2));
        pct.push_back(fnum(100.0 * e.eig(k) / e.es, 13, 2));
        tr += e.eig(k);
      }
      put_row(" Value", val, rc.eig);
      put_row("   (%)", pct, rc.eig);
      put_row(" Trace", {scaled_num(tr, 13, 2)}, rc.eig);
      // the spread of the eigenvalues, which a penalty draws together, only
      // under a matrix the penalty acts on: the residual or a matrix the
      // penalty line does not name would otherwise seem penalised with it;
      // the phenotypic and total matrices are no matrices of the model
      if (options.penalize && !options.poolcovs && irand <= krand) {
        if (penalty_acts_on(irand)) {
          const double mu = tr / rfit;
          std::vector<std::string> dev;
          double ss = 0.0;
          for (int k = 1; k <= rfit; ++k) {
            e.eig(k) -= mu;
            ss += e.eig(k) * e.eig(k);
            dev.push_back(scaled_num(e.eig(k), 13, 4));
          }
          put_row(" DevMu", dev, 8);
          put_summary_line(" Penalty tuning factor =" + fnum(penalties.ptune, 13, 3));
          // one eigenvalue (rank 1) has no variance
          if (rfit > 1) put_summary_line(" Variance(eigenvalues) =" + scaled_num(ss / (rfit - 1), 13, 3));
        } else {
          put_summary_line(penalties.ptune == 0.0 ? " Not penalised: tuning factor 0"
                                                  : " Not penalised: the penalty does not act on this matrix");
        }
      }
      if (options.principal) {
        put_summary_line(" Eigenvectors of covariance matrix");
        for (int i = 1; i <= kfit; ++i) {
          std::vector<std::string> row;
          for (int k = 1; k <= rfit; ++k) row.push_back(fnum(e.vv(i, k), 10, 4));
          put_row(fmt::I(i, 4), row, rc.cor);
        }
      }
    }

    // compute and write: correlations, ratios on the diagonal
    if (kfit >= 2 || vratio) {
      put_summary_line(vratio ? " Matrix of correlations and variance ratios" : " Correlation matrix");
      for (int i = 1; i <= kk; ++i) {
        std::vector<std::string> row;
        for (int j = 1; j < i; ++j) {
          hh(j, i) = hh(i, j) = Z(j, i) / std::sqrt(Z(i, i) * Z(j, j));
          row.push_back(fnum(hh(j, i), 10, 4));
        }
        if (vratio) {
          const int q = get_iq(irand, i);
          hh(i, i) = Z(i, i) / sigp(q, q);
        } else {
          hh(i, i) = 1.0;
        }
        row.push_back(fnum(hh(i, i), 10, 4));
        put_row(fmt::I(i, 4), row, rc.cor);
      }
    }
  }

  // write: components with sampling errors
  if (irand <= krand + 1 && runresults.serrors) {
    bool warn = false;
    put_summary_line(" Covariances & correlations with approximate sampling errors");
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= kfit; ++j) {
        if (irand <= krand && i < j && model.diagonal(irand)) break;
        const int ipar = derivs.cov2vec(j, i, irand);
        if (ipar < 1) continue;  // no component of the vector
        const std::string name = fmt::pad(estimates.covnames(ipar), 14);
        double s = derivs.hess2(ipar, ipar);
        if (!separable(ipar)) {
          s = std::nan("");
        } else if (s > 0.0) {
          s = std::sqrt(s);
        } else if (s < 0.0) {
          warn = true;
        } else {
          sumlines(ipar) = component_line(ipar, name, Z(j, i), 0.0);
          if (Z(j, i) == 0.0) continue;
        }
        double e = 0.0;
        const char* tag = "    ";
        if (i < j && (!peq || j <= numbers.nq_repeats)) {
          corr_se(ipar, derivs.cov2vec(i, i, irand), derivs.cov2vec(j, j, irand), Z(j, i), Z(i, i), Z(j, j), e);
          tag = "corr";
        } else if (vratio) {
          const int q = get_iq(irand, i);
          hsq_se(ipar, derivs.cov2vec(q, q, krand + 1), Z(i, i), sigp(q, q), e);
          tag = "vrat";
        }
        if (e < 0.0) warn = true;
        std::string line = component_line(ipar, name, Z(j, i), s);
        const bool none = std::find(derivs.noinfo.begin(), derivs.noinfo.end(), ipar) != derivs.noinfo.end();
        const bool derived = !(i == j && !vratio) && !(hh(j, i) < -2.0) && !none;
        if (derived) {
          line += fmt::X(3) + tag + fmt::X(2) + fnum(hh(j, i), 8, 3);
          line += no_error(e) ? fmt::X(8) : e >= 1.0 ? std::string("  failed") : fnum(e, 8, 3);
        }
        put_summary_line(line);
        sumlines(ipar) = line;
      }
    if (warn) put_summary_line(fmt::X(6) + kNegativeSe);
  }

  // write: a matrix fixed as a whole
  if (irand <= krand && fixparameters.fix_ivarno.allocated() && fixparameters.fixedrand.allocated() &&
      fixparameters.fix_ivarno(0, irand) < 0 && fixparameters.fixedrand(irand))
    put_summary_line(fmt::X(6) + "Covariance matrix held constant !");
}

}  // namespace zl
