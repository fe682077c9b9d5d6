// The estimates summary: delta-method errors against central differences,
// the full and phenotypic matrices, and the covariance block writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "io/units.h"
#include "output/summary.h"
#include "output/variancesum.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {
namespace {

using testing::DataTest;

// Sampling covariance matrix V of three quantities (x, y, z).
const double kV[3][3] = {{0.04, 0.01, -0.006}, {0.01, 0.09, 0.02}, {-0.006, 0.02, 0.16}};

// Standard error of g(x, y, z) by the delta method with a gradient from
// central differences.
double numeric_se(const std::function<double(double, double, double)>& g, double x, double y, double z) {
  const double h = 1e-6;
  const double d[3] = {(g(x + h, y, z) - g(x - h, y, z)) / (2 * h), (g(x, y + h, z) - g(x, y - h, z)) / (2 * h),
                       (g(x, y, z + h) - g(x, y, z - h)) / (2 * h)};
  double v = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) v += d[i] * kV[i][j] * d[j];
  return std::sqrt(v);
}

class DeltaMethod : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    derivs.hess2.alloc("hess2", 1, 3, 1, 3, 0.0);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) derivs.hess2(i, j) = kV[i - 1][j - 1];
    fixparameters.fixcovcomp.alloc("fixcovco", 1, 3, 0);
  }
};

TEST_F(DeltaMethod, AgainstCentralDifferences) {
  auto corr = [](double x, double y, double z) { return x / std::sqrt(y * z); };
  auto ratio = [](double x, double y, double) { return x / y; };
  struct Case {
    double x, y, z;
  };
  for (const Case c : {Case{0.8, 2.0, 3.0}, Case{-0.5, 1.2, 0.7}, Case{1.5, 2.5, 4.0}}) {
    double se = 0;
    corr_se(1, 2, 3, c.x, c.y, c.z, se);
    EXPECT_NEAR(se, numeric_se(corr, c.x, c.y, c.z), 1e-8);
    EXPECT_NEAR(correl_se(c.x, c.y, c.z, kV[0][0], kV[1][1], kV[2][2], kV[0][1], kV[0][2], kV[1][2]),
                numeric_se(corr, c.x, c.y, c.z), 1e-8);
    hsq_se(1, 2, c.x, c.y, se);
    EXPECT_NEAR(se, numeric_se(ratio, c.x, c.y, c.z), 1e-8);
    EXPECT_NEAR(vratio_se(c.x, c.y, kV[0][0], kV[0][1], kV[1][1]), numeric_se(ratio, c.x, c.y, c.z), 1e-8);
  }
}

TEST_F(DeltaMethod, Failures) {
  double se = 0;
  corr_se(1, 2, 3, 0.8, -2.0, 3.0, se);  // a negative variance
  EXPECT_EQ(se, -1.0);
  hsq_se(1, 2, 0.8, 0.0, se);
  EXPECT_EQ(se, -1.0);
  EXPECT_EQ(vratio_se(1.0, 0.0, 1, 0, 1), -1.0);
  EXPECT_EQ(correl_se(1.0, 0.0, 2.0, 1, 1, 1, 0, 0, 0), -1.0);
  // correl_se hands back a non-positive q itself: x = 0 with a zero variance of x
  EXPECT_EQ(correl_se(0.0, 1.0, 1.0, 0.0, 1, 1, 0, 0, 0), 0.0);
  EXPECT_LT(correl_se(1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0), 0.0);
}

// A held component has zero rows of sampling covariances and is a constant
// of the quantity: the error comes from the estimated parts (central
// differences over y and z only), 0 when every part is held or a held
// numerator is 0, and a zero variance of an estimated numerator still
// fails.
TEST_F(DeltaMethod, HeldComponentsAreConstants) {
  auto corr = [](double x, double y, double z) { return x / std::sqrt(y * z); };
  auto ratio = [](double x, double y, double) { return x / y; };
  auto hold = [](int c) {
    fixparameters.fixcovcomp(c) = 1;
    for (int k = 1; k <= 3; ++k) derivs.hess2(c, k) = derivs.hess2(k, c) = 0.0;
  };
  // the reference: x without sampling variance
  auto numeric_held_x = [](const std::function<double(double, double, double)>& g, double x, double y, double z) {
    const double h = 1e-6;
    const double dy = (g(x, y + h, z) - g(x, y - h, z)) / (2 * h), dz = (g(x, y, z + h) - g(x, y, z - h)) / (2 * h);
    return std::sqrt(dy * dy * kV[1][1] + 2 * dy * dz * kV[1][2] + dz * dz * kV[2][2]);
  };
  double se = 0;
  hold(1);
  corr_se(1, 2, 3, 0.8, 2.0, 3.0, se);
  EXPECT_NEAR(se, numeric_held_x(corr, 0.8, 2.0, 3.0), 1e-8);
  EXPECT_GT(se, 0.01);
  hsq_se(1, 2, 0.8, 2.0, se);
  EXPECT_NEAR(se, numeric_held_x(ratio, 0.8, 2.0, 3.0), 1e-8);
  // a held numerator of 0: the quantity is 0 whatever the rest
  corr_se(1, 2, 3, 0.0, 2.0, 3.0, se);
  EXPECT_EQ(se, 0.0);
  hsq_se(1, 2, 0.0, 2.0, se);
  EXPECT_EQ(se, 0.0);
  // an estimated numerator over held parts keeps its own error
  hsq_se(2, 1, 2.0, 0.8, se);
  EXPECT_NEAR(se, std::sqrt(kV[1][1]) / 0.8, 1e-12);
  // every part held
  hold(2);
  hold(3);
  corr_se(1, 2, 3, 0.8, 2.0, 3.0, se);
  EXPECT_EQ(se, 0.0);
  hsq_se(1, 2, 0.8, 2.0, se);
  EXPECT_EQ(se, 0.0);
  // nothing held, nothing varies: a failed approximation as before
  fixparameters.fixcovcomp.fill(0);
  hsq_se(1, 2, 0.8, 2.0, se);
  EXPECT_EQ(se, -1.0);
}

// A variance is 0 within rounding of its terms and keeps its sign beyond:
// terms, and the value expected.
TEST(VarianceSum, WithinRoundingOfItsTermsIsZero) {
  struct Case {
    std::vector<double> terms;
    double want;
  };
  for (const Case& c : {Case{{1.0, -(1.0 - 1e-15)}, 0.0}, Case{{1e10, -1e10, 2e-6}, 0.0},
                        Case{{1.0, -(1.0 - 1e-12)}, 1.0 - (1.0 - 1e-12)},
                        Case{{1.0, -(1.0 + 1e-12)}, 1.0 - (1.0 + 1e-12)}, Case{{0.25, 0.5}, 0.75}}) {
    VarianceSum v;
    for (double t : c.terms) v.add(t);
    EXPECT_EQ(v.value(), c.want) << c.terms.size();
    EXPECT_FALSE(v.no_terms());
  }
  EXPECT_TRUE(VarianceSum().add(0.0).no_terms());
  // a part's terms count: 1e-15 left of parts of size 2 and 4
  VarianceSum a, b;
  a.add(1.0).add(-1.0);
  b.add(1.0).add(-(1.0 - 1e-15));
  EXPECT_EQ(VarianceSum().add(a, 2.0).add(b).value(), 0.0);
}

// Quantities fixed by construction: a correlation of 1 between two values
// a s and b s of one estimate s (sampling variance h), and a ratio of two
// such values.  Their delta-method variances cancel exactly; as computed
// they are rounding residues of either sign, and the error is 0, never
// "fail" (negative) nor a residue's root.
TEST_F(DeltaMethod, FixedByConstructionHasErrorZero) {
  std::uint64_t seed = 12345;
  auto draw = [&seed](double lo, double hi) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  int residues = 0;  // draws whose terms did not cancel to exactly 0
  for (int n = 0; n < 200; ++n) {
    const double a = draw(-2, 2), b = draw(0.1, 3), s = draw(0.5, 40), h = draw(0.01, 20);
    const double x = a * b * s, y = a * a * s, z = b * b * s;
    // g = d(x, y, z)/ds; the sampling covariances are g g' h
    const double g[3] = {a * b, a * a, b * b};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) derivs.hess2(i, j) = g[i - 1] * g[j - 1] * h;
    const auto& H = derivs.hess2;
    const double s1 = 4 * y * y * z * z * H(1, 1) + x * x * z * z * H(2, 2) + x * x * y * y * H(3, 3) -
                      4 * x * y * z * z * H(1, 2) - 4 * x * y * y * z * H(1, 3) + 2 * x * x * y * z * H(2, 3);
    if (s1 != 0.0) ++residues;
    EXPECT_EQ(correl_se(x, y, z, H(1, 1), H(2, 2), H(3, 3), H(1, 2), H(1, 3), H(2, 3)), 0.0) << n;
    double se = -2;
    corr_se(1, 2, 3, x, y, z, se);
    EXPECT_EQ(se, 0.0) << n;
    // x / z = a / b
    hsq_se(1, 3, x, z, se);
    EXPECT_EQ(se, 0.0) << n;
    EXPECT_EQ(vratio_se(x, z, H(1, 1), H(1, 3), H(3, 3)), 0.0) << n;
  }
  EXPECT_GT(residues, 20);  // the draws do test the rule
  // a truly negative variance still fails
  EXPECT_EQ(vratio_se(1.0, 1.0, 0.0, 1.0, 0.0), -1.0);
}

// ---- full and phenotypic matrices --------------------------------------------

class SummaryMatrices : public DataTest {
 protected:
  // nq traits; matrices given by order and half-stored values.
  static void set_model(int nq, const std::vector<std::pair<int, std::vector<double>>>& mats, int mfit) {
    const int krand = static_cast<int>(mats.size()) - 1;
    numbers.nq = nq, numbers.krand = krand, numbers.mfit = mfit, numbers.mrand = krand;
    model.anal_type = nq == 1 ? 1 : 2;
    model.rr_resteps = 1;
    model.kkfit.alloc("kkfit", 0, krand, 0);
    model.krfit.alloc("krfit", 0, krand, 0);
    model.diagonal.alloc("diagonal", 0, krand, 0);
    model.ksigam.alloc("ksigam", 1, krand + 2, 0);
    model.semiprnd.alloc("semiprnd", 1, std::max(krand, 1), 0);
    model.nnq.alloc("nnq", 1, std::max(krand, 1), 0);
    model.kqrun.alloc("kqrun", 1, 2 * nq, 0, krand + 2, 0);
    model.kranno2.alloc("kranno2", 1, std::max(krand, 1), 1, nq, 0);
    mudmap.miss_iq.alloc("miss_iq", 1, 7, 1, nq, 0);
    model.cov.alloc("cov", 1, 45, 0, krand, 0.0);
    for (int k = 0; k <= krand; ++k) {
      model.kkfit(k) = model.krfit(k) = mats[static_cast<std::size_t>(k)].first;
      const auto& v = mats[static_cast<std::size_t>(k)].second;
      for (std::size_t i = 0; i < v.size(); ++i) model.cov(static_cast<std::int64_t>(i) + 1, k) = v[i];
      for (int i = 1; i <= model.kkfit(k); ++i) model.kqrun(i, k) = i;
    }
    estimates.nsigs = 0;
    estimates.covvec.alloc("covvec", 1, 60, 0.0);
  }
  static Arr2<double> sig() {
    Arr2<double> s("sig", 1, numbers.mfit * numbers.mfit, 0, numbers.krand, 0.0);
    covvec2sig(s);
    return s;
  }
};

TEST_F(SummaryMatrices, SubsetDiagonalAndSemiparametricEffects) {
  // three traits: residual full, maternal for traits 2 and 3, a diagonal
  // effect and the random part of a semi-parametric covariable
  set_model(3, {{3, {6, 1, 2, 7, 3, 8}}, {2, {2, 0.5, 3}}, {3, {1, 2, 4}}, {3, {9, 0, 0, 9, 0, 9}}}, 3);
  model.kqrun(1, 1) = 2, model.kqrun(2, 1) = 3;
  model.diagonal(2) = 1;
  model.semiprnd(3) = 1;
  auto s = sig();
  const int mf = 3;
  EXPECT_EQ(sig_el(s, mf, 1, 2, 2), 0.0);  // diagonal: variances only
  EXPECT_EQ(sig_el(s, mf, 3, 3, 2), 4.0);
  EXPECT_EQ(sig_el(s, mf, 2, 1, 1), 0.5);
  Arr2<double> p("sigp", 1, 3, 1, 3, 0.0);
  bool phen = false;
  calc_phenvars(s, phen, p);
  ASSERT_TRUE(phen);
  EXPECT_EQ(p(1, 1), 6 + 1);
  EXPECT_EQ(p(2, 2), 7 + 2 + 2);
  EXPECT_EQ(p(3, 3), 8 + 3 + 4);
  EXPECT_EQ(p(3, 2), 3 + 0.5);
  EXPECT_EQ(p(2, 3), 3 + 0.5);
  EXPECT_EQ(p(2, 1), 1);
  EXPECT_EQ(estimates.covvec(1), 7);   // (1,1)
  EXPECT_EQ(estimates.covvec(5), 3.5);  // (2,3)
}

TEST_F(SummaryMatrices, PairForOneTraitOfTwo) {
  // direct and maternal effects of trait 1 only: order 2, equal to nq
  set_model(2, {{2, {5, 1, 6}}, {2, {2, 0.4, 1}}}, 2);
  model.ksigam(1) = 1;
  model.nnq(1) = 1;
  model.kqrun(1, 1) = 1, model.kqrun(2, 1) = 1;
  model.kranno2(1, 1) = 2;  // second effect fitted for trait 1 only
  auto s = sig();
  Arr2<double> p("sigp", 1, 2, 1, 2, 0.0);
  bool phen = false;
  calc_phenvars(s, phen, p);
  EXPECT_EQ(p(1, 1), 5 + 2 + 1 + 0.4);  // direct, maternal, covariance once
  EXPECT_EQ(p(2, 2), 6);
  EXPECT_EQ(p(2, 1), 1);
}

TEST_F(SummaryMatrices, FixedResidualCovarianceIsZeroed) {
  set_model(2, {{2, {5, 1.5, 6}}}, 2);
  residualvars.fixres.alloc("fixres", 1, 3, 0);
  residualvars.fixres(2) = 1;
  Arr2<double> s;
  auto r = run([&] { s = sig(); });
  EXPECT_EQ(model.cov(2, 0), 0.0);
  EXPECT_EQ(sig_el(s, 2, 1, 2, 0), 0.0);
  EXPECT_TRUE(r.shows("\"BestPoint\" holds 1.5 for COVS Z 1 2, which is held at zero: taken as 0")) << r.screen;
}

// ---- the covariance block writer -----------------------------------------------

class CovBlock : public SummaryMatrices {
 protected:
  std::string block(int irand, const Arr2<double>& s, const Arr2<double>& p, bool vratio) {
    Arr1<std::string> lines("sumlines", 1, 20, std::string(120, ' '));
    io::open_unit(io::kSumEstimates, "block.out", io::Mode::Write);
    auto r = run([&] { write_covmat(irand, model.kkfit(irand), model.krfit(irand), s.ptr(1, irand), p, vratio, lines); });
    EXPECT_FALSE(r.stopped) << r.screen;
    return slurp("block.out");
  }
};

TEST_F(CovBlock, ResidualKeepsItsBlockWithoutAbsorbedEffect) {
  // a model with no effect absorbed into the residual, whatever number
  // marks "none"
  set_model(2, {{2, {2, 0.5, 3}}}, 2);
  residualvars.krndpeq = 0;
  auto s = sig();
  Arr2<double> p("sigp", 1, 2, 1, 2, 0.0);
  const std::string out = block(0, s, p, false);
  EXPECT_NE(out.find(" Eigenvalues of covariance matrix"), std::string::npos);
  EXPECT_NE(out.find("   2    0.50000       3.0000    "), std::string::npos);
  EXPECT_NE(out.find("   2      0.2041    1.0000"), std::string::npos);
}

TEST_F(CovBlock, ValuesThatCannotBeFormedSayNotAsterisks) {
  // a zero variance: the correlations of its row cannot be formed
  set_model(2, {{2, {2, 0.5, 0}}}, 2);
  auto s = sig();
  Arr2<double> p("sigp", 1, 2, 1, 2, 0.0);
  std::string out = block(0, s, p, false);
  EXPECT_NE(out.find("   2         n/a    1.0000"), std::string::npos) << out;

  // a matrix of zeros: no share of a trace of 0 either
  set_model(2, {{2, {0, 0, 0}}}, 2);
  s = sig();
  out = block(0, s, p, false);
  EXPECT_NE(out.find("   (%)          n/a          n/a\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('*'), std::string::npos) << out;
}

// A matrix the eigen-decomposition cannot take (a covariance that is no
// number, as at a far end of a search) loses its eigenvalues, said so;
// the block is written and the run goes on (it once stopped after the
// estimates had been found).
TEST_F(CovBlock, MatrixWithoutEigenvaluesKeepsItsBlock) {
  set_model(2, {{2, {2, std::nan(""), 3}}}, 2);
  auto s = sig();
  Arr2<double> p("sigp", 1, 2, 1, 2, 0.0);
  const std::string out = block(0, s, p, false);
  EXPECT_NE(out.find(" Eigenvalues of covariance matrix: not given - the eigenvalue decomposition failed\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(" Value "), std::string::npos) << out;
  EXPECT_NE(out.find(" Correlation matrix"), std::string::npos) << out;
}

TEST_F(CovBlock, WideOutputAndDiagonalRatios) {
  // order 9: eight values to a line with wide output
  std::vector<double> v(45, 0.0);
  int ij = 0;
  for (int i = 1; i <= 9; ++i)
    for (int j = i; j <= 9; ++j) v[static_cast<std::size_t>(ij++)] = i == j ? 10.0 : 1.0;
  set_model(9, {{9, v}}, 9);
  options.wide_output = true;
  auto s = sig();
  Arr2<double> p("sigp", 1, 9, 1, 9, 0.0);
  std::string out = block(0, s, p, false);
  // row 9: eight values, then the ninth on a line from column 7
  EXPECT_NE(out.find("   9     1.0000    "), std::string::npos);
  EXPECT_NE(out.find("\n         10.000    \n"), std::string::npos) << out;

  // a diagonal effect with ratios: variances and ratios only
  options.wide_output = false;
  set_model(2, {{2, {4, 0, 6}}, {2, {1, 3}}}, 2);
  model.diagonal(1) = 1;
  s = sig();
  Arr2<double> p2("sigp", 1, 2, 1, 2, 0.0);
  bool phen = false;
  calc_phenvars(s, phen, p2);
  out = block(1, s, p2, true);
  EXPECT_NE(out.find(" Variance components\n   1     1.0000    \n   2     3.0000    \n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Variance ratios\n   1      0.2000\n   2      0.3333\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Eigenvalues"), std::string::npos);
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// ---- the summary file of an estimation run --------------------------------------

class EstimatesFile : public SummaryMatrices {
 protected:
  // One trait, residual and one random effect "animal", estimates 4 and 2
  // at log L -12.5 from n records; both parameters estimated.
  static void univariate(std::int64_t n) {
    set_model(1, {{1, {4}}, {1, {2}}}, 1);
    model.trait.alloc("trait", 1, 1, "wt");
    model.krandom.alloc("krandom", 0, 1, "Residual");
    model.krandom(1) = "animal";
    model.kovrnd.alloc("kovrnd", 1, 1, "NRM");
    means.nrec.alloc("nrec", 1, 1, n);
    numbers.nrankx = 1;
    auto& e = estimates;
    e.nparm = 2, e.nrparm1 = 1, e.nsigs = 2, e.nsigz = 3;
    e.xbest = -12.5;
    e.parnames.alloc("parnames", 1, 2, "");
    e.parnames(1) = "VARS Z 1 1", e.parnames(2) = "VARS A 1 1";
    e.parbest.alloc("parbest", 1, 2, 0.0);
    e.parbest(1) = 4, e.parbest(2) = 2;
    e.notfixed.alloc("notfixed", 1, 2, 1);
    e.covvec.alloc("covvec", 1, 3, 0.0);
    e.covnames.alloc("covnames", 1, 3, "");
    derivs.nparm2 = 2;
    maximise.search_type = 1;
    maximise.converged = true;
    maximise.cchanges(3, 1) = 0.00012;
    write_file("BestPoint", "-12.5 2 0\n4\n2\n");
  }
};

TEST_F(EstimatesFile, CountsCriteriaAndParameters) {
  univariate(40);
  auto r = run([] { write_estimates(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::string out = slurp("SumEstimates.out");
  // AIC' = -12.5 - 2; AICC' = AIC' - 6/37; BIC' = -12.5 - 2 c with c = ln(39)/2
  EXPECT_NE(out.find(" No. of traits          =      1                    wt"), std::string::npos) << out;
  EXPECT_NE(out.find(" No. of records         =     40            40"), std::string::npos);
  EXPECT_NE(out.find(" No. of parameters      =      2"), std::string::npos);
  EXPECT_EQ(out.find("not estimated"), std::string::npos);
  EXPECT_NE(out.find(" Maximum log L          =           -12.500"), std::string::npos);
  EXPECT_NE(out.find(" -1/2 AIC & AICC        =           -14.500           -14.662"), std::string::npos);
  EXPECT_NE(out.find(" -1/2 BIC               =           -16.164    \"Penalty factor\" =   1.832"), std::string::npos);
  EXPECT_NE(out.find(" Parameter estimates\n   1   VARS Z 1 1              4.00000              \n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Change in log likelihood    =    0.000000    0.000000    0.000120"), std::string::npos);
  EXPECT_NE(out.find(" Newton decrement"), std::string::npos);
  EXPECT_EQ(out.find("Full convergence"), std::string::npos);
}

TEST_F(EstimatesFile, ZeroDenominatorPrintsNotFormed) {
  // N - p - 1 = 0: AICC cannot be formed, the field says so, and the run
  // goes on
  univariate(3);
  maximise.converged = false;
  auto r = run([] { write_estimates(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::string out = slurp("SumEstimates.out");
  EXPECT_NE(out.find(" -1/2 AIC & AICC        =           -14.500               n/a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Full convergence has not been achieved"), std::string::npos);
  EXPECT_NE(out.find("======== end of file"), std::string::npos);
}

// The list of parameters points to a WARNING block below for parameters
// the data cannot separate; when the AI matrix of the components is of
// full rank (as at a factor of a matrix on the boundary) that block says
// so, rather than point to nothing.
TEST_F(EstimatesFile, ParametersWithoutErrorPointToABlockThatIsWritten) {
  univariate(40);
  runresults.serrors = true;
  derivs.der2.alloc("der2", 1, 3, 0.0);  // parameters: (1 1; 1 1), singular
  derivs.der2(1) = derivs.der2(2) = derivs.der2(3) = 1.0;
  derivs.devl2.alloc("devl2", 1, 3, 0.0);  // components: diag(2, 3)
  derivs.devl2(1) = -2.0;
  derivs.devl2(3) = -3.0;
  auto r = run([] { write_estimates(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::string out = slurp("SumEstimates.out");
  const auto note = out.find("No sampling error: the data cannot separate these parameters (WARNING below)");
  ASSERT_NE(note, std::string::npos) << out;
  EXPECT_NE(out.find(" WARNING : the average information matrix of the parameters is singular:", note),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("separable and have theirs"), std::string::npos) << out;
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// A parameter the pivot check of the AI matrix at the end left out of the
// free set (at exactly 0, which the matrix cannot tell from another) is
// not estimated and is named; a held one is counted but named elsewhere.
// Once the summary said "not estimated = 3" and named nothing.
TEST_F(EstimatesFile, ParametersLeftOutByTheAiMatrixAreNamed) {
  univariate(40);
  derivs.nparm2 = 1;
  derivs.fixpar.alloc("fixpar", 1, 2, 0);
  derivs.fixpar(2) = 1;
  auto r = run([] { write_estimates(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  std::string out = slurp("SumEstimates.out");
  EXPECT_NE(out.find("   ... not estimated    =      1\n"
                     "       at 0, left out by the AI matrix, which cannot tell them from others:\n"
                     "        VARS A 1 1\n"),
            std::string::npos)
      << out;

  estimates.notfixed(2) = 0;  // held at its start: not named here
  r = run([] { write_estimates(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  out = slurp("SumEstimates.out");
  EXPECT_NE(out.find("   ... not estimated    =      1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("left out by the AI matrix"), std::string::npos) << out;
}

}  // namespace
}  // namespace zl
