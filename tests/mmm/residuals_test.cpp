// Solutions from the factor held in the record sparse, and the residuals
// of a subject from them.
#include "mmm/residuals.h"

#include <gtest/gtest.h>

#include "../sparse/factor_fixture.h"
#include "mmm/factmmm.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/reset.h"
#include "state/socialeffects.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl::testing {

namespace {

class Residuals : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }

  // solns(0..5) = 0, 1.5, 2.25, 3, 4.75, 5.5; a subject of nobs records
  // with room for 6 positions and 2 covariables.
  static void subject(int nobs) {
    solutions.solns.alloc("solns", 0, 5, 0.0);
    const double s[] = {0, 1.5, 2.25, 3.0, 4.75, 5.5};
    for (int i = 0; i <= 5; ++i) solutions.solns(i) = s[i];
    auto& d = datavecs;
    auto& dv = ddvecs;
    d.nobs = nobs;
    d.yvec.alloc("yvec", 1, nobs, 0.0);
    d.ieqnr.alloc("ieqnr", 1, 6, 1, nobs, -9);
    d.xcov.alloc("xcov", 1, 2, 1, nobs, 0.0);
    d.icov.alloc("icov", 1, 2, 1, nobs, 0);
    d.jvec.alloc("jvec", 1, 6, 0);
    dv.dd.alloc("dd", 1, 6, 1, nobs, 0.0);
    dv.lldd.alloc("lldd", 1, 6, 1, nobs, 0);
    dv.l1dd.alloc("l1dd", 1, 6, 1, nobs, 0);
    orders.ieqnew.alloc("ieqnew", 1, 10, 0);
  }
  static void pos(int i, int iobs, int ieqnr, double dd) {
    datavecs.ieqnr(i, iobs) = ieqnr;
    ddvecs.dd(i, iobs) = dd;
    ddvecs.lldd(i, iobs) = dd != 0.0;
    ddvecs.l1dd(i, iobs) = dd == 1.0;
  }
  static void counts(int nq, std::initializer_list<int> nfxx, std::initializer_list<int> neff,
                     std::initializer_list<int> nfr) {
    numbers.nq = nq;
    auto fill = [nq](Arr1<int>& a, const char* name, std::initializer_list<int> v) {
      a.alloc(name, 1, nq, 0);
      int q = 0;
      for (int x : v) a(++q) = x;
    };
    fill(numbers.nfxx, "nfxx", nfxx);
    fill(numbers.neff, "neff", neff);
    fill(numbers.nfr, "nfr", nfr);
  }
};

}  // namespace

TEST_F(Residuals, BacksolveFromTheFactorOfTheRecord) {
  using testing_factor::make_factor;
  testing_factor::TestFactor tf = make_factor(testing_factor::example5());
  numbers.nsrow = 5;
  sparse.ixvec1 = tf.xlnz;
  sparse.ixvec2 = tf.xnzsub;
  sparse.ixsub = tf.nzsub;
  sparse.xspars = tf.xspars;
  sparse.dia = tf.dia;
  sparse.maxlnz = tf.xspars.size();
  ASSERT_TRUE(held_factor().assembled().ok());
  double detc = 0, ypy = 0;
  bool invalid = false;
  factorise_mmm(detc, ypy, invalid);
  ASSERT_FALSE(invalid);
  solutions.solns.alloc("solns", 0, 5, -1.0);
  mmm_backsolve();
  const double want[] = {0, 0.0565149137, 0.2574568289, 0.3281004710, 0.5164835165, 0};
  for (int i = 0; i <= 5; ++i) EXPECT_NEAR(solutions.solns(i), want[i], 1e-9) << i;
}

TEST_F(Residuals, FixedRandomAndCovariablePositions) {
  subject(3);
  counts(2, {2, 1}, {4, 2}, {1, 0});
  auto& d = datavecs;
  d.ynq.alloc("ynq", 1, 3, 0);
  d.ynq(1) = 1, d.ynq(2) = 2, d.ynq(3) = 1;
  d.jvec(1) = 1, d.jvec(2) = 0, d.jvec(3) = 4;  // the second equation is not in the system
  // record 1 (trait 1): multiplier 1; an equation outside the system; a
  // random position with multiplier 0.5; an absent effect whose flags are
  // on; covariable 2 x solns(ieqnew(7) = 5)
  pos(1, 1, 1, 1.0);
  pos(2, 1, 2, 2.0);
  pos(3, 1, 3, 0.5);
  pos(4, 1, -9, 1.0);
  d.xcov(1, 1) = 2.0, d.icov(1, 1) = 7;
  orders.ieqnew(7) = 5;
  d.yvec(1) = 100;
  // record 2 (trait 2, no covariables): a position with its flags off,
  // then one with multiplier 1; the covariable columns are not read
  pos(1, 2, 1, 0.0);
  pos(2, 2, 3, 1.0);
  d.xcov(1, 2) = 9.0, d.icov(1, 2) = 7;
  d.yvec(2) = 50;
  // record 3 (trait 1): all flags off, a zero covariable whose equation
  // is never looked up, a covariable left out of the system
  d.ieqnr(1, 3) = 1;
  d.xcov(1, 3) = 0.0, d.icov(1, 3) = 999;
  d.yvec(3) = 7;
  calc_residuals();
  EXPECT_DOUBLE_EQ(d.yvec(1), 100 - (1.5 + 0.5 * 4.75 + 2 * 5.5));
  EXPECT_DOUBLE_EQ(d.yvec(2), 50 - 4.75);
  EXPECT_DOUBLE_EQ(d.yvec(3), 7);

  // one trait: the trait of a record is never read
  reset_state();
  subject(1);
  counts(1, {1}, {1}, {1});
  d.jvec(1) = 2;
  pos(1, 1, 1, 3.0);
  d.xcov(1, 1) = -1.0, d.icov(1, 1) = 4;  // ieqnew(4) = 0: not in the system
  d.yvec(1) = 10;
  calc_residuals();
  EXPECT_DOUBLE_EQ(d.yvec(1), 10 - 3 * 2.25);
}

TEST_F(Residuals, RandomRegressionBlocksAndGroupMates) {
  // one trait: fixed position 1; random effect 1 (matrix 1, 2
  // coefficients) at positions 2-3; random effect 2 (matrix 2, one
  // coefficient, social) from position 4, room for 3 mates
  struct Case {
    const char* what;
    bool principal, sigam;
    int group;     // group of the record: 1 has 3 members, 2 one
    double fitted;
  };
  // every position points at equation 1..5 in turn, multiplier 1
  // except position 3 (2.0); position 6 is never part of a block
  const Case cases[] = {
      {"two mates of three", false, false, 1, 1.5 + 2.25 + 2 * 3.0 + 4.75 + 5.5},
      {"a group of one has no mates", false, false, 2, 1.5 + 2.25 + 2 * 3.0},
      {"principal components: krfit", true, false, 2, 1.5 + 2.25},
      {"second effect of a pair: kzfit", false, true, 2, 1.5 + 2.25 + 2 * 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    subject(1);
    counts(1, {1}, {6}, {0});
    options.randreg = true;
    options.principal = c.principal;
    options.sigam = c.sigam;
    numbers.nrand.alloc("nrand", 1, 1, 2);
    ddvecs.kkst.alloc("kkst", 1, 2, 1, 1, 0);
    ddvecs.kkst(1, 1) = 1, ddvecs.kkst(2, 1) = 3;
    model.nranno.alloc("nranno", 1, 2, 1, 1, 0);
    model.ksfit.alloc("ksfit", 1, 2, 1, 1, 0);
    model.krfit.alloc("krfit", 1, 2, 0);
    model.kzfit.alloc("kzfit", 1, 2, 1, 1, 0);
    model.nranno(1, 1) = c.sigam ? 0 : 1;
    model.nranno(2, 1) = 2;
    model.ksfit(1, 1) = 2, model.ksfit(2, 1) = 1;
    model.kzfit(1, 1) = 2;
    model.krfit(1) = 1, model.krfit(2) = 0;
    socialeffects.social.alloc("social", 1, 2, 1, 1, 0);
    socialeffects.social(2, 1) = 1;
    socialeffects.nmates.alloc("nmates", 1, 2, 1, 1, 0);
    socialeffects.nmates(1, 1) = 3, socialeffects.nmates(2, 1) = 1;
    datavecs.igroup.alloc("igroup", 1, 1, 0);
    datavecs.igroup(1) = c.group;
    for (int i = 1; i <= 6; ++i) {
      datavecs.jvec(i) = i <= 5 ? i : 3;
      pos(i, 1, i, i == 3 ? 2.0 : 1.0);
    }
    datavecs.yvec(1) = 40;
    calc_residuals();
    EXPECT_DOUBLE_EQ(datavecs.yvec(1), 40 - c.fitted);
  }
}

}  // namespace zl::testing
