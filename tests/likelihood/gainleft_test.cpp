// What the rate of the last gains still promises (likelihood/gainleft.h),
// against the sum of the geometric series by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "likelihood/gainleft.h"

namespace zl {
namespace {

TEST(GainLeft, GeometricTailOfTheLastGains) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double last, before, resolution, left;
  } cases[] = {
      {1e-7, 1.01e-7, 0.0, 1e-7 / (1 - 1e-7 / 1.01e-7)},  // EM near a bound: 1.01e-5 still to go
      {0.5, 1.0, 0.0, 1.0},                                // halving: 0.5 + 0.25 + ... = 1
      {0.1, 1.0, 0.0, 0.1 / 0.9},
      {0.2, 0.0, 0.0, 0.2},          // no gain before it: the gain itself
      {0.2, -1.0, 0.0, 0.2},         // nor after a loss
      {1.0, 1.0, 0.0, inf},          // gains that do not shrink: no bound
      {2.0, 1.0, 0.0, inf},
      {1e-12, 1.1e-12, 1e-11, 1e-12},  // within the rounding of log L: nothing told
      {-3e-12, 1.0, 1e-11, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    const double left = gain_left(c.last, c.before, c.resolution);
    if (std::isinf(c.left))
      EXPECT_TRUE(std::isinf(left));
    else
      EXPECT_NEAR(left, c.left, 1e-12 * std::max(1.0, c.left));
  }
}

}  // namespace
}  // namespace zl
