#include "dense/blasthreads.h"

#include <algorithm>
#include <cmath>

// OpenBLAS's controls; weak so that another BLAS links too (then the
// program stays on whatever that library does, as before).
extern "C" int openblas_get_num_threads(void) __attribute__((weak));
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace zl::blas {

namespace {

// The library's own count, read once before the first call drops it to
// one thread.  A static initialiser, so that calls that bypass the wrappers
// (level-1 routines) also run on one thread from the start.
int start_threads() {
  if (openblas_get_num_threads == nullptr || openblas_set_num_threads == nullptr) return 1;
  const int n = std::max(1, openblas_get_num_threads());
  if (n > 1) openblas_set_num_threads(1);
  return n;
}

const int g_max_threads = start_threads();

}  // namespace

int threads_for(double flops, int maxthreads) {
  if (maxthreads <= 1 || !(flops >= 2.0 * kFlopsPerThread)) return 1;
  const double t = std::floor(flops / kFlopsPerThread);
  return t >= maxthreads ? maxthreads : static_cast<int>(t);
}

int max_threads() { return g_max_threads; }

ThreadScope::ThreadScope(double flops) {
  const int t = threads_for(flops, g_max_threads);
  if (t > 1) {
    openblas_set_num_threads(t);
    raised_ = true;
  }
}

ThreadScope::~ThreadScope() {
  if (raised_) openblas_set_num_threads(1);
}

}  // namespace zl::blas
