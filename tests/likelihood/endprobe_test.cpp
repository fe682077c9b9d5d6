// The probe of a claimed end (likelihood/endprobe.h) on log L functions
// whose maxima are known in closed form: a step of a share of each
// parameter's size, doubled while log L rises, from a point at one
// parameter's floor, at the maximum and beside an invalid region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../covariance/cov_fixture.h"
#include "covariance/bestpoint.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "likelihood/endprobe.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl {
namespace {

Arr1<double> point(double a, double b) {
  Arr1<double> x("x", 1, 2, 0.0);
  x(1) = a, x(2) = b;
  return x;
}

TEST(EndProbe, StepsEachParameterByShareOfItsSizeDoubledWhileLogLRises) {
  // log L = -(x1 - 5)^2 - (x2 - 1)^2, invalid for x1 > limit; both
  // parameters plain with a floor of 1, so that x1 = 0.001 has size 1
  SearchScales sc;
  sc.kind = {SearchKind::Plain, SearchKind::Plain};
  sc.floor = {1.0, 1.0};
  auto logl = [](double limit) {
    return [limit](Arr1<double>& x) {
      return x(1) > limit ? -1e36 : -(x(1) - 5.0) * (x(1) - 5.0) - (x(2) - 1.0) * (x(2) - 1.0);
    };
  };
  const struct {
    const char* what;
    double x1, limit;
    int dir;
    double want_x1;  // by hand: x1 + 0.1 * 2^k, the best k before log L falls
    int evaluations;
  } cases[] = {
      // 0.101 ... 3.201, 6.401 (1.401 from 5), 12.801 falls: 8 trials; x2
      // at its maximum loses both ways: 2
      {"at its floor, both ways", 0.001, 1e300, 0, 6.401, 10},
      // the same, up only where a direction is given
      {"at its floor, up", 0.001, 1e300, 1, 6.401, 9},
      // 3.201 before 6.401 left the valid region: 7 trials
      {"beside an invalid region", 0.001, 4.0, 0, 3.201, 9},
      // at the maximum nothing gains: two trials a parameter, one with a
      // direction
      {"at the maximum", 5.0, 1e300, 0, 5.0, 4},
      {"at the maximum, one way", 5.0, 1e300, -1, 5.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Arr1<double> x = point(c.x1, 1.0);
    const ProbeLogL f = logl(c.limit);
    double xlike = f(x);
    const double before = xlike;
    const ProbeResult r = probe_end(f, {{1, ProbeKind::Own, c.dir}, {2, ProbeKind::Own, c.dir}}, sc, x, xlike);
    EXPECT_DOUBLE_EQ(x(1), c.want_x1);
    EXPECT_DOUBLE_EQ(x(2), 1.0);
    EXPECT_NEAR(xlike, -(c.want_x1 - 5.0) * (c.want_x1 - 5.0), 1e-12);
    EXPECT_NEAR(r.gain, xlike - before, 1e-12);
    EXPECT_EQ(r.iparm, c.want_x1 == c.x1 ? 0 : 1);
    EXPECT_EQ(r.evaluations, c.evaluations);
  }
}

TEST(EndProbe, LogStandardDeviationIsSteppedAsTheDeviation) {
  // x1 = log sd, log L = -(sd^2 - 4)^2: the maximum at sd = 2.  From sd =
  // 1e-4 with a floor of 1, the deviation goes 0.1001, 0.2001, ..., 1.6001,
  // 3.2001 falls (|3.2^2 - 4| > |1.6^2 - 4|): best 1.6001
  SearchScales sc;
  sc.kind = {SearchKind::SdLog, SearchKind::Plain};
  sc.floor = {1.0, 0.0};
  const ProbeLogL f = [](Arr1<double>& x) {
    const double v = std::exp(2.0 * x(1));
    return -(v - 4.0) * (v - 4.0);
  };
  Arr1<double> x = point(std::log(1e-4), 0.0);
  double xlike = f(x);
  const ProbeResult r = probe_end(f, {{1, ProbeKind::Own, 0}}, sc, x, xlike);
  EXPECT_NEAR(std::exp(x(1)), 1.6001, 1e-12);
  const double v = 1.6001 * 1.6001;
  EXPECT_NEAR(r.gain, (1e-8 - 4.0) * (1e-8 - 4.0) - (v - 4.0) * (v - 4.0), 1e-9);
  EXPECT_EQ(r.evaluations, 6);
}

// The half-stored matrix L L' of a lower factor L (row-major, order n).
std::vector<double> from_factor(const std::vector<double>& l, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += l[static_cast<std::size_t>(i * n + k)] * l[static_cast<std::size_t>(j * n + k)];
      v.push_back(s);
    }
  return v;
}

}  // namespace

class NearSingular : public testing::CovTest {};

// Which elements the probe of a claimed end steps in a matrix with a row
// that its rows before nearly fix: the variances of that row and of the
// rows before it (each raises the row's conditional variance, which the
// AI matrix cannot see) and the covariances of that row; none where no
// row is that near (a multiple correlation of 0.995, 1 - r^2 = 0.01, is
// the edge) or where the matrix holds a parameter.  Three traits, the
// genetic matrix from its factor in the order given (no pivoting), the
// residual diagonal.
TEST_F(NearSingular, RowsUpToTheLastNearlyFixedOne) {
  const double r996 = std::sqrt(1.0 - 0.996 * 0.996), r994 = std::sqrt(1.0 - 0.994 * 0.994);
  const struct {
    const char* what;
    std::vector<double> factor;  // the genetic matrix's, row-major
    bool held;                   // a genetic covariance held (fixed by the user)
    std::vector<int> variances;  // the rows whose variances are stepped
    int fixed;                   // the row whose covariances are stepped (0: none)
  } cases[] = {
      // row 3: 0.05^2 of 1 + 4 + 0.05^2
      {"the last row nearly fixed", {2, 0, 0, 1, 1, 0, 1, 2, 0.05}, false, {1, 2, 3}, 3},
      // row 2 nearly fixed, row 3 free: row 3's variance leaves row 2 as it is
      {"a middle row nearly fixed", {2, 0, 0, 2, 0.05, 0, 1, 1, 1}, false, {1, 2}, 2},
      {"a correlation of 0.996", {1, 0, 0, 0.996, r996, 0, 0, 0, 1}, false, {1, 2}, 2},
      {"a correlation of 0.994", {1, 0, 0, 0.994, r994, 0, 0, 0, 1}, false, {}, 0},
      {"a parameter of the matrix held", {2, 0, 0, 1, 1, 0, 1, 2, 0.05}, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    set_model(3, {{3, {4, 4, 4}, true}, {3, from_factor(c.factor, 3)}});
    aireml();
    estimates.reorder = false;
    const auto placed = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(placed.stopped) << placed.screen;
    const int n = estimates.nparm;
    ASSERT_EQ(n, 9);
    if (c.held) {
      fixparameters.fixcovparm.alloc("fixcovparm", 1, n, 0);
      fixparameters.fixcovparm(n - 1) = 1;  // a genetic covariance: the last two are (2,3) and (3,3)
      ASSERT_TRUE(parameter_held(n - 1));
    }
    const std::vector<char> on = near_singular_factors(estimates.parvec, search_scales(estimates.parvec), 1e-2);
    ASSERT_EQ(on.size(), static_cast<std::size_t>(n));
    std::vector<char> want(static_cast<std::size_t>(n), 0);
    for (int p = 1; p <= n; ++p) {
      if (estimates.iparnos(1, p) != 1) continue;
      const int i = estimates.iparnos(2, p), j = estimates.iparnos(3, p);
      auto& w = want[static_cast<std::size_t>(p - 1)];
      for (int row : c.variances) w |= i == j && i == row;
      w |= i != j && std::max(i, j) == c.fixed;
    }
    for (int p = 1; p <= n; ++p) EXPECT_EQ(on[static_cast<std::size_t>(p - 1)], want[static_cast<std::size_t>(p - 1)]) << p;
  }
}

class ProbeAtAFloor : public testing::CovTest {
 protected:
  // The model of nq traits with the residual diagonal 4 and the genetic
  // matrix g (half-stored), placed as --aireml places it without pivoting.
  static void place(int nq, const std::vector<double>& g) {
    reset_state();
    set_model(nq, {{nq, std::vector<double>(static_cast<std::size_t>(nq), 4.0), true}, {nq, g}});
    aireml();
    estimates.reorder = false;
    const auto placed = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(placed.stopped) << placed.screen;
    // the units of rows 1, and g as a point of the search (a start's
    // pivots are raised)
    if (estimates.unitsc.allocated())
      estimates.unitsc = Arr2<double>("unitsc", 1, estimates.unitsc.hi1(), 0, estimates.unitsc.hi2(), 1.0);
    for (std::size_t k = 0; k < g.size(); ++k) model.cov(static_cast<std::int64_t>(k) + 1, 1) = g[k];
    const auto again = run([] { covs2parvec(false, false, true); });
    ASSERT_FALSE(again.stopped) << again.screen;
  }
  // The parameter of the genetic matrix's element (i, j).
  static int param(int i, int j) {
    for (int p = 1; p <= estimates.nparm; ++p)
      if (estimates.iparnos(1, p) == 1 && estimates.iparnos(2, p) == i && estimates.iparnos(3, p) == j) return p;
    return 0;
  }
  // log L that records the genetic matrix of each point it is given
  // (half-stored) and lies below every point's (nothing gains).
  static ProbeLogL recorder(std::vector<std::vector<double>>& seen, int nq) {
    return [&seen, nq](Arr1<double>& x) {
      const Arr2<double> saved = model.cov;
      Arr1<double> xc = x;
      point_covariances(xc);
      std::vector<double> g;
      for (int k = 1; k <= nq * (nq + 1) / 2; ++k) g.push_back(model.cov(k, 1));
      seen.push_back(g);
      model.cov = saved;
      return -1e30;
    };
  }
};

// A genetic variance far below its floor at a correlation of -0.87 (two
// traits): AI-REML probes its factor diagonal alone, and the step is that
// of the variance, by a tenth of the floor's square, its covariance and
// the other variance kept (a step of the log diagonal kept the
// correlation, the covariance growing with it, and log L fell where the
// variance alone gained: "converged" 4.13 below the maximum).  With a
// covariance of the matrix held, which places no matrix anew, the factor
// diagonal's square is stepped so, up only.
TEST_F(ProbeAtAFloor, VarianceFarBelowItsFloorIsSteppedAsTheVariance) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a covariance held" : "free");
    place(2, {9.3e-11, -9.55e-6, 1.3});
    if (held) {
      fixparameters.fixcovparm.alloc("fixcovparm", 1, estimates.nparm, 0);
      fixparameters.fixcovparm(param(1, 2)) = 1;
    }
    const int p = param(1, 1);
    ASSERT_GT(p, 0);
    Arr1<double> x = estimates.parvec;
    const SearchScales sc = search_scales(x);
    ASSERT_TRUE(at_floor(x, p, sc));
    std::vector<char> moves(static_cast<std::size_t>(estimates.nparm), 0);
    moves[static_cast<std::size_t>(p - 1)] = 1;
    const std::vector<ProbeItem> items = probe_items(x, sc, moves, {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, held ? ProbeKind::Conditional : ProbeKind::Covariance);
    EXPECT_EQ(items[0].dir, 1);

    // the point's matrix (its factor diagonal on the floor of the
    // decoding, 1.5e-4), then the trial's
    std::vector<std::vector<double>> seen;
    const ProbeLogL f = recorder(seen, 2);
    Arr1<double> at = x;
    f(at);
    double xlike = -1.0;
    const ProbeResult r = probe_end(f, items, sc, x, xlike);
    ASSERT_EQ(r.evaluations, 1);
    ASSERT_EQ(seen.size(), 2u);
    const double fl = sc.floor_of(p), step = kProbeShare * fl * fl;
    // (the conditional variance of row 1 is its variance)
    EXPECT_LT(seen[0][0], 1e-7);
    EXPECT_NEAR(seen[1][0], seen[0][0] + step, 1e-9 * step);
    if (!held) {
      EXPECT_NEAR(seen[1][1], seen[0][1], 1e-15);
      EXPECT_NEAR(seen[1][2], seen[0][2], 1e-12);
    }
  }
}

// A genetic matrix of three traits at the edge of its rank (eigenvalues 4,
// 2 and 1e-6, the least the inverse keeps, 100 numbers.zero, times 1):
// a step of the covariance (1, 2) one way raises its smallest eigenvalue,
// the other way lowers it below the edge, which once gave no trial point
// (a search stuck there said "converged" 1.16 below the maximum).  Both
// ways give one now, that way with its smallest eigenvalue brought back to
// twice the least; a matrix off the edge is stepped as it stands.
TEST_F(ProbeAtAFloor, StepOfAMatrixAtTheEdgeOfItsRankFollowsTheEdge) {
  // Q diag(e) Q' with the columns of Q (1,1,1)/sqrt3, (1,-1,0)/sqrt2,
  // (1,1,-2)/sqrt6
  auto matrix = [](double e3) {
    const double q[3][3] = {{1 / std::sqrt(3.0), 1 / std::sqrt(2.0), 1 / std::sqrt(6.0)},
                            {1 / std::sqrt(3.0), -1 / std::sqrt(2.0), 1 / std::sqrt(6.0)},
                            {1 / std::sqrt(3.0), 0.0, -2 / std::sqrt(6.0)}};
    const double e[3] = {4.0, 2.0, e3};
    std::vector<double> g;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) s += q[i][k] * e[k] * q[j][k];
        g.push_back(s);
      }
    return g;
  };
  auto smallest = [](std::vector<double> g) {
    std::vector<double> eig(3), vv(9);
    double sum = 0.0;
    int neg = 0;
    EXPECT_EQ(eigem(g.data(), eig.data(), numbers.zero, 0.0, sum, 3, vv.data(), 3, neg), EigStatus::Ok);
    return eig[2];
  };
  for (const double e3 : {1e-6, 0.5}) {
    SCOPED_TRACE(e3);
    place(3, matrix(e3));
    const int p = param(1, 2);
    ASSERT_GT(p, 0);
    Arr1<double> x = estimates.parvec;
    const SearchScales sc = search_scales(x);
    std::vector<std::vector<double>> seen;
    double xlike = -1.0;
    const ProbeResult r = probe_end(recorder(seen, 3), {{p, ProbeKind::Covariance, 0}}, sc, x, xlike);
    ASSERT_EQ(r.evaluations, 2);
    const double g12 = matrix(e3)[1], step = kProbeShare * std::fabs(g12);
    // up: the smallest eigenvalue rises; down: on the edge (at the edge),
    // the matrix as stepped (off it)
    EXPECT_NEAR(seen[0][1], g12 + step, 1e-9);
    EXPECT_GT(smallest(seen[0]), e3);
    if (e3 < 1e-3) {
      EXPECT_NEAR(smallest(seen[1]), 2.0 * 100.0 * numbers.zero, 1e-12);
    } else {
      EXPECT_NEAR(seen[1][1], g12 - step, 1e-9);
      EXPECT_LT(smallest(seen[1]), e3);
    }
  }
}

}  // namespace zl
