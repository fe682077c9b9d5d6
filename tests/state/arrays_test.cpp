#include "state/arrays.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/zlmroutines.h"
#include "run/zelmor.h"
#include "state/reset.h"

namespace zl {
namespace {

TEST(Arrays, LowerBoundsAndColumnMajorOrder) {
  Arr1<int> a("ndatcol", -1, 42, 7);
  EXPECT_EQ(a.size(), 44);
  EXPECT_EQ(a(-1), 7);
  a(42) = 3;
  EXPECT_EQ(a.data()[43], 3);
  a.grow(50, -1);
  EXPECT_EQ(a(42), 3);
  EXPECT_EQ(a(50), -1);

  Arr2<double> m("cov", 0, 2, 1, 3);
  m(1, 2) = 5.0;
  // Column 2 starts after the three rows of column 1.
  EXPECT_EQ(m.data()[1 + 3], 5.0);
  EXPECT_EQ(m.ptr(0, 2), m.data() + 3);
}

// Bounds are checked in every build, Release included.
TEST(Arrays, StrayIndicesAreCaught) {
  Arr1<double> a("xvec", 1, 3);
  EXPECT_THROW(a(0), std::out_of_range);
  EXPECT_THROW(a(4), std::out_of_range);
  EXPECT_THROW(a.ptr(4), std::out_of_range);
  Arr2<int> m("imat", 1, 2, 1, 2);
  EXPECT_THROW(m(3, 1), std::out_of_range);
  EXPECT_THROW(m(1, 0), std::out_of_range);
  Arr1<int> empty("nothing", 1, 0);
  EXPECT_THROW(empty(1), std::out_of_range);
}

// A stray index ends the run as an internal fault: status 2 and the array's
// name, the index and the bounds on standard error.  The far indices would
// write outside the process's memory were the check missing, so the test
// shows a Release build catching them rather than crashing.
TEST(ArraysDeathTest, StrayIndexEndsTheRunWithStatusTwo) {
  Arr1<double> a("xvec", 1, 3);
  Arr2<int> m("imat", 0, 1, 1, 2);
  Arr3<double> k;
  k.alloc("dstack", {1, 2, 1, 2, -1, 4});
  struct Stray {
    std::function<void()> touch;
    const char* message;
  };
  const Stray strays[] = {
      {[&] { a(1000000000) = 1.0; }, "array xvec: index 1000000000 outside 1\\.\\.3"},
      {[&] { a(-1000000000) = 1.0; }, "array xvec: index -1000000000 outside 1\\.\\.3"},
      {[&] { m(0, 300000000) = 1; }, "array imat: index 300000000 outside 1\\.\\.2"},
      {[&] { m(2, 1) = 1; }, "array imat: index 2 outside 0\\.\\.1"},
      {[&] { k(1, 2, 5) = 1.0; }, "array dstack: index 5 outside -1\\.\\.4"},
      {[&] { k(1, 2, -2) = 1.0; }, "array dstack: index -2 outside -1\\.\\.4"},
  };
  for (const Stray& s : strays)
    EXPECT_EXIT(std::exit(guarded_run(s.touch)), ::testing::ExitedWithCode(2),
                std::string("ZELMOR: internal error: ") + s.message);
}

TEST(Arrays, AllocationFailureReportsTheArray) {
  reset_state();
  Arr1<double> a;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(a.alloc("hugearr", 1, std::int64_t{1} << 60), Stop);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Cannot allocate large array : \"hugearr\""), std::string::npos);
}

}  // namespace
}  // namespace zl
