// Modified Cholesky Newton steps.  Reference steps come from LAPACK solves;
// factors are checked by multiplying them out.
#include "dense/modchol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "maximise/newton.h"
#include "state/derivs.h"
#include "state/options.h"
#include "state/reset.h"
#include "test_matrices.h"

extern "C" {
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb, int* info);
}

namespace zl {
namespace {

using Vec = std::vector<double>;

const double kEps = std::ldexp(1.0, -52);

class ModChol : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }

  // Loads derivs with the full symmetric matrix m (n x n), gradient g and
  // the free positions vix among nparm parameters.
  static void load(const Vec& m, const Vec& g, const std::vector<int>& vix, int nparm) {
    const int n = static_cast<int>(g.size());
    derivs.nparm2 = n;
    derivs.hess.alloc("hess", 1, static_cast<std::int64_t>(nparm) * (nparm + 1) / 2, -77.0);
    full2half(m.data(), derivs.hess.ptr(1), n, n);
    derivs.grad.alloc("grad", 1, nparm, -77.0);
    for (int i = 0; i < n; ++i) derivs.grad(i + 1) = g[static_cast<std::size_t>(i)];
    derivs.vixpos.alloc("vixpos", 1, nparm);
    for (int i = 0; i < n; ++i) derivs.vixpos(i + 1) = vix[static_cast<std::size_t>(i)];
    derivs.newtsteps.alloc("newtsteps", 1, nparm, 123.0);
  }
};

using testing_matrices::random_sym;

Vec lapack_solve(Vec m, Vec g) {
  int n = static_cast<int>(g.size()), one = 1, info = 0;
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  dgesv_(&n, &one, m.data(), &n, ipiv.data(), g.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return g;
}

// The damping rule, written out independently for the reference step.
Vec damped(Vec x) {
  std::size_t imax = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[imax])) imax = i;
  double rest = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (i != imax && std::fabs(x[i]) > rest) rest = std::fabs(x[i]);
  if (std::fabs(x[imax]) > 25 * rest) x[imax] *= 0.8;
  return x;
}

// D = L L' - P'MP for the factor in the lower triangle of a.
Vec added(const Vec& a, const std::vector<int>& p, const Vec& m, int n) {
  Vec d(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k <= std::min(i, j); ++k) s += a[i + k * n] * a[j + k * n];
      d[i + j * n] = s - m[(p[i] - 1) + (p[j] - 1) * n];
    }
  return d;
}

struct Factored {
  Vec a;
  std::vector<int> p;
  double mxadd;
};

Factored factor(const Vec& m, int n, double expo) {
  Factored f{m, std::vector<int>(static_cast<std::size_t>(n)), expo};
  for (int i = 0; i < n; ++i)  // only the lower triangle may be used
    for (int j = i + 1; j < n; ++j) f.a[i + j * n] = 1e300;
  modchl(n, n, f.a.data(), f.p.data(), f.mxadd);
  return f;
}

TEST_F(ModChol, PositiveDefiniteNeedsNoAddition) {
  const int n = 8;
  Vec m = random_sym(n, 21, 1.0);
  Factored f = factor(m, n, 0.5);
  EXPECT_EQ(f.mxadd, 0.0);
  Vec d = added(f.a, f.p, m, n);
  for (double v : d) EXPECT_NEAR(v, 0.0, 1e-12);
  std::vector<int> sorted = f.p;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i + 1);

  // the Newton step through derivs, free parameters scattered among 11
  Vec g = {0.3, -1.2, 0.8, 2.0, -0.4, 0.1, 1.5, -0.7};
  std::vector<int> vix = {2, 3, 5, 6, 7, 8, 10, 11};
  load(m, g, vix, 11);
  double tau = -1;
  eskow_modchol(tau);
  EXPECT_EQ(tau, 0.0);
  Vec ref = damped(lapack_solve(m, g));
  Vec want(11, 0.0);
  for (int i = 0; i < n; ++i) want[vix[i] - 1] = ref[i];
  for (int k = 1; k <= 11; ++k) EXPECT_NEAR(derivs.newtsteps(k), want[k - 1], 1e-10) << k;

  // the partial factorisation factors everything of this matrix
  derivs.newtsteps.fill(5.0);
  ::testing::internal::CaptureStdout();
  forsgren_parchol(tau);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " forsgren 8 8\n");
  EXPECT_EQ(tau, 0.0);
  for (int k = 1; k <= 11; ++k) EXPECT_NEAR(derivs.newtsteps(k), want[k - 1], 1e-10) << k;
}

TEST_F(ModChol, IndefiniteGetsNonNegativeAdditions) {
  const int n = 8;
  for (unsigned seed : {1u, 2u, 3u}) {
    Vec m = random_sym(n, seed, -2.5);  // several negative eigenvalues
    m[3 + 3 * n] = -4.0;                // and a negative diagonal: phase 2 from the outset
    Factored f = factor(m, n, 0.5);
    Vec d = added(f.a, f.p, m, n);
    double emax = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        if (i != j) {
          EXPECT_NEAR(d[i + j * n], 0.0, 1e-11);
        } else {
          EXPECT_GE(d[i + i * n], -1e-11);
          emax = std::max(emax, d[i + i * n]);
        }
      }
    EXPECT_GT(f.mxadd, 0.0);
    EXPECT_NEAR(f.mxadd, emax, 1e-10);
    for (int i = 0; i < n; ++i) EXPECT_GT(f.a[i + i * n], 0.0);

    // the step solves the modified system
    Vec g(n);
    for (int i = 0; i < n; ++i) g[i] = 1.0 - 0.3 * i;
    std::vector<int> vix(n);
    for (int i = 0; i < n; ++i) vix[i] = i + 1;
    load(m, g, vix, n);
    double tau = 0;
    eskow_modchol(tau);
    EXPECT_EQ(tau, f.mxadd);
    Vec mod = m;
    for (int k = 0; k < n; ++k) mod[(f.p[k] - 1) * (n + 1)] += d[k * (n + 1)];
    Vec ref = damped(lapack_solve(mod, g));
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(std::isfinite(derivs.newtsteps(i + 1)));
      EXPECT_NEAR(derivs.newtsteps(i + 1), ref[i], 1e-8 * (1 + std::fabs(ref[i])));
    }
  }
}

// The order-1 case and the degenerate zero matrices: the added amount is
// tau2 = eps^0.5 (eps^0.6 in reduced-rank analyses), never a zero pivot.
TEST_F(ModChol, ZeroMatricesAddTau2) {
  for (bool principal : {false, true}) {
    options.principal = principal;
    const double tau2 = std::pow(kEps, principal ? 0.6 : 0.5);
    load({0.0}, {3.0}, {2}, 2);
    double tau = 0;
    eskow_modchol(tau);
    EXPECT_DOUBLE_EQ(tau, tau2);
    EXPECT_EQ(derivs.newtsteps(1), 0.0);
    EXPECT_DOUBLE_EQ(derivs.newtsteps(2), 0.8 * 3.0 / tau2);

    for (int n : {2, 3, 5}) {
      Vec zero(static_cast<std::size_t>(n * n), 0.0);
      Factored f = factor(zero, n, principal ? 0.6 : 0.5);
      EXPECT_DOUBLE_EQ(f.mxadd, tau2);
      for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(f.a[i + i * n], std::sqrt(tau2));
      Vec g(static_cast<std::size_t>(n), 1.0);
      g[0] = 2.0;
      std::vector<int> vix(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) vix[i] = i + 1;
      load(zero, g, vix, n);
      eskow_modchol(tau);
      EXPECT_DOUBLE_EQ(tau, tau2);
      for (int i = 1; i <= n; ++i) EXPECT_DOUBLE_EQ(derivs.newtsteps(i), g[i - 1] / tau2);
    }
  }
  // order 1, negative: lifted to tau2 times its size
  Factored f = factor({-5.0}, 1, 0.5);
  EXPECT_DOUBLE_EQ(f.mxadd, 5.0 * (1 + std::sqrt(kEps)));
  EXPECT_NEAR(f.a[0] / std::sqrt(5.0 * std::sqrt(kEps)), 1.0, 1e-7);
}

TEST_F(ModChol, ForsgrenStopsAtSmallOrNonPositivePivots) {
  struct Case {
    Vec m;
    Vec g;
    int rank;
    Vec step;  // before damping
  };
  const std::vector<Case> cases = {
      // largest diagonal below 0.998 times its row: nothing factored
      {{1, 2, 2, 1}, {1, 3}, 0, {1, 3}},
      // second pivot zero with a zero row: identity for it
      {{4, 0, 0, 0}, {2, 5}, 1, {0.5, 5}},
      // zero matrix: identity
      {{0, 0, 0, 0}, {1, -2}, 0, {1, -2}},
      // negative diagonal, zero row
      {{2, 0, 0, -3}, {1, 1}, 1, {0.5, 1}},
  };
  for (const Case& c : cases) {
    load(c.m, c.g, {1, 2}, 2);
    double tau = 1;
    ::testing::internal::CaptureStdout();
    forsgren_parchol(tau);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " forsgren 2 " + std::to_string(c.rank) + "\n");
    EXPECT_EQ(tau, 0.0);
    Vec want = damped(c.step);
    for (int i = 1; i <= 2; ++i) EXPECT_DOUBLE_EQ(derivs.newtsteps(i), want[i - 1]) << c.rank;
  }
}

TEST_F(ModChol, DampingOfOneOutlyingElement) {
  struct Case {
    Vec step, want;
  };
  const std::vector<Case> cases = {
      {{1, 100, 3}, {1, 80, 3}},   {{100, 3, 1}, {80, 3, 1}},   {{100, 5, 1}, {100, 5, 1}},
      {{100, 100, 1}, {100, 100, 1}}, {{0, 0, 0}, {0, 0, 0}},     {{0, -4, 0}, {0, -3.2, 0}},
  };
  Vec id = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const Case& c : cases) {
    load(id, c.step, {1, 2, 3}, 3);
    double tau;
    ::testing::internal::CaptureStdout();
    forsgren_parchol(tau);
    ::testing::internal::GetCapturedStdout();
    for (int i = 1; i <= 3; ++i) EXPECT_DOUBLE_EQ(derivs.newtsteps(i), c.want[i - 1]);
  }
}

}  // namespace
}  // namespace zl
