#include "sparse/amd_v11.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      EXPECT_EQ(o.status, SparseStatus::ok);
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
  EXPECT_EQ(o.status, SparseStatus::ok);
  EXPECT_EQ(o.pfree, 0);  // its entry value (1) minus 1

  std::int64_t pe = 1, pfree = 3, ncmpa = 0;
  std::int32_t iw[2] = {1, 1}, x[1];
  EXPECT_EQ(amd(1, &pe, iw, x, 1, pfree, x, x, x, x, x, x, ncmpa, x), SparseStatus::bad_input);  // iwlen too short
  EXPECT_EQ(amd(-1, &pe, iw, x, 2, pfree, x, x, x, x, x, x, ncmpa, x), SparseStatus::bad_input);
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
      ASSERT_EQ(o.status, SparseStatus::ok);
      EXPECT_TRUE(is_permutation_pair(o.last, o.elen)) << "seed " << seed;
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
  EXPECT_EQ(o.status, SparseStatus::unknown_variant);
  EXPECT_TRUE(o.lines.empty());
}

TEST(AmdPre, ThresholdIsFourFifthsInSinglePrecision) {
  EXPECT_EQ(amdpre_threshold(6), 4);
  EXPECT_EQ(amdpre_threshold(10), 8);
  EXPECT_EQ(amdpre_threshold(16777215), 13421772);
  EXPECT_EQ(amdpre_threshold(16777216), 13421773);
}

}  // namespace
