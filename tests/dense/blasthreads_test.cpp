#include "dense/blasthreads.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using zl::blas::kFlopsPerThread;
using zl::blas::threads_for;

TEST(BlasThreads, OneThreadUntilTheWorkPaysForMore) {
  struct Case {
    double flops;
    int maxthreads;
    int threads;
  };
  const double k = kFlopsPerThread;
  const Case cases[] = {
      {0.0, 8, 1},
      {1.0e6, 8, 1},          // a node of a few dozen columns
      {2.0 * k - 1.0, 8, 1},  // just short of two threads' worth
      {2.0 * k, 8, 2},
      {5.5 * k, 8, 5},
      {100.0 * k, 8, 8},      // capped by the library's count
      {100.0 * k, 1, 1},      // one-thread library (or OPENBLAS_NUM_THREADS=1)
      {100.0 * k, 0, 1},
      {std::numeric_limits<double>::quiet_NaN(), 8, 1},
      {std::numeric_limits<double>::infinity(), 4, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(threads_for(c.flops, c.maxthreads), c.threads) << c.flops << " " << c.maxthreads;
  // a 2000 x 2000 x 2000 product on 8 cores gets them all, a 100-cube
  // block none but its own
  EXPECT_EQ(threads_for(2.0 * 2000 * 2000 * 2000, 8), 8);
  EXPECT_EQ(threads_for(2.0 * 100 * 100 * 100, 8), 1);
}

}  // namespace
