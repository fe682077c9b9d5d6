/*
 * Runs metis_order on a 30 by 30 grid and judges the ordering by its fill, which fill() counts
 * through ssmbfct. The natural order gives the baseline that the computed orders must beat.
 * Further tests check that a run prints nothing and that bad row starts are refused.
 */
#include "sparse/metis_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.h"
#include "sparse/symbfact.h"

namespace {

using namespace zl;
using namespace zl::testing_graphs;
using V = std::vector<std::int32_t>;

std::int64_t fill(const Graph& g, const V& perm, const V& invp) {
  auto xadj = g.xadj();
  auto adj = g.lists();
  std::vector<std::int64_t> xlnz(g.n + 1), xnzsub(g.n + 1);
  // The cast comes before the product so that n * n is formed in 64 bits. For 900 columns this
  // gives 810000 subscripts, more than the 404550 pairs below the diagonal, so room cannot run
  // out.
  std::int64_t maxsub = static_cast<std::int64_t>(g.n) * g.n, maxlnz = 0, nzend = 0;
  V nzsub(maxsub);
  EXPECT_EQ(ssmbfct(g.n, xadj.data(), adj.data(), perm.data(), invp.data(), xlnz.data(), maxlnz, xnzsub.data(),
                    nzsub.data(), maxsub, nzend),
            SparseStatus::Ok);
  return maxlnz;
}

TEST(MetisOrder, GridOrderIsAPermutationWithLittleFill) {
  Graph g = grid(30, 30);
  V natural(900);
  for (int i = 0; i < 900; ++i) natural[i] = i + 1;
  // The natural order is its own inverse, so one vector serves as both arguments.
  const std::int64_t banded = fill(g, natural, natural);
  EXPECT_EQ(banded, 26129);  // 29 rows of one entry, 870 of 30

  for (const std::array<int, 8>& opts : {std::array<int, 8>{3, 1, 2, 1, 0, 1, 0, 5},
                                         std::array<int, 8>{3, 3, 1, 2, 0, 1, 200, 11}, std::array<int, 8>{}}) {
    auto xadj = g.xadj();
    auto adj = g.lists();
    V ivperm(900), invprm(900);
    int rc = 0;
    ASSERT_EQ(metis_order(900, xadj.data(), adj.data(), opts, ivperm.data(), invprm.data(), rc), SparseStatus::Ok);
    EXPECT_EQ(rc, 1);
    // Both arrays hold 1-based values in 0-based vectors, hence the two subtractions.
    for (int i = 1; i <= 900; ++i) EXPECT_EQ(ivperm[invprm[i - 1] - 1], i);
    EXPECT_TRUE(is_permutation_pair(ivperm, invprm));
    // Integer division makes the limit 13064, so 13063 entries is the most that passes.
    EXPECT_LT(fill(g, ivperm, invprm), banded / 2);
  }
}

// The library's run parameters and memory statistics never reach the
// screen, and a watcher that asks for a line every second of a call that
// takes less is not heard from after the call.
TEST(MetisOrder, WritesNothingToTheScreen) {
  Graph g = grid(30, 30);
  auto xadj = g.xadj();
  auto adj = g.lists();
  V ivperm(900), invprm(900);
  int rc = 0, beats = 0;
  ::testing::internal::CaptureStdout();
  const SparseStatus st = metis_order(900, xadj.data(), adj.data(), {3, 1, 2, 1, 0, 1, 0, 5}, ivperm.data(),
                                      invprm.data(), rc, [&beats](std::int64_t) { ++beats; }, 3600);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Checked only after the capture has ended, since a failed ASSERT returns at once and would
  // leave stdout redirected.
  ASSERT_EQ(st, SparseStatus::Ok);
  EXPECT_EQ(out, "");
  EXPECT_EQ(beats, 0);
  EXPECT_TRUE(is_permutation_pair(ivperm, invprm));
}

TEST(MetisOrder, RefusesInconsistentRowStarts) {
  std::vector<std::int64_t> xadj{0, 1};
  V adj{1}, a(1), b(1);
  // Starts at -1 so that the 0 expected below must come from the call.
  int rc = -1;
  EXPECT_EQ(metis_order(1, xadj.data(), adj.data(), {}, a.data(), b.data(), rc), SparseStatus::BadInput);
  EXPECT_EQ(rc, 0);
}

}  // namespace
