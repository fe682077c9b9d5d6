// A general inverse is parsed once per run: its check writes the elements
// to "ginverse_animal.bin", which every later stage reads, and a rerun in
// the same folder takes that file while "animal.gin" holds the bytes it
// was read from.  Counted from outside: every open of "animal.gin" by the program
// (inotify), over a GBLUP by AI-REML of several iterates.  A changed text
// or a damaged held file is read anew, with the cache's screen line, and
// gives the results of a clean run.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "case_edits.h"
#include "test_files.h"

// named, not anonymous: the unity build compiles the e2e tests together
namespace gin_held_e2e {

namespace fs = std::filesystem;

constexpr int kAnimals = 40;

// The folder of a GBLUP: G^-1 = 1.5 I + b 11' (dense, positive definite
// for b > -1.5/n), one record per animal, sex fixed, starting values far
// from the estimates so that AI-REML takes several iterates.
fs::path gblup(const std::string& name, double b) {
  fs::path w = fs::current_path() / name;
  fs::remove_all(w);
  fs::create_directories(w);
  std::ofstream(w / "zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal " << kAnimals
                                  << "\n  sex 2\n  y\nEND\nMODEL\n  FIX sex\n  RAN animal GIN\n  TRAIT y\nEND\n"
                                  << "VARIANCE animal 1\n  5\nVARIANCE residual 1\n  95\n";
  std::ofstream dat(w / "d.dat");
  for (int a = 1; a <= kAnimals; ++a)
    dat << a << " " << 1 + a % 2 << " " << 100 + 3 * (a % 2) + 7 * std::sin(1.3 * a) + 4 * std::cos(0.7 * a * a) << "\n";
  std::ofstream gin(w / "animal.gin");
  gin.precision(12);
  gin << kAnimals * std::log(1.5) + std::log(1 + b * kAnimals / 1.5) << "\n";
  for (int j = 1; j <= kAnimals; ++j)
    for (int i = j; i <= kAnimals; ++i) gin << j << " " << i << " " << (i == j ? 1.5 + b : b) << "\n";
  std::ofstream codes(w / "animal.codes");
  for (int a = 1; a <= kAnimals; ++a) codes << a << " " << a << "\n";
  return w;
}

// Runs the program in w (REML); returns its exit status, the screen in out
// and the number of times "animal.gin" was opened in opens.
int run(const fs::path& w, std::string& out, int& opens) {
  opens = -1;
  const int fd = inotify_init1(IN_NONBLOCK);
  if (fd < 0) return -1;
  // closes watched too: two opens with no event between them would
  // arrive as one
  const int wd = inotify_add_watch(fd, (w / "animal.gin").c_str(), IN_OPEN | IN_CLOSE);
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  if (wd >= 0) {
    opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
  }
  close(fd);
  out = zl::testing_files::slurp(w / "stdout.txt");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A results file without its closing line, which carries the date and time.
std::string results(const fs::path& p) {
  std::istringstream in(zl::testing_files::slurp(p));
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find("end of file") == std::string::npos) out += line + "\n";
  return out;
}

void expect_same_results(const fs::path& a, const fs::path& b) {
  for (const char* f : {"BestPoint", "RnSoln_animal.dat", "FixSolutions.out"}) {
    EXPECT_FALSE(results(a / f).empty()) << f;
    EXPECT_EQ(results(a / f), results(b / f)) << f;
  }
}

int ai_iterates(const fs::path& w) {
  std::istringstream in(zl::testing_files::slurp(w / "Iterates"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind("AI", 0) == 0;
  return n;
}

TEST(GinHeld, ParsedOnceWhateverTheIterates) {
  fs::path w = gblup("gin-held-once", 0.02);
  std::string out;
  int opens = 0;
  // fresh: the check parses it, and its digest (which the held file and
  // the structure's fingerprint share) reads its bytes once
  ASSERT_EQ(run(w, out, opens), 0) << out;
  EXPECT_GE(ai_iterates(w), 4) << zl::testing_files::slurp(w / "Iterates");
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(fs::exists(w / "ginverse_animal.bin"));
  const fs::path first = fs::current_path() / "gin-held-once-first";
  fs::remove_all(first);
  fs::copy(w, first);
  // a rerun takes the held elements: only the digest reads the text
  ASSERT_EQ(run(w, out, opens), 0) << out;
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(out.find("built anew"), std::string::npos) << out;
  expect_same_results(w, first);
}

TEST(GinHeld, ChangedTextOrDamagedHeldFileIsReadAnew) {
  std::string out;
  int opens = 0;
  fs::path w = gblup("gin-held-changed", 0.02);
  ASSERT_EQ(run(w, out, opens), 0) << out;
  // another inverse under the same name: its own results, as a clean run
  // of it gives them
  fs::path other = gblup("gin-held-other", -0.01);
  ASSERT_EQ(run(other, out, opens), 0) << out;
  fs::copy_file(other / "animal.gin", w / "animal.gin", fs::copy_options::overwrite_existing);
  ASSERT_EQ(run(w, out, opens), 0) << out;
  EXPECT_NE(out.find("\"ginverse_animal.bin\" belongs to another model - built anew"), std::string::npos) << out;
  expect_same_results(w, other);

  // one bit flipped inside the held elements
  fs::path held = w / "ginverse_animal.bin";
  std::string b = zl::testing_files::slurp(held);
  ASSERT_GT(b.size(), 200u);
  b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 4);
  std::ofstream(held, std::ios::binary | std::ios::trunc) << b;
  ASSERT_EQ(run(w, out, opens), 0) << out;
  EXPECT_NE(out.find("\"ginverse_animal.bin\" is damaged - built anew"), std::string::npos) << out;
  expect_same_results(w, other);
}

// Same-size edits of the text that keep its time of last change, each
// made in the folder of the run before it: the held file is built anew,
// and the run ends with the results a clean run of the edited text gives
// (which differ from the text's before).  The pair of lines 11 and 263,
// both -0.3 made -0.5, once kept the text's checksum: the run then took
// the earlier elements and ended with their log L and exit status 0.  Then
// one digit, and a bit flipped ('2' to '3').
TEST(GinHeld, EditsThatKeepSizeAndTimeAreReadAnew) {
  // set up: a run of the case, its files left in the folder
  const fs::path w = fs::current_path() / "gin-held-edits", clean = fs::current_path() / "gin-held-edits-clean";
  zl::testing_cases::copy_cases(w, "design_gin");
  fs::rename(w / "run.par", w / "zelmor.par");
  std::string out;
  int opens = 0;
  ASSERT_EQ(run(w, out, opens), 0) << out;
  using Pair = std::pair<std::string, std::string>;
  const std::vector<std::vector<Pair>> edits = {
      {{"\n1 6 -0.3\n", "\n1 6 -0.5\n"}, {"\n85 90 -0.3\n", "\n85 90 -0.5\n"}},
      {{"\n3 3 2.0\n", "\n3 3 2.9\n"}},
      {{"\n4 4 2.25\n", "\n4 4 3.25\n"}},
  };

  // compute: each edit, then a clean run of the edited text
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.front().second);
    const fs::path gin = w / "animal.gin";
    const auto time = fs::last_write_time(gin);
    std::string text = zl::testing_files::slurp(gin);
    const std::size_t size = text.size();
    for (const auto& [from, to] : edit) {
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, from.size(), to);
    }
    ASSERT_EQ(text.size(), size);
    std::ofstream(gin, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(gin, time);
    const std::string before = results(w / "BestPoint");
    ASSERT_EQ(run(w, out, opens), 0) << out;
    EXPECT_NE(out.find(" File \"ginverse_animal.bin\" belongs to another model - built anew"), std::string::npos) << out;
    zl::testing_cases::copy_cases(clean, "design_gin/d.dat design_gin/animal.codes");
    fs::copy(w / "zelmor.par", clean / "zelmor.par");
    fs::copy(gin, clean / "animal.gin");
    ASSERT_EQ(run(clean, out, opens), 0) << out;
    EXPECT_NE(results(clean / "BestPoint"), before);
    expect_same_results(w, clean);
  }
}

}  // namespace gin_held_e2e
