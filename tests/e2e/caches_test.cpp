// The reusable files of a run folder (relationship inverse, inbreeding,
// structure, order, symbolic factor): a file that is not this analysis's
// own, or that is damaged, is built anew with a screen line, and a run
// ended in the middle of its writes leaves no partial file under a final
// name.  Either way the next run's results are those of a clean run.
// Fixture: the BLUP run of case blup_six_animals (animals 5 and 6 inbred
// 12.5%); the other pedigree has the same six animals and file name, with
// 5 and 6 offspring of full sibs (25%).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/binfile.h"
#include "run/zelmor.h"
#include "state/reset.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

const char* const kCase = "blup_six_animals";
const char* const kArgs = "--batch --blup run";
const char* const kOtherPed = "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 3 4\n";
// The files a BLUP run's results are read from.
const std::vector<std::string> kResults = {"RnSoln_animal.dat", "FixSolutions.out", "Residuals.dat"};
const std::vector<std::string> kCaches = {"nrminvers1.bin", "inbreed.bin", "adjacency.bin", "eqnsorder.bin",
                                          "symbfact.bin"};

// A folder with the case's input files (and the other pedigree).
fs::path fresh(const std::string& name, bool other_ped = false) {
  fs::path w = fs::current_path() / name;
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped", "run.par"}) fs::copy(fs::path(ZELMOR_CASES_DIR) / kCase / f, w / f);
  if (other_ped) std::ofstream(w / "p.ped", std::ios::trunc) << kOtherPed;
  return w;
}

// Runs the program in w (with args); returns its exit status, the screen
// in out.
int run(const fs::path& w, std::string& out, const std::string& args = kArgs) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = zl::testing_files::slurp(w / "stdout.txt");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A results file without its closing line, which carries the date and time.
std::string results(const fs::path& p) {
  std::string s = zl::testing_files::slurp(p), out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (line.find("end of file") == std::string::npos) out += line + "\n";
  return out;
}

void expect_results_of(const fs::path& w, const fs::path& clean) {
  for (const auto& f : kResults) {
    EXPECT_FALSE(results(w / f).empty()) << f;
    EXPECT_EQ(results(w / f), results(clean / f)) << f;
  }
}

// Flips bit `bit` of byte `at` (from the end when negative).
void flip(const fs::path& p, long at, int bit) {
  std::string b = zl::testing_files::slurp(p);
  const std::size_t i = at >= 0 ? static_cast<std::size_t>(at) : b.size() - static_cast<std::size_t>(-at);
  ASSERT_LT(i, b.size());
  b[i] = static_cast<char>(b[i] ^ (1 << bit));
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

class Caches : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string out;
    clean_ = fresh("caches-clean");
    ASSERT_EQ(run(clean_, out), 0) << out;
    other_ = fresh("caches-other", true);
    ASSERT_EQ(run(other_, out), 0) << out;
    // the two pedigrees give other coefficients, so a foreign file shows
    ASSERT_NE(results(clean_ / "RnSoln_animal.dat"), results(other_ / "RnSoln_animal.dat"));
  }
  // A folder holding the clean run's inputs and reusable files.
  static fs::path with_caches(const std::string& name) {
    fs::path w = fresh(name);
    for (const auto& f : kCaches) fs::copy(clean_ / f, w / f);
    return w;
  }
  static inline fs::path clean_, other_;
};

// A rerun with its own files reuses them all, without a line about them.
TEST_F(Caches, OwnFilesAreReused) {
  fs::path w = with_caches("caches-own");
  std::string out;
  ASSERT_EQ(run(w, out), 0) << out;
  EXPECT_NE(out.find("NRM inverse found"), std::string::npos) << out;
  EXPECT_NE(out.find("Previous equation ordering found"), std::string::npos) << out;
  EXPECT_EQ(out.find("built anew"), std::string::npos) << out;
  expect_results_of(w, clean_);
}

// Each reusable file taken from the run of the other pedigree, or with one
// bit flipped in its content, its header or its closing checksum.
TEST_F(Caches, ForeignOrDamagedFilesAreBuiltAnew) {
  struct Case {
    std::string file;
    long at;  // byte to flip; 0: the file of the other pedigree
    std::string line;
  };
  const std::string nrm_line = "File with NRM-inverse found - but no match for analysis !";
  std::vector<Case> cases;
  // Another model's whole file is named so; a flipped bit is damage, also
  // in the header, where it reads as another model's (the closing checksum
  // tells them apart).
  for (const auto& f : kCaches) {
    const bool nrm = f == "nrminvers1.bin";
    const std::string foreign = nrm ? nrm_line : "File \"" + f + "\" belongs to another model - built anew";
    const std::string damaged = nrm ? nrm_line : "File \"" + f + "\" is damaged - built anew";
    cases.push_back({f, 0, foreign});
    cases.push_back({f, 9, damaged});    // first record: header and identity
    cases.push_back({f, -30, damaged});  // a late record
    cases.push_back({f, -6, damaged});   // the closing checksum
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " at " + std::to_string(c.at));
    fs::path w = with_caches("caches-bad");
    // the structure is read only when there is no order to take
    if (c.file == "adjacency.bin") {
      fs::remove(w / "eqnsorder.bin");
      fs::remove(w / "symbfact.bin");
    }
    if (c.at == 0)
      fs::copy(other_ / c.file, w / c.file, fs::copy_options::overwrite_existing);
    else
      flip(w / c.file, c.at, 3);
    std::string out;
    ASSERT_EQ(run(w, out), 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (c.at == 0) {
      EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    }
    if (c.at == 0) {
      EXPECT_EQ(out.find("Error reading"), std::string::npos) << out;
    }
    expect_results_of(w, clean_);
    // the file built anew is the clean run's, and the next run takes it
    ASSERT_EQ(run(w, out), 0) << out;
    EXPECT_EQ(out.find("built anew"), std::string::npos) << out;
    EXPECT_EQ(out.find("no match for analysis"), std::string::npos) << out;
    expect_results_of(w, clean_);
  }
}

// A file of framed records is whole: every frame complete, and a file that
// carries a checksum record passes it.
bool whole(const fs::path& p, bool checksummed) {
  zl::io::BinReader in;
  if (!in.open(p.string())) return false;
  if (checksummed) return in.rest_intact();
  zl::io::ReadStatus st;
  while ((st = in.next_record()) == zl::io::ReadStatus::Ok) {
  }
  return st == zl::io::ReadStatus::End;
}

// The run is ended (SIGKILL, in a child process of its own) right after its
// n-th binary record, at points spread over every file it writes; then a
// plain rerun in the same folder.
TEST_F(Caches, RunKilledWhileWritingLeavesNoPartialFile) {
  // count the records of a whole run
  static std::int64_t total = 0;
  {
    fs::path w = fresh("caches-count");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fs::current_path(w);
      zl::io::set_write_hook([](std::int64_t n) {
        std::ofstream("records", std::ios::trunc) << n;
      });
      std::vector<std::string> a{"zelmor", "--batch", "--blup", "run"};
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      zl::reset_state();
      _exit(zl::zelmor_main(static_cast<int>(argv.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream(w / "records") >> total;
    ASSERT_GT(total, 20);
  }
  static std::int64_t kill_at = 0;
  for (std::int64_t at : {std::int64_t{1}, total / 8, total / 4, total / 2, 3 * total / 4, total - 1}) {
    SCOPED_TRACE("killed after record " + std::to_string(at));
    fs::path w = fresh("caches-killed");
    kill_at = at;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fs::current_path(w);
      zl::io::set_write_hook([](std::int64_t n) {
        if (n == kill_at) raise(SIGKILL);
      });
      std::vector<std::string> a{"zelmor", "--batch", "--blup", "run"};
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      zl::reset_state();
      _exit(zl::zelmor_main(static_cast<int>(argv.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (const auto& e : fs::directory_iterator(w)) {
      const std::string f = e.path().filename().string();
      if (e.path().extension() != ".bin") continue;
      const bool sum = f != "recoded1.bin" && f != "recoded2.bin" && f != "recoded3.bin";
      EXPECT_TRUE(whole(e.path(), sum)) << f << " is partial";
    }
    std::string out;
    ASSERT_EQ(run(w, out), 0) << out;
    expect_results_of(w, clean_);
  }
}

// A relationship inverse file is taken only for the inputs it was built
// from, also those beside the pruned pedigree: the Mendelian-sampling
// variances of a pre-processed pedigree, and the pseudo-fixed animals of
// an effect's own file, which a run that only solves takes again.  Each
// was once taken after an edit of those inputs alone, and the run ended
// with exit status 0 and the solutions of the inputs before it.
TEST(CacheInputs, RelationshipInverseIsTakenOnlyForItsOwnInputs) {
  struct Case {
    std::string name, folder, args, file, before, after;
  };
  const std::string pre = "1 0 0 0 1.0\n2 0 0 0 1.0\n3 1 2 0 0.5\n4 1 2 0 0.5\n5 3 4 0.25 0.5\n6 3 4 0.25 0.5\n";
  const std::vector<Case> cases = {
      // the same lines, the parents of 5 and 6 given as inbred and their
      // variances as those coefficients give them
      {"preprocessed", "blup_six_animals", "--batch --blup --ppproc run", "p.ped", pre,
       "1 0 0 0 1.0\n2 0 0 0 1.0\n3 1 2 0.2 0.5\n4 1 2 0.2 0.5\n5 3 4 0.25 0.4\n6 3 4 0.25 0.4\n"},
      {"pseudofix", "solvit_animal8", "--batch --solvit run", "run.par", "PSEUDOFIX\nanimal 5\nEND\n",
       "PSEUDOFIX\nanimal 7\nEND\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = [&](const std::string& name, const std::string& text) {
      const fs::path w = fs::current_path() / ("cache-inputs-" + name);
      fs::remove_all(w);
      fs::copy(fs::path(ZELMOR_CASES_DIR) / c.folder, w);
      const std::string old = zl::testing_files::slurp(w / c.file);
      std::ofstream(w / c.file, std::ios::trunc) << (c.file == "run.par" ? old + text : text);
      return w;
    };
    const fs::path w = folder(c.name, c.before);
    std::string out;
    ASSERT_EQ(run(w, out, c.args), 0) << out;
    const std::string first = results(w / "RnSoln_animal.dat");
    const std::string old = zl::testing_files::slurp(w / c.file);
    std::ofstream(w / c.file, std::ios::trunc)
        << (c.file == "run.par" ? old.substr(0, old.size() - c.before.size()) + c.after : c.after);
    ASSERT_EQ(run(w, out, c.args), 0) << out;
    EXPECT_NE(out.find("File with NRM-inverse found - but no match for analysis !"), std::string::npos) << out;
    const fs::path clean = folder(c.name + "-clean", c.after);
    ASSERT_EQ(run(clean, out, c.args), 0) << out;
    EXPECT_NE(results(clean / "RnSoln_animal.dat"), first);
    EXPECT_EQ(results(w / "RnSoln_animal.dat"), results(clean / "RnSoln_animal.dat"));
  }
}

// "inbreed.bin" of a build under PSEUDOFIX (here by Quaas' algorithm)
// carries the identity of its pseudo-fixed animals, and a plain run after
// it, which takes its own relationship inverse again, builds the
// coefficients anew.  That build once passed over the pseudo-fixed animals
// and set them no coefficient; the plain run took those (animal 6 not
// inbred, its accuracy halved) and ended with exit status 0.
TEST(CacheInputs, CoefficientsOfAPseudoFixedBuildServeOnlyIt) {
  const fs::path w = fs::current_path() / "cache-inputs-quaas";
  fs::remove_all(w);
  fs::copy(fs::path(ZELMOR_CASES_DIR) / "blup_six_animals", w);
  fs::copy(w / "run.par", w / "plain.par");
  std::ofstream(w / "run.par", std::ios::app) << "PSEUDOFIX\nanimal 6\nEND\n";
  std::string out;
  ASSERT_EQ(run(w, out, "--batch --blup plain"), 0) << out;
  const std::string plain = results(w / "RnSoln_animal.dat");
  ASSERT_EQ(run(w, out, "--batch --blup --quaas run"), 0) << out;
  ASSERT_NE(results(w / "RnSoln_animal.dat"), plain);
  ASSERT_EQ(run(w, out, "--batch --blup plain"), 0) << out;
  EXPECT_NE(out.find("NRM inverse found"), std::string::npos) << out;
  EXPECT_NE(out.find(" File \"inbreed.bin\" belongs to another model - built anew"), std::string::npos) << out;
  EXPECT_EQ(results(w / "RnSoln_animal.dat"), plain);
}

}  // namespace
