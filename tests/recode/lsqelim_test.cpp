// The two routes of the least-squares check's elimination on the same
// matrices: the border must set the same rows to zero and find the same
// rank as the elimination in order, which stays the reference.  Random
// designs of the kinds the check meets: trait means, cross-classified and
// nested fixed effects, covariables plain, nested and collinear (exactly
// or nearly), empty levels, several traits, the given zero levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "recode/lsqchains.h"
#include "recode/lsqelim.h"
#include "sparse/linkedlist.h"
#include "state/linked_list.h"

namespace zl::testing {
namespace {

using Rec = std::vector<std::pair<int, double>>;  // (row, value), rows from 1

// A fixed part: its rows, its records and the rows given as zero.
struct Design {
  int n = 0;
  std::vector<Rec> recs;
  std::vector<int> zeros;
  std::string what;
};

// load: X'X of the design into the store as the check holds it (upper
// chains, diagonal apart), the given zeros emptied and their columns zero.
void load(const Design& d) {
  auto& L = linked_list;
  L.dia.alloc("DIA", 1, d.n, 0.0);
  L.ifirst.alloc("IFIRST", 1, d.n, 0);
  L.zhz.alloc("ZHZ", 1, 1024, 0.0);
  L.ivcol.alloc("IVCOL", 1, 1024, 0);
  L.inext.alloc("INEXT", 1, 1024, 0);
  L.nrczhz = 0;
  L.lmxcol = 1024;
  L.lmx1st = d.n;
  for (Rec r : d.recs) {
    std::sort(r.begin(), r.end());
    for (std::size_t i = 0; i < r.size(); ++i) {
      L.dia(r[i].first) += r[i].second * r[i].second;
      for (std::size_t j = i + 1; j < r.size(); ++j) {
        const std::int32_t c = r[j].first;
        const double v = r[i].second * r[j].second;
        lsq_room(1);
        ASSERT_EQ(llnkzhz(r[i].first, 1, &c, &v, true), LlStatus::Ok);
      }
    }
  }
  for (int z : d.zeros) {
    L.dia(z) = 0.0;
    L.ifirst(z) = 0;
  }
  for (int row = 1; row <= d.n; ++row)
    for (std::int64_t p = L.ifirst(row); p > 0; p = L.inext(p))
      if (std::find(d.zeros.begin(), d.zeros.end(), L.ivcol(p)) != d.zeros.end()) L.zhz(p) = 0.0;
}

void unload() {
  auto& L = linked_list;
  L.dia.dealloc();
  L.ifirst.dealloc();
  L.zhz.dealloc();
  L.ivcol.dealloc();
  L.inext.dealloc();
  L.nrczhz = 0;
}

struct Found {
  std::vector<std::int64_t> rows;
  std::vector<double> pivots;
  std::int64_t rank = 0;
  LsqRoute route = LsqRoute::InOrder;
};

Found eliminate(const Design& d, LsqRoute route, std::int64_t reach, double tol = 1e-6) {
  load(d);
  LsqTask t;
  t.n = d.n;
  t.skip.assign(static_cast<std::size_t>(d.n + 1), 0);
  for (int z : d.zeros) t.skip[static_cast<std::size_t>(z)] = 1;
  t.tol = tol;
  Found f;
  std::int64_t last = 0;
  t.at_row = [&](std::int64_t row, std::int64_t) { EXPECT_EQ(row, ++last); };
  t.dependent = [&](std::int64_t row, double p) {
    f.rows.push_back(row);
    f.pivots.push_back(p);
  };
  const LsqOutcome o = lsq_eliminate(t, route, reach);
  f.rank = o.rank;
  f.route = o.route;
  unload();
  return f;
}

// The designs.  Rows: the traits' means first, then the covariables of
// every trait, then the fixed effects trait after trait (as equation
// numbering lays them out); level 1 of each effect given as zero, but for
// the first effect of a trait without a mean.
Design random_design(std::mt19937_64& gen, int seed) {
  auto draw = [&](int lo, int hi) { return lo + static_cast<int>(gen() % static_cast<std::uint64_t>(hi - lo + 1)); };
  auto unit = [&]() { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };
  Design d;
  const int traits = draw(1, 3);
  struct Trait {
    bool mean;
    int ncov, nested_cov_levels;
    int near;  // 0 none, 1 exact copy, 2 nearly dependent, 3 nearly but clearly not
    std::vector<int> levels;
    bool nested;  // effect 2 nested within effect 1
    int mean_row = 0, cov_row = 0;
    std::vector<int> start;
  };
  std::vector<Trait> tr(static_cast<std::size_t>(traits));
  int row = 0;
  for (auto& t : tr) {
    t.mean = draw(0, 1) == 1;
    if (t.mean) t.mean_row = ++row;
  }
  for (auto& t : tr) {
    t.levels = {draw(2, 6), draw(5, 60)};
    if (draw(0, 2) == 0) t.levels.push_back(draw(2, 12));
    t.nested = draw(0, 3) == 0;
    t.ncov = draw(0, 2);
    t.near = t.ncov == 2 ? draw(0, 3) : 0;
    t.nested_cov_levels = draw(0, 2) == 0 ? t.levels[0] : 0;
    t.cov_row = row + 1;
    row += t.ncov + t.nested_cov_levels;
  }
  for (auto& t : tr) {
    for (std::size_t e = 0; e < t.levels.size(); ++e) {
      t.start.push_back(row);
      if (e > 0 || t.mean) d.zeros.push_back(row + 1);
      row += t.levels[e];
    }
  }
  d.n = row;

  // records: effect 2's levels in groups that meet few levels of effect 1
  // (or nested in one), so that some fall apart from the rest
  for (auto& t : tr) {
    const int nrec = draw(20, 250);
    const int groups = draw(1, 4);
    for (int k = 0; k < nrec; ++k) {
      Rec r;
      if (t.mean) r.emplace_back(t.mean_row, 1.0);
      const int l2 = draw(1, t.levels[1]);
      const int grp = l2 % groups;
      int l1 = t.nested ? (l2 % t.levels[0]) + 1 : std::min(t.levels[0], grp + draw(1, 2));
      r.emplace_back(t.start[0] + l1, 1.0);
      r.emplace_back(t.start[1] + l2, 1.0);
      if (t.levels.size() > 2) r.emplace_back(t.start[2] + draw(1, t.levels[2]), 1.0);
      double x1 = 0.0;
      for (int c = 0; c < t.ncov; ++c) {
        double x = c == 0 ? std::round(unit() * 40.0) / 4.0 - 5.0 : 2.0 * unit() - 1.0;
        if (c == 0) x1 = x;
        if (c == 1 && t.near == 1) x = 3.0 * x1;
        if (c == 1 && t.near == 2) x = 3.0 * x1 + 1e-7 * (unit() - 0.5);
        if (c == 1 && t.near == 3) x = 3.0 * x1 + 0.05 * (unit() - 0.5);
        if (x != 0.0) r.emplace_back(t.cov_row + c, x);
      }
      // a regression within the levels of effect 1, none in level 2
      if (t.nested_cov_levels > 0 && l1 != 2) r.emplace_back(t.cov_row + t.ncov + l1 - 1, 1.0 + unit());
      d.recs.push_back(r);
    }
  }
  d.what = "seed " + std::to_string(seed) + ": " + std::to_string(traits) + " traits, " + std::to_string(d.n) + " rows";
  return d;
}

// Every design, the border holding the rows that reach a few later rows
// (so that rows held and rows in the chains alternate), again with many
// held, and chosen by the check itself: the rows set to zero and the rank
// of the elimination in order.  The pivots of the dependent rows are
// rounding remnants in both (or the same small number where the row is
// dependent only against the tolerance).  A few designs, whose nearly
// collinear covariables leave some pivot within reach of rounding of the
// tolerance, go back to the elimination in order.
TEST(LsqEliminate, BorderSetsTheRowsOfEquationOrderToZero) {
  std::mt19937_64 gen(97);
  int with_dependencies = 0, runs = 0, by_border = 0;
  for (int seed = 0; seed < 300; ++seed) {
    const Design d = random_design(gen, seed);
    const Found ref = eliminate(d, LsqRoute::InOrder, kLsqBorderReach);
    with_dependencies += !ref.rows.empty();
    for (const std::int64_t reach : {std::int64_t{2}, std::int64_t{6}, std::int64_t{25}}) {
      const Found b = eliminate(d, LsqRoute::Border, reach);
      ++runs;
      by_border += b.route == LsqRoute::Border;
      ASSERT_EQ(b.rows, ref.rows) << d.what << ", reach " << reach;
      ASSERT_EQ(b.rank, ref.rank) << d.what << ", reach " << reach;
      for (std::size_t k = 0; k < b.rows.size(); ++k)
        EXPECT_NEAR(b.pivots[k], ref.pivots[k], 1e-9) << d.what << ", row " << b.rows[k];
    }
    const Found c = eliminate(d, LsqRoute::Chosen, 2);
    EXPECT_EQ(c.rows, ref.rows) << d.what;
  }
  // the designs do exercise the dependencies, and the border decides
  EXPECT_GT(with_dependencies, 225);
  EXPECT_GT(by_border, runs * 97 / 100);
}

// Covariables a thousand times larger: X'X reaches 1e10, and the rounding
// of the collinear ones' pivots reaches the tolerance, so that which side
// of it they fall on depends on the order of the arithmetic.  The border
// leaves those designs to the elimination in order, and still decides the
// others.  (Design 645 is one that the border, unchecked, decided the
// other way.)
TEST(LsqEliminate, PivotsRoundingCouldDecideGoBackInOrder) {
  std::mt19937_64 gen(1234);
  int back = 0, by_border = 0;
  for (int seed = 0; seed < 700; ++seed) {
    Design d = random_design(gen, seed);
    if (seed < 400) continue;
    for (auto& r : d.recs)
      for (auto& [row, v] : r)
        if (v != 1.0) v *= 1000.0;
    const Found ref = eliminate(d, LsqRoute::InOrder, kLsqBorderReach);
    const Found b = eliminate(d, LsqRoute::Border, 2 + seed % 5);
    ASSERT_EQ(b.rows, ref.rows) << d.what;
    ASSERT_EQ(b.rank, ref.rank) << d.what;
    back += b.route == LsqRoute::InOrder;
    by_border += b.route == LsqRoute::Border;
  }
  EXPECT_GT(back, 0);
  EXPECT_GT(by_border, 150);
}

// Sex (rows 1-2) before ten herd-years (rows 3-12) met by both sexes: in
// order, sex 1 fills the herd-years in among themselves, c = 10, 10, then
// 9, 8, ..., 0, so 65 elements and 275 merges, which the chains do hold;
// with the sexes held apart nothing fills.
TEST(LsqEliminate, FillForetoldIsTheFillOfTheChains) {
  Design d;
  d.n = 12;
  for (int h = 3; h <= 12; ++h)
    for (int s = 1; s <= 2; ++s) d.recs.push_back({{s, 1.0}, {h, 1.0}});
  load(d);
  LsqTask t;
  t.n = d.n;
  t.skip.assign(13, 0);
  const LsqFill all = lsq_fill(t, {}, 1e9);
  EXPECT_EQ(all.elements, 65);
  EXPECT_EQ(all.merges, 275.0);
  EXPECT_FALSE(all.over);
  EXPECT_TRUE(lsq_fill(t, {}, 200.0).over);
  std::vector<char> held(13, 0);
  held[1] = held[2] = 1;
  EXPECT_EQ(lsq_fill(t, held, 1e9).elements, 0);
  unload();

  // the chains' own count, before the last row (which is dependent: the
  // herd-years add up to the sexes)
  std::int64_t last = 0;
  load(d);
  t.tol = 1e-6;
  t.track = true;
  t.at_row = [&](std::int64_t, std::int64_t elements) { last = elements; };
  std::vector<std::int64_t> dependent;
  t.dependent = [&](std::int64_t row, double) { dependent.push_back(row); };
  EXPECT_EQ(lsq_eliminate(t, LsqRoute::InOrder).rank, 11);
  EXPECT_EQ(last, 65);
  EXPECT_EQ(dependent, std::vector<std::int64_t>{12});
  unload();
}

}  // namespace
}  // namespace zl::testing
