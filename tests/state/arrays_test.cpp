#include "state/arrays.h"

#include <gtest/gtest.h>

#include "base/zlmroutines.h"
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

#ifdef ZL_CHECK_BOUNDS
TEST(Arrays, StrayIndicesAreCaught) {
  Arr1<double> a("xvec", 1, 3);
  EXPECT_THROW(a(0), std::out_of_range);
  EXPECT_THROW(a(4), std::out_of_range);
  Arr2<int> m("imat", 1, 2, 1, 2);
  EXPECT_THROW(m(3, 1), std::out_of_range);
  EXPECT_THROW(m(1, 0), std::out_of_range);
}
#endif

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
