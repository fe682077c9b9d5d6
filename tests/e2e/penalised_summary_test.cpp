// The estimates summary of a penalised run (case figures_penalty_logl: the
// one-way data of two traits, COVARM on the group matrix, factor 5).  The
// search maximises log L - P/2; "Maximum log L" and the information
// criteria must be those of the model's own log L at the estimates, here
// computed by dense REML from the matrices of "BestPoint", and the
// penalised maximum (the first value of "BestPoint") has a line of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

using zl_e2e::Fixture;
using zl_e2e::Mat;
namespace fs = std::filesystem;

// The numbers of the summary's heading lines, by label.
std::map<std::string, std::vector<double>> heading_values(const std::string& text) {
  std::map<std::string, std::vector<double>> out;
  for (const auto& line : zl::testing_files::split_lines(text)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq > 30) continue;
    const std::string label = zl::testing_files::trim_blanks(line.substr(0, eq));
    // the numbers after each "=" in turn (the BIC line has two)
    std::vector<double> v;
    for (std::size_t at = eq; at != std::string::npos; at = line.find('=', at + 1)) {
      std::istringstream in(line.substr(at + 1));
      for (double x; in >> x;) v.push_back(x);
    }
    if (!out.count(label)) out[label] = v;
  }
  return out;
}

TEST(PenalisedSummary, LogLAndCriteriaAreTheModelsAtThePenalisedEstimates) {
  // run the case
  const fs::path w = fs::current_path() / "penalised-summary";
  ASSERT_EQ(zl_e2e::run_case_files("figures_penalty_logl", w, "--batch run"), 0) << zl_e2e::slurp(w / "stdout.txt");
  double penalised = 0;
  const std::vector<double> best = zl_e2e::best_point(w, penalised);
  // residual and group matrices, each upper triangle row by row
  ASSERT_EQ(best.size(), 6u);
  const std::vector<double>& theta = best;

  // the model: trait, id, group, intercept, y; residuals of one id
  // correlated, groups IDE
  Fixture f;
  for (const auto& r : zl_e2e::rows_of(zl_e2e::case_dir("figures_penalty_logl") / "d.dat")) {
    const int t = static_cast<int>(r[0]);
    f.add(t, static_cast<int>(r[1]), r[4], {t == 1 ? 1.0 : 0.0, t == 2 ? 1.0 : 0.0});
  }
  f.finish_design(2);
  f.residual(2);
  std::vector<int> group;
  for (const auto& r : zl_e2e::rows_of(zl_e2e::case_dir("figures_penalty_logl") / "d.dat"))
    group.push_back(static_cast<int>(r[2]));
  f.random(2, zl_e2e::identity(8), 8, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, group[r] - 1}};
  });
  ASSERT_TRUE(f.d.eval(theta, nullptr, nullptr));
  const double logl = f.d.logl;
  ASSERT_GT(std::fabs(logl - penalised), 0.05);  // the penalty is felt, far beyond the tolerances below

  // the summary: N records, p parameters, rank of X 2
  const auto h = heading_values(zl_e2e::slurp(w / "SumEstimates.out"));
  for (const char* l : {"No. of records", "No. of parameters", "Maximum log L", "-1/2 AIC & AICC", "-1/2 BIC",
                        "Penalized log L"})
    ASSERT_EQ(h.count(l), 1u) << l;
  const double n = h.at("No. of records").at(0), p = h.at("No. of parameters").at(0);
  ASSERT_EQ(n, 64);
  ASSERT_EQ(p, 6);
  const double c = 0.5 * std::log(n - 2);
  EXPECT_NEAR(h.at("Maximum log L").at(0), logl, 6e-4);
  EXPECT_NEAR(h.at("-1/2 AIC & AICC").at(0), logl - p, 6e-4);
  EXPECT_NEAR(h.at("-1/2 AIC & AICC").at(1), logl - p - p * (p + 1) / (n - p - 1), 6e-4);
  EXPECT_NEAR(h.at("-1/2 BIC").at(0), logl - c * p, 6e-4);
  EXPECT_NEAR(h.at("-1/2 BIC").at(1), c, 6e-4);  // "Penalty factor"
  EXPECT_NEAR(h.at("Penalized log L").at(0), penalised, 6e-4);

  // --best after it: the results of the stored point give the same two
  // values, the model's as "Maximum log L so far" ("BestPoint" keeps the
  // penalised one first and the model's last on its first line)
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --best run > best.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  ASSERT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 0) << zl_e2e::slurp(w / "best.txt");
  const auto b = heading_values(zl_e2e::slurp(w / "BestSoFar.out"));
  ASSERT_EQ(b.count("Maximum log L so far"), 1u);
  ASSERT_EQ(b.count("Penalized log L"), 1u);
  EXPECT_NEAR(b.at("Maximum log L so far").at(0), logl, 6e-4);
  EXPECT_EQ(b.at("Maximum log L so far").at(0), h.at("Maximum log L").at(0));
  EXPECT_NEAR(b.at("Penalized log L").at(0), penalised, 6e-4);
  const std::string screen = zl_e2e::slurp(w / "best.txt");
  const std::size_t at = screen.find("maximum of log L so far =");
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_NEAR(std::atof(screen.c_str() + at + 25), logl, 6e-4) << screen;
}

}  // namespace
