// The kernels of the record chain on small hand-made stores and subjects:
// the place search, the residual inverse of a subject, the multipliers,
// the copy of the right-hand sides and covariable block, and the work
// arrays of the likelihood.
#include <gtest/gtest.h>

#include <cmath>

#include <set>
#include <utility>

#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/recordkernels.h"
#include "mmm/setups.h"
#include "mmm_fixture.h"
#include "recode/recodedata.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"

namespace zl::testing {

class RecChain : public MmmTest {
 protected:
  // A store of n rows with every element but the holes; lim1 covariables.
  static void store(int n, const std::set<std::pair<int, int>>& holes, int lim1 = 0) {
    numbers.nsrow = n;
    numbers.lim1 = lim1;
    pattern_without(holes);
    sparse.xspars.alloc("xspars", 1, std::max<std::int64_t>(sparse.maxlnz, 1), 0.0);
    sparse.dia.alloc("dia", 1, n, 0.0);
    sparse.xrhs.alloc("xrhs", 1, n, 0.0);
    sparse.xhx.alloc("xhx", 1, lim1, 1, lim1, 0.0);
    orders.ieqnew.alloc("ieqnew", 1, n, 0);
    for (int e = 1; e <= n; ++e) orders.ieqnew(e) = e;
  }
};

// The place of an element: symmetric in its arguments, none for the
// diagonal, for arguments not above 0 and for a hole of the pattern.
TEST_F(RecChain, PlaceSearch) {
  store(8, {{7, 3}});
  MmmStore s = mmm_store();
  struct Case {
    int i, j;
    bool found;
  };
  const Case cases[] = {{4, 4, false}, {3, 7, false}, {7, 3, false}, {0, 3, false}, {3, -1, false},
                        {5, 2, true},  {2, 5, true},  {8, 7, true},  {8, 1, true}};
  for (const Case& c : cases) {
    std::int64_t k = isplok(s, c.i, c.j);
    EXPECT_EQ(k != 0, c.found) << c.i << " " << c.j;
    EXPECT_EQ(k, isplok(s, c.j, c.i));
    if (k != 0) {
      // the subscript at the place is the larger row, within the smaller column
      const std::int64_t col = std::min(c.i, c.j);
      EXPECT_GE(k, sparse.ixvec1(col));
      EXPECT_LT(k, sparse.ixvec1(col + 1));
      EXPECT_EQ(sparse.ixsub(sparse.ixvec2(col) + (k - sparse.ixvec1(col))), std::max(c.i, c.j));
    }
  }
  Outcome o = capture([] { isploc(7, 3); });
  EXPECT_TRUE(o.stopped);
  EXPECT_TRUE(o.shows("cannot locate element in compressed array"));
  EXPECT_TRUE(o.shows("Recoded row and column no. = 7 3"));
}

// A right-hand side or a covariable cross-product without a place asks for
// a new ordering, as a level pair does, unless it is at most 1e-8 (rounding
// noise); any other cross-product is copied; the covariable diagonal is
// always assigned.
TEST_F(RecChain, RightHandSidesAndCovariableBlockWithoutAPlace) {
  mudmap.cv_start11 = 0;
  struct Case {
    std::set<std::pair<int, int>> holes;
    double cross;
    MmmStatus want;
    PlaceMiss::Kind kind;
  };
  const Case cases[] = {{{{5, 3}}, 0.5, MmmStatus::NoPlace, PlaceMiss::Kind::rhs},
                        {{{2, 1}}, 0.5, MmmStatus::NoPlace, PlaceMiss::Kind::cov_cov},
                        {{{2, 1}}, 1e-9, MmmStatus::Ok, PlaceMiss::Kind::rhs},
                        {{}, 1e-9, MmmStatus::Ok, PlaceMiss::Kind::rhs}};
  for (const Case& c : cases) {
    store(5, c.holes, 2);
    RecordChain rc = record_chain();
    MmmStore s = mmm_store();
    sparse.xrhs(3) = 4.0;
    sparse.xhx(1, 1) = 2.0;
    sparse.xhx(2, 2) = 0.0;
    sparse.xhx(1, 2) = c.cross;
    PlaceMiss miss;
    EXPECT_EQ(xrhs2spar(2, rc, s, miss), c.want);
    if (c.want == MmmStatus::NoPlace) {
      EXPECT_EQ(miss.kind, c.kind);
      continue;
    }
    EXPECT_EQ(sparse.xspars(isplok(s, 5, 3)), 4.0);
    EXPECT_EQ(sparse.dia(1), 2.0);
    EXPECT_EQ(sparse.dia(2), 0.0);
    // a small cross product with a place goes in: in large units it is a
    // whole term
    if (c.holes.empty()) {
      EXPECT_EQ(sparse.xspars(isplok(s, 2, 1)), c.cross);
    }
  }
}

// The residual inverse of a subject: its combination's block with flags;
// a zero derivative block is no contribution and leaves the flags alone.
TEST_F(RecChain, ResidualInverseOfASubject) {
  numbers.mobs = 2;
  DdVecs dv;
  dv.zig.alloc("zig", 1, 2, 1, 2, 7.0);
  dv.llzig.alloc("llzig", 1, 2, 1, 2, 1);
  ResidualVars rv;
  rv.eei.alloc("eei", {1, 2}, {1, 1});
  rv.eei(1, 1, 1) = 0.25;
  rv.eei(1, 1, 2) = 0.5;
  rv.eei(1, 2, 2) = rv.eei(2, 1, 2) = -0.1;
  rv.eei(2, 2, 2) = 0.4;
  rv.llrdr.alloc("llrdr", 1, 2, 1, 1, 0);
  DataVecs d;
  RankReport rep;
  EXPECT_EQ(get_rinv_muv(0, 1, 1, false, rv, dv, d, rep), MmmStatus::Ok);
  EXPECT_EQ(dv.zig(1, 1), 0.25);
  EXPECT_EQ(dv.zig(2, 2), 0.0);
  EXPECT_TRUE(dv.llzig(1, 1));
  EXPECT_FALSE(dv.llzig(1, 2) || dv.llzig(2, 1) || dv.llzig(2, 2));
  EXPECT_EQ(get_rinv_muv(0, 2, 2, false, rv, dv, d, rep), MmmStatus::Ok);
  EXPECT_EQ(dv.zig(1, 2), -0.1);
  EXPECT_TRUE(dv.llzig(2, 1));
  EXPECT_EQ(get_rinv_muv(1, 2, 2, false, rv, dv, d, rep), MmmStatus::NoContrib);
  EXPECT_EQ(dv.zig(1, 1), 0.0);
  EXPECT_TRUE(dv.llzig(1, 1));  // not touched
}

// A subject's own matrix (records carrying time classes): two records of
// each of two traits, all at one time, cross covariance c.  Positive
// definite for c^2 < 5 (the matrix of the traits' sums [[2, c], [c,
// 2.5]]); above, of full rank but indefinite, which makes the point
// invalid instead of giving a log determinant of the absolute pivots.
TEST_F(RecChain, OwnMatrixNotPositiveDefiniteMakesThePointInvalid) {
  numbers.nq = 2;
  numbers.mobs = 4;
  model.kkfit.alloc("kkfit", 0, 0, 2);
  combinations.ncombi = 1;
  combinations.nqcombi.alloc("nqcombi", 1, 2, 1, 1, 2);
  DdVecs dv;
  dv.zig.alloc("zig", 1, 4, 1, 4, 0.0);
  dv.llzig.alloc("llzig", 1, 4, 1, 4, 0);
  ResidualVars& rv = residualvars;
  rv.repeat_resids = "TSELECT";
  rv.iitime.alloc("iitime", 1, 4, 1);
  rv.sigr.alloc("sigr", 1, 2, 1, 2, 0.0);
  rv.detres.alloc("detres", 1, 1, 0.0);
  DataVecs d;
  RankReport rep;
  for (const double c : {2.0, 3.0}) {
    rv.sige.alloc("sige", 1, 2, 1, 2, 0.0);
    rv.sige(1, 1) = 4;
    rv.sige(2, 2) = 5;
    rv.sige(1, 2) = rv.sige(2, 1) = c;
    rv.own_invalid = false;
    rv.detres(1) = 0.0;
    EXPECT_EQ(get_rinv_muv(0, 1, 4, true, rv, dv, d, rep), MmmStatus::Ok) << c;
    EXPECT_EQ(rv.own_invalid, c == 3.0) << c;
    // log det R = log(4 * 5) + log det of [[8, 4c], [4c, 10]] / 4
    if (c == 2.0) {
      EXPECT_NEAR(rv.detres(1), std::log(20.0) + std::log(80.0 - 16 * c * c) - std::log(4.0), 1e-12);
    }
  }
}

// Genetic groups with a residual fixed at identity: every subject is
// combination 1, so the proportions are placed by the traits of the
// subject's own records.
TEST_F(RecChain, GroupProportionsFollowTheSubjectsRecords) {
  numbers.nq = 2;
  numbers.mobs = 2;
  numbers.meff = 2;
  numbers.mrand = 1;
  numbers.nfxx.alloc("nfxx", 1, 2, 1);
  numbers.nfxx(2) = 2;
  numbers.neff.alloc("neff", 1, 2, 0);
  numbers.neff(1) = 2;
  numbers.neff(2) = 3;
  numbers.nrand.alloc("nrand", 1, 2, 1);
  model.nranno.alloc("nranno", 1, 1, 1, 2, 1);
  model.covrand(1, 1) = model.covrand(1, 2) = "NRM";
  model.identity.alloc("identity", 0, 1, 0);
  model.identity(0) = 1;
  fixparameters.fixedrand.alloc("fixedrand", 0, 1, 0);
  fixparameters.fixedrand(0) = 1;
  fixparameters.fix_ivarno.alloc("fix_ivarno", 0, 1, 0, 1, 0);
  fixparameters.fix_ivarno(0, 0) = -99;
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  Outcome o = capture([] { dpositions(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_TRUE(o.shows(" 1 kkst 1 2"));  // group positions after the animal
  EXPECT_TRUE(o.shows(" 2 kkst 2 3"));
  DataVecs d;
  d.nobs = 1;
  d.ynq.alloc("ynq", 1, 2, 2);  // one record, of trait 2
  d.genprops.alloc("genprops", 1, 2, 0.0);
  d.genprops(1) = 1.0;
  d.genprops(2) = 0.0;
  std::string text;
  ASSERT_EQ(get_dvec_muv(0, 1, dvec_plan(0), ddvecs, d, text), MmmStatus::Ok);
  auto& dv = ddvecs;
  EXPECT_EQ(dv.dd(1, 1), 1.0);  // fixed effects of trait 2
  EXPECT_EQ(dv.dd(2, 1), 1.0);
  EXPECT_EQ(dv.dd(3, 1), 1.0);  // its animal
  EXPECT_EQ(dv.dd(4, 1), 1.0);  // group 1 after trait 2's animal (not trait 1's)
  EXPECT_TRUE(dv.l1dd(4, 1));
  EXPECT_FALSE(dv.lldd(5, 1));  // a proportion of 0 leaves the position out
  EXPECT_EQ(get_dvec_muv(1, 1, dvec_plan(1), ddvecs, d, text), MmmStatus::NotHandled);
  EXPECT_EQ(text, "no 1st dev for gen groups");
}

// A residual fixed at identity with a reduced-rank effect: the subject's
// own multipliers are the factor rows of its records' traits, a PEQ effect
// takes none, and the derivative multipliers of a parameter are the rows
// of the derivative of its factor that the evaluation formed.
TEST_F(RecChain, OwnRecordsTakeTheFactorRowsOfTheirTraits) {
  numbers.nq = 2;
  numbers.mrand = 2;
  numbers.nfxx.alloc("nfxx", 1, 2, 1);
  numbers.nrand.alloc("nrand", 1, 2, 2);
  options.principal = true;
  model.covrand(1, 1) = model.covrand(1, 2) = "PEQ";
  model.covrand(2, 1) = model.covrand(2, 2) = "NRM";
  model.nranno.alloc("nranno", 1, 2, 1, 2, 0);
  model.nranno(2, 1) = model.nranno(2, 2) = 1;
  model.iqrun.alloc("iqrun", 1, 2, 1, 2, 0);
  model.iqrun(1, 2) = 1;
  model.iqrun(2, 2) = 2;
  model.krfit.alloc("krfit", 0, 1, 2);
  model.identity.alloc("identity", 0, 1, 0);
  model.identity(0) = 1;
  fixparameters.fixedrand.alloc("fixedrand", 0, 1, 0);
  fixparameters.fixedrand(0) = 1;
  fixparameters.fix_ivarno.alloc("fix_ivarno", 0, 1, 0, 1, 0);
  fixparameters.fix_ivarno(0, 0) = -99;
  // the factor L of the effect and the derivative of L for parameter 5
  randomvars.sigs.alloc("sigs", {1, 2, 1, 2, 1, 1}, 0.0);
  randomvars.sigs(1, 1, 1) = 3.0;
  randomvars.sigs(2, 1, 1) = 0.5;
  randomvars.sigs(2, 2, 1) = 2.0;
  randomvars.td0.alloc("td0", {1, 2, 1, 2, 4, 5}, 0.0);
  randomvars.td0(2, 2, 5) = 7.0;
  estimates.iparnos.alloc("iparnos", 1, 4, 1, 5, 1);
  auto& dv = ddvecs;
  dv.kkst.alloc("kkst", 1, 2, 1, 2, 1);  // the loadings at positions 2 and 3
  dv.dd.alloc("dd", 1, 3, 1, 2, 0.0);
  dv.lldd.alloc("lldd", 1, 3, 1, 2, 0);
  dv.l1dd.alloc("l1dd", 1, 3, 1, 2, 0);
  dv.d1vec.alloc("d1vec", 1, 3, 1, 2, 0.0);
  DataVecs d;
  d.nobs = 2;
  d.ynq.alloc("ynq", 1, 2, 0);
  d.ynq(1) = 2;  // a record of trait 2, then one of trait 1
  d.ynq(2) = 1;
  std::string text;
  ASSERT_EQ(get_dvec_muv(0, 1, dvec_plan(0), dv, d, text), MmmStatus::Ok);
  const double want[3][2] = {{1.0, 1.0}, {0.5, 3.0}, {2.0, 0.0}};
  for (int k = 1; k <= 3; ++k)
    for (int o = 1; o <= 2; ++o) {
      EXPECT_EQ(dv.dd(k, o), want[k - 1][o - 1]) << k << " " << o;
      EXPECT_EQ(dv.lldd(k, o), want[k - 1][o - 1] != 0.0);
    }
  ASSERT_EQ(get_dvec_muv(5, 1, dvec_plan(5), dv, d, text), MmmStatus::Ok);
  EXPECT_EQ(dv.d1vec(3, 1), 7.0);  // trait 2's row of dL, second loading
  EXPECT_EQ(dv.d1vec(2, 1), 0.0);
  EXPECT_EQ(dv.d1vec(3, 2), 0.0);
}

// The likelihood work arrays: which exist after the set-up, their shapes
// and the starting values of the cache.
TEST_F(RecChain, LikelihoodWorkArrays) {
  struct Case {
    bool snipit;
    int search;
    int ngdstrt, ngdend;
  };
  const Case cases[] = {{false, 1, 1, 3}, {true, 3, 2, 2}};
  for (const Case& c : cases) {
    reset_state();
    numbers.mobs = 2;
    numbers.mfit = 2;
    numbers.nq = 2;
    numbers.krand = 1;
    combinations.ncombi = 3;
    combinations.nqcombi.alloc("nqcombi", 1, 2, 1, 3, 1);  // a record of each trait
    estimates.nparm = 6;
    estimates.nrparm = 3;
    estimates.nrderivs = 3;
    estimates.nrdend = 3;
    estimates.ngdstrt = c.ngdstrt;
    estimates.ngdend = c.ngdend;
    options.snipit = c.snipit;
    maximise.search_type = c.search;
    estimates.has_best = true;  // left by an earlier analysis
    Outcome o = capture([] { setup4like(); });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_EQ(residualvars.rdr.allocated(), !c.snipit);
    EXPECT_EQ(residualvars.trres1.allocated(), !c.snipit);
    EXPECT_TRUE(residualvars.rd0.allocated());
    EXPECT_EQ(derivs.devc.allocated(), c.search == 1);
    EXPECT_EQ(randomvars.td.size(), 4 * (c.ngdend - c.ngdstrt));
    EXPECT_EQ(likelihoods.likesav.lo1(), 0);
    EXPECT_EQ(likelihoods.likesav.hi1(), 6);
    EXPECT_EQ(likelihoods.likesav.hi2(), 200);
    // no best point yet, and no log L cached that a first one could equal
    EXPECT_FALSE(estimates.has_best);
    EXPECT_TRUE(std::isnan(likelihoods.xlast));
    EXPECT_EQ(likelihoods.nlogl, 0);
    EXPECT_TRUE(residualvars.eei.allocated());
  }
  // penalised estimation with an absorbed effect is not built
  reset_state();
  options.penalize = true;
  residualvars.peq_model = true;
  Outcome o = capture([] { setup4like(); });
  EXPECT_TRUE(o.stopped);
  EXPECT_TRUE(o.shows("peq model with penalty"));
  EXPECT_TRUE(o.shows("work in progress"));
}

// A subject's record matrix into the pattern and into the packed dense
// matrix: both receive the same elements (the pattern keeps the diagonal
// apart; with both mirror elements taken they meet in one place), and an
// element without a place in the pattern stops the insertion at once with
// what it was.  Subject: levels on rows 4 and 2, covariable equation 1 on
// row 1.
TEST_F(RecChain, RecordMatrixIntoEitherStore) {
  // qhq column p: [rhs | covariable | level 1 (row 4) | level 2 (row 2)]
  const double qhq[2][4] = {{3.0, 0.5, 2.0, -1.0}, {1.5, 0.25, -1.0, 6.0}};
  auto subject = [&](RecordWork& w, DataVecs& d) {
    d.nr = d.nrgg = 2;
    d.jvec.alloc("jvec", 1, 2, 0);
    d.jvec(1) = 4;
    d.jvec(2) = 2;
    w.alloc(2, 1);
    for (int p = 1; p <= 2; ++p)
      for (int m = 0; m <= 3; ++m) w.qhq(m, p) = qhq[p - 1][m];
  };
  struct Case {
    bool not_both;
    std::set<std::pair<int, int>> holes;
    MmmStatus want;
    PlaceMiss::Kind kind;
    int index;
  };
  const Case cases[] = {{true, {}, MmmStatus::Ok, PlaceMiss::Kind::level_pair, 0},
                        {false, {}, MmmStatus::Ok, PlaceMiss::Kind::level_pair, 0},
                        {true, {{4, 2}}, MmmStatus::NoPlace, PlaceMiss::Kind::level_pair, 3},
                        {true, {{4, 1}}, MmmStatus::NoPlace, PlaceMiss::Kind::cov_pair, 1}};
  for (const Case& c : cases) {
    store(5, c.holes, 1);
    RecordChain rc = record_chain();
    MmmStore s = mmm_store();
    RecordWork w;
    DataVecs d;
    subject(w, d);
    PlaceMiss miss;
    ASSERT_EQ(qhq2mmm(c.not_both, rc, d, w, s, miss), c.want);
    const double off42 = c.not_both ? -1.0 : -2.0;
    if (c.want == MmmStatus::NoPlace) {
      // the column of row 4 met the hole; its earlier elements stay
      EXPECT_EQ(miss.kind, c.kind);
      EXPECT_EQ(miss.irow, 4);
      EXPECT_EQ(miss.index, c.index);
      EXPECT_EQ(miss.value, c.kind == PlaceMiss::Kind::cov_pair ? 0.5 : -1.0);
      EXPECT_EQ(sparse.xrhs(4), 3.0);
      EXPECT_EQ(sparse.xrhs(2), 0.0);
      continue;
    }
    EXPECT_EQ(sparse.xrhs(4), 3.0);
    EXPECT_EQ(sparse.xrhs(2), 1.5);
    EXPECT_EQ(sparse.dia(4), 2.0);
    EXPECT_EQ(sparse.dia(2), 6.0);
    EXPECT_EQ(sparse.xspars(isplok(s, 4, 1)), 0.5);
    EXPECT_EQ(sparse.xspars(isplok(s, 2, 1)), 0.25);
    EXPECT_EQ(sparse.xspars(isplok(s, 4, 2)), off42);

    // the same subject into a packed matrix of the same order
    Arr1<double> z("z", 1, 15, 0.0);
    Arr1<double> xrhs("xrhs", 1, 5, 0.0);
    MmmStore ds{5, sparse.ixvec1, sparse.ixvec2, sparse.ixsub, sparse.xspars, sparse.dia, xrhs, sparse.xhx, &z};
    qhq2dense(c.not_both, rc, d, w, ds);
    EXPECT_EQ(xrhs(4), 3.0);
    EXPECT_EQ(xrhs(2), 1.5);
    EXPECT_EQ(z(ijdense(4, 4, 5)), 2.0);
    EXPECT_EQ(z(ijdense(2, 2, 5)), 6.0);
    EXPECT_EQ(z(ijdense(4, 1, 5)), 0.5);
    EXPECT_EQ(z(ijdense(2, 1, 5)), 0.25);
    EXPECT_EQ(z(ijdense(4, 2, 5)), off42);
    double total = 0.0;
    for (std::int64_t k = 1; k <= 15; ++k) total += z(k);
    EXPECT_EQ(total, 2.0 + 6.0 + 0.5 + 0.25 + off42);  // nothing elsewhere
  }
}

// The design row of a record of a subject whose residual couples its two
// records (R^-1 = [2 -1; -1 3]): y, a covariable (equation 3, two below
// the block) and three positions per record, one without an equation.
// The multiplied rules agree wherever the flags agree with the values (a
// zero multiplier adds nothing, one of exactly 1 adds e itself); the rule
// One reads every multiplier as 1.  A sum that cancels leaves no flag.
TEST_F(RecChain, DesignRowOfCoupledRecords) {
  DataVecs d;
  d.nobs = 2;
  d.nr = 3;
  d.yvec.alloc("yvec", 1, 2, 0.0);
  d.yvec(1) = 10.0;
  d.yvec(2) = 20.0;
  d.xcov.alloc("xcov", 1, 1, 1, 2, 0.0);
  d.icov.alloc("icov", 1, 1, 1, 2, 3);
  d.xcov(1, 1) = 0.5;
  d.ieqnr.alloc("ieqnr", 1, 3, 1, 2, -9);
  const int eq[2][3] = {{1, 2, -9}, {1, 3, 2}};
  const double mult[2][3] = {{1.0, 0.5, 7.0}, {1.0, 0.0, 2.0}};
  Arr2<double> dd("dd", 1, 3, 1, 2, 0.0);
  Arr2<int> lldd("lldd", 1, 3, 1, 2, 0), l1dd("l1dd", 1, 3, 1, 2, 0);
  for (int j = 1; j <= 2; ++j)
    for (int k = 1; k <= 3; ++k) {
      d.ieqnr(k, j) = eq[j - 1][k - 1];
      dd(k, j) = mult[j - 1][k - 1];
      lldd(k, j) = dd(k, j) != 0.0;
      l1dd(k, j) = dd(k, j) == 1.0;
    }
  const RowMultipliers m{dd, lldd, l1dd};
  const double zig1[2] = {2.0, -1.0};  // column 1 of R^-1

  // row(0..4): y, the covariable, positions 1..3 after lim1 = 1
  struct Case {
    MultRule rule;
    double row[5];
  };
  const Case cases[] = {{MultRule::Unit, {0.0, 1.0, 1.0, -1.0, 0.0}},
                        {MultRule::Flagged, {0.0, 1.0, 1.0, -1.0, 0.0}},
                        {MultRule::NonZero, {0.0, 1.0, 1.0, -1.0, 0.0}},
                        {MultRule::One, {0.0, 1.0, 1.0, 1.0, -1.0}}};
  for (const Case& c : cases) {
    std::vector<double> row(5, 9.0);
    std::vector<int> lrow(5, 9);
    std::vector<std::int32_t> nz{42};
    DesignRow r(row.data(), 4, 1, 2);
    for (int j = 1; j <= 2; ++j) {
      const double e = zig1[j - 1];
      r.observation(e, d, j, j, 1);
      switch (c.rule) {
        case MultRule::Unit: r.positions<MultRule::Unit>(e, d, m, j, j, 1, 3); break;
        case MultRule::Flagged: r.positions<MultRule::Flagged>(e, d, m, j, j, 1, 3); break;
        case MultRule::NonZero: r.positions<MultRule::NonZero>(e, d, m, j, j, 1, 3); break;
        case MultRule::One: r.positions<MultRule::One>(e, d, m, j, j, 1, 3); break;
      }
    }
    r.flags(lrow.data(), nz);
    std::vector<std::int32_t> want_nz;
    for (int t = 0; t <= 4; ++t) {
      EXPECT_EQ(row[static_cast<std::size_t>(t)], c.row[t]) << static_cast<int>(c.rule) << " " << t;
      EXPECT_EQ(lrow[static_cast<std::size_t>(t)], c.row[t] != 0.0);
      if (c.row[t] != 0.0) want_nz.push_back(t);
    }
    EXPECT_EQ(nz, want_nz);
  }
}

}  // namespace zl::testing
