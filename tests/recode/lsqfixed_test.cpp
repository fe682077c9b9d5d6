// The least-squares check of the fixed effects, on data recoded by the
// subject recoding itself.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "recode_fixture.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/solutions.h"

namespace zl::testing {

namespace {

// One trait with a mean and two cross-classified fixed effects of n1 and
// n2 levels (equations 1..n1 and n1+1..n1+n2, the mean after them); one
// record per subject with the level pairs given; level 1 of each effect
// fixed at zero.
void recode_two_effects(int n1, int n2, const std::vector<std::pair<int, int>>& recs) {
  numbers.nq = 1;
  numbers.mobs = 1;
  numbers.mfix = 2;
  numbers.meff = 3;
  numbers.mrand = numbers.mreg = 0;
  numbers.nfix.alloc("nfix", 1, 1, 2);
  numbers.nrand.alloc("nrand", 1, 1, 0);
  numbers.nfr.alloc("nfr", 1, 1, 0);
  model.mean.alloc("mean", 1, 1, 1);
  auto& mm = mmequations;
  mm.neq_cov = 0;
  mm.neq_fix = n1 + n2;
  mm.neqns = n1 + n2 + 1;
  mm.neq_mean.alloc("neq_mean", 1, 1, mm.neqns);
  mm.mmfix = 2;  // full, so that a dependency found has to grow it
  mm.ieqzero.alloc("ieqzero", 1, mm.mmfix, 0);
  mm.ieqzero(1) = 1;
  mm.ieqzero(2) = n1 + 1;
  mm.nzero = 2;
  mudmap.fx_start.alloc("fx_start", 1, 2, 1, 1, 0);
  mudmap.fx_start(2, 1) = n1;
  mudmap.rn_start.alloc("rn_start", 1, 0, 0);
  auto& c = combinations;
  c.xcombi.alloc("xcombi", 1, 999);
  c.nqcombi.alloc("nqcombi", 1, 1, 1, 999, 0);
  c.nncombi.alloc("nncombi", 1, 999, 0);
  c.pairs.alloc("pairs", 1, 1, 1, 1, 0);
  auto& d = datavecs;
  d.yvec.alloc("yvec", 1, 1, 1.0);
  d.ynq.alloc("ynq", 1, 1, 1);
  d.jvec.alloc("jvec", 1, 10, 0);
  d.ieqnr.alloc("ieqnr", 1, 3, 1, 1, -9);
  d.iraand.alloc("iraand", 1, 0, 1, 1, 0);
  d.xcov.alloc("xcov", 1, 0, 1, 1, 0.0);
  d.icov.alloc("icov", 1, 0, 1, 1, 0);
  Arr1<std::int32_t> mark("mark", 1, 1, 1);
  Arr2<std::int32_t> ifix("ifix", 1, 2, 1, 1, 0);
  Arr1<int> kxfit("kxfit", 0, 0, 1);
  open_recwrite(52, "recoded1.bin");
  open_recwrite(53, "recoded2.bin");
  numbers.nsubject = 0;
  numbers.maxnr = 0;
  for (auto [a, b] : recs) {
    d.nobs = 1;
    ifix(1, 1) = a;
    ifix(2, 1) = b;
    recode(false, 1, mark, kxfit, ifix, 52, 53, numbers.maxnr, mudmap.fx_start, mudmap.rn_start);
  }
  close_recwrite(52);
  close_recwrite(53);
  deall_recdata();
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

}  // namespace zl::testing
