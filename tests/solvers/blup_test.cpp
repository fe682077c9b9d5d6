// The BLUP-only run on the six-animal model: solutions and prediction
// error variances against the mixed model equations solved densely in the
// test, on both factorisation routes, after a re-ordering, and the stops.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "covariance/covpoint.h"
#include "mmm/adjacency.h"
#include "mmm/buildmmm.h"
#include "mmm/factmmm.h"
#include "mmm/mmm_fixture.h"
#include "mmm/setups.h"
#include "solvers/blup.h"
#include "state/estimates_record.h"
#include "state/likelihoods.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl::testing {

namespace {

// Dense mixed model equations in the order sex 1, sex 2, animals 1..6:
// C = X'X/se etc. with A^-1/sa, r = W'y/se; their solutions and the
// diagonal of C^-1.
struct DenseMme {
  std::vector<double> b, pev;
};
DenseMme dense_mme(double se, double sa) {
  const int sex[7] = {0, 1, 2, 1, 2, 1, 2};
  const double y[7] = {0, 10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
  std::vector<std::vector<double>> c(9, std::vector<double>(9, 0.0));
  std::vector<double> r(9, 0.0);
  for (int a = 1; a <= 6; ++a) {
    int cols[2] = {sex[a], 2 + a};
    for (int i : cols) {
      r[i] += y[a] / se;
      for (int j : cols) c[i][j] += 1.0 / se;
    }
  }
  auto ai = invert(nrm_dense(), 6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) c[2 + i][2 + j] += ai[i][j] / sa;
  auto ci = invert(c, 8);
  DenseMme m;
  m.b.assign(9, 0.0);
  m.pev.assign(9, 0.0);
  for (int i = 1; i <= 8; ++i) {
    for (int j = 1; j <= 8; ++j) m.b[i] += ci[i][j] * r[j];
    m.pev[i] = ci[i][i];
  }
  return m;
}

}  // namespace

class Blup : public MmmTest {
 protected:
  void ready(bool full = true, const std::set<std::pair<int, int>>& holes = {}) {
    Outcome o = setup();
    ASSERT_FALSE(o.stopped) << o.screen;
    if (full)
      full_pattern();
    else
      pattern_without(holes);
    options.supernode = false;
    options.bluponly = true;
    Outcome s = capture([] {
      setup4like();
      setup4mmm();
      point_inverses();
    });
    ASSERT_FALSE(s.stopped) << s.screen;
  }
  // Reference position: 1, 2 sexes, 3..8 animals.
  static int eq_of_ref(int ref) { return ref <= 2 ? sex_eq(ref) : animal_eq(ref - 2); }
  static int row_of_ref(int ref) { return orders.ieqnew(eq_of_ref(ref)); }

  // One solve at the point in force, by the chosen route.
  static Outcome solve(bool supernode) {
    return capture([supernode] {
      build_mmm_complete();
      options.supernode = supernode;
      double detc = 0.0, ypy = 0.0;
      bool invalid = false;
      factorise_mmm(detc, ypy, invalid);
      ASSERT_FALSE(invalid);
      solve_and_invert();
    });
  }
  static void expect_dense() {
    DenseMme m = dense_mme(2.0, 1.0);
    for (int i = 1; i <= 8; ++i) {
      EXPECT_NEAR(solutions.solsave(row_of_ref(i)), m.b[i], 1e-10) << i;
      EXPECT_NEAR(solutions.solerrs(row_of_ref(i)), m.pev[i], 1e-10) << i;
    }
  }
};

// Both routes give the dense solutions and prediction error variances;
// with y - 11 the values of the worked example (sex levels -0.810004 and
// 0.743682, s.e. 1.16609 and 1.09413; animals as listed).
TEST_F(Blup, SolutionsEqualTheDenseEquationsOnBothRoutes) {
  for (bool supernode : {false, true}) {
    SCOPED_TRACE(supernode ? "supernodal" : "columns");
    TearDown();
    SetUp();
    ready();
    Outcome o = solve(supernode);
    ASSERT_FALSE(o.stopped) << o.screen;
    expect_dense();
    EXPECT_NEAR(solutions.solsave(row_of_ref(1)) - 11.0, -0.810004, 1e-6);
    EXPECT_NEAR(solutions.solsave(row_of_ref(2)) - 11.0, 0.743682, 1e-6);
    EXPECT_NEAR(std::sqrt(solutions.solerrs(row_of_ref(1))), 1.16609, 1e-5);
    EXPECT_NEAR(std::sqrt(solutions.solerrs(row_of_ref(2))), 1.09413, 1e-5);
    const double u[7] = {0, 0.0346654, -0.163208, -0.0958169, 0.210146, 0.191162, 0.0220169};
    const double se[7] = {0, 0.949183, 0.896349, 0.965804, 0.901469, 1.00063, 0.983313};
    for (int a = 1; a <= 6; ++a) {
      EXPECT_NEAR(solutions.solsave(orders.ieqnew(animal_eq(a))), u[a], 1e-6) << a;
      EXPECT_NEAR(std::sqrt(solutions.solerrs(orders.ieqnew(animal_eq(a)))), se[a], 1e-5) << a;
    }
    // the factor is spent: no factorised point is held any more
    for (std::int64_t p = 1; p <= likelihoods.current.hi(); ++p) EXPECT_EQ(likelihoods.current(p), 0.0);
  }
}

// An element without a place in the factor pattern re-orders the
// equations and assembles again instead of factorising an incomplete
// matrix: the solutions are those of the full equations.
TEST_F(Blup, MissingPlaceReordersInsteadOfFactorisingAnIncompleteMatrix) {
  // the ordering of a run, then a pattern that lacks two of its elements
  Outcome o = setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  Outcome e = capture([] { order_equations(); });
  ASSERT_FALSE(e.stopped) << e.screen;
  auto row = [](int eq) { return orders.ieqnew(eq); };
  pattern_without({{row(sex_eq(1)), row(animal_eq(3))}, {row(animal_eq(6)), row(animal_eq(5))}});
  options.supernode = false;
  options.bluponly = true;
  Outcome s = capture([] {
    setup4like();
    setup4mmm();
    point_inverses();
  });
  ASSERT_FALSE(s.stopped) << s.screen;
  const std::int64_t holed = sparse.maxlnz;
  o = solve(false);
  EXPECT_TRUE(o.shows("Start of \"GENMMD\"")) << o.screen;  // ordered anew
  ASSERT_FALSE(o.stopped) << o.screen;
  expect_dense();
  // the held factor allocated its storage again over the new pattern
  // (another order: another fill)
  EXPECT_NE(sparse.maxlnz, holed);
  EXPECT_EQ(sparse.xspars.size(), sparse.maxlnz);
}

}  // namespace zl::testing
