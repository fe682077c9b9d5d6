// Sampling with one trait of a bivariate model in other units.  Trait 2
// in units c has its variances times c^2 and its covariances times c; a
// factor element of its row (pivoted Cholesky of the matrix) is times c,
// a log diagonal moves by ln c, and the AI matrices take the inverse
// factors.  With the same seeds the samples of the rescaled model are then
// the samples of the first, rescaled, and both are normal around the
// estimates with the inverse of the parameter-scale AI matrix as their
// covariance matrix: the moments of the factor elements worked out from
// the samples are checked against that inverse, formed here.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "sim_run.h"
#include "test_matrices.h"

namespace zl::testing {

// (a namespace of its own: the tests of a folder share one unity file)
namespace sample_units {

const std::string kPar =
    "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\ngrp 50\ny1\nTR2 trno\nanimal\ngrp 50\ny2\nEND\n"
    "MODEL\nSUB animal 1 2\nRAN grp IDE 1 2\nTR y1 1\nTR y2 2\nEND\n"
    "VARIANCE grp 2\n  20 3 10\nVARIANCE residual 2\n  40 5 30\n";

// Residual [[40, 5], [5, 30]] and grp [[20, 3], [3, 10]]; the
// covariance-scale AI matrix of a real analysis of two traits, and the
// parameter-scale ones J' A J of each form at this point.
const double kEstimate[6] = {40, 5, 30, 20, 3, 10};
const char* kCovs =
    "-851.8175757\n1 1 0.04323403277\n1 2 -0.04141575224\n1 3 0.009970948036\n1 4 0.008035724152\n"
    "1 5 -0.01082895564\n1 6 0.003648279798\n2 2 0.1531124729\n2 3 -0.06432117658\n2 4 -0.01082895564\n"
    "2 5 0.04805114994\n2 6 -0.02746047791\n3 3 0.1039191672\n3 4 0.003648279798\n3 5 -0.02746047791\n"
    "3 6 0.05167352072\n4 4 0.04821434491\n4 5 -0.06497373386\n4 6 0.02188967879\n5 5 0.2883068996\n"
    "5 6 -0.1647628674\n6 6 0.3100411243\n";

struct Form {
  const char* line;  // the form line of both matrices
  int first;         // trait (0, 1) pivoted first
  bool logs;         // log diagonals
  const char* elements;
};
const Form kForms[] = {
    {"Variance F  1  2", 0, false,
     "1 1 6.18482549407\n1 2 -2.42868032472\n1 3 0.815942802855\n1 4 0.766162361539\n1 5 -0.409904641456\n"
     "1 6 0.151042365597\n2 2 5.0978733022\n2 3 -2.62855290907\n2 4 -0.386246241007\n2 5 1.04152306617\n"
     "2 6 -0.568445373287\n3 3 12.2105021464\n3 4 0.154034441366\n3 5 -0.579705999537\n3 6 3.46193307133\n"
     "4 4 3.20720089108\n4 5 -1.61963909076\n4 6 0.526965079515\n5 5 4.34705760692\n5 6 -1.9832241088\n"
     "6 6 11.8435709486\n"},
    {"Cholesky T  2  1", 1, true,
     "1 1 339.344107754\n1 2 -16.2307475713\n1 3 30.6422861425\n1 4 55.0400582908\n1 5 -4.13790899988\n"
     "1 6 6.29352676911\n2 2 3.90917258523\n2 3 -11.5862233359\n2 4 -2.14467996612\n2 5 0.685048082921\n"
     "2 6 -1.70530433881\n3 3 265.288828892\n3 4 3.17083377476\n3 5 -1.4881335772\n3 6 24.0455652377\n"
     "4 4 106.839667712\n4 5 -7.22458136191\n4 6 9.27772469398\n5 5 2.27695583132\n5 6 -4.35421552408\n"
     "6 6 70.3563006587\n"},
};

std::string num(double x) {
  std::ostringstream s;
  s.precision(17);
  s << x;
  return s.str();
}

// The element lines of text (i j value) with each value divided by
// unit[i] unit[j].
std::string scaled(const std::string& text, const std::vector<double>& unit) {
  std::istringstream in(text);
  std::string out;
  int i = 0, j = 0;
  double v = 0.0;
  while (in >> i >> j >> v) out += std::to_string(i) + ' ' + std::to_string(j) + ' ' + num(v / (unit[i - 1] * unit[j - 1])) + '\n';
  return out;
}

// The three factor elements of a 2 x 2 matrix s (11, 12, 22) in the
// form's pivot order, with its log diagonals.
std::vector<double> factor(const double* s, const Form& f) {
  const double m[2][2] = {{s[0], s[1]}, {s[1], s[2]}};
  const int a = f.first, b = 1 - f.first;
  const double l11 = std::sqrt(m[a][a]), l21 = m[b][a] / l11, l22 = std::sqrt(m[b][b] - l21 * l21);
  return {f.logs ? std::log(l11) : l11, l21, f.logs ? std::log(l22) : l22};
}

struct Units {
  std::vector<double> component;  // the six components
  std::vector<double> parameter;  // the six factor elements (1 for a log diagonal)
};
Units units_of(double c, const Form& f) {
  Units u;
  u.component = {1, c, c * c, 1, c, c * c};
  // the elements of the first column lie in the pivoted rows: the second
  // row of a factor pivoted on trait 1 first is trait 2's, and vice versa
  const double l11 = f.first == 1 ? c : 1.0, l21 = f.first == 0 ? c : 1.0;
  const double l22 = f.first == 0 ? c : 1.0;
  for (int m = 0; m < 2; ++m) {
    u.parameter.push_back(f.logs ? 1.0 : l11);
    u.parameter.push_back(l21);
    u.parameter.push_back(f.logs ? 1.0 : l22);
  }
  return u;
}

// A line of the parameter section marked "* " or "**": the variance over
// the samples departs from the inverse AI matrix.
bool parameter_marked(const std::string& summary) {
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(" CHOL ", 0) == 0 && line.find('*') != std::string::npos) return true;
  return false;
}

ProgramRun sample_in_units(const Form& f, double c, int n, const std::string& special = "") {
  const Units u = units_of(c, f);
  std::string best = "-851.8175757 6 200\n";
  for (int k = 0; k < 6; ++k) best += num(kEstimate[k] * u.component[static_cast<std::size_t>(k)]) + (k % 3 == 2 ? "\n" : " ");
  const std::string parms = "-851.8175757 6\n" + scaled(f.elements, u.parameter) + " \n" + f.line + "\n" + f.line + "\n";
  const std::string covs = "-851.8175757\n" + scaled(std::string(kCovs).substr(13), u.component);
  auto dir = fresh_dir("sample-units", {{"run.par", kPar + special},
                                        {"d.dat", "1 1 1 10\n2 1 1 20\n"},
                                        {"BestPoint", best},
                                        {"AvInfoCovs", covs},
                                        {"AvInfoParms", parms},
                                        {"RandomSeeds", "1234567890 123456789\n"}});
  return run_program(dir, "--sample" + std::to_string(n) + " --batch run");
}

}  // namespace sample_units

TEST(SampleAiUnits, ARescaledTraitGivesTheRescaledSamples) {
  using namespace sample_units;
  const int n = 20000;
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.line);
    // units 1: the factor elements of every sample against the normal
    // distribution around the estimates with the inverse AI matrix
    ProgramRun r = sample_in_units(f, 1.0, n);
    ASSERT_EQ(r.status, 0) << r.screen;
    const auto one = table(r.file("CovSamples_ALL.dat"));
    ASSERT_EQ(one.size(), static_cast<std::size_t>(n));
    testing_spd::Dense ai(6);
    {
      std::istringstream in(f.elements);
      int i = 0, j = 0;
      double v = 0.0;
      while (in >> i >> j >> v) ai(i - 1, j - 1) = ai(j - 1, i - 1) = v;
    }
    const testing_spd::Dense q = testing_spd::dense_inverse(ai);
    std::vector<double> est = factor(kEstimate, f), e2 = factor(kEstimate + 3, f);
    est.insert(est.end(), e2.begin(), e2.end());
    std::vector<double> sum(6, 0.0);
    std::vector<std::vector<double>> cross(6, std::vector<double>(6, 0.0));
    for (const auto& row : one) {
      ASSERT_EQ(row.size(), 6u);
      std::vector<double> t = factor(row.data(), f), t2 = factor(row.data() + 3, f);
      t.insert(t.end(), t2.begin(), t2.end());
      for (int a = 0; a < 6; ++a) {
        const double da = t[static_cast<std::size_t>(a)] - est[static_cast<std::size_t>(a)];
        sum[static_cast<std::size_t>(a)] += da;
        for (int b = 0; b < 6; ++b) cross[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] += da * (t[static_cast<std::size_t>(b)] - est[static_cast<std::size_t>(b)]);
      }
    }
    std::vector<double> var(6);
    for (int a = 0; a < 6; ++a) {
      const auto ua = static_cast<std::size_t>(a);
      var[ua] = (cross[ua][ua] - sum[ua] * sum[ua] / n) / (n - 1);
      EXPECT_NEAR(sum[ua] / n, 0.0, 5.0 * std::sqrt(q(a, a) / n)) << "mean of parameter " << a + 1;
      EXPECT_NEAR(var[ua], q(a, a), 5.0 * q(a, a) * std::sqrt(2.0 / (n - 1))) << "variance of parameter " << a + 1;
    }
    for (int a = 0; a < 6; ++a)
      for (int b = a + 1; b < 6; ++b) {
        const auto ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
        const double rho = q(a, b) / std::sqrt(q(a, a) * q(b, b));
        const double got = (cross[ua][ub] - sum[ua] * sum[ub] / n) / (n - 1) / std::sqrt(var[ua] * var[ub]);
        EXPECT_NEAR(got, rho, 5.0 * (1.0 - rho * rho) / std::sqrt(static_cast<double>(n))) << a + 1 << ", " << b + 1;
      }

    // units 1e-2 to 1e3: the same samples, rescaled, to 1e-6 of their
    // size or their spread, without a raised pivot or a marked line, and
    // the warning of an overparameterised model as in units 1 (a trait in
    // large units is no component without information, nor one in small
    // units a sign of too many parameters)
    std::vector<double> sd(6, 0.0);
    for (int k = 0; k < 6; ++k) {
      double s = 0.0, ss = 0.0;
      for (const auto& row : one) s += row[static_cast<std::size_t>(k)], ss += row[static_cast<std::size_t>(k)] * row[static_cast<std::size_t>(k)];
      sd[static_cast<std::size_t>(k)] = std::sqrt((ss - s * s / n) / (n - 1));
    }
    EXPECT_FALSE(parameter_marked(r.file("SumSampleAI.out")));
    EXPECT_FALSE(r.shows("not of full rank")) << r.screen;
    for (double c : {1e-2, 1e-4, 1e2, 1e3}) {
      SCOPED_TRACE("units " + num(c));
      ProgramRun rc = sample_in_units(f, c, n);
      ASSERT_EQ(rc.status, 0) << rc.screen;
      EXPECT_FALSE(rc.shows("small pivot")) << rc.screen;
      EXPECT_FALSE(rc.shows("not of full rank")) << rc.screen;
      EXPECT_EQ(rc.shows("overparameterised"), r.shows("overparameterised")) << rc.screen;
      EXPECT_FALSE(parameter_marked(rc.file("SumSampleAI.out")));
      const auto rows = table(rc.file("CovSamples_ALL.dat"));
      ASSERT_EQ(rows.size(), one.size());
      const Units u = units_of(c, f);
      double worst = 0.0;
      for (std::size_t s = 0; s < rows.size(); ++s)
        for (std::size_t k = 0; k < 6; ++k) {
          const double want = one[s][k] * u.component[k];
          worst = std::max(worst, std::fabs(rows[s][k] - want) / (std::fabs(want) + sd[k] * u.component[k]));
        }
      EXPECT_LT(worst, 1e-6);
    }
  }
}

}  // namespace zl::testing

namespace zl::testing {

// The covariance route: the components of "grp" drawn from the normal
// distribution with the inverse of the covariance-scale AI matrix (its
// block of "grp") as covariance matrix, checked against that inverse
// formed here; in other units the same samples, rescaled.  (An absolute
// pivot tolerance of 1e-4 in the inverse left trait 2's components of a
// trait in units 1e2 out: their samples all kept the estimates.)
TEST(SampleAiUnits, CovarianceRouteInOtherUnits) {
  using namespace sample_units;
  const int n = 20000;
  const std::string covar = "SPECIAL\nSAMPLEAI grp COVAR\nEND\n";
  ProgramRun r = sample_in_units(sample_units::kForms[0], 1.0, n, covar);
  ASSERT_EQ(r.status, 0) << r.screen;
  const auto one = table(r.file("CovSamples_grp.dat"));
  ASSERT_EQ(one.size(), static_cast<std::size_t>(n));

  // units 1: means and variances of the three components of "grp"
  testing_spd::Dense ai(6);
  {
    std::istringstream in(std::string(sample_units::kCovs).substr(13));
    int i = 0, j = 0;
    double v = 0.0;
    while (in >> i >> j >> v) ai(i - 1, j - 1) = ai(j - 1, i - 1) = v;
  }
  const testing_spd::Dense q = testing_spd::dense_inverse(ai);
  std::vector<double> sd(3);
  for (int k = 0; k < 3; ++k) {
    double s = 0.0, ss = 0.0;
    for (const auto& row : one) {
      ASSERT_EQ(row.size(), 3u);
      const double d = row[static_cast<std::size_t>(k)] - sample_units::kEstimate[3 + k];
      s += d;
      ss += d * d;
    }
    const double c = q(3 + k, 3 + k), var = (ss - s * s / n) / (n - 1);
    EXPECT_NEAR(s / n, 0.0, 5.0 * std::sqrt(c / n)) << "mean of component " << k + 1;
    EXPECT_NEAR(var, c, 5.0 * c * std::sqrt(2.0 / (n - 1))) << "variance of component " << k + 1;
    sd[static_cast<std::size_t>(k)] = std::sqrt(var);
  }

  // other units: the same samples, rescaled
  for (double c : {1e-2, 1e2, 1e3}) {
    SCOPED_TRACE("units " + num(c));
    ProgramRun rc = sample_in_units(sample_units::kForms[0], c, n, covar);
    ASSERT_EQ(rc.status, 0) << rc.screen;
    EXPECT_FALSE(rc.shows("not of full rank")) << rc.screen;
    const auto rows = table(rc.file("CovSamples_grp.dat"));
    ASSERT_EQ(rows.size(), one.size());
    const double unit[3] = {1.0, c, c * c};
    double worst = 0.0;
    for (std::size_t s = 0; s < rows.size(); ++s)
      for (std::size_t k = 0; k < 3; ++k) {
        const double want = one[s][k] * unit[k];
        worst = std::max(worst, std::fabs(rows[s][k] - want) / (std::fabs(want) + sd[k] * unit[k]));
      }
    EXPECT_LT(worst, 1e-6);
  }
}

}  // namespace zl::testing
