// The iterative solution run on the cases tests/cases/solvit_*: every
// solution the run writes against the mixed model equations of the case
// built and solved densely in the test, for conjugate gradients and
// Gauss-Seidel, with and without "--donly", for one and two traits; the
// models of other cases against the direct BLUP run, and "--ampair" on a
// social model against dense BLUP.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dense_reml.h"

namespace {

using zl_e2e::case_dir;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
using zl_e2e::spd_solve;
namespace fs = std::filesystem;

// ---- dense algebra ----------------------------------------------------------

// The inverse of a small dense matrix (order n, by columns).
Mat inverse(const Mat& a, int n) {
  Mat b(a.size(), 0.0);
  for (int j = 0; j < n; ++j) {
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);
    e[static_cast<std::size_t>(j)] = 1.0;
    std::vector<double> x = spd_solve(a, e);
    for (int i = 0; i < n; ++i) b[i + static_cast<std::size_t>(j) * n] = x[static_cast<std::size_t>(i)];
  }
  return b;
}

// The relationship inverse of a case's pedigree (animals 1..N in order).
Mat nrm_inverse(const std::string& name, int& N) {
  const Mat a = zl_e2e::nrm(case_dir(name) / "p.ped", N);
  return inverse(a, N);
}

// Mixed model equations by adding blocks: c (order n, by columns) and r.
struct Mme {
  int n = 0;
  Mat c;
  std::vector<double> r;
  explicit Mme(int order) : n(order), c(static_cast<std::size_t>(order) * order, 0.0), r(order, 0.0) {}
  double& at(int i, int j) { return c[i + static_cast<std::size_t>(j) * n]; }
  // adds W' R^-1 W and W' R^-1 y for the records of one animal: column
  // lists of the design (one equation per record and effect), the records'
  // inverse residual matrix rinv (by columns) and their values y.
  void records(const std::vector<std::vector<int>>& cols, const Mat& rinv, const std::vector<double>& y) {
    const std::size_t m = y.size();
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = 0; b < m; ++b) {
        const double w = rinv[a + b * m];
        for (int i : cols[a]) {
          r[static_cast<std::size_t>(i)] += w * y[b];
          for (int j : cols[b]) at(i, j) += w;
        }
      }
  }
};

// ---- the program's files ------------------------------------------------------

std::vector<std::string> words(const std::string& line) {
  std::istringstream ls(line);
  std::vector<std::string> w;
  for (std::string t; ls >> t;) w.push_back(t);
  return w;
}
std::vector<std::string> lines(const fs::path& f) {
  std::ifstream in(f);
  std::vector<std::string> l;
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}

// The solutions of a random-effect file in order, after its header line
// (the fourth word of a level's first line, the third of its further
// lines).
std::vector<double> random_solutions(const fs::path& f) {
  std::vector<double> v;
  const auto ls = lines(f);
  for (std::size_t i = 1; i < ls.size(); ++i) {
    const auto w = words(ls[i]);
    if (w.size() >= 4 && ls[i].substr(6, 14).find_first_not_of(' ') != std::string::npos)
      v.push_back(std::stod(w[3]));
    else if (w.size() >= 3)
      v.push_back(std::stod(w[2]));
  }
  return v;
}

// The solutions of the fixed-effect levels of "FixSolutions.out" in order
// (the lines "n name code level solution ...").
std::vector<double> fixed_solutions(const fs::path& f) {
  std::vector<double> v;
  for (const auto& l : lines(f)) {
    const auto w = words(l);
    if (w.size() >= 6 && w[1] == "sex") v.push_back(std::stod(w[4]));
  }
  return v;
}

// The number after "text" on the screen output.
int screen_int(const std::string& out, const std::string& text) {
  const auto p = out.find(text);
  if (p == std::string::npos) return -1;
  return std::atoi(out.c_str() + p + text.size());
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " #" << i + 1;
}

// ---- the univariate case: sex 1..2, animals 1..8 -------------------------------

// Reference: the equations of "solvit_animal8", y centred on its mean.
std::vector<double> univariate_reference() {
  int N = 0;
  const Mat ainv = nrm_inverse("solvit_animal8", N);
  const auto recs = rows_of(case_dir("solvit_animal8") / "d.dat");
  double mean = 0.0;
  for (const auto& r : recs) mean += r[2] / recs.size();
  Mme m(2 + N);
  for (const auto& r : recs) {
    const int a = static_cast<int>(r[0]), s = static_cast<int>(r[1]);
    m.records({{s - 1, 1 + a}}, {1.0 / 40.0}, {r[2] - mean});
  }
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) m.at(2 + i, 2 + j) += ainv[i + static_cast<std::size_t>(j) * N] / 20.0;
  return spd_solve(m.c, m.r);
}

struct RunCase {
  const char* args;
  bool gauss;
};

class SolvitRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(SolvitRun, UnivariateAgainstDenseSolve) {
  const RunCase rc = GetParam();
  const fs::path work = fs::current_path() / "solvit-uni";
  ASSERT_EQ(run_case_files("solvit_animal8", work, std::string("--batch ") + rc.args + " run"), 0)
      << slurp(work / "stdout.txt");
  const std::vector<double> ref = univariate_reference();
  expect_near_all(fixed_solutions(work / "FixSolutions.out"), {ref[0], ref[1]}, 1e-5, "sex");
  expect_near_all(random_solutions(work / "RnSoln_animal.dat"), std::vector<double>(ref.begin() + 2, ref.end()),
                  1e-5, "animal");
  const std::string out = slurp(work / "stdout.txt");
  if (rc.gauss) {
    const int it = screen_int(out, "No. of Gauss-Seidel iterations =");
    EXPECT_GT(it, 0);
    EXPECT_EQ(it % 20, 0) << out;
  }
}

TEST_P(SolvitRun, TwoTraitsAgainstDenseSolve) {
  // reference: equations sex of trait 1 (1, 2) and of trait 2 (3, 4), then
  // animal a trait t at 4 + 2(a-1) + t; y centred on each trait's mean
  const RunCase rc = GetParam();
  int N = 0;
  const Mat ainv = nrm_inverse("solvit_two_traits", N);
  const auto recs = rows_of(case_dir("solvit_two_traits") / "d.dat");
  double mean[3] = {0, 0, 0}, count[3] = {0, 0, 0};
  for (const auto& r : recs) {
    mean[static_cast<int>(r[0])] += r[3];
    count[static_cast<int>(r[0])] += 1;
  }
  for (int t = 1; t <= 2; ++t) mean[t] /= count[t];
  const Mat R = {40, 10, 10, 30}, G = {20, 6, 6, 15};
  const Mat ginv = inverse(G, 2);
  Mme m(4 + 2 * N);
  for (int a = 1; a <= N; ++a) {
    std::vector<std::vector<int>> cols;
    std::vector<double> y;
    std::vector<int> traits;
    for (const auto& r : recs)
      if (static_cast<int>(r[1]) == a) {
        const int t = static_cast<int>(r[0]), s = static_cast<int>(r[2]);
        cols.push_back({2 * (t - 1) + s - 1, 4 + 2 * (a - 1) + t - 1});
        y.push_back(r[3] - mean[t]);
        traits.push_back(t);
      }
    if (y.empty()) continue;
    const int k = static_cast<int>(y.size());
    Mat rs(static_cast<std::size_t>(k) * k);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) rs[i + static_cast<std::size_t>(j) * k] = R[(traits[i] - 1) + 2 * (traits[j] - 1)];
    m.records(cols, inverse(rs, k), y);
  }
  for (int a = 0; a < N; ++a)
    for (int b = 0; b < N; ++b)
      for (int t = 0; t < 2; ++t)
        for (int u = 0; u < 2; ++u)
          m.at(4 + 2 * a + t, 4 + 2 * b + u) += ainv[a + static_cast<std::size_t>(b) * N] * ginv[t + 2 * u];
  const std::vector<double> ref = spd_solve(m.c, m.r);

  const fs::path work = fs::current_path() / "solvit-two";
  ASSERT_EQ(run_case_files("solvit_two_traits", work, std::string("--batch ") + rc.args + " run"), 0)
      << slurp(work / "stdout.txt");
  expect_near_all(fixed_solutions(work / "FixSolutions.out"), {ref[0], ref[1], ref[2], ref[3]}, 1e-5, "sex");
  expect_near_all(random_solutions(work / "RnSoln_animal.dat"), std::vector<double>(ref.begin() + 4, ref.end()),
                  1e-5, "animal");
}

INSTANTIATE_TEST_SUITE_P(Solvers, SolvitRun,
                         ::testing::Values(RunCase{"--solvit", false}, RunCase{"--solvitGS", true},
                                           RunCase{"--solvit --donly", false}, RunCase{"--solvitGS --donly", true}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           std::string name;
                           for (const char* c = info.param.args; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// Gauss-Seidel solves each block with its couplings: "--donly" is set
// aside (the two-trait blocks of a level are coupled, so without their
// couplings the sweep would solve other equations).
TEST(SolvitRunGauss, DiagonalsOnlyIsSetAside) {
  const fs::path work = fs::current_path() / "solvit-gsd";
  ASSERT_EQ(run_case_files("solvit_two_traits", work, "--batch --solvitGS --donly run"), 0);
  EXPECT_NE(slurp(work / "stdout.txt").find("\"--donly\" is not used"), std::string::npos);
}

// More pairs than the model's random effects can make, and the dense
// route, are refused before any equation is numbered, naming the option
// (on the model "--sweet1" takes).
TEST(SolvitRunSweet, RefusedNamingTheOption) {
  for (const char* args : {"--batch --solvit --sweet2 run", "--batch --solve --sweet1 run"}) {
    const fs::path work = fs::current_path() / "solvit-sweet-no";
    EXPECT_EQ(run_case_files("solvit_sweet_more", work, args), 1) << args;
    const std::string out = slurp(work / "stdout.txt");
    EXPECT_NE(out.find("un option \"--sweet"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(work / "recoded1.bin")) << args;
  }
}

// "--mmeout": one line per stored element and per diagonal; the element
// lines of the equations as the dense reference builds them (without
// centring).
TEST(SolvitRunMmeout, CoefficientFileHoldsTheEquations) {
  const fs::path work = fs::current_path() / "solvit-mme";
  ASSERT_EQ(run_case_files("solvit_mmeout", work, "--batch --mmeout --nocent run"), 0);
  const auto rows = rows_of(work / "MMECoeffMatrix.dat");
  ASSERT_EQ(rows.size(), 28u);
  int N = 0;
  const Mat ainv = nrm_inverse("solvit_mmeout", N);
  const auto recs = rows_of(case_dir("solvit_mmeout") / "d.dat");
  Mme m(2 + N);
  for (const auto& r : recs) m.records({{static_cast<int>(r[1]) - 1, 1 + static_cast<int>(r[0])}}, {1.0 / 40}, {r[2]});
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) m.at(2 + i, 2 + j) += ainv[i + static_cast<std::size_t>(j) * N] / 20.0;
  int nonzero = 0;
  for (int i = 0; i < m.n; ++i)
    for (int j = 0; j < i; ++j) nonzero += std::fabs(m.at(i, j)) > 1e-12;
  EXPECT_EQ(nonzero, 18);
  for (const auto& r : rows) {
    const int i = static_cast<int>(r[0]) - 1, j = static_cast<int>(r[1]) - 1;
    EXPECT_LE(j, i);
    EXPECT_NEAR(r[2], m.at(i, j), 1e-9) << i + 1 << " " << j + 1;
  }
  const auto eq = lines(work / "MMEEqNos+Solns.dat");
  const std::vector<double> x = spd_solve(m.c, m.r);
  ASSERT_EQ(eq.size(), 10u);
  for (std::size_t k = 0; k < eq.size(); ++k) {
    const auto w = words(eq[k]);
    ASSERT_EQ(w.size(), 7u) << eq[k];
    EXPECT_NEAR(std::stod(w[6]), x[k], 1e-5) << k + 1;
    EXPECT_NEAR(std::stod(w[5]), m.r[k], 1e-6) << k + 1;
  }
}

// ---- the models of other cases against the direct solution ------------------------

// The solutions of every random-effect file of a run, by file, identity
// and coefficient (the level's identity carried to its further lines).
std::map<std::string, double> solutions_by_identity(const fs::path& dir) {
  std::map<std::string, double> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("RnSoln_", 0) != 0) continue;
    std::string id;
    for (const auto& l : lines(e.path())) {
      if (l.size() < 39 || l.find("Run N") != std::string::npos) continue;
      if (l.substr(6, 14).find_first_not_of(' ') != std::string::npos) id = words(l.substr(6, 14))[0];
      out[f + " " + id + " " + words(l.substr(20, 3))[0]] = std::stod(l.substr(23, 16));
    }
  }
  return out;
}

struct OtherCase {
  const char* name;
  const char* par;
  const char* args;  // of the iterative run
};

class SolvitRunModels : public ::testing::TestWithParam<OtherCase> {};

// Genetic groups, a general inverse, weights, random regressions, a
// penalised B-spline covariable; "--ampair" on correlated pairs (two traits
// direct and maternal, a direct-maternal random regression, a direct-social
// pair), on the direct and social effects as two blocks (with a dilution
// factor too), on a random regression of two traits and on a PEQ effect,
// which an iterative run takes into the residuals as the direct run does;
// "--sweet1" on the model it takes, also beside a PEQ effect: the
// iterative solutions are those of the direct BLUP run on the same model
// (to the 6 digits written).  A run's first structure pass needs no
// "MaxNonZeros".
TEST_P(SolvitRunModels, SameAsDirectSolution) {
  const OtherCase c = GetParam();
  const fs::path it = fs::current_path() / "solvit-it", bl = fs::current_path() / "solvit-blup";
  ASSERT_EQ(run_case_files(c.name, it, std::string("--batch ") + c.args + " " + c.par), 0)
      << slurp(it / "stdout.txt");
  ASSERT_EQ(run_case_files(c.name, bl, std::string("--batch --blup ") + c.par), 0) << slurp(bl / "stdout.txt");
  const auto a = solutions_by_identity(it), b = solutions_by_identity(bl);
  ASSERT_FALSE(b.empty());
  for (const auto& [key, v] : b) {
    // the iterative run keeps animals without information (no pruning);
    // the direct run's animals are all among them
    ASSERT_TRUE(a.count(key)) << key;
    EXPECT_NEAR(a.at(key), v, 2e-5 * std::max(1.0, std::fabs(v))) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Solvers, SolvitRunModels,
                         ::testing::Values(OtherCase{"like_gengroups", "run", "--solvit"},
                                           OtherCase{"design_gin", "run", "--solvit"},
                                           OtherCase{"blup_six_animals_weighted", "run", "--solvit"},
                                           OtherCase{"rr_like1_ten_animals", "rr", "--solvit"},
                                           OtherCase{"rr_psp_covfile", "psp", "--solvit"},
                                           OtherCase{"muv_maternal", "run", "--solvit --ampair"},
                                           OtherCase{"rr_pair_ten_animals", "rr", "--ampair"},
                                           OtherCase{"social_pair_rr", "pair", "--ampair"},
                                           OtherCase{"social_pair_rr", "fixed_separate", "--ampair"},
                                           OtherCase{"social_dilution_wide", "pigs", "--ampair"},
                                           OtherCase{"manual_mrr", "measures", "--ampair"},
                                           OtherCase{"muv_repeated", "peq", "--ampair"},
                                           OtherCase{"muv_repeated", "peq", "--solvitGS"},
                                           OtherCase{"solvit_sweet_more", "run", "--solvit --sweet1"},
                                           OtherCase{"solvit_sweet_more", "peq", "--solvit --sweet1"}),
                         [](const ::testing::TestParamInfo<OtherCase>& info) {
                           std::string name = std::string(info.param.name) + "_" + info.param.par + "_";
                           for (const char* c = info.param.args; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// ---- a social model with --ampair against dense BLUP ------------------------------

// "--ampair" on the direct-social pair of tests/cases/social_pair_rr
// ("pair_diluted.par": coefficients of variances 10 and 2 and covariance
// 1.5, residual variance 20, the mates' effects diluted by (1/(n-1))^0.5
// in a pen of n recorded pigs).  Each effect is a Legendre regression of
// order 1, one coefficient with the basis value sqrt(1/2) at every age: a
// record takes its pig's direct coefficient and the social coefficients of
// the other pigs of its pen.  Fixed: sex and a regression on age.  BLUP
// of the coefficients u = (G0 x A) Z' P y, with P of V = sum of the
// parts (tests/e2e/dense_reml.h).
TEST(SolvitRunAmpair, SocialPairAgainstDenseBlup) {
  // set up: records animal soc sex pen age weight, each pig once
  const fs::path dir = case_dir("social_pair_rr");
  const auto recs = rows_of(dir / "pigs.dat");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "pigs.ped", N);
  const int n = static_cast<int>(recs.size());
  const double phi = std::sqrt(0.5), g11 = 10.0, g12 = 1.5, g22 = 2.0;
  std::map<int, int> pen_size;
  for (const auto& r : recs) ++pen_size[static_cast<int>(r[3])];
  std::vector<int> own(static_cast<std::size_t>(n));
  std::vector<std::vector<std::pair<int, double>>> mates(static_cast<std::size_t>(n));  // level, Z element
  zl_e2e::DenseReml d;
  d.n = n;
  d.p = 3;
  d.X.assign(static_cast<std::size_t>(n) * 3, 0.0);
  for (int i = 0; i < n; ++i) {
    const auto& r = recs[static_cast<std::size_t>(i)];
    own[static_cast<std::size_t>(i)] = static_cast<int>(r[0]) - 1;
    d.y.push_back(r[5]);
    d.X[i + static_cast<std::size_t>(n) * (static_cast<int>(r[2]) - 1)] = 1.0;
    d.X[i + static_cast<std::size_t>(n) * 2] = r[4];
    const int size = pen_size[static_cast<int>(r[3])];
    for (const auto& m : recs)
      if (m[3] == r[3] && m[1] != r[1])
        mates[static_cast<std::size_t>(i)].push_back({static_cast<int>(m[1]) - 1, phi * std::pow(1.0 / (size - 1), 0.5)});
  }
  auto a = [&](int k, int l) { return A[k + static_cast<std::size_t>(l) * N]; };
  Mat I(static_cast<std::size_t>(n) * n, 0.0), Kaa = I, Kas = I, Kss = I;
  for (int i = 0; i < n; ++i) {
    I[i + static_cast<std::size_t>(i) * n] = 1.0;
    for (int j = 0; j < n; ++j) {
      const std::size_t ij = i + static_cast<std::size_t>(j) * n;
      Kaa[ij] = phi * phi * a(own[i], own[j]);
      for (const auto& [m, z] : mates[static_cast<std::size_t>(j)]) Kas[ij] += phi * z * a(own[i], m);
      for (const auto& [m, z] : mates[static_cast<std::size_t>(i)]) {
        Kas[ij] += z * phi * a(m, own[j]);
        for (const auto& [l, w] : mates[static_cast<std::size_t>(j)]) Kss[ij] += z * w * a(m, l);
      }
    }
  }
  d.K = {I, Kaa, Kas, Kss};

  // compute: P y, then Z' P y and the solutions
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval({20.0, g11, g12, g22}, &g, &ai));
  std::vector<double> za(static_cast<std::size_t>(N), 0.0), zs = za;
  for (int i = 0; i < n; ++i) {
    const double py = d.Py[static_cast<std::size_t>(i)];
    za[static_cast<std::size_t>(own[i])] += phi * py;
    for (const auto& [m, z] : mates[static_cast<std::size_t>(i)]) zs[static_cast<std::size_t>(m)] += z * py;
  }
  std::map<std::string, double> want;
  for (int k = 0; k < N; ++k) {
    double u = 0.0, v = 0.0;
    for (int l = 0; l < N; ++l) {
      u += a(k, l) * (g11 * za[static_cast<std::size_t>(l)] + g12 * zs[static_cast<std::size_t>(l)]);
      v += a(k, l) * (g12 * za[static_cast<std::size_t>(l)] + g22 * zs[static_cast<std::size_t>(l)]);
    }
    want[std::to_string(k + 1) + " 1"] = u;
    want[std::to_string(k + 1) + " 2"] = v;
  }

  // check: every level of the pair's file, its direct and social line
  const fs::path work = fs::current_path() / "solvit-ampair-social";
  ASSERT_EQ(run_case_files("social_pair_rr", work, "--batch --ampair pair_diluted"), 0) << slurp(work / "stdout.txt");
  std::map<std::string, double> got;
  for (const auto& [key, v] : solutions_by_identity(work)) got[key.substr(key.find(' ') + 1)] = v;
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, v] : want) {
    ASSERT_TRUE(got.count(key)) << key;
    EXPECT_NEAR(got.at(key), v, 2e-5 * std::max(1.0, std::fabs(v))) << key;
  }
}

// ---- the capacity file between routes --------------------------------------------

// "MaxNonZeros" sizes the next run of the route that wrote it: after
// "--ampair" on the random regression of a correlated pair, "--solvit" in
// the same folder does not take the paired count (another route's
// equations may hold more elements) but finds its own, also when the
// paired count is far too small for it, and the next "--solvit" takes the
// count it wrote; the solutions are those of a run in a clean folder.
TEST(SolvitRunCapacity, FileServesTheRouteThatWroteIt) {
  const fs::path work = fs::current_path() / "solvit-capacity", clean = fs::current_path() / "solvit-capacity-clean";
  auto again = [&work](const std::string& args) {
    const std::string cmd = "cd '" + work.string() + "' && '" + ZELMOR_EXE + "' --batch " + args +
                            " rr > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  ASSERT_EQ(run_case_files("rr_pair_ten_animals", work, "--batch --ampair rr"), 0) << slurp(work / "stdout.txt");
  auto file = lines(work / "MaxNonZeros");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1], " --solvit --ampair");
  const long paired = std::stol(file[0]);
  EXPECT_GT(paired, 0);
  ASSERT_EQ(run_case_files("rr_pair_ten_animals", clean, "--batch --solvit rr"), 0) << slurp(clean / "stdout.txt");
  const auto want = solutions_by_identity(clean);
  ASSERT_FALSE(want.empty());

  for (const char* held : {"", "5\n --solvit --ampair\n"}) {
    SCOPED_TRACE(*held ? "a count too small" : "the paired run's count");
    if (*held) std::ofstream(work / "MaxNonZeros") << held;
    ASSERT_EQ(again("--solvit"), 0) << slurp(work / "stdout.txt");
    const std::string screen = slurp(work / "stdout.txt");
    EXPECT_EQ(screen.find("MaxNonZeros read"), std::string::npos) << screen;
    EXPECT_NE(screen.find("holds the capacity of the equations of run option --solvit --ampair"), std::string::npos);
    file = lines(work / "MaxNonZeros");
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[1], " --solvit");
    const auto got = solutions_by_identity(work);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, v] : want) EXPECT_NEAR(got.at(key), v, 1e-6 * std::max(1.0, std::fabs(v))) << key;
  }

  // the route that wrote the file takes it, and it is exactly enough
  ASSERT_EQ(again("--solvit"), 0) << slurp(work / "stdout.txt");
  EXPECT_NE(slurp(work / "stdout.txt").find("MaxNonZeros read = " + std::to_string(std::stol(file[0]))),
            std::string::npos);
}

// ---- autosomal and X-linked effects of the same animals ---------------------------

// The equations of tests/cases/manual_xlinked (records "animal xanim sex
// y", pedigree "animal sire dam sex") built densely: sex 1..2, animal
// 1..6 with A^-1 / 2, xanim 1..6 with X^-1 / 1, residual variance 3, y
// centred; with dosage factor g the males' rows and columns of X are
// multiplied by |g|, and by a negative g those of A as well.
struct XlinkedMme {
  int N = 0;
  Mme m{0};
  std::vector<double> x;
  std::vector<double> fa, fx;  // inbreeding in %: autosomal, X-linked (a male's 0)
};
XlinkedMme xlinked_equations(double g) {
  const fs::path dir = case_dir("manual_xlinked");
  const auto ped = rows_of(dir / "xlinked.ped"), recs = rows_of(dir / "xlinked.dat");
  XlinkedMme e;
  Mat A = zl_e2e::nrm(dir / "xlinked.ped", e.N);
  const int N = e.N;
  const Mat X = zl_e2e::xlinked(ped, std::fabs(g)), X1 = zl_e2e::xlinked(ped);
  for (int i = 0; i < N; ++i) {
    e.fa.push_back(100 * (A[i + static_cast<std::size_t>(i) * N] - 1));
    e.fx.push_back(ped[i][3] == 1 ? 0.0 : 100 * (X1[i + static_cast<std::size_t>(i) * N] - 1));
  }
  if (g < 0)
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) A[i + static_cast<std::size_t>(j) * N] *= (ped[i][3] == 1 ? -g : 1) * (ped[j][3] == 1 ? -g : 1);
  const Mat ainv = inverse(A, N), xinv = inverse(X, N);
  double mean = 0.0;
  for (const auto& r : recs) mean += r[3] / static_cast<double>(recs.size());
  e.m = Mme(2 + 2 * N);
  for (const auto& r : recs)
    e.m.records({{static_cast<int>(r[2]) - 1, 1 + static_cast<int>(r[0]), 1 + N + static_cast<int>(r[1])}}, {1.0 / 3.0},
                {r[3] - mean});
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      e.m.at(2 + i, 2 + j) += ainv[i + static_cast<std::size_t>(j) * N] / 2.0;
      e.m.at(2 + N + i, 2 + N + j) += xinv[i + static_cast<std::size_t>(j) * N] / 1.0;
    }
  e.x = spd_solve(e.m.c, e.m.r);
  return e;
}

// Every route that solves without estimating takes each pedigree effect's
// own relationship inverse: the autosomal effect A^-1, the X-linked one
// X^-1 (they once all took the one inverse built last, X^-1), without and
// with dosage compensation of the males, also of A (+SEX-2); the
// inbreeding column of each effect's solutions is that of its own matrix.
// "--mmeout" writes the coefficients of the equations built densely.
TEST(SolvitRunXlinked, EachEffectTakesItsOwnInverse) {
  struct Dosage {
    const char* word;
    double g;
  };
  for (const Dosage dz : {Dosage{"+SEX", 1.0}, Dosage{"+SEX1.5", 1.5}, Dosage{"+SEX-2", -2.0}}) {
    SCOPED_TRACE(dz.word);
    const XlinkedMme e = xlinked_equations(dz.g);
    const int N = e.N;
    ASSERT_EQ(N, 6);
    for (const char* route : {"--solvit", "--solvitGS", "--donly", "--ampair", "--solve", "--blup", "--mmeout"}) {
      SCOPED_TRACE(route);
      const fs::path work = fs::current_path() / "solvit-xlinked";
      fs::remove_all(work);
      fs::create_directories(work);
      for (const auto& f : fs::directory_iterator(case_dir("manual_xlinked")))
        if (f.path().filename() != "case.txt") fs::copy(f.path(), work / f.path().filename());
      std::string par = slurp(work / "xlinked.par");
      par.replace(par.find("+SEX"), 4, dz.word);
      std::ofstream(work / "xlinked.par") << par;
      const std::string cmd = "cd '" + work.string() + "' && '" + ZELMOR_EXE + "' --batch " + route +
                              " xlinked > stdout.txt 2>&1 < /dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(work / "stdout.txt");
      if (std::string(route) != "--mmeout") {
        expect_near_all(fixed_solutions(work / "FixSolutions.out"), {e.x[0], e.x[1]}, 1e-5, "sex");
        expect_near_all(random_solutions(work / "RnSoln_animal.dat"),
                        std::vector<double>(e.x.begin() + 2, e.x.begin() + 2 + N), 1e-5, "animal");
        expect_near_all(random_solutions(work / "RnSoln_xanim.dat"), std::vector<double>(e.x.begin() + 2 + N, e.x.end()),
                        1e-5, "xanim");
        // the inbreeding column (the last) follows each effect's matrix
        for (const auto& [file, f] : {std::pair{"RnSoln_animal.dat", &e.fa}, std::pair{"RnSoln_xanim.dat", &e.fx}}) {
          const auto ls = lines(work / file);
          ASSERT_EQ(ls.size(), static_cast<std::size_t>(N) + 1) << file;
          for (int i = 0; i < N; ++i)
            EXPECT_NEAR(std::stod(words(ls[static_cast<std::size_t>(i) + 1]).back()), (*f)[static_cast<std::size_t>(i)], 5e-4)
                << file << " animal " << i + 1;
        }
        continue;
      }
      // the written coefficients: each stored element, and every non-zero
      // one of the dense equations stored
      Mme m = e.m;
      int stored = 0;
      for (const auto& r : rows_of(work / "MMECoeffMatrix.dat")) {
        const int i = static_cast<int>(r[0]) - 1, j = static_cast<int>(r[1]) - 1;
        ASSERT_LE(j, i);
        EXPECT_NEAR(r[2], m.at(i, j), 1e-9) << i + 1 << " " << j + 1;
        stored += std::fabs(m.at(i, j)) > 1e-12;
      }
      int nonzero = 0;
      for (int i = 0; i < m.n; ++i)
        for (int j = 0; j <= i; ++j) nonzero += std::fabs(m.at(i, j)) > 1e-12;
      EXPECT_EQ(stored, nonzero);
      const auto eq = lines(work / "MMEEqNos+Solns.dat");
      ASSERT_EQ(eq.size(), static_cast<std::size_t>(m.n));
      for (std::size_t k = 0; k < eq.size(); ++k) {
        const auto w = words(eq[k]);
        ASSERT_EQ(w.size(), 7u) << eq[k];
        EXPECT_NEAR(std::stod(w[6]), e.x[k], 1e-5) << k + 1;
      }
    }
  }
}

}  // namespace
