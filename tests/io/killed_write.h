// A run killed while it writes a file: fn runs in a child process whose
// files may not grow beyond limit bytes, so the operating system ends it
// (SIGXFSZ) at the first write past that size, as a run stopped from
// outside would end in the middle of a file.  The screen and the log go to
// /dev/null in the child, where no limit applies.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "io/units.h"
#include "state/filenames.h"

namespace zl::testing {

// The signal that ended the child (0 when it ended by itself).
inline int killed_while_writing(const std::function<void()>& fn, rlim_t limit) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(4);
    filenames.errlogfile = "/dev/null";
    const rlimit no_core{0, 0}, size{limit, limit};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGXFSZ, SIG_DFL);
    setrlimit(RLIMIT_FSIZE, &size);
    try {
      fn();
      io::close_all_units();
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace zl::testing
