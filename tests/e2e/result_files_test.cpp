// Result files as the manual describes them, read back from runs of the
// real program: the pedigree summary of each of two runs in one folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace result_files {

namespace fs = std::filesystem;
using zl::testing_files::file_lines;
using zl::testing_files::slurp;
using zl_e2e::case_dir;

// ln|M| of the symmetric positive definite n x n matrix m by Cholesky.
double log_det(zl_e2e::Mat m, int n) {
  EXPECT_EQ(zl::lapack::dpotrf('L', n, m.data(), n), 0);
  double d = 0;
  for (int i = 0; i < n; ++i) d += 2 * std::log(m[i + static_cast<std::size_t>(i) * n]);
  return d;
}

// The number after `label` on the first line of lines that holds it.
double value_after(const std::vector<std::string>& lines, const std::string& label) {
  for (const std::string& l : lines)
    if (const auto at = l.find(label); at != std::string::npos) return std::stod(l.substr(at + label.size()));
  ADD_FAILURE() << "no line " << label;
  return std::nan("");
}

// "SumPedigree.out" is the last run's alone, framed, whether that run began
// it with a pedigree (NRM) or only with the inverses of its random effects
// (GIN, no pedigree), and its log determinant is that of the matrix itself
// both times: ln|A| of the six animals' pedigree, computed here, which the
// general inverse file of the second run holds the inverse of.
TEST(ResultFiles, PedigreeSummaryOfEachRunInOneFolder) {
  const fs::path w = fs::current_path() / "sumped-runs";
  ASSERT_EQ(zl_e2e::run_case_files("like_animals_nrm", w, "--like1 --batch run"), 0) << slurp((w / "stdout.txt").string());
  int n = 0;
  const zl_e2e::Mat a = zl_e2e::nrm(w / "p.ped", n);
  const double ln_a = log_det(a, n);
  const std::string label = " log determinant of the matrix (not of its inverse) =";
  auto check = [&](const std::string& run, bool pedigree) {
    SCOPED_TRACE(run);
    const auto l = file_lines((w / "SumPedigree.out").string());
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].rfind("======= Version", 0), 0u) << l[0];
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find(" end of file ") != std::string::npos; }),
              1);
    EXPECT_NE(l.back().find(" end of file "), std::string::npos);
    const std::string text = slurp((w / "SumPedigree.out").string());
    EXPECT_NE(text.find(" Parameter file         :   \"" + run + ".par\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Pedigree Structure for random effect") != std::string::npos, pedigree) << text;
    EXPECT_EQ(text.find(" Pedigree file") != std::string::npos, pedigree) << text;
    EXPECT_NEAR(value_after(l, label), ln_a, 1e-8) << text;
  };
  check("run", true);

  // the same animals with their inverse given as a general inverse file
  for (const char* f : {"animal.gin", "animal.codes"}) fs::copy_file(case_dir("like_animals_gin") / f, w / f);
  std::string screen;
  ASSERT_EQ(zl_e2e::run_par_text(w, slurp((case_dir("like_animals_gin") / "run.par").string()), "--like1", screen), 0)
      << screen;
  check("run", false);
  EXPECT_NE(slurp((w / "SumPedigree.out").string()).find("  random effect no. = 1 GIN"), std::string::npos);
}

}  // namespace result_files
