// Kernels of iterative summation: the eigenvalue floor, the two forms of
// the update, and the iteration's residual pairs held at zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "parts/sumpart.h"

namespace zl {
namespace {

using ColMat = std::vector<double>;

double& el(ColMat& a, int n, int i, int j) { return a[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; }

// The correlation matrix I + 0.9 M with M = [[0,1,1],[1,0,-1],[1,-1,0]]:
// M has eigenvalues 1, 1, -2, so the matrix has 1.9, 1.9, -0.8, the last
// with eigenvector (1, -1, -1).
ColMat impossible() { return {1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1}; }

TEST(PartsTweakMatrix, RaisesTheSmallestEigenvalue) {
  // without rescaling: the diagonal goes up by 0.005 + 0.8
  ColMat r = impossible();
  int neg = 0;
  tweak_matrix(r.data(), 0.005, 3, 3, neg, false, 1e-6);
  EXPECT_EQ(neg, 1);
  EXPECT_NEAR(el(r, 3, 1, 1), 1.805, 1e-12);
  EXPECT_NEAR(el(r, 3, 3, 3), 1.805, 1e-12);
  EXPECT_NEAR(el(r, 3, 2, 3), -0.9, 1e-15);
  // (1, -1, -1) is now an eigenvector with eigenvalue 0.005
  const double v[3] = {1, -1, -1};
  for (int i = 1; i <= 3; ++i) {
    double s = 0;
    for (int j = 1; j <= 3; ++j) s += el(r, 3, i, j) * v[j - 1];
    EXPECT_NEAR(s, 0.005 * v[i - 1], 1e-12);
  }

  // with rescaling: unit diagonal, correlations 0.9 / 1.805
  r = impossible();
  tweak_matrix(r.data(), 0.005, 3, 3, neg, true, 1e-6);
  EXPECT_NEAR(el(r, 3, 2, 2), 1.0, 1e-15);
  EXPECT_NEAR(el(r, 3, 1, 2), 0.9 / 1.805, 1e-12);
  EXPECT_NEAR(el(r, 3, 2, 3), -0.9 / 1.805, 1e-12);
}

// A positive definite block is left as it is, rescaling or not; only the
// leading block of a larger array is looked at.
TEST(PartsTweakMatrix, LeavesPositiveDefiniteAlone) {
  for (bool opt : {false, true}) {
    ColMat r = {2, 0.5, 99, 0.5, 3, 99, 99, 99, -50};  // leading 2 x 2 of a 3 x 3 array
    const ColMat before = r;
    int neg = -1;
    tweak_matrix(r.data(), 0.005, 2, 3, neg, opt, 1e-6);
    EXPECT_EQ(neg, 0);
    EXPECT_EQ(r, before);
  }
}

// ---- the update -------------------------------------------------------------

// A random positive definite matrix of order n.
ColMat random_pd(int n, std::mt19937& g) {
  std::normal_distribution<double> z;
  ColMat a(static_cast<std::size_t>(n) * n), v(static_cast<std::size_t>(n) * n, 0.0);
  for (double& x : a) x = z(g);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double s = i == j ? n : 0.0;
      for (int k = 1; k <= n; ++k) s += el(a, n, i, k) * el(a, n, j, k);
      el(v, n, i, j) = s;
    }
  return v;
}

PartMatrix random_part(const std::vector<int>& traits, double w, std::mt19937& g) {
  const int m = static_cast<int>(traits.size());
  ColMat s = random_pd(m, g);
  PartMatrix p{traits, {}, w};
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j) p.half.push_back(el(s, m, i, j));
  return p;
}

std::vector<int> identity_map(int n) {
  std::vector<int> jq(static_cast<std::size_t>(n) + 1);
  for (int t = 1; t <= n; ++t) jq[static_cast<std::size_t>(t)] = t;
  return jq;
}

// The closed forms and the generalised inverses give the same update: all
// pairs of eight traits, three triples, a part with a trait outside the
// effective set, uneven weights.
TEST(PartsSumpart, ClosedFormAgreesWithSweeps) {
  std::mt19937 g(11);
  const int n = 8;
  PartStore store;
  for (int a = 1; a <= n; ++a)
    for (int b = a + 1; b <= n; ++b) store.push_back(random_part({a, b}, 1.0 + (a + b) % 3, g));
  store.push_back(random_part({2, 5, 7}, 2.5, g));
  store.push_back(random_part({8, 1, 4}, 0.5, g));
  store.push_back(random_part({3, 9}, 1.0, g));  // trait 9 is not in V
  std::vector<int> jq = identity_map(n);
  jq.push_back(0);
  const ColMat V = random_pd(n, g);
  ColMat a(V.size()), b(V.size());
  ASSERT_TRUE(sumpart_update(n, V.data(), store, jq, SumForm::Closed, a.data()));
  ASSERT_TRUE(sumpart_update(n, V.data(), store, jq, SumForm::Sweep, b.data()));
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-10 * (1 + std::fabs(b[k])));
}

// A singular V (trait 4 a copy of trait 3) has no ordinary inverse: the
// closed form then takes the generalised inverses, for the same result.
TEST(PartsSumpart, SingularTakesSweeps) {
  std::mt19937 g(5);
  const int n = 4;
  ColMat V = random_pd(n, g);
  for (int j = 1; j <= n; ++j) el(V, n, 4, j) = el(V, n, 3, j);
  for (int i = 1; i <= n; ++i) el(V, n, i, 4) = el(V, n, 4, i);
  el(V, n, 4, 4) = el(V, n, 3, 3);
  PartStore store = {random_part({1, 2}, 1, g), random_part({3, 4}, 1, g), random_part({1, 4}, 2, g)};
  const std::vector<int> jq = identity_map(n);
  ColMat a(V.size()), b(V.size());
  ASSERT_TRUE(sumpart_update(n, V.data(), store, jq, SumForm::Closed, a.data()));
  ASSERT_TRUE(sumpart_update(n, V.data(), store, jq, SumForm::Sweep, b.data()));
  EXPECT_EQ(a, b);
}

TEST(PartsSumpart, ZeroWeights) {
  std::mt19937 g(3);
  PartStore store = {random_part({1, 2}, 0.0, g), random_part({2, 3}, 0.0, g)};
  ColMat vk1 = random_pd(3, g);
  const ColMat before = vk1;
  const SumResult r = iter_sumpart(3, 3, store, 100, identity_map(3), 1e-8, vk1.data(), nullptr, 1e-6, SumForm::Closed);
  EXPECT_EQ(r.status, SumStatus::ZeroWeights);
  EXPECT_EQ(vk1, before);
}

// Traits 1 and 3 never recorded together: their residual covariance is
// zero in every part and stays exactly zero when flagged, while the
// regressions on trait 2 move it away from zero otherwise (the parts
// disagree on trait 2, so the start is no fixed point).
TEST(PartsSumpart, ResidualPairHeldAtZero) {
  const PartStore store = {{{1, 2}, {10, 3, 8}, 1.0}, {{2, 3}, {9, 2, 6}, 1.0}};
  auto run = [&](const char* mm0) {
    ColMat vk1 = {10, 3, 0, 3, 8.5, 2, 0, 2, 6};
    const SumResult r =
        iter_sumpart(3, 3, store, 1000, identity_map(3), 1e-8, vk1.data(), mm0, 1e-6, SumForm::Closed);
    EXPECT_EQ(r.status, SumStatus::Ok);
    EXPECT_LT(r.iterates, 1000);
    return vk1;
  };
  const char flags[9] = {0, 0, 1, 0, 0, 0, 1, 0, 0};
  ColMat held = run(flags), free = run(nullptr);
  EXPECT_EQ(el(held, 3, 1, 3), 0.0);
  EXPECT_EQ(el(held, 3, 3, 1), 0.0);
  EXPECT_GT(std::fabs(el(free, 3, 1, 3)), 1e-3);
}

// The same parts need more than two iterates: with a limit of two the
// iteration ends at iterate 3 (the limit plus one) not converged, its last
// change above the criterion and the matrix of the second iterate in vk1;
// with room it converges below the criterion.
TEST(PartsSumpart, LimitOfIteratesIsNoConvergence) {
  const PartStore store = {{{1, 2}, {10, 3, 8}, 1.0}, {{2, 3}, {9, 2, 6}, 1.0}};
  const ColMat start = {10, 3, 0, 3, 8.5, 2, 0, 2, 6};
  auto run = [&](int maxiter, const ColMat& from, ColMat& vk1) {
    vk1 = from;
    return iter_sumpart(3, 3, store, maxiter, identity_map(3), 1e-8, vk1.data(), nullptr, 1e-6, SumForm::Closed);
  };
  ColMat cut, one, two, free;
  const SumResult r = run(2, start, cut);
  EXPECT_EQ(r.status, SumStatus::Ok);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterates, 3);
  EXPECT_GE(r.relative, 1e-8);
  // the second iterate: one iterate from the first
  EXPECT_FALSE(run(1, start, one).converged);
  run(1, one, two);
  for (std::size_t k = 0; k < cut.size(); ++k) EXPECT_NEAR(cut[k], two[k], 1e-12 * 10) << k;
  const SumResult f = run(1000, start, free);
  EXPECT_TRUE(f.converged);
  EXPECT_GT(f.iterates, 3);
  EXPECT_LT(f.relative, 1e-8);
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// ---- the stop in any units ---------------------------------------------------

// A covariance matrix of four traits and its pairs as parts, each scaled by
// the traits' units (element (i, j) times f_i f_j); with perturb the parts
// disagree with it and with each other.
const double kSigma[4][4] = {{50, 20, 10, -5}, {20, 5000, 300, 40}, {10, 300, 80, 6}, {-5, 40, 6, 30}};

PartStore pair_parts(const double f[4], bool perturb) {
  PartStore store;
  int k = 0;
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b, ++k) {
      const double e = perturb ? 0.05 * std::sin(1.0 + k) : 0.0;
      PartMatrix p{{a + 1, b + 1}, {}, 1.0 + k % 2};
      p.half = {kSigma[a][a] * f[a] * f[a] * (1 + e), kSigma[a][b] * f[a] * f[b] * (1 - e),
                kSigma[b][b] * f[b] * f[b] * (1 + 2 * e)};
      store.push_back(p);
    }
  return store;
}

// Iterative summation from the diagonal of the matrix, to the run's stop.
ColMat summed(const PartStore& store, const double f[4]) {
  ColMat v(16, 0.0);
  for (int i = 1; i <= 4; ++i) el(v, 4, i, i) = kSigma[i - 1][i - 1] * f[i - 1] * f[i - 1];
  const SumResult r =
      iter_sumpart(4, 4, store, 100000, identity_map(4), itsum_convcrit, v.data(), nullptr, 1e-6, SumForm::Closed);
  EXPECT_EQ(r.status, SumStatus::Ok);
  EXPECT_LT(r.iterates, 100000);
  return v;
}

// The largest difference of element (i, j) of a (scaled back by f) and b,
// relative to sqrt(b(i,i) b(j,j)).
double relative_gap(ColMat a, const ColMat& b, const double f[4]) {
  double g = 0.0;
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) {
      const double x = el(a, 4, i, j) / (f[i - 1] * f[j - 1]), y = b[static_cast<std::size_t>((i - 1) + (j - 1) * 4)];
      g = std::max(g, std::fabs(x - y) / std::sqrt(b[static_cast<std::size_t>(5 * (i - 1))] *
                                                    b[static_cast<std::size_t>(5 * (j - 1))]));
    }
  return g;
}

// The figures the progress hook receives on the way to the stop, from the
// diagonal of the matrix.
std::vector<double> progress_figures(const PartStore& store, const double f[4], SumResult& r) {
  ColMat v(16, 0.0);
  for (int i = 1; i <= 4; ++i) el(v, 4, i, i) = kSigma[i - 1][i - 1] * f[i - 1] * f[i - 1];
  std::vector<double> seen;
  SumHooks hooks;
  hooks.progress = [&seen](int, double x) { seen.push_back(x); };
  r = iter_sumpart(4, 4, store, 100000, identity_map(4), itsum_convcrit, v.data(), nullptr, 1e-6, SumForm::Closed,
                   hooks);
  return seen;
}

}  // namespace

// The progress figure is the stop's measure: the same, to rounding, with
// trait 2 in units 1000 times larger, and below the criterion at the stop.
TEST(PartsSumpart, ProgressShowsTheStopsMeasure) {
  const double unit[4] = {1, 1, 1, 1}, f[4] = {1, 1e3, 1, 1};
  SumResult r1, r2;
  const std::vector<double> a = progress_figures(pair_parts(unit, true), unit, r1);
  const std::vector<double> b = progress_figures(pair_parts(f, true), f, r2);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(b[k], a[k], 1e-6 * a[k]) << k;
  EXPECT_EQ(r1.iterates, r2.iterates);
  EXPECT_LT(r1.relative, itsum_convcrit);
  EXPECT_LT(r2.relative, itsum_convcrit);
}

// Parts that are exact pieces of one matrix sum to that matrix, and parts
// that disagree sum to one answer: trait 2 in units 1000 times smaller or
// larger gives both, scaled back, within 1e-6 of the answer in the
// recorded units.
TEST(PartsSumpart, StopDoesNotDependOnTheUnits) {
  const double unit[4] = {1, 1, 1, 1};
  ColMat sigma(16);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sigma[static_cast<std::size_t>(i + 4 * j)] = kSigma[i][j];
  const ColMat mixed = summed(pair_parts(unit, true), unit);
  for (double f2 : {1.0, 1e-3, 1e3}) {
    const double f[4] = {1, f2, 1, 1};
    EXPECT_LT(relative_gap(summed(pair_parts(f, false), f), sigma, f), 1e-6) << f2;
    EXPECT_LT(relative_gap(summed(pair_parts(f, true), f), mixed, f), 1e-6) << f2;
  }
}

}  // namespace zl
