// Penalised B-spline covariable with a random part ("COV age(4,PSPL) DD2",
// "VARIANCE age 1"): the coefficients b of the spline carry the penalty
// b'Kb / sigma_s^2, K = D'D of second differences.  As a mixed model the
// directions K leaves unpenalised are fixed effects and the others random:
// with F an orthonormal basis of K's null space and U one of its
// complement (K = U M U'),
//   V = sigma_e^2 I + sigma_a^2 Z A Z' + sigma_s^2 B U M^-1 U' B',
//   X = [sex, B F].
// The program counts log|K^-1| as 0 (the file's log determinant), so its
// log L is the dense one less 1/2 log det M.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::Dd2;
using zl_e2e::dd2_parts;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;

// Linear B-splines on the knots 50, 100, ..., 350 of ages 100 to 300; the
// covariable's coefficients are functions 2 to 5, hats centred at 150 to
// 300 (the first function is left out with the intercept).
double hat(double t, double centre) { return std::max(0.0, 1.0 - std::fabs(t - centre) / 50.0); }

struct SemipModel {
  DenseReml d;
  double half_logdet_k = 0;  // 1/2 log of the product of K's non-zero eigenvalues
};

// nested: "COV sex*age(4,PSPL) DD2", one curve per sex, each with the
// penalty (case psp_reml_nested).
SemipModel psp_model(bool nested = false) {
  SemipModel m;
  const fs::path dir = case_dir(nested ? "psp_reml_nested" : "psp_reml");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  const auto recs = rows_of(dir / "d.dat");  // animal sex age y
  const int n = m.d.n = static_cast<int>(recs.size());

  const int nc = 4;
  const Dd2 dd = dd2_parts(nc);
  const std::vector<double>* Fv[2] = {&dd.basis[0], &dd.basis[1]};
  const std::vector<double>* Uv[2] = {&dd.basis[2], &dd.basis[3]};
  m.half_logdet_k = (nested ? 2 : 1) * dd.half_logdet;

  // design: B (n x 4), then X = [sex, B F] and the spline's structure
  Mat B(static_cast<std::size_t>(n) * nc);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < nc; ++c) B[i + static_cast<std::size_t>(c) * n] = hat(recs[i][2], 150.0 + 50.0 * c);
  m.d.p = nested ? 6 : 4;
  m.d.X.assign(static_cast<std::size_t>(n) * m.d.p, 0.0);
  Mat S(static_cast<std::size_t>(n) * n, 0.0), Ar(S), I(S);
  for (int i = 0; i < n; ++i) {
    const int sex = static_cast<int>(recs[i][1]);
    m.d.y.push_back(recs[i][3]);
    m.d.X[i + static_cast<std::size_t>(sex - 1) * n] = 1;
    for (int f = 0; f < 2; ++f) {
      double s = 0;
      for (int c = 0; c < nc; ++c) s += B[i + static_cast<std::size_t>(c) * n] * (*Fv[f])[c];
      m.d.X[i + static_cast<std::size_t>(2 + f + (nested ? 2 * (sex - 1) : 0)) * n] = s;
    }
    I[i + static_cast<std::size_t>(i) * n] = 1;
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double bi[2] = {0, 0}, bj[2] = {0, 0};  // (B U) rows i and j
      for (int a = 0; a < 2; ++a)
        for (int c = 0; c < nc; ++c) {
          bi[a] += B[i + static_cast<std::size_t>(c) * n] * (*Uv[a])[c];
          bj[a] += B[j + static_cast<std::size_t>(c) * n] * (*Uv[a])[c];
        }
      double s = 0;  // (B U M^-1 U' B')(i, j)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) s += bi[a] * dd.mi(a, b) * bj[b];
      S[i + static_cast<std::size_t>(j) * n] = nested && recs[i][1] != recs[j][1] ? 0.0 : s;
      Ar[i + static_cast<std::size_t>(j) * n] =
          A[(static_cast<int>(recs[i][0]) - 1) + static_cast<std::size_t>(recs[j][0] - 1) * N];
    }
  m.d.K = {I, Ar, S};  // residual, animal, age: the program's order
  return m;
}

const std::vector<double> kSemiparametricStart = {3.0, 2.0, 0.5};

}  // namespace

// "--like1" at the starting values, and the gradient of the first iterate
// ("-d": per parameter trace terms, matrix terms, d log L) on the routes
// that form it: adjoints of the factorisation, the sparse inverse and the
// dense inverse.
TEST(SemiParametric, LogLikelihoodAndGradientAreTheDenseOnes) {
  SemipModel m = psp_model();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(kSemiparametricStart, &g, &ai));
  const double want = m.d.logl - m.half_logdet_k;

  for (const char* route : {"", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "psp-like1";
    ASSERT_EQ(run_case_files("psp_reml", w, std::string("--batch --like1 ") + route + "psp"), 0)
        << slurp(w / "stdout.txt");
    std::ifstream in(w / "LogLikeOnly");
    double logl = 0;
    ASSERT_TRUE(in >> logl);
    EXPECT_NEAR(logl, want, 1e-8);
  }

  for (const char* route : {"", "--old2 ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path wg = fs::current_path() / "psp-gradient";
    ASSERT_EQ(run_case_files("psp_reml", wg, std::string("--batch -d --aireml1 ") + route + "psp"), 0)
        << slurp(wg / "stdout.txt");
    std::vector<std::string> lines;
    std::istringstream out(slurp(wg / "stdout.txt"));
    for (std::string l; std::getline(out, l);) {
      if (l.find("Norm of gradient vector") != std::string::npos) break;
      lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 3u);
    for (int k = 1; k <= 3; ++k) {
      std::istringstream ls(lines[lines.size() - 4 + k]);
      int i = 0;
      double tr, mat, dl;
      ASSERT_TRUE(ls >> i >> tr >> mat >> dl) << lines[lines.size() - 4 + k];
      EXPECT_EQ(i, k);
      EXPECT_NEAR(dl, g[k - 1], 1e-7) << k;
    }
  }
}

// AI-REML ends at the dense maximum, with the dense average information
// at its best point ("AvInfoCovs": log L, then i j AI(i, j) for i <= j).
TEST(SemiParametric, AiremlReachesTheDenseMaximum) {
  SemipModel m = psp_model();
  const std::vector<double> th = m.d.maximise(kSemiparametricStart);
  const double dense_max = m.d.logl - m.half_logdet_k;

  const fs::path w = fs::current_path() / "psp-aireml";
  ASSERT_EQ(run_case_files("psp_reml", w, "--batch psp"), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 3u);
  // the search stops on its own convergence rule, near the flat top
  EXPECT_NEAR(logl, dense_max, 1e-4);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, th[k])) << k;

  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, m.d.logl - m.half_logdet_k, 1e-8);
  std::ifstream in(w / "AvInfoCovs");
  double lfile = 0, amax = 0;
  in >> lfile;
  for (double x : ai) amax = std::max(amax, std::fabs(x));
  int count = 0;
  for (int i, j; in >> i >> j; ++count) {
    double x;
    in >> x;
    EXPECT_NEAR(x, ai[(i - 1) + static_cast<std::size_t>(j - 1) * 3], 1e-7 * amax) << i << " " << j;
  }
  EXPECT_EQ(count, 6);
}

// One EM round is the step theta_k + 2 theta_k^2 g_k / N_k from the dense
// gradient g, with N the records, the animals and, for the spline, the
// rank of K (its penalised directions): a divisor of 4 coefficients would
// move the rounds' fixed point off the REML maximum.
TEST(SemiParametric, OneEmRoundIsTheDenseEmStep) {
  SemipModel m = psp_model();
  const std::vector<double> levels{80, 90, 2};
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(kSemiparametricStart, &g, &ai));
  std::vector<double> want(3);
  for (std::size_t k = 0; k < 3; ++k) want[k] = kSemiparametricStart[k] + 2 * kSemiparametricStart[k] * kSemiparametricStart[k] * g[k] / levels[k];
  ASSERT_TRUE(m.d.eval(want, nullptr, nullptr));
  for (const char* route : {"", "--old ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "psp-em";
    ASSERT_EQ(run_case_files("psp_reml", w, std::string("--batch --emalg1 ") + route + "psp"), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(best[k], want[k], 1e-9) << k;
    EXPECT_NEAR(logl, m.d.logl - m.half_logdet_k, 1e-8);
  }
}

// A covariable nested within sex: one curve per sex, each with the
// spline's structure, so twice the penalised directions.
TEST(SemiParametric, NestedCovariableHasOnePenalisedCurvePerLevel) {
  SemipModel m = psp_model(true);
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(kSemiparametricStart, &g, &ai));
  const fs::path w = fs::current_path() / "psp-nested";
  ASSERT_EQ(run_case_files("psp_reml_nested", w, "--batch -d --aireml1 psp"), 0) << slurp(w / "stdout.txt");
  std::vector<std::string> lines;
  std::istringstream out(slurp(w / "stdout.txt"));
  for (std::string l; std::getline(out, l);) {
    if (l.find("Norm of gradient vector") != std::string::npos) break;
    lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 3u);
  for (int k = 1; k <= 3; ++k) {
    std::istringstream ls(lines[lines.size() - 4 + k]);
    int i = 0;
    double tr, mat, dl;
    ASSERT_TRUE(ls >> i >> tr >> mat >> dl) << lines[lines.size() - 4 + k];
    EXPECT_NEAR(dl, g[k - 1], 1e-7) << k;
  }
  // the iterate's best point and its average information
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 3u);
  ASSERT_TRUE(m.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, m.d.logl - m.half_logdet_k, 1e-8);
  std::ifstream in(w / "AvInfoCovs");
  double lfile = 0, amax = 0;
  in >> lfile;
  for (double x : ai) amax = std::max(amax, std::fabs(x));
  for (int i, j; in >> i >> j;) {
    double x;
    in >> x;
    EXPECT_NEAR(x, ai[(i - 1) + static_cast<std::size_t>(j - 1) * 3], 1e-7 * amax) << i << " " << j;
  }
}

namespace {

// Two traits under one model ("MODEL EQ": one data line holds y and z, z
// missing on some lines): sex and the spline ("COV age(8,PSPL) DD2") per
// trait, animal NRM, a
// residual covariance within a line; the spline's covariance matrix is
// 2 x 2, G_s = Sigma_s (x) K^+.  Parameters: residual, animal, age, each
// (1,1), (1,2), (2,2).  The program's log L is the dense one less
// 2 x 1/2 log det M (log|G_s| counts log|K^+| once per trait).
struct TwoTraitModel {
  DenseReml d;
  double constant = 0;
};

TwoTraitModel psp_two_traits() {
  TwoTraitModel m;
  const fs::path dir = case_dir("psp_reml_two_traits");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  struct Obs {
    int line, animal, sex, trait;
    double age, y;
  };
  std::vector<Obs> obs;
  int line = 0;
  for (const auto& r : rows_of(dir / "d.dat")) {  // animal sex age y z
    ++line;
    for (int q = 1; q <= 2; ++q)
      if (r[2 + q] != -99) obs.push_back({line, static_cast<int>(r[0]), static_cast<int>(r[1]), q, r[2], r[2 + q]});
  }
  const int n = m.d.n = static_cast<int>(obs.size());
  const int nc = 8;
  const Dd2 dd = dd2_parts(nc);
  m.constant = 2 * dd.half_logdet;
  // linear B-splines on the knots 75, 100, ..., 325: the coefficients are
  // functions 2 to 9, hats centred at 125 to 300
  auto proj = [&](double t, int v) {  // (B basis_v)(t)
    double s = 0;
    for (int c = 0; c < nc; ++c) s += std::max(0.0, 1.0 - std::fabs(t - (125.0 + 25.0 * c)) / 25.0) * dd.basis[v][c];
    return s;
  };
  m.d.p = 8;  // per trait: sex 1, sex 2, B F
  m.d.X.assign(static_cast<std::size_t>(n) * 8, 0.0);
  for (int i = 0; i < n; ++i) {
    const Obs& o = obs[i];
    m.d.y.push_back(o.y);
    const int c0 = 4 * (o.trait - 1);
    m.d.X[i + static_cast<std::size_t>(c0 + o.sex - 1) * n] = 1;
    for (int f = 0; f < 2; ++f) m.d.X[i + static_cast<std::size_t>(c0 + 2 + f) * n] = proj(o.age, f);
  }
  // one structure matrix per parameter (r, c) of each 2 x 2 matrix
  auto pair = [](const Obs& a, const Obs& b, int r, int c) {
    return (a.trait == r && b.trait == c) || (a.trait == c && b.trait == r);
  };
  for (int kind = 0; kind < 3; ++kind)
    for (int r = 1; r <= 2; ++r)
      for (int c = r; c <= 2; ++c) {
        Mat v(static_cast<std::size_t>(n) * n, 0.0);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) {
            const Obs &a = obs[i], &b = obs[j];
            if (!pair(a, b, r, c)) continue;
            double x = 0;
            if (kind == 0) {
              x = a.line == b.line ? 1.0 : 0.0;
            } else if (kind == 1) {
              x = A[(a.animal - 1) + static_cast<std::size_t>(b.animal - 1) * N];
            } else {
              for (int p = 0; p < nc - 2; ++p)
                for (int q = 0; q < nc - 2; ++q) x += proj(a.age, 2 + p) * dd.mi(p, q) * proj(b.age, 2 + q);
            }
            v[i + static_cast<std::size_t>(j) * n] = x;
          }
        m.d.K.push_back(v);
      }
  return m;
}

// "AvInfoCovs" of folder w, element by element, against the dense average
// information ai (9 x 9) within 1e-7 of its largest element.
void expect_avinfocovs(const fs::path& w, const Mat& ai) {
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

// The top of the two-trait model on its boundary, where both the animal's
// and the spline's matrices are of rank 1 (l l'): Newton steps with the
// average information of the seven free parameters p (the residual's
// three, the two loadings of each matrix), halved while log L falls;
// returns its log L on the program's scale, and in into_cone for each
// matrix the derivative of log L along u u', u orthogonal to its loading:
// the top of the whole model lies there where both are below 0 (adding a
// variance outside the rank lowers log L).
double psp_boundary_top(TwoTraitModel& m, std::vector<double> p, double into_cone[2]) {
  // theta of the loadings, and its Jacobian (9 x 7, by columns)
  auto theta = [](const std::vector<double>& q) {
    return std::vector<double>{q[0], q[1], q[2], q[3] * q[3], q[3] * q[4], q[4] * q[4], q[5] * q[5], q[5] * q[6], q[6] * q[6]};
  };
  auto jacobian = [](const std::vector<double>& q) {
    Mat j(63, 0.0);
    auto at = [&j](int r, int c) -> double& { return j[r + 9 * static_cast<std::size_t>(c)]; };
    at(0, 0) = at(1, 1) = at(2, 2) = 1;
    for (int e = 0; e < 2; ++e) {  // animal (rows 3-5), spline (6-8)
      const int r = 3 + 3 * e, c = 3 + 2 * e;
      at(r, c) = 2 * q[c];
      at(r + 1, c) = q[c + 1];
      at(r + 1, c + 1) = q[c];
      at(r + 2, c + 1) = 2 * q[c + 1];
    }
    return j;
  };
  std::vector<double> g;
  Mat ai;
  for (int it = 0; it < 500; ++it) {
    EXPECT_TRUE(m.d.eval(theta(p), &g, &ai));
    const double l0 = m.d.logl;
    const Mat j = jacobian(p);
    Mat h(49, 0.0);
    std::vector<double> d(7, 0.0);
    for (int a = 0; a < 7; ++a) {
      for (int r = 0; r < 9; ++r) d[a] += j[r + 9 * a] * g[r];
      for (int b = 0; b < 7; ++b)
        for (int r = 0; r < 9; ++r)
          for (int c = 0; c < 9; ++c) h[a + 7 * b] += j[r + 9 * a] * ai[r + 9 * static_cast<std::size_t>(c)] * j[c + 9 * b];
    }
    zl::lapack::dpotrf('L', 7, h.data(), 7);
    for (int i = 0; i < 7; ++i) {
      for (int k = 0; k < i; ++k) d[i] -= h[i + 7 * k] * d[k];
      d[i] /= h[i + 7 * i];
    }
    for (int i = 6; i >= 0; --i) {
      for (int k = i + 1; k < 7; ++k) d[i] -= h[k + 7 * i] * d[k];
      d[i] /= h[i + 7 * i];
    }
    bool moved = false;
    double step = 1;
    for (int half = 0; half < 40 && !moved; ++half, step *= 0.5) {
      std::vector<double> t = p;
      for (int k = 0; k < 7; ++k) t[k] += step * d[k];
      if (m.d.eval(theta(t), nullptr, nullptr) && m.d.logl > l0) {
        p = t;
        moved = true;
      }
    }
    if (!moved) break;
  }
  EXPECT_TRUE(m.d.eval(theta(p), &g, &ai));
  for (int e = 0; e < 2; ++e) {
    const double u1 = -p[4 + 2 * e], u2 = p[3 + 2 * e];
    into_cone[e] = u1 * u1 * g[3 + 3 * e] + u1 * u2 * g[4 + 3 * e] + u2 * u2 * g[5 + 3 * e];
  }
  return m.d.logl - m.constant;
}

}  // namespace

// Two traits under one model with a penalised B-spline: "--like1" and the
// gradient of the first iterate against the dense REML, and the average
// information at the iterate's point.
TEST(SemiParametric, TwoTraitsUnderOneModelAreTheDenseModel) {
  TwoTraitModel m = psp_two_traits();
  const std::vector<double> start{3, 0.5, 2, 2, 0.5, 1, 0.5, 0.1, 0.3};
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(start, &g, &ai));
  const fs::path w = fs::current_path() / "psp-two-traits";
  ASSERT_EQ(run_case_files("psp_reml_two_traits", w, "--batch --like1 psp"), 0) << slurp(w / "stdout.txt");
  std::ifstream lin(w / "LogLikeOnly");
  double l1 = 0;
  ASSERT_TRUE(lin >> l1);
  EXPECT_NEAR(l1, m.d.logl - m.constant, 1e-8);

  ASSERT_EQ(run_case_files("psp_reml_two_traits", w, "--batch -d --aireml1 psp"), 0) << slurp(w / "stdout.txt");
  std::vector<std::string> lines;
  std::istringstream out(slurp(w / "stdout.txt"));
  for (std::string l; std::getline(out, l);) {
    if (l.find("Norm of gradient vector") != std::string::npos) break;
    lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 9u);
  for (int k = 1; k <= 9; ++k) {
    std::istringstream ls(lines[lines.size() - 10 + k]);
    int i = 0;
    double tr, mat, dl;
    ASSERT_TRUE(ls >> i >> tr >> mat >> dl) << lines[lines.size() - 10 + k];
    EXPECT_NEAR(dl, g[k - 1], 1e-7 * std::max(1.0, std::fabs(g[k - 1]))) << k;
  }
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 9u);
  ASSERT_TRUE(m.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, m.d.logl - m.constant, 1e-8);
  expect_avinfocovs(w, ai);
}

// The average information near the boundary, both matrices at
// correlations beyond 0.9999: the spline's coefficients go into it
// without their unpenalised trend, which P removes; times dSigma Sigma^-1,
// of order 1e5 there, it left b'Pb the difference of two huge terms, and
// the matrix with negative diagonals (-541 where the dense one has 10).
TEST(SemiParametric, TwoTraitsAverageInformationNearSingularMatrices) {
  TwoTraitModel m = psp_two_traits();
  const fs::path w = fs::current_path() / "psp-two-traits-near-singular";
  ASSERT_EQ(run_case_files("psp_reml_two_traits", w, "--batch --like1 psp"), 0) << slurp(w / "stdout.txt");
  std::ofstream(w / "BestPoint") << " -158.0 9 200\n 2.94637 0.75924 1.98207\n 0.76753 0.10164 0.0134707\n"
                                     " 1.13278 0.99101 0.867\n";
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch -c --aireml1 psp > stdout.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 9u);
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(m.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, m.d.logl - m.constant, 1e-6);
  expect_avinfocovs(w, ai);
}

// The case's own search, by default.  The top lies on the boundary (the
// "animal" and "age" matrices singular there), and the path to it runs
// through a fall-back and restarts whose rebuilt points, a pivot raised,
// fall below the best one; where the run goes on from the best point it
// goes on from that point, not from a vector of another phase's forms
// (which read 3.7 below it, over and over, under one BLAS kernel), and
// where AI-REML's end probe finds a better point at the last iterate of
// the program's own count, the run goes on from there rather than stop at
// the count.  Near that boundary the average information of the spline's
// matrix lost every digit (its unpenalised trend times a Sigma^-1 of order
// 1e5), and the run said "converged" 0.003 below the top under one kernel.
// Each kernel takes its own path: every one ends within the criterion of
// the dense top (a continuation raises it by less than the criterion), its
// log L the dense one at the point written.
TEST(SemiParametric, TwoTraitsDefaultSearchEndsAtTheTop) {
  TwoTraitModel m = psp_two_traits();
  double into_cone[2] = {0, 0};
  const double top = psp_boundary_top(m, {2.95, 0.76, 1.98, 0.88, 0.12, 1.07, 0.93}, into_cone);
  EXPECT_LT(into_cone[0], 0);
  EXPECT_LT(into_cone[1], 0);
  const fs::path w = fs::current_path() / "psp-two-traits-default";
  ASSERT_EQ(run_case_files("psp_reml_two_traits", w, "--batch psp"), 0) << slurp(w / "stdout.txt");
  const std::string its = slurp(w / "Iterates");
  // (AI-REML's line; a leg of Powell's search says it of its own count)
  EXPECT_EQ(its.find("\nMax. no. of iterates reached"), std::string::npos) << its;
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 9u);
  ASSERT_TRUE(m.d.eval(best, nullptr, nullptr));
  EXPECT_NEAR(logl, m.d.logl - m.constant, 1e-6);
  EXPECT_GT(logl, top - 5e-4) << its;
  // a continuation from there finds no more than the criterion
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch -c psp > stdout.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
  double further = 0;
  best_point(w, further);
  EXPECT_LT(further - logl, 5e-4) << its << slurp(w / "Iterates");
}
