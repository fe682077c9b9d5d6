#include "sparse/symbfact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using namespace zl;
using namespace zl::testing_graphs;
using V = std::vector<std::int32_t>;

struct SymbFactor {
  SparseStatus status;
  std::vector<std::int64_t> xlnz, xnzsub;
  V nzsub;
  std::int64_t maxlnz = -1, maxsub = -1, nzend = -1;

  // rows of column j as the storage gives them
  std::vector<int> column(int j) const {
    std::vector<int> rows;
    for (std::int64_t p = xlnz[j - 1]; p < xlnz[j]; ++p) rows.push_back(nzsub[xnzsub[j - 1] + (p - xlnz[j - 1]) - 1]);
    return rows;
  }
};

SymbFactor factor(const Graph& g, const V& perm, std::int64_t room) {
  const int n = g.n;
  V invp(n);
  for (int k = 1; k <= n; ++k) invp[perm[k - 1] - 1] = k;
  auto xadj = g.xadj();
  auto adj = g.lists();
  adj.push_back(0);
  SymbFactor f;
  f.xlnz.assign(n + 1, 0);
  f.xnzsub.assign(n + 1, 0);
  f.nzsub.assign(room + 1, 0);
  f.maxsub = room;
  f.status = ssmbfct(n, xadj.data(), adj.data(), perm.data(), invp.data(), f.xlnz.data(), f.maxlnz, f.xnzsub.data(),
                     f.nzsub.data(), f.maxsub, f.nzend);
  return f;
}

V natural(int n) {
  V v(n);
  for (int i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

TEST(Ssmbfct, FullPatternSharesOneList) {
  SymbFactor f = factor(complete(5), natural(5), 100);
  ASSERT_EQ(f.status, SparseStatus::Ok);
  EXPECT_EQ(f.maxlnz, 10);
  EXPECT_EQ(f.maxsub, 4);
  for (int j = 1; j <= 5; ++j) {
    std::vector<int> want;
    for (int i = j + 1; i <= 5; ++i) want.push_back(i);
    EXPECT_EQ(f.column(j), want);
  }
  EXPECT_EQ(f.xlnz[5], f.xlnz[4]);  // the last column is empty
  EXPECT_EQ(f.xnzsub[5], f.xnzsub[4]);

  // exactly the subscripts needed: done; one fewer: the position needed
  EXPECT_EQ(factor(complete(5), natural(5), 4).status, SparseStatus::Ok);
  SymbFactor s = factor(complete(5), natural(5), 3);
  EXPECT_EQ(s.status, SparseStatus::TooFewSubscripts);
  EXPECT_EQ(static_cast<int>(s.status), 1);
  EXPECT_EQ(s.nzend, 4);
  EXPECT_EQ(ssmbfct_nzend_line(s.nzend, 3), " nzend = 4  maxsub = 3");
}

TEST(Ssmbfct, RoomGrowsUntilTheSubscriptsFit) {
  // a grid in natural order: many distinct column lists; from a length of
  // 1 the array grows to a length that holds them, with the same factor
  const Graph g = grid(12, 9);
  const int n = g.n;
  const V perm = natural(n);
  const SymbFactor ref = factor(g, perm, 100000);
  ASSERT_EQ(ref.status, SparseStatus::Ok);
  ASSERT_GT(ref.maxsub, 50);
  V invp(n);
  for (int k = 1; k <= n; ++k) invp[perm[k - 1] - 1] = k;
  auto xadj = g.xadj();
  auto adj = g.lists();
  adj.push_back(0);
  for (std::int64_t maxlen : {std::int64_t{100000}, ref.maxsub, ref.maxsub - 1}) {
    SCOPED_TRACE(maxlen);
    std::vector<std::int64_t> xlnz(n + 1, 0), xnzsub(n + 1, 0);
    Arr1<std::int32_t> nzsub;
    nzsub.alloc("nzsub", 1, 1, 0);
    std::int64_t maxlnz = 0, maxsub = 0, nzend = 0;
    const SparseStatus st = ssmbfct_room(n, xadj.data(), adj.data(), perm.data(), invp.data(), xlnz.data(), maxlnz,
                                         xnzsub.data(), nzsub, maxlen, maxsub, nzend);
    if (maxlen < ref.maxsub) {
      EXPECT_EQ(st, SparseStatus::TooFewSubscripts);
      EXPECT_EQ(nzsub.size(), maxlen);
      EXPECT_GT(nzend, maxlen);
      continue;
    }
    ASSERT_EQ(st, SparseStatus::Ok);
    EXPECT_GE(nzsub.size(), ref.maxsub);
    EXPECT_LE(nzsub.size(), maxlen);
    EXPECT_EQ(maxsub, ref.maxsub);
    EXPECT_EQ(maxlnz, ref.maxlnz);
    EXPECT_EQ(xlnz, ref.xlnz);
    for (int j = 1; j <= n; ++j) {
      std::vector<int> rows;
      for (std::int64_t p = xlnz[j - 1]; p < xlnz[j]; ++p) rows.push_back(nzsub(xnzsub[j - 1] + (p - xlnz[j - 1])));
      EXPECT_EQ(rows, ref.column(j)) << j;
    }
  }
}

TEST(Ssmbfct, DiagonalWithRightHandSideRow) {
  // rows 1..6 touch only the last row (7) and not row 3: one shared subscript
  Graph g(7);
  for (int j : {1, 2, 4, 5, 6}) g.edge(j, 7);
  SymbFactor f = factor(g, natural(7), 50);
  ASSERT_EQ(f.status, SparseStatus::Ok);
  EXPECT_EQ(f.maxlnz, 5);
  EXPECT_EQ(f.maxsub, 1);
  EXPECT_EQ(f.column(1), (std::vector<int>{7}));
  EXPECT_TRUE(f.column(3).empty());
}

TEST(Ssmbfct, SelfLoopsChangeNothing) {
  Graph g = random_graph(25, 0.15, 3);
  Graph loops = g;
  for (int v = 1; v <= g.n; v += 2) loops.adj[v - 1].insert(loops.adj[v - 1].begin() + loops.adj[v - 1].size() / 2, v);
  V perm = natural(25);
  std::reverse(perm.begin(), perm.end());
  SymbFactor a = factor(g, perm, 1000), b = factor(loops, perm, 1000);
  EXPECT_EQ(a.xlnz, b.xlnz);
  EXPECT_EQ(a.maxsub, b.maxsub);
  for (int j = 1; j <= 25; ++j) EXPECT_EQ(a.column(j), b.column(j));
}

TEST(Ssmbfct, PatternEqualsDenseElimination) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    int n = 1 + static_cast<int>(seed * 13 % 45);
    Graph g = random_graph(n, seed % 4 == 0 ? 0.3 : 0.08, seed);
    V perm = natural(n);
    std::mt19937 rng(seed);
    std::shuffle(perm.begin(), perm.end(), rng);
    SymbFactor f = factor(g, perm, static_cast<std::int64_t>(n) * n);
    ASSERT_EQ(f.status, SparseStatus::Ok);
    auto want = dense_fill(g, perm);
    std::int64_t count = 0;
    for (int j = 1; j <= n; ++j) {
      EXPECT_EQ(f.column(j), want[j]) << "seed " << seed << " column " << j;
      count += static_cast<std::int64_t>(want[j].size());
    }
    EXPECT_EQ(f.maxlnz, count);
    EXPECT_EQ(f.xlnz[n], f.xlnz[n - 1]);

    // the count a left-looking factorisation does, straight from the pattern
    double ops = 0.0;
    for (int k = 1; k <= n; ++k) {
      ops += static_cast<double>(want[k].size());
      for (std::size_t t = 0; t < want[k].size(); ++t) ops += 1.0 + static_cast<double>(want[k].size() - 1 - t);
    }
    double nnops = -1.0;
    ASSERT_EQ(opscount(n, f.xlnz.data(), f.xnzsub.data(), f.nzsub.data(), nnops), SparseStatus::Ok);
    EXPECT_EQ(nnops, ops) << "seed " << seed;
  }
}

TEST(Opscount, FullTenByTen) {
  // 45 off-diagonals plus, for column k, 1 + 2 + ... + (10 - k): 165
  SymbFactor f = factor(complete(10), natural(10), 100);
  double nnops = 0.0;
  ASSERT_EQ(opscount(10, f.xlnz.data(), f.xnzsub.data(), f.nzsub.data(), nnops), SparseStatus::Ok);
  EXPECT_EQ(nnops, 210.0);
}

}  // namespace
