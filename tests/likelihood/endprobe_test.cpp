// The probe of a claimed end (likelihood/endprobe.h) on log L functions
// whose maxima are known in closed form: a step of a share of each
// parameter's size, doubled while log L rises, from a point at one
// parameter's floor, at the maximum and beside an invalid region.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "likelihood/endprobe.h"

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

}  // namespace
}  // namespace zl
