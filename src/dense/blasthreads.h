// How many threads a BLAS or LAPACK call gets.  The library starts with as
// many threads as OPENBLAS_NUM_THREADS asks for, or the machine's cores;
// the program records that number, drops the library to one thread, and
// raises it again only for a call whose work is large enough to pay for
// waking the others.  Small calls, by far the most numerous in a sparse
// factor, then never wait on threads that a busy machine has no cores for.
#pragma once

namespace zl::blas {

// Floating-point operations that make a thread worth waking: a few
// milliseconds of work each, well above the cost of handing it over even
// when the thread must wait for a core.
inline constexpr double kFlopsPerThread = 3.0e7;

// threads_for: the threads a call of `flops` operations gets when at most
// maxthreads are allowed: one per kFlopsPerThread of work, at least 1 and
// at most maxthreads.
int threads_for(double flops, int maxthreads);

// max_threads: the number the library was started with (1 when the BLAS
// in use cannot change its number of threads).
int max_threads();

// ThreadScope: the library on threads_for(flops, max_threads()) threads
// for the lifetime of the scope, back on one thread after it.  Scopes do
// not nest (each wrapper call holds one).
class ThreadScope {
 public:
  explicit ThreadScope(double flops);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  bool raised_ = false;
};

}  // namespace zl::blas
