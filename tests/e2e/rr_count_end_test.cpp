// A reduced-rank random regression that ends at its count of AI-REML
// iterates: the result files are those of the point of "BestPoint", as
// BLUP at that point ("-c --blup" from the file written) gives them.  The
// model of tests/cases/rr_aireml_pc_full_rank_simulated with animal on
// Legendre polynomials of order 3 at rank 1, started where the largest
// variance is not that of the estimate: the iterate after the best point
// chooses other pivot orders for the factor, in which the best point's
// parameters would read as another matrix (the trait-scale solutions
// then were no multiples of the factor, the residuals off by up to 8).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "case_edits.h"
#include "dense_reml.h"

namespace rr_count_end {

namespace fs = std::filesystem;
using zl::testing_cases::apply_edit;
using zl::testing_cases::copy_cases;
using zl::testing_cases::Edit;
using zl_e2e::rows_of;
using zl_e2e::slurp;

const char* kCase = "rr_aireml_pc_full_rank_simulated";

int run_in(const fs::path& w, const std::string& args) {
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The case with animal of order 3 at rank 1, started at start.
void rank_one_case(const fs::path& w, const std::string& start) {
  copy_cases(w, kCase);
  std::string text;
  ASSERT_NE(apply_edit(w, {"run.par", "RAN animal(2,LEG) NRM", "RAN animal(3,LEG) NRM"}, text), std::string::npos);
  ASSERT_NE(apply_edit(w, {"run.par", "VARIANCE animal 2 2\n  30 5 5", "VARIANCE animal 3 1\n  " + start}, text),
            std::string::npos);
}

// Two files of numbers alike line by line, within the six digits printed.
void expect_same_numbers(const fs::path& a, const fs::path& b) {
  SCOPED_TRACE(a.filename().string());
  const auto x = rows_of(a), y = rows_of(b);
  ASSERT_EQ(x.size(), y.size());
  ASSERT_FALSE(x.empty());
  double scale = 0;
  for (const auto& r : y)
    for (double v : r) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(x[i].size(), y[i].size()) << "line " << i + 1;
    for (std::size_t j = 0; j < x[i].size(); ++j)
      ASSERT_NEAR(x[i][j], y[i][j], 2e-5 * std::fabs(y[i][j]) + 1e-6 * scale) << "line " << i + 1 << " word " << j + 1;
  }
}

// Each case ends at its count after the best point's iterate was followed
// by a change of pivot order (found with the program before the fix:
// sines 0.85 and 0.11 of the angle between a level's trait-scale vector
// and the factor).
TEST(ReducedRankCountEnd, ResultFilesAreBlupAtTheBestPoint) {
  struct Case {
    const char* start;
    const char* option;
  };
  for (const Case& c : {Case{"1 1 1 2 1 40", "--aireml1"}, Case{"5 5 1 30 1 0.2", "--aireml2"}}) {
    SCOPED_TRACE(c.option);
    const fs::path w = fs::current_path() / "rr-count-end", b = fs::current_path() / "rr-count-end-blup";
    rank_one_case(w, c.start);
    ASSERT_EQ(run_in(w, c.option), 0) << slurp((w / "stdout.txt").string());

    // the trait-scale vector of every level a multiple of the rank-1
    // factor f of the animal matrix of "BestPoint" (after the two
    // residual variances: 11 12 13 22 23 33)
    double logl = 0;
    const std::vector<double> p = zl_e2e::best_point(w, logl);
    ASSERT_GE(p.size(), 8u);
    const double G[3][3] = {{p[2], p[3], p[4]}, {p[3], p[5], p[6]}, {p[4], p[6], p[7]}};
    int piv = 0;
    for (int i = 1; i < 3; ++i)
      if (G[i][i] > G[piv][piv]) piv = i;
    double f[3];
    for (int i = 0; i < 3; ++i) f[i] = G[i][piv] / std::sqrt(G[piv][piv]);
    EXPECT_NEAR(G[1][2] * G[0][0], G[0][1] * G[0][2], 1e-6 * G[0][0] * (std::fabs(G[1][2]) + 1));  // rank 1
    std::vector<double> v;
    double worst = 0;
    auto judge = [&] {
      double vv = 0, vf = 0, ff = 0;
      for (int t = 0; t < 3; ++t) vv += v[t] * v[t], vf += v[t] * f[t], ff += f[t] * f[t];
      if (vv > 1e-12) worst = std::max(worst, std::sqrt(std::max(0.0, 1 - vf * vf / (vv * ff))));
    };
    for (const auto& r : rows_of(w / "RnSoln_animal-tr.dat")) {
      // a level's first line: run no., id, 1, value, error, inbreeding;
      // the others: run no., trait, value, error
      if (r.size() >= 6) {
        if (v.size() == 3) judge();
        v = {r[3]};
      } else if (r.size() >= 3) {
        v.push_back(r[2]);
      }
    }
    if (v.size() == 3) judge();
    EXPECT_LT(worst, 1e-4);

    // BLUP at the point of the file written
    copy_cases(b, kCase);
    fs::copy(w / "run.par", b / "run.par", fs::copy_options::overwrite_existing);
    fs::copy(w / "BestPoint", b / "BestPoint");
    ASSERT_EQ(run_in(b, "-c --blup"), 0) << slurp((b / "stdout.txt").string());
    for (const char* file : {"RnSoln_animal-tr.dat", "RnSoln_pe-tr.dat", "Residuals.dat"})
      expect_same_numbers(w / file, b / file);
  }
}

}  // namespace rr_count_end
