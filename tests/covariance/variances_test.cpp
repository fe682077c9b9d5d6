// The parameter vector: forms, counts, names, "ListofCovs", fixed residual
// covariances and the refusals at set-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cov_fixture.h"
#include "covariance/bestpoint.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "state/filenames.h"
#include "state/penalties.h"
#include "state/usrdefcovs.h"

namespace zl::testing {

class Variances : public CovTest {};

TEST_F(Variances, BivariateUnderEmHoldsCovariances) {
  set_model(2, kBivariate);
  options.verbose = true;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.para_form(0), ParForm::Original);
  EXPECT_EQ(estimates.nparm, 6);
  EXPECT_EQ(estimates.nsigz, 9);

  // "ListofCovs": six components with their values, then the totals
  EXPECT_EQ(slurp("ListofCovs"),
            "   1  COVS Z 1 1           40.000000    \n"
            "   2  COVS Z 1 2           5.0000000    \n"
            "   3  COVS Z 2 2           30.000000    \n"
            "   4  COVS A 1 1           20.000000    \n"
            "   5  COVS A 1 2           3.0000000    \n"
            "   6  COVS A 2 2           10.000000    \n"
            "   7  COVS T 1 1    \n"
            "   8  COVS T 1 2    \n"
            "   9  COVS T 2 2    \n");
  const char* names[] = {"COVS Z 1 1", "COVS Z 1 2", "COVS Z 2 2", "COVS A 1 1", "COVS A 1 2", "COVS A 2 2"};

  // the parameters are the covariances, in the same order
  const double start[] = {40, 5, 30, 20, 3, 10};
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(estimates.parvec(k), start[k - 1]);
    EXPECT_EQ(fmt::trim(estimates.parnames(k)), names[k - 1]);
  }
  EXPECT_TRUE(r.shows("Parameters to be estimated & their starting values\n"
                      "    1  COVS Z 1 1           40.000000    \n"))
      << r.screen;
}

TEST_F(Variances, BivariateUnderAiremlHoldsCholeskyFactors) {
  set_model(2, kBivariate);
  aireml();
  options.verbose = true;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.para_form(0), ParForm::Variance);
  EXPECT_EQ(estimates.para_form(1), ParForm::Variance);
  // pivot on 40 then on what is left of 30: L = [[sqrt 40, 0], [5/sqrt 40, sqrt(30 - 25/40)]]
  const struct {
    const char* name;
    double value;
  } expect[] = {{"CHOL Z 1 1", std::sqrt(40.0)}, {"CHOL Z 1 2", 5 / std::sqrt(40.0)},
                {"CHOL Z 2 2", std::sqrt(30 - 25 / 40.0)}, {"CHOL A 1 1", std::sqrt(20.0)},
                {"CHOL A 1 2", 3 / std::sqrt(20.0)}, {"CHOL A 2 2", std::sqrt(10 - 9 / 20.0)}};
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(fmt::trim(estimates.parnames(k)), expect[k - 1].name);
    EXPECT_NEAR(estimates.parvec(k), expect[k - 1].value, 1e-12);
  }
  EXPECT_TRUE(r.shows("    1  CHOL Z 1 1           6.3245553    \n")) << r.screen;
  EXPECT_TRUE(r.shows("    2  CHOL Z 1 2          0.79056942    \n"));
  EXPECT_TRUE(r.shows("    6  CHOL A 2 2           3.0903074    \n"));
  EXPECT_EQ(estimates.iparnos(2, 2), 1);  // column 1, row 2
  EXPECT_EQ(estimates.iparnos(3, 2), 2);
  EXPECT_EQ(estimates.jparno(2, 1, 0, 1), 2);
  EXPECT_EQ(estimates.jparno(1, 2, 0, 1), 2);
  EXPECT_EQ(estimates.ngdstrt, 3);
  EXPECT_EQ(estimates.nrdend, 3);
  EXPECT_EQ(estimates.ngdend, 6);
}

TEST_F(Variances, LowerTriangleGivenStopsAtTheNegativePivot) {
  // genetic 1 2 1: the pivot of trait 2 is 1 - 4 = -3
  set_model(2, {{2, {40, 5, 30}}, {2, {1, 2, 1}}});
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows(" ***** Routine \"CHOLESKY\": negative/small pivot encountered\n"
                      "       Covariance matrix = \"eff1\" (VARIANCE block)\n"
                      "       No. of effects    = 2\n"
                      "       Pivot no.         = 2 -3 0.0001\n"
                      " Matrix of starting values is \"invalid\"\n"
                      "  - change & ensure matrix is positive definite !\n"
                      "    (check that UPPER triangle of matrix is given)\n"))
      << r.screen;
}

TEST_F(Variances, RebuildKeepsTheSizesOfTheFirstCall) {
  set_model(2, kBivariate);
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped);
  std::remove("ListofCovs");

  // a change of search between calls rebuilds in place, without the list
  aireml();
  r = run([] { covs2parvec(false, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.para_form(0), ParForm::Variance);
  EXPECT_NEAR(estimates.parvec(1), std::sqrt(40.0), 1e-12);
  EXPECT_EQ(slurp("ListofCovs"), "");

  // a diagonal genetic matrix would have 2 parameters, not 3
  model.diagonal(1) = 1;
  model.cov(2, 1) = 10;
  r = run([] { covs2parvec(false, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("no. of parameters changed when rebuilding the parameter vector")) << r.screen;
  EXPECT_TRUE(r.shows("   No. of parameters expected = 6\n    No. of parameters found    = 5\n"));
  EXPECT_EQ(estimates.parvec.hi(), 6);

  // nor may a rebuild come before the first call
  reset_state();
  set_model(2, kBivariate);
  r = run([] { covs2parvec(false, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("parameter vector rebuilt before it was set up")) << r.screen;
}

TEST_F(Variances, CountsAndNamesByStructure) {
  const struct {
    const char* what;
    std::vector<Mat> mats;
    int nq, nparm, nsigs;
  } cases[] = {
      // reduced rank order 4, rank 2: 4 + 3 parameters, 10 components
      {"reduced rank", {{1, {50}}, {4, {4, 1, 1, 1, 4, 1, 1, 4, 1, 4}, false, 2}}, 1, 1 + 7, 1 + 10},
      // diagonal residual of three traits: variances only
      {"diagonal residual", {{3, {10, 20, 30}, true}}, 3, 3, 3},
  };
  for (const auto& c : cases) {
    reset_state();
    set_model(c.nq, c.mats);
    aireml();
    RunResult r = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(r.stopped) << c.what << r.screen;
    EXPECT_EQ(estimates.nparm, c.nparm) << c.what;
    EXPECT_EQ(estimates.nsigs, c.nsigs) << c.what;
  }
  EXPECT_EQ(fmt::trim(estimates.covnames(2)), "COVS Z 2 2");
  EXPECT_EQ(fmt::trim(estimates.parnames(3)), "CHOL Z 3 3");
  EXPECT_NEAR(estimates.parvec(3), std::sqrt(30.0), 1e-12);
}

TEST_F(Variances, PeqEffectHoldsPairsWithRepeatedRecords) {
  // three traits, only trait 2 repeated: pairs (1,2), (2,2), (2,3)
  set_model(3, {{3, {10, 1, 1, 10, 1, 10}}, {3, {5, 1, 1, 5, 1, 5}}});
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  numbers.mxobs(2) = 3;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.nrparm2, 3);
  EXPECT_EQ(estimates.nparm, 6 + 3);
  EXPECT_EQ(fmt::trim(estimates.covnames(7)), "COVS A 1 2");
  EXPECT_EQ(fmt::trim(estimates.covnames(8)), "COVS A 2 2");
  EXPECT_EQ(fmt::trim(estimates.covnames(9)), "COVS A 2 3");
  EXPECT_EQ(fmt::trim(estimates.parnames(7)), "CHOL A 1 2");
  EXPECT_EQ(fmt::trim(estimates.parnames(9)), "CHOL A 2 3");
  // the factor has nothing in the pairs without repeated records
  int ibegin = estimates.nrparm1;
  std::vector<double> vv(9);
  bool invalid = false;
  parvec2covs(estimates.parvec, 1, ibegin, 3, vv.data(), invalid);
  EXPECT_EQ(ibegin, 9);
  EXPECT_EQ(vv[0], 0.0);            // F(1,1)
  EXPECT_EQ(vv[2 + 2 * 3], 0.0);    // F(3,3)
  EXPECT_NE(vv[1 + 1 * 3], 0.0);    // F(2,2)
}
}  // namespace zl::testing

namespace zl::testing {

TEST_F(Variances, ResidualCovariancesOfTraitsNeverRecordedTogether) {
  // Traits 1 and 3 are never recorded on one subject; the largest variance
  // (trait 2) would be the first pivot.
  set_model(3, {{3, {10, 2, 5, 30, 3, 20}}, {3, {5, 1, 1, 5, 1, 5}}});
  combinations.pairs(3, 1) = 0;
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.para_form(0), ParForm::Variance);
  EXPECT_EQ(model.cov(3, 0), 0.0);  // starting value set to zero
  EXPECT_EQ(residualvars.fixres(3), 1);
  // The residual keeps the natural pivot order, so that its factor element
  // (3, 1) is zero and is the parameter held fixed.
  for (int r2 = 1; r2 <= 3; ++r2) EXPECT_EQ(estimates.index(r2, 0), r2);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(estimates.notfixed(k), k == 3 ? 0 : 1) << k;
  EXPECT_EQ(estimates.parvec(3), 0.0);
  EXPECT_EQ(fmt::trim(estimates.parnames(3)), "CHOL Z 1 3");
  // the genetic matrix still pivots (all diagonals equal: natural order)
  int ibegin = 0;
  std::vector<double> s = sigma_of(0, ibegin);
  EXPECT_EQ(s[0 * 3 + 2], 0.0);
  EXPECT_NEAR(s[1 * 3 + 1], 30.0, 1e-12);

  // A zero start for a pair recorded together is fixed as well; 1e-12 is not.
  reset_state();
  set_model(2, {{2, {10, 0, 20}}, {2, {5, 1e-12, 5}}});
  aireml();
  r = run([] { covs2parvec(true, false); });
  EXPECT_EQ(residualvars.fixres(2), 1);
  EXPECT_EQ(estimates.notfixed(2), 0);
  EXPECT_EQ(estimates.notfixed(5), 1);

  // Trait 3 recorded with trait 1 but not with trait 2: the zero of (2, 3)
  // cannot be held by the factor, so the residual takes the covariance form,
  // unless the Cholesky form is forced.
  for (bool force : {false, true}) {
    reset_state();
    set_model(3, {{3, {10, 2, 5, 30, 3, 20}}, {3, {5, 1, 1, 5, 1, 5}}});
    combinations.pairs(3, 2) = 0;
    aireml();
    options.force_chol = force;
    r = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(estimates.para_form(0), force ? ParForm::Variance : ParForm::Original);
    EXPECT_EQ(estimates.para_form(1), ParForm::Variance);
    EXPECT_EQ(estimates.notfixed(5), 0);  // (2, 3) is position 5 in both forms
  }
}

TEST_F(Variances, StructuresWithoutDefinedParametersAreRefused) {
  const struct {
    const char* what;
    std::function<void()> setup;
  } cases[] = {
      {"diagonal PEQ effect",
       [] {
         set_model(2, {{2, {10, 1, 10}}, {2, {5, 5}, true}});
         residualvars.peq_model = true;
         residualvars.krndpeq = 1;
       }},
      {"diagonal residual of several traits in random regression",
       [] {
         set_model(2, {{2, {10, 10}, true}});
         options.randreg = true;
       }},
      {"residual function in random regression",
       [] {
         set_model(1, {{1, {10}}});
         options.randreg = true;
         model.rr_resvar = "FUN";
       }},
  };
  for (const auto& c : cases) {
    reset_state();
    c.setup();
    RunResult r = run([] { covs2parvec(true, false); });
    EXPECT_TRUE(r.stopped) << c.what;
    EXPECT_TRUE(r.shows("*** ZELMOR is work in progress !")) << c.what << r.screen;
  }

  // a PEQ effect must span all traits
  reset_state();
  set_model(2, {{2, {10, 1, 10}}, {1, {5}}});
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  RunResult r = run([] { covs2parvec(true, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.stoptext.find("peq: nq /= kfit"), std::string::npos) << r.stoptext;
}

TEST_F(Variances, LogDiagonalsCoverEveryMatrix) {
  // nine random effects in a run whose reader left the flags at 0..7; the
  // ninth has a small factor diagonal and switches to logs
  std::vector<Mat> mats = {{1, {10}}};
  for (int k = 1; k <= 9; ++k) mats.push_back({2, {4, 1, k == 9 ? 0.5 : 4}});
  set_model(1, mats);
  aireml();
  estimates.logdiagonals.alloc("logdiag", 0, 7, 0);
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_GE(estimates.logdiagonals.hi(), 9);
  EXPECT_EQ(estimates.logdiagonals(8), 0);
  EXPECT_EQ(estimates.logdiagonals(9), 1);
  const int p = 1 + 8 * 3 + 3;  // last diagonal of effect 9
  EXPECT_EQ(estimates.parlogs(p), 1);
  EXPECT_NEAR(estimates.parvec(p), std::log(0.5), 1e-14);   // sqrt(0.5 - 1/4)
  EXPECT_NEAR(estimates.parvec(p - 2), std::log(2.0), 1e-14);
}

}  // namespace zl::testing

namespace zl::testing {

TEST_F(Variances, RandomRegressionResidualSteps) {
  // four residual steps of two traits; traits 1 and 2 never recorded together
  set_model(2, {{2, {10, 1, 20, 11, 2, 21, 12, 3, 22, 13, 4, 23}}, {2, {5, 1, 5}}});
  model.anal_type = 4;
  model.rr_resteps = 4;
  model.rr_resvar = "HET";
  options.randreg = true;
  combinations.pairs(2, 1) = 0;
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.nrparm1, 12);
  EXPECT_EQ(fmt::trim(estimates.parnames(1)), "COVS Z 1 1 1");
  EXPECT_EQ(fmt::trim(estimates.parnames(12)), "COVS Z 2 2 4");
  EXPECT_EQ(fmt::trim(estimates.covnames(12)), "COVS Z 2 2 4");
  EXPECT_EQ(estimates.iparnos(4, 7), 3);
  // every step starts with the covariance of the unrecorded pair at zero
  for (int s = 1; s <= 4; ++s) {
    EXPECT_EQ(model.cov(3 * (s - 1) + 2, 0), 0.0) << s;
    EXPECT_EQ(estimates.parvec(3 * (s - 1) + 2), 0.0) << s;
  }
  // every step keeps the natural order (a fixed zero), in its own entries
  EXPECT_EQ(estimates.index(1, 0), 1);
  EXPECT_EQ(estimates.index(7, 0), 1);
  EXPECT_EQ(estimates.index(8, 0), 2);

  // the best point writes all steps in one record, the matrices as evaluated
  estimates.parbest = estimates.parvec;
  run([] { writebestpoint(0, 0); });
  for (int s = 1; s <= 4; ++s) EXPECT_NEAR(model.cov(3 * (s - 1) + 3, 0), 20.0 + s - 1, 1e-12) << s;
}

TEST_F(Variances, FixedResidualZerosStayZeroInTheBestPoint) {
  // traits 2 and 3 never together, but both with trait 1: with the
  // Cholesky form forced, the factor cannot hold the zero by itself
  set_model(3, {{3, {10, 2, 3, 10, 0, 10}}, {3, {5, 1, 1, 5, 1, 5}}});
  combinations.pairs(3, 2) = 0;
  aireml();
  options.force_chol = true;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  estimates.parbest = estimates.parvec;
  estimates.parbest(2) *= 1.5;  // the free element (2, 1) moved
  run([] { writebestpoint(0, 0); });
  EXPECT_EQ(model.cov(5, 0), 0.0);
  EXPECT_NE(model.cov(2, 0), 2.0);

  // a diagonal residual holds its fixed variances in the parameter vector;
  // completing it touches no variance
  reset_state();
  set_model(5, {{5, {1, 2, 3, 4, 0}, true}});
  aireml();
  r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(residualvars.fixres(5), 1);
  EXPECT_EQ(estimates.notfixed(5), 0);
  std::vector<double> vv(25);
  int ibegin = 0;
  bool invalid = false;
  parvec2covs(estimates.parvec, 0, ibegin, 5, vv.data(), invalid);
  chol2resvar(5, vv.data());
  EXPECT_NEAR(vv[1 + 1 * 5], 2.0, 1e-12);
}

TEST_F(Variances, UnwritableListStopsTheRun) {
  set_model(2, kBivariate);
  filenames.covlstfile = "no_such_dir/ListofCovs";
  RunResult r = run([] { covs2parvec(true, false); });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("ERROR writing file \"no_such_dir/ListofCovs\" - No such file or directory")) << r.screen;
}

}  // namespace zl::testing

namespace zl::testing {

// An EM point's matrix is judged on the scale of its own variances where
// the absolute eigenvalue floor (1e-4 on the rows' units) would refuse a
// sound matrix of small variances at a high correlation; it stays refused
// when it is not positive definite, when a variance is below the floor, or
// when its smallest eigenvalue nears those the inverse drops (1e-6).
TEST_F(Variances, EmMatrixJudgedOnItsOwnScale) {
  set_model(2, kBivariate);
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(estimates.para_form(1), ParForm::Original);
  struct Case {
    double a11, a12, a22;
    bool valid;
    const char* what;
  } cases[] = {
      {20, 3, 10, true, "well inside"},
      {1.275239, -0.741858, 0.431696, true, "eigenvalue 9.5e-5, correlation -0.99985"},
      {0.3, 0.29997, 0.3, true, "eigenvalue 3e-5 on variances 0.3: correlation 1 - 1e-4"},
      {1 + 5e-6, 1, 1 + 5e-6, false, "eigenvalue 5e-6"},
      {1, 1.1, 1, false, "not positive definite"},
      {5e-5, 0, 1, false, "variance below the floor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    estimates.parvec(4) = c.a11;
    estimates.parvec(5) = c.a12;
    estimates.parvec(6) = c.a22;
    int ibegin = 3;
    std::vector<double> vv(4);
    bool invalid = false;
    parvec2covs(estimates.parvec, 1, ibegin, 2, vv.data(), invalid);
    EXPECT_EQ(!invalid, c.valid);
    if (c.valid) {
      EXPECT_EQ(ibegin, 6);
      EXPECT_EQ(vv[1], c.a12);
    }
  }
}

}  // namespace zl::testing
