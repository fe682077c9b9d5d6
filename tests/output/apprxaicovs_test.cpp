// Approximate sampling covariances: the inverse AI matrix of the
// components, the derived quantities as L H L', the AI files, and the
// delta method of reduced-rank fits against a numerical Jacobian.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "dense/xjroutines.h"
#include "output/apprxaicovs.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/usrdefcovs.h"

namespace zl {
namespace {

using testing::DataTest;

// An AI matrix of the six components of a bivariate model (residual 11 12
// 22, animal 11 12 22), positive definite, full.
std::vector<std::vector<double>> ai6() {
  std::vector<std::vector<double>> a(6, std::vector<double>(6, 0.0));
  const double d[6] = {9, 20, 8, 15, 30, 10};
  for (int i = 0; i < 6; ++i) {
    a[i][i] = d[i];
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = 0.5 + 0.25 * (i + j) * ((i + j) % 2 ? -1 : 1);
  }
  return a;
}

class ApproxAiCovs : public DataTest {
 protected:
  // Bivariate model, residual and one random effect of order 2 (krand
  // random effects in all), components in the vector after them.
  static void bivariate(int naddsigs) {
    numbers.nq = 2;
    numbers.krand = 1;
    numbers.mfit = 2;
    numbers.mrand = 1;
    model.anal_type = 2;
    model.rr_resteps = 1;
    model.kkfit.alloc("kkfit", 0, 1, 2);
    model.krfit.alloc("krfit", 0, 1, 2);
    model.diagonal.alloc("diagonal", 0, 1, 0);
    model.ksigam.alloc("ksigam", 1, 3, 0);
    model.kqrun.alloc("kqrun", 1, 4, 0, 3, 0);
    model.kqrun(1, 1) = 1;
    model.kqrun(2, 1) = 2;
    estimates.nparm = 6;
    estimates.nsigs = 6;
    estimates.nsigz = 6 + 3 + naddsigs;
    usrdefcovs.naddsigs = naddsigs;
    set_ai(ai6());
  }
  static void set_ai(const std::vector<std::vector<double>>& a) {
    const int n = static_cast<int>(a.size());
    derivs.devl2.alloc("devl2", 1, n * (n + 1) / 2, 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) derivs.devl2(ihmssf(i, j, n)) = -a[i - 1][j - 1];
  }
  static double H(int i, int j) { return derivs.hess2(i, j); }
  static void write_avinfo_covs(const std::string& like, int nlines) {
    auto a = ai6();
    std::string s = " " + like + "\n";
    int k = 0;
    for (int i = 1; i <= 6; ++i)
      for (int j = i; j <= 6; ++j)
        if (++k <= nlines) s += " " + std::to_string(i) + " " + std::to_string(j) + " " + std::to_string(a[i - 1][j - 1]) + "\n";
    write_file("AvInfoCovs", s);
  }
};

TEST_F(ApproxAiCovs, ComponentsAreTheInverseAiMatrix) {
  bivariate(0);
  approxai_covs();
  ASSERT_TRUE(runresults.serrors);
  auto a = ai6();
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) {
      double s = 0.0;
      for (int k = 1; k <= 6; ++k) s += H(i, k) * a[k - 1][j - 1];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << i << " " << j;
    }
  // positions of the matrix elements, both triangles
  EXPECT_EQ(derivs.cov2vec(1, 2, 0), 2);
  EXPECT_EQ(derivs.cov2vec(2, 1, 1), 5);
  EXPECT_EQ(derivs.cov2vec(2, 2, 2), 9);
}

// Covariances of order 1e5 give an AI matrix of order 1e-10: its inverse
// is the sampling covariance matrix all the same (not zeros, which an
// absolute operational zero would make of it).
TEST_F(ApproxAiCovs, SmallAiOfLargeVariancesIsInverted) {
  for (double f : {1e-10, 1e-14}) {
    bivariate(0);
    auto a = ai6();
    for (auto& row : a)
      for (double& x : row) x *= f;
    set_ai(a);
    approxai_covs();
    ASSERT_TRUE(runresults.serrors);
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 6; ++j) {
        double s = 0.0;
        for (int k = 1; k <= 6; ++k) s += H(i, k) * a[k - 1][j - 1];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-10) << f << ": " << i << " " << j;
      }
  }
}

TEST_F(ApproxAiCovs, PhenotypicAndUserFunctions) {
  bivariate(2);
  // f1 = e11 - e22, f2 = the phenotypic variance of trait 1 minus a11
  usrdefcovs.icovadd(0, 1) = 2;
  usrdefcovs.icovadd(1, 1) = 1, usrdefcovs.fcovadd(1, 1) = 1.0;
  usrdefcovs.icovadd(2, 1) = 3, usrdefcovs.fcovadd(2, 1) = -1.0;
  usrdefcovs.icovadd(0, 2) = 2;
  usrdefcovs.icovadd(1, 2) = 7, usrdefcovs.fcovadd(1, 2) = 1.0;
  usrdefcovs.icovadd(2, 2) = 4, usrdefcovs.fcovadd(2, 2) = -1.0;
  approxai_covs();
  ASSERT_TRUE(runresults.serrors);
  // phenotypic variance of trait 1 = e11 + a11
  EXPECT_NEAR(H(7, 7), H(1, 1) + H(4, 4) + 2 * H(1, 4), 1e-14);
  EXPECT_NEAR(H(8, 8), H(2, 2) + H(5, 5) + 2 * H(2, 5), 1e-14);
  EXPECT_NEAR(H(7, 9), H(1, 3) + H(1, 6) + H(4, 3) + H(4, 6), 1e-14);
  EXPECT_NEAR(H(7, 2), H(1, 2) + H(4, 2), 1e-14);
  // coefficients 1 and -1: V11 + V22 - 2 V12 of the two terms
  EXPECT_NEAR(H(10, 10), H(1, 1) + H(3, 3) - 2 * H(1, 3), 1e-14);
  EXPECT_NEAR(H(10, 1), H(1, 1) - H(1, 3), 1e-14);
  // a function of a derived quantity: (e11 + a11) - a11 is e11
  EXPECT_NEAR(H(11, 11), H(1, 1), 1e-12);
  EXPECT_NEAR(H(11, 10), H(1, 1) - H(1, 3), 1e-12);
}

// "SUM totvar 2 3 3 4 5 1": a component named twice counts twice in the
// sampling error as in the value, L = (0, 1, 2, 1, 1, 0) on the six
// components: var = L H L'.
TEST_F(ApproxAiCovs, RepeatedComponentOfAUserSumCountsAsOftenAsNamed) {
  bivariate(1);
  const int terms[] = {2, 3, 3, 4, 5};
  usrdefcovs.icovadd(0, 1) = 5;
  for (int t = 1; t <= 5; ++t) usrdefcovs.icovadd(t, 1) = terms[t - 1], usrdefcovs.fcovadd(t, 1) = 1.0;
  approxai_covs();
  ASSERT_TRUE(runresults.serrors);
  const double L[7] = {0, 0, 1, 2, 1, 1, 0};
  double v = 0.0;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) v += L[i] * L[j] * H(i, j);
  EXPECT_NEAR(H(10, 10), v, 1e-12);
  double c3 = 0.0;  // its covariance with component 3
  for (int i = 1; i <= 6; ++i) c3 += L[i] * H(i, 3);
  EXPECT_NEAR(H(10, 3), c3, 1e-12);
}

TEST_F(ApproxAiCovs, SemiparametricEffectIsNoPartOfThePhenotype) {
  // as in the phenotypic matrix itself, the random part of a
  // semi-parametric covariable adds nothing to its error
  bivariate(0);
  model.semiprnd.alloc("semiprnd", 1, 1, 1);
  approxai_covs();
  EXPECT_NEAR(H(7, 7), H(1, 1), 1e-14);
  EXPECT_NEAR(H(8, 8), H(2, 2), 1e-14);
}

// An estimated component without any information (a zero row) has no
// sampling error, not one of 0: it is named as not separable, and the
// others keep theirs.
TEST_F(ApproxAiCovs, RankDeficientAiGivesZeroRows) {
  bivariate(0);
  estimates.covnames.alloc("covnames", 1, estimates.nsigz, "COVS");
  auto a = ai6();
  for (int k = 0; k < 6; ++k) a[2][k] = a[k][2] = 0.0;  // no information on e22
  set_ai(a);
  approxai_covs();
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(H(3, k), 0.0);
  EXPECT_GT(H(1, 1), 0.0);
  EXPECT_FALSE(separable(3));
  for (int p : {1, 2, 4, 5, 6}) EXPECT_TRUE(separable(p)) << p;
  EXPECT_EQ(inseparable_components().size(), 1u);
}

// A residual covariance held at zero (e12, position 2) is not estimated:
// the sampling covariances are the inverse of the block of the other five
// components, whether the AI matrix comes from memory or from a file that
// still holds its row, and the held one has none.
TEST_F(ApproxAiCovs, HeldComponentTakesNoPartInTheInverse) {
  const std::vector<int> freed = {1, 3, 4, 5, 6};
  auto check = [&](const char* route) {
    ASSERT_TRUE(runresults.serrors) << route;
    const auto a = ai6();
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(H(2, k), 0.0) << route;
    for (int i : freed)
      for (int j : freed) {
        double s = 0.0;
        for (int k : freed) s += H(i, k) * a[k - 1][j - 1];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-5) << route << ": " << i << " " << j;
      }
  };
  bivariate(0);
  estimates.nrparm1 = 3;
  residualvars.fixres.alloc("fixres", 1, 3, 0);
  residualvars.fixres(2) = 1;
  approxai_covs();
  check("memory");

  options.readaipars = true;
  write_file("BestPoint", "-100.5 6 0\n2 0 3\n1 0.5 2\n");
  write_avinfo_covs("-100.5", 21);
  approxai_covs();
  check("file");
}

TEST_F(ApproxAiCovs, SecondCallReplacesTheResults) {
  bivariate(0);
  auto r = run([] {
    approxai_covs();
    approxai_covs();
  });
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(runresults.serrors);
  EXPECT_EQ(derivs.hess2.hi1(), 9);
}

TEST_F(ApproxAiCovs, InvalidUserPositionStops) {
  bivariate(1);
  usrdefcovs.icovadd(0, 1) = 1;
  usrdefcovs.icovadd(1, 1) = 11;  // beyond nsigz = 10
  auto r = run([] { approxai_covs(); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows(" invalid no. in definition of add. cov"));
}

TEST_F(ApproxAiCovs, ReadAiFileOfTheBestPoint) {
  bivariate(0);
  derivs.devl2.dealloc();
  options.readaipars = true;
  write_file("BestPoint", "-100.5 6 0\n2 0.5 3\n1 0.5 2\n");
  write_avinfo_covs("-100.5", 21);
  approxai_covs();
  ASSERT_TRUE(runresults.serrors);
  auto a = ai6();
  double s = 0.0;
  for (int k = 1; k <= 6; ++k) s += H(2, k) * a[k - 1][1];
  EXPECT_NEAR(s, 1.0, 1e-5);  // six digits in the file
}

TEST_F(ApproxAiCovs, StaleOrShortAiFileGivesNoSamplingErrors) {
  bivariate(0);
  options.readaipars = true;
  write_file("BestPoint", "-100.5 6 0\n2 0.5 3\n1 0.5 2\n");
  write_avinfo_covs("-100.2", 21);  // another point
  auto r = run([] { approxai_covs(); });
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(runresults.serrors);
  EXPECT_TRUE(r.shows("Approximation of sampling covariances failed"));
  EXPECT_TRUE(r.shows("-> discrepancy in log L too big -100.5 -100.2"));

  write_avinfo_covs("-100.5", 20);  // one element line short
  r = run([] { approxai_covs(); });
  EXPECT_FALSE(runresults.serrors);
  EXPECT_TRUE(r.shows("-> error reading the elements of file \"AvInfoCovs\"")) << r.screen;
  EXPECT_TRUE(r.shows("-> element 21 of 21 not read")) << r.screen;

  write_avinfo_covs("-100.5", 21);  // an element no information matrix holds
  {
    std::string t = slurp("AvInfoCovs");
    t.replace(t.find(" 1 2 "), t.find('\n', t.find(" 1 2 ")) - t.find(" 1 2 "), " 1 2 2e100");
    write_file("AvInfoCovs", t);
  }
  r = run([] { approxai_covs(); });
  EXPECT_FALSE(runresults.serrors);
  EXPECT_TRUE(r.shows("-> element 2 of 21 beyond +-1E+100")) << r.screen;

  write_file("AvInfoCovs", "");  // as a run stopped while writing it leaves it
  r = run([] { approxai_covs(); });
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(runresults.serrors);
  EXPECT_TRUE(r.shows("-> file \"AvInfoCovs\" is empty")) << r.screen;

  std::remove("AvInfoCovs");
  r = run([] { approxai_covs(); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("AvInfoCovs"));
}

TEST_F(ApproxAiCovs, CorrelatedPairKeepsTheVectorLayout) {
  // direct and maternal effects for both traits: order 4 > nq = 2
  numbers.nq = 2, numbers.krand = 1, numbers.mfit = 4, numbers.mrand = 1;
  model.anal_type = 2;
  model.rr_resteps = 1;
  model.kkfit.alloc("kkfit", 0, 1, 2);
  model.kkfit(1) = 4;
  model.krfit.alloc("krfit", 0, 1, 2);
  model.krfit(1) = 4;
  model.diagonal.alloc("diagonal", 0, 1, 0);
  model.ksigam.alloc("ksigam", 1, 3, 1);
  model.nnq.alloc("nnq", 1, 1, 2);
  model.nnq2.alloc("nnq2", 1, 1, 2);
  model.kqrun.alloc("kqrun", 1, 4, 0, 3, 0);
  model.kqrun(1, 1) = 1, model.kqrun(2, 1) = 2, model.kqrun(3, 1) = 1, model.kqrun(4, 1) = 2;
  estimates.nparm = estimates.nsigs = 13;
  estimates.nsigz = 13 + 10;
  std::vector<std::vector<double>> id(13, std::vector<double>(13, 0.0));
  for (int i = 0; i < 13; ++i) id[i][i] = 1.0;
  set_ai(id);
  approxai_covs();
  ASSERT_TRUE(runresults.serrors);
  const int k = 2;  // the phenotypic matrix
  // positions follow the covariance vector: (1,1) (1,2) (1,3) (1,4) (2,2) ...
  EXPECT_EQ(derivs.cov2vec(1, 1, k), 14);
  EXPECT_EQ(derivs.cov2vec(2, 1, k), 15);
  EXPECT_EQ(derivs.cov2vec(2, 2, k), 18);
  // P11 = e11 + d11 + m11 + cov(d1, m1); P12 = e12 + d12 + m12 + (cov(d1, m2) + cov(d2, m1)) / 2
  EXPECT_NEAR(H(14, 14), 4.0, 1e-14);
  EXPECT_NEAR(H(15, 15), 3.5, 1e-14);
  EXPECT_NEAR(H(18, 18), 4.0, 1e-14);
  EXPECT_EQ(H(16, 16), 0.0);  // beyond the traits
}

// ---- reduced-rank fits: the parameter scale ------------------------------------

class ApproxAiParScale : public ApproxAiCovs {
 protected:
  // Residual of order 2 (Cholesky, log diagonals) and a random effect of
  // order 2 fitted at rank 1: parameters L11 L21 L22 of the residual and
  // L11 L21 of the effect, in the pivot order 1 2.
  void SetUp() override {
    ApproxAiCovs::SetUp();
    numbers.nq = 2, numbers.krand = 1, numbers.mfit = 2, numbers.mrand = 1;
    model.anal_type = 2;
    model.rr_resteps = 1;
    model.kkfit.alloc("kkfit", 0, 1, 2);
    model.krfit.alloc("krfit", 0, 1, 2);
    model.krfit(1) = 1;
    model.diagonal.alloc("diagonal", 0, 1, 0);
    model.ksigam.alloc("ksigam", 1, 3, 0);
    model.kqrun.alloc("kqrun", 1, 4, 0, 3, 0);
    model.kqrun(1, 1) = 1, model.kqrun(2, 1) = 2;
    model.krandom.alloc("krandom", 0, 1, "");
    model.krandom(0) = "Residual", model.krandom(1) = "group";
    estimates.nparm = 5;
    estimates.nsigs = 6;
    estimates.nsigz = 9;
    estimates.para_form.alloc("paraform", 0, 1, ParForm::Cholesky);
    estimates.logdiagonals.alloc("logdiags", 0, 1, 1);
    estimates.index.alloc("index", 1, 2, 0, 1, 0);
    for (int k = 0; k <= 1; ++k) estimates.index(1, k) = 1, estimates.index(2, k) = 2;
    estimates.parvec.alloc("parvec", 1, 5, 0.0);
    estimates.parlogs.alloc("parlogs", 1, 5, 0);
    const double p[5] = {std::log(1.4), 0.3, std::log(0.9), std::log(1.1), -0.6};
    for (int i = 1; i <= 5; ++i) estimates.parvec(i) = p[i - 1];
    estimates.parlogs(1) = estimates.parlogs(3) = estimates.parlogs(4) = 1;
    options.principal = true;
  }
  // The six components from the parameters, written out independently.
  static std::vector<double> sigma(const std::vector<double>& t) {
    const double r11 = std::exp(t[0]), r21 = t[1], r22 = std::exp(t[2]);
    const double a11 = std::exp(t[3]), a21 = t[4];
    return {r11 * r11, r11 * r21, r21 * r21 + r22 * r22, a11 * a11, a11 * a21, a21 * a21};
  }
  static void write_parms(const std::string& like, int nlines,
                          const std::string& forms = " \nCholesky T  1  2\nCholesky T  1  2\n") {
    std::string s = " " + like + " 5\n";
    const double d[5] = {4, 2, 5, 1, 3};
    int k = 0;
    for (int i = 1; i <= 5; ++i)
      for (int j = i; j <= 5; ++j)
        if (++k <= nlines) s += " " + std::to_string(i) + " " + std::to_string(j) + " " + std::to_string(i == j ? d[i - 1] : 0.0) + "\n";
    write_file("AvInfoParms", s + forms);
  }
};

TEST_F(ApproxAiParScale, DeltaMethodMatchesNumericalJacobian) {
  write_file("BestPoint", "-50.25 5 0\n1.96 0.42 0.9\n1.21 -0.66 0.36\n");
  write_parms("-50.25", 15);
  auto r = run([] { approxai_covs(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_TRUE(runresults.serrors);
  // J H J' with H = diag(1/4, 1/2, 1/5, 1, 1/3), J by central differences
  std::vector<double> t(5);
  for (int i = 0; i < 5; ++i) t[i] = estimates.parvec(i + 1);
  const double hinv[5] = {0.25, 0.5, 0.2, 1.0, 1.0 / 3.0};
  std::vector<std::vector<double>> J(6, std::vector<double>(5));
  for (int k = 0; k < 5; ++k) {
    auto tp = t, tm = t;
    tp[k] += 1e-6, tm[k] -= 1e-6;
    auto sp = sigma(tp), sm = sigma(tm);
    for (int c = 0; c < 6; ++c) J[c][k] = (sp[c] - sm[c]) / 2e-6;
  }
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 6; ++b) {
      double v = 0.0;
      for (int k = 0; k < 5; ++k) v += J[a][k] * hinv[k] * J[b][k];
      EXPECT_NEAR(H(a + 1, b + 1), v, 1e-7) << a << " " << b;
    }
  // what the file holds: sampling covariances, no information matrix
  const std::string covs = slurp("AvInfoCovs");
  EXPECT_EQ(covs.substr(0, covs.find('\n')),
            "#  Sampling covariances of the covariance components (the inverse AI matrix carried from the parameters)");
}

TEST_F(ApproxAiParScale, ShortParameterFileGivesNoSamplingErrors) {
  write_file("BestPoint", "-50.25 5 0\n1.96 0.42 0.9\n1.21 -0.66 0.36\n");
  write_parms("-50.25", 9);
  auto r = run([] { approxai_covs(); });
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(runresults.serrors);
  EXPECT_TRUE(r.shows("\"AvInfoParms\""));

  write_parms("-49.0", 15);
  r = run([] { approxai_covs(); });
  EXPECT_FALSE(runresults.serrors);
  EXPECT_TRUE(r.shows("-> discrepancy in log L too big -50.25 -49"));

  // the forms say what the parameters are: without them, or with a pivot
  // order that is no order of the rows, there is nothing to carry over
  struct Damaged {
    const char* forms;
    const char* says;
  };
  for (const Damaged& d : {Damaged{" \n", "-> no forms and pivot orders of the matrices after the elements of file \"AvInfoParms\""},
                           Damaged{" \nCholesky T  1  2\nCholesky T  2  2\n", "-> the pivot order of the matrix of \"group\" in file \"AvInfoParms\" is no order of its rows"},
                           Damaged{" \nCholesky T  0  2\nCholesky T  1  2\n", "-> the pivot order of the residual matrix in file"}}) {
    write_parms("-50.25", 15, d.forms);
    r = run([] { approxai_covs(); });
    EXPECT_FALSE(r.stopped);
    EXPECT_FALSE(runresults.serrors) << d.forms;
    EXPECT_TRUE(r.shows(d.says)) << r.screen;
  }
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// Directions of no information of factor elements carried to the
// components they form: l1 = 2, l2 = 1 of a matrix of rank 1 (components
// l1^2, l1 l2, l2^2), d = 3 of a variance beside it (d^2), and a
// parameter that forms none.  v = J w entry by entry; a component moved by
// less than 1e-4 of its scale for a step of one unit of the parameters is
// not moved, and a direction that moves none is dropped.
TEST(CarryNullDirections, MovesOfTheComponentsAlongEachDirection) {
  const std::vector<std::vector<std::pair<int, double>>> jac = {
      {}, {{1, 4.0}}, {{1, 1.0}, {2, 2.0}}, {{2, 2.0}}, {{3, 6.0}}};
  const std::vector<double> punit = {0, 2, 1, 3, 1}, cscale = {0, 4, 2, 1, 9};
  struct Case {
    std::vector<double> w;
    std::vector<std::vector<double>> want;
  };
  const Case cases[] = {
      // the ridge: the rank-1 matrix's variances against the other one
      {{2, -1, -4.0 / 3, 0}, {{8, 0, -2, -8}}},
      // the fourth parameter forms no component
      {{0, 0, 0, 1}, {}},
      // a move of l1 however small beside it is a move (what is rounding
      // in a direction ai_null_directions has cleared already)
      {{1e-6, 0, 0, 1}, {{4e-6, 1e-6, 0, 0}}},
      {{1e-6, 0, 0, 0}, {{4e-6, 1e-6, 0, 0}}},

  };
  for (const Case& c : cases) {
    const auto got = carry_null_directions({c.w}, jac, punit, cscale);
    ASSERT_EQ(got.size(), c.want.size()) << c.w[0] << " " << c.w[3];
    for (std::size_t k = 0; k < got.size(); ++k)
      for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(got[k][i], c.want[k][i]) << i;
  }
}

// The same at a variance near 0 and at a factor on the boundary: l = 2
// (component l^2) beside d^2 with d = 0.01 held as its logarithm t
// (d d^2/dt = 2 d^2 = 2e-4, unit 1), and m1^2 + m2^2 with m1 = 1, m2 =
// 1e-6.  Along the ridge l moves by 1e-4 and t by -2: l^2 and d^2 move by
// 4e-4 and -4e-4, of the same size whatever the units of the direction's
// entries, so that their sum is separable.  A direction of m2 alone
// leaves m1^2 + m2^2 still: 2 m2 per standard deviation 1 of its row is
// below 1e-4 of its scale 1.
TEST(CarryNullDirections, ARidgeAtAVarianceNearZeroAndAFactorOnTheBoundary) {
  const std::vector<std::vector<std::pair<int, double>>> jac = {{}, {{1, 4.0}}, {{2, 2e-4}}, {{3, 2.0}, {4, 2e-6}}};
  const std::vector<double> punit = {0, 2, 1, 1, 1}, cscale = {0, 4, 1e-4, 1};
  const auto got = carry_null_directions({{1e-4, -2.0, 0, 0}}, jac, punit, cscale);
  ASSERT_EQ(got.size(), 1u);
  const std::vector<double> want = {4e-4, -4e-4, 0};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[0][i], want[i], 1e-15) << i;
  EXPECT_TRUE(carry_null_directions({{0, 0, 0, 1}}, jac, punit, cscale).empty());
}

}  // namespace
}  // namespace zl
