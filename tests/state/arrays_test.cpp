#include "state/arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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


// Storage from the huge-block size on comes from another source than the
// heap (aligned to 2 MiB for huge pages): an array grown across that size
// keeps its values and gives the new ones their start value, and a large
// array starts with every element at its start value.
TEST(Arrays, StorageAcrossTheHugeBlockSize) {
  const auto big = static_cast<std::int64_t>(detail::kHugeBlockBytes / sizeof(double)) + 5;
  Arr1<double> a("xspars", 1, 10, 2.5);
  a(10) = 7.0;
  a.grow(big, 1.0);
  EXPECT_EQ(a(1), 2.5);
  EXPECT_EQ(a(10), 7.0);
  EXPECT_EQ(a(11), 1.0);
  EXPECT_EQ(a(big), 1.0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % (std::uintptr_t{2} << 20), 0u);

  Arr2<double> m("foff", 1, big, 1, 2, 3.0);
  EXPECT_TRUE(std::all_of(m.data(), m.data() + m.size(), [](double x) { return x == 3.0; }));
  m.alloc("foff", 1, 3, 1, 1, -1.0);  // and back to a small block
  EXPECT_EQ(m(3, 1), -1.0);
  a.dealloc();
  EXPECT_FALSE(a.allocated());
}

// A work block grows (never shrinks) without keeping its values; a copy
// holds the same values, a move hands the memory over.
TEST(Arrays, WorkBlocksGrowCopyAndMove) {
  WorkBlock<double> w;
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.data(), nullptr);
  const std::size_t big = detail::kHugeBlockBytes / sizeof(double) + 5;
  w.grow(big);
  ASSERT_EQ(w.size(), big);
  for (std::size_t i = 0; i < big; ++i) w.data()[i] = static_cast<double>(i);
  double* const at = w.data();
  w.grow(10);
  EXPECT_EQ(w.data(), at);
  EXPECT_EQ(w.size(), big);

  const WorkBlock<double> copy(w);
  ASSERT_EQ(copy.size(), big);
  EXPECT_NE(copy.data(), w.data());
  EXPECT_EQ(copy.data()[big - 1], static_cast<double>(big - 1));
  WorkBlock<double> moved(std::move(w));
  EXPECT_EQ(moved.data(), at);
  EXPECT_EQ(w.size(), 0u);  // NOLINT(bugprone-use-after-move): the move empties it
  w = copy;
  EXPECT_EQ(w.data()[7], 7.0);

  WorkBlock<std::int64_t> pos;
  pos.grow(3);
  pos.data()[2] = -3;
  EXPECT_EQ(pos.data()[2], -3);
}

// A discarded block keeps its address and size and is written and read
// as before; each value is its old one or 0.  Blocks of a few pages lie
// among others on the heap: discarding every other one must leave its
// neighbours' values and the heap's own records whole (the blocks are
// freed at the end), as it must for a large block on huge pages.
TEST(Arrays, DiscardedWorkBlocksKeepTheirPlaceAndTheirNeighbours) {
  const std::size_t sizes[] = {1, 511, 512, 513, 1500, 4097, 9000, detail::kHugeBlockBytes / sizeof(double) + 3};
  std::vector<WorkBlock<double>> blocks(3 * std::size(sizes));
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    blocks[b].grow(sizes[b % std::size(sizes)]);
    for (std::size_t i = 0; i < blocks[b].size(); ++i) blocks[b].data()[i] = static_cast<double>(b * 100000 + i + 1);
  }
  std::vector<double*> at;
  for (auto& w : blocks) at.push_back(w.data());
  for (std::size_t b = 0; b < blocks.size(); b += 2) blocks[b].discard();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(b);
    ASSERT_EQ(blocks[b].data(), at[b]);
    ASSERT_EQ(blocks[b].size(), sizes[b % std::size(sizes)]);
    for (std::size_t i = 0; i < blocks[b].size(); ++i) {
      const double was = static_cast<double>(b * 100000 + i + 1), now = blocks[b].data()[i];
      if (b % 2 == 1 || now != 0.0) {
        ASSERT_EQ(now, was) << i;
      }
    }
    for (std::size_t i = 0; i < blocks[b].size(); ++i) blocks[b].data()[i] = -static_cast<double>(i);
    EXPECT_EQ(blocks[b].data()[blocks[b].size() - 1], -static_cast<double>(blocks[b].size() - 1));
  }
  WorkBlock<double> none;
  none.discard();
  EXPECT_EQ(none.data(), nullptr);
}

}  // namespace
}  // namespace zl
