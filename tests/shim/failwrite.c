/* A preloaded shim that makes the writes of one named file fail, as a full
 * disk, a failed close or a failed rename would, so that the tests can show
 * what the program does then without privileges or a small file system.
 *
 *   ZL_FAIL_FILE  the file's name without its folder; a file of that name
 *                 with ".part" appended (its temporary name) fails too
 *   ZL_FAIL_AT    "write" (default): the disk is full: the file is opened
 *                 (so emptied or created as the mode says), but the stream
 *                 handed back writes to /dev/full, so that its first flush
 *                 fails with ENOSPC; asked for its size (fstat), the stream
 *                 answers with the file's own, so that an appended file
 *                 shows its earlier lines as on a full disk;
 *                 "close": written whole, but fclose reports EDQUOT;
 *                 "rename": renaming a file to that name fails with EACCES;
 *                 "open": opening it for writing fails with ENOSPC;
 *                 "kill": the process is killed (SIGKILL) in its first
 *                 write to the file, after half of that write has reached
 *                 the disk, as a kill -9 while a number is written
 *
 * Only streams opened for writing or appending are touched; every other
 * call goes to the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static FILE* failing_closes[16];

/* the streams of the named file whose first write kills the process */
static FILE* killing_streams[16];

/* the streams on /dev/full that stand for a named file, and its path */
static struct {
  FILE* f;
  char path[4096];
} full_streams[16];

static const char* base_name(const char* path) {
  const char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}

/* 1 when path is the named file or its temporary name */
static int named(const char* path) {
  const char* want = getenv("ZL_FAIL_FILE");
  if (!want || !*want || !path) return 0;
  const char* b = base_name(path);
  size_t n = strlen(want);
  if (strncmp(b, want, n) != 0) return 0;
  return b[n] == '\0' || strcmp(b + n, ".part") == 0;
}

static int failing_at(const char* step) {
  const char* at = getenv("ZL_FAIL_AT");
  if (!at || !*at) at = "write";
  return strcmp(at, step) == 0;
}

static int for_writing(const char* mode) { return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+')); }

typedef FILE* (*fopen_fn)(const char*, const char*);

static FILE* open_stream(const char* sym, const char* path, const char* mode) {
  fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, sym);
  if (!real) {
    errno = ENOSYS;
    return NULL;
  }
  if (!for_writing(mode) || !named(path)) return real(path, mode);
  if (failing_at("write")) {
    FILE* f = real(path, mode);
    if (!f) return NULL;
    fclose(f);
    /* the stream stands for the file just created: /dev/full exists, so an
       exclusive creation ("x") is taken off the mode */
    char plain[16];
    size_t k = 0;
    for (const char* m = mode; *m && k + 1 < sizeof plain; ++m)
      if (*m != 'x') plain[k++] = *m;
    plain[k] = '\0';
    FILE* full = real("/dev/full", plain);
    for (size_t i = 0; full && i < sizeof full_streams / sizeof full_streams[0]; ++i) {
      if (!full_streams[i].f && strlen(path) < sizeof full_streams[i].path) {
        full_streams[i].f = full;
        strcpy(full_streams[i].path, path);
        break;
      }
    }
    return full;
  }
  if (failing_at("open")) {
    errno = ENOSPC;
    return NULL;
  }
  FILE* f = real(path, mode);
  if (f && failing_at("kill")) {
    for (size_t i = 0; i < sizeof killing_streams / sizeof killing_streams[0]; ++i) {
      if (!killing_streams[i]) {
        killing_streams[i] = f;
        break;
      }
    }
    return f;
  }
  if (f && failing_at("close")) {
    for (size_t i = 0; i < sizeof failing_closes / sizeof failing_closes[0]; ++i) {
      if (!failing_closes[i]) {
        failing_closes[i] = f;
        break;
      }
    }
  }
  return f;
}

FILE* fopen(const char* path, const char* mode) { return open_stream("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return open_stream("fopen64", path, mode); }

size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
  size_t (*real)(const void*, size_t, size_t, FILE*) =
      (size_t (*)(const void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fwrite");
  for (size_t i = 0; i < sizeof killing_streams / sizeof killing_streams[0]; ++i) {
    if (!killing_streams[i] || killing_streams[i] != f) continue;
    size_t bytes = size * n;
    if (real && bytes > 1) real(p, 1, bytes / 2, f);
    fflush(f);
    raise(SIGKILL);
  }
  return real ? real(p, size, n, f) : 0;
}

int fclose(FILE* f) {
  int (*real)(FILE*) = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
  for (size_t i = 0; f && i < sizeof killing_streams / sizeof killing_streams[0]; ++i)
    if (killing_streams[i] == f) killing_streams[i] = NULL;
  for (size_t i = 0; f && i < sizeof full_streams / sizeof full_streams[0]; ++i)
    if (full_streams[i].f == f) full_streams[i].f = NULL;
  int failing = 0;
  for (size_t i = 0; f && i < sizeof failing_closes / sizeof failing_closes[0]; ++i) {
    if (failing_closes[i] == f) {
      failing_closes[i] = NULL;
      failing = 1;
    }
  }
  int rc = real ? real(f) : EOF;
  if (!failing) return rc;
  errno = EDQUOT;
  return EOF;
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (named(to) && failing_at("rename")) {
    errno = EACCES;
    return -1;
  }
  return real ? real(from, to) : -1;
}

/* the named file behind a stream on /dev/full, or NULL */
static const char* stands_for(int fd) {
  for (size_t i = 0; fd >= 0 && i < sizeof full_streams / sizeof full_streams[0]; ++i)
    if (full_streams[i].f && fileno(full_streams[i].f) == fd) return full_streams[i].path;
  return NULL;
}

int fstat(int fd, struct stat* st) {
  const char* path = stands_for(fd);
  if (path) return stat(path, st);
  int (*real)(int, struct stat*) = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  const char* path = stands_for(fd);
  if (path) return stat64(path, st);
  int (*real)(int, struct stat64*) = (int (*)(int, struct stat64*))dlsym(RTLD_NEXT, "fstat64");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, st);
}
