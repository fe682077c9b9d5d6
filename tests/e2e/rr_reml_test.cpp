// Random-regression animal models of the real program against dense REML.
// V is written out record by record: the basis functions in closed form
// (normalised Legendre polynomials, uniform quadratic B-splines), the
// relationship matrix by the tabular method, one residual variance per
// class of the control variable.  The data are the files of the cases
// "rr_like1_ten_animals", "rr_aireml_simulated" and "aireml_rr_pc_full_rank".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "case_edits.h"
#include "dense_reml.h"

namespace fs = std::filesystem;

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::case_value;
using zl_e2e::DenseReml;
using zl_e2e::legendre;
using zl_e2e::numbers_of_line;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;

// ---- bases ----

// Uniform quadratic B-spline whose support starts at knot k0, spacing h.
double bspline2(double t, double k0, double h) {
  const double u = (t - k0) / h;
  if (u < 0 || u >= 3) return 0;
  if (u < 1) return 0.5 * u * u;
  if (u < 2) return 0.5 * (-2 * u * u + 6 * u - 3);
  return 0.5 * (3 - u) * (3 - u);
}

using Basis = std::function<double(int, double)>;  // coefficient j (from 0) at value t

// ---- the dense model ----
struct RrModel {
  DenseReml d;
  std::vector<int> animal, cls;
  std::vector<double> t;

  std::size_t at(int i, int j) const { return i + static_cast<std::size_t>(j) * d.n; }

  // Residual variance of each class: one indicator matrix per class.
  void add_classes(int nclass) {
    for (int c = 1; c <= nclass; ++c) {
      Mat m(static_cast<std::size_t>(d.n) * d.n, 0.0);
      for (int i = 0; i < d.n; ++i)
        if (cls[i] == c) m[at(i, i)] = 1;
      d.K.push_back(m);
    }
  }
  // A random regression of nc coefficients with structure S over the
  // animals (N x N; nullptr: identity): element (k, l), k <= l, row by row
  // as the parameter vector holds a covariance matrix.
  void add_regression(int nc, const Basis& f, const Mat* S, int N) {
    for (int k = 0; k < nc; ++k)
      for (int l = k; l < nc; ++l) {
        Mat m(static_cast<std::size_t>(d.n) * d.n, 0.0);
        for (int i = 0; i < d.n; ++i)
          for (int j = 0; j < d.n; ++j) {
            const int a = animal[i], b = animal[j];
            const double s = S ? (*S)[(a - 1) + static_cast<std::size_t>(b - 1) * N] : (a == b ? 1.0 : 0.0);
            if (s == 0) continue;
            double v = f(k, t[i]) * f(l, t[j]);
            if (k != l) v += f(l, t[i]) * f(k, t[j]);
            m[at(i, j)] = s * v;
          }
        d.K.push_back(m);
      }
  }
};

// The ten animals: ages 100, 200, 300; animal on Legendre order 3 (NRM),
// pe on quadratic B-splines order 3 (knots -300, -100, ..., 700), the
// fixed B-spline covariable with its functions 2 and 3; classes 100-200
// and 300.
const double kKnot0 = -300, kKnotH = 200;
double ten_leg(int k, double t) { return legendre(k, -1 + 2 * (t - 100) / 200); }
double ten_bsp(int k, double t) { return bspline2(t, kKnot0 + kKnotH * k, kKnotH); }

RrModel ten_animals() {
  RrModel m;
  const fs::path dir = case_dir("rr_like1_ten_animals");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal pe age y
    m.animal.push_back(static_cast<int>(r[0]));
    m.t.push_back(r[2]);
    m.d.y.push_back(r[3]);
    m.cls.push_back(r[2] <= 200 ? 1 : 2);
  }
  // the program takes the observations as deviations from the trait
  // mean; X has no intercept here, so that is part of the model
  m.d.n = static_cast<int>(m.d.y.size());
  double mean = 0;
  for (double y : m.d.y) mean += y / m.d.n;
  for (double& y : m.d.y) y -= mean;
  m.d.p = 2;
  m.d.X.assign(static_cast<std::size_t>(m.d.n) * 2, 0.0);
  for (int i = 0; i < m.d.n; ++i)
    for (int c = 0; c < 2; ++c) m.d.X[m.at(i, c)] = ten_bsp(c + 1, m.t[i]);
  m.add_classes(2);
  m.add_regression(3, ten_leg, &A, N);
  m.add_regression(3, ten_bsp, nullptr, N);
  return m;
}

const std::vector<double> kTenStart = {1.0, 1.5, 3, 0.5, 0.1, 2, 0.2, 1, 2, 0.3, 0.1, 2, 0.2, 2};

// Inverse of a 3 x 3 matrix (row-major) by cofactors.
std::vector<double> inverse3(const std::vector<double>& a) {
  auto m = [&](int i, int j) { return a[3 * i + j]; };
  std::vector<double> c(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      c[3 * j + i] = m(i1, j1) * m(i2, j2) - m(i1, j2) * m(i2, j1);  // transposed cofactor
    }
  const double det = m(0, 0) * c[0] + m(0, 1) * c[3] + m(0, 2) * c[6];
  for (double& x : c) x /= det;
  return c;
}

}  // namespace

// The case's value of "--like1" is the dense REML log L at the starting
// values, -1/2 (log|V| + log|X'V^-1 X| + y'Py).
TEST(RrTenAnimals, LikeOnlyCaseHoldsTheDenseLogLikelihood) {
  RrModel m = ten_animals();
  ASSERT_EQ(m.d.n, 18);
  ASSERT_TRUE(m.d.eval(kTenStart, nullptr, nullptr));
  EXPECT_NEAR(m.d.logl, case_value("rr_like1_ten_animals", "LogLikeOnly"), 1e-9);
}

// Each animal has one record per age and pe has as many B-spline
// coefficients as there are ages: pe's covariance function at the ages
// takes up any change of the measurement-error variances, so log L is flat
// in two directions (the model is not identified).  AI-REML must still end
// normally, with a best point whose log L, and whose average information,
// are those of the dense model.
TEST(RrTenAnimals, ConfoundedPeAndResidualEndNormally) {
  RrModel m = ten_animals();
  // the flat directions: residual classes +e_c, pe covariance
  // -Psi^-1 D_c Psi^-T with Psi(a, j) the B-spline j at age a
  std::vector<double> psi(9);
  for (int a = 0; a < 3; ++a)
    for (int j = 0; j < 3; ++j) psi[3 * a + j] = ten_bsp(j, 100.0 * (a + 1));
  const std::vector<double> pinv = inverse3(psi);
  ASSERT_TRUE(m.d.eval(kTenStart, nullptr, nullptr));
  const double l0 = m.d.logl;
  for (int c = 0; c < 2; ++c) {
    const double dc[3] = {c == 0 ? 1.0 : 0.0, c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0};
    std::vector<double> th = kTenStart;
    th[c] += 0.3;
    int pos = 8;
    for (int k = 0; k < 3; ++k)
      for (int l = k; l < 3; ++l, ++pos) {
        double s = 0;  // (Psi^-1 D Psi^-T)(k, l)
        for (int a = 0; a < 3; ++a) s += pinv[3 * k + a] * dc[a] * pinv[3 * l + a];
        th[pos] -= 0.3 * s;
      }
    ASSERT_TRUE(m.d.eval(th, nullptr, nullptr));
    EXPECT_NEAR(m.d.logl, l0, 1e-10) << "class " << c + 1;
  }

  // the search meets proposals with a pe matrix too near singular to
  // invert (refused before any factorisation) and, on other paths, ones
  // whose coefficient matrix the supernodal factorisation rejects: invalid
  // points, not a stop
  const fs::path w = fs::current_path() / "rr-ten-aireml";
  ASSERT_EQ(run_case_files("rr_like1_ten_animals", w, "--batch -d rr"), 0) << slurp(w / "stdout.txt");
  const std::string out = slurp(w / "stdout.txt");
  EXPECT_EQ(out.find("DPOTRF"), std::string::npos) << out;
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 14u);
  EXPECT_GT(logl, l0 + 1.0);
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, m.d.logl, 1e-6);
  // "AvInfoCovs": log L, then i j AI(i, j) for i <= j
  std::ifstream in(w / "AvInfoCovs");
  double lfile = 0;
  in >> lfile;
  EXPECT_NEAR(lfile, logl, 1e-6);
  double amax = 0;
  for (double x : ai) amax = std::max(amax, std::fabs(x));
  int count = 0;
  for (int i, j; in >> i >> j;) {
    double x;
    in >> x;
    ASSERT_TRUE(i >= 1 && j >= i && j <= 14) << i << " " << j;
    // the program's comes from solutions of the mixed-model equations,
    // which the point reached far along the flat directions (AI-REML's
    // fall-back climbs them: log L 10 above where it stopped alone) leaves
    // ill-conditioned: 1.3e-7 of the largest element apart on one
    EXPECT_NEAR(x, ai[(i - 1) + static_cast<std::size_t>(j - 1) * 14], 1e-6 * amax) << i << " " << j;
    ++count;
  }
  EXPECT_EQ(count, 14 * 15 / 2);
}

// The gradient of the first iterate ("-d": per parameter the trace terms,
// the matrix terms and d log L on the covariance scale, the lines before
// "Norm of gradient vector") on the three routes that form it: adjoints of
// the factorisation, the sparse inverse and the dense inverse.
TEST(RrTenAnimals, GradientOnEveryRouteIsTheDenseGradient) {
  RrModel m = ten_animals();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(kTenStart, &g, &ai));
  for (const char* route : {"", "--old2 ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "rr-ten-gradient";
    ASSERT_EQ(run_case_files("rr_like1_ten_animals", w, std::string("--batch -d --aireml1 ") + route + "rr"), 0)
        << slurp(w / "stdout.txt");
    std::vector<std::string> lines;
    std::istringstream in(slurp(w / "stdout.txt"));
    for (std::string l; std::getline(in, l);) {
      if (l.find("Norm of gradient vector") != std::string::npos) break;
      lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 14u);
    for (int k = 1; k <= 14; ++k) {
      std::istringstream ls(lines[lines.size() - 15 + k]);
      int i = 0;
      double tr, mat, d;
      ASSERT_TRUE(ls >> i >> tr >> mat >> d) << lines[lines.size() - 15 + k];
      EXPECT_EQ(i, k);
      EXPECT_NEAR(d, g[k - 1], 1e-7) << k;
    }
    // "AvInfoCovs": the AI matrix at the best point, log L first
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 14u);
    RrModel b = ten_animals();
    std::vector<double> gb;
    Mat aib;
    ASSERT_TRUE(b.d.eval(best, &gb, &aib));
    EXPECT_NEAR(logl, b.d.logl, 1e-6);
    std::ifstream in2(w / "AvInfoCovs");
    double lfile = 0, amax = 0;
    in2 >> lfile;
    for (double x : aib) amax = std::max(amax, std::fabs(x));
    int count = 0;
    for (int i, j; in2 >> i >> j; ++count) {
      double x;
      in2 >> x;
      EXPECT_NEAR(x, aib[(i - 1) + static_cast<std::size_t>(j - 1) * 14], 1e-7 * amax) << i << " " << j;
    }
    EXPECT_EQ(count, 105);
  }
}

namespace {

// The simulated case: 250 animals with 3 records each at ages 30, 60, ...,
// 240; sex fixed, a quadratic regression on age; animal and pe on Legendre
// polynomials of order 2; residual classes 30-120 and 150-240.
double sim_leg(int k, double t) { return legendre(k, -1 + 2 * (t - 30) / 210); }

RrModel simulated() {
  RrModel m;
  const fs::path dir = case_dir("rr_aireml_simulated");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal pe sex age y
    m.animal.push_back(static_cast<int>(r[0]));
    m.t.push_back(r[3]);
    m.d.y.push_back(r[4]);
    m.cls.push_back(r[3] <= 120 ? 1 : 2);
    m.d.X.push_back(r[2]);  // sex codes, turned into columns below
  }
  const int n = m.d.n = static_cast<int>(m.d.y.size());
  const std::vector<double> sex = m.d.X;
  m.d.p = 4;
  m.d.X.assign(static_cast<std::size_t>(n) * 4, 0.0);
  // the scale of X shifts REML log L: powers of the centred age, as the
  // program fits them
  double tbar = 0;
  for (double t : m.t) tbar += t / n;
  for (int i = 0; i < n; ++i) {
    m.d.X[m.at(i, 0)] = sex[i] == 1 ? 1 : 0;
    m.d.X[m.at(i, 1)] = sex[i] == 2 ? 1 : 0;
    m.d.X[m.at(i, 2)] = m.t[i] - tbar;
    m.d.X[m.at(i, 3)] = (m.t[i] - tbar) * (m.t[i] - tbar);
  }
  m.add_classes(2);
  m.add_regression(2, sim_leg, &A, N);
  m.add_regression(2, sim_leg, nullptr, N);
  return m;
}

}  // namespace

// AI-REML ends normally at the dense REML maximum, and the variance and
// correlation curves are the covariance functions of "BestPoint".
TEST(RrSimulated, AiremlReachesDenseMaximumAndCurvesFollowBestPoint) {
  RrModel m = simulated();
  ASSERT_EQ(m.d.n, 750);
  const std::vector<double> th = m.d.maximise({20, 20, 30, 5, 5, 15, 0, 5});
  const double dense_max = m.d.logl;

  const fs::path w = fs::current_path() / "rr-sim-aireml";
  ASSERT_EQ(run_case_files("rr_aireml_simulated", w, "--batch run"), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos);
  double logl = 0;
  const std::vector<double> b = best_point(w, logl);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_NEAR(logl, dense_max, 0.002);
  EXPECT_NEAR(case_value("rr_aireml_simulated", "BestPoint"), dense_max, 1e-6);
  EXPECT_NEAR(case_value("rr_aireml_pc_full_rank_simulated", "BestPoint"), dense_max, 1e-6);
  std::printf("  dense REML max %.6f, zelmor %.6f\n  dense", dense_max, logl);
  for (double x : th) std::printf(" %.4f", x);
  std::printf("\n  zelmor");
  for (double x : b) std::printf(" %.4f", x);
  std::printf("\n");

  // covariance functions of BestPoint at ages a, b
  auto cf = [&](int off, double ta, double tb) {
    const double k11 = b[off], k12 = b[off + 1], k22 = b[off + 2];
    const double a0 = sim_leg(0, ta), a1 = sim_leg(1, ta), b0 = sim_leg(0, tb), b1 = sim_leg(1, tb);
    return a0 * b0 * k11 + (a0 * b1 + a1 * b0) * k12 + a1 * b1 * k22;
  };
  auto phen = [&](double t) { return cf(2, t, t) + cf(5, t, t) + (t <= 120 ? b[0] : b[1]); };
  // "RanRegVariances.dat": level, age, then value and s.e. of animal, pe, phenotype
  for (int v = 1; v <= 8; ++v) {
    const double t = 30.0 * v;
    const std::vector<double> r = numbers_of_line(w / "RanRegVariances.dat", v + 1);
    ASSERT_EQ(r.size(), 8u) << v;
    EXPECT_EQ(r[1], t);
    EXPECT_NEAR(r[2], cf(2, t, t), 5e-6 * cf(2, t, t)) << t;
    EXPECT_NEAR(r[4], cf(5, t, t), 5e-6 * cf(5, t, t)) << t;
    EXPECT_NEAR(r[6], phen(t), 5e-6 * phen(t)) << t;
  }
  // "RanRegCorrels.dat", level 1: heading, names, then per level the
  // correlation and s.e. of animal, pe and phenotype with age 30
  for (int v = 1; v <= 8; ++v) {
    const double t = 30.0 * v;
    const std::vector<double> r = numbers_of_line(w / "RanRegCorrels.dat", v + 2);
    ASSERT_EQ(r.size(), 8u) << v;
    EXPECT_EQ(r[1], t);
    EXPECT_NEAR(r[2], cf(2, 30, t) / std::sqrt(cf(2, 30, 30) * cf(2, t, t)), 5.01e-4) << t;
    EXPECT_NEAR(r[4], cf(5, 30, t) / std::sqrt(cf(5, 30, 30) * cf(5, t, t)), 5.01e-4) << t;
    const double cov = v == 1 ? phen(30) : cf(2, 30, t) + cf(5, 30, t);
    EXPECT_NEAR(r[6], cov / std::sqrt(phen(30) * phen(t)), 5.01e-4) << t;
  }

  // the column factor and the inverse route (derivative of y'Py from the
  // solutions) reach the same maximum
  for (const char* route : {"--old", "--old2"}) {
    const fs::path wr = fs::current_path() / (std::string("rr-sim-aireml") + route);
    ASSERT_EQ(run_case_files("rr_aireml_simulated", wr, std::string("--batch ") + route + " run"), 0)
        << slurp(wr / "stdout.txt");
    double lr = 0;
    best_point(wr, lr);
    EXPECT_NEAR(lr, dense_max, 0.002) << route;
  }
}

namespace {

// The simulated case under a CANEIG penalty with tuning factor psi: animal
// and pe become one block of canonical parameters.
int run_canonical_rr(const fs::path& w, const std::string& psi, const std::string& route) {
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped", "run.par"}) fs::copy(case_dir("rr_aireml_simulated") / f, w / f);
  std::ofstream(w / "run.par", std::ios::app) << "SPECIAL\n  PENALTY CANEIG " << psi << "\nEND\n";
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + route + " run > stdout.txt 2>&1 < /dev/null";
  const int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The canonical eigenvalues of the last line of "PenCanEigvalues.dat".
std::vector<double> pen_eigenvalues(const fs::path& w) {
  std::ifstream in(w / "PenCanEigvalues.dat");
  std::string s, last;
  while (std::getline(in, s))
    if (!s.empty()) last = s;
  std::istringstream ls(last);
  std::vector<double> v;
  for (double x; ls >> x;) v.push_back(x);
  return v.size() > 4 ? std::vector<double>(v.begin() + 4, v.end()) : std::vector<double>{};
}

// The approximate sampling errors of the components in "SumEstimates.out",
// by name ("COVS A 1 1" ...), from the lines of the covariance blocks.
std::vector<double> component_errors(const fs::path& w, const std::vector<std::string>& names) {
  std::vector<double> se;
  for (const std::string& name : names) {
    std::ifstream in(w / "SumEstimates.out");
    double x = -1;
    for (std::string s; std::getline(in, s);) {
      const std::size_t at = s.find(name);
      if (at == std::string::npos) continue;
      std::istringstream ls(s.substr(at + name.size()));
      double est = 0, e = 0;
      if (ls >> est >> e) x = e;  // the last such line: the covariance blocks
    }
    se.push_back(x);
  }
  return se;
}

}  // namespace

// AI-REML in canonical parameters.  With a tuning factor of 0 the penalty
// is off and the search, on the adjoint and on the inverse route, reaches
// the REML maximum of the plain parameters (the dense maximum); with a
// positive factor it ends normally below that maximum in unpenalised log L
// with its canonical eigenvalues drawn together.
TEST(RrSimulated, CanonicalParametersUnderACaneigPenalty) {
  const double dense_max = case_value("rr_aireml_simulated", "BestPoint");
  std::vector<double> free_eig;
  for (const char* route : {"", "--old2"}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / (std::string("rr-sim-canon0") + route);
    ASSERT_EQ(run_canonical_rr(w, "0.0", route), 0) << slurp(w / "stdout.txt");
    EXPECT_NE(slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos) << slurp(w / "Iterates");
    double logl = 0;
    ASSERT_EQ(best_point(w, logl).size(), 8u);
    EXPECT_NEAR(logl, dense_max, 1e-4);
    free_eig = pen_eigenvalues(w);
    // the sampling errors of the components are those of the plain run
    const fs::path wp = fs::current_path() / "rr-sim-plain";
    if (!fs::exists(wp / "SumEstimates.out")) {
      ASSERT_EQ(run_case_files("rr_aireml_simulated", wp, "--batch run"), 0) << slurp(wp / "stdout.txt");
    }
    const std::vector<std::string> names{"COVS Z 1 1 1", "COVS A 1 1", "COVS A 1 2", "COVS B 2 2"};
    const std::vector<double> se = component_errors(w, names), want = component_errors(wp, names);
    for (std::size_t k = 0; k < names.size(); ++k) {
      ASSERT_GT(want[k], 0.0) << names[k];
      EXPECT_NEAR(se[k], want[k], 1e-3 * want[k]) << names[k];
    }
  }
  const fs::path w = fs::current_path() / "rr-sim-canon2";
  ASSERT_EQ(run_canonical_rr(w, "2.0", ""), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos) << slurp(w / "Iterates");
  const std::vector<double> eig = pen_eigenvalues(w);
  ASSERT_EQ(eig.size(), 2u);
  ASSERT_EQ(free_eig.size(), 2u);
  EXPECT_LT(std::log(eig[0] / eig[1]), std::log(free_eig[0] / free_eig[1]));
  std::ifstream in(w / "PenCanEigvalues.dat");
  double k = 0, psi = 0, pen = 0, unpen = 0;
  in >> k >> psi >> pen >> unpen;
  EXPECT_EQ(psi, 2.0);
  EXPECT_LT(unpen, dense_max);
  EXPECT_LT(pen, unpen);
}

namespace {

// The data of "aireml_rr_pc_full_rank": 80 animals with 4 records each at
// ages 100 to 800, group fixed, animal (NRM) and pe on Legendre
// polynomials of order 2, residual classes 100-400 and 500-800.  Or of
// the order given, and the second effect on the relationship matrix too
// (pe_related): the specific part of a factor-analytic pair.
double pc_leg(int k, double t) { return legendre(k, -1 + 2 * (t - 100) / 700); }

RrModel pc_full_rank(int order = 2, bool pe_related = false) {
  RrModel m;
  const fs::path dir = case_dir("aireml_rr_pc_full_rank");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  std::vector<double> grp;
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal pe grp age y
    m.animal.push_back(static_cast<int>(r[0]));
    grp.push_back(r[2]);
    m.t.push_back(r[3]);
    m.d.y.push_back(r[4]);
    m.cls.push_back(r[3] <= 400 ? 1 : 2);
  }
  const int n = m.d.n = static_cast<int>(m.d.y.size());
  m.d.p = 2;
  m.d.X.assign(static_cast<std::size_t>(n) * 2, 0.0);
  for (int i = 0; i < n; ++i) m.d.X[m.at(i, grp[i] == 1 ? 0 : 1)] = 1;
  m.add_classes(2);
  m.add_regression(order, pc_leg, &A, N);
  m.add_regression(order, pc_leg, pe_related ? &A : nullptr, N);  // pe codes are the animal codes
  return m;
}

// The case run as a standard random regression ("ANALYSIS RR").
int run_plain_rr(const fs::path& w) {
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped", "run.par"}) fs::copy(case_dir("aireml_rr_pc_full_rank") / f, w / f);
  std::string par = slurp(w / "run.par");
  const std::string pc = "ANALYSIS RR PC";
  par.replace(par.find(pc), pc.size(), "ANALYSIS RR");
  std::ofstream(w / "run.par") << par;
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch run > stdout.txt 2>&1 < /dev/null";
  const int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace

// The pe matrix of these data has its maximum on the boundary.  Plain
// AI-REML (covariances on the Cholesky scale, log diagonals after the
// switch) steps towards it; a pe matrix too near singular to invert must
// be refused, not given the log L of its non-null part (which once let the
// run "converge" 110 units above the true maximum).  The reported log L is
// the dense REML log L of the reported estimates, and both forms of the
// random regression reach the same best log L within 0.002.
TEST(RrPcFullRank, PlainAiremlAtBoundaryReportsTheDenseLogL) {
  RrModel m = pc_full_rank();
  ASSERT_EQ(m.d.n, 320);

  const fs::path w = fs::current_path() / "rr-boundary-plain";
  ASSERT_EQ(run_plain_rr(w), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos) << slurp(w / "Iterates");
  double logl = 0;
  const std::vector<double> b = best_point(w, logl);
  ASSERT_EQ(b.size(), 8u);
  ASSERT_TRUE(m.d.eval(b, nullptr, nullptr));
  EXPECT_NEAR(logl, m.d.logl, 1e-4);
  EXPECT_GT(b[5] * b[7] - b[6] * b[6], 0.0);  // pe positive definite
  EXPECT_GT(b[2] * b[4] - b[3] * b[3], 0.0);  // animal positive definite

  const fs::path wp = fs::current_path() / "rr-boundary-pc";
  ASSERT_EQ(run_case_files("aireml_rr_pc_full_rank", wp, "--batch run"), 0) << slurp(wp / "stdout.txt");
  double lpc = 0;
  const std::vector<double> bp = best_point(wp, lpc);
  ASSERT_EQ(bp.size(), 8u);
  ASSERT_TRUE(m.d.eval(bp, nullptr, nullptr));
  EXPECT_NEAR(lpc, m.d.logl, 1e-4);
  EXPECT_NEAR(logl, lpc, 0.002);
}

namespace {

// The maximum of the case: dense REML written out apart from the program
// (tests/cases/aireml_rr_pc_full_rank/case.txt).
constexpr double kPcTop = -497.449209;

// A start of the case: the starting matrices (animal, pe: upper triangles)
// and the two residual classes.
struct PcStart {
  const char* what;
  std::vector<double> animal, pe, residual;
};

// The case in w from the start s with args; its exit status.
int run_pc_start(const fs::path& w, const PcStart& s, const std::string& args) {
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped", "run.par"}) fs::copy(case_dir("aireml_rr_pc_full_rank") / f, w / f);
  std::string par = slurp(w / "run.par");
  auto put = [&](const std::string& from, const std::vector<double>& v) {
    std::ostringstream to;
    for (double x : v) to << " " << x;
    const auto at = par.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) par.replace(at, from.size(), to.str());
  };
  put(" 4 0.5 3", s.animal);
  put(" 3 0.3 2", s.pe);
  put(" 100 400 2.0", {100, 400, s.residual[0]});
  put(" 500 800 2.0", {500, 800, s.residual[1]});
  std::ofstream(w / "run.par", std::ios::trunc) << par;
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --dare " + args +
                          " run > stdout.txt 2>&1 < /dev/null";
  const int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The evaluations of the last iterate line of an AI-REML run in
// "Iterates" (field 11, columns 83 to 88).
int iterate_evaluations(const std::string& its) {
  int n = 0;
  std::istringstream in(its);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("AI", 0) == 0 && l.size() > 87) n = std::stoi(l.substr(82, 6));
  return n;
}

}  // namespace

// Starts far below a variance of the case: its unit is raised to that of
// a tenth of the raw standard deviation of its row, where the shift of the
// AI matrix held the steps of a row on its own unit; without that shift
// the Newton step sent a factor diagonal from 0.0173 to 19.9 (or through
// zero), and the line searches, a crawl and the fall-back to Powell's
// search cost 87 evaluations where the held steps took 14.  The step of
// such a row now keeps within reach (a diagonal at most halves, no
// parameter moves by more than two of its units): each start converges at
// the maximum at no more than the evaluations the previous form took.
TEST(RrPcFullRank, StartsFarBelowAVarianceCostNoMoreThanBefore) {
  struct Row {
    PcStart start;
    int most;  // the evaluations of the previous form, to the maximum
  };
  const std::vector<Row> rows = {
      {{"pe intercept at 1e-5 of its raw variance", {4, 0.5, 3}, {0.0003032, 0.003016, 2}, {2, 2}}, 14},
      {{"pe slope at 1e-5 of its raw variance", {4, 0.5, 3}, {3, 0.0021326, 0.00010107}, {2, 2}}, 12},
      {{"animal slope at 1e-5 of its raw variance", {4, 0.0029021, 0.00010107}, {3, 0.3, 2}, {2, 2}}, 15},
  };
  RrModel m = pc_full_rank();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.start.what);
    const fs::path w = fs::current_path() / "rr-pc-far-start";
    ASSERT_EQ(run_pc_start(w, r.start, ""), 0) << slurp(w / "stdout.txt");
    const std::string its = slurp(w / "Iterates");
    EXPECT_NE(its.find("*** AIREML has converged"), std::string::npos) << its;
    EXPECT_EQ(its.find("falls back"), std::string::npos) << its;
    EXPECT_LE(iterate_evaluations(its), r.most) << its;
    double logl = 0;
    const std::vector<double> b = best_point(w, logl);
    ASSERT_EQ(b.size(), 8u);
    ASSERT_TRUE(m.d.eval(b, nullptr, nullptr));
    EXPECT_NEAR(logl, m.d.logl, 1e-4);
    EXPECT_LT(kPcTop - logl, 5e-4);
    EXPECT_LT(logl, kPcTop + 1e-4);
    fs::remove_all(w);
  }
}

// Powell's search and the simplex step by shares of sizes from the data's
// variance of each row, a coefficient's through its basis function, which
// from starts far below them take more iterates than the steps from the
// starting values did: without a count of iterates each still ends at the
// maximum (the simplex from a thousandth of every start took 1,284
// iterates, and ended at its old limit of 1,000 0.17 below the maximum;
// Powell's search from a residual class at 1e-5 of the raw variance took
// 20, beyond its old limit of the parameters plus 10).
TEST(RrPcFullRank, DerivativeFreeSearchesReachTheMaximumWithinTheirDefaultCounts) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  struct Row {
    PcStart start;
    const char* args;
    double crit;  // the search's criterion on log L
  };
  const std::vector<Row> rows = {
      {{"a thousandth of every start", {0.004, 0.0005, 0.003}, {0.003, 0.0003, 0.002}, {0.002, 0.002}}, "--simplex",
       3.2e-4},
      {{"residual class 1 at 1e-5 of the raw variance", {4, 0.5, 3}, {3, 0.3, 2}, {0.0001516, 2}}, "--powell", 1e-4},
  };
  RrModel m = pc_full_rank();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.start.what);
    const fs::path w = fs::current_path() / "rr-pc-derivative-free";
    ASSERT_EQ(run_pc_start(w, r.start, r.args), 0) << slurp(w / "stdout.txt");
    const std::string its = slurp(w / "Iterates");
    EXPECT_EQ(its.find("not converged"), std::string::npos) << its;
    EXPECT_TRUE(its.find("*** SIMPLEX has converged") != std::string::npos ||
                its.find("CONVERGENCE :") != std::string::npos)
        << its;
    double logl = 0;
    const std::vector<double> b = best_point(w, logl);
    ASSERT_EQ(b.size(), 8u);
    ASSERT_TRUE(m.d.eval(b, nullptr, nullptr));
    EXPECT_NEAR(logl, m.d.logl, 1e-4);
    EXPECT_LT(kPcTop - logl, r.crit);
    fs::remove_all(w);
  }
}

namespace {

// The same data as a factor-analytic pair of random regressions on the
// animal, both on Legendre polynomials of order 3 with the relationship
// matrix: the common part "animal" at the given rank and the specific part
// "dnimal" (DIA, in the pe column, which holds the animal's code).
// animal's starting matrix is L L' with L = (2 0, 0.25 1.5, 0.5 0.4), of
// rank 2, and at rank 3 the same with the last variance 1.2.
const std::vector<double> kPairAnimal = {4, 0.5, 1.0, 2.3125, 0.725, 0.41}, kPairSpecific = {3, 2, 1};

std::string rr_pair_par(int rank) {
  std::ostringstream t;
  t << "ANALYSIS RR PC\nDATA d.dat\n  animal\n  dnimal\n  grp 2\n  age 8\n  y\nEND\nPEDIGREE p.ped\n"
       "MODEL\n  RRC age\n  FIX grp\n  RAN animal(3,LEG) NRM\n  RAN dnimal(3,LEG) NRM\n  TRAIT y\nEND\n"
       "VARIANCE animal 3 "
    << rank << "\n ";
  for (std::size_t k = 0; k < kPairAnimal.size(); ++k) t << " " << (rank == 3 && k == 5 ? 1.2 : kPairAnimal[k]);
  t << "\nVARIANCE dnimal 3 3 DIA\n  3 2 1\nVARIANCE residual 1 HET 2\n  100 400 2.0\n  500 800 2.0\n";
  return t.str();
}

// A solution file's values by level code and coefficient (columns 7-20,
// 21-23, 24-39; the code on a level's first line only).
std::map<std::pair<long, int>, double> rn_values(const fs::path& f, bool header) {
  std::map<std::pair<long, int>, double> v;
  long id = 0;
  const auto lines = zl::testing_files::file_lines(f.string());
  for (std::size_t k = header ? 1 : 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (l.size() < 39) continue;
    if (const std::string c = zl::testing_files::trim_blanks(l.substr(6, 14)); !c.empty()) id = std::stol(c);
    v[{id, std::stoi(l.substr(20, 3))}] = std::stod(l.substr(23, 16));
  }
  return v;
}

}  // namespace

// A reduced-rank random regression solves for components that the factor
// L of the common part's matrix (G = L L') carries to the coefficients;
// the pair's combined file must add the coefficients of both parts'
// "-tr" files, and these must be dense BLUP at the run's point: u(a, c) =
// sum_j (G phi(t_j))_c A(a, animal_j) (P y)_j.  The combined file once
// carried the common part by G's eigenvectors, a rotation other than L's
// wherever the rank exceeds 1.
TEST(RrPcPair, SumFileIsTheSumOfItsTraitScaleFiles) {
  struct Route {
    const char* args;
    int rank;
    bool estimated;
  };
  const Route routes[] = {{"", 2, true}, {"--blup", 3, false}, {"--blup", 2, false}, {"--solvit --sweet1", 2, false}};
  RrModel m = pc_full_rank(3, true);
  int N = 0;
  const Mat A = nrm(case_dir("aireml_rr_pc_full_rank") / "p.ped", N);
  const fs::path w = fs::current_path() / "rr-pc-pair";
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped"}) fs::copy(case_dir("aireml_rr_pc_full_rank") / f, w / f);

  for (const Route& r : routes) {
    SCOPED_TRACE(std::string(r.args) + " rank " + std::to_string(r.rank));
    for (const char* f : {"BestPoint", "RnSoln_animal-tr.dat", "RnSoln_dnimal-tr.dat", "RnSoln_a+dnimal.dat"})
      fs::remove(w / f);
    std::string screen;
    ASSERT_EQ(zl_e2e::run_par_text(w, rr_pair_par(r.rank), r.args, screen), 0) << screen;
    // the point: the residual classes, animal's and dnimal's upper
    // triangles ("BestPoint" holds only the variances of a diagonal matrix)
    std::vector<double> ga = kPairAnimal, gd = kPairSpecific, res = {2.0, 2.0};
    if (r.rank == 3) ga[5] = 1.2;
    if (r.estimated) {
      double logl = 0;
      const std::vector<double> b = best_point(w, logl);
      ASSERT_GE(b.size(), 11u);
      res.assign(b.begin(), b.begin() + 2);
      ga.assign(b.begin() + 2, b.begin() + 8);
      gd.assign(b.begin() + 8, b.begin() + 11);
    }
    std::vector<double> th = res;
    th.insert(th.end(), ga.begin(), ga.end());
    th.insert(th.end(), {gd[0], 0, 0, gd[1], 0, gd[2]});
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(m.d.eval(th, &g, &ai));
    auto blup = [&](int e, long a, int c) {  // effect e (0 animal, 1 dnimal), coefficient c from 0
      static const int upper[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};  // (i, j) in the upper triangle
      const double* G = &th[2 + 6 * e];
      double u = 0;
      for (int j = 0; j < m.d.n; ++j) {
        double gphi = 0;
        for (int d = 0; d < 3; ++d) gphi += G[upper[c][d]] * pc_leg(d, m.t[j]);
        u += gphi * A[(a - 1) + static_cast<std::size_t>(m.animal[j] - 1) * N] * m.d.Py[j];
      }
      return u;
    };
    const auto ta = rn_values(w / "RnSoln_animal-tr.dat", true), td = rn_values(w / "RnSoln_dnimal-tr.dat", true);
    const auto pair = rn_values(w / "RnSoln_a+dnimal.dat", false);
    ASSERT_EQ(pair.size(), 3u * N);
    for (const auto& [key, x] : pair) {
      const auto [a, c] = key;
      const double ua = blup(0, a, c - 1), ud = blup(1, a, c - 1);
      EXPECT_NEAR(ta.at(key), ua, 1e-4 * std::max(std::fabs(ua), 0.1)) << "animal " << a << " coefficient " << c;
      EXPECT_NEAR(td.at(key), ud, 1e-4 * std::max(std::fabs(ud), 0.1)) << "dnimal " << a << " coefficient " << c;
      // six significant digits of each file, each within 5e-6 of its size
      EXPECT_NEAR(x, ta.at(key) + td.at(key), 1e-5 * (std::fabs(ta.at(key)) + std::fabs(td.at(key))) + 1e-9)
          << "pair " << a << " coefficient " << c;
    }
  }
}

// "Residuals.dat" of a random-regression BLUP run: the residual of a record
// is y - X b - Z u = R P y of the dense model.
TEST(RrTenAnimals, ResidualsCaseHoldsRPy) {
  RrModel m = ten_animals();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(kTenStart, &g, &ai));
  double mean = 0;
  for (int i = 0; i < m.d.n; ++i) {
    const double e = kTenStart[m.cls[i] - 1] * m.d.Py[i];
    EXPECT_NEAR(case_value("rr_residuals_ten_animals", "Residuals.dat", i + 1), e, 1e-9) << i + 1;
    mean += m.d.y[i];
  }
  EXPECT_NEAR(mean, 0.0, 1e-12);  // the observations are centred
}

namespace {

// A correlated pair of random regressions of order 2 on one relationship
// matrix, animal's coefficients first, then the dam's: element (k, l),
// k <= l, of the joint matrix, row by row.
void add_pair(RrModel& m, const std::vector<int>& dam, const Mat& A, int N, const Basis& f) {
  auto level = [&](int c, int i) { return c < 2 ? m.animal[i] : dam[i]; };
  for (int k = 0; k < 4; ++k)
    for (int l = k; l < 4; ++l) {
      Mat s(static_cast<std::size_t>(m.d.n) * m.d.n, 0.0);
      for (int i = 0; i < m.d.n; ++i)
        for (int j = 0; j < m.d.n; ++j) {
          auto a = [&](int ci, int cj) { return A[(level(ci, i) - 1) + static_cast<std::size_t>(level(cj, j) - 1) * N]; };
          double v = a(k, l) * f(k % 2, m.t[i]) * f(l % 2, m.t[j]);
          if (k != l) v += a(l, k) * f(l % 2, m.t[i]) * f(k % 2, m.t[j]);
          s[m.at(i, j)] = v;
        }
      m.d.K.push_back(s);
    }
}

// The ten animals with a maternal effect: animal and dam, both on Legendre
// polynomials of order 2 with the relationship matrix, in one joint
// matrix of order 4, pe on Legendre order 2; the fixed B-spline covariable
// and the two residual classes as above.
RrModel pair_ten_animals() {
  RrModel m;
  std::vector<int> dam;
  const fs::path dir = case_dir("rr_pair_ten_animals");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal dam pe age y
    m.animal.push_back(static_cast<int>(r[0]));
    dam.push_back(static_cast<int>(r[1]));
    m.t.push_back(r[3]);
    m.d.y.push_back(r[4]);
    m.cls.push_back(r[3] <= 200 ? 1 : 2);
  }
  m.d.n = static_cast<int>(m.d.y.size());
  double mean = 0;
  for (double y : m.d.y) mean += y / m.d.n;
  for (double& y : m.d.y) y -= mean;
  m.d.p = 2;
  m.d.X.assign(static_cast<std::size_t>(m.d.n) * 2, 0.0);
  for (int i = 0; i < m.d.n; ++i)
    for (int c = 0; c < 2; ++c) m.d.X[m.at(i, c)] = ten_bsp(c + 1, m.t[i]);
  m.add_classes(2);
  add_pair(m, dam, A, N, ten_leg);
  m.add_regression(2, ten_leg, nullptr, N);
  return m;
}

const std::vector<double> kPairStart = {1.0, 1.5, 3, 0.5, 0.2, 0.1, 2, 0.1, 0.2, 1.5, 0.3, 1, 1, 0.2, 0.8};

}  // namespace

// A correlated pair of random regressions: "--like1" gives the dense REML
// log L of the model with the direct-maternal covariances written out.
TEST(RrPairTenAnimals, LikeOnlyIsTheDenseLogLikelihood) {
  RrModel m = pair_ten_animals();
  ASSERT_EQ(m.d.n, 18);
  ASSERT_TRUE(m.d.eval(kPairStart, nullptr, nullptr));
  const fs::path w = fs::current_path() / "rr-pair-like1";
  ASSERT_EQ(run_case_files("rr_pair_ten_animals", w, "--batch --like1 rr"), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  std::istringstream(slurp(w / "LogLikeOnly")) >> logl;
  EXPECT_NEAR(logl, m.d.logl, 1e-8);
}

namespace {

// A simulated maternal-effects data set: 260 animals in three generations
// (40 founders), the 220 of the later two with 4 records each at ages 30,
// 60, ..., 240, so that the dams of the third generation have records of
// their own; animal and dam on Legendre polynomials of order 2 in one joint
// matrix (direct-maternal covariances not zero), pe on order 2, sex fixed,
// a quadratic regression on age, residual classes 30-120 and 150-240.
RrModel pair_simulated() {
  RrModel m;
  std::vector<int> dam;
  const fs::path dir = case_dir("rr_pair_simulated");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  std::vector<double> sex;
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal dam pe sex age y
    m.animal.push_back(static_cast<int>(r[0]));
    dam.push_back(static_cast<int>(r[1]));
    sex.push_back(r[3]);
    m.t.push_back(r[4]);
    m.d.y.push_back(r[5]);
    m.cls.push_back(r[4] <= 120 ? 1 : 2);
  }
  const int n = m.d.n = static_cast<int>(m.d.y.size());
  m.d.p = 4;
  m.d.X.assign(static_cast<std::size_t>(n) * 4, 0.0);
  double tbar = 0;
  for (double t : m.t) tbar += t / n;
  for (int i = 0; i < n; ++i) {
    m.d.X[m.at(i, 0)] = sex[i] == 1 ? 1 : 0;
    m.d.X[m.at(i, 1)] = sex[i] == 2 ? 1 : 0;
    m.d.X[m.at(i, 2)] = m.t[i] - tbar;
    m.d.X[m.at(i, 3)] = (m.t[i] - tbar) * (m.t[i] - tbar);
  }
  m.add_classes(2);
  add_pair(m, dam, A, N, sim_leg);
  m.add_regression(2, sim_leg, nullptr, N);
  return m;
}

}  // namespace

// AI-REML on the pair ends normally at the dense REML maximum, on the
// supernodal route and on the inverse route.
TEST(RrPairSimulated, AiremlReachesDenseMaximum) {
  RrModel m = pair_simulated();
  ASSERT_EQ(m.d.n, 880);
  const std::vector<double> th = m.d.maximise({20, 20, 30, 5, 0, 0, 5, 0, 0, 15, 0, 5, 15, 0, 5});
  const double dense_max = m.d.logl;
  for (const char* route : {"", "--old2 "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "rr-pair-sim";
    ASSERT_EQ(run_case_files("rr_pair_simulated", w, std::string("--batch ") + route + "run"), 0)
        << slurp(w / "stdout.txt");
    EXPECT_NE(slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos);
    double logl = 0;
    const std::vector<double> b = best_point(w, logl);
    ASSERT_EQ(b.size(), 15u);
    EXPECT_NEAR(logl, dense_max, 0.002);
    // the best point's own log L is the dense one there
    ASSERT_TRUE(m.d.eval(b, nullptr, nullptr));
    EXPECT_NEAR(logl, m.d.logl, 1e-6);
  }
  std::printf("  dense REML max %.6f at", dense_max);
  for (double x : th) std::printf(" %.4f", x);
  std::printf("\n");
}

namespace {

// The simulated case with a penalised linear B-spline on age in place of
// the quadratic regression ("COV age(4,PSPL) DD2", "VARIANCE age 1"): the
// knots 30, 82.5, ..., 240 (spacing 52.5); the coefficients are functions
// 2 to 5, hats centred at 82.5 to 240.  With K = D'D of second
// differences (null space spanned by 1 and the coefficient number, F its
// orthonormal basis, U one of the complement, M = U'KU), the directions K
// leaves unpenalised are fixed: X = [sex, B F], and the spline adds
// sigma_s^2 B U M^-1 U' B' to V.  The program counts log|K^-1| as 0, so
// its log L is the dense one less 1/2 log det M.
struct PspRr {
  RrModel m;
  double half_logdet = 0;
};

PspRr psp_simulated() {
  PspRr p;
  RrModel& m = p.m;
  const fs::path dir = case_dir("rr_psp_simulated");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  std::vector<int> sex;
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal pe sex age y
    m.animal.push_back(static_cast<int>(r[0]));
    sex.push_back(static_cast<int>(r[2]));
    m.t.push_back(r[3]);
    m.d.y.push_back(r[4]);
    m.cls.push_back(r[3] <= 120 ? 1 : 2);
  }
  const int n = m.d.n = static_cast<int>(m.d.y.size());
  // orthonormal bases of K's null space (F) and of its complement (U)
  std::vector<std::vector<double>> q = {{1, 1, 1, 1}, {1, 2, 3, 4}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  for (std::size_t b = 0; b < q.size(); ++b) {
    for (std::size_t a = 0; a < b; ++a) {
      double dot = 0;
      for (int c = 0; c < 4; ++c) dot += q[a][c] * q[b][c];
      for (int c = 0; c < 4; ++c) q[b][c] -= dot * q[a][c];
    }
    double norm = 0;
    for (int c = 0; c < 4; ++c) norm += q[b][c] * q[b][c];
    for (int c = 0; c < 4; ++c) q[b][c] /= std::sqrt(norm);
  }
  double K[4][4] = {};
  for (int r = 0; r < 2; ++r) {
    const double dr[3] = {1, -2, 1};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) K[r + a][r + b] += dr[a] * dr[b];
  }
  double M[2][2];
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      double s = 0;
      for (int c = 0; c < 4; ++c)
        for (int e = 0; e < 4; ++e) s += q[2 + a][c] * K[c][e] * q[2 + b][e];
      M[a][b] = s;
    }
  const double det = M[0][0] * M[1][1] - M[0][1] * M[1][0];
  const double Mi[2][2] = {{M[1][1] / det, -M[0][1] / det}, {-M[1][0] / det, M[0][0] / det}};
  p.half_logdet = 0.5 * std::log(det);

  auto hat = [](double t, int c) { return std::max(0.0, 1.0 - std::fabs(t - (82.5 + 52.5 * c)) / 52.5); };
  m.d.p = 4;
  m.d.X.assign(static_cast<std::size_t>(n) * 4, 0.0);
  std::vector<double> bu(static_cast<std::size_t>(n) * 2, 0.0);  // B U
  for (int i = 0; i < n; ++i) {
    m.d.X[m.at(i, sex[i] - 1)] = 1;
    for (int c = 0; c < 4; ++c) {
      const double b = hat(m.t[i], c);
      m.d.X[m.at(i, 2)] += b * q[0][c];
      m.d.X[m.at(i, 3)] += b * q[1][c];
      bu[2 * i] += b * q[2][c];
      bu[2 * i + 1] += b * q[3][c];
    }
  }
  m.add_classes(2);
  m.add_regression(2, sim_leg, &A, N);
  m.add_regression(2, sim_leg, nullptr, N);
  Mat S(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) s += bu[2 * i + a] * Mi[a][b] * bu[2 * j + b];
      S[m.at(i, j)] = s;
    }
  m.d.K.push_back(S);
  return p;
}

}  // namespace

// A random-regression model with a penalised B-spline: the gradient of
// the first iterate on the three routes that form it, then AI-REML at the
// dense maximum with the dense average information at its best point.
TEST(RrPspSimulated, GradientAndAiremlAreTheDenseOnes) {
  PspRr p = psp_simulated();
  ASSERT_EQ(p.m.d.n, 750);
  const std::vector<double> start{20, 20, 30, 5, 5, 15, 0, 5, 2};
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(p.m.d.eval(start, &g, &ai));
  for (const char* route : {"", "--old2 ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "rr-psp-gradient";
    ASSERT_EQ(run_case_files("rr_psp_simulated", w, std::string("--batch -d --aireml1 ") + route + "run"), 0)
        << slurp(w / "stdout.txt");
    std::vector<std::string> lines;
    std::istringstream in(slurp(w / "stdout.txt"));
    for (std::string l; std::getline(in, l);) {
      if (l.find("Norm of gradient vector") != std::string::npos) break;
      lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 9u);
    for (int k = 1; k <= 9; ++k) {
      std::istringstream ls(lines[lines.size() - 10 + k]);
      int i = 0;
      double tr, mat, d;
      ASSERT_TRUE(ls >> i >> tr >> mat >> d) << lines[lines.size() - 10 + k];
      EXPECT_EQ(i, k);
      EXPECT_NEAR(d, g[k - 1], 1e-6 * std::max(1.0, std::fabs(g[k - 1]))) << k;
    }
  }

  const std::vector<double> th = p.m.d.maximise(start);
  const double dense_max = p.m.d.logl - p.half_logdet;
  const fs::path w = fs::current_path() / "rr-psp-aireml";
  ASSERT_EQ(run_case_files("rr_psp_simulated", w, "--batch run"), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  const std::vector<double> b = best_point(w, logl);
  ASSERT_EQ(b.size(), 9u);
  EXPECT_NEAR(logl, dense_max, 0.002);
  ASSERT_TRUE(p.m.d.eval(b, &g, &ai));
  EXPECT_NEAR(logl, p.m.d.logl - p.half_logdet, 1e-6);
  std::ifstream in(w / "AvInfoCovs");
  double lfile = 0, amax = 0;
  in >> lfile;
  for (double x : ai) amax = std::max(amax, std::fabs(x));
  int count = 0;
  for (int i, j; in >> i >> j; ++count) {
    double x;
    in >> x;
    EXPECT_NEAR(x, ai[(i - 1) + static_cast<std::size_t>(j - 1) * 9], 1e-7 * amax) << i << " " << j;
  }
  EXPECT_EQ(count, 45);
}

namespace {

// The case "rr_one_record": the simulated animals with one record each,
// animal on Legendre polynomials of order 2 (NRM), pe on the first alone
// (sqrt(1/2) at every age), residual classes 30-120 and 150-240.
RrModel one_record() {
  RrModel m;
  const fs::path dir = case_dir("rr_one_record");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  std::vector<double> sex;
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal pe sex age y
    m.animal.push_back(static_cast<int>(r[0]));
    m.t.push_back(r[3]);
    m.d.y.push_back(r[4]);
    m.cls.push_back(r[3] <= 120 ? 1 : 2);
    sex.push_back(r[2]);
  }
  const int n = m.d.n = static_cast<int>(m.d.y.size());
  m.d.p = 4;
  m.d.X.assign(static_cast<std::size_t>(n) * 4, 0.0);
  double tbar = 0;
  for (double t : m.t) tbar += t / n;
  for (int i = 0; i < n; ++i) {
    m.d.X[m.at(i, 0)] = sex[i] == 1 ? 1 : 0;
    m.d.X[m.at(i, 1)] = sex[i] == 2 ? 1 : 0;
    m.d.X[m.at(i, 2)] = m.t[i] - tbar;
    m.d.X[m.at(i, 3)] = (m.t[i] - tbar) * (m.t[i] - tbar);
  }
  m.add_classes(2);
  m.add_regression(2, sim_leg, &A, N);
  m.add_regression(1, sim_leg, nullptr, N);
  return m;
}

}  // namespace

// With one record per animal the data see the pe variance and the two
// residual variances only as the sums pe + residual of each class: the
// information matrix has the null direction u = (1, 1, 0, 0, 0, -2) (the
// pe variance at an age is half its component).  The curve files give
// the pe variance and its ratio no error ("NA") at any age, where they
// once gave 0.00000, and the animal and phenotypic variances (the latter a
// sum across the ridge) the delta-method errors over any generalised
// inverse of the dense information, to the digits written.  So does the
// same model as a reduced-rank analysis at full rank, whose information
// is that of the factor elements (the ridge carried to the components).
TEST(RrOneRecord, CurvesGiveErrorsOnlyWhereTheInformationDeterminesTheValue) {
  for (const bool pc : {false, true}) {
    SCOPED_TRACE(pc ? "PC" : "covariances");
    RrModel m = one_record();
    const fs::path w = fs::current_path() / "rr-one-record";
    zl::testing_cases::copy_cases(w, "rr_one_record");
    if (pc) {
      using zl::testing_cases::Edit;
      std::string text;
      for (const Edit& e : {Edit{"run.par", "ANALYSIS RR\n", "ANALYSIS RR PC\n"},
                            Edit{"run.par", "VARIANCE animal 2\n", "VARIANCE animal 2 2\n"},
                            Edit{"run.par", "VARIANCE pe 1\n", "VARIANCE pe 1 1\n"}})
        ASSERT_NE(zl::testing_cases::apply_edit(w, e, text), std::string::npos) << e.from;
    }
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch run > stdout.txt 2>&1 < /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 6u);
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(m.d.eval(best, &g, &ai));
    EXPECT_NEAR(m.d.logl, logl, 1e-6 * std::fabs(logl));
    auto AI = [&ai](int i, int j) { return ai[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * 6]; };
    const std::vector<double> u = {1, 1, 0, 0, 0, -2};
    double big = 0, trace = 0;
    for (int a = 0; a < 6; ++a) {
      trace += AI(a, a);
      for (int b = 0; b < 6; ++b) big = std::max(big, std::fabs(AI(a, b)));
    }
    for (int a = 0; a < 6; ++a) {
      double x = 0;
      for (int b = 0; b < 6; ++b) x += AI(a, b) * u[static_cast<std::size_t>(b)];
      EXPECT_NEAR(x, 0.0, 1e-8 * big) << a;
    }
    Mat mm = ai;
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) mm[static_cast<std::size_t>(a + 6 * b)] += trace / 6 * u[a] * u[b] / 6.0;
    auto variance = [&mm](const std::vector<double>& grad) {
      const std::vector<double> x = zl_e2e::spd_solve(mm, grad);
      double v = 0;
      for (std::size_t k = 0; k < grad.size(); ++k) v += grad[k] * x[k];
      return v;
    };

    // "RanRegVariances.dat": level, age, animal and its error, pe and "NA",
    // the phenotype and its error
    std::istringstream vars(slurp(w / "RanRegVariances.dat"));
    std::string line;
    std::getline(vars, line);
    int ages = 0;
    while (std::getline(vars, line)) {
      std::istringstream ls(line);
      std::vector<std::string> t;
      for (std::string x; ls >> x;) t.push_back(x);
      ASSERT_EQ(t.size(), 8u) << line;
      const double age = std::stod(t[1]), p0 = sim_leg(0, age), p1 = sim_leg(1, age);
      const int c = age <= 120 ? 0 : 1;
      const std::vector<double> ga = {0, 0, p0 * p0, 2 * p0 * p1, p1 * p1, 0};
      std::vector<double> gp = ga;
      gp[static_cast<std::size_t>(c)] = 1;
      gp[5] = p0 * p0;
      SCOPED_TRACE(line);
      EXPECT_NEAR(std::stod(t[3]), std::sqrt(variance(ga)), 1e-3 * std::sqrt(variance(ga)));
      EXPECT_EQ(t[5], "NA");
      EXPECT_NEAR(std::stod(t[7]), std::sqrt(variance(gp)), 1e-3 * std::sqrt(variance(gp)));
      ++ages;
    }
    EXPECT_EQ(ages, 8);

    // "RanRegVarRatios.dat": the pe ratio has no error either, the animal's has
    std::istringstream ratios(slurp(w / "RanRegVarRatios.dat"));
    std::getline(ratios, line);
    while (std::getline(ratios, line)) {
      std::istringstream ls(line);
      std::vector<std::string> t;
      for (std::string x; ls >> x;) t.push_back(x);
      ASSERT_EQ(t.size(), 6u) << line;
      EXPECT_NE(t[3], "NA") << line;
      EXPECT_EQ(t[5], "NA") << line;
    }
  }
}

// The curve files of section 9.6 (tests/cases/manual_rr) in both forms:
// with sampling errors (AI-REML) and without (Powell's search).  Each
// heading names every column its rows hold, and every value is the
// covariance function of "BestPoint" written by the same run: the variance
// of an effect at age t is phi(t)' K phi(t), phi the normalised Legendre
// polynomials of order 2 on [60, 300], the residual that of the age's
// class (60-180, 240-300), the phenotype their sum; the ratios are the
// variances over the phenotype, the correlations those of the covariance
// function between two ages.  Without errors the ratios file once held
// nothing, and the variance file's heading named the residual column
// "animal".
TEST(RrCurveFiles, BothFormsNameEveryColumnAndHoldTheBestPointsCurves) {
  auto words = [](const std::string& s) {
    std::istringstream ls(s);
    std::vector<std::string> t;
    for (std::string x; ls >> x;) t.push_back(x);
    return t;
  };
  auto lines_of = [](const fs::path& f) {
    std::istringstream in(slurp(f));
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  auto phi = [](int k, double t) { return legendre(k, -1 + 2 * (t - 60) / 240); };
  const double ages[] = {60, 120, 180, 240, 300};

  struct Form {
    const char* search;
    bool errors;
  };
  for (const Form& f : {Form{"", true}, Form{"--powell", false}}) {
    SCOPED_TRACE(f.search);
    const fs::path w = fs::current_path() / (std::string("rr-curve-files") + f.search);
    ASSERT_EQ(run_case_files("manual_rr", w, std::string("--batch ") + f.search + " weighings"), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> b = best_point(w, logl);
    ASSERT_EQ(b.size(), 8u);
    // covariance function of the matrix at b[off] (k11 k12 k22) between ages
    auto cf = [&](int off, double ta, double tb) {
      return phi(0, ta) * phi(0, tb) * b[off] + (phi(0, ta) * phi(1, tb) + phi(1, ta) * phi(0, tb)) * b[off + 1] +
             phi(1, ta) * phi(1, tb) * b[off + 2];
    };
    auto res = [&](double t) { return t <= 180 ? b[0] : b[1]; };
    auto phen = [&](double t) { return res(t) + cf(2, t, t) + cf(5, t, t); };
    auto near6 = [](double x) { return 5e-6 * std::fabs(x) + 1e-12; };

    // "RanRegVariances.dat"
    const std::vector<std::string> vars = lines_of(w / "RanRegVariances.dat");
    ASSERT_EQ(vars.size(), 6u);
    const std::vector<std::string> named =
        f.errors ? std::vector<std::string>{"Level", "Value", "animal", "pe", "Phenotypic"}
                 : std::vector<std::string>{"Level", "Value", "Residual", "animal", "pe", "Phenotypic"};
    EXPECT_EQ(words(vars[0]), named);
    for (int v = 1; v <= 5; ++v) {
      const double t = ages[v - 1];
      const std::vector<double> r = numbers_of_line(w / "RanRegVariances.dat", v + 1);
      SCOPED_TRACE(vars[static_cast<std::size_t>(v)]);
      ASSERT_EQ(r.size(), f.errors ? 8u : 6u);
      EXPECT_EQ(r[0], v);
      EXPECT_EQ(r[1], t);
      // with errors: value and error of animal, pe, phenotype; without:
      // residual, animal, pe, phenotype
      const std::vector<double> want = f.errors ? std::vector<double>{cf(2, t, t), cf(5, t, t), phen(t)}
                                                : std::vector<double>{res(t), cf(2, t, t), cf(5, t, t), phen(t)};
      for (std::size_t k = 0; k < want.size(); ++k) {
        const double got = r[2 + (f.errors ? 2 * k : k)];
        EXPECT_NEAR(got, want[k], near6(want[k])) << k;
        if (f.errors) {
          EXPECT_GT(r[3 + 2 * k], 0.0) << k;
        }
      }
    }

    // "RanRegVarRatios.dat": animal and pe over the phenotype
    const std::vector<std::string> ratios = lines_of(w / "RanRegVarRatios.dat");
    ASSERT_EQ(ratios.size(), 6u);
    EXPECT_EQ(words(ratios[0]), (std::vector<std::string>{"Level", "Value", "animal", "pe"}));
    for (int v = 1; v <= 5; ++v) {
      const double t = ages[v - 1];
      const std::vector<double> r = numbers_of_line(w / "RanRegVarRatios.dat", v + 1);
      SCOPED_TRACE(ratios[static_cast<std::size_t>(v)]);
      ASSERT_EQ(r.size(), f.errors ? 6u : 4u);
      EXPECT_EQ(r[1], t);
      const std::size_t step = f.errors ? 2 : 1;
      EXPECT_NEAR(r[2], cf(2, t, t) / phen(t), 5.01e-4);
      EXPECT_NEAR(r[2 + step], cf(5, t, t) / phen(t), 5.01e-4);
    }

    // "RanRegCorrels.dat": blocks for levels 1, 2, 3 and 5, each a heading,
    // with errors a names line, then a line per age: animal and pe (and,
    // with errors, the phenotype) between the chosen age and this one
    const std::vector<std::string> cors = lines_of(w / "RanRegCorrels.dat");
    const int per = f.errors ? 7 : 6;
    ASSERT_EQ(cors.size(), static_cast<std::size_t>(4 * per));
    int block = 0;
    for (int a : {1, 2, 3, 5}) {
      const std::size_t h = static_cast<std::size_t>(block++ * per);
      const double ta = ages[a - 1];
      EXPECT_EQ(words(cors[h]).back(), std::to_string(static_cast<int>(ta))) << cors[h];
      if (f.errors) {
        EXPECT_EQ(words(cors[h + 1]), (std::vector<std::string>{"animal", "pe", "Phenotypic"}));
      }
      for (int v = 1; v <= 5; ++v) {
        const double t = ages[v - 1];
        const std::size_t at = h + static_cast<std::size_t>(per - 5 + v - 1);
        const std::vector<double> r = numbers_of_line(w / "RanRegCorrels.dat", static_cast<int>(at) + 1);
        SCOPED_TRACE(cors[at]);
        ASSERT_EQ(r.size(), f.errors ? 8u : 4u);
        EXPECT_EQ(r[1], t);
        const std::size_t step = f.errors ? 2 : 1;
        EXPECT_NEAR(r[2], cf(2, ta, t) / std::sqrt(cf(2, ta, ta) * cf(2, t, t)), 5.01e-4);
        EXPECT_NEAR(r[2 + step], cf(5, ta, t) / std::sqrt(cf(5, ta, ta) * cf(5, t, t)), 5.01e-4);
        if (f.errors) {
          const double cov = a == v ? phen(t) : cf(2, ta, t) + cf(5, ta, t);
          EXPECT_NEAR(r[6], cov / std::sqrt(phen(ta) * phen(t)), 5.01e-4);
        }
      }
    }
    fs::remove_all(w);
  }
}
