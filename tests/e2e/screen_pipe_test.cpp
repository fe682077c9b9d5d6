// The screen output of a run read through a pipe as the run goes on: each
// line arrives when it is written, not when the run ends, so that the
// progress of a long run shows in "zelmor ... | tee log" and a run stopped
// from outside has said what it had done.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dense_reml.h"

namespace {

namespace fs = std::filesystem;

// A random-regression analysis whose AI-REML iterates take a noticeable
// time each: the first iterate's line must be read while the run still
// works on the second.
TEST(ScreenOutput, PipedRunShowsEachIterateAsItHappens) {
  const fs::path w = fs::current_path() / "screen-pipe";
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped", "run.par"}) fs::copy(zl_e2e::case_dir("rr_aireml_simulated") / f, w / f);

  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fd[1], 1);
    dup2(fd[1], 2);
    close(fd[0]);
    close(fd[1]);
    if (chdir(w.c_str()) != 0) _exit(127);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    execl(ZELMOR_EXE, ZELMOR_EXE, "--batch", "run", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd[1]);

  // read until the first iterate's line has come; at that moment the second
  // iterate's line must not have come yet and the run must still go on
  std::string seen;
  bool first = false, second_too = false, running = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (!first && seen.find("***AI iterate     1") != std::string::npos) {
      first = true;
      second_too = seen.find("***AI iterate     2") != std::string::npos;
      int status = 0;
      running = waitpid(pid, &status, WNOHANG) == 0;
    }
  }
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  ASSERT_TRUE(first) << seen;
  EXPECT_FALSE(second_too) << "the first iterate's line came with the second's:\n" << seen;
  EXPECT_TRUE(running) << "the first iterate's line came only when the run had ended";
  EXPECT_NE(seen.find("***AI iterate     2"), std::string::npos) << seen;
}

}  // namespace
