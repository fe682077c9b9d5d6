// The sampling run from the inverse average information matrix: the
// readers of the AI files, the factor and the running moments as kernels,
// and whole runs of the real program against the moments of the normal
// approximation worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "io/textin.h"
#include "io/units.h"
#include "sim_run.h"
#include "simulation/sampleai.h"

namespace zl::testing {

namespace {

// Residual 40 and animal 20 at log L -1234.5; the AI matrix on the
// covariance scale [[9, 1], [1, 4]] / 35, whose inverse is [[4, -1], [-1, 9]];
// on the Cholesky scale (L = sqrt(sigma2)) J' A J with J = diag(2L).
const char* kPar =
    "ANALYSIS UNI\nDATA d.dat\n  animal\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  RAN animal NRM\n  TRAIT y\nEND\n"
    "VARIANCE animal 1\n  20\nVARIANCE residual 1\n  40\n";
const char* kCovs = "-1234.5\n1 1 0.25714285714285714\n1 2 0.028571428571428571\n2 2 0.11428571428571428\n";
const char* kParms =
    "-1234.5 2\n1 1 41.1428571\n1 2 3.23248814\n2 2 9.14285714\n \nVariance F  1\nVariance F  1\n";

std::filesystem::path sample_case(const std::string& name, const std::string& covs = kCovs,
                                  const std::string& par = kPar) {
  return fresh_dir(name, {{"run.par", par},
                          {"d.dat", "1 10\n2 12\n"},
                          {"p.ped", "1 0 0\n2 0 0\n"},
                          {"BestPoint", "-1234.5 2 500\n40\n20\n"},
                          {"AvInfoCovs", covs},
                          {"AvInfoParms", kParms},
                          {"RandomSeeds", "1234567890 123456789\n"}});
}

// The number in a summary line (by its name) in the column of letter A..E.
double column(const std::string& summary, const std::string& name, int col) {
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line))
    if (line.find(name) == 1) {
      std::istringstream ls(line.substr(15));
      double v[6] = {};
      for (double& x : v) ls >> x;
      return v[col];  // v[0] is the running number
    }
  return NAN;
}

// A two-trait model (grp and residual, 2 x 2 each) whose residual starts
// and ends at resid (three values of the upper triangle), with AI files of
// information info (1e4 unless given) on each of its six parameters
// (covariance scale info / 100) and the given form line of each matrix in
// "AvInfoParms".
std::filesystem::path two_trait_case(const std::string& name, const std::string& resid, const std::string& forms,
                                     std::vector<double> info = std::vector<double>(6, 1e4)) {
  const std::string par =
      "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\ngrp 50\ny1\nTR2 trno\nanimal\ngrp 50\ny2\nEND\n"
      "MODEL\nSUB animal 1 2\nRAN grp IDE 1 2\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE grp 2\n  20 3 10\nVARIANCE residual 2\n  " + resid + "\n";
  std::ostringstream parms, covs;
  parms << "-50.0 6\n";
  covs << "-50.0\n";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) {
      const double d = info[static_cast<std::size_t>(i - 1)];
      parms << i << ' ' << j << ' ' << (i == j ? d : 0.0) << '\n';
      covs << i << ' ' << j << ' ' << (i == j ? d / 100.0 : 0.0) << '\n';
    }
  parms << " \n" << forms;
  return fresh_dir(name, {{"run.par", par},
                          {"d.dat", "1 1 1 10\n2 1 1 20\n"},
                          {"BestPoint", "-50.0 6 200\n" + resid + "\n20 3 10\n"},
                          {"AvInfoCovs", covs.str()},
                          {"AvInfoParms", parms.str()},
                          {"RandomSeeds", "1234567890 123456789\n"}});
}

}  // namespace

class SampleAiKernels : public DataTest {};

TEST_F(SampleAiKernels, MomentsOverSamples) {
  // three vectors: means (2, 3), covariances with divisor 2
  const double x[3][2] = {{1, 2}, {2, 4}, {3, 3}};
  double bar[2] = {}, var[3] = {};
  for (const auto& v : x) accumreps(2, v, bar, var);
  empirical(2, 3, bar, var);
  EXPECT_DOUBLE_EQ(bar[0], 2.0);
  EXPECT_DOUBLE_EQ(bar[1], 3.0);
  EXPECT_NEAR(var[0], 1.0, 1e-14);   // (1 + 0 + 1) / 2
  EXPECT_NEAR(var[1], 0.5, 1e-14);   // (1*1 + 0*1 + 1*0) / 2
  EXPECT_NEAR(var[2], 1.0, 1e-14);   // (1 + 1 + 0) / 2
}

TEST_F(SampleAiKernels, FactorWithPivotFloor) {
  // [[4, 2], [2, 5]]: L = [[2, 0], [1, 2]]
  std::vector<double> a = {4, 2, 2, 5};
  EXPECT_TRUE(sampling_factor(2, a.data()).empty());
  EXPECT_DOUBLE_EQ(a[0], 2.0);
  EXPECT_DOUBLE_EQ(a[1], 1.0);
  EXPECT_DOUBLE_EQ(a[2], 0.0);
  EXPECT_DOUBLE_EQ(a[3], 2.0);
  // a small variance is no small pivot: the floor is relative to it
  std::vector<double> b = {1e-4, 0, 0, 1e-12};
  EXPECT_TRUE(sampling_factor(2, b.data()).empty());
  EXPECT_DOUBLE_EQ(b[0], 1e-2);
  EXPECT_DOUBLE_EQ(b[3], 1e-6);
  // [[1, r], [r, 1]], r = 0.99999: the second pivot 1 - r^2 = 2e-5 is
  // raised to 1e-4 of its variance (L L' is the matrix plus 8e-5 on that
  // diagonal); the same matrix with the second value in units 1e-3 gives
  // the same factor with its second row in those units
  const double r = 0.99999;
  for (double u : {1.0, 1e-3}) {
    std::vector<double> c = {1, r * u, r * u, u * u};
    const std::vector<RaisedPivot> raised = sampling_factor(2, c.data());
    ASSERT_EQ(raised.size(), 1u) << u;
    EXPECT_EQ(raised[0].row, 2);
    EXPECT_NEAR(raised[0].raised, 1e-4 * u * u, 1e-18 * u * u);
    EXPECT_DOUBLE_EQ(c[0], 1.0);
    EXPECT_NEAR(c[1], r * u, 1e-15 * u);
    EXPECT_NEAR(c[3], 1e-2 * u, 1e-12 * u);
  }
  // a value without information (its row 0: not estimated) is not drawn:
  // [[4, 0, 2], [0, 0, 0], [2, 0, 5]] keeps column 2 at 0
  std::vector<double> c = {4, 0, 2, 0, 0, 0, 2, 0, 5};
  EXPECT_TRUE(sampling_factor(3, c.data()).empty());
  EXPECT_EQ(c[4], 0.0);
  EXPECT_EQ(c[5], 0.0);
  EXPECT_DOUBLE_EQ(c[2], 1.0);
  EXPECT_DOUBLE_EQ(c[8], 2.0);
}

// The test of truncated samples gives the same answer in any units of the
// traits: a variance not positive, or a correlation matrix with an
// eigenvalue below the floor, fails it.
TEST_F(SampleAiKernels, DefiniteOnOwnScale) {
  struct Case {
    std::vector<double> half;  // order 2
    bool sound;
  };
  const std::vector<Case> cases = {
      {{40, 5, 30}, true},
      {{40, 34.6, 30}, true},     // correlation 0.99882: eigenvalues 1.99882 and 0.00118
      {{40, 34.64, 30}, false},   // correlation 0.99997: smallest eigenvalue 3e-5
      {{40, 40, 30}, false},      // indefinite
      {{-1, 0, 30}, false},       // a negative variance
      {{40, 0, 0}, false},        // a zero variance
  };
  for (const Case& c : cases)
    for (double u : {1.0, 1e-2, 1e-4}) {
      const std::vector<double> h = {c.half[0], c.half[1] * u, c.half[2] * u * u};
      EXPECT_EQ(definite_on_own_scale(h.data(), 2, 1e-4), c.sound) << c.half[1] << " in units " << u;
    }
}

TEST_F(SampleAiKernels, HeadWithOrWithoutCountLine) {
  // the count from the element lines, or from a line after a "#" line;
  // element rows and columns are not compared with their places
  write_file("plain", "-10.5\n1 1 2.0\n1 2 0.5\n\n2 2 3.0\n \nVariance F  1\n");
  write_file("hashed", "# written by hand\n-10.5 2\n1 1 2.0\n9 9 0.5\n2 2 3.0\n");
  for (const char* f : {"plain", "hashed"}) {
    ASSERT_TRUE(open_input(io::kAvInfoIn, f));
    const AiHead h = ai_head(io::kAvInfoIn);
    EXPECT_TRUE(h.ok) << f;
    EXPECT_EQ(h.logl, -10.5) << f;
    EXPECT_EQ(h.count, 2) << f;
    double a[3] = {};
    std::int64_t bi = 0, bj = 0;
    EXPECT_EQ(ai_elements(io::kAvInfoIn, 2, a, bi, bj), AiRead::Ok) << f;
    EXPECT_EQ(a[0], 2.0);
    EXPECT_EQ(a[1], 0.5);
    EXPECT_EQ(a[2], 3.0);
    close_input(io::kAvInfoIn);
  }
  // a short list names the element it missed
  write_file("short", "-10.5\n1 1 2.0\n1 2 0.5\n");
  ASSERT_TRUE(open_input(io::kAvInfoIn, "short"));
  ai_head(io::kAvInfoIn);
  double a[3] = {};
  std::int64_t bi = 0, bj = 0;
  EXPECT_EQ(ai_elements(io::kAvInfoIn, 2, a, bi, bj), AiRead::NotElement);
  EXPECT_EQ(bi, 2);
  EXPECT_EQ(bj, 2);
  close_input(io::kAvInfoIn);
  // an element beyond 1e100 in magnitude is no information; 1e100 is
  write_file("large", "-10.5\n1 1 1e100\n1 2 -1.5e100\n2 2 3.0\n");
  ASSERT_TRUE(open_input(io::kAvInfoIn, "large"));
  ai_head(io::kAvInfoIn);
  EXPECT_EQ(ai_elements(io::kAvInfoIn, 2, a, bi, bj), AiRead::OutOfRange);
  EXPECT_EQ(bi, 1);
  EXPECT_EQ(bj, 2);
  EXPECT_EQ(a[1], -1.5e100);
  close_input(io::kAvInfoIn);
}

TEST(SampleAiRun, CholeskyScaleSamplesOfBothMatrices) {
  ProgramRun r = run_program(sample_case("sample-all"), "--sample20000 --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(r.shows("\"Seed\" values used for random no. generator = 1234567890 123456789"));

  // sigma2 = L^2 with L normal around sqrt(sigma2): mean sigma2 + var(L),
  // variance 4 sigma2 var(L) + 2 var(L)^2; var(L) = 0.025 and 0.1125
  const auto rows = table(r.file("CovSamples_ALL.dat"));
  ASSERT_EQ(rows.size(), 20000u);
  double s[2] = {}, ss[3] = {};
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    s[0] += row[0];
    s[1] += row[1];
    ss[0] += row[0] * row[0];
    ss[1] += row[0] * row[1];
    ss[2] += row[1] * row[1];
  }
  const double n = 20000.0, m0 = s[0] / n, m1 = s[1] / n;
  EXPECT_NEAR(m0, 40.025, 0.06);
  EXPECT_NEAR(m1, 20.1125, 0.09);
  EXPECT_NEAR((ss[0] - n * m0 * m0) / (n - 1), 4.00125, 0.16);
  EXPECT_NEAR((ss[2] - n * m1 * m1) / (n - 1), 9.0253, 0.36);
  // the covariance of L_e^2 and L_a^2: 4 L_e L_a cov(L_e, L_a), with
  // cov(L_e, L_a) = -1 / (4 sqrt(800))
  EXPECT_NEAR((ss[1] - n * m0 * m1) / (n - 1), -1.0, 0.17);

  // column C: the inverse information on both scales
  const std::string sum = r.file("SumSampleAI.out");
  EXPECT_NEAR(column(sum, "CHOL Z 1 1", 3), 0.025, 1e-7);
  EXPECT_NEAR(column(sum, "CHOL A 1 1", 3), 0.1125, 1e-6);
  EXPECT_NEAR(column(sum, "COVS Z 1 1", 3), 4.0, 1e-6);
  EXPECT_NEAR(column(sum, "COVS A 1 1", 3), 9.0, 1e-6);
  EXPECT_NEAR(column(sum, "COVS Z 1 1", 1), 40.0, 1e-9);
  EXPECT_TRUE(r.shows("No. of samples written out       = 20000"));
}

TEST(SampleAiRun, ParametersInThePivotOrderOfTheInformationMatrix) {
  // residual [[40, 5], [5, 30]] whose analysis pivoted on trait 2 first:
  // the parameters are those of [[30, 5], [5, 40]], L11 = sqrt(30),
  // L21 = 5 / sqrt(30), L22 = sqrt(40 - 25 / 30); the largest diagonal
  // would have put trait 1 first
  auto dir = two_trait_case("sample-order", "40 5 30", "Variance F  2  1\nVariance F  1  2\n");
  ProgramRun r = run_program(dir, "--sample400 --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  const std::string sum = r.file("SumSampleAI.out");
  EXPECT_NEAR(column(sum, "CHOL Z 1 1", 1), std::sqrt(30.0), 1e-6);
  EXPECT_NEAR(column(sum, "CHOL Z 1 2", 1), 5.0 / std::sqrt(30.0), 1e-6);
  EXPECT_NEAR(column(sum, "CHOL Z 2 2", 1), std::sqrt(40.0 - 25.0 / 30.0), 1e-6);
  EXPECT_TRUE(r.shows(" Ordering of pivots:  2  1"));
  // the samples are the matrices around the estimates, not permuted
  EXPECT_NEAR(column(sum, "COVS Z 1 1", 2), 40.0, 0.1);
  EXPECT_NEAR(column(sum, "COVS Z 2 2", 2), 30.0, 0.1);
  EXPECT_NEAR(column(sum, "COVS A 1 1", 2), 20.0, 0.1);
}

TEST(SampleAiRun, CentredOnTheEstimatesWhenAPivotIsSmall) {
  // residual [[1, 0.99], [0.99, 0.98015]] with log diagonals: its second
  // pivot is 0.98015 - 0.99^2 = 5e-5, below the floor of starting values,
  // which must not move the centre: ln L11 = 0, L21 = 0.99 and
  // ln L22 = ln(5e-5) / 2.  Each parameter has sampling variance 1e-4, so
  // the residual variance 2 averages 0.98015 + 1e-4 + 5e-5 (e^2e-4 - 1);
  // a pivot raised to 0.005 would put it near 0.9852.
  auto dir = two_trait_case("sample-small-pivot", "1 0.99 0.98015", "Variance T  1  2\nVariance F  1  2\n");
  ProgramRun r = run_program(dir, "--sample2000 --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  const std::string sum = r.file("SumSampleAI.out");
  EXPECT_NEAR(column(sum, "CHOL Z 1 1", 1), 0.0, 1e-6);
  EXPECT_NEAR(column(sum, "CHOL Z 1 2", 1), 0.99, 1e-6);
  EXPECT_NEAR(column(sum, "CHOL Z 2 2", 1), 0.5 * std::log(5e-5), 1e-5);
  EXPECT_NEAR(column(sum, "CHOL Z 2 2", 2), 0.5 * std::log(5e-5), 0.002);
  EXPECT_NEAR(column(sum, "COVS Z 2 2", 2), 0.98025, 0.0015);
  EXPECT_FALSE(r.shows("Continuing setting this pivot")) << r.screen;
}

// A residual covariance the analysis held at zero has a row of 0 in the
// AI files: the condition number is that of the parameters estimated,
// 4e4 / 5e3 on the diagonal, not infinite, and the summary names the one
// held.
TEST(SampleAiRun, ConditionNumberOfTheParametersEstimated) {
  auto dir = two_trait_case("sample-held-row", "40 0 30", "Variance F  1  2\nVariance F  1  2\n",
                            {1e4, 0.0, 4e4, 2e4, 5e3, 1e4});
  ProgramRun r = run_program(dir, "--sample20 --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  const std::string sum = r.file("SumSampleAI.out");
  auto value = [&](const std::string& label) {
    const auto at = sum.find(label);
    return at == std::string::npos ? NAN : std::strtod(sum.c_str() + at + label.size(), nullptr);
  };
  EXPECT_NEAR(value("Condition no. of AI matrix (pars) ="), 8.0, 1e-9) << sum;
  EXPECT_NEAR(value("... smallest eigenvalue           ="), 5e3, 1e-6);
  EXPECT_NEAR(value("... of the parameters estimated   ="), 5.0, 0.0);
  EXPECT_NEAR(value("... held (not estimated, rows of 0 in the AI matrix) ="), 1.0, 0.0);
  EXPECT_NE(sum.find("\n   CHOL Z 1 2\n"), std::string::npos) << sum;
  EXPECT_EQ(sum.find("Infinity"), std::string::npos);
}

TEST(SampleAiRun, RefusedInputs) {
  // the AI matrix of another analysis
  std::string covs = kCovs;
  covs.replace(0, 7, "-1234.49");
  ProgramRun r = run_program(sample_case("sample-mismatch", covs), "--sample20 --batch run");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("Mismatch in likelihood values!"));
  EXPECT_FALSE(r.has("CovSamples_ALL.dat"));

  // fewer than two samples: the variances over samples would divide by
  // zero; the option's value is refused as it is read
  r = run_program(sample_case("sample-one"), "--sample1 --batch run");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("\"--sample\" : value \"1\" out of range")) << r.screen;
  EXPECT_EQ(r.file("RandomSeeds"), "1234567890 123456789\n");

  // a SAMPLEAI name that is no matrix
  std::string par = std::string(kPar) + "SPECIAL\nSAMPLEAI TRUNC\nEND\n";
  r = run_program(sample_case("sample-noname", kCovs, par), "--sample20 --batch run");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows(" Name not found amongst random effects!")) << r.screen;
}

TEST(SampleAiRun, DamagedAiFilesStopBeforeAnySample) {
  // files cut short or left empty by a run stopped while writing them, and
  // matrices that are no information matrix: each stops naming its file
  // and what is wrong, before a sample is drawn or the seeds are used
  struct Case {
    const char* file;
    const char* text;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {"AvInfoCovs", "", {"Some error reading from \"AvInfoCovs\"", " ... the file is empty"}},
      {"AvInfoCovs", "# head\n-1234.5 2\n1 1 0.25714285714285714\n1 2 0.028571428571428571\n2 2",
       {"Some error reading from \"AvInfoCovs\"", " ... trying to read element 2 2", " ... the file ends there: it is cut short"}},
      {"AvInfoCovs", "-1234.5\n1 1 0.25714285714285714\n1 2 0.0285",
       {"No. of covariance components disagree!", " ... its element lines stop inside the matrix: the file is cut short"}},
      {"AvInfoParms", "-1234.5 2\n1 1 41.1428571\n1 2 3.23",
       {"SampleAI: no. of parameters disagree!", " ... its element lines stop inside the matrix: the file is cut short"}},
      // eigenvalues 0.6 and -0.4
      {"AvInfoCovs", "-1234.5\n1 1 0.1\n1 2 0.5\n2 2 0.1\n",
       {"Average information matrix in \"AvInfoCovs\" is not positive definite", " ... negative pivots           = 1  of 2"}},
      {"AvInfoCovs", "-1234.5\n1 1 0.25714285714285714\n1 2 0.028571428571428571\n2 2 -2147483648\n",
       {"Average information matrix in \"AvInfoCovs\" is not positive definite"}},
      // a pivot order that is no order of the matrix's rows
      {"AvInfoParms", "-1234.5 2\n1 1 41.1428571\n1 2 3.23248814\n2 2 9.14285714\n \nVariance F  0\nVariance F  1\n",
       {"  ... the pivot order of the residual matrix is no order of its 1 rows",
        "  ... one more iterate (run options -c --aireml1) writes the file anew"}},
      // the files are named as the runs write them
      {"AvInfoParms", "-1234.49 2\n1 1 41.1428571\n1 2 3.23248814\n2 2 9.14285714\n \nVariance F  1\nVariance F  1\n",
       {"SampleAI: Mismatch in likelihood values!", " ... from \"AvInfoParms\" -1234.49"}},
      {"AvInfoParms", "-1234.5 2\n1 1 41.1428571\n1 2 3.23248814\n2 2 9.14285714\n",
       {"Error reading add. information for --sample from \"AvInfoParms\""}},
      {"AvInfoParms", "-1234.5 3\n1 1 1\n1 2 0\n1 3 0\n2 2 1\n2 3 0\n3 3 1\n",
       {"  ... value from \"AvInfoParms\"        = 3", "  ... value worked out from .par file = 2"}},
      {"AvInfoCovs", "-1234.5\n1 1 0.25714285714285714\n1 2 0.0285\n2 2 0.1\n3 3 0.1\n",
       {" ... from \"AvInfoCovs\"         = 3", " ... from parameter file/model = 2"}},
      // eigenvalues 41.35 and -9.35: no information on any scale
      {"AvInfoParms", "-1234.5 2\n1 1 41.1428571\n1 2 3.23248814\n2 2 -9.14285714\n \nVariance F  1\nVariance F  1\n",
       {"Average information matrix in \"AvInfoParms\" is not positive definite", " ... smallest eigenvalue       = -9.3497977"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    auto dir = sample_case("sample-damaged");
    testing_files::write_file((dir / c.file).string(), c.text);
    ProgramRun r = run_program(dir, "--sample20 --batch run");
    EXPECT_EQ(r.status, 1) << r.screen;
    for (const char* s : c.says) EXPECT_TRUE(r.shows(s)) << s << "\n" << r.screen;
    EXPECT_FALSE(r.has("CovSamples_ALL.dat"));
    EXPECT_FALSE(r.has("SumSampleAI.out"));
    EXPECT_EQ(r.file("RandomSeeds"), "1234567890 123456789\n");
  }
}

TEST(SampleAiRun, TruncatedCovarianceRouteGivesUp) {
  // every draw of the animal variance lies near -1 (sampling variance
  // 1e-4): each has a negative eigenvalue, and the 51st rejection in a row
  // ends the run
  std::string par = std::string(kPar) + "SPECIAL\nSAMPLEAI animal TRUNC COVAR\nEND\n";
  auto dir = sample_case("sample-trunc", "-1234.5\n1 1 1\n1 2 0\n2 2 10000\n", par);
  testing_files::write_file((dir / "BestPoint").string(), "-1234.5 2 500\n40\n-1\n");
  ProgramRun r = run_program(dir, "--sample20 --batch run");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("> 50 attempt to generate a (single) valid sample")) << r.screen;
  EXPECT_TRUE(r.shows("... no. of samples drawn successfully so far  0"));

  // the same route on the estimate 20 samples the one matrix
  testing_files::write_file((dir / "BestPoint").string(), "-1234.5 2 500\n40\n20\n");
  testing_files::write_file((dir / "RandomSeeds").string(), "1234567890 123456789\n");
  r = run_program(dir, "--sample200 --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  const auto rows = table(r.file("CovSamples_animal.dat"));
  ASSERT_EQ(rows.size(), 200u);
  for (const auto& row : rows) EXPECT_GE(row[0], 1e-4);
}

// A run that stops before its first sample leaves the samples of the run
// before as they were: when its seeds cannot be written ("RandomSeeds" a
// folder), and when every draw of the first sample is rejected.
TEST(SampleAiRun, StopBeforeSamplingKeepsTheEarlierSamples) {
  const std::string earlier = " 1.5\n 2.5\n";
  const std::string trunc = std::string(kPar) + "SPECIAL\nSAMPLEAI animal TRUNC COVAR\nEND\n";
  struct Case {
    const char* name;
    std::string par;
    const char* best;
    bool seeds_folder;
    const char* says;
  };
  for (const Case& c : {Case{"sample-seeds-folder", trunc, "-1234.5 2 500\n40\n20\n", true,
                             "ERROR writing file \"RandomSeeds\" - Is a directory"},
                        Case{"sample-first-rejected", trunc, "-1234.5 2 500\n40\n-1\n", false,
                             "... no. of samples drawn successfully so far  0"}}) {
    SCOPED_TRACE(c.name);
    auto dir = sample_case(c.name, "-1234.5\n1 1 1\n1 2 0\n2 2 10000\n", c.par);
    testing_files::write_file((dir / "BestPoint").string(), c.best);
    testing_files::write_file((dir / "CovSamples_animal.dat").string(), earlier);
    if (c.seeds_folder) {
      std::filesystem::remove(dir / "RandomSeeds");
      std::filesystem::create_directory(dir / "RandomSeeds");
    }
    ProgramRun r = run_program(dir, "--sample20 --batch run");
    EXPECT_EQ(r.status, 1) << r.screen;
    EXPECT_TRUE(r.shows(c.says)) << r.screen;
    EXPECT_EQ(r.file("CovSamples_animal.dat"), earlier);
  }
}

}  // namespace zl::testing
