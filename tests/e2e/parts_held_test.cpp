// Covariances a part analysis holds at zero for want of information, as
// the runs that combine part estimates take them.  The part of traits 2
// and 3 of tests/cases/noinfo_herdbooks ("run3.par": trait 2 recorded in
// one herd book, trait 3 in another, unrelated one) holds their residual
// and genetic covariances at zero and names them in its "SumEstimates.out";
// pooled with the parts of traits 1 and 2 and of traits 1 and 3
// (tests/cases/parts_held_noinfo, written by the same part analyses), the
// same covariances of the full model are held at exactly 0, named as the
// part names them, and counted as parameters not estimated; iterative
// summation holds and names them too.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace parts_held {

namespace fs = std::filesystem;
using zl::testing_files::slurp;
using zl::testing_files::split_lines;

int run(const fs::path& w, const std::string& args, std::string& out) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The lines of text that contain what.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  for (const std::string& l : split_lines(text))
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

// A held line of the part, up to the reason, with the rows of its
// component name ("COVS A 1 2") given as the full analysis's traits.
std::string as_full(const std::string& line, int t1, int t2) {
  auto i2 = [](int t) { return (t < 10 ? " " : "") + std::to_string(t); };
  std::string s = line.substr(0, line.find(':') + 1);
  s.replace(s.find("COVS ") + 6, 4, i2(t1) + i2(t2));
  return s;
}

// The n values that follow the first line of a best point file.
std::vector<double> best_point_values(const std::string& name, int n) {
  std::ifstream in(name);
  std::string first;
  std::getline(in, first);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) in >> x;
  return v;
}

TEST(PartsHeld, PooledAndSummedAsThePartHoldsThem) {
  const fs::path w = fs::current_path() / "parts-held";
  zl::testing_cases::copy_cases(w, "noinfo_herdbooks parts_held_noinfo");
  std::string out;

  // the part analysis of traits 2 and 3: its holds, its codes
  ASSERT_EQ(run(w, "--batch biv_02+03", out), 0) << out;
  const std::string part = slurp((w / "SumEstimates.out").string());
  // the residual and the genetic covariance, and the phenotypic one they sum to
  const std::vector<std::string> held = lines_with(part, " held at zero (not estimated");
  ASSERT_EQ(held.size(), 3u) << part;
  EXPECT_EQ(lines_with(part, "   ... not estimated    =      2").size(), 1u) << part;
  std::istringstream codes(split_lines(slurp((w / "EstimSubSet2+3.dat").string())).at(1));
  int t1 = 0, t2 = 0;
  codes >> t1 >> t2;
  ASSERT_EQ(t1, 2);
  ASSERT_EQ(t2, 3);

  // pooling: the same covariances held, named and not estimated
  ASSERT_EQ(run(w, "--batch --pool run3", out), 0) << out;
  const std::string pooled = slurp((w / "PoolEstimates.out").string());
  for (const std::string& l : held) {
    const std::string name = as_full(l, t1, t2);
    EXPECT_EQ(lines_with(pooled, name).size(), 1u) << name << "\n" << pooled;
    if (l.find("Phenotypic") == std::string::npos) {
      EXPECT_EQ(lines_with(out, name).size(), 1u) << name << "\n" << out;
    }
  }
  EXPECT_EQ(pooled.find("Missing estimate???"), std::string::npos) << pooled;
  EXPECT_NE(pooled.find(" No. of parameters      =     12\n   ... not estimated    =      2\n"), std::string::npos)
      << pooled;
  // E and G of three traits, upper triangles by rows: (2, 3) the fifth
  const std::vector<double> point = best_point_values((w / "PoolBestPoint").string(), 12);
  EXPECT_EQ(point[4], 0.0);
  EXPECT_EQ(point[10], 0.0);

  // iterative summation: both held, named, 0 in "PDMatrix.dat" (one value
  // a line after each matrix's header)
  ASSERT_EQ(run(w, "--batch --itsum run3", out), 0) << out;
  for (const std::string& l : held) {
    if (l.find("Phenotypic") == std::string::npos) {
      EXPECT_EQ(lines_with(out, as_full(l, t1, t2)).size(), 1u) << l << "\n" << out;
    }
  }
  const std::vector<std::string> pd = split_lines(slurp((w / "PDMatrix.dat").string()));
  ASSERT_GE(pd.size(), 14u);
  EXPECT_EQ(std::stod(pd[5]), 0.0) << pd[5];
  EXPECT_EQ(std::stod(pd[12]), 0.0) << pd[12];
}

}  // namespace parts_held
