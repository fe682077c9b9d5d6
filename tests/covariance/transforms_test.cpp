// Forward and back transforms between covariance matrices and parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cov_fixture.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "state/simulation_record.h"
#include "test_matrices.h"

namespace zl::testing {

namespace {

// A positive definite matrix of order n, half-stored.
std::vector<double> pd_matrix(int n, unsigned seed) {
  const std::vector<double> m = testing_matrices::random_sym(n, seed, 0.5);
  std::vector<double> a;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) a.push_back(m[static_cast<std::size_t>(i + j * n)]);
  return a;
}

double max_rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double big = 0.0, diff = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    big = std::max(big, std::fabs(b[k]));
    diff = std::max(diff, std::fabs(a[k] - b[k]));
  }
  return diff / big;
}

}  // namespace

class Transforms : public CovTest {};

TEST_F(Transforms, ForwardThenBackReturnsEveryMatrix) {
  enum Form { Variance, Cholesky, Original };
  for (int n = 1; n <= 6; ++n)
    for (Form form : {Variance, Cholesky, Original})
      for (bool logs : {false, true})
        for (bool pivot : {false, true}) {
          reset_state();
          std::vector<double> diag;
          for (int i = 0; i < n; ++i) diag.push_back(0.3 + i);
          set_model(n, {{n, pd_matrix(n, 11u * n)}, {n, pd_matrix(n, 17u * n + 5)}, {n, diag, true}});
          if (form != Original) aireml();
          if (form == Cholesky) options.principal = true;
          estimates.reorder = pivot;
          estimates.logdiagonals.alloc("logdiag", 0, 7, logs ? 1 : 0);
          options.nologdiags = !logs;
          RunResult r = run([] { covs2parvec(true, false); });
          ASSERT_FALSE(r.stopped) << r.screen;
          const ParForm names[] = {ParForm::Variance, ParForm::Cholesky, ParForm::Original};
          ASSERT_EQ(estimates.para_form(1), names[form]);
          int ibegin = 0;
          for (int irand = 0; irand <= 2; ++irand) {
            EXPECT_LT(max_rel_diff(sigma_of(irand, ibegin), start_of(irand)), 1e-12)
                << "n " << n << " form " << par_form_name(names[form]) << " logs " << logs << " pivot " << pivot << " matrix "
                << irand;
          }
          EXPECT_EQ(ibegin, estimates.nparm);
          if (form != Original && logs) {
            EXPECT_EQ(estimates.parlogs(1), 1);
            EXPECT_EQ(estimates.parlogs(estimates.nparm), 1);  // the diagonal matrix too
          }
        }
}

TEST_F(Transforms, BackTransformKeepsDiagonalsInRange) {
  // one trait, genetic variance on the Cholesky scale
  set_model(1, {{1, {10}}, {1, {4}}});
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped);
  const double slow = 1.5e-4;
  const struct {
    bool logs;
    double x, kept;
    bool switch_logs;
  } cases[] = {
      {true, -20.0, std::log(slow), false}, {true, 25.0, 21.0, false},   {true, 1.0, 1.0, false},
      {false, 0.0, slow, true},              {false, -0.1, -0.1, true},   {false, 1e-5, slow, true},
      {false, -1e-5, -slow, true},           {false, 0.5, 0.5, false},
  };
  double vv = 0.0;
  for (const auto& c : cases) {
    estimates.logdiagonals(1) = c.logs;
    estimates.parvec(2) = c.x;
    int ibegin = 1;
    bool invalid = false;
    parvec2covs(estimates.parvec, 1, ibegin, 1, &vv, invalid);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(ibegin, 2);
    EXPECT_NEAR(estimates.parvec(2), c.kept, 1e-15) << c.x;
    EXPECT_NEAR(vv, c.logs ? std::exp(c.kept) : c.kept, 1e-12) << c.x;
    EXPECT_EQ(estimates.change2logs(1), c.switch_logs) << c.x;
  }

  // a row of a moderate unit keeps the absolute ceiling of 21, which lies
  // above its floor
  estimates.unitsc(1, 1) = 16.0;
  estimates.logdiagonals(1) = 1;
  for (const auto& [x, kept] : {std::pair{25.0, 21.0}, std::pair{22.0, 21.0}, std::pair{-20.0, std::log(slow * 16.0)}}) {
    estimates.parvec(2) = x;
    int ibegin = 1;
    bool invalid = false;
    parvec2covs(estimates.parvec, 1, ibegin, 1, &vv, invalid);
    EXPECT_NEAR(estimates.parvec(2), kept, 1e-12) << x;
  }

  // a row of the unit of a point judged on its own units, a variance of
  // 1.14e23 (the unit 2^38): the point is kept, the ceiling 7 above the
  // unit (the absolute one cut it to 21, a variance of 1.7e18)
  estimates.unitsc(1, 1) = std::ldexp(1.0, 38);
  const double ln38 = 38.0 * std::log(2.0);
  for (const auto& [x, kept] : {std::pair{0.5 * std::log(1.14e23), 0.5 * std::log(1.14e23)},
                                std::pair{40.0, ln38 + 7.0}, std::pair{0.0, std::log(slow) + ln38}}) {
    estimates.parvec(2) = x;
    for (int pass = 0; pass < 2; ++pass) {
      int ibegin = 1;
      bool invalid = false;
      parvec2covs(estimates.parvec, 1, ibegin, 1, &vv, invalid);
      EXPECT_NEAR(estimates.parvec(2), kept, 1e-12) << x << " pass " << pass;
    }
  }

  // a row of a large unit (a variance started at 1e48): both limits lie
  // on the unit, so that a diagonal within them is kept and decoding a
  // point twice gives the same point (a ceiling of 21 in absolute terms
  // lay below the floor, and each decoding moved it to the other limit)
  estimates.unitsc(1, 1) = std::ldexp(1.0, 80);
  estimates.logdiagonals(1) = 1;
  const double lnu = 80.0 * std::log(2.0);
  for (const double x : {std::log(1e24), 200.0, 0.0}) {
    const double kept = std::clamp(x, std::log(slow) + lnu, 21.0 + lnu);
    estimates.parvec(2) = x;
    for (int pass = 0; pass < 2; ++pass) {
      int ibegin = 1;
      bool invalid = false;
      parvec2covs(estimates.parvec, 1, ibegin, 1, &vv, invalid);
      EXPECT_FALSE(invalid);
      EXPECT_NEAR(estimates.parvec(2), kept, 1e-12) << x << " pass " << pass;
      EXPECT_NEAR(vv, std::exp(kept), 1e-12 * std::exp(kept)) << x << " pass " << pass;
    }
  }
  estimates.unitsc(1, 1) = 1.0;

  // a sampling run with truncation rejects a log diagonal above 21
  options.aisample_only = simulation.truncate = true;
  estimates.logdiagonals(1) = 1;
  estimates.parvec(2) = 25.0;
  int ibegin = 1;
  bool invalid = false;
  parvec2covs(estimates.parvec, 1, ibegin, 1, &vv, invalid);
  EXPECT_TRUE(invalid);
  EXPECT_EQ(ibegin, 1);
}

TEST_F(Transforms, OriginalFormRejectsSmallEigenvalues) {
  // eigenvalues of [[1, 1], [1, 1 + 1e-5]] are about 2 and 5e-6: below
  // the floor, and near those the inverse drops even on the scale of the
  // matrix's own variances
  set_model(2, {{2, {1, 1, 1.00001}}, {2, {1, 1, 1.00001}}});
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(estimates.para_form(0), ParForm::Original);
  std::vector<double> vv(4);
  int ibegin = 3;
  bool invalid = false;
  parvec2covs(estimates.parvec, 1, ibegin, 2, vv.data(), invalid);
  EXPECT_TRUE(invalid);
  EXPECT_EQ(ibegin, 3);
  // the residual is judged after its repair, and comes back as given
  ibegin = 0;
  invalid = false;
  parvec2covs(estimates.parvec, 0, ibegin, 2, vv.data(), invalid);
  EXPECT_FALSE(invalid);
  EXPECT_EQ(ibegin, 3);
  EXPECT_EQ(vv, (std::vector<double>{1, 1, 1, 1.00001}));
}

TEST_F(Transforms, DiagonalMatrices) {
  // a starting variance of 0 is raised to the floor every form takes
  // (1e-4: its factor diagonal 1e-2), a negative one refused
  set_model(2, {{2, {10, 1, 10}}, {2, {0, 4}, true}});
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" : 0.0001\n")) << r.screen;
  EXPECT_NEAR(estimates.parvec(4), 1e-2, 1e-16);
  EXPECT_EQ(fmt::trim(estimates.parnames(5)), "CHOL A 2 2");
  reset_state();
  set_model(2, {{2, {10, 1, 10}}, {2, {-1, 4}, true}});
  aireml();
  r = run([] { covs2parvec(true, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows(": variance 1 is negative : -1\n")) << r.screen;

  // a variance fixed through FIXVAR
  reset_state();
  set_model(2, {{2, {10, 1, 10}}, {2, {3, 4}, true}});
  fixparameters.fixedrand(1) = 1;
  fixparameters.fix_ivarno(2, 1) = 1;
  r = run([] { covs2parvec(true, false); });
  EXPECT_EQ(fixparameters.fixcovparm(4), 0);
  EXPECT_EQ(fixparameters.fixcovparm(5), 1);
  EXPECT_EQ(fixparameters.fixcovcomp(5), 1);
}

TEST_F(Transforms, FixedMatrices) {
  // a whole matrix fixed: its parameters are not estimated
  set_model(2, {{2, {10, 1, 10}}, {2, {3, 1, 4}}});
  aireml();
  fixparameters.fixedrand(1) = 1;
  fixparameters.fix_ivarno(0, 1) = -99;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped);
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(estimates.notfixed(k), k <= 3 ? 1 : 0);
    EXPECT_EQ(fixparameters.fixcovparm(k), k <= 3 ? 0 : 1);
  }
  // part of a non-diagonal matrix cannot be fixed
  fixparameters.fix_ivarno(0, 1) = 1;
  r = run([] { covs2parvec(false, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows(" partial fixing for non-diagonal matrix\n")) << r.screen;
  EXPECT_TRUE(r.shows("*** ZELMOR is work in progress !"));
}

TEST_F(Transforms, NoParametersFromAHalfFactorisedMatrix) {
  // Best-point run: a starting pivot of -0.0001 is left as it is by the
  // repair rules; it becomes the smallest admissible square, reported.
  set_model(2, {{2, {10, 1, 10}}, {2, {1, 1, 0.9999}}});
  aireml();
  options.bestonly = true;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("       Pivot no.         = 2 -0.0001 0.0001\n"
                      " Matrix of starting values is \"invalid\"\n"
                      "  - change & ensure matrix is positive definite !\n"))
      << r.screen;
  EXPECT_FALSE(r.shows("check that UPPER"));
  EXPECT_EQ(estimates.logdiagonals(1), 1);
  EXPECT_NEAR(estimates.parvec(6), std::log(1.5e-4), 1e-12);
  EXPECT_TRUE(std::isfinite(estimates.parvec(5)));

  // A rebuild from matrices that are no covariance matrices (pivot -3)
  // stops with the head of the report instead of using half a factor.
  reset_state();
  set_model(2, {{2, {10, 1, 10}}, {2, {3, 1, 4}}});
  aireml();
  r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped);
  model.cov(1, 1) = 1;
  model.cov(2, 1) = 2;
  model.cov(3, 1) = 1;
  r = run([] { covs2parvec(false, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("***** Routine \"CHOLESKY\": negative/small pivot encountered\n"
                      "       Covariance matrix = \"eff1\" (VARIANCE block)\n"
                      "       No. of effects    = 2\n"
                      "       Pivot no.         = 2 -3 0.0001\n"))
      << r.screen;
  EXPECT_FALSE(r.shows("starting values"));

  // a later pivot of -0.3 is repaired with its line, not under -t
  for (bool terse : {false, true}) {
    model.cov(3, 1) = 3.7;  // pivot 3.7 - 4 = -0.3
    options.terse = terse;
    r = run([] { covs2parvec(false, false); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(r.shows("Continuing setting this pivot to 0.005d0 ..."), !terse) << r.screen;
  }
}

TEST_F(Transforms, FixedResidualCovariancesAreExactZeros) {
  set_model(2, {{2, {10, 3, 10}}});
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped);
  residualvars.fixres(2) = 1;
  std::vector<double> vv(4);
  int ibegin = 0;
  bool invalid = false;
  parvec2covs(estimates.parvec, 0, ibegin, 2, vv.data(), invalid);
  chol2resvar(2, vv.data());
  EXPECT_EQ(vv[1], 0.0);
  EXPECT_EQ(vv[2], 0.0);
  EXPECT_NEAR(vv[0], 10.0, 1e-12);
  EXPECT_NEAR(vv[3], 10.0, 1e-12);
}

// A random regression's residual classes one after another in the
// residual's rows: decoded in its last class, the residual leaves that
// class's step in force, and a random effect decoded after it (the report
// of an invalid start does so) still reads its own rows of the pivot
// order, not those of a class it does not have.
TEST_F(Transforms, RandomEffectAfterTheLastResidualClassReadsItsOwnRows) {
  set_model(2, {{2, {4, 1, 2, 9, 2, 5}}, {2, {20, 3, 10}}});
  model.anal_type = 3;
  model.rr_resteps = 2;
  options.randreg = true;
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  int ibegin = 0;
  for (estimates.mestep = 1; estimates.mestep <= 2; ++estimates.mestep) {
    std::vector<double> vv(4);
    bool invalid = false;
    parvec2covs(estimates.parvec, 0, ibegin, 2, vv.data(), invalid);
    ASSERT_FALSE(invalid);
  }
  estimates.mestep = 2;
  EXPECT_LT(max_rel_diff(sigma_of(1, ibegin), start_of(1)), 1e-12);
  EXPECT_EQ(ibegin, estimates.nparm);
}

}  // namespace zl::testing
