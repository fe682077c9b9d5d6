// Equation numbering: order of the blocks and the zero constraints.
#include <gtest/gtest.h>

#include "recode/equations.h"
#include "recode_fixture.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"

namespace zl::testing {

namespace {

// One trait, fixed effect "herd" with codes 5 and 9; random effects with
// the given options and 3 levels each.
void one_trait(bool mean, const std::vector<std::string>& kov) {
  int kr = static_cast<int>(kov.size());
  numbers.nq = 1;
  numbers.mfix = 1;
  numbers.krand = kr;
  numbers.ncov.alloc("ncov", 1, 1, 0);
  numbers.nfix.alloc("nfix", 1, 1, 1);
  numbers.n2fr.alloc("n2fr", 1, 1, 0);
  model.mean.alloc("mean", 1, 1, mean ? 1 : 0);
  model.fixed(1, 1) = "herd";
  model.kovrnd.alloc("kovrnd", 1, std::max(kr, 1), "IDE");
  model.krandom.alloc("krandom", 1, std::max(kr, 1), "r");
  model.krfit.alloc("krfit", 0, std::max(kr, 1), 1);
  for (int k = 1; k <= kr; ++k) model.kovrnd(k) = kov[static_cast<std::size_t>(k - 1)];
  levels.fx_nlev.alloc("fx_nlev", 1, 1, 1, 1, 2);
  levels.fx_codes.alloc("fx_codes", 1, 1, 1, 1);
  levels.fx_codes(1, 1).alloc("codes", 1, 2);
  levels.fx_codes(1, 1)(1) = 5;
  levels.fx_codes(1, 1)(2) = 9;
  levels.rn_nlev.alloc("rn_nlev", 1, std::max(kr, 1), 1, 1, 3);
}

}  // namespace

using Equations = RecodeTest;

// "IDE" effects come first whatever their place; "PEQ" gets none; the
// mean follows all; without covariables cv_start11 stays -9.
TEST_F(Equations, BlocksInTheirOrder) {
  one_trait(true, {"NRM", "PEQ", "IDE"});
  Ran r = run(equation_nos);
  ASSERT_FALSE(r.stopped) << r.screen;
  auto& mm = mmequations;
  EXPECT_EQ(mudmap.fx_start(1, 1), 0);
  EXPECT_EQ(mudmap.rn_start(3), 2);
  EXPECT_EQ(mudmap.rn_start(1), 5);
  EXPECT_EQ(mudmap.rn_start(2), 0);
  EXPECT_EQ(mm.neq_fix, 2);
  EXPECT_EQ(mm.neq_rnd, 6);
  EXPECT_EQ(mm.neqns, 9);
  EXPECT_EQ(mm.neq_mean(1), 9);
  EXPECT_EQ(mudmap.cv_start11, -9);
  ASSERT_EQ(mm.nzero, 1);
  EXPECT_EQ(mm.ieqzero(1), 1);
}

TEST_F(Equations, WithoutMeanTheFirstEffectKeepsItsFirstLevel) {
  one_trait(false, {});
  Ran r = run(equation_nos);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(mmequations.nzero, 0);
  EXPECT_EQ(mmequations.neqns, 2);
}

// A level named to be zero: found in the table, listed once; with
// pre-processed data a code outside the effect's levels stops the run
// instead of naming an equation of another effect.
TEST_F(Equations, NamedZeroLevels) {
  struct Case {
    bool preproc;
    int code;
    bool stops;
    int nzero;
  };
  for (const Case& c : std::vector<Case>{{false, 9, false, 2}, {false, 5, false, 1}, {false, 7, true, 0},
                                         {true, 2, false, 2}, {true, 3, true, 0}, {true, 0, true, 0}}) {
    reset_state();
    options.batchrun = true;
    one_trait(true, {"IDE"});
    options.datpreproc = c.preproc;
    auto& mm = mmequations;
    mm.naddzer = 1;
    mm.addzername.alloc("addzer", 1, 1, "herd");
    mm.iaddzer.alloc("iaddzer", 1, 2, 1, 1, 1);
    mm.iaddzer(1, 1) = c.code;
    mm.zerline.alloc("zerline", 1, 1, 23);
    Ran r = run(equation_nos);
    SCOPED_TRACE(::testing::Message() << c.preproc << " " << c.code);
    EXPECT_EQ(r.stopped, c.stops);
    if (c.stops) {
      EXPECT_TRUE(r.shows("ZEROUT names code " + std::to_string(c.code) +
                          " of fixed effect \"herd\", which stands in no record of trait 1"));
      EXPECT_TRUE(r.shows("line 23 of the parameter file \"zelmor.par\": \"herd " + std::to_string(c.code) + "\""));
    } else {
      EXPECT_EQ(mm.nzero, c.nzero);
      EXPECT_EQ(mm.ieqzero(mm.nzero), c.nzero == 2 ? 2 : 1);
    }
  }
}

}  // namespace zl::testing
