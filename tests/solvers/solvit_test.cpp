// Stages of the iterative solution run on records set by hand: the blocks
// of the preconditioner by the size of a fixed effect, and the inverse of
// the genetic groups' covariance matrix.
#include <gtest/gtest.h>

#include <string>

#include "base/zlmroutines.h"
#include "io/units.h"
#include "mmm/mmm_fixture.h"
#include "solvers/solvit.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/randasfix.h"
#include "state/reset.h"

namespace zl::testing {

namespace {

// One trait, no covariables, one fixed effect of nlev levels and no random
// effects.
void one_fixed_effect(int nlev) {
  reset_state();
  numbers.nq = 1;
  numbers.mfix = 1;
  numbers.ncov.alloc("ncov", 1, 1, 0);
  numbers.nfix.alloc("nfix", 1, 1, 1);
  levels.fx_nlev.alloc("fx_nlev", 1, 1, 1, 1, nlev);
  mudmap.fx_start.alloc("fx_start", 1, 1, 1, 1, 0);
  model.mean.alloc("mean", 1, 1, 0);
  mmequations.neqns = nlev;
}

}  // namespace

// A fixed effect with fewer levels than mblox (500) is one block; with 500
// levels it is 500 blocks of one equation.
TEST(SolvitBlocks, FixedEffectBlockBySize) {
  struct Case {
    int nlev;
    std::int32_t size;
    std::int64_t count;
  };
  for (const Case& c : {Case{499, 499, 1}, Case{500, 1, 500}, Case{2, 2, 1}}) {
    one_fixed_effect(c.nlev);
    const std::vector<BlockRun> runs = model_block_runs(false);
    ASSERT_EQ(runs.size(), 1u) << c.nlev;
    EXPECT_EQ(runs[0].first, 0);
    EXPECT_EQ(runs[0].size, c.size) << c.nlev;
    EXPECT_EQ(runs[0].count, c.count) << c.nlev;
  }
  reset_state();
}

// Blocks that do not cover the numbered equations stop the run.
TEST(SolvitBlocks, UncoveredEquationsStop) {
  one_fixed_effect(10);
  mmequations.neqns = 12;
  Outcome o = capture([] { model_block_runs(false); });
  EXPECT_TRUE(o.stopped);
  EXPECT_TRUE(o.shows("do not cover the equations")) << o.screen;
  reset_state();
}

namespace {

void groups(std::initializer_list<double> covgg) {
  reset_state();
  numbers.zero = 1e-8;
  auto& ra = randasfix;
  ra.ggfit = 2;
  ra.covgg.alloc("covgg", 1, 3, 0.0);
  int k = 1;
  for (double x : covgg) ra.covgg(k++) = x;
  ra.siggg.alloc("siggg", 1, 2, 1, 2, 0.0);
  ra.llziggg.alloc("llziggg", 1, 2, 1, 2, 0);
}

}  // namespace

// The genetic groups' covariance matrix [[4, 2], [2, 2]] has the inverse
// [[0.5, -0.5], [-0.5, 1]]; a singular one stops the run.
TEST(SolvitBlocks, GeneticGroupCovarianceInverse) {
  groups({4.0, 2.0, 2.0});
  Outcome o = capture([] { ggenmatinv(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  const auto& s = randasfix.siggg;
  EXPECT_NEAR(s(1, 1), 0.5, 1e-14);
  EXPECT_NEAR(s(1, 2), -0.5, 1e-14);
  EXPECT_NEAR(s(2, 1), -0.5, 1e-14);
  EXPECT_NEAR(s(2, 2), 1.0, 1e-14);
  EXPECT_EQ(randasfix.llziggg(1, 2), 1);
  EXPECT_TRUE(o.shows("  1   0.50000  -0.50000")) << o.screen;

  groups({1.0, 2.0, 4.0});
  o = capture([] { ggenmatinv(); });
  EXPECT_TRUE(o.stopped);
  EXPECT_TRUE(o.shows("Inverse cov matrix genetic groups not full rank")) << o.screen;
  reset_state();
}

}  // namespace zl::testing
