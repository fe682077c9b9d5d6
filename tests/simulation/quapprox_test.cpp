// The quadratic approximation of a profile likelihood: the vertex and its
// standard error against the parabola worked out by hand, and the rewrite
// of the pedigree line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "simulation/quapprox.h"

namespace zl::testing {

TEST(QuapproxKernels, VertexAndStandardError) {
  struct Case {
    double z[3], f[3];
    double vertex, se;
  };
  // (0.2, -10), (0.5, -9), (0.8, -10): f = -9 - (x - 0.5)^2 / 0.09, so the
  // quadratic coefficient is -1/0.09 and se = 1 / sqrt(2 / 0.09) = 0.212132;
  // (0.3, -10), (0.5, -9), (0.7, -10.02): A+B+C = 0.404, D+E+F = 0.4032,
  // t = 0.404 / -0.016
  const Case cases[] = {{{0.2, 0.5, 0.8}, {-10, -9, -10}, 0.5, 0.212132034},
                        {{0.3, 0.5, 0.7}, {-10, -9, -10.02}, 0.5 * 0.4032 / 0.404, 1.0 / std::sqrt(2 * 25.25)}};
  for (const Case& c : cases) {
    double v = -1, se = -1;
    EXPECT_TRUE(quapprox(c.z, c.f, v));
    EXPECT_NEAR(v, c.vertex, 1e-9);
    EXPECT_TRUE(quapprse(c.z, c.f, se));
    EXPECT_NEAR(se, c.se, 1e-9);
  }
  // three points on a line have no vertex
  const double z[3] = {0.2, 0.5, 0.8}, f[3] = {-9, -9, -9};
  double v = -1, se = -1;
  EXPECT_FALSE(quapprox(z, f, v));
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(quapprse(z, f, se));
}

TEST(QuapproxKernels, PedigreeLineKeepsAllButTheFactor) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"PEDIGREE ped.dat +SEX0.5 +INBR", "PEDIGREE ped.dat +SEX0.499010 +INBR"},
      {"PEDIGREE ped.dat +sex0.5", "PEDIGREE ped.dat +sex0.499010"},
      {"PEDIGREE ped.dat +SEX-0.5 +INBR", "PEDIGREE ped.dat +SEX-0.499010 +INBR"},
      {"PEDIGREE ped.dat +SEX.25", "PEDIGREE ped.dat +SEX0.499010"},
      {"PEDIGREE ped.dat +INBR", "PEDIGREE ped.dat +INBR"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_ped_line(c.in, 0.49901), c.out) << c.in;
}

}  // namespace zl::testing
