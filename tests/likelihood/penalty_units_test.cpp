// Penalised REML with traits in other units.  A trait in units u has its
// variances times u^2 and its covariances times u.  The penalty does not
// change when the penalised matrix and the target are rescaled together:
// ln|S| - ln|W| and tr(S^-1 W) of COVARM stay as they are, CORREL works on
// correlations and CANEIG on the eigenvalues of G relative to G + E.  The
// REML log L of the data moves by -(n - p) ln u for a trait of n records
// and p fixed effects.  So the penalised estimates of data in other units
// are the estimates of units 1, rescaled, and both log L (penalised and
// not) move by the same amount; the runs here check that against the run
// in units 1 of the same data (whose estimates case penalty_series checks
// against a dense REML of the penalised likelihood).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "simulation/sim_run.h"

namespace zl::testing {

// (a namespace of its own: the tests of a folder share one unity file)
namespace penalty_units {

// The one-way data of case penalty_series: eight groups of four, two
// traits, 32 records each, one fixed mean per trait.
constexpr int kRecords = 32, kFixed = 1;

std::string num(double x) {
  std::ostringstream s;
  s.precision(17);
  s << x;
  return s.str();
}

// The data of penalty_series with trait t's records times u[t].
std::string data_in_units(const double u[2]) {
  std::istringstream in(testing_files::slurp(std::string(ZELMOR_CASES_DIR) + "/penalty_series/d.dat"));
  std::string out;
  int trait = 0;
  std::string id, group, one;
  double y = 0.0;
  while (in >> trait >> id >> group >> one >> y)
    out += std::to_string(trait) + ' ' + id + ' ' + group + ' ' + one + ' ' + num(y * u[trait - 1]) + '\n';
  return out;
}

// A half-stored 2 x 2 matrix (11, 12, 22) in units u.
std::string half_in_units(const double m[3], const double u[2]) {
  return num(m[0] * u[0] * u[0]) + ' ' + num(m[1] * u[0] * u[1]) + ' ' + num(m[2] * u[1] * u[1]);
}

std::string par_in_units(const std::string& penalty, const double u[2]) {
  const double group[3] = {30, 5, 30}, residual[3] = {6, 1, 8};
  return "ANALYSIS MUV 2\nDATA d.dat\nTR1\nid\ngroup 8\none 1\ny1\nTR2\nid\ngroup 8\none 1\ny2\nEND\n"
         "MODEL\nSUB id 1 2\nFIX one 1 2\nRAN group IDE 1 2\nTR y1 1\nTR y2 2\nEND\n"
         "VARIANCE group 2\n  " + half_in_units(group, u) + "\nVARIANCE residual 2\n  " + half_in_units(residual, u) +
         "\nSPECIAL\n" + penalty + "\nEND\n";
}

// The REML log L of the data in units u less that of units 1.
double logl_shift(const double u[2]) { return -(kRecords - kFixed) * (std::log(u[0]) + std::log(u[1])); }

// Each value of got against want rescaled: element k of a half-stored
// 2 x 2 matrix (of rows i, j) in units u[i] u[j], within tol of the size
// sqrt(want(i,i) want(j,j)) of its row and column.
void expect_rescaled(const std::vector<double>& got, const std::vector<double>& want, const double u[2], double tol,
                     const std::string& what) {
  ASSERT_EQ(got.size(), 3u) << what;
  ASSERT_EQ(want.size(), 3u) << what;
  const int row[3] = {0, 0, 1}, col[3] = {0, 1, 1};
  for (int k = 0; k < 3; ++k) {
    const double unit = u[row[k]] * u[col[k]];
    const double size = std::sqrt(std::fabs(want[static_cast<std::size_t>(2 * row[k])] * want[static_cast<std::size_t>(2 * col[k])]));
    EXPECT_NEAR(got[static_cast<std::size_t>(k)] / unit, want[static_cast<std::size_t>(k)], tol * size)
        << what << ", element " << k + 1;
  }
}

}  // namespace penalty_units

TEST(PenaltyUnits, ASeriesInOtherUnitsGivesTheRescaledEstimates) {
  using namespace penalty_units;
  struct Kind {
    const char* line;  // the penalty and its tuning factors 0, 4 and 10
    bool target;       // a target made from the unpenalised estimates
    bool covariances;  // ... a covariance matrix (else correlations)
  };
  // CANEIG too with the traits in units apart: its canonical
  // transformation T follows the traits' units row by row, and the search
  // takes its steps on those units.
  const Kind kinds[] = {
      {"PENALTY COVARM group PHENV 3\n0 4 10", true, true},
      {"PENALTY CORREL group PHENV 3\n0 4 10", true, false},
      {"PENALTY CANEIG 3\n0 4 10", false, false},
  };
  const double units[][2] = {{1e-3, 1e-3}, {1e-4, 1e-4}, {1.0, 1e-3}, {1e-4, 1e2}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.line);
    const double one[2] = {1.0, 1.0};
    const ProgramRun r = run_program(
        fresh_dir("penalty-units", {{"run.par", par_in_units(k.line, one)}, {"d.dat", data_in_units(one)}}), "--batch run");
    ASSERT_EQ(r.status, 0) << r.screen;
    const auto target1 = table(r.file("PenTargetMatrix"));
    std::vector<std::vector<std::vector<double>>> best1;
    for (const char* f : {"BestPoint.tau=4.000", "BestPoint.tau=10.000"}) best1.push_back(table(r.file(f)));
    for (const auto& u : units) {
      SCOPED_TRACE("units " + num(u[0]) + " " + num(u[1]));
      const ProgramRun ru = run_program(
          fresh_dir("penalty-units", {{"run.par", par_in_units(k.line, u)}, {"d.dat", data_in_units(u)}}), "--batch run");
      ASSERT_EQ(ru.status, 0) << ru.screen;

      // the target, from the estimates of the unpenalised run
      if (k.target) {
        const auto target = table(ru.file("PenTargetMatrix"));
        ASSERT_EQ(target.size(), 2u);
        ASSERT_EQ(target1.size(), 2u);
        const std::vector<double> got = {target[0][0], target[0][1], target[1][0]},
                                  want = {target1[0][0], target1[0][1], target1[1][0]};
        const double same[2] = {1.0, 1.0};
        expect_rescaled(got, want, k.covariances ? u : same, 1e-6, "target");
      }

      // each tuning factor: the penalised and the plain log L, and both
      // matrices
      int f = 0;
      for (const char* name : {"BestPoint.tau=4.000", "BestPoint.tau=10.000"}) {
        SCOPED_TRACE(name);
        const auto best = table(ru.file(name));
        const auto& want = best1[static_cast<std::size_t>(f++)];
        ASSERT_EQ(best.size(), 3u);
        ASSERT_EQ(want.size(), 3u);
        // "BestPoint"'s first line: penalised log L, parameters, factor,
        // equations, the model's log L
        ASSERT_EQ(best[0].size(), 5u);
        EXPECT_EQ(best[0][2], want[0][2]);
        EXPECT_NEAR(best[0][0] - logl_shift(u), want[0][0], 1e-6) << "penalised log L";
        EXPECT_NEAR(best[0][4] - logl_shift(u), want[0][4], 1e-6) << "log L";
        expect_rescaled(best[1], want[1], u, 1e-6, "residual");
        expect_rescaled(best[2], want[2], u, 1e-6, "group");
      }
    }
  }
}

// A continuation run with PHENV writes the target, the sum of the best
// point's matrices, after its test for a matrix that is not positive
// definite: a trait in small units is no reason to refuse it.
TEST(PenaltyUnits, TargetOfTheBestPointInOtherUnits) {
  using namespace penalty_units;
  const double residual[3] = {40, 8, 35}, group[3] = {60, 20, 50};
  const double units[][2] = {{1.0, 1.0}, {1e-4, 1e-4}, {1.0, 1e-4}, {1e3, 1e-3}};
  for (const auto& u : units) {
    SCOPED_TRACE("units " + num(u[0]) + " " + num(u[1]));
    const std::string best = "-100 6 16\n" + half_in_units(residual, u) + "\n" + half_in_units(group, u) + "\n";
    const ProgramRun r = run_program(fresh_dir("penalty-units", {{"run.par", par_in_units("PENALTY COVARM group PHENV 5.0", u)},
                                                                 {"d.dat", data_in_units(u)},
                                                                 {"BestPoint", best}}),
                                     "-c --batch run");
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_TRUE(r.shows("Phenotypic covariance matrix written to \"PenTargetMatrix\"")) << r.screen;
    const auto target = table(r.file("PenTargetMatrix"));
    ASSERT_EQ(target.size(), 2u);
    ASSERT_EQ(target[0].size(), 2u);
    ASSERT_EQ(target[1].size(), 1u);
    expect_rescaled({target[0][0], target[0][1], target[1][0]}, {100, 28, 85}, u, 1e-12, "target");
  }
}

}  // namespace zl::testing
