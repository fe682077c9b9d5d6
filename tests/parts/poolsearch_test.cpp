// The searches of pooling and the eigenvalue floor between them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "parts/poolestims.h"
#include "parts/poolsearch.h"
#include "pool_fixture.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/maximise.h"
#include "state/residualvars_record.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;

const char* kPairs = "2 1 2\n10 3 8\n4 1 3\n2 1 3\n10 2 6\n4 .5 2\n2 2 3\n8 1 6\n3 .8 2\n";

class PoolSearch : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    write_file("parts.txt", kPairs);
  }
  static RunResult three_pairs(const std::string& extra = "") {
    return read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n" + extra));
  }
  // The matrices of a vector, half-stored.
  static std::vector<double> matrix_of(Arr1<double>& pv, int k) {
    const int m = numbers.mfit;
    std::vector<double> hh(static_cast<std::size_t>(m * m)), ch(hh.size()), half(static_cast<std::size_t>(m * (m + 1) / 2));
    int pos = 0;
    bool invalid = false;
    for (int j = 0; j <= k; ++j) part_parvec2covs(pv, j, pos, m, hh.data(), ch.data(), invalid);
    full2half(hh.data(), half.data(), m, m);
    return half;
  }
  static double smallest_eigenvalue(const std::vector<double>& half, int n) {
    std::vector<double> eig(static_cast<std::size_t>(n)), vv(static_cast<std::size_t>(n * n));
    double es = 0.0;
    int ineg = 0;
    EXPECT_EQ(eigem(half.data(), eig.data(), 1e-8, 1e-6, es, n, vv.data(), n, ineg), EigStatus::Ok);
    return eig.back();
  }
};

TEST_F(PoolSearch, ConstrainRaisesTheFloorOnly) {
  RunResult r = three_pairs();
  ASSERT_FALSE(r.stopped) << r.screen;
  const int np = estimates.nparm;

  // a valid point is left bit for bit
  Arr1<double> pv = estimates.parvec;
  constrain(pv, false);
  for (int t = 1; t <= np; ++t) EXPECT_EQ(std::memcmp(&pv(t), &estimates.parvec(t), sizeof(double)), 0) << t;

  // a genetic matrix with an eigenvalue near 2e-5: factor (2, 1, 0 / 0.005,
  // 0 / 1); it goes to 1.001 part_small, the residual stays as it was
  const std::vector<double> e = matrix_of(pv, 0);
  const std::vector<double> l = {2, 1, 0, 0.005, 0, 1};
  for (int i = 0; i < 6; ++i) pv(7 + i) = l[static_cast<std::size_t>(i)];
  EXPECT_LT(smallest_eigenvalue(matrix_of(pv, 1), 3), plpool.part_small);
  constrain(pv, true);
  EXPECT_NEAR(smallest_eigenvalue(matrix_of(pv, 1), 3), 1.001 * plpool.part_small, 1e-12);
  const std::vector<double> e2 = matrix_of(pv, 0);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(e2[static_cast<std::size_t>(i)], e[static_cast<std::size_t>(i)], 1e-12);
  const std::vector<double> g2 = matrix_of(pv, 1);
  EXPECT_NEAR(g2[0], 4.0, 1e-4);
  EXPECT_NEAR(g2[5], 1.0, 1e-12);
}

// A residual covariance fixed at zero that became non-zero is set back,
// even when no eigenvalue needed raising.
TEST_F(PoolSearch, ConstrainZeroesFixedResidualCovariances) {
  write_file("parts.txt", "2 1 2\n10 3 8\n4 1 3\n2 1 3\n10 2 6\n4 .5 2\n");
  RunResult r = three_pairs();
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(estimates.para_form(0), ParForm::Original);
  ASSERT_TRUE(residualvars.fixres(5));
  Arr1<double> pv = estimates.parvec;
  pv(5) = 0.3;
  constrain(pv, false);
  EXPECT_EQ(pv(5), 0.0);
  EXPECT_EQ(model.cov(5, 0), 0.0);
}

// Scoring from a point away from the estimates reaches the pooled
// matrices of parts that agree, E and G; no iterate evaluates nothing.
TEST_F(PoolSearch, ScoringReachesTheMaximum) {
  RunResult r = three_pairs();
  ASSERT_FALSE(r.stopped) << r.screen;
  pool_dfs();
  const int np = estimates.nparm;
  Arr1<double> pv = estimates.parvec;
  for (int t = 1; t <= np; ++t) pv(t) *= 1.1;
  double f = 123.0, x = 0.0;
  estimates.xbest = -1e36;
  part_mscore(0, np, pv, f, x);
  EXPECT_EQ(f, 123.0);
  EXPECT_EQ(x, -61.5);
  EXPECT_EQ(estimates.xbest, -1e36);

  part_mscore(10, np, pv, f, x);
  EXPECT_FALSE(plpool.part_derivs);
  EXPECT_NEAR(x, -778.466840, 1e-5);
  EXPECT_EQ(derivs.nparm2, np);
  const std::vector<double> e = matrix_of(pv, 0), g = matrix_of(pv, 1);
  const std::vector<double> we = {10, 3, 2, 8, 1, 6}, wg = {4, 1, 0.5, 3, 0.8, 2};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(e[static_cast<std::size_t>(i)], we[static_cast<std::size_t>(i)], 1e-4);
    EXPECT_NEAR(g[static_cast<std::size_t>(i)], wg[static_cast<std::size_t>(i)], 1e-4);
  }
}

// Powell's and the simplex search each improve on their start and keep the
// best point; a parameter of 0 at the start stays 0.
TEST_F(PoolSearch, DerivativeFreeSearches) {
  write_file("parts.txt", "2 1 2\n10 3.5 8\n4 1.2 3\n2 1 3\n11 2 6.5\n4.4 .4 2.2\n2 2 3\n8.6 .6 5.6\n3.2 .9 1.8\n");
  RunResult r = three_pairs();
  ASSERT_FALSE(r.stopped) << r.screen;
  pool_dfs();
  const int np = estimates.nparm;
  Arr1<double> pv = estimates.parvec;
  pv(2) = 0.0;  // L(2,1) of the residual
  double f0 = 0.0, x0 = 0.0;
  estimates.xbest = -1e36;
  part_like(np, pv, f0, x0);
  double f = 0.0;
  part_powell(f, pv, np, 10);
  EXPECT_LT(f, f0);
  EXPECT_EQ(pv(2), 0.0);
  EXPECT_NEAR(-0.5 * f, estimates.xbest, 1e-9);
  const double after_powell = f;
  part_simplex(f, pv, np);
  EXPECT_LE(f, after_powell);
  EXPECT_TRUE(maximise.converged);
  EXPECT_EQ(maximise.simplx_its, 500);
  EXPECT_EQ(pv(2), 0.0);
}

// One free parameter: the simplex is a segment, searched to the maximum.
// Parts 6 (weight 1) and 10 (weight 3) of one trait pool to the weighted
// mean 9 (closed form of sum w (log s2 + s/s2)); a start at the maximum
// itself ends there too.
TEST_F(PoolSearch, SimplexOfOneParameterFindsTheMaximum) {
  write_file("parts.txt", "1 1\n6\n1 1 3\n10\n");
  RunResult r = read_pool(minimal(1, {}, "SINGLE parts.txt\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(estimates.nparm, 1);
  const double fmax = 4.0 * std::log(9.0) + 6.0 / 9.0 + 30.0 / 9.0;
  for (const double start : {std::sqrt(7.0), 3.0}) {
    SCOPED_TRACE(start);
    Arr1<double> pv("pv", 1, 1, start);
    double f = 0.0;
    r = run([&] { part_simplex(f, pv, 1); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_TRUE(maximise.converged);
    // the search's own criterion: end values of variance below 1e-7
    EXPECT_NEAR(f, fmax, 5e-4);
    EXPECT_NEAR(pv(1) * pv(1), 9.0, 0.15);
  }
}

// A polytope whose vertices but the worst share the best value gives the
// search no direction: the run stops listing the vertex values.  Free are
// only L(1,1) of the residual and L(2,1) = 0 (E diagonal, G as the parts
// agree): the second vertex steps nothing and keeps the start's value,
// the first (e11 1.44 times 10) is worse.  The values are the pooled
// function of the half-sib strata worked out apart.
TEST_F(PoolSearch, SimplexStopsOnAPolytopeWithoutDirection) {
  RunResult r = three_pairs();
  ASSERT_FALSE(r.stopped) << r.screen;
  const int np = estimates.nparm;
  ASSERT_EQ(np, 12);
  const std::vector<double> e = {10, 0, 0, 8, 0, 6}, g = {4, 1, 0.5, 3, 0.8, 2};
  for (std::size_t i = 0; i < 6; ++i) {
    model.cov(static_cast<std::int64_t>(i) + 1, 0) = e[i];
    model.cov(static_cast<std::int64_t>(i) + 1, 1) = g[i];
  }
  Arr1<double> pv("pv", 1, np, 0.0);
  part_covs2parvec(pv);
  ASSERT_NEAR(pv(1), std::sqrt(10.0), 1e-12);
  ASSERT_EQ(pv(2), 0.0);
  derivs.fixpar.alloc("fixpar", 1, np, 1);
  derivs.fixpar(1) = derivs.fixpar(2) = 0;

  namespace dn = testing::dense;
  const std::vector<dn::Part> parts = {
      {{1, 2}, {{10, 3}, {3, 8}}, {{4, 1}, {1, 3}}, 1.0},
      {{1, 3}, {{10, 2}, {2, 6}}, {{4, 0.5}, {0.5, 2}}, 1.0},
      {{2, 3}, {{8, 1}, {1, 6}}, {{3, 0.8}, {0.8, 2}}, 1.0},
  };
  dn::Mat em = dn::full(e, 3);
  const dn::Mat gm = dn::full(g, 3);
  const double f0 = dn::halfsib_f(parts, em, gm);
  em[0][0] = 14.4;
  const double f1 = dn::halfsib_f(parts, em, gm);
  ASSERT_GT(f1, f0);

  double f = 0.0;
  r = run([&] { part_simplex(f, pv, np); });
  ASSERT_TRUE(r.stopped) << r.screen;
  EXPECT_EQ(r.status, 1);
  const std::size_t at = r.screen.find(" SIMPLEX: Invalid polytope\n");
  ASSERT_NE(at, std::string::npos) << r.screen;
  std::istringstream values(r.screen.substr(at + 27));
  double v[3] = {};
  values >> v[0] >> v[1] >> v[2];
  ASSERT_TRUE(values) << r.screen;
  EXPECT_NEAR(v[0], f1, 1e-8 * f1);
  EXPECT_NEAR(v[1], f0, 1e-8 * f0);
  EXPECT_NEAR(v[2], f0, 1e-8 * f0);
  EXPECT_FALSE(maximise.converged);
}

TEST(PoolEstims, FrobeniusAndCopyNames) {
  const double e = 0.3;
  const double a[9] = {1, 2, 3, 2, 5, 6, 3, 6, 9};
  double b[9];
  std::copy(a, a + 9, b);
  EXPECT_EQ(frobenius(a, b, 3), 0.0);
  b[5] += e;  // (3,2)
  b[7] += e;  // (2,3)
  EXPECT_NEAR(frobenius(a, b, 3), e * std::sqrt(2.0), 1e-15);

  reset_state();
  penalties.ptvec.alloc("ptvec", 0, 4, 0.0);
  const std::vector<std::pair<double, std::string>> names = {
      {0.5, "0.500000"}, {2, "2.00000"}, {10, "10.0000"}, {0.05, "0.500000E-01"}};
  for (int i = 1; i <= 4; ++i) penalties.ptvec(i) = names[static_cast<std::size_t>(i - 1)].first;
  EXPECT_EQ(pool_copy_name(0), "PoolBestPoint_unpen");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(pool_copy_name(i), "PoolBestPoint_t" + names[static_cast<std::size_t>(i - 1)].second);
}

}  // namespace
}  // namespace zl
