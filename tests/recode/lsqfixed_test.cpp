// The least-squares check of the fixed effects, on data recoded by the
// subject recoding itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "recode/lsqelim.h"
#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "recode_fixture.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/solutions.h"

namespace zl::testing {

namespace {

// One trait, with or without a mean, and cross-classified fixed effects of
// the numbers of levels given (equations numbered effect after effect, the
// mean after them); one record per subject with the levels given; level 1
// of each effect fixed at zero, the list of zero equations full.
void recode_effects(const std::vector<int>& levels, bool mean, const std::vector<std::vector<int>>& recs) {
  const int nf = static_cast<int>(levels.size());
  int neq = 0;
  for (int n : levels) neq += n;
  numbers.nq = 1;
  numbers.mobs = 1;
  numbers.mfix = nf;
  numbers.meff = nf + (mean ? 1 : 0);
  numbers.mrand = numbers.mreg = 0;
  numbers.nfix.alloc("nfix", 1, 1, nf);
  numbers.nrand.alloc("nrand", 1, 1, 0);
  numbers.nfr.alloc("nfr", 1, 1, 0);
  model.mean.alloc("mean", 1, 1, mean ? 1 : 0);
  auto& mm = mmequations;
  mm.neq_cov = 0;
  mm.neq_fix = neq;
  mm.neqns = neq + (mean ? 1 : 0);
  mm.neq_mean.alloc("neq_mean", 1, 1, mm.neqns);
  mm.mmfix = nf;  // full, so that a dependency found has to grow it
  mm.ieqzero.alloc("ieqzero", 1, mm.mmfix, 0);
  mudmap.fx_start.alloc("fx_start", 1, nf, 1, 1, 0);
  for (int i = 1, start = 0; i <= nf; start += levels[static_cast<std::size_t>(i - 1)], ++i) {
    mudmap.fx_start(i, 1) = start;
    mm.ieqzero(i) = start + 1;
  }
  mm.nzero = nf;
  mudmap.rn_start.alloc("rn_start", 1, 0, 0);
  auto& c = combinations;
  c.xcombi.alloc("xcombi", 1, 999);
  c.nqcombi.alloc("nqcombi", 1, 1, 1, 999, 0);
  c.nncombi.alloc("nncombi", 1, 999, 0);
  c.pairs.alloc("pairs", 1, 1, 1, 1, 0);
  auto& d = datavecs;
  d.yvec.alloc("yvec", 1, 1, 1.0);
  d.ynq.alloc("ynq", 1, 1, 1);
  d.jvec.alloc("jvec", 1, numbers.meff + 8, 0);
  d.ieqnr.alloc("ieqnr", 1, numbers.meff, 1, 1, -9);
  d.iraand.alloc("iraand", 1, 0, 1, 1, 0);
  d.xcov.alloc("xcov", 1, 0, 1, 1, 0.0);
  d.icov.alloc("icov", 1, 0, 1, 1, 0);
  Arr1<std::int32_t> mark("mark", 1, 1, 1);
  Arr2<std::int32_t> ifix("ifix", 1, nf, 1, 1, 0);
  Arr1<int> kxfit("kxfit", 0, 0, 1);
  open_recwrite(io::kRecRecords, "recoded1.bin");
  open_recwrite(io::kRecEquations, "recoded2.bin");
  numbers.nsubject = 0;
  numbers.maxnr = 0;
  for (const auto& rec : recs) {
    d.nobs = 1;
    for (int i = 1; i <= nf; ++i) ifix(i, 1) = rec[static_cast<std::size_t>(i - 1)];
    recode(false, 1, mark, kxfit, ifix, 52, 53, numbers.maxnr, mudmap.fx_start, mudmap.rn_start);
  }
  close_recwrite(io::kRecRecords);
  close_recwrite(io::kRecEquations);
  deall_recdata();
}

void recode_two_effects(int n1, int n2, const std::vector<std::pair<int, int>>& recs) {
  std::vector<std::vector<int>> r;
  for (auto [a, b] : recs) r.push_back({a, b});
  recode_effects({n1, n2}, true, r);
}

// The check done by hand: X'X of the records (equations numbered as
// recode_effects numbers them, no mean), the given zero equations' rows
// and columns removed, then plain symmetric Gaussian elimination in
// equation order on the full square matrix.
struct DenseCheck {
  std::vector<int> dependent;  // in the order found
  int rank = 0;
};
DenseCheck dense_check(const std::vector<int>& levels, const std::vector<std::vector<int>>& recs,
                       const std::vector<int>& given, double tol) {
  int n = 0;
  for (int l : levels) n += l;
  std::vector<std::vector<double>> a(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1)));
  for (const auto& rec : recs) {
    std::vector<int> eq;
    for (std::size_t i = 0, start = 0; i < levels.size(); start += static_cast<std::size_t>(levels[i]), ++i)
      eq.push_back(static_cast<int>(start) + rec[i]);
    for (int r : eq)
      for (int c : eq) a[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] += 1.0;
  }
  std::vector<bool> zero(static_cast<std::size_t>(n + 1));
  for (int g : given) zero[static_cast<std::size_t>(g)] = true;
  DenseCheck out;
  for (int k = 1; k <= n; ++k) {
    if (zero[static_cast<std::size_t>(k)]) continue;
    const auto& rk = a[static_cast<std::size_t>(k)];
    double p = rk[static_cast<std::size_t>(k)];
    if (p < tol) {
      out.dependent.push_back(k);
      zero[static_cast<std::size_t>(k)] = true;
      continue;
    }
    ++out.rank;
    for (int i = k + 1; i <= n; ++i) {
      if (zero[static_cast<std::size_t>(i)] || rk[static_cast<std::size_t>(i)] == 0.0) continue;
      for (int j = k + 1; j <= n; ++j) {
        if (zero[static_cast<std::size_t>(j)]) continue;
        a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] -= rk[static_cast<std::size_t>(i)] * rk[static_cast<std::size_t>(j)] / p;
      }
    }
  }
  return out;
}

}  // namespace

using LsqFixed = RecodeTest;

// Herd 1 always in season 1, herd 2 in season 2: with herd 1 and season 1
// at zero, season 2 is herd 2 again (pivot 0).  Rows: mean 0, herds 1-2,
// seasons 3-4.
TEST_F(LsqFixed, ConfoundedLevelIsAFurtherDependency) {
  recode_two_effects(2, 2, {{1, 1}, {1, 1}, {2, 2}, {2, 2}});
  EXPECT_EQ(numbers.nsubject, 4);
  EXPECT_EQ(numbers.maxnr, 3);
  options.verbose = true;
  Ran r = run(lsq_fixed);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.nrankx, 2);
  ASSERT_EQ(mmequations.nzero, 3);
  EXPECT_EQ(mmequations.ieqzero(1), 1);
  EXPECT_EQ(mmequations.ieqzero(2), 3);
  EXPECT_EQ(mmequations.ieqzero(3), 4);
  EXPECT_TRUE(r.shows(" LSQ : additional dependency 4   pivot 0")) << r.screen;
  EXPECT_TRUE(r.shows(" Coefficient matrix fixed effects - rank =     2  no. of rows =     5"));
  EXPECT_TRUE(r.shows("Zero Out 3  Row/Columnn No. 4"));
  for (int row : {1, 3, 4}) EXPECT_TRUE(solutions.setzero(row)) << row;
  for (int row : {0, 2}) EXPECT_FALSE(solutions.setzero(row)) << row;
  EXPECT_FALSE(datavecs.ieqnr.allocated());
}

// --nolsq: the two lines, nothing added, the rank is the rows less the
// equations already fixed at zero.
TEST_F(LsqFixed, SkippedCheckStillGivesTheRank) {
  recode_two_effects(2, 2, {{1, 1}, {2, 2}});
  options.skiplsq = true;
  Ran r = run(lsq_fixed);
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(r.shows("Skipping LSQ analysis for fixed effects"));
  EXPECT_TRUE(r.shows(" --> This will only work if there are no unidentified dependencies!"));
  EXPECT_EQ(numbers.nrankx, 3);
  EXPECT_EQ(mmequations.nzero, 2);
}

// A full two-way classification of 150 x 150 levels: every cell filled, so
// the rank is 1 + 149 + 149; the store grows far past its first size.
TEST_F(LsqFixed, StoreGrowsOnDemand) {
  std::vector<std::pair<int, int>> recs;
  for (int a = 1; a <= 150; ++a)
    for (int b = 1; b <= 150; ++b) recs.emplace_back(a, b);
  recode_two_effects(150, 150, recs);
  Ran r = run(lsq_fixed);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.nrankx, 299);
  EXPECT_EQ(mmequations.nzero, 2);
}

// Three cross-classified effects, A (400 levels), B (200) and C (12), in
// that order and without a mean, so that the elimination runs sparse
// through A and the first part of B and ends on a dense block: each A level
// has two records, in consecutive B levels and C levels by a rotation.
// Dependencies by construction: B 7 is only in the records of A 5 and A 6
// (B 7 = A 5 + A 6, row 407, sparse), B 190 only in those of A 395 and 396
// (row 590), and C 12 only in those of A 100..110 (row 612, within the dense
// tail), besides the given zeros 1, 401 and 601.  The same check by dense
// elimination agrees.
std::vector<std::vector<int>> three_effects() {
  std::vector<int> regular;
  for (int b = 1; b <= 200; ++b)
    if (b != 7 && b != 190) regular.push_back(b);
  std::vector<std::vector<int>> recs;
  for (int a = 1; a <= 400; ++a)
    for (int k = 0; k < 2; ++k) {
      int b = regular[static_cast<std::size_t>((a + k) % 198)];
      if (a == 5 || a == 6) b = 7;
      if (a == 395 || a == 396) b = 190;
      int c = (a >= 100 && a <= 110) ? 12 : (a * 5 + k) % 11 + 1;
      recs.push_back({a, b, c});
    }
  return recs;
}

TEST_F(LsqFixed, DenseTailFindsTheDependenciesOfEquationOrder) {
  const std::vector<std::vector<int>> recs = three_effects();
  const std::vector<int> levels{400, 200, 12};
  recode_effects(levels, false, recs);
  options.verbose = true;
  Ran r = run(lsq_fixed);
  ASSERT_FALSE(r.stopped) << r.screen;

  DenseCheck ref = dense_check(levels, recs, {1, 401, 601}, 100.0 * numbers.zero);
  ASSERT_EQ(ref.dependent, (std::vector<int>{407, 590, 612}));
  EXPECT_EQ(numbers.nrankx, ref.rank);
  EXPECT_EQ(ref.rank, 612 - 6);
  std::vector<int> zeros;
  for (int k = 1; k <= mmequations.nzero; ++k) zeros.push_back(mmequations.ieqzero(k));
  EXPECT_EQ(zeros, (std::vector<int>{1, 401, 601, 407, 590, 612}));
  for (int row : zeros) EXPECT_TRUE(solutions.setzero(row)) << row;
  EXPECT_FALSE(solutions.setzero(611));
  // every pivot reported is a rounding remnant
  for (int row : ref.dependent) {
    std::string tag = "LSQ : additional dependency " + std::to_string(row) + "   pivot ";
    auto at = r.screen.find(tag);
    ASSERT_NE(at, std::string::npos) << row << r.screen;
    EXPECT_LT(std::abs(std::stod(r.screen.substr(at + tag.size()))), 1e-9) << row;
  }
}

// The same design with a mean, whose row reaches every later row, held in
// a border: the same zero equations in the same order, the same rank and
// the same lines, but for the digits of the pivots, rounding remnants both.
TEST_F(LsqFixed, BorderGivesTheLinesOfEquationOrder) {
  const std::vector<int> levels{400, 200, 12};
  auto check = [&](LsqRoute route, std::vector<int>& zeros) {
    SetUp();
    recode_effects(levels, true, three_effects());
    options.verbose = true;
    LsqRoute taken = route;
    Ran r = run([&] { taken = lsq_fixed_by(route); });
    EXPECT_EQ(taken, route);
    for (int k = 1; k <= mmequations.nzero; ++k) zeros.push_back(mmequations.ieqzero(k));
    zeros.push_back(numbers.nrankx);
    // the screen without the pivots' digits
    std::string lines;
    for (std::size_t at = 0, end = 0; at < r.screen.size(); at = end + 1) {
      end = r.screen.find('\n', at);
      if (end == std::string::npos) end = r.screen.size();
      std::string line = r.screen.substr(at, end - at);
      auto p = line.find("   pivot ");
      lines += (p == std::string::npos ? line : line.substr(0, p)) + "\n";
    }
    TearDown();
    return lines;
  };
  std::vector<int> in_order, border;
  const std::string a = check(LsqRoute::InOrder, in_order);
  const std::string b = check(LsqRoute::Border, border);
  EXPECT_EQ(border, in_order);
  EXPECT_EQ(b, a);
  EXPECT_EQ(in_order, (std::vector<int>{1, 401, 601, 407, 590, 612, 607}));
}

}  // namespace zl::testing
