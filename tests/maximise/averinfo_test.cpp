// The forward solve of the average information on sparse factors (the
// model tests in tests/likelihood run it on complete patterns): against
// dense triangular solves, and the products subtracted from a half-stored
// matrix in the order of ihmssf.
#include "maximise/averinfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../sparse/factor_fixture.h"
#include "dense/xjroutines.h"
#include "sparse/ggsfct.h"

namespace {

using namespace zl;
using testing_factor::make_factor;
using testing_factor::random_ordered;
using testing_factor::TestFactor;
using testing_spd::Dense;

TEST(AverageInformation, ForwardSolveOnSparseFactors) {
  for (unsigned seed : {41u, 42u}) {
    SCOPED_TRACE(seed);
    const Dense m = random_ordered(seed);
    const std::int64_t n = m.n;
    TestFactor tf = make_factor(m);
    Factor f = tf.view();
    ASSERT_TRUE(ggsfct(f, 0, 1e-8, {}).ok());
    const Dense l = testing_spd::dense_cholesky(m);
    const int np = 3;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> brx(static_cast<std::size_t>(n + 1) * np, 0.0), rhs = brx;
    for (std::int64_t r = 1; r < n; ++r)
      for (int p = 0; p < np; ++p) rhs[static_cast<std::size_t>(r) * np + p] = (r % 3 == 0) ? 0.0 : u(gen);
    brx = rhs;
    ai_forward_solve(f, brx.data(), np);
    // dense forward substitution with the leading n-1 rows of L
    std::vector<double> z(static_cast<std::size_t>(n) * np, 0.0);
    for (int p = 0; p < np; ++p)
      for (std::int64_t i = 0; i < n - 1; ++i) {
        double s = rhs[static_cast<std::size_t>(i + 1) * np + p];
        for (std::int64_t k = 0; k < i; ++k) s -= l(i, k) * z[static_cast<std::size_t>(k) * np + p];
        z[static_cast<std::size_t>(i) * np + p] = s / l(i, i);
        EXPECT_NEAR(brx[static_cast<std::size_t>(i + 1) * np + p], z[static_cast<std::size_t>(i) * np + p], 1e-10)
            << i << " " << p;
      }
    std::vector<double> h(static_cast<std::size_t>(np * (np + 1) / 2), 1.0);
    ai_subtract_products(brx.data(), n - 1, np, h.data());
    for (int k = 1; k <= np; ++k)
      for (int q = k; q <= np; ++q) {
        double s = 0.0;
        for (std::int64_t i = 0; i < n - 1; ++i)
          s += z[static_cast<std::size_t>(i) * np + k - 1] * z[static_cast<std::size_t>(i) * np + q - 1];
        EXPECT_NEAR(h[static_cast<std::size_t>(ihmssf(k, q, np) - 1)], 1.0 - s, 1e-10) << k << " " << q;
      }
  }
}

// The dense route's solve: the packed factor of the leading block gives
// the same solutions as the sparse factor.
TEST(AverageInformation, DenseForwardSolveEqualsTheSparseOne) {
  const Dense m = random_ordered(43);
  const std::int64_t n = m.n, nc = n - 1;
  TestFactor tf = make_factor(m);
  Factor f = tf.view();
  ASSERT_TRUE(ggsfct(f, 0, 1e-8, {}).ok());
  const Dense l = testing_spd::dense_cholesky(m);
  std::vector<double> packed(static_cast<std::size_t>(nc * (nc + 1) / 2));
  for (std::int64_t j = 1; j <= nc; ++j)
    for (std::int64_t i = j; i <= nc; ++i) packed[static_cast<std::size_t>(ihmssf(j, i, nc) - 1)] = l(i - 1, j - 1);
  const int np = 2;
  std::vector<double> a(static_cast<std::size_t>(n + 1) * np, 0.0);
  for (std::int64_t r = 1; r <= nc; ++r)
    for (int p = 0; p < np; ++p) a[static_cast<std::size_t>(r) * np + p] = std::sin(static_cast<double>(r * (p + 2)));
  std::vector<double> b = a;
  ai_forward_solve(f, a.data(), np);
  ai_forward_solve_dense(nc, packed.data(), b.data(), np);
  for (std::int64_t r = 1; r <= nc; ++r)
    for (int p = 0; p < np; ++p)
      EXPECT_NEAR(b[static_cast<std::size_t>(r) * np + p], a[static_cast<std::size_t>(r) * np + p], 1e-10) << r;
}

}  // namespace
