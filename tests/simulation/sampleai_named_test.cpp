// The sampling run for one named matrix on the Cholesky route, through
// the real program: the animal variance is sampled as L^2 with L normal
// around sqrt(20) with the inverse information 0.1125 of its block, the
// residual's parameter left at its estimate, and only the animal's
// component written; mean and variance against those of the square of a
// normal variable.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim_run.h"

namespace zl::testing {

TEST(SampleAiNamed, CholeskyRouteSamplesTheNamedMatrixOnly) {
  // AI on the covariance scale [[9, 1], [1, 4]] / 35 (inverse [[4, -1],
  // [-1, 9]]); on the Cholesky scale J' A J with J = diag(2 L)
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  animal\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  RAN animal NRM\n  TRAIT y\nEND\n"
      "VARIANCE animal 1\n  20\nVARIANCE residual 1\n  40\nSPECIAL\nSAMPLEAI animal\nEND\n";
  auto dir = fresh_dir("sample-named",
                       {{"run.par", par},
                        {"d.dat", "1 10\n2 12\n"},
                        {"p.ped", "1 0 0\n2 0 0\n"},
                        {"BestPoint", "-1234.5 2 500\n40\n20\n"},
                        {"AvInfoCovs", "-1234.5\n1 1 0.25714285714285714\n1 2 0.028571428571428571\n"
                                       "2 2 0.11428571428571428\n"},
                        {"AvInfoParms", "-1234.5 2\n1 1 41.1428571\n1 2 3.23248814\n2 2 9.14285714\n \n"
                                        "Variance F  1\nVariance F  1\n"},
                        {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun r = run_program(dir, "--sample20000 --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_FALSE(r.has("CovSamples_ALL.dat"));
  const auto rows = table(r.file("CovSamples_animal.dat"));
  ASSERT_EQ(rows.size(), 20000u);

  // sigma2 = L^2, L ~ N(sqrt(20), v), v = 0.1125: mean 20 + v, variance
  // 4 * 20 v + 2 v^2; five standard errors of each
  const double v = 0.1125, mean_want = 20.0 + v, var_want = 80.0 * v + 2.0 * v * v;
  double s = 0.0, ss = 0.0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 1u);
    s += row[0];
    ss += row[0] * row[0];
  }
  const double n = 20000.0, m = s / n, var = (ss - n * m * m) / (n - 1);
  EXPECT_NEAR(m, mean_want, 5.0 * std::sqrt(var_want / n));
  EXPECT_NEAR(var, var_want, 5.0 * var_want * std::sqrt(2.0 / n));
  EXPECT_TRUE(r.shows("No. of samples written out       = 20000")) << r.screen;
}

}  // namespace zl::testing
