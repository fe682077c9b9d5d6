#include "sparse/symbfact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "sparse/genmmd.h"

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

// A symbolic factorisation routine, the one built or the former one.
using SymbRoutine = SparseStatus (*)(std::int32_t, const std::int64_t*, const std::int32_t*, const std::int32_t*,
                                     const std::int32_t*, std::int64_t*, std::int64_t&, std::int64_t*, std::int32_t*,
                                     std::int64_t&, std::int64_t&);

SymbFactor factor_by(SymbRoutine routine, const Graph& g, const V& perm, std::int64_t room) {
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
  f.status = routine(n, xadj.data(), adj.data(), perm.data(), invp.data(), f.xlnz.data(), f.maxlnz, f.xnzsub.data(),
                     f.nzsub.data(), f.maxsub, f.nzend);
  return f;
}

SymbFactor factor(const Graph& g, const V& perm, std::int64_t room) { return factor_by(ssmbfct, g, perm, room); }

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

// ---- the same arrays as the linked-list form ---------------------------------------

// The form the routine had before, which built the union of each column by
// inserting every row of the graph into an ascending linked list (d^2 steps
// for a column with d neighbours): the reference whose arrays, and so every
// stored symbolic factorisation, the routine must reproduce element by
// element.
using detail::One1;
SparseStatus linked_list_ssmbfct(std::int32_t neqns, const std::int64_t* xadj_, const std::int32_t* adjncy_,
                                 const std::int32_t* perm_, const std::int32_t* invp_, std::int64_t* xlnz_,
                                 std::int64_t& maxlnz, std::int64_t* xnzsub_, std::int32_t* nzsub_,
                                 std::int64_t& maxsub, std::int64_t& nzend) {
  // check inputs
  if (neqns < 0) return SparseStatus::BadInput;
  const std::int32_t n = neqns;

  // set up: merge links (columns whose first subscript is this row),
  // markers (the column whose stored list holds a row) and reach links
  // (the column's structure as an ascending list ending in n+1)
  std::vector<std::int32_t> mrglnk_v, marker_v, rchlnk_v;
  try {
    mrglnk_v.assign(n, 0);
    marker_v.assign(n, 0);
    rchlnk_v.assign(static_cast<std::size_t>(n) + 1, 0);
  } catch (const std::bad_alloc&) {
    return SparseStatus::NoMemory;
  }
  One1 mrglnk(mrglnk_v.data(), n), marker(marker_v.data(), n), rchlnk(rchlnk_v.data(), n + 1);
  One1 xadj(xadj_, n + 1);
  One1 adjncy(adjncy_, n == 0 ? 0 : xadj(n + 1) - 1);
  One1 perm(perm_, n), invp(invp_, n);
  One1 xlnz(xlnz_, n + 1), xnzsub(xnzsub_, n + 1);
  One1 nzsub(nzsub_, maxsub);
  const std::int64_t maxsub_in = maxsub;

  // compute
  std::int64_t nzbeg = 1;
  nzend = 0;
  xlnz(1) = 1;
  const std::int32_t np1 = n + 1;
  for (std::int32_t k = 1; k <= n; ++k) {
    std::int64_t knz = 0;
    const std::int32_t mrgk = mrglnk(k);
    bool mrkflg = false;
    marker(k) = mrgk != 0 ? marker(mrgk) : k;
    xnzsub(k) = nzend;
    const std::int32_t node = perm(k);
    std::int64_t jstrt = xadj(node), jstop = xadj(node + 1) - 1;
    if (jstrt <= jstop) {
      // rows of the graph below the diagonal, into the reach list
      rchlnk(k) = np1;
      for (std::int64_t j = jstrt; j <= jstop; ++j) {
        const std::int32_t nabor = invp(adjncy(j));
        if (nabor <= k) continue;
        std::int32_t m, rchm = k;
        do {
          m = rchm;
          rchm = rchlnk(m);
        } while (rchm <= nabor);
        ++knz;
        rchlnk(m) = nabor;
        rchlnk(nabor) = rchm;
        if (marker(nabor) != marker(k)) mrkflg = true;
      }

      bool stored = false;
      std::int64_t lmax = 0;
      if (!mrkflg && mrgk != 0 && mrglnk(mrgk) == 0) {
        // mass symbolic elimination: the one merged column holds them all
        xnzsub(k) = xnzsub(mrgk) + 1;
        knz = xlnz(mrgk + 1) - (xlnz(mrgk) + 1);
        stored = true;
      } else {
        // merge the structures of the columns whose first row is k
        for (std::int32_t i = mrglnk(k); i != 0; i = mrglnk(i)) {
          const std::int64_t inz = xlnz(i + 1) - (xlnz(i) + 1);
          const std::int64_t istrt = xnzsub(i) + 1, istop = xnzsub(i) + inz;
          if (inz > lmax) {
            lmax = inz;
            xnzsub(k) = istrt;
          }
          std::int32_t rchm = k;
          for (std::int64_t j = istrt; j <= istop; ++j) {
            const std::int32_t nabor = nzsub(j);
            std::int32_t m;
            do {
              m = rchm;
              rchm = rchlnk(m);
            } while (rchm < nabor);
            if (rchm == nabor) continue;
            ++knz;
            rchlnk(m) = nabor;
            rchlnk(nabor) = rchm;
            rchm = nabor;
          }
        }
        // the longest merged structure already is the whole column
        if (knz == lmax) stored = true;
      }

      if (!stored && nzbeg <= nzend) {
        // does the list stored last hold the column from its first row on?
        std::int32_t i = rchlnk(k);
        std::int64_t start = nzbeg;
        while (start <= nzend && nzsub(start) < i) ++start;
        if (start <= nzend && nzsub(start) == i) {
          xnzsub(k) = start;
          bool differs = false;
          for (std::int64_t j = start; j <= nzend; ++j) {
            if (nzsub(j) != i) {
              differs = true;
              break;
            }
            i = rchlnk(i);
            if (i > n) {
              stored = true;
              break;
            }
          }
          // the union runs on past the stored list: write it from start
          if (!stored && !differs) nzend = start - 1;
        }
      }

      if (!stored) {
        nzbeg = nzend + 1;
        nzend += knz;
        if (nzend > maxsub_in) return SparseStatus::TooFewSubscripts;
        std::int32_t i = k;
        for (std::int64_t j = nzbeg; j <= nzend; ++j) {
          i = rchlnk(i);
          nzsub(j) = i;
          marker(i) = k;
        }
        xnzsub(k) = nzbeg;
        marker(k) = k;
      }

      // column k is needed by the column of its first subscript
      if (knz > 1) {
        const std::int32_t i = nzsub(xnzsub(k));
        mrglnk(k) = mrglnk(i);
        mrglnk(i) = k;
      }
    }
    xlnz(k + 1) = xlnz(k) + knz;
  }

  // write
  maxlnz = n == 0 ? 0 : xlnz(n) - 1;
  maxsub = n == 0 ? 0 : xnzsub(n);
  if (n > 0) xnzsub(n + 1) = xnzsub(n);
  return SparseStatus::Ok;
}

SymbFactor former_factor(const Graph& g, const V& perm, std::int64_t room) {
  return factor_by(linked_list_ssmbfct, g, perm, room);
}

// A pedigree-like graph of n animals whose last `dense` form one dense
// block (the genotyped animals of a single-step inverse): every animal
// after the first tenth has a sire and a dam among the animals before it
// (each unknown one time in ten) and is joined to both, and they to each
// other; lists shuffled.
Graph pedigree_with_block(int n, int dense, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::set<int>> nb(n + 1);
  auto join = [&](int a, int b) {
    if (a == 0 || b == 0 || a == b) return;
    nb[a].insert(b);
    nb[b].insert(a);
  };
  for (int a = n / 10 + 1; a <= n; ++a) {
    std::uniform_int_distribution<int> parent(1, a - 1);
    const int s = rng() % 10 == 0 ? 0 : parent(rng), d = rng() % 10 == 0 ? 0 : parent(rng);
    join(a, s);
    join(a, d);
    join(s, d);
  }
  for (int a = n - dense + 1; a <= n; ++a)
    for (int b = a + 1; b <= n; ++b) join(a, b);
  Graph g(n);
  for (int v = 1; v <= n; ++v) {
    g.adj[v - 1].assign(nb[v].begin(), nb[v].end());
    std::shuffle(g.adj[v - 1].begin(), g.adj[v - 1].end(), rng);
  }
  return g;
}

// The minimum degree order of g, as the program orders its matrices.
V min_degree(const Graph& g) {
  auto kfirst = g.xadj();
  V kvcol = g.lists(), invprm(g.n), ivperm(g.n);
  kvcol.push_back(0);
  std::int64_t nofsub = 0;
  EXPECT_EQ(ggenmmd(g.n, kfirst.data(), kvcol.data(), invprm.data(), ivperm.data(), 0, 2147483647, nofsub,
                    static_cast<std::int64_t>(kvcol.size())),
            SparseStatus::Ok);
  return ivperm;
}

V reversed(int n) {
  V v = natural(n);
  std::reverse(v.begin(), v.end());
  return v;
}

V shuffled(int n, unsigned seed) {
  V v = natural(n);
  std::mt19937 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// Both forms on g in the order perm: with ample room every array equal,
// element by element; with room for exactly the subscripts the same; with
// one position too few, and with half of them, the same stop at the same
// position.
void expect_as_former(const Graph& g, const V& perm) {
  const std::int64_t ample = std::max<std::int64_t>(1, static_cast<std::int64_t>(g.n) * g.n);
  const SymbFactor want = former_factor(g, perm, ample);
  ASSERT_EQ(want.status, SparseStatus::Ok);
  std::vector<std::int64_t> rooms{ample, want.maxsub};
  if (want.maxsub > 0) rooms.insert(rooms.end(), {want.maxsub - 1, want.maxsub / 2});
  for (std::int64_t room : rooms) {
    SCOPED_TRACE("room " + std::to_string(room));
    const SymbFactor got = factor(g, perm, room), ref = room == ample ? want : former_factor(g, perm, room);
    EXPECT_EQ(got.status, ref.status);
    EXPECT_EQ(got.nzend, ref.nzend);
    if (ref.status != SparseStatus::Ok) continue;
    EXPECT_EQ(got.xlnz, ref.xlnz);
    EXPECT_EQ(got.xnzsub, ref.xnzsub);
    EXPECT_EQ(got.nzsub, ref.nzsub);
    EXPECT_EQ(got.maxlnz, ref.maxlnz);
    EXPECT_EQ(got.maxsub, ref.maxsub);
  }
}

TEST(Ssmbfct, SameArraysAsTheLinkedListForm) {
  // the layout's edge cases: no column, one column, columns without
  // neighbours, a chain in either direction, and the shapes that exercise
  // each way of storing a column's subscripts
  Graph isolated = random_graph(40, 0.1, 7);
  for (int v : {3, 17, 40}) {
    for (int u : isolated.adj[v - 1]) {
      auto& l = isolated.adj[u - 1];
      l.erase(std::find(l.begin(), l.end(), v));
    }
    isolated.adj[v - 1].clear();
  }
  Graph rhs(30);  // a diagonal matrix bordered by its right-hand-side row
  for (int j = 1; j < 30; ++j)
    if (j % 7 != 3) rhs.edge(j, 30);
  Graph loops = pedigree_with_block(120, 15, 11);
  for (int v = 1; v <= loops.n; v += 3) loops.adj[v - 1].push_back(v);
  const Graph ped = pedigree_with_block(600, 80, 5);
  struct Case {
    const char* name;
    Graph g;
    V perm;
  };
  const std::vector<Case> cases = {
      {"no column", Graph(0), V{}},
      {"one column", Graph(1), natural(1)},
      {"two columns", path(2), reversed(2)},
      {"columns without neighbours", isolated, natural(40)},
      {"columns without neighbours, min degree", isolated, min_degree(isolated)},
      {"chain", path(50), natural(50)},
      {"chain reversed", path(50), reversed(50)},
      {"chain shuffled", path(50), shuffled(50, 2)},
      {"cycle", cycle(31), natural(31)},
      {"dense", complete(40), natural(40)},
      {"dense shuffled", complete(40), shuffled(40, 3)},
      {"arrow, tip first", star(60), natural(60)},
      {"arrow, tip last", star(60), reversed(60)},
      {"diagonal with right-hand side", rhs, natural(30)},
      {"grid", grid(12, 9), natural(108)},
      {"grid, min degree", grid(12, 9), min_degree(grid(12, 9))},
      {"self-loops", loops, min_degree(pedigree_with_block(120, 15, 11))},
      {"pedigree with a dense block", ped, natural(600)},
      {"pedigree with a dense block, reversed", ped, reversed(600)},
      {"pedigree with a dense block, shuffled", ped, shuffled(600, 4)},
      {"pedigree with a dense block, min degree", ped, min_degree(ped)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_former(c.g, c.perm);
  }
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("random graph, seed " + std::to_string(seed));
    const int n = 2 + static_cast<int>(seed * 17 % 70);
    const Graph g = random_graph(n, seed % 3 == 0 ? 0.3 : 0.06, seed);
    expect_as_former(g, seed % 2 == 0 ? shuffled(n, seed) : min_degree(g));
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
