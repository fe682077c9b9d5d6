// Accuracies of an effect with a general inverse ("GIN"): relative to each
// level's own diagonal d of the matrix the file is the inverse of,
// sqrt(1 - PEV / (d sigma2)), PEV the squared standard error.  d comes here
// from a dense inverse of the file's elements.  Case figures_gin_accuracy:
// four animals of G with diagonal 1.4, 1.0, 0.9, 1.3; figures_gin_hinverse:
// a single-step H^-1 of ten animals, four genotyped.  Each by BLUP on the
// sparse and on the dense route, and by REML (sigma2 then the estimate;
// figures_gin_accuracy on both routes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "test_matrices.h"

namespace {

namespace fs = std::filesystem;
using zl::testing_spd::Dense;

// The matrix whose inverse the file holds: its log determinant line first,
// then "column row value" lines of the lower triangle.
Dense gin_matrix(const fs::path& file) {
  const auto rows = zl_e2e::rows_of(file);
  std::int64_t n = 0;
  for (std::size_t k = 1; k < rows.size(); ++k)
    n = std::max({n, static_cast<std::int64_t>(rows[k][0]), static_cast<std::int64_t>(rows[k][1])});
  Dense ginv(n);
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const auto c = static_cast<std::int64_t>(rows[k][0]) - 1, r = static_cast<std::int64_t>(rows[k][1]) - 1;
    ginv(r, c) = ginv(c, r) = rows[k][2];
  }
  return zl::testing_spd::dense_inverse(ginv);
}

struct GinRun {
  const char* name;
  const char* args;
  double sigma2;  // 0: the estimate of "BestPoint"
};

TEST(GinAccuracy, RelativeToTheDiagonalOfTheMatrixTheFileInverts) {
  const GinRun runs[] = {
      {"figures_gin_accuracy", "--blup --batch run", 2.0},
      {"figures_gin_accuracy", "--blup --dense --batch run", 2.0},
      {"figures_gin_accuracy", "--batch run", 0.0},
      {"figures_gin_accuracy", "--dense --batch run", 0.0},
      {"figures_gin_hinverse", "--blup --batch run", 4.0},
      {"figures_gin_hinverse", "--blup --dense --batch run", 4.0},
      {"figures_gin_hinverse", "--batch run", 0.0},
  };
  for (const GinRun& r : runs) {
    SCOPED_TRACE(std::string(r.name) + " " + r.args);
    const fs::path w = fs::current_path() / "gin-accuracy";
    ASSERT_EQ(zl_e2e::run_case_files(r.name, w, r.args), 0) << zl_e2e::slurp(w / "stdout.txt");
    const Dense g = gin_matrix(w / "animal.gin");
    double sigma2 = r.sigma2;
    if (sigma2 == 0.0) {
      double logl = 0;
      const std::vector<double> best = zl_e2e::best_point(w, logl);  // residual, animal
      ASSERT_EQ(best.size(), 2u);
      sigma2 = best[1];
    }

    // every level: run number, code, trait, solution, error, accuracy
    const auto lines = zl::testing_files::file_lines((w / "RnSoln_animal.dat").string());
    ASSERT_EQ(static_cast<std::int64_t>(lines.size()), 1 + g.n);
    double moved = 0;  // the largest change from relating to 1
    for (std::int64_t i = 0; i < g.n; ++i) {
      std::istringstream in(lines[static_cast<std::size_t>(i + 1)]);
      long level = 0, code = 0, trait = 0;
      double u = 0, se = 0, acc = 0;
      ASSERT_TRUE(in >> level >> code >> trait >> u >> se >> acc) << lines[static_cast<std::size_t>(i + 1)];
      ASSERT_EQ(level, i + 1);
      const double want = std::sqrt(1 - se * se / (g(i, i) * sigma2));
      EXPECT_NEAR(acc, want, 6e-4) << "level " << level << ", d = " << g(i, i);
      moved = std::max(moved, std::fabs(want - std::sqrt(std::max(0.0, 1 - se * se / sigma2))));
    }
    EXPECT_GT(moved, 0.05);  // the case tells the two apart
  }
}

}  // namespace
