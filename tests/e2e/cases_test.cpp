// End-to-end cases: each folder under tests/cases holds the input files of
// one run and a "case.txt" that says how to run the real program and what
// its outputs must show.  The run happens in a fresh scratch directory.
//
// case.txt, one directive a line ("#" starts a comment):
//   args: WORDS...               command-line arguments
//   exit: N                      expected exit status
//   stdout-has: TEXT             the screen output contains TEXT
//   stdout-lacks: TEXT           ... does not contain TEXT
//   file-has: NAME | TEXT        file NAME contains TEXT
//   file-lacks: NAME | TEXT      file NAME does not contain TEXT
//   file-line: NAME | N | TEXT   line N of file NAME is exactly TEXT
//   file-equals: NAME | EXPECTED file NAME equals expected/EXPECTED
//   file-absent: NAME            no file NAME was written
//   file-tail: NAME | TEXT       the last line of file NAME contains TEXT
//   file-near: NAME | N | K | VALUE | TOL
//                                the K-th blank-separated word of line N of
//                                file NAME is a number within TOL of VALUE
//   file-near-at: NAME | TEXT | K | VALUE | TOL
//                                the same for the first line of file NAME
//                                that contains TEXT
//   stdout-near: TEXT | K | VALUE | TOL
//                                the same for the first screen line that
//                                contains TEXT
// A number that the run's stopping criterion fixes only to some digits
// (the BLAS kernel, chosen by processor, changes the rest) is compared
// with file-near, file-near-at or stdout-near and a tolerance that the
// case states and explains, never as text.
// Several "run:" blocks are not supported: one case, one run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

std::string strip(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> split_bar(const std::string& s, int n) {
  std::vector<std::string> out;
  std::string rest = s;
  for (int i = 0; i < n - 1; ++i) {
    auto p = rest.find(" | ");
    if (p == std::string::npos) break;
    out.push_back(strip(rest.substr(0, p)));
    rest = rest.substr(p + 3);
  }
  // The last piece keeps its own blanks after the separator.
  out.push_back(rest);
  return out;
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  fs::path dir(ZELMOR_CASES_DIR);
  if (fs::exists(dir))
    for (auto& e : fs::directory_iterator(dir))
      if (fs::exists(e.path() / "case.txt")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The k-th blank-separated word of line is a number within tol of value.
void expect_word_near(const std::string& line, int k, const std::string& value, const std::string& tol,
                      const std::string& where) {
  std::istringstream words(line);
  std::string word;
  for (int i = 0; i < k && (words >> word); ++i) {
  }
  char* end = nullptr;
  const double got = std::strtod(word.c_str(), &end);
  ASSERT_TRUE(!word.empty() && end && *end == '\0') << where << " word " << k << ": " << line;
  EXPECT_NEAR(got, std::atof(value.c_str()), std::atof(tol.c_str())) << where << " word " << k;
}

class Case : public ::testing::TestWithParam<std::string> {};

TEST_P(Case, Runs) {
  fs::path src = fs::path(ZELMOR_CASES_DIR) / GetParam();
  fs::path work = fs::current_path() / ("case-" + GetParam());
  fs::remove_all(work);
  fs::create_directories(work);
  for (auto& e : fs::directory_iterator(src)) {
    auto name = e.path().filename().string();
    if (name == "case.txt" || name == "expected") continue;
    fs::copy(e.path(), work / name, fs::copy_options::recursive);
  }

  std::string args;
  int want_exit = 0;
  std::vector<std::string> checks;
  std::ifstream spec(src / "case.txt");
  for (std::string line; std::getline(spec, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (strip(line).empty() || strip(line)[0] == '#') continue;
    if (line.rfind("args:", 0) == 0) {
      args = strip(line.substr(5));
    } else if (line.rfind("exit:", 0) == 0) {
      want_exit = std::atoi(line.c_str() + 5);
    } else {
      checks.push_back(line);
    }
  }

  std::string cmd = "cd '" + work.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  int rc = std::system(cmd.c_str());
  int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::string out = zl::testing_files::slurp(work / "stdout.txt");
  EXPECT_EQ(status, want_exit) << "screen output:\n" << out;

  for (const auto& c : checks) {
    auto colon = c.find(':');
    ASSERT_NE(colon, std::string::npos) << "bad directive: " << c;
    std::string kind = c.substr(0, colon);
    std::string rest = c.substr(colon + 1);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (kind == "stdout-has") {
      EXPECT_NE(out.find(rest), std::string::npos) << "screen lacks: " << rest << "\n" << out;
    } else if (kind == "stdout-lacks") {
      EXPECT_EQ(out.find(rest), std::string::npos) << "screen has: " << rest << "\n" << out;
    } else if (kind == "file-has" || kind == "file-lacks") {
      auto p = split_bar(rest, 2);
      ASSERT_EQ(p.size(), 2u) << c;
      ASSERT_TRUE(fs::exists(work / p[0])) << "missing file " << p[0] << "\n" << out;
      std::string text = zl::testing_files::slurp(work / p[0]);
      if (kind == "file-has")
        EXPECT_NE(text.find(p[1]), std::string::npos) << p[0] << " lacks: " << p[1] << "\n" << text;
      else
        EXPECT_EQ(text.find(p[1]), std::string::npos) << p[0] << " has: " << p[1] << "\n" << text;
    } else if (kind == "file-line") {
      auto p = split_bar(rest, 3);
      ASSERT_EQ(p.size(), 3u) << c;
      std::ifstream in(work / p[0]);
      ASSERT_TRUE(in) << "missing file " << p[0] << "\n" << out;
      int n = std::atoi(p[1].c_str());
      std::string line;
      for (int i = 0; i < n && std::getline(in, line); ++i) {
      }
      EXPECT_EQ(line, p[2]) << p[0] << " line " << n;
    } else if (kind == "file-equals") {
      auto p = split_bar(rest, 2);
      ASSERT_EQ(p.size(), 2u) << c;
      ASSERT_TRUE(fs::exists(work / p[0])) << "missing file " << p[0] << "\n" << out;
      EXPECT_EQ(zl::testing_files::slurp(work / p[0]), zl::testing_files::slurp(src / "expected" / strip(p[1]))) << p[0];
    } else if (kind == "file-near") {
      auto p = split_bar(rest, 5);
      ASSERT_EQ(p.size(), 5u) << c;
      std::ifstream in(work / p[0]);
      ASSERT_TRUE(in) << "missing file " << p[0] << "\n" << out;
      const int n = std::atoi(p[1].c_str()), k = std::atoi(p[2].c_str());
      std::string line;
      for (int i = 0; i < n && std::getline(in, line); ++i) {
      }
      expect_word_near(line, k, p[3], p[4], p[0] + " line " + p[1]);
    } else if (kind == "file-near-at") {
      auto p = split_bar(rest, 5);
      ASSERT_EQ(p.size(), 5u) << c;
      std::ifstream in(work / p[0]);
      ASSERT_TRUE(in) << "missing file " << p[0] << "\n" << out;
      std::string line;
      bool found = false;
      while (!found && std::getline(in, line)) found = line.find(p[1]) != std::string::npos;
      ASSERT_TRUE(found) << p[0] << " lacks: " << p[1];
      expect_word_near(line, std::atoi(p[2].c_str()), p[3], p[4], p[0] + " line of " + p[1]);
    } else if (kind == "stdout-near") {
      auto p = split_bar(rest, 4);
      ASSERT_EQ(p.size(), 4u) << c;
      std::istringstream in(out);
      std::string line;
      bool found = false;
      while (!found && std::getline(in, line)) found = line.find(p[0]) != std::string::npos;
      ASSERT_TRUE(found) << "screen lacks: " << p[0] << "\n" << out;
      expect_word_near(line, std::atoi(p[1].c_str()), p[2], p[3], "screen line of " + p[0]);
    } else if (kind == "file-tail") {
      auto p = split_bar(rest, 2);
      ASSERT_EQ(p.size(), 2u) << c;
      std::ifstream in(work / p[0]);
      ASSERT_TRUE(in) << "missing file " << p[0] << "\n" << out;
      std::string line, last;
      while (std::getline(in, line)) last = line;
      EXPECT_NE(last.find(p[1]), std::string::npos) << p[0] << " ends with: " << last;
    } else if (kind == "file-absent") {
      EXPECT_FALSE(fs::exists(work / strip(rest))) << strip(rest);
    } else {
      ADD_FAILURE() << "unknown directive: " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Case, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Case);

}  // namespace
