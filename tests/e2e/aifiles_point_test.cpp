// The AI files and the point of "BestPoint" they belong to, over runs of
// the real program on the model of docs/manual.md section 9.3: after a
// complete analysis both readers take the files (--best --readai gives the
// errors of the analysis itself, --sample draws); with the files of an
// earlier iterate beside the final point, as a run killed between writing
// the two leaves them, both refuse them by the same rule.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using zl::testing_files::slurp;
using zl::testing_files::split_lines;

int point_run(const fs::path& w, const std::string& args, std::string& screen) {
  const std::string cmd = "cd '" + w.string() + "' && OPENBLAS_NUM_THREADS=1 '" + ZELMOR_EXE + "' " + args +
                          " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  screen = slurp((w / "stdout.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The component lines (estimate, error, ratio or correlation and its error).
std::vector<std::string> covs_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : split_lines(text))
    if (l.find("  COVS ") != std::string::npos) out.push_back(l);
  return out;
}

TEST(AiFilesOfThePoint, TakenAfterARunRefusedBesideALaterPoint) {
  const fs::path w = fs::current_path() / "aifiles-point";
  fs::remove_all(w);
  fs::create_directories(w / "earlier");
  for (const char* f : {"growth.par", "growth.dat", "growth.ped"})
    fs::copy(fs::path(ZELMOR_CASES_DIR) / "manual_bivariate" / f, w / f);
  std::string screen;

  // two iterates, whose AI files are kept aside; then on to the maximum
  ASSERT_EQ(point_run(w, "--batch --aireml2 growth", screen), 0) << screen;
  for (const char* f : {"AvInfoParms", "AvInfoCovs"}) fs::copy(w / f, w / "earlier" / f);
  ASSERT_EQ(point_run(w, "--batch -c growth", screen), 0) << screen;
  const std::vector<std::string> own = covs_lines(slurp((w / "SumEstimates.out").string()));
  ASSERT_EQ(own.size(), 9u);

  // the files of the final point: the errors of the analysis, and samples
  ASSERT_EQ(point_run(w, "--best --readai --batch growth", screen), 0) << screen;
  EXPECT_EQ(covs_lines(slurp((w / "BestSoFar.out").string())), own) << screen;
  ASSERT_EQ(point_run(w, "--sample50 --batch growth", screen), 0) << screen;
  EXPECT_EQ(split_lines(slurp((w / "CovSamples_ALL.dat").string())).size(), 50u);

  // the files of the second iterate beside the final point
  for (const char* f : {"AvInfoParms", "AvInfoCovs"}) fs::copy(w / "earlier" / f, w / f, fs::copy_options::overwrite_existing);
  fs::remove(w / "CovSamples_ALL.dat");
  ASSERT_EQ(point_run(w, "--best --readai --batch growth", screen), 0) << screen;
  EXPECT_NE(screen.find("holds the AI matrix of another point than \"BestPoint\""), std::string::npos) << screen;
  EXPECT_TRUE(covs_lines(slurp((w / "BestSoFar.out").string())).empty());
  EXPECT_EQ(point_run(w, "--sample50 --batch growth", screen), 1) << screen;
  EXPECT_NE(screen.find("holds the AI matrix of another point than \"BestPoint\""), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(w / "CovSamples_ALL.dat"));
}

}  // namespace
