// The data simulation run with time-coded repeated records ("RPTCOV
// TSELECT"), through the real program: records of two traits of one
// subject share the residual covariance only when they carry the same
// time code.  The written residuals are checked against the subject's
// residual matrix built here by hand from the time codes, and the run's
// own residual summary against the same matrix.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "sim_run.h"

namespace zl::testing {

// 3,000 subjects, each with two records of trait 1 (times 1 and 2) and two
// of trait 2 (times 2 and 1 for odd subjects, 1 and 2 for even ones), a
// group effect and the residual [[4, 1.5], [1.5, 3]].  The covariance of
// two residuals of one subject: the trait's variance on the diagonal, 1.5
// for the two traits at one time, 0 otherwise (two records of one trait
// included: there is no PEQ effect).
TEST(SimulationTimeCodes, ResidualsCorrelatedWithinTimeClassesOnly) {
  const int n = 3000;
  auto time2 = [](int a, int k) { return a % 2 ? 2 - k : 1 + k; };  // trait 2's k-th record (k = 0, 1)
  auto group = [](int a) { return 1 + a % 10; };
  std::ostringstream d;
  double sum[2] = {};
  for (int a = 1; a <= n; ++a) {
    for (int k = 0; k < 2; ++k) {
      const double y = 10.0 + (a * 7 + k * 3) % 11 / 10.0;
      sum[0] += y;
      d << "1 " << a << " 1 " << group(a) << ' ' << y << ' ' << 1 + k << '\n';
    }
    for (int k = 0; k < 2; ++k) {
      const double y = 20.0 + (a * 5 + k) % 13 / 10.0;
      sum[1] += y;
      d << "2 " << a << " 1 " << group(a) << ' ' << y << ' ' << time2(a, k) << '\n';
    }
  }
  const double mean[2] = {sum[0] / (2 * n), sum[1] / (2 * n)};
  const std::string par =
      "ANALYSIS MUV 2\nDATA d.dat\nTR1\n  id 3000\n  one 2\n  group 10\n  y1\n  time 2\nTR2\n  id 3000\n"
      "  one 2\n  group 10\n  y2\n  time 2\nEND\nMODEL\n  SUB id 1 2\n  FIX one 1 2\n  RAN group IDE 1 2\n"
      "  TR y1 1\n  TR y2 2\nEND\nVARIANCE group 2\n  2 0.5 1\nVARIANCE residual 2\n  4 1.5 3\n"
      "SPECIAL\n  RPTCOV TSELECT time\nEND\n";
  auto dir = fresh_dir("sim-tselect", {{"run.par", par}, {"d.dat", d.str()}, {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;

  // each line: trait, the five data columns (the trait replaced), then the
  // residual and the group value; the trait is mean + residual + group
  const auto rows = table(r.file("SimData001.dat"));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(4 * n));
  const std::vector<std::vector<double>> input = table(d.str());
  // e[a][trait][time]: the residual of subject a's record of that trait and time
  std::vector<std::array<std::array<double, 2>, 2>> e(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 8u);
    for (std::size_t c : {0u, 1u, 2u, 3u, 5u}) ASSERT_EQ(row[c], input[i][c]) << "line " << i + 1;
    const int q = static_cast<int>(row[0]);
    EXPECT_NEAR(row[4], mean[q - 1] + row[6] + row[7], 1e-6) << "line " << i + 1;
    e[static_cast<std::size_t>(row[1]) - 1][q - 1][static_cast<std::size_t>(row[5]) - 1] = row[6];
  }

  // covariances over the subjects, each within five standard errors
  auto cov = [&](int q1, int t1, int q2, int t2) {
    double s = 0.0;
    for (const auto& x : e) s += x[q1][t1] * x[q2][t2];
    return s / n;
  };
  const double v[2] = {4.0, 3.0}, c12 = 1.5;
  auto five_se = [&](double v1, double v2, double c) { return 5.0 * std::sqrt((v1 * v2 + c * c) / n); };
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    EXPECT_NEAR(cov(0, t, 0, t), v[0], five_se(v[0], v[0], v[0]));
    EXPECT_NEAR(cov(1, t, 1, t), v[1], five_se(v[1], v[1], v[1]));
    EXPECT_NEAR(cov(0, t, 1, t), c12, five_se(v[0], v[1], c12));      // one time
    EXPECT_NEAR(cov(0, t, 1, 1 - t), 0.0, five_se(v[0], v[1], 0.0));  // two times
  }
  EXPECT_NEAR(cov(0, 0, 0, 1), 0.0, five_se(v[0], v[0], 0.0));
  EXPECT_NEAR(cov(1, 0, 1, 1), 0.0, five_se(v[1], v[1], 0.0));

  // the summary's given matrix is the last (even) subject's: observations
  // trait 1 at times 1, 2, then trait 2 at times 1, 2; every subject counted
  const std::size_t at = r.screen.find(" Residuals\n");
  ASSERT_NE(at, std::string::npos) << r.screen;
  const auto summary = table(r.screen.substr(at));
  const double want[4][4] = {{4, 0, 1.5, 0}, {0, 4, 0, 1.5}, {1.5, 0, 3, 0}, {0, 1.5, 0, 3}};
  ASSERT_GE(summary.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) {
    const auto& l = summary[k];
    ASSERT_EQ(l.size(), 5u) << k;
    const int i = static_cast<int>(l[0]), j = static_cast<int>(l[1]);
    EXPECT_NEAR(l[2], want[i - 1][j - 1], 1e-9) << i << "," << j;
    EXPECT_EQ(l[4], n) << i << "," << j;
  }
}

}  // namespace zl::testing
