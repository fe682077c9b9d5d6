// Preloaded (LD_PRELOAD) into a run of the program by `bench_genomic_files
// step-memory`: measures the resident memory of the accuracy step of a
// general inverse from inside the process, without a change to the
// program, so that a version built from any earlier commit is measured
// the same way.
//
// The step lies between the opening of the first "RnSoln_*" file for
// writing and its closing: the solution writer opens the effect's file,
// inverts the general inverse's matrix for the accuracies, then writes
// the lines.  At the opening the probe notes the peak so far (VmHWM) and
// the resident memory (VmRSS), then resets the peak (/proc/self/clear_refs,
// "5"); at the closing it notes the peak since, the step's own, and
// writes the three figures in kB, "peak_before rss_at_start step_peak",
// to the file that ZELMOR_STEP_PEAK names.  The run's peak is the larger
// of peak_before and the process's maximum resident size at its end.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::FILE* window = nullptr;  // the "RnSoln_*" file while the step runs
bool done = false;
long peak_before = 0, rss_at_start = 0;

// status_kb: the figure of the line `key` of /proc/self/status in kB, -1
// when it cannot be read.  Plain system calls: the probe's own fopen must
// not see itself.
long status_kb(const char* key) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return -1;
  buf[got] = '\0';
  const char* at = std::strstr(buf, key);
  return at == nullptr ? -1 : std::strtol(at + std::strlen(key), nullptr, 10);
}

void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

void report(long step_peak) {
  const char* name = std::getenv("ZELMOR_STEP_PEAK");
  if (name == nullptr) return;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%ld %ld %ld\n", peak_before, rss_at_start, step_peak);
  if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::FILE* opened(std::FILE* f, const char* path, const char* mode) {
  const char* base = std::strrchr(path, '/');
  base = base == nullptr ? path : base + 1;
  if (f != nullptr && !done && window == nullptr && mode[0] == 'w' && std::strncmp(base, "RnSoln_", 7) == 0) {
    peak_before = status_kb("VmHWM:");
    rss_at_start = status_kb("VmRSS:");
    reset_peak();
    window = f;
  }
  return f;
}

}  // namespace

extern "C" std::FILE* fopen(const char* path, const char* mode) {
  using Fn = std::FILE* (*)(const char*, const char*);
  static const Fn real = next<Fn>("fopen");
  return opened(real(path, mode), path, mode);
}

extern "C" std::FILE* fopen64(const char* path, const char* mode) {
  using Fn = std::FILE* (*)(const char*, const char*);
  static const Fn real = next<Fn>("fopen64");
  return opened(real(path, mode), path, mode);
}

extern "C" int fclose(std::FILE* f) {
  using Fn = int (*)(std::FILE*);
  static const Fn real = next<Fn>("fclose");
  if (f != nullptr && f == window) {
    report(status_kb("VmHWM:"));
    window = nullptr;
    done = true;
  }
  return real(f);
}
