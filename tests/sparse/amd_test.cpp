#include "sparse/amd_v11.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "amd_reference.h"
#include "graph_fixture.h"
#include "sparse/amdpre.h"

namespace {

using namespace zl;
using namespace zl::testing_graphs;
using V = std::vector<std::int32_t>;

enum class Routine { amd, amdbar, amdpre1, amdpre2 };

struct Result {
  SparseStatus status;
  V last, elen, nv;
  std::vector<std::int64_t> pe;
  std::int64_t pfree, ncmpa;
  std::vector<std::string> lines;  // dense lines, then progress lines
};

// run: one ordering of g with iw of the lists' length plus room
Result run(Routine r, const Graph& g, std::int64_t room = 0, int iopt_override = 0) {
  const int n = g.n;
  std::vector<std::int64_t> xadj = g.xadj();
  std::vector<std::int64_t> pe(xadj.begin(), xadj.begin() + n);
  V iw = g.lists();
  std::int64_t pfree = static_cast<std::int64_t>(iw.size()) + 1;
  iw.resize(iw.size() + room + 1);  // never empty, so data() is usable
  const std::int64_t iwlen = pfree - 1 + room;
  V len(n), nv(n), next(n), last(n), head(n), elen(n), degree(n), w(n), mapping(n);
  for (int v = 0; v < n; ++v) len[v] = static_cast<std::int32_t>(g.adj[v].size());
  std::int64_t ncmpa = 0;
  Result out;
  auto note_progress = [&](std::int64_t k) { out.lines.push_back(amd_progress_line(k)); };
  auto note_dense = [&](std::int32_t row, std::int32_t l, std::int32_t nn, std::int32_t t) {
    out.lines.push_back(amdpre_dense_line(row, l, nn, t));
  };
  switch (r) {
    case Routine::amd:
      out.status = amd(n, pe.data(), iw.data(), len.data(), iwlen, pfree, nv.data(), next.data(), last.data(),
                       head.data(), elen.data(), degree.data(), ncmpa, w.data(), note_progress);
      break;
    case Routine::amdbar:
      out.status = amdbar(n, pe.data(), iw.data(), len.data(), iwlen, pfree, nv.data(), next.data(), last.data(),
                          head.data(), elen.data(), degree.data(), ncmpa, w.data(), 2147483647, note_progress);
      break;
    default:
      out.status = amdpre(iopt_override ? iopt_override : (r == Routine::amdpre1 ? 1 : 2), n, pe.data(), iw.data(),
                          len.data(), iwlen, pfree, nv.data(), next.data(), last.data(), head.data(), elen.data(),
                          degree.data(), ncmpa, w.data(), 2147483647, mapping.data(), note_dense, note_progress);
  }
  out.last = last;
  out.elen = elen;
  out.nv = nv;
  out.pe = pe;
  out.pfree = pfree;
  out.ncmpa = ncmpa;
  return out;
}

V identity(int n) {
  V v(n);
  for (int i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

TEST(Amd, SmallPatternsGiveThePublishedPermutations) {
  struct Case {
    const char* name;
    Graph g;
    V last;
  };
  const std::vector<Case> cases = {
      {"path 3", path(3), {3, 1, 2}},
      {"path 5", path(5), {5, 4, 3, 1, 2}},
      {"cycle 4", cycle(4), {4, 1, 2, 3}},
      {"complete 6", complete(6), identity(6)},
      {"star 6", star(6), {6, 5, 4, 3, 2, 1}},
      {"no entries", Graph(4), identity(4)},
      {"one row", Graph(1), {1}},
  };
  for (Routine r : {Routine::amd, Routine::amdbar})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (r == Routine::amd ? " amd" : " amdbar"));
      Result o = run(r, c.g);
      EXPECT_EQ(o.status, SparseStatus::Ok);
      EXPECT_EQ(o.last, c.last);
      EXPECT_TRUE(is_permutation_pair(o.last, o.elen));
      EXPECT_TRUE(o.lines.empty());
    }
}

TEST(Amd, PathAndCycleDetails) {
  Result p = run(Routine::amd, path(3));
  EXPECT_EQ(p.elen, (V{2, 3, 1}));

  // rows 1 and 3 become one supervariable represented by 3; row 2 is
  // eliminated with it
  for (Routine r : {Routine::amd, Routine::amdbar}) {
    Result c = run(r, cycle(4));
    EXPECT_EQ(c.pe, (std::vector<std::int64_t>{-3, -3, 0, -3}));
    EXPECT_EQ(c.nv, (V{0, 0, 3, 3}));
  }
}

TEST(Amd, EmptyOrderAndBadArguments) {
  Result o = run(Routine::amd, Graph(0));
  EXPECT_EQ(o.status, SparseStatus::Ok);
  EXPECT_EQ(o.pfree, 0);  // its entry value (1) minus 1

  std::int64_t pe = 1, pfree = 3, ncmpa = 0;
  std::int32_t iw[2] = {1, 1}, x[1];
  EXPECT_EQ(amd(1, &pe, iw, x, 1, pfree, x, x, x, x, x, x, ncmpa, x), SparseStatus::BadInput);  // iwlen too short
  EXPECT_EQ(amd(-1, &pe, iw, x, 2, pfree, x, x, x, x, x, x, ncmpa, x), SparseStatus::BadInput);
}

TEST(Amd, PermutationDoesNotDependOnElbowRoom) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    Graph g = random_graph(60, 0.08, seed);
    for (Routine r : {Routine::amd, Routine::amdbar}) {
      Result tight = run(r, g, 0);
      Result roomy = run(r, g, 5 * g.n + 50);
      EXPECT_EQ(tight.last, roomy.last);
      EXPECT_EQ(tight.pfree, roomy.pfree);  // the storage peak is a count, not a position
      EXPECT_GE(tight.ncmpa, roomy.ncmpa);
    }
    EXPECT_GT(run(Routine::amd, g, 0).ncmpa, 0);
  }
}

TEST(Amd, RandomGraphsGiveValidPermutations) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    int n = 1 + static_cast<int>(seed * 7 % 90);
    Graph g = random_graph(n, seed % 3 == 0 ? 0.4 : 0.06, seed);
    for (Routine r : {Routine::amd, Routine::amdbar, Routine::amdpre1, Routine::amdpre2}) {
      Result o = run(r, g, seed % 2 ? 0 : n);
      ASSERT_EQ(o.status, SparseStatus::Ok);
      EXPECT_TRUE(is_permutation_pair(o.last, o.elen)) << "seed " << seed;
    }
  }
}

// small_mme: the graph of a small animal model with a few rows joined to
// nearly everything (two sexes, a handful of herd-years), animals linked to
// their parents, lists ascending as the set-up builds them
Graph small_mme(int per_gen, int gens, int herds, unsigned seed) {
  std::mt19937 rng(seed);
  const int first_anim = 3 + herds;
  Graph g(first_anim - 1 + per_gen * (gens + 1));
  std::vector<std::set<int>> nb(g.n + 1);
  auto link = [&](int a, int b) { nb[a].insert(b), nb[b].insert(a); };
  for (int gen = 1; gen <= gens; ++gen)
    for (int a = gen * per_gen + 1; a <= (gen + 1) * per_gen; ++a) {
      int ea = first_anim - 1 + a;
      int s = first_anim + (gen - 1) * per_gen + static_cast<int>(rng() % per_gen);
      int d = first_anim + (gen - 1) * per_gen + static_cast<int>(rng() % per_gen);
      if (s != d) link(s, d);
      link(ea, s), link(ea, d);
      int sex = 1 + static_cast<int>(rng() % 2), hy = 3 + static_cast<int>(rng() % herds);
      link(sex, hy), link(sex, ea), link(hy, ea);
    }
  for (int v = 1; v <= g.n; ++v) g.adj[v - 1].assign(nb[v].begin(), nb[v].end());
  return g;
}

TEST(Amd, AgreesWithAPlainEliminationOnLargerGraphs) {
  // every output the rules fix, on graphs with hub rows, random lists in
  // shuffled order and grids, with and without elbow room
  std::vector<Graph> graphs = {small_mme(60, 5, 7, 1), small_mme(150, 4, 20, 2), grid(17, 23)};
  for (unsigned seed = 1; seed <= 4; ++seed) graphs.push_back(random_graph(120 + 40 * seed, 0.03 * seed, seed));
  Graph hubs = random_graph(300, 0.01, 9);
  auto joined = [&](int a, int b) {
    const auto& l = hubs.adj[a - 1];
    return std::find(l.begin(), l.end(), b) != l.end();
  };
  for (int v = 3; v <= 300; ++v)
    if (!joined(1 + v % 2, v)) hubs.edge(1 + v % 2, v);
  graphs.push_back(hubs);
  for (std::size_t k = 0; k < graphs.size(); ++k)
    for (Routine r : {Routine::amd, Routine::amdbar}) {
      const AmdReference want = amd_reference(graphs[k], r == Routine::amd);
      for (std::int64_t room : {std::int64_t{0}, 2 * graphs[k].entries() + graphs[k].n}) {
        Result o = run(r, graphs[k], room);
        SCOPED_TRACE("graph " + std::to_string(k) + (r == Routine::amd ? " amd" : " amdbar") + " room " +
                     std::to_string(room));
        EXPECT_EQ(o.last, want.last);
        EXPECT_EQ(o.elen, want.elen);
        EXPECT_EQ(o.pe, want.pe);
        EXPECT_EQ(o.nv, want.nv);
        EXPECT_EQ(o.pfree, want.storage_peak);
      }
    }
}

TEST(Amd, ProgressLinesCountPivotStepsOrPasses) {
  // disjoint edges: each takes one pivot step (its other row is eliminated
  // with it); amdbar also counts the final pass that finds all numbered
  auto pairs = [](int k) {
    Graph g(2 * k);
    for (int i = 1; i <= k; ++i) g.edge(2 * i - 1, 2 * i);
    return g;
  };
  EXPECT_TRUE(run(Routine::amd, pairs(49999)).lines.empty());
  EXPECT_EQ(run(Routine::amdbar, pairs(49999)).lines, (std::vector<std::string>{"    amd at: 50000"}));
  EXPECT_EQ(run(Routine::amd, pairs(50000)).lines, (std::vector<std::string>{"    amd at: 50000"}));
}

TEST(AmdPre, DenseRowsAreSetAsideAndPlacedLast) {
  // the star's centre has 5 entries > 4 = t
  for (Routine r : {Routine::amdpre1, Routine::amdpre2}) {
    Result o = run(r, star(6));
    EXPECT_EQ(o.lines, (std::vector<std::string>{" dense 1 5 6 4"}));
    EXPECT_EQ(o.last, (V{2, 3, 4, 5, 6, 1}));
    EXPECT_TRUE(is_permutation_pair(o.last, o.elen));
  }

  // complete 10: all ten are candidates, only row 10 stays dense
  Result c = run(Routine::amdpre1, complete(10));
  EXPECT_EQ(c.lines.size(), 10u);
  EXPECT_EQ(c.lines.front(), " dense 1 9 10 8");
  EXPECT_EQ(c.last, identity(10));

  // two hubs on 20 rows: both dense, the first found (row 2) last
  Graph hubs(20);
  for (int v = 3; v <= 20; ++v) hubs.edge(1, v), hubs.edge(2, v);
  hubs.edge(1, 2);
  Result h = run(Routine::amdpre2, hubs);
  V want = identity(20);
  for (int k = 0; k < 18; ++k) want[k] = k + 3;
  want[18] = 1;
  want[19] = 2;
  EXPECT_EQ(h.last, want);
  EXPECT_TRUE(is_permutation_pair(h.last, h.elen));

  // no candidate: no line, the same as amd
  Result p = run(Routine::amdpre2, path(3));
  EXPECT_TRUE(p.lines.empty());
  EXPECT_EQ(p.last, run(Routine::amd, path(3)).last);
}

TEST(AmdPre, UnknownVariantIsRefused) {
  Result o = run(Routine::amdpre1, star(6), 0, 3);
  EXPECT_EQ(o.status, SparseStatus::UnknownVariant);
  EXPECT_TRUE(o.lines.empty());
}

TEST(AmdPre, ThresholdIsFourFifthsInSinglePrecision) {
  EXPECT_EQ(amdpre_threshold(6), 4);
  EXPECT_EQ(amdpre_threshold(10), 8);
  EXPECT_EQ(amdpre_threshold(16777215), 13421772);
  EXPECT_EQ(amdpre_threshold(16777216), 13421773);
}

}  // namespace

namespace {

// Rows with more than max(16, 10·√n) entries leave the graph before a
// minimum-degree ordering and come back last.
TEST(DenseAside, ThresholdIsTenRootsOfTheOrderAtLeastSixteen) {
  EXPECT_EQ(dense_row_threshold(0), 16);
  EXPECT_EQ(dense_row_threshold(2), 16);
  EXPECT_EQ(dense_row_threshold(100), 100);
  EXPECT_EQ(dense_row_threshold(24102), 1552);
}

TEST(DenseAside, HubsLeaveTheGraphAndAreOrderedLast) {
  // 400 rows (threshold 200): rows 5 and 9 joined to every other row, a
  // path through the rest; the reduced graph is that path, renumbered
  const int n = 400;
  Graph g(n);
  for (int v = 1; v <= n; ++v)
    for (int hub : {5, 9})
      if (v != hub && !(v == 5 && hub == 9)) g.edge(hub, v);
  V rest;
  for (int v = 1; v <= n; ++v)
    if (v != 5 && v != 9) rest.push_back(v);
  for (std::size_t k = 1; k < rest.size(); ++k) g.edge(rest[k - 1], rest[k]);
  std::vector<std::int64_t> xadj = g.xadj();
  V adj = g.lists();

  DenseAside aside;
  const std::int32_t m = set_dense_aside(n, xadj.data(), adj.data(), aside);
  ASSERT_EQ(m, n - 2);
  EXPECT_EQ(aside.dense, (V{5, 9}));
  EXPECT_EQ(aside.keep, rest);
  for (std::int32_t k = 1; k <= m; ++k) {
    V want;
    if (k > 1) want.push_back(k - 1);
    if (k < m) want.push_back(k + 1);
    V got(adj.begin() + (xadj[k - 1] - 1), adj.begin() + (xadj[k] - 1));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "row " << k;
  }
  EXPECT_EQ(xadj[m], 2 * (m - 1) + 1);

  // the path ordered in reverse; the hubs after it
  V perm(n), invp(n);
  for (std::int32_t k = 1; k <= m; ++k) perm[k - 1] = m + 1 - k;
  place_dense_last(n, m, aside, perm.data(), invp.data());
  EXPECT_EQ(perm[0], rest.back());
  EXPECT_EQ(perm[m - 1], rest.front());
  EXPECT_EQ(perm[n - 2], 5);
  EXPECT_EQ(perm[n - 1], 9);
  EXPECT_TRUE(is_permutation_pair(perm, invp));
}

TEST(DenseAside, StarLosesItsCentreAndACycleIsUntouched) {
  Graph g = star(300);  // centre 299 entries, threshold 173: set aside
  std::vector<std::int64_t> xadj = g.xadj();
  V adj = g.lists();
  DenseAside aside;
  EXPECT_EQ(set_dense_aside(300, xadj.data(), adj.data(), aside), 299);
  EXPECT_EQ(xadj[299], 1);  // the leaves keep no neighbour

  Graph p = cycle(50);
  xadj = p.xadj();
  adj = p.lists();
  EXPECT_EQ(set_dense_aside(50, xadj.data(), adj.data(), aside), 50);
  EXPECT_EQ(xadj, p.xadj());
  EXPECT_EQ(adj, p.lists());
  V perm = identity(50), invp(50);
  place_dense_last(50, 50, aside, perm.data(), invp.data());
  EXPECT_EQ(perm, identity(50));
  EXPECT_TRUE(is_permutation_pair(perm, invp));
}

}  // namespace
