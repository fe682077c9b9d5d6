// --subset3 under --batch: the trait no.s of the subset come on standard
// input.  From a pipe they are read as a terminal's would be (scripts give
// them so); from a terminal, which a batch run would wait on for good, or
// an input that holds none, the run stops at once saying how to give them,
// and writes no file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace subset_input {

namespace fs = std::filesystem;
using zl::testing_files::slurp;

enum class Input { Pipe, Empty, Terminal };

struct Ran {
  int status = -2;  // exit status; -1 killed (it waited on its input), -2 no such input here
  std::string screen;
};

// run_subset3: "zelmor --batch --subset3 full.par" in a fresh folder w
// with the four-trait file of the subset cases, standard input as asked
// (a pipe holding typed, /dev/null, or a pseudo-terminal no one types
// on); a run still going after 30 s is killed.
Ran run_subset3(const fs::path& w, Input input, const std::string& typed = "") {
  fs::remove_all(w);
  fs::create_directories(w);
  fs::copy(fs::path(ZELMOR_CASES_DIR) / "parts_subset_pairs" / "full.par", w / "full.par");

  // set up: the input's two ends (the child's, the test's)
  int in = -1, keep = -1;
  if (input == Input::Pipe) {
    int fd[2];
    if (pipe(fd) != 0) return {};
    in = fd[0];
    keep = fd[1];
  } else if (input == Input::Empty) {
    in = open("/dev/null", O_RDONLY);
  } else {
    keep = posix_openpt(O_RDWR | O_NOCTTY);
    if (keep < 0 || grantpt(keep) != 0 || unlockpt(keep) != 0) return {};
    in = open(ptsname(keep), O_RDWR | O_NOCTTY);
  }
  if (in < 0) return {};

  // run
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    const int out = open((w / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(w.c_str()) != 0) _exit(127);
    execl(ZELMOR_EXE, ZELMOR_EXE, "--batch", "--subset3", "full.par", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in);
  if (input == Input::Pipe) {
    [[maybe_unused]] const ssize_t sent = write(keep, typed.data(), typed.size());
    close(keep);
    keep = -1;
  }
  int status = 0;
  bool ended = false;
  for (int k = 0; k < 300 && !ended; ++k) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (keep >= 0) close(keep);
  return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp((w / "stdout.txt").string())};
}

// The lines of a file without their trailing blanks.
std::vector<std::string> text_lines(const fs::path& f) {
  std::vector<std::string> out = zl::testing_files::split_lines(slurp(f.string()));
  for (auto& l : out)
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.pop_back();
  return out;
}

TEST(SubsetInput, BatchReadsTheTraitsFromAPipe) {
  const fs::path w = fs::current_path() / "subset-pipe";
  const Ran r = run_subset3(w, Input::Pipe, "4 1 3\n");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("  1  y4                    4"), std::string::npos) << r.screen;
  EXPECT_EQ(text_lines(w / "subset_04+01+03.par"),
            text_lines(fs::path(ZELMOR_CASES_DIR) / "parts_subset_renumbered" / "subset_04+01+03.par"));
}

TEST(SubsetInput, BatchWithoutTraitsStopsAtOnceSayingHowToGiveThem) {
  struct Case {
    const char* name;
    Input input;
    const char* which;
  };
  const Case cases[] = {{"subset-empty", Input::Empty, "holds none"},
                        {"subset-terminal", Input::Terminal, "is a terminal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = fs::current_path() / c.name;
    const Ran r = run_subset3(w, c.input);
    if (r.status == -2 && c.input == Input::Terminal) continue;  // no pseudo-terminals here
    ASSERT_EQ(r.status, 1) << r.screen;
    const std::string first =
        std::string("SPLITS : --subset3 reads the 3 trait no.s of the subset from standard input, which ") + c.which;
    EXPECT_NE(r.screen.find(first), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("echo 1 2 3 | zelmor --batch --subset3 full.par"), std::string::npos) << r.screen;
    EXPECT_NE(slurp((w / "ZELMOR.log").string()).find(first), std::string::npos);
    for (const auto& e : fs::directory_iterator(w))
      EXPECT_NE(e.path().filename().string().rfind("subset_", 0), 0u) << e.path();
  }
}

}  // namespace subset_input
