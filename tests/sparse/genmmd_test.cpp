#include "sparse/genmmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph_fixture.h"

namespace {

using namespace zl;
using namespace zl::testing_graphs;
using V = std::vector<std::int32_t>;

struct OrderingResult {
  SparseStatus status;
  V ivperm, invprm;
  std::int64_t nofsub = -1;
  std::vector<std::string> lines;
  std::vector<std::int64_t> kfirst;
};

OrderingResult run(const Graph& g) {
  OrderingResult o;
  o.kfirst = g.xadj();
  V kvcol = g.lists();
  kvcol.push_back(0);  // keeps data() valid for a graph without edges
  o.ivperm.assign(g.n, 0);
  o.invprm.assign(g.n, 0);
  o.status = ggenmmd(g.n, o.kfirst.data(), kvcol.data(), o.invprm.data(), o.ivperm.data(), 0, 2147483647, o.nofsub,
                     static_cast<std::int64_t>(kvcol.size()), [&](std::int64_t k, std::int32_t node, std::int32_t d) {
                       o.lines.push_back(genmmd_progress_line(k, node, d));
                     });
  return o;
}

TEST(Genmmd, GridGivesThePublishedOrder) {
  Graph g = grid(3, 3);
  OrderingResult o = run(g);
  EXPECT_EQ(o.status, SparseStatus::Ok);
  EXPECT_EQ(o.ivperm, (V{9, 7, 3, 1, 8, 2, 6, 4, 5}));
  EXPECT_EQ(o.nofsub, 16);
  EXPECT_TRUE(is_permutation_pair(o.ivperm, o.invprm));
  EXPECT_EQ(o.kfirst, g.xadj());  // the row starts are kept
  EXPECT_EQ(run(g).ivperm, o.ivperm);  // and the same graph gives the same order
}

TEST(Genmmd, EdgeCases) {
  // nothing to order: nothing touched
  std::int64_t nofsub = -7, kfirst = 1;
  std::int32_t kvcol = 0, x = -5;
  EXPECT_EQ(ggenmmd(0, &kfirst, &kvcol, &x, &x, 0, 2147483647, nofsub, 0), SparseStatus::Ok);
  EXPECT_EQ(nofsub, -7);
  EXPECT_EQ(x, -5);

  // isolated nodes: numbered in the first pass (from the front of their
  // degree list, so the last node first), no elimination step
  OrderingResult iso = run(Graph(5));
  EXPECT_EQ(iso.ivperm, (V{5, 4, 3, 2, 1}));
  EXPECT_TRUE(iso.lines.empty());

  // lists longer than the stated length are refused
  Graph p = path(3);
  auto xadj = p.xadj();
  auto lists = p.lists();
  V a(3), b(3);
  EXPECT_EQ(ggenmmd(3, xadj.data(), lists.data(), a.data(), b.data(), 0, 2147483647, nofsub, 2),
            SparseStatus::BadInput);
}

TEST(Genmmd, ProgressEvery5000Steps) {
  // disjoint edges: one elimination step each (the partner merges)
  Graph g(2 * 10001);
  for (int i = 1; i <= 10001; ++i) g.edge(2 * i - 1, 2 * i);
  OrderingResult o = run(g);
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0].rfind(" genmmd 5000 ", 0), 0u);
  EXPECT_EQ(o.lines[1].rfind(" genmmd 10000 ", 0), 0u);
  EXPECT_TRUE(is_permutation_pair(o.ivperm, o.invprm));
}

TEST(Genmmd, RandomGraphsGiveValidPermutations) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    int n = 1 + static_cast<int>(seed * 11 % 120);
    OrderingResult o = run(random_graph(n, seed % 3 == 0 ? 0.35 : 0.05, seed));
    ASSERT_EQ(o.status, SparseStatus::Ok);
    EXPECT_TRUE(is_permutation_pair(o.ivperm, o.invprm)) << "seed " << seed;
  }
}

// hubs: the graph of a small animal model: h herd nodes, each of the
// other nodes joined to one herd and to up to two earlier animals (its
// parents), drawn from seed
Graph hubs(int n, int h, unsigned seed) {
  std::mt19937 rng(seed);
  Graph g(n);
  std::set<std::pair<int, int>> seen;
  auto join = [&](int a, int b) {
    if (a != b && seen.insert({std::min(a, b), std::max(a, b)}).second) g.edge(a, b);
  };
  for (int a = h + 1; a <= n; ++a) {
    join(a, 1 + static_cast<int>(rng() % h));
    for (int parent = 0; parent < 2 && a > h + 1; ++parent)
      if (rng() % 10 != 0) join(a, h + 1 + static_cast<int>(rng() % (a - h - 1)));
  }
  return g;
}

OrderingResult run_rows_below(const Graph& g, std::int32_t rows_below, std::int32_t idelta, std::int32_t ibig) {
  OrderingResult o;
  o.kfirst = g.xadj();
  V kvcol = g.lists();
  kvcol.push_back(0);
  o.ivperm.assign(g.n, 0);
  o.invprm.assign(g.n, 0);
  o.status = detail::ggenmmd_rows_below(rows_below, g.n, o.kfirst.data(), kvcol.data(), o.invprm.data(),
                                        o.ivperm.data(), idelta, ibig, o.nofsub,
                                        static_cast<std::int64_t>(kvcol.size()));
  return o;
}

// The degrees of the last nodes come from bit rows instead of walks over
// the element lists: wherever the rows start (never, from the first update,
// part way), every order and subscript count must be that of the lists,
// on graphs with hubs, with nodes that merge into supernodes (weights
// above 1), dense and sparse, with multiple and single elimination and
// with a marker limit low enough to make the tags restart.
TEST(Genmmd, BitRowsGiveTheOrderOfTheLists) {
  struct Case {
    const char* name;
    Graph g;
    std::int32_t idelta, ibig;
  };
  std::vector<Case> cases = {
      {"herds", hubs(600, 8, 1), 0, 2147483647},
      {"many herds", hubs(900, 40, 2), 0, 2147483647},
      {"herds, single elimination", hubs(500, 5, 3), -1, 2147483647},
      {"herds, delta 2", hubs(500, 5, 4), 2, 2147483647},
      {"herds, delta -3", hubs(500, 5, 8), -3, 2147483647},
      {"herds, tags restart", hubs(500, 6, 5), 0, 400},
      {"grid", grid(18, 23), 0, 2147483647},
      {"sparse random", random_graph(300, 0.02, 6), 0, 2147483647},
      {"dense random", random_graph(120, 0.3, 7), 0, 2147483647},
      {"complete", complete(40), 0, 2147483647},
  };
  for (const Case& c : cases) {
    const OrderingResult lists = run_rows_below(c.g, 0, c.idelta, c.ibig);
    ASSERT_EQ(lists.status, SparseStatus::Ok) << c.name;
    ASSERT_TRUE(is_permutation_pair(lists.ivperm, lists.invprm)) << c.name;
    for (std::int32_t from : {c.g.n + 1, c.g.n / 2, c.g.n / 10}) {
      const OrderingResult rows = run_rows_below(c.g, from, c.idelta, c.ibig);
      EXPECT_EQ(rows.ivperm, lists.ivperm) << c.name << ", rows below " << from;
      EXPECT_EQ(rows.invprm, lists.invprm) << c.name << ", rows below " << from;
      EXPECT_EQ(rows.nofsub, lists.nofsub) << c.name << ", rows below " << from;
    }
  }
}

}  // namespace
