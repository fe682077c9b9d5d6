// The curve files of random regression with a correlated direct-social
// pair (tests/cases/social_pair_rr: 216 pigs in 54 pens of 1 to 6, weighed
// at 80, 120 or 160 days): each effect of the pair has its own column and
// the phenotype adds the residual, the direct and one social variance.
// The numbers are checked against the covariance functions of the pair's
// matrix in "BestPoint" (normalised Legendre polynomials in closed form),
// and against the model with the two effects in matrices of their own at
// a zero covariance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"

namespace fs = std::filesystem;

namespace {

using zl_e2e::best_point;
using zl_e2e::legendre;
using zl_e2e::numbers_of_line;
using zl_e2e::run_case_files;
using zl_e2e::slurp;

// The numbers of the last line of f that holds text.
std::vector<double> numbers_after(const fs::path& f, const std::string& text) {
  std::ifstream in(f);
  std::string hit;
  for (std::string s; std::getline(in, s);)
    if (s.find(text) != std::string::npos) hit = s.substr(s.find(text) + text.size());
  std::istringstream ls(hit);
  std::vector<double> v;
  for (double x; ls >> x;) v.push_back(x);
  return v;
}

// Age t on the Legendre scale of the data (80 to 160).
double phi(int k, double t) { return legendre(k, (t - 120.0) / 40.0); }

// phi(a)' K phi(b) for a half-stored 2 x 2 matrix (k11, k12, k22).
double cf2(const double* k, double a, double b) {
  return phi(0, a) * phi(0, b) * k[0] + (phi(0, a) * phi(1, b) + phi(1, a) * phi(0, b)) * k[1] +
         phi(1, a) * phi(1, b) * k[2];
}

const double kAges[] = {80, 120, 160};

}  // namespace

// The estimated pair of order 1: the direct column is K11/2, the social
// K22/2 (the Legendre polynomial of order 0 is sqrt(1/2)), each with the
// sampling error of its coefficient's variance halved, and the phenotype
// adds them to the residual; the ratios follow.
TEST(SocialPairCurves, EstimatedPairWritesBothEffects) {
  const fs::path w = fs::current_path() / "social-pair-rr";
  ASSERT_EQ(run_case_files("social_pair_rr", w, "--batch pair"), 0) << slurp(w / "stdout.txt");
  EXPECT_EQ(slurp(w / "stdout.txt").find("not implemented"), std::string::npos);
  double logl = 0;
  const std::vector<double> b = best_point(w, logl);  // residual, K11, K12, K22
  ASSERT_EQ(b.size(), 4u);
  EXPECT_LT(b[2], 0.0);  // a covariance of its own, not held at zero
  const double d = b[1] / 2, s = b[3] / 2, ph = b[0] + d + s;
  const std::vector<double> sd = numbers_after(w / "SumEstimates.out", "COVS A 1 1");
  const std::vector<double> ss = numbers_after(w / "SumEstimates.out", "COVS A 2 2");
  ASSERT_EQ(sd.size(), 2u);
  ASSERT_EQ(ss.size(), 2u);
  for (int v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    // level, age, direct and s.e., social and s.e., phenotype and s.e.
    const std::vector<double> r = numbers_of_line(w / "RanRegVariances.dat", v + 1);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[1], kAges[v - 1]);
    EXPECT_NEAR(r[2], d, 5e-6 * d);
    EXPECT_NEAR(r[3], sd[1] / 2, 1e-5 * sd[1]);
    EXPECT_NEAR(r[4], s, 5e-6 * s);
    EXPECT_NEAR(r[5], ss[1] / 2, 1e-5 * ss[1]);
    EXPECT_NEAR(r[6], ph, 5e-6 * ph);
    const std::vector<double> q = numbers_of_line(w / "RanRegVarRatios.dat", v + 1);
    ASSERT_EQ(q.size(), 6u);
    EXPECT_NEAR(q[2], d / ph, 5.01e-4);
    EXPECT_NEAR(q[4], s / ph, 5.01e-4);
  }
  // one coefficient each: the correlations of the effects are 1, that of
  // the phenotype between two ages the genetic share of either
  const std::vector<double> c = numbers_of_line(w / "RanRegCorrels.dat", 4);
  ASSERT_EQ(c.size(), 8u);
  EXPECT_NEAR(c[2], 1.0, 1e-12);
  EXPECT_NEAR(c[4], 1.0, 1e-12);
  EXPECT_NEAR(c[6], (d + s) / ph, 5.01e-4);
}

// The pair of order 2 fixed at direct and social blocks without a
// covariance is the model with the two in matrices of their own: the same
// log L and residual, and the same three files, whose variances and
// correlations are the blocks' covariance functions.
TEST(SocialPairCurves, FixedPairEqualsSeparateMatrices) {
  const double kd[] = {24, 3, 6}, ks[] = {5, -1, 2};
  std::vector<fs::path> dirs;
  std::vector<double> res, logls;
  for (const char* par : {"fixed_pair", "fixed_separate"}) {
    const fs::path w = fs::current_path() / (std::string("social-") + par);
    ASSERT_EQ(run_case_files("social_pair_rr", w, std::string("--batch ") + par), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> b = best_point(w, logl);
    ASSERT_FALSE(b.empty());
    res.push_back(b[0]);
    logls.push_back(logl);
    dirs.push_back(w);
  }
  EXPECT_NEAR(logls[0], logls[1], 1e-6);
  EXPECT_NEAR(res[0], res[1], 1e-6 * res[0]);

  for (const fs::path& w : dirs) {
    SCOPED_TRACE(w.filename().string());
    for (int v = 1; v <= 3; ++v) {
      const double t = kAges[v - 1], d = cf2(kd, t, t), s = cf2(ks, t, t);
      const std::vector<double> r = numbers_of_line(w / "RanRegVariances.dat", v + 1);
      ASSERT_EQ(r.size(), 8u);
      EXPECT_NEAR(r[2], d, 5e-6 * d) << t;
      EXPECT_NEAR(r[4], s, 5e-6 * s) << t;
      EXPECT_NEAR(r[6], res[0] + d + s, 5e-6 * (res[0] + d + s)) << t;
      // correlations with age 80 (the first block)
      const std::vector<double> c = numbers_of_line(w / "RanRegCorrels.dat", v + 2);
      ASSERT_EQ(c.size(), 8u);
      EXPECT_NEAR(c[2], cf2(kd, 80, t) / std::sqrt(cf2(kd, 80, 80) * d), 5.01e-4) << t;
      EXPECT_NEAR(c[4], cf2(ks, 80, t) / std::sqrt(cf2(ks, 80, 80) * s), 5.01e-4) << t;
    }
  }
  // the files of the two models agree number by number (the sampling
  // errors of the residual's share included)
  for (const char* f : {"RanRegVariances.dat", "RanRegVarRatios.dat", "RanRegCorrels.dat"}) {
    const std::string a = slurp(dirs[0] / f), b = slurp(dirs[1] / f);
    std::istringstream ia(a), ib(b);
    std::vector<double> x, y;
    std::string tok;
    while (ia >> tok) x.push_back(std::atof(tok.c_str()));
    while (ib >> tok) y.push_back(std::atof(tok.c_str()));
    ASSERT_EQ(x.size(), y.size()) << f;
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 2e-5 * (1 + std::fabs(x[i]))) << f << " " << i;
  }
}

// A pair that is no direct-social one (a direct and a maternal effect)
// adds a covariance to the phenotypic variance that the files do not
// hold: none of them is written, and the run says so.
TEST(SocialPairCurves, MaternalPairWritesNoCurveFiles) {
  const fs::path w = fs::current_path() / "rr-pair-no-curves";
  ASSERT_EQ(run_case_files("rr_pair_simulated", w, "--batch --aireml1 run"), 0) << slurp(w / "stdout.txt");
  const std::string out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("\"RanRegVariances.dat\", \"RanRegVarRatios.dat\" and \"RanRegCorrels.dat\" not written:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("the correlated random effects \"animal+dam\" add their covariance"), std::string::npos);
  for (const char* f : {"RanRegVariances.dat", "RanRegVarRatios.dat", "RanRegCorrels.dat"})
    EXPECT_FALSE(fs::exists(w / f)) << f;
}
