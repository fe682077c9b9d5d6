// Random-effect covariance inverses and their derivative matrices.  Worked
// examples by hand; derivative matrices against central differences of the
// matrices the kernel forms at neighbouring points.
#include "covariance/randomvars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/canondec.h"
#include "covariance/covpoint.h"
#include "covariance/transforms.h"
#include "covariance/inverse_fixture.h"
#include "io/units.h"

namespace zl {
namespace {

using namespace testing_inverse;

// Decodes the current vector afresh, so a test that changes estimates.parvec only has to call run
// again. The scope covers the random effects alone, which is what g_inverse is given here.
CovStatus run(int derivatives = 0) { return g_inverse(decode_point(estimates.parvec, PointScope::Random), derivatives); }

// Residual of two traits, a "Variance" effect with factor rows (1, 0) and
// (1, 1), a diagonal effect of order 3.
void three_matrices() {
  // Parameters follow the order of the matrices: the residual has 1..3, the first effect 4..6 and
  // the diagonal effect, with variances only, 7..9. The slots checked in the tests below rest on
  // this layout.
  setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}},
                  {ParForm::Variance, 2, {1, 1, 1, 2}},
                  {ParForm::Variance, 3, {2, 0, 0, 0, 8, 0, 0, 0, 4}, true}});
  alloc_evaluation_arrays();
}

TEST(Ginverse, InversesAndLogDeterminants) {
  three_matrices();
  ASSERT_EQ(run(), CovStatus::Ok);
  auto& rv = randomvars;
  // Inverse of (1 1; 1 2), whose determinant is 1 * 2 - 1 * 1 = 1, hence also the log determinant
  // of zero below.
  const double s[2][2] = {{2, -1}, {-1, 1}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(rv.sigs(i, j, 1), s[i - 1][j - 1], 1e-9);
  EXPECT_NEAR(rv.detran(1), 0.0, 1e-9);
  EXPECT_EQ(rv.sigs(3, 3, 1), 0.0);  // outside the effect's order
  EXPECT_NEAR(rv.sigs(1, 1, 2), 0.5, 1e-14);
  EXPECT_NEAR(rv.sigs(2, 2, 2), 0.125, 1e-14);
  EXPECT_EQ(rv.sigs(1, 2, 2), 0.0);
  // A diagonal effect gives the sum of the logs of its variances: 2 * 8 * 4 = 64.
  EXPECT_NEAR(rv.detran(2), std::log(64.0), 1e-12);
  // just the two variances 2 and 8, in both forms of a diagonal matrix
  for (const ParForm form : {ParForm::Variance, ParForm::Original}) {
    setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}}, {form, 2, {2, 0, 0, 8}, true}});
    alloc_evaluation_arrays();
    ASSERT_EQ(run(), CovStatus::Ok);
    EXPECT_NEAR(randomvars.sigs(1, 1, 1), 0.5, 1e-14);
    EXPECT_NEAR(randomvars.sigs(2, 2, 1), 0.125, 1e-14);
    EXPECT_EQ(randomvars.sigs(1, 2, 1), 0.0);
    // log(2 * 8) = log 16 = 2.7725887, the same whichever form the parameters are held in.
    EXPECT_NEAR(randomvars.detran(1), 2.7725887, 1e-7) << par_form_name(form);
  }
}

TEST(Ginverse, DerivativeSlotsOfAVarianceAndADiagonalEffect) {
  three_matrices();
  ASSERT_EQ(run(1), CovStatus::Ok);
  auto& rv = randomvars;
  // td(:, :, 4..6) = S E11, S (E12 + E21), S E22 by columns
  const double td[3][4] = {{2, -1, 0, 0}, {-1, 1, 2, -1}, {0, 0, -1, 1}};
  // The trace of each product S dSigma above: 2 + 0, then -1 - 1, then 0 + 1.
  const double tr[3] = {2, -2, 1};
  for (int p = 4; p <= 6; ++p) {
    // k runs down the columns of the 2 x 2 block: k = 1 is element (2, 1), k = 2 is element (1,
    // 2).
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(rv.td(k % 2 + 1, k / 2 + 1, p), td[p - 4][k], 1e-9) << p;
    EXPECT_NEAR(rv.trran1(p), tr[p - 4], 1e-9);
    // lltd flags the elements of td that count as nonzero. The loop runs to order 3 though the
    // effect has order 2, so the flags outside its block are held to the same rule.
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(rv.lltd(i, j, p), std::fabs(rv.td(i, j, p)) > 1e-14);
  }
  // The off-diagonal parameter stands in two places of Sigma, so its derivative has a one in both;
  // this is what makes the trace for slot 5 equal -2 and not -1.
  EXPECT_EQ(rv.td0(1, 2, 5), 1.0);
  EXPECT_EQ(rv.td0(2, 1, 5), 1.0);
  EXPECT_EQ(rv.td0(1, 1, 5), 0.0);
  const double var[3] = {2, 8, 4};
  // Slots 7..9 hold one variance each: the derivative of Sigma is a single one on the diagonal,
  // and its product with the inverse is 1 / variance, which is also the trace.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(rv.td0(i, i, 6 + i), 1.0);
    EXPECT_NEAR(rv.td(i, i, 6 + i), 1 / var[i - 1], 1e-14);
    EXPECT_NEAR(rv.trran1(6 + i), 1 / var[i - 1], 1e-14);
  }
  // a later call without derivatives leaves them as they are
  estimates.parvec(4) = 3.0;
  // The changed parameter would show if the derivatives were formed again: with 3 in place of 1
  // the inverse has 2 / (3 * 2 - 1) = 0.4 at (1, 1), and the trace of slot 4 would be 0.4 instead
  // of 2.
  ASSERT_EQ(run(0), CovStatus::Ok);
  EXPECT_NEAR(rv.trran1(4), 2, 1e-9);
}

// The second effect, (1 2; 2 1), has eigenvalues 3 and -1 and so is no covariance matrix. The
// third effect is valid in itself but comes after the failure, and must be left empty too.
TEST(Ginverse, InvalidEffectLeavesItAndTheLaterOnesEmpty) {
  setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}},
                  {ParForm::Variance, 2, {1, 0.5, 0.5, 2}},
                  {ParForm::Original, 2, {1, 2, 2, 1}},
                  {ParForm::Variance, 2, {3, 0, 0, 3}}});
  alloc_evaluation_arrays();
  // Filled with a value no result here has, so that the zeros expected for effects 2 and 3 can
  // only come from g_inverse clearing them, not from a fresh allocation.
  randomvars.sigs.fill(5.0);
  EXPECT_EQ(run(), CovStatus::Invalid);
  EXPECT_NE(randomvars.sigs(1, 1, 1), 0.0);
  for (int k = 2; k <= 3; ++k) {
    EXPECT_EQ(randomvars.sigs(1, 1, k), 0.0);
    EXPECT_EQ(randomvars.detran(k), 0.0);
  }
}

TEST(Ginverse, UnknownAnalysisTypeStops) {
  three_matrices();
  model.anal_type = 0;
  expect_stop([] { run(); }, "ginverse");
}

// The matrix built from the parameters x of effect 1 by the back
// transform: Sigma, or F itself (want_factor) in the Cholesky forms.
Vec effect_matrix(const Arr1<double>& x, bool want_factor) {
  // Works on a copy because a decode can write corrected values back into the vector it reads,
  // such as a raised log diagonal or an eigenvalue moved onto its bound.
  Arr1<double> y = x;
  const int k = model.kkfit(1), m = numbers.mfit;
  Vec vv(static_cast<std::size_t>(m * m)), s(static_cast<std::size_t>(k * k));
  // The position counts the parameters before the matrix, not the first one of it: with three
  // residual parameters it starts at 3 and effect 1 is read from 4 on.
  int ibegin = estimates.nrparm;
  bool invalid = false;
  estimates.mestep = 1;
  parvec2covs(y, 1, ibegin, m, vv.data(), invalid);
  EXPECT_FALSE(invalid);
  const ParForm form = estimates.para_form(1);
  // In these two forms the back transform returns a factor F with Sigma = F F'; in the others it
  // returns Sigma itself.
  const bool factor = form == ParForm::Variance || form == ParForm::Cholesky;
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) {
      // vv has the largest order m as its leading dimension, while the result s is packed with
      // leading dimension k. The two differ as soon as another matrix is larger than effect 1.
      double v = vv[i + j * m];
      if (factor && !want_factor) {
        v = 0;
        for (int c = 0; c < k; ++c) v += vv[i + c * m] * vv[j + c * m];
      }
      s[i + j * k] = v;
    }
  return s;
}

// Holds slots first to last of td0 against (a - b) / (2h), where a and b are the matrices of
// effect 1 at two points 2h apart in parameter p. The analytic side comes from one call of run at
// the starting point; the differences use only the back transform, so the two sides are formed
// independently.
void check_td0(const std::string& what, const Vec& sigma, int first, int last) {
  // In the Cholesky form td0 is the derivative of the factor F, not of Sigma, so the differences
  // must be taken of F as well.
  const bool chol = estimates.para_form(1) == ParForm::Cholesky;
  const Arr1<double> start = estimates.parvec;
  ASSERT_EQ(run(1), CovStatus::Ok) << what;
  const auto td0 = randomvars.td0, td = randomvars.td;
  const int k = model.kkfit(1);
  const double h = 1e-6;
  for (int p = first; p <= last; ++p) {
    const auto [xa, xb] = neighbours(1, estimates.nrparm, p, h, sigma);
    const Vec a = effect_matrix(xa, chol), b = effect_matrix(xb, chol);
    for (int j = 1; j <= k; ++j)
      for (int i = 1; i <= k; ++i) {
        const std::size_t q = static_cast<std::size_t>((i - 1) + (j - 1) * k);
        const double fd = (a[q] - b[q]) / (2 * h);
        // The tolerance is relative for derivatives above 1 in size and absolute below, so that a
        // derivative of zero can still be checked.
        EXPECT_NEAR(td0(i, j, p), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << what << " slot " << p;
      }
    // With superai in the Cholesky form td holds the derivative of Sigma itself, without the
    // inverse in front, so it is compared directly with differences of Sigma.
    if (chol && options.superai) {
      const Vec sa = effect_matrix(xa, false), sb = effect_matrix(xb, false);
      for (int j = 1; j <= k; ++j)
        for (int i = 1; i <= k; ++i) {
          const std::size_t q = static_cast<std::size_t>((i - 1) + (j - 1) * k);
          EXPECT_NEAR(td(i, j, p), (sa[q] - sb[q]) / (2 * h), 1e-6) << what << " superai slot " << p;
        }
    }
  }
  estimates.parvec = start;
}

TEST(Ginverse, DerivativeMatricesMatchCentralDifferences) {
  const Vec s3 = {4, 1, 0.5, 1, 3, -0.7, 0.5, -0.7, 2};
  struct Case {
    ParForm form;
    bool logs;
    bool superai;
  };
  // The logs and superai switches are tried together in the last Cholesky case, the one in which
  // check_td0 also checks td.
  for (const Case& c : std::vector<Case>{{ParForm::Variance, false, false},
                                         {ParForm::Variance, true, false},
                                         {ParForm::Original, false, false},
                                         {ParForm::Cholesky, false, false},
                                         {ParForm::Cholesky, true, true}}) {
    // An effect of full order 3 has six parameters, which follow the three of the residual: slots
    // 4..9.
    setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}}, {c.form, 3, s3, false, c.logs}});
    options.superai = c.superai;
    alloc_evaluation_arrays();
    check_td0(par_form_name(c.form) + std::string(c.logs ? " logs" : ""), s3, 4, 9);
  }
  // reduced rank: order 3 at rank 1, three slots in column 1 of td0
  setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}}, {ParForm::Cholesky, 3, s3, false, true, 1}});
  alloc_evaluation_arrays();
  check_td0("rank 1", s3, 4, 6);
  // The factor has one column, so slot p belongs to row p - 3 of it: slots 4, 5, 6 are elements
  // (1, 1), (2, 1), (3, 1).
  for (int p = 4; p <= 6; ++p) EXPECT_NE(randomvars.td0(p - 3, 1, p), 0.0);
  // Slot 5 is element (2, 1) of F. A derivative of Sigma would be symmetric; that of F must leave
  // (1, 2) at zero.
  EXPECT_EQ(randomvars.td0(1, 2, 5), 0.0);
}

TEST(Ginverse, CanonicalDerivativesMatchCentralDifferences) {
  for (const std::string cf : {"ORIGINAL", "LOGARITH", "LOGISTIC"}) {
    setup_model(2, {{ParForm::CanonDec, 2, {4, 1, 1, 2}}, {ParForm::CanonDec, 2, {1, 0.2, 0.2, 1.5}}});
    penalties.can_form = cf;
    penalties.ceig_min = 1e-4;
    penalties.ceig_max = 0.9999;
    // The residual and the effect share one block of six parameters, two eigenvalues and the four
    // elements of T, so there is no separate residual block: the effect's slots start at 1, and
    // effect_matrix, which starts from nrparm, must read from the head of the vector.
    estimates.nrparm = estimates.nrparm1 = 0;
    estimates.nrderivs = estimates.nrdend = estimates.ngdend = estimates.nparm;
    estimates.ngdstrt = 0;
    model.cov.alloc("cov", 1, 3, 0, 1);
    const double e[] = {4, 1, 2}, g[] = {1, 0.2, 1.5};
    // Columns of model.cov are half-stored: elements (1, 1), (1, 2), (2, 2), with the residual in
    // column 0. They must be in place before covs2canon, which builds the parameter vector from
    // them.
    for (int k = 1; k <= 3; ++k) model.cov(k, 0) = e[k - 1], model.cov(k, 1) = g[k - 1];
    estimates.parnames.alloc("parnames", 1, estimates.nparm);
    covs2canon();
    alloc_evaluation_arrays();
    check_td0("CanonDec " + cf, {}, 1, 6);
  }
}

// A canonical pair of order 1 in random regression: G = lambda t^2 and
// the second effect (1 - lambda) t^2 share the slots.
TEST(Ginverse, CanonicalPairOfRandomRegression) {
  // With these numbers G = 0.3 * 2.89 = 0.867 and the second effect is 0.7 * 2.89 = 2.023.
  const double lam = 0.3, t = 1.7;
  setup_model(1, {{ParForm::Variance, 1, {2}}, {ParForm::CanonDec, 1, {1}}, {ParForm::CanonDec, 1, {1}}});
  model.anal_type = 3;
  options.canrreg = true;
  penalties.can_form = "LOGARITH";
  penalties.ceig_min = 1e-4;
  penalties.ceig_max = 0.9999;
  estimates.npreres = 1;
  // The eigenvalue is held as its log, so its derivative carries a factor lambda: dG = lambda t^2
  // = G, and G^-1 dG is 1.
  estimates.parvec(2) = std::log(lam);
  estimates.parvec(3) = t;
  alloc_evaluation_arrays();
  // The second effect of the pair has derivative arrays of its own, over the same slots 2 and 3;
  // slot 1 is the residual's.
  randomvars.td0cc.alloc("td0cc", {1, 1, 1, 1, 2, 3});
  randomvars.tdcc.alloc("tdcc", {1, 1, 1, 1, 2, 3});
  randomvars.trran1cc.alloc("trran1c", 2, 3);
  ASSERT_EQ(run(1), CovStatus::Ok);
  auto& rv = randomvars;
  EXPECT_NEAR(rv.td0(1, 1, 2), lam * t * t, 1e-12);
  EXPECT_NEAR(rv.td(1, 1, 2), 1.0, 1e-12);
  EXPECT_NEAR(rv.trran1(2), 1.0, 1e-12);
  EXPECT_NEAR(rv.td0(1, 1, 3), 2 * lam * t, 1e-12);
  EXPECT_NEAR(rv.td(1, 1, 3), 2 / t, 1e-12);
  EXPECT_NEAR(rv.td0cc(1, 1, 2), -lam * t * t, 1e-12);
  // A larger lambda takes variance from the second effect: -0.867 / 2.023 = -0.3 / 0.7, about
  // -0.4286.
  EXPECT_NEAR(rv.tdcc(1, 1, 2), -lam / (1 - lam), 1e-12);
  EXPECT_NEAR(rv.td0cc(1, 1, 3), 2 * (1 - lam) * t, 1e-12);
  EXPECT_NEAR(rv.tdcc(1, 1, 3), 2 / t, 1e-12);
}

// A canonical pair whose G has an eigenvalue the generalised inverse
// drops (G = diag(0.999, 5e-7), its canonical eigenvalues 0.999 and 0.5,
// within their bounds, with E = diag(0.001, 5e-7)): the log determinant of
// the eigenvalue kept alone is another model's, so a search takes no such
// point; a point taken as it stands has its full inverse.
TEST(Ginverse, NearSingularCanonicalMatrixIsNoPointOfASearch) {
  setup_model(2, {{ParForm::CanonDec, 2, {0.001, 0, 0, 5e-7}}, {ParForm::CanonDec, 2, {0.999, 0, 0, 5e-7}}});
  penalties.can_form = "LOGARITH";
  penalties.ceig_min = 1e-4;
  penalties.ceig_max = 0.9999;
  estimates.nrparm = estimates.nrparm1 = 0;
  estimates.nrderivs = estimates.nrdend = estimates.ngdend = estimates.nparm;
  estimates.ngdstrt = 0;
  model.cov.alloc("cov", 1, 3, 0, 1);
  const double e[] = {0.001, 0, 5e-7}, g[] = {0.999, 0, 5e-7};
  for (int k = 1; k <= 3; ++k) model.cov(k, 0) = e[k - 1], model.cov(k, 1) = g[k - 1];
  estimates.parnames.alloc("parnames", 1, estimates.nparm);
  covs2canon();
  alloc_evaluation_arrays();
  // One decoded point serves both calls, so the difference in their outcome comes from the rule
  // alone.
  const CovPoint pt = decode_point(estimates.parvec, PointScope::Random);
  EXPECT_EQ(g_inverse(pt, 0, InverseRule::Search), CovStatus::RankDeficient);
  ASSERT_EQ(g_inverse(pt, 0, InverseRule::AsGiven), CovStatus::Ok);
  // About -0.0010 - 14.5087 = -14.5097. With the small eigenvalue dropped it would be about
  // -0.0010, which is why the two must not be compared within a search.
  EXPECT_NEAR(randomvars.detran(1), std::log(0.999) + std::log(5e-7), 1e-9);
  EXPECT_NEAR(randomvars.sigs(1, 1, 1), 1 / 0.999, 1e-9);
  // The inverse element is 1 / 5e-7 = 2e6; dividing first makes the tolerance relative, as 1e-9 on
  // a number of that size is close to the spacing of doubles.
  EXPECT_NEAR(randomvars.sigs(2, 2, 1) / 2e6, 1.0, 1e-9);
  EXPECT_NEAR(randomvars.sigs(1, 2, 1), 0.0, 1e-9);
}

// At rank 2 a matrix of order 4 is singular and has no ordinary inverse. sigs then carries the
// first two columns of the Cholesky factor, with zeros in columns 3 and 4, and the log determinant
// is left at zero. Code that reads sigs must know which of the two it holds.
TEST(Ginverse, ReducedRankEffectKeepsItsFactor) {
  const Vec s4 = {4, 1, 0.5, 0, 1, 3, -0.7, 0.2, 0.5, -0.7, 2, 0.1, 0, 0.2, 0.1, 1};
  setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}}, {ParForm::Cholesky, 4, s4, false, false, 2}});
  alloc_evaluation_arrays();
  ASSERT_EQ(run(), CovStatus::Ok);
  const Vec l = cholesky_lower(s4, 4);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 4; ++i)
      EXPECT_NEAR(randomvars.sigs(i, j, 1), j <= 2 ? l[(i - 1) + (j - 1) * 4] : 0.0, 1e-12);
  EXPECT_EQ(randomvars.detran(1), 0.0);
}

TEST(Ginverse, PeqEffectTakesNoSlot) {
  // effects 1 and 3 of order 2; effect 2 is the PEQ effect, whose
  // parameters belong to the residual block
  setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}},
                  {ParForm::Variance, 2, {1, 1, 1, 2}},
                  {ParForm::Variance, 2, {1, 0, 0, 1}},
                  {ParForm::Variance, 2, {2, 0, 0, 8}, true}});
  model.kovrnd(2) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 2;
  // the PEQ parameters move to the head: residual, PEQ, effect 1, effect 3
  auto& es = estimates;
  // The copy is needed because the reordering overlaps: position 4 takes old parameter 7 before
  // position 7 takes old parameter 4.
  const Arr1<double> p0 = es.parvec;
  const int order[] = {1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11};
  for (int k = 1; k <= 11; ++k) es.parvec(k) = p0(order[k - 1]);
  // Residual and PEQ have three parameters each, so the slots of the other effects begin after 6.
  es.nrparm = 6;
  es.ngdstrt = 6;
  es.ngdend = 11;
  alloc_evaluation_arrays();
  ASSERT_EQ(run(1), CovStatus::Ok);
  // The PEQ effect is passed over, yet effect 3 keeps its own index in sigs and detran; only the
  // parameter slots close up.
  EXPECT_EQ(randomvars.sigs(1, 1, 2), 0.0);
  EXPECT_EQ(randomvars.detran(2), 0.0);
  EXPECT_NEAR(randomvars.sigs(1, 1, 1), 2.0, 1e-9);
  EXPECT_NEAR(randomvars.sigs(2, 2, 3), 0.125, 1e-14);
  // slots 7..9 effect 1, 10..11 effect 3
  EXPECT_NEAR(randomvars.trran1(7), 2.0, 1e-9);
  EXPECT_NEAR(randomvars.trran1(11), 0.125, 1e-14);
}

// td00 must be S dSigma in the three forms alike. For Variance and Original that is td itself; for
// Cholesky it has to be built up from the factor and its derivative.
TEST(Ginverse, PenaltyProducts) {
  const Vec s3 = {4, 1, 0.5, 1, 3, -0.7, 0.5, -0.7, 2};
  for (const ParForm form : {ParForm::Variance, ParForm::Original, ParForm::Cholesky}) {
    setup_model(2, {{ParForm::Variance, 2, {4, 1, 1, 2}}, {form, 3, s3}});
    options.penalize = true;
    alloc_evaluation_arrays();
    ASSERT_EQ(run(1), CovStatus::Ok);
    // S from the inverse of the effect's matrix
    Vec sinv = s3;
    double det = 0;
    int rank = 0;
    fdxjxhf(sinv.data(), det, 1e-12, rank, 3, 3, false);
    for (int p = 4; p <= 9; ++p)
      for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i) {
          double want = randomvars.td(i, j, p);
          if (form == ParForm::Cholesky) {
            // S times dSigma, dSigma = dF F' + F dF'
            want = 0;
            // sigs holds the factor F in the Cholesky form, at full rank too, so ds is element (m,
            // j) of dF F' + F dF' and the inverse has to come from sinv.
            for (int m = 1; m <= 3; ++m) {
              double ds = 0;
              for (int c = 1; c <= 3; ++c)
                ds += randomvars.td0(m, c, p) * randomvars.sigs(j, c, 1) +
                      randomvars.sigs(m, c, 1) * randomvars.td0(j, c, p);
              want += sinv[(i - 1) + (m - 1) * 3] * ds;
            }
          }
          EXPECT_NEAR(penalties.td00(i, j, p), want, 1e-9) << par_form_name(form) << " slot " << p;
        }
  }
}

TEST(AccMatmul, SkipsZerosAndUnitsAndDropsTinyProducts) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-2, 2);
  // a 3 x 3 product inside leading dimensions 4, 5 and 3
  std::vector<double> a(16), b(25), c(9, 9.0);
  for (auto& x : a) x = u(gen);
  for (auto& x : b) x = u(gen);
  // Places the special values where the product meets them: a unit in a, and in b, whose leading
  // dimension is 5, a zero at (2, 1) and a unit at (1, 2).
  a[0] = 1.0;
  b[1] = 0.0;
  b[5] = 1.0;
  // Three rows, two columns and an inner order of 3. c was filled with 9, so the third column,
  // outside the product, must come back as zero and not keep its old content.
  acc_matmul(a.data(), b.data(), c.data(), 3, 2, 3, 4, 5, 3);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      double want = 0;
      if (j < 2)
        for (int m = 0; m < 3; ++m) want += a[i + m * 4] * b[m + j * 5];
      EXPECT_NEAR(c[i + j * 3], want, 1e-14);
    }
  // 1e-15 stays exactly zero
  const double x[1] = {1e-15}, y[1] = {1.0};
  // Starts at 5 so that a tiny product merely skipped, without the result being cleared, would
  // fail.
  double z[1] = {5};
  acc_matmul(x, y, z, 1, 1, 1, 1, 1, 1);
  EXPECT_EQ(z[0], 0.0);
  // leading dimensions too small
  for (auto [na, nb, text] : {std::tuple{1, 2, "accmul na"}, std::tuple{2, 1, "accmul nb"}}) {
    ::testing::internal::CaptureStdout();
    try {
      // The product needs at least 2 for both leading dimensions; each case makes one of them 1,
      // and the stop text must name that one.
      acc_matmul(a.data(), b.data(), c.data(), 2, 2, 2, na, nb, 2);
      ADD_FAILURE() << "no stop";
    } catch (const Stop& s) {
      EXPECT_EQ(s.text, text);
    }
    io::close_all_units();
    ::testing::internal::GetCapturedStdout();
  }
}

}  // namespace
}  // namespace zl
