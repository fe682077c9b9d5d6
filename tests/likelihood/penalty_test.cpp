// The penalty of penalised REML: value, derivatives against central
// differences of the functions they differentiate, the target check.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "test_matrices.h"

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/units.h"
#include "likelihood/penalty.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/reset.h"

namespace zl::testing {

namespace {

using ColMat = std::vector<double>;
constexpr double kH = 1e-6;

double& el(ColMat& a, int i, int j, int m) { return a[static_cast<std::size_t>((i - 1) + (j - 1) * m)]; }
double el(const ColMat& a, int i, int j, int m) { return a[static_cast<std::size_t>((i - 1) + (j - 1) * m)]; }

// The lower Cholesky factor of s, for the test's own log determinants and
// Cholesky parameters, apart from the kernels' generalised inverse.
ColMat cholesky_lower(const ColMat& s, int m) {
  ColMat l(s.size(), 0.0);
  for (int j = 1; j <= m; ++j) {
    double d = el(s, j, j, m);
    for (int k = 1; k < j; ++k) d -= el(l, j, k, m) * el(l, j, k, m);
    el(l, j, j, m) = std::sqrt(d);
    for (int i = j + 1; i <= m; ++i) {
      double x = el(s, i, j, m);
      for (int k = 1; k < j; ++k) x -= el(l, i, k, m) * el(l, j, k, m);
      el(l, i, j, m) = x / el(l, j, j, m);
    }
  }
  return l;
}

// ln|S| and tr(S^-1 W).
void logdet_trace(const ColMat& s, const ColMat& w, int m, double& ld, double& tr) {
  const ColMat l = cholesky_lower(s, m);
  ld = 0.0;
  for (int j = 1; j <= m; ++j) ld += 2.0 * std::log(el(l, j, j, m));
  // tr(S^-1 W) = sum over columns of W of w_c' S^-1 w_c picked at c
  tr = 0.0;
  for (int c = 1; c <= m; ++c) {
    ColMat y(static_cast<std::size_t>(m));
    for (int i = 1; i <= m; ++i) {
      double x = el(w, i, c, m);
      for (int k = 1; k < i; ++k) x -= el(l, i, k, m) * y[static_cast<std::size_t>(k - 1)];
      y[static_cast<std::size_t>(i - 1)] = x / el(l, i, i, m);
    }
    for (int i = m; i >= 1; --i) {
      double x = y[static_cast<std::size_t>(i - 1)];
      for (int k = i + 1; k <= m; ++k) x -= el(l, k, i, m) * y[static_cast<std::size_t>(k - 1)];
      y[static_cast<std::size_t>(i - 1)] = x / el(l, i, i, m);
    }
    tr += y[static_cast<std::size_t>(c - 1)];
  }
}

ColMat mult(const ColMat& a, const ColMat& b, int m) {
  ColMat c(a.size(), 0.0);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j)
      for (int k = 1; k <= m; ++k) el(c, i, j, m) += el(a, i, k, m) * el(b, k, j, m);
  return c;
}

ColMat correlations(const ColMat& s, int m) {
  ColMat r = s;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) el(r, i, j, m) = el(s, i, j, m) / std::sqrt(el(s, i, i, m) * el(s, j, j, m));
  return r;
}

// The matrix penalty written out: penscale psi [ff ln|S| + tr(S^-1 W)]
// less its value at S = W/ff, ff (ln|W| - m ln ff) + m ff.
double written_out(const ColMat& s, const ColMat& w, int m, double psi, double penscale, double ff) {
  double ld = 0, tr = 0, ldw = 0, trw = 0;
  logdet_trace(s, w, m, ld, tr);
  logdet_trace(w, w, m, ldw, trw);
  return penscale * psi * (ff * ld + tr) - penscale * psi * (ff * (ldw - m * std::log(ff)) + m * ff);
}

void expect_rel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::abs(want))) << what;
}

PenSettings settings(PenKind kind, double psi) {
  PenSettings s;
  s.kind = kind;
  s.ptune = psi;
  s.penchoice = kind == PenKind::Caneig ? "CANEIG" : kind == PenKind::Covarm ? "COVARM" : "CORREL";
  return s;
}

// One covariance matrix as a function of its parameters: the components
// (i <= j) in the "Variance" form, the elements of a lower Cholesky factor
// in the "Cholesky" form.
struct CovParams {
  int m;
  bool chol;
  std::vector<std::pair<int, int>> ij;  // (row, column) of each parameter
  ColMat theta;

  CovParams(const ColMat& sigma, int m_, bool chol_) : m(m_), chol(chol_) {
    const ColMat l = cholesky_lower(sigma, m);
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j) {
        ij.emplace_back(i, j);
        theta.push_back(chol ? el(l, j, i, m) : el(sigma, i, j, m));
      }
  }
  int n() const { return static_cast<int>(theta.size()); }
  ColMat factor(const ColMat& th) const {
    ColMat l(static_cast<std::size_t>(m * m), 0.0);
    for (int a = 0; a < n(); ++a) el(l, ij[a].second, ij[a].first, m) = th[static_cast<std::size_t>(a)];
    return l;
  }
  ColMat sigma(const ColMat& th) const {
    if (!chol) {
      ColMat s(static_cast<std::size_t>(m * m), 0.0);
      for (int a = 0; a < n(); ++a)
        el(s, ij[a].first, ij[a].second, m) = el(s, ij[a].second, ij[a].first, m) = th[static_cast<std::size_t>(a)];
      return s;
    }
    ColMat l = factor(th), s(l.size(), 0.0);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j)
        for (int k = 1; k <= m; ++k) el(s, i, j, m) += el(l, i, k, m) * el(l, j, k, m);
    return s;
  }
  // Derivative matrix of parameter a: of Sigma ("Variance"), of L ("Cholesky").
  ColMat dmat(int a) const {
    ColMat d(static_cast<std::size_t>(m * m), 0.0);
    auto [i, j] = ij[static_cast<std::size_t>(a)];
    if (chol) {
      el(d, j, i, m) = 1.0;
    } else {
      el(d, i, j, m) = el(d, j, i, m) = 1.0;
    }
    return d;
  }
  ColMat dsigma(const ColMat& th, int a) const {
    if (!chol) return dmat(a);
    ColMat l = factor(th), u = dmat(a), d(l.size(), 0.0);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j)
        for (int k = 1; k <= m; ++k) el(d, i, j, m) += el(u, i, k, m) * el(l, j, k, m) + el(l, i, k, m) * el(u, j, k, m);
    return d;
  }
  ParForm form() const { return chol ? ParForm::Cholesky : ParForm::Variance; }
};

// Blocks of one evaluation of a matrix penalty at th.
struct Evaluated {
  ColMat sig, corr, ss, siginv, prod;
  explicit Evaluated(int m) : sig(m * m), corr(m * m), ss(m * m, 0.0), siginv(m * m), prod(m * m) {}
  PenBlocks blocks() { return {sig.data(), corr.data(), ss.data(), siginv.data(), prod.data()}; }
};

Evaluated evaluate(const PenSettings& s, const CovParams& cp, const ColMat& th, const ColMat& omega) {
  const int m = cp.m;
  Evaluated ev(m);
  ColMat sig = cp.sigma(th), oh(static_cast<std::size_t>(m * (m + 1) / 2)), eig(static_cast<std::size_t>(m));
  full2half(omega.data(), oh.data(), m, m);
  double ldo = 0.0;
  int nrank = 0;
  EXPECT_EQ(ginverse(oh.data(), eig.data(), ldo, s.eigzer, nrank, m, false), EigStatus::Ok);
  EXPECT_TRUE(matrix_penalty(s, m, sig.data(), omega.data(), ldo, ev.blocks()).ok());
  return ev;
}

// td00 of parameter a at th: S^-1 dS/dtheta_a (COVARM) or R^-1 dR/dtheta_a
// (CORREL, from the kernel that rewrites it).
ColMat td00_of(const PenSettings& s, const CovParams& cp, const ColMat& th, Evaluated& ev, int a) {
  const int m = cp.m;
  ColMat ds = cp.dsigma(th, a), t(static_cast<std::size_t>(m * m)), da(static_cast<std::size_t>(m * m));
  if (s.kind == PenKind::Correl) {
    correl_td00(m, ev.sig.data(), ev.ss.data(), ev.siginv.data(), ds.data(), t.data(), da.data());
    return t;
  }
  return mult(ev.siginv, ds, m);
}

}  // namespace

// ---- values --------------------------------------------------------------------

// The two-trait example: group [[30,5],[5,30]], residual [[6,1],[1,8]].
TEST(PenaltyValue, TwoTraitExample) {
  const ColMat g = {30, 5, 5, 30}, e = {6, 1, 1, 8};
  ColMat lambda(2);
  ASSERT_TRUE(canonical_eigenvalues(g.data(), e.data(), 2, 1e-8, 1e-6, lambda.data()));
  // roots of det(G - l (G + E)) = 0: 5/6 and 175/222
  EXPECT_NEAR(lambda[0], 5.0 / 6.0, 1e-12);
  EXPECT_NEAR(lambda[1], 175.0 / 222.0, 1e-12);

  // psi = 5, m = 2: penscale 1/2 (1/20 for CORREL), ffwish 8/5; CANEIG
  // (1/2) psi S with S = (ln l1 - ln l2)^2 / 2
  struct Case {
    PenKind kind;
    ColMat omega;
    double p;
  };
  const ColMat rg = {1, 1.0 / 6, 1.0 / 6, 1};
  const std::vector<Case> cases = {
      {PenKind::Covarm, {50, 10, 10, 40}, written_out(g, {50, 10, 10, 40}, 2, 5, 0.5, 1.6)},
      {PenKind::Correl, {1, 0.3, 0.3, 1}, written_out(rg, {1, 0.3, 0.3, 1}, 2, 5, 0.05, 1.6)},
      {PenKind::Caneig, {}, 0.5 * 5 * std::pow(std::log(lambda[0] / lambda[1]), 2) / 2},
  };
  EXPECT_NEAR(cases[0].p, 0.0870593, 1e-7);  // the closed form by hand
  for (const auto& c : cases) {
    PenSettings s = settings(c.kind, 5.0);
    PenWork w;
    ColMat caneig(2, -1.0);
    w.caneig = caneig.data();
    Evaluated grp(2);
    w.blocks = {PenBlocks{}, grp.blocks()};
    PenPoint pt;
    pt.lambda = lambda.data();
    pt.sigma = {nullptr, g.data()};  // the residual is not penalised
    pt.omega = c.omega.data();
    PenResult r = penalty_value(s, 2, pt, w);
    ASSERT_TRUE(r.ok()) << s.penchoice;
    EXPECT_NEAR(r.value, c.p, 1e-6) << s.penchoice;
    if (c.kind == PenKind::Caneig) {
      EXPECT_EQ(caneig, lambda);
      continue;
    }
    // the blocks left for the derivatives
    EXPECT_EQ(grp.sig, g);
    const ColMat pen = c.kind == PenKind::Correl ? ColMat{1, 1.0 / 6, 1.0 / 6, 1} : g;
    if (c.kind == PenKind::Correl) {
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(grp.corr[k], pen[k], 1e-14);
      EXPECT_NEAR(grp.ss[0], 1 / std::sqrt(30.0), 1e-14);
      EXPECT_EQ(grp.ss[1], 0.0);
    }
    const ColMat id = mult(grp.siginv, pen, 2), prod = mult(grp.siginv, c.omega, 2);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(id[k], k % 3 == 0 ? 1.0 : 0.0, 1e-12);
      EXPECT_NEAR(grp.prod[k], prod[k], 1e-12);
    }
    EXPECT_DOUBLE_EQ(w.penscale, c.kind == PenKind::Correl ? 0.05 : 0.5);
    EXPECT_DOUBLE_EQ(w.ffwish, 8.0 / 5.0);
  }
}

TEST(PenaltyValue, EdgeCases) {
  PenWork w;
  w.penscale = 7.0;
  PenPoint pt;
  const ColMat eq = {0.3, 0.3, 0.3};
  pt.lambda = eq.data();

  // no tuning factor: nothing computed, nothing changed
  PenResult r = penalty_value(settings(PenKind::Caneig, 0.0), 3, pt, w);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 0.0);
  EXPECT_EQ(w.penscale, 7.0);

  // equal eigenvalues: no spread, no penalty, whatever the factor
  for (double psi : {4.0, 1.0, 0.5}) {
    r = penalty_value(settings(PenKind::Caneig, psi), 3, pt, w);
    EXPECT_TRUE(r.ok()) << psi;
    EXPECT_EQ(r.value, 0.0) << psi;
  }

  // eigenvalues bounded before the logarithm, kept unbounded in caneig
  const ColMat out = {1.2, 0.0};
  ColMat keep(2);
  w.caneig = keep.data();
  pt.lambda = out.data();
  PenSettings s = settings(PenKind::Caneig, 2.0);
  const double d = std::log(1 - 1e-4) - std::log(1e-4);
  EXPECT_NEAR(penalty_value(s, 2, pt, w).value, 0.5 * 2.0 * d * d / 2, 1e-10);
  EXPECT_EQ(keep, out);

  // order statistics: free of the tuning factor
  s.pen_form = PenForm::Betaords;
  s.lambda_low = 0.1;
  s.lambda_upp = 0.9;
  const ColMat two = {0.7, 0.3};
  const double want = -(std::log(1 - 0.75) + std::log(0.25));  // u = 0.75, 0.25
  EXPECT_NEAR(caneig_penalty(s, 2, two.data()), want, 1e-14);
  s.ptune = 30;
  EXPECT_NEAR(caneig_penalty(s, 2, two.data()), want, 1e-14);

  // COVARM at the target: psi (1 - ff + ff ln ff) with penscale 1/m; 0 at
  // the minimum, the target over ff, and at the target itself with KLDIV
  // (rounding does not make it negative)
  const int m = 3;
  const ColMat om = testing_matrices::random_sym(m, 11, 0.5);
  double ldo = 0, tr = 0;
  logdet_trace(om, om, m, ldo, tr);
  const double psi = 4.5, ff = (psi + m + 1) / psi;
  PenSettings c = settings(PenKind::Covarm, psi);
  EXPECT_NEAR(matrix_penalty(c, m, om.data(), om.data(), ldo, {}).value, psi * (1 - ff + ff * std::log(ff)), 1e-10);
  ColMat mode = om;
  for (double& x : mode) x /= ff;
  EXPECT_NEAR(matrix_penalty(c, m, mode.data(), om.data(), ldo, {}).value, 0.0, 1e-12);
  c.kulleib = true;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const ColMat t = testing_matrices::random_sym(m, seed, 0.5);
    double ldt = 0, trt = 0;
    logdet_trace(t, t, m, ldt, trt);
    r = matrix_penalty(c, m, t.data(), t.data(), ldt, {});
    EXPECT_TRUE(r.ok()) << seed;
    EXPECT_GE(r.value, 0.0) << seed;
    EXPECT_LT(r.value, 1e-12) << seed;
  }

  // any factor above 0 has a penalty, also below the order
  const ColMat sig = testing_matrices::random_sym(m, 12, 0.8);
  for (double f : {2.9, 0.5}) {
    r = matrix_penalty(settings(PenKind::Covarm, f), m, sig.data(), om.data(), ldo, {});
    ASSERT_TRUE(r.ok()) << f;
    EXPECT_NEAR(r.value, written_out(sig, om, m, f, 1.0 / m, (f + m + 1) / f), 1e-10) << f;
    EXPECT_GT(r.value, 0.0) << f;
  }

  // CORREL: penscale 1/(10m), or 1/m with KLDIV, which also sets ff to 1
  c = settings(PenKind::Correl, 4.0);
  const ColMat cor = correlations(om, m), rs = correlations(sig, m);
  double ldc = 0;
  logdet_trace(cor, cor, m, ldc, tr);
  EXPECT_DOUBLE_EQ(pen_factors(c, m).penscale, 1.0 / 30);
  EXPECT_NEAR(matrix_penalty(c, m, sig.data(), cor.data(), ldc, {}).value,
              written_out(rs, cor, m, 4.0, 1.0 / 30, 8.0 / 4.0), 1e-10);
  c.kulleib = true;
  EXPECT_DOUBLE_EQ(pen_factors(c, m).penscale, 1.0 / 3);
  EXPECT_EQ(pen_factors(c, m).ffwish, 1.0);
  EXPECT_NEAR(matrix_penalty(c, m, sig.data(), cor.data(), ldc, {}).value, written_out(rs, cor, m, 4.0, 1.0 / 3, 1.0),
              1e-10);

  // a singular target has no minimum: the penalty can fall below 0
  const ColMat flat = {1, 0, 0, 0}, tiny = {0.5, 0, 0, 1e-3};
  PenPoint sp;
  sp.sigma = {tiny.data()};
  sp.omega = flat.data();
  PenWork sw;
  r = penalty_value(settings(PenKind::Covarm, 2.0), 2, sp, sw);
  EXPECT_EQ(r.status, PenStatus::Negative);
  EXPECT_LT(r.value, 0.0);
  EXPECT_DOUBLE_EQ(r.a, 2.5);  // ffwish, for the message

  // a matrix of the point the eigen-decomposition cannot take (a
  // covariance that is no number): a status of the point, no stop
  const ColMat lost = {30, std::nan(""), std::nan(""), 30}, target = {50, 10, 10, 40}, e = {6, 1, 1, 8};
  sp.sigma = {lost.data()};
  sp.omega = target.data();
  r = penalty_value(settings(PenKind::Covarm, 2.0), 2, sp, sw);
  EXPECT_EQ(r.status, PenStatus::NoDecomposition);
  ColMat lam(2);
  EXPECT_FALSE(canonical_eigenvalues(lost.data(), e.data(), 2, 1e-8, 1e-6, lam.data()));
}

// A trait in units u: the penalised matrix and the target become D S D and
// D W D (D = diag(u); a correlation target stays), and the penalty stays
// as it is: ln|S| - ln|W| and tr(S^-1 W) do not change.  The inverse is
// that of D S D and the product that of the two rescaled matrices, so
// that the derivative terms rescale with them.  Variances of 1e-6 and
// below (a trait in units 1e-3) are the case the generalised inverse with
// its absolute tolerance took for zeros.
TEST(PenaltyValue, TraitsInOtherUnits) {
  const int m = 3;
  const ColMat sig = testing_matrices::random_sym(m, 12, 0.8), om = testing_matrices::random_sym(m, 11, 0.5);
  const ColMat units[] = {{1, 1, 1}, {1e-3, 1e-3, 1e-3}, {1, 1e-3, 1e-5}, {1e3, 1, 1e-4}, {1e-6, 1e2, 1}};
  for (const PenKind kind : {PenKind::Covarm, PenKind::Correl}) {
    const bool correl = kind == PenKind::Correl;
    const PenSettings s = settings(kind, 5.0);
    const PenFactors f = pen_factors(s, m);
    const ColMat w1 = correl ? correlations(om, m) : om;
    const double want = written_out(correl ? correlations(sig, m) : sig, w1, m, 5.0, f.penscale, f.ffwish);
    for (const ColMat& u : units) {
      const std::string what = std::string(s.penchoice) + " units " + std::to_string(u[0]) + " " + std::to_string(u[1]) + " " +
                               std::to_string(u[2]);
      ColMat su = sig, wu = w1;
      for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= m; ++j) {
          el(su, i, j, m) *= u[static_cast<std::size_t>(i - 1)] * u[static_cast<std::size_t>(j - 1)];
          if (!correl) el(wu, i, j, m) *= u[static_cast<std::size_t>(i - 1)] * u[static_cast<std::size_t>(j - 1)];
        }
      PenPoint pt;
      pt.sigma = {su.data()};
      pt.omega = wu.data();
      PenWork w;
      Evaluated ev(m);
      w.blocks = {ev.blocks()};
      const PenResult r = penalty_value(s, m, pt, w);
      ASSERT_TRUE(r.ok()) << what;
      expect_rel(r.value, want, 1e-9, what);
      // the inverse of D S D and the product (D S D)^-1 D W D, carried back
      // to units 1: D (D S D)^-1 D is S^-1 and D (D S D)^-1 D W the
      // product of units 1, so S times either gives I and W (for CORREL
      // the correlations, which stay as they are)
      ColMat inv1 = ev.siginv, prod1 = ev.prod;
      for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= m; ++j) {
          const double di = correl ? 1.0 : u[static_cast<std::size_t>(i - 1)], dj = correl ? 1.0 : u[static_cast<std::size_t>(j - 1)];
          el(inv1, i, j, m) *= di * dj;
          el(prod1, i, j, m) *= di / dj;
        }
      const ColMat pen1 = correl ? correlations(sig, m) : sig;
      const ColMat id = mult(pen1, inv1, m), back = mult(pen1, prod1, m);
      for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= m; ++j) {
          EXPECT_NEAR(el(id, i, j, m), i == j ? 1.0 : 0.0, 1e-9) << what << " S S^-1 " << i << j;
          EXPECT_NEAR(el(back, i, j, m), el(w1, i, j, m), 1e-9) << what << " S (S^-1 W) " << i << j;
        }
    }
  }
}

TEST(PenaltySmall, LogGammaDensityCorrelations) {
  EXPECT_EQ(ddlgama(1.0), 0.0);
  EXPECT_EQ(ddlgama(2.0), 0.0);
  EXPECT_DOUBLE_EQ(ddlgama(0.5), 0.5 * std::log(std::numbers::pi));
  EXPECT_EQ(ddlgama(0.0), 1.79e308);
  EXPECT_EQ(ddlgama(-1.0), 1.79e308);
  EXPECT_EQ(ddlgama(1e-17), -std::log(1e-17));
  EXPECT_NEAR(ddlgama(10.0), std::log(362880.0), 1e-12);

  // the lower triangle is the source
  ColMat cc = {4, 2, 99, 9};
  EXPECT_TRUE(cov2cor(cc.data(), 2, 2).ok());
  EXPECT_EQ(cc, (ColMat{1, 1.0 / 3, 1.0 / 3, 1}));
  // a leading block of a larger array; the rest untouched
  ColMat big = {4, 2, 7, 2, 9, 7, 7, 7, 7};
  EXPECT_TRUE(cov2cor(big.data(), 2, 3).ok());
  EXPECT_EQ(big, (ColMat{1, 1.0 / 3, 7, 1.0 / 3, 1, 7, 7, 7, 7}));
  ColMat zero = {4, 0, 0, 0, 0, 0, 0, 0, 3};
  PenResult r = cov2cor(zero.data(), 3, 3);
  EXPECT_EQ(r.status, PenStatus::ZeroVariance);
  EXPECT_EQ(r.i, 1);
  EXPECT_EQ(r.j, 2);
  EXPECT_EQ(r.b, 0.0);
  ColMat negative = {4, 1, 1, -2};
  r = cov2cor(negative.data(), 2, 2);
  EXPECT_EQ(r.status, PenStatus::ZeroVariance);
  EXPECT_EQ(r.b, -2.0);
  // variances of any size, as of traits in small units: the correlations
  // of the matrix in units 1
  for (const double u : {1e-3, 1e-6, 1e-12, 1e6}) {
    ColMat small = {4 * u * u, 2 * u * u, 99, 9 * u * u};
    ASSERT_TRUE(cov2cor(small.data(), 2, 2).ok()) << u;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(small[static_cast<std::size_t>(k)], (ColMat{1, 1.0 / 3, 1.0 / 3, 1})[static_cast<std::size_t>(k)], 1e-15) << u;
  }
}

// ---- first derivatives -----------------------------------------------------------

TEST(PenaltyDer1, TwoEigenvaluesOnTheLogScale) {
  PenSettings s = settings(PenKind::Caneig, 2.0);
  const ColMat lambda = {0.2, 0.8};
  ColMat d(2);
  ASSERT_TRUE(caneig_der1(s, 2, pen_factors(s, 2).penscale, lambda.data(), d.data()).ok());
  EXPECT_NEAR(d[0], -1.3863, 5e-5);
  EXPECT_NEAR(d[1], 1.3863, 5e-5);
}

namespace {

struct CanCase {
  PenForm pen;
  CanForm can;
  bool both;
};

const std::vector<CanCase> kCanCases = {
    {PenForm::Original, CanForm::Original, false}, {PenForm::Original, CanForm::Logarith, false},
    {PenForm::Original, CanForm::Logistic, false}, {PenForm::Logarith, CanForm::Original, false},
    {PenForm::Logarith, CanForm::Logarith, false}, {PenForm::Logarith, CanForm::Logistic, false},
    {PenForm::Logarith, CanForm::Original, true},  {PenForm::Logarith, CanForm::Logarith, true},
    {PenForm::Betaords, CanForm::Original, false},
};

double lambda_of(CanForm c, double th) {
  return c == CanForm::Original ? th : c == CanForm::Logarith ? std::exp(th) : 1 / (1 + std::exp(-th));
}
double theta_of(CanForm c, double l) {
  return c == CanForm::Original ? l : c == CanForm::Logarith ? std::log(l) : std::log(l / (1 - l));
}

// The spread S of the penalised transforms, from unbounded eigenvalues.
double spread(const PenSettings& s, const ColMat& lam) {
  auto sum_sq = [&](auto fx) {
    double mean = 0, sum = 0;
    for (double l : lam) mean += fx(l) / static_cast<double>(lam.size());
    for (double l : lam) sum += (fx(l) - mean) * (fx(l) - mean);
    return sum;
  };
  double sp = s.pen_form == PenForm::Original ? sum_sq([](double l) { return l; })
                                              : sum_sq([](double l) { return std::log(l); });
  if (s.bothlogs) sp += sum_sq([](double l) { return std::log(1 - l); });
  return sp;
}

const ColMat kLambdas = {0.71, 0.45, 0.18};

PenSettings can_settings(const CanCase& cc) {
  PenSettings s = settings(PenKind::Caneig, 3.0);
  s.pen_form = cc.pen;
  s.can_form = cc.can;
  s.bothlogs = cc.both;
  s.lambda_low = 0.05;
  s.lambda_upp = 0.95;
  return s;
}

}  // namespace

namespace {

// The eigenvalues with parameters i and j moved by a and b on their scale.
ColMat moved(const ColMat& lam, CanForm c, int i, double a, int j, double b) {
  ColMat l = lam;
  l[i] = lambda_of(c, theta_of(c, l[i]) + a);
  l[j] = lambda_of(c, theta_of(c, l[j]) + b);
  return l;
}

constexpr double kH2 = 1e-4;  // step of the second differences of a value

// Second difference of f by parameters i and j, steps hi and hj.
double second_difference(const std::function<double(int, double, int, double)>& f, int i, double hi, int j,
                         double hj) {
  return (f(i, hi, j, hj) - f(i, hi, j, -hj) - f(i, -hi, j, hj) + f(i, -hi, j, -hj)) / (4 * hi * hj);
}

}  // namespace

// The eigenvalue penalty is penscale psi S (P of the order statistics),
// and every first-derivative term is the derivative of that value by the
// parameter on its scale.
TEST(PenaltyDer1, EigenvalueTermsAreCentralDifferencesOfTheValue) {
  for (const auto& cc : kCanCases)
    for (int m = 1; m <= 3; ++m) {
      const PenSettings s = can_settings(cc);
      const double penscale = pen_factors(s, m).penscale;
      ColMat lam(kLambdas.begin(), kLambdas.begin() + m), d(static_cast<std::size_t>(m));
      const std::string what =
          "forms " + std::to_string(int(cc.pen)) + "/" + std::to_string(int(cc.can)) + " m " + std::to_string(m);
      if (cc.pen != PenForm::Betaords)
        expect_rel(caneig_penalty(s, m, lam.data()), penscale * s.ptune * spread(s, lam), 1e-14, what);
      ASSERT_TRUE(caneig_der1(s, m, penscale, lam.data(), d.data()).ok());
      for (int i = 0; i < m; ++i) {
        const ColMat up = moved(lam, cc.can, i, kH, i, 0), dn = moved(lam, cc.can, i, -kH, i, 0);
        expect_rel(d[i], (caneig_penalty(s, m, up.data()) - caneig_penalty(s, m, dn.data())) / (2 * kH), 1e-6,
                   what + " i " + std::to_string(i + 1));
      }
    }
}

TEST(PenaltyDer1, NotAvailableCombinations) {
  PenSettings s = settings(PenKind::Caneig, 3.0);
  ColMat d(2);
  const ColMat lam = {0.4, 0.2};
  s.pen_form = PenForm::Betaords;
  s.can_form = CanForm::Logarith;
  EXPECT_EQ(caneig_der1(s, 2, 0.5, lam.data(), d.data()).status, PenStatus::NotYet);
  s.pen_form = PenForm::Logarith;
  s.can_form = CanForm::Logistic;
  s.bothlogs = true;
  PenResult r = caneig_der1(s, 2, 0.5, lam.data(), d.data());
  EXPECT_EQ(r.status, PenStatus::NotYet);
  EXPECT_TRUE(r.flag);
}

namespace {

struct MatCase {
  PenKind kind;
  bool chol;
  bool kulleib;
};

const std::vector<MatCase> kMatCases = {
    {PenKind::Covarm, false, false}, {PenKind::Covarm, true, false}, {PenKind::Covarm, false, true},
    {PenKind::Covarm, true, true},   {PenKind::Correl, false, false}, {PenKind::Correl, false, true}, {PenKind::Correl, true, false},
};

std::string label(const MatCase& c, int m) {
  return std::string(c.kind == PenKind::Correl ? "CORREL" : "COVARM") + (c.chol ? " Cholesky" : " Variance") +
         (c.kulleib ? " KLDIV" : "") + " m " + std::to_string(m);
}

ColMat case_sigma(int m) {
  ColMat sigma = testing_matrices::random_sym(m, 100 + m, 0.8);
  for (auto& x : sigma) x *= 3.0;
  return sigma;
}

// A case of order m: settings, factors, the target (a correlation matrix
// for CORREL) and the parameters of Sigma.
struct MatSetup {
  PenSettings s;
  PenFactors f;
  ColMat omega;
  CovParams cp;
  MatSetup(const MatCase& c, int m)
      : s(settings(c.kind, 4.5)), omega(testing_matrices::random_sym(m, 200 + m, 1.0)), cp(case_sigma(m), m, c.chol) {
    s.kulleib = c.kulleib;
    f = pen_factors(s, m);
    if (c.kind == PenKind::Correl) omega = correlations(omega, m);
  }
};

}  // namespace

namespace {

// The value of a matrix penalty at the parameters th of Sigma, with
// ln|Omega| from the test's own factor.
double value_at(const MatSetup& setup, const ColMat& th) {
  const int m = setup.cp.m;
  double ldo = 0, tr = 0;
  logdet_trace(setup.omega, setup.omega, m, ldo, tr);
  const ColMat sg = setup.cp.sigma(th);
  const PenResult r = matrix_penalty(setup.s, m, sg.data(), setup.omega.data(), ldo, {});
  EXPECT_TRUE(r.ok());
  return r.value;
}

}  // namespace

// Every matrix term is the derivative of the value, which is penscale psi
// [ffwish ln|S| + tr(S^-1 Omega)] less its minimum.
TEST(PenaltyDer1, MatrixTermsAreCentralDifferencesOfTheValue) {
  for (const auto& mc : kMatCases)
    for (int m = 1; m <= 3; ++m) {
      const MatSetup setup(mc, m);
      const auto& [s, f, omega, cp] = setup;
      ColMat pen = cp.sigma(cp.theta);
      if (mc.kind == PenKind::Correl) pen = correlations(pen, m);
      expect_rel(value_at(setup, cp.theta), written_out(pen, omega, m, s.ptune, f.penscale, f.ffwish), 1e-10,
                 label(mc, m));
      Evaluated ev = evaluate(s, cp, cp.theta, omega);
      for (int a = 0; a < cp.n(); ++a) {
        ColMat t = td00_of(s, cp, cp.theta, ev, a);
        ColMat up = cp.theta, dn = cp.theta;
        up[a] += kH;
        dn[a] -= kH;
        expect_rel(matrix_der1(f, m, m, t.data(), ev.prod.data()), (value_at(setup, up) - value_at(setup, dn)) / (2 * kH),
                   1e-6, label(mc, m) + " parameter " + std::to_string(a + 1));
      }
    }
}

TEST(PenaltyDer1, MatrixAtTheTarget) {
  // Sigma = Omega: the term is penscale psi (ffwish - 1) tr(td00)
  const int m = 2;
  const ColMat om = {5, 1, 1, 4};
  PenSettings s = settings(PenKind::Covarm, 3.0);
  const CovParams cp(om, m, false);
  Evaluated ev = evaluate(s, cp, cp.theta, om);
  for (int a = 0; a < cp.n(); ++a) {
    ColMat t = td00_of(s, cp, cp.theta, ev, a);
    const double tr = t[0] + t[3];
    EXPECT_NEAR(matrix_der1(pen_factors(s, m), m, m, t.data(), ev.prod.data()), 0.5 * (m + 1) * tr, 1e-12);
    s.kulleib = true;
    EXPECT_NEAR(matrix_der1(pen_factors(s, m), m, m, t.data(), ev.prod.data()), 0.0, 1e-12);
    s.kulleib = false;
  }
}

// ---- second derivatives -------------------------------------------------------------

// Every eigenvalue AI term is the second derivative of the value.
TEST(PenaltyDer2, EigenvalueTermsAreSecondDifferencesOfTheValue) {
  for (const auto& cc : kCanCases)
    for (int m = 1; m <= 3; ++m) {
      const PenSettings s = can_settings(cc);
      ColMat lam(kLambdas.begin(), kLambdas.begin() + m), h(static_cast<std::size_t>(m * (m + 1) / 2));
      ASSERT_TRUE(caneig_der2(s, m, lam.data(), h.data()).ok());
      auto value = [&](int i, double a, int j, double b) {
        const ColMat l = moved(lam, cc.can, i, a, j, b);
        return caneig_penalty(s, m, l.data());
      };
      for (int i = 0; i < m; ++i)
        for (int j = i; j < m; ++j)
          expect_rel(h[ihmssf(i + 1, j + 1, m) - 1], second_difference(value, i, kH2, j, kH2), 1e-5,
                     "forms " + std::to_string(int(cc.pen)) + "/" + std::to_string(int(cc.can)) + " m " +
                         std::to_string(m) + " (" + std::to_string(i + 1) + "," + std::to_string(j + 1) + ")");
    }
}

TEST(PenaltyDer2, OrderStatisticsOnTheLogScale) {
  // eigenvalues within (0, 1): P = -sum[(i-1) theta_i + (m-i) ln(1 - e^theta_i)]
  PenSettings s = settings(PenKind::Caneig, 3.0);
  s.pen_form = PenForm::Betaords;
  s.can_form = CanForm::Logarith;
  s.lambda_low = 0.0;
  s.lambda_upp = 1.0;
  const int m = 3;
  ColMat lam(kLambdas), h(6);
  ASSERT_TRUE(caneig_der2(s, m, lam.data(), h.data()).ok());
  for (int i = 1; i <= m; ++i) {
    auto g = [&](double th) { return -(i - 1) + (m - i) * std::exp(th) / (1 - std::exp(th)); };
    const double th = std::log(lam[i - 1]);
    expect_rel(h[ihmii(i, m) - 1], (g(th + kH) - g(th - kH)) / (2 * kH), 1e-6, "i " + std::to_string(i));
  }
  EXPECT_EQ(h[1], 0.0);
  // same scales: constants free of the eigenvalues, 2 penscale psi
  // (1 - 1/m) and -2 penscale psi / m
  s.pen_form = PenForm::Logarith;
  ASSERT_TRUE(caneig_der2(s, m, lam.data(), h.data()).ok());
  EXPECT_NEAR(h[0], 2 * 3.0 / 3 * (1 - 1.0 / 3), 1e-14);
  EXPECT_NEAR(h[1], -2 * 3.0 / 3 / 3, 1e-14);
  s.bothlogs = true;
  s.can_form = CanForm::Logistic;
  EXPECT_EQ(caneig_der2(s, m, lam.data(), h.data()).status, PenStatus::NotYet);
}

// Every matrix AI term is the second derivative of the value.
TEST(PenaltyDer2, MatrixTermsAreSecondDifferencesOfTheValue) {
  for (const auto& mc : kMatCases)
    for (int m = 1; m <= 3; ++m) {
      const MatSetup setup(mc, m);
      const auto& [s, f, omega, cp] = setup;
      auto value = [&, &cp = cp](int a, double ha, int b, double hb) {
        ColMat th = cp.theta;
        th[static_cast<std::size_t>(a)] += ha;
        th[static_cast<std::size_t>(b)] += hb;
        return value_at(setup, th);
      };
      Evaluated ev = evaluate(s, cp, cp.theta, omega);
      const auto mm = static_cast<std::size_t>(m * m);
      for (int a = 0; a < cp.n(); ++a)
        for (int b = a; b < cp.n(); ++b) {
          ColMat ua = cp.dmat(a), ub = cp.dmat(b), s2(mm), ta, tb;
          ASSERT_TRUE(get_d2sigma(cp.form(), false, m, ua.data(), ub.data(), s2.data()).ok());
          if (mc.kind == PenKind::Correl) {
            ColMat da(mm), db(mm), h(mm);
            ta = tb = ColMat(mm);
            ColMat sa = cp.dsigma(cp.theta, a), sb = cp.dsigma(cp.theta, b);
            correl_td00(m, ev.sig.data(), ev.ss.data(), ev.siginv.data(), sa.data(), ta.data(), da.data());
            correl_td00(m, ev.sig.data(), ev.ss.data(), ev.siginv.data(), sb.data(), tb.data(), db.data());
            get_d2corr(m, ev.sig.data(), ev.ss.data(), sa.data(), sb.data(), da.data(), db.data(), s2.data(), h.data());
            for (int q = 1; q <= m; ++q) EXPECT_NEAR(h[static_cast<std::size_t>((q - 1) * (m + 1))], 0.0, 1e-12);
            s2 = h;
          } else {
            ta = td00_of(s, cp, cp.theta, ev, a);
            tb = td00_of(s, cp, cp.theta, ev, b);
          }
          const double ha = kH2 * std::max(1.0, std::fabs(cp.theta[static_cast<std::size_t>(a)]));
          const double hb = kH2 * std::max(1.0, std::fabs(cp.theta[static_cast<std::size_t>(b)]));
          expect_rel(matrix_der2(f, m, ev.siginv.data(), ev.prod.data(), ta.data(), tb.data(), s2.data()),
                     second_difference(value, a, ha, b, hb), 1e-5,
                     label(mc, m) + " pair " + std::to_string(a + 1) + "," + std::to_string(b + 1));
        }
    }
}

TEST(PenaltyDer2, DerivativesOfSigmaByForm) {
  const ColMat u = {1, 0, 0, 0}, v = {0, 1, 0, 0};
  ColMat h(4, 9.0);
  EXPECT_TRUE(get_d2sigma(ParForm::Original, false, 2, u.data(), v.data(), h.data()).ok());
  EXPECT_EQ(h, ColMat(4, 0.0));
  EXPECT_TRUE(get_d2sigma(ParForm::Cholesky, false, 2, u.data(), v.data(), h.data()).ok());
  EXPECT_EQ(h, (ColMat{0, 1, 1, 0}));
  EXPECT_EQ(get_d2sigma(ParForm::Cholesky, true, 2, u.data(), v.data(), h.data()).status, PenStatus::LogDiagonals);
  PenResult r = get_d2sigma(ParForm::CanonDec, false, 2, u.data(), v.data(), h.data());
  EXPECT_EQ(r.status, PenStatus::BadForm);
  EXPECT_EQ(r.text, "CanonDec");
  // first derivatives: of L L' by L(2,1) with L = [[2,0],[1,3]]
  const ColMat l = {2, 1, 0, 3};
  EXPECT_TRUE(get_d1sigma(ParForm::Cholesky, 2, l.data(), v.data(), h.data()).ok());
  EXPECT_EQ(h, (ColMat{0, 2, 2, 2}));
  EXPECT_TRUE(get_d1sigma(ParForm::Variance, 2, l.data(), v.data(), h.data()).ok());
  EXPECT_EQ(h, v);
}

// ---- orders, target check and messages -------------------------------------------------

namespace {

struct Stopped {
  int status = -1;
  std::string screen;
};

Stopped run_stage(const std::function<void()>& fn) {
  Stopped res;
  ::testing::internal::CaptureStdout();
  try {
    fn();
    res.status = 0;
  } catch (const Stop& s) {
    res.status = s.status;
  }
  io::close_all_units();
  res.screen = ::testing::internal::GetCapturedStdout();
  return res;
}

class PenaltyStage : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    options.batchrun = true;
  }
};

}  // namespace

TEST_F(PenaltyStage, MatrixOfAnotherOrderIsRefusedByName) {
  const int kkfit[] = {2, 2, 3};
  const int pen[] = {1, 2, 0};
  EXPECT_TRUE(check_pen_orders(2, kkfit, pen, false).ok());
  const int pen2[] = {1, 2, 3};
  PenResult r = check_pen_orders(2, kkfit, pen2, false);
  ASSERT_EQ(r.status, PenStatus::OrderMismatch);
  EXPECT_EQ(r.i, 2);
  EXPECT_EQ(r.j, 3);
  // the residual of a random regression model is never penalised
  const int kk3[] = {4, 2, 2};
  EXPECT_TRUE(check_pen_orders(2, kk3, pen2, true).ok());
  EXPECT_FALSE(check_pen_orders(2, kk3, pen2, false).ok());

  model.krandom.alloc("krandom", 0, 2);
  model.krandom(0) = "residual";
  model.krandom(1) = "group";
  model.krandom(2) = "litter";
  Stopped st = run_stage([&] { penalty_stop(r, settings(PenKind::Covarm, 5)); });
  EXPECT_EQ(st.status, 1);
  EXPECT_NE(st.screen.find("matrix \"litter\" has order 3"), std::string::npos) << st.screen;
}

TEST_F(PenaltyStage, TargetCheck) {
  // Eigenvalues of the target scaled to a unit diagonal, as a trait in
  // other units leaves them: 2 - 2e-6, 2e-6 and -1 for traits 1 and 2
  // correlated at 1 - 2e-6 and a negative variance, whatever the units.
  // The small one is listed before the negative stops, with the smallest
  // eigenvalue of the target as given.
  for (const ColMat& u : {ColMat{1, 1, 1}, ColMat{1e-3, 1e-3, 1e-3}, ColMat{1e2, 1e-4, 1}}) {
    const double r = 1 - 2e-6;
    TargetCheck c =
        pentarget_check(ColMat{u[0] * u[0], r * u[0] * u[1], 0, u[1] * u[1], 0, -0.1 * u[2] * u[2]}.data(), 3, false, 1e-8, 1e-6);
    ASSERT_EQ(c.small.size(), 1u) << u[0] << " " << u[1];
    EXPECT_EQ(c.small[0].first, 2);
    EXPECT_NEAR(c.small[0].second, 2e-6, 1e-12);
    EXPECT_EQ(c.result.status, PenStatus::NegativeEigen);
    EXPECT_NEAR(c.result.a, -0.1 * u[2] * u[2], 1e-15);
  }
  // traits in units apart, uncorrelated or correlated, are no small
  // eigenvalue: diag(1, 4e-6) is the identity in other units
  EXPECT_TRUE(pentarget_check(ColMat{1, 0, 4e-6}.data(), 2, false, 1e-8, 1e-6).small.empty());
  EXPECT_TRUE(pentarget_check(ColMat{4e-8, 5e-8, 0, 1e-6, 0, 1e-10}.data(), 3, false, 1e-8, 1e-6).small.empty());
  // a correlation beyond 1
  EXPECT_EQ(pentarget_check(ColMat{1, 2, 1}.data(), 2, false, 1e-8, 1e-6).result.status, PenStatus::NegativeEigen);
  // singular: an eigenvalue of the correlations within eigzer of 0 (1 -
  // r for two traits), whatever the units; 2e-6 is only small
  for (const double u : {1.0, 1e-4, 1e3})
    for (const double r : {1.0, 1 - 5e-7, 1 + 5e-7}) {
      TargetCheck t = pentarget_check(ColMat{u * u, r * u * 2 * u, 4 * u * u}.data(), 2, false, 1e-8, 1e-6);
      EXPECT_EQ(t.result.status, PenStatus::Singular) << u << " " << r;
      EXPECT_NEAR(t.result.a, 1 - r, 1e-12) << u << " " << r;
    }
  EXPECT_TRUE(pentarget_check(ColMat{1, 1 - 2e-6, 1}.data(), 2, false, 1e-8, 1e-6).result.ok());
  // CORREL: within eigzer of a unit diagonal
  EXPECT_TRUE(pentarget_check(ColMat{1.0000005, 0.3, 1}.data(), 2, true, 1e-8, 1e-6).result.ok());
  TargetCheck c = pentarget_check(ColMat{1.00001, 0.3, 1}.data(), 2, true, 1e-8, 1e-6);
  EXPECT_EQ(c.result.status, PenStatus::NotCorrelation);
  EXPECT_EQ(c.result.i, 1);
  EXPECT_TRUE(pentarget_check(ColMat{1.00001, 0.3, 1}.data(), 2, false, 1e-8, 1e-6).result.ok());

  // the stage form: messages and stops
  numbers.mfit = 2;
  penalties.penchoice = "COVARM";
  Stopped st = run_stage([] { check_pentarget(ColMat{1, 2, 1}.data()); });
  EXPECT_EQ(st.status, 1);
  EXPECT_NE(st.screen.find("Error: Negative eigenvalue(s) in shrinkage target matrix"), std::string::npos);
  EXPECT_NE(st.screen.find("specified the UPPER triangle  of the matrix"), std::string::npos);
  penalties.penchoice = "CORREL";
  st = run_stage([] { check_pentarget(ColMat{1.00001, 0.3, 1}.data()); });
  EXPECT_EQ(st.status, 1);
  EXPECT_NE(st.screen.find("shrinkage target is not a correlation matrix"), std::string::npos);
  penalties.penchoice = "COVARM";
  st = run_stage([] { check_pentarget(ColMat{1e-6, 1e-6 * (1 - 4e-6), 1e-6}.data()); });
  EXPECT_EQ(st.status, 0) << st.screen;
  EXPECT_NE(st.screen.find("eigenvalue no. 2"), std::string::npos) << st.screen;
  EXPECT_NE(st.screen.find("Proceed with CAUTION"), std::string::npos);
  st = run_stage([] { check_pentarget(ColMat{1e-6, 0.5e-6, 1e-6}.data()); });
  EXPECT_EQ(st.status, 0) << st.screen;
  EXPECT_EQ(st.screen.find("eigenvalue no."), std::string::npos) << st.screen;
}

TEST_F(PenaltyStage, StopMessages) {
  struct Case {
    PenResult r;
    std::string text;
  };
  auto res = [](PenStatus st, double a, double b, int i = 0, int j = 0, bool flag = false) {
    PenResult r;
    r.status = st;
    r.a = a;
    r.b = b;
    r.i = i;
    r.j = j;
    r.flag = flag;
    return r;
  };
  const std::vector<Case> cases = {
      {res(PenStatus::Negative, 1.6, 0), "Penalty on likelihood is negative CANEIG"},
      {res(PenStatus::Negative, 1.6, 0), "KLDIV= F"},
      {res(PenStatus::Negative, 1.6, 0), "try larger factor or KLDIV option"},
      {res(PenStatus::DfBelowOrder, 1.5, 2), "get_logiwd: DF < nq 1.5"},
      {res(PenStatus::ZeroVariance, 4, 0, 1, 2), "\"COV2COR\": Error calculating correlation matrix"},
      {res(PenStatus::ZeroVariance, 4, 0, 1, 2), "Variance zero or negative? 1 2 4"},
      {res(PenStatus::NotYet, 0, 0, 0, 0, true), "both penalties; logistic param"},
      {res(PenStatus::LogDiagonals, 0, 0), "penal 2nd der.logdiagonals"},
  };
  for (const auto& c : cases) {
    Stopped st = run_stage([&] { penalty_stop(c.r, settings(PenKind::Caneig, 0.5)); });
    EXPECT_EQ(st.status, 1);
    EXPECT_NE(st.screen.find(c.text), std::string::npos) << st.screen;
  }
}

}  // namespace zl::testing
