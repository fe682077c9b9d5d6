// The pooled likelihood and its parameter vector, against values computed
// independently: the half-sib and full-sib expectations and the family
// matrix written out and evaluated by hand (log|V| + tr(V^-1 H) by dense
// algebra).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "pool_fixture.h"
#include "state/estimates_record.h"
#include "state/itsum.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;

// The half-stored 3 x 3 matrices E and G, and the two-trait parts cut
// from them as lines of a single file.
const std::vector<double> kE = {10, 3, 2, 8, 1, 6}, kG = {4, 1, 0.5, 3, 0.8, 2};

std::string pairs_of_eg() {
  auto el = [](const std::vector<double>& m, int i, int j) { return m[static_cast<std::size_t>(ihmssf(i, j, 3) - 1)]; };
  std::string s;
  for (auto [a, b] : {std::pair{1, 2}, {1, 3}, {2, 3}}) {
    s += "2 " + std::to_string(a) + " " + std::to_string(b) + "\n";
    for (const auto* m : {&kE, &kG})
      s += fmt::free(el(*m, a, a), el(*m, a, b), el(*m, b, b)) + "\n";
  }
  return s;
}

class PoolLike : public PoolTest {};

TEST_F(PoolLike, ValuesOfTheDesigns) {
  struct Case {
    const char* what;
    std::string par;
    std::string parts;
    std::vector<std::vector<double>> point;
    double f;
  };
  const std::string phs1 = minimal(1, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n");
  const std::vector<Case> cases = {
      // 30 (log 7.5 + 1) + 9 (log 9.5 + 1)
      {"half-sibs, one trait, at its estimates", phs1, "1 1\n6\n2\n", {{6}, {2}}, 119.708717},
      {"half-sibs, one trait, estimates e = 5, g = 3", phs1, "1 1\n5\n3\n", {{6}, {2}}, 119.419243},
      {"full-sibs with c", minimal(1, {"animal", "litter"}, "SINGLE parts.txt\nPSEUPED HFS\nDIRADD animal\nMATPE litter\n"),
       "1 1\n6\n2\n1\n", {{6}, {2}, {1}}, 621.703945},
      {"family7, 5 families", minimal(1, {"animal", "litter"}, "SINGLE parts.txt\nPSEUPED F7M 5\nDIRADD animal\nMATPE litter\n"),
       "1 1\n6\n2\n1\n", {{6}, {2}, {1}}, 88.765418},
      {"three pairs cut from E, G", minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"),
       pairs_of_eg(), {kE, kG}, 1556.933679},
      // a part of weight 0 adds nothing, whatever it holds
      {"a part of weight 0", minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"),
       pairs_of_eg() + "2 3 1 0\n1 5 2\n0 0 0\n", {kE, kG}, 1556.933679},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    pool_options();
    write_file("parts.txt", c.parts);
    RunResult r = read_pool(c.par);
    ASSERT_FALSE(r.stopped) << r.screen;
    double f = 0.0;
    r = run([&] { f = fvalue_at(c.point); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_NEAR(f, c.f, 1e-6);
  }
}

// Each part's terms count its number of traits times its weight: a pair
// of weight 1 counts 2 and a single trait of weight 3 counts 3, against
// the half-sib objective written out (n w df (log|V| + tr(V^-1 H)) per
// stratum), which differs from the sum of the weights alone.
TEST_F(PoolLike, EachPartCountsItsTraitsTimesItsWeight) {
  namespace dn = testing::dense;
  write_file("parts.txt", "2 1 2\n10 3 8\n4 1 3\n1 1 3\n11\n4.4\n");
  RunResult r = read_pool(minimal(2, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::vector<double> e = {9, 2.5, 7}, g = {4.5, 0.8, 2.5};
  double f = 0.0;
  r = run([&] { f = fvalue_at({e, g}); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::vector<dn::Part> pair = {{{1, 2}, {{10, 3}, {3, 8}}, {{4, 1}, {1, 3}}, 1.0}},
                              single = {{{1}, {{11}}, {{4.4}}, 3.0}};
  const double fp = dn::halfsib_f(pair, dn::full(e, 2), dn::full(g, 2)),
               fs = dn::halfsib_f(single, dn::full(e, 2), dn::full(g, 2));
  EXPECT_NEAR(f, fp + fs, 1e-8 * f);
  EXPECT_GT(std::fabs(f - (fp / 2 + fs)), 1.0);  // the pair does count twice
}

TEST_F(PoolLike, InvalidPointsAndTheBestPoint) {
  write_file("parts.txt", "1 1\n6\n2\n");
  RunResult r = read_pool(minimal(1, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  Arr1<double> pv("pv", 1, 2, 0.0);
  double f = 0.0, x = 0.0;

  // the first of two equal values stays best (the negated factor gives the
  // same matrix)
  estimates.xbest = -1e36;
  pv(1) = std::sqrt(6.0);
  pv(2) = std::sqrt(2.0);
  part_like(2, pv, f, x);
  EXPECT_NEAR(f, 119.708717, 1e-6);
  EXPECT_EQ(x, -0.5 * f);
  EXPECT_EQ(estimates.xbest, x);
  pv(1) = -std::sqrt(6.0);
  double f2 = 0.0;
  part_like(2, pv, f2, x);
  EXPECT_EQ(f2, f);
  EXPECT_EQ(estimates.parbest(1), std::sqrt(6.0));

  // a residual variance below part_small: invalid at once, the later
  // matrix not formed and the best point kept
  plpool.sigall(1, 1, 1) = 777.0;
  pv(1) = 0.005;
  part_like(2, pv, f, x);
  EXPECT_EQ(f, 1e36);
  EXPECT_EQ(x, -1e36);
  EXPECT_EQ(plpool.sigall(1, 1, 1), 777.0);
  EXPECT_EQ(estimates.parbest(1), std::sqrt(6.0));
  EXPECT_NEAR(estimates.xbest, -0.5 * 119.708717, 1e-6);
}

TEST_F(PoolLike, FactorDiagonalsAndTheFloor) {
  // part_small 0.25, a power of two: matrices built from factors of 0.5
  // have that eigenvalue exactly.
  write_file("parts.txt", "2 1 2\n1 0 1\n1 0 1\n");
  RunResult r = read_pool(minimal(2, {"animal"}, "SINGLE parts.txt\nSMALL 0.25\nPSEUPED PHS\nDIRADD animal\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(estimates.nparm, 6);
  EXPECT_EQ(numbers.small, 0.25);
  const int m = numbers.mfit;
  std::vector<double> hh(static_cast<std::size_t>(m * m)), ch(static_cast<std::size_t>(m * m));
  struct Case {
    std::vector<double> par;     // L(1,1), L(2,1), L(2,2)
    std::vector<double> after;   // the parameters afterwards
    bool invalid;
  };
  const std::vector<Case> cases = {
      {{0.5, 0.0, 1.0}, {0.5, 0.0, 1.0}, false},       // smallest eigenvalue exactly 0.25
      {{0.0, 0.0, 1.0}, {0.25, 0.0, 1.0}, true},       // 0 becomes +small (0.0625 below the floor)
      {{-0.0, 0.0, 1.0}, {0.25, 0.0, 1.0}, true},
      {{-0.1, 0.0, 1.0}, {-0.25, 0.0, 1.0}, true},     // the sign kept
      {{-0.5, 0.0, 1.0}, {-0.5, 0.0, 1.0}, false},     // not below small: unchanged
      {{0.49999, 0.0, 1.0}, {0.49999, 0.0, 1.0}, true},
      {{1.0, 0.5, 1.0}, {1.0, 0.5, 1.0}, false},       // Sigma = [[1, 0.5], [0.5, 1.25]]
  };
  for (const Case& c : cases) {
    Arr1<double> pv("pv", 1, 6, 1.0);
    for (int i = 0; i < 3; ++i) pv(i + 1) = c.par[static_cast<std::size_t>(i)];
    int pos = 0;
    bool invalid = false;
    part_parvec2covs(pv, 0, pos, m, hh.data(), ch.data(), invalid);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(invalid, c.invalid) << c.par[0] << " " << c.par[1] << " " << c.par[2];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pv(i + 1), c.after[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(std::signbit(pv(1)) && pv(1) == 0.0);
    const double l11 = pv(1), l21 = pv(2), l22 = pv(3);
    EXPECT_DOUBLE_EQ(hh[0], l11 * l11);
    EXPECT_DOUBLE_EQ(hh[1], l11 * l21);
    EXPECT_DOUBLE_EQ(hh[static_cast<std::size_t>(m)], l11 * l21);
    EXPECT_DOUBLE_EQ(hh[static_cast<std::size_t>(m + 1)], l21 * l21 + l22 * l22);
    EXPECT_EQ(ch[1], l21);
  }

  // the vector from positive definite matrices gives them back
  const std::vector<double> e = {3, 1.2, 2}, g = {1.5, -0.4, 0.9};
  model.cov(1, 0) = e[0], model.cov(2, 0) = e[1], model.cov(3, 0) = e[2];
  model.cov(1, 1) = g[0], model.cov(2, 1) = g[1], model.cov(3, 1) = g[2];
  Arr1<double> pv("pv", 1, 6, 0.0);
  part_covs2parvec(pv);
  int pos = 0;
  for (int k = 0; k <= 1; ++k) {
    bool invalid = false;
    part_parvec2covs(pv, k, pos, m, hh.data(), ch.data(), invalid);
    EXPECT_FALSE(invalid);
    const auto& want = k == 0 ? e : g;
    EXPECT_NEAR(hh[0], want[0], 1e-12);
    EXPECT_NEAR(hh[1], want[1], 1e-12);
    EXPECT_NEAR(hh[static_cast<std::size_t>(m + 1)], want[2], 1e-12);
  }
  EXPECT_EQ(pos, 6);
}

// The residual in the "Original" form (a covariance no part estimates,
// traits 2 and 3), a diagonal structure with a variance of 0.
TEST_F(PoolLike, OriginalResidualAndDiagonalStructure) {
  write_file("parts.txt", "2 1 2\n4 1 3\n1 0 1\n2 1 3\n5 1 6\n1 0 1\n");
  RunResult r = read_pool("ANALYSIS MUV 3\nVARIANCE animal 3 DIAG\n1 1 1\nVARIANCE residual 3\n1 0 0 1 0 1\n"
                          "POOL\nMINPAR\nSINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.para_form(0), ParForm::Original);
  EXPECT_EQ(estimates.nparm, 9);  // 6 residual, 3 standard deviations
  EXPECT_EQ(estimates.notfixed(5), 0);  // (2,3)
  const int m = numbers.mfit;
  std::vector<double> hh(static_cast<std::size_t>(m * m)), ch(static_cast<std::size_t>(m * m), 9.0);
  Arr1<double> pv("pv", 1, 9, 1.0);
  const std::vector<double> res = {4, 1, 3, 5, 0, 6};
  for (int i = 0; i < 6; ++i) pv(i + 1) = res[static_cast<std::size_t>(i)];
  int pos = 0;
  bool invalid = false;
  part_parvec2covs(pv, 0, pos, m, hh.data(), ch.data(), invalid);
  EXPECT_FALSE(invalid);
  for (double x : ch) EXPECT_EQ(x, 0.0);
  EXPECT_EQ(hh[static_cast<std::size_t>(1 + 2 * m)], 0.0);
  EXPECT_EQ(hh[static_cast<std::size_t>(2 * m)], 3.0);
  EXPECT_EQ(hh[static_cast<std::size_t>(2)], 3.0);
  pv(2) = 5.0;  // (1,2) beyond the variances: not positive definite
  pos = 0;
  part_parvec2covs(pv, 0, pos, m, hh.data(), ch.data(), invalid);
  EXPECT_TRUE(invalid);

  // a variance of 0 becomes the parameter sqrt(zero) = 1e-4; its variance
  // 1e-8 lies below the floor
  model.cov(1, 1) = 0.0;
  part_covs2parvec(pv);
  EXPECT_NEAR(pv(7), 1e-4, 1e-18);
  double f = 0.0, x = 0.0;
  part_like(9, pv, f, x);
  EXPECT_EQ(f, 1e36);
}

// The floor test against the eigenvalues themselves.
TEST(PoolFloor, AgreesWithTheEigenvalues) {
  std::mt19937 gen(11);
  std::normal_distribution<double> z;
  const int n = 5;
  std::vector<double> a(n * n), half(n * (n + 1) / 2), eig(n), vv(n * n), work(n * n);
  for (int rep = 0; rep < 50; ++rep) {
    std::vector<double> b(n * n);
    for (double& x : b) x = z(gen);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int l = 0; l < n; ++l) s += b[i + l * n] * b[j + l * n];
        a[i + j * n] = s;
      }
    std::size_t p = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) half[p++] = a[j + i * n];
    double es = 0.0;
    int ineg = 0;
    ASSERT_EQ(eigem(half.data(), eig.data(), 1e-8, 1e-6, es, n, vv.data(), n, ineg), EigStatus::Ok);
    const double lmin = eig[n - 1];
    for (double fl : {0.5 * lmin, lmin * (1 - 1e-6), lmin * (1 + 1e-6), 2 * lmin}) {
      EXPECT_EQ(eigen_floor_ok(a.data(), n, n, fl, work.data()), !(lmin < fl)) << rep << " " << fl / lmin;
    }
  }
  // an eigenvalue equal to the floor passes; a diagonal matrix is exact
  const double d[4] = {0.25, 0.0, 0.0, 1.0};
  double w[4];
  EXPECT_TRUE(eigen_floor_ok(d, 2, 2, 0.25, w));
  EXPECT_FALSE(eigen_floor_ok(d, 2, 2, 0.25 + 1e-15, w));
}

}  // namespace
}  // namespace zl
