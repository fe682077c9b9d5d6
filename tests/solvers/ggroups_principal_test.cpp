// The genetic groups' covariance matrix of a reduced-rank (principal
// components) model in the iterative solution run: it is taken to the
// components' scale, Q C Q' with Q the effect's transformation, printed,
// and inverted.  Q and C are chosen so that both are easy by hand.
#include <gtest/gtest.h>

#include "mmm/mmm_fixture.h"
#include "solvers/solvit.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/randomvars_record.h"
#include "state/reset.h"

namespace zl::testing {

// Q = [[1, 1], [0, 2]] (rows of sigs of effect 2), C = [[2, 1], [1, 3]]:
// Q C = [[3, 4], [2, 6]], Q C Q' = [[7, 8], [8, 12]], determinant 20,
// inverse [[0.6, -0.4], [-0.4, 0.35]].
TEST(SolvitGroupsPrincipal, TransformedMatrixPrintedThenInverted) {
  reset_state();
  numbers.zero = 1e-8;
  options.principal = true;
  auto& ra = randasfix;
  ra.ggfit = 2;
  ra.ggrand = 2;
  ra.covgg.alloc("covgg", 1, 3, 0.0);
  ra.covgg(1) = 2.0;
  ra.covgg(2) = 1.0;
  ra.covgg(3) = 3.0;
  ra.siggg.alloc("siggg", 1, 2, 1, 2, 0.0);
  ra.llziggg.alloc("llziggg", 1, 2, 1, 2, 0);
  randomvars.sigs.alloc("sigs", {1, 2, 1, 2, 1, 2}, 0.0);
  randomvars.sigs(1, 1, 1) = 99.0;  // another effect's matrix: not used
  randomvars.sigs(1, 1, 2) = 1.0;
  randomvars.sigs(1, 2, 2) = 1.0;
  randomvars.sigs(2, 2, 2) = 2.0;

  Outcome o = capture([] { ggenmatinv(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  // the transformed matrix first, then its inverse
  const auto first = o.screen.find("  1   7.00000   8.00000");
  const auto second = o.screen.find("  2   8.00000  12.00000");
  const auto inv = o.screen.find("  1   0.60000  -0.40000");
  ASSERT_NE(first, std::string::npos) << o.screen;
  ASSERT_NE(second, std::string::npos) << o.screen;
  ASSERT_NE(inv, std::string::npos) << o.screen;
  EXPECT_LT(first, second);
  EXPECT_LT(second, inv);
  EXPECT_TRUE(o.shows("  2  -0.40000   0.35000")) << o.screen;
  EXPECT_NEAR(ra.siggg(1, 1), 0.6, 1e-12);
  EXPECT_NEAR(ra.siggg(1, 2), -0.4, 1e-12);
  EXPECT_NEAR(ra.siggg(2, 1), -0.4, 1e-12);
  EXPECT_NEAR(ra.siggg(2, 2), 0.35, 1e-12);
  EXPECT_EQ(ra.llziggg(2, 2), 1);

  // a transformation of rank one, [[1, 1], [1, 1]], makes the groups'
  // matrix singular
  randomvars.sigs(2, 1, 2) = 1.0;
  randomvars.sigs(2, 2, 2) = 1.0;
  o = capture([] { ggenmatinv(); });
  EXPECT_TRUE(o.stopped);
  EXPECT_TRUE(o.shows("Inverse cov matrix genetic groups not full rank")) << o.screen;
  reset_state();
}

}  // namespace zl::testing
