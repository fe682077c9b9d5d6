/* Preloaded (LD_PRELOAD) into a run of the program by `bench_genomic_files
 * step-memory`: measures the resident memory of the accuracy step of a
 * general inverse from inside the process, without a change to the
 * program, so that a build of any earlier version is measured the same
 * way.  Plain C without the sanitizers, so that it loads before any
 * program.
 *
 * The step lies between the opening of the first "RnSoln_*" file for
 * writing and its closing: the solution writer opens the effect's file,
 * inverts the general inverse's matrix for the accuracies, then writes
 * the lines.  At the opening the probe notes the peak so far (VmHWM) and
 * the resident memory (VmRSS), then resets the peak (/proc/self/clear_refs,
 * "5"); at the closing it notes the peak since, the step's own, and
 * writes the three figures in kB, "peak_before rss_at_start step_peak", to
 * the file that ZELMOR_STEP_PEAK names.  The run's peak is the larger of
 * peak_before and the process's maximum resident size at its end.  Every
 * call goes on to the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static FILE* window;   /* the "RnSoln_*" file while the step runs */
static int done;
static long peak_before, rss_at_start;

/* the figure of the line `key` of /proc/self/status in kB, -1 when it
 * cannot be read; plain system calls, so that the probe's own fopen does
 * not see itself */
static long status_kb(const char* key) {
  char buf[8192];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return -1;
  buf[got] = '\0';
  const char* at = strstr(buf, key);
  return at == NULL ? -1 : strtol(at + strlen(key), NULL, 10);
}

static void reset_peak(void) {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, "5", 1) != 1) {
    /* no reset: the step's figure is then the run's peak so far */
  }
  close(fd);
}

static void report(long step_peak) {
  const char* name = getenv("ZELMOR_STEP_PEAK");
  if (name == NULL) return;
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[128];
  int n = snprintf(line, sizeof line, "%ld %ld %ld\n", peak_before, rss_at_start, step_peak);
  if (n > 0 && write(fd, line, (size_t)n) != n) {
    /* the command then finds no figures and says so */
  }
  close(fd);
}

static FILE* opened(FILE* f, const char* path, const char* mode) {
  const char* base = strrchr(path, '/');
  base = base == NULL ? path : base + 1;
  if (f != NULL && !done && window == NULL && mode[0] == 'w' && strncmp(base, "RnSoln_", 7) == 0) {
    peak_before = status_kb("VmHWM:");
    rss_at_start = status_kb("VmRSS:");
    reset_peak();
    window = f;
  }
  return f;
}

FILE* fopen(const char* path, const char* mode) {
  static FILE* (*real)(const char*, const char*);
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  return opened(real(path, mode), path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static FILE* (*real)(const char*, const char*);
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
  return opened(real(path, mode), path, mode);
}

int fclose(FILE* f) {
  static int (*real)(FILE*);
  if (real == NULL) real = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
  if (f != NULL && f == window) {
    report(status_kb("VmHWM:"));
    window = NULL;
    done = 1;
  }
  return real(f);
}
