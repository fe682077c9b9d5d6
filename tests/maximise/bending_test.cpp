// The report of a tuning factor whose search evaluated no point it could
// take as its best: each file of the series says "no valid point" where it
// would hold the factor's log L and point, none holds a marker value or
// another analysis's point, and the file of the factor's own that an
// earlier run left is gone, so that no reader takes it for this factor's.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "io/units.h"
#include "maximise/bending.h"
#include "state/penalties.h"
#include "state/reset.h"
#include "test_files.h"

namespace zl {
namespace {

namespace fs = std::filesystem;
using testing_files::file_lines;
using testing_files::slurp;
using testing_files::write_file;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(Bending, AFactorWithoutAPointSaysSoInEveryFile) {
  // set up: the series' unpenalised maximum, which did not converge, and
  // the files of an earlier run under the factor's names
  reset_state();
  io::close_all_units();
  penalties.penchoice = "COVARM";
  penalties.penscale = 0.5;
  penalties.xlikup0 = -2063.157;
  const std::vector<std::string> stale = {"BestPoint.tau=4.000", "AvInfoParms.tau=4.000", "AvInfoCovs.tau=4.000"};
  for (const std::string& f : stale) write_file(f, " -2.0631574123583987E+03       6          18\n");
  write_file("BestPoint", "the point the factor started from\n");
  write_file("PenBestPoints.dat", " 0.5 -118.76 -111.92 0.5\n  6.27 -0.37 5.39\n  29.97 1.92 32.73\n");

  ::testing::internal::CaptureStdout();
  bending_detail::write_bend_none(2, 4.0, false);
  io::close_all_units();
  const std::string screen = ::testing::internal::GetCapturedStdout();

  // the screen and the one-line files
  EXPECT_TRUE(has(screen, " Penalized log L   = no valid point")) << screen;
  const auto can = file_lines("PenCanEigvalues.dat");
  ASSERT_EQ(can.size(), 1u);
  EXPECT_EQ(can[0], "  2    4.000  no valid point");

  // "PenBestPoints.dat": the earlier record, then one line with the factor
  // and the words, no matrices (what the validation run reads)
  const auto best = file_lines("PenBestPoints.dat");
  ASSERT_EQ(best.size(), 4u);
  std::istringstream rec(best[3]);
  double psi = 0;
  std::string w1, w2, w3, more;
  rec >> psi >> w1 >> w2 >> w3;
  EXPECT_EQ(psi, 4.0) << best[3];
  EXPECT_EQ(w1 + " " + w2 + " " + w3, "no valid point") << best[3];
  EXPECT_FALSE(rec >> more) << best[3];

  // "PenEstimates.dat": both log L said to be none, the reference kept,
  // no estimates
  const std::string est = slurp("PenEstimates.dat");
  for (const char* line : {" Tuning factor     =         4.0000000000        0.5000000000",
                           " Penalized log L   = no valid point", " Unpenalized log L = no valid point",
                           " Maximum log L     =     -2063.1570000000",
                           " *** No convergence for the unpenalised analysis",
                           "no \"BestPoint.tau=4.000\" is kept"})
    EXPECT_TRUE(has(est, line)) << line << "\n" << est;
  EXPECT_FALSE(has(est, "Estimates")) << est;
  EXPECT_FALSE(has(est, "E+35")) << est;

  // no file of the factor's own; "BestPoint" as it was
  for (const std::string& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(slurp("BestPoint"), "the point the factor started from\n");
}

}  // namespace
}  // namespace zl
