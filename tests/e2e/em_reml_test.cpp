// EM-type searches and reduced-rank fits of a three-trait animal model
// (case muv_nonequal: residual 3 x 3, animal NRM 3 x 3) against dense REML
// of the same V.  Parameters: the upper triangles row by row, residual
// first; the dense gradient of an off-diagonal element is the derivative
// with respect to both (i,j) and (j,i) of the symmetric matrix.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::DenseReml;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::nonequal;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;

const char* const kNonequalCase = "muv_nonequal";
const std::vector<double> kStart{6, 2, 1, 5, 1.5, 4, 4, 1, 0.5, 3, 0.8, 2};

// Full 3 x 3 from the upper triangle at th[at..at+5].
Mat full3(const std::vector<double>& th, std::size_t at) {
  Mat s(9);
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) s[i + 3 * j] = s[j + 3 * i] = th[at++];
  return s;
}

// A sed expression that puts the start values th (residual, then animal:
// upper triangles row by row) in place of those of "run.par".
std::string start_at(const std::vector<double>& th) {
  auto row = [&](std::size_t at) {
    std::string r;
    for (std::size_t k = at; k < at + 6; ++k) r += " " + std::to_string(th[k]);
    return r;
  };
  return "-e 's/  4 1 0.5 3 0.8 2/" + row(6) + "/' -e 's/  6 2 1 5 1.5 4/" + row(0) + "/'";
}

// th with variances 1% up and covariances 1% down: a start close to a
// maximum th, yet clearly below it in log L.
std::vector<double> near(std::vector<double> th) {
  for (std::size_t k = 0; k < th.size(); ++k) {
    const std::size_t e = k % 6;  // 0, 3, 5: variances of the upper triangle
    th[k] *= e == 0 || e == 3 || e == 5 ? 1.01 : 0.99;
  }
  return th;
}

// Runs the program on the case with the parameter file "run.par" rewritten
// by edit (sed expressions), plus the run options.
int run_edited(const fs::path& w, const std::string& edit, const std::string& args) {
  if (run_case_files(kNonequalCase, w, "--help") < 0) return -1;  // copies the files
  const std::string cmd = "cd '" + w.string() + "' && sed " + edit + " run.par > e.par && '" + ZELMOR_EXE + "' --batch " +
                          args + " e > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The dense REML maximum with the animal matrix of rank 1, q q':
// average-information (Gauss-Newton) steps in (residual, q) through the
// chain rule, halved while log L falls.
double rank1_maximum(DenseReml& d, std::vector<double>& phi) {
  auto theta = [](const std::vector<double>& f) {
    std::vector<double> t(f.begin(), f.begin() + 6);
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) t.push_back(f[6 + i] * f[6 + j]);
    return t;
  };
  for (int it = 0; it < 300; ++it) {
    std::vector<double> g;
    Mat ai;
    EXPECT_TRUE(d.eval(theta(phi), &g, &ai));
    const double l0 = d.logl;
    // J: 12 x 9
    Mat J(12 * 9, 0.0);
    for (int k = 0; k < 6; ++k) J[k + 12 * k] = 1;
    int r = 6;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++r) {
        J[r + 12 * (6 + i)] += phi[6 + j];
        J[r + 12 * (6 + j)] += phi[6 + i];
      }
    std::vector<double> gp(9, 0.0);
    Mat H(81, 0.0);
    for (int a = 0; a < 9; ++a) {
      for (int k = 0; k < 12; ++k) gp[a] += J[k + 12 * a] * g[k];
      for (int b = 0; b < 9; ++b)
        for (int k = 0; k < 12; ++k)
          for (int l = 0; l < 12; ++l) H[a + 9 * b] += J[k + 12 * a] * ai[k + 12 * l] * J[l + 12 * b];
    }
    // solve H d = gp through the Cholesky factor of H (positive definite)
    EXPECT_EQ(zl::lapack::dpotrf('L', 9, H.data(), 9), 0);
    std::vector<double> dlt = gp;
    for (int i = 0; i < 9; ++i) {
      for (int k = 0; k < i; ++k) dlt[i] -= H[i + 9 * k] * dlt[k];
      dlt[i] /= H[i + 9 * i];
    }
    for (int i = 8; i >= 0; --i) {
      for (int k = i + 1; k < 9; ++k) dlt[i] -= H[k + 9 * i] * dlt[k];
      dlt[i] /= H[i + 9 * i];
    }
    double step = 1, change = 0;
    for (int h = 0; h < 40; ++h, step *= 0.5) {
      std::vector<double> f = phi;
      for (int k = 0; k < 9; ++k) f[k] += step * dlt[k];
      if (d.eval(theta(f), nullptr, nullptr) && d.logl >= l0 - 1e-12) {
        for (int k = 0; k < 9; ++k) change = std::max(change, std::fabs(f[k] - phi[k]));
        phi = f;
        break;
      }
    }
    if (change < 1e-10) break;
  }
  d.eval(theta(phi), nullptr, nullptr);
  return d.logl;
}

}  // namespace

// One EM round from the start values: the animal matrix moves to
// Sigma + (2/q) Sigma G Sigma, G the symmetric matrix of d log L / d Sigma
// and q the number of levels; the residual parameters solve
// T theta_new = sum over subjects of tr(R^-1 dR_i R^-1 S), S = e e' + W C W',
// which is theta + 2 T^-1 g as R is linear in theta.  With missing traits
// (140 subjects, 340 records) this differs from filling them in.
TEST(MultiTraitEm, OneEmRoundIsTheDenseEmStep) {
  Fixture f = nonequal();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(kStart, &g, &ai));
  // residual: theta + 2 T^-1 g, T(i,j) the sum over subjects of
  // tr(R^-1 dR_i R^-1 dR_j) over the subject's recorded traits
  const Mat R = full3(kStart, 0);
  std::vector<std::vector<int>> traits(174);
  for (const auto& o : f.obs) traits[o.subject].push_back(o.trait - 1);
  Mat T(36, 0.0);
  int subjects = 0;
  for (int s = 1; s <= 173; ++s) {
    const std::vector<int>& t = traits[s];
    const int n = static_cast<int>(t.size());
    if (n == 0) continue;
    ++subjects;
    Mat ri(static_cast<std::size_t>(n) * n);
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) ri[a + n * b] = R[t[a] + 3 * t[b]];
    ASSERT_EQ(zl::lapack::dpotrf('L', n, ri.data(), n), 0);
    zl::lapack::dpotri('L', n, ri.data(), n);
    for (int b = 0; b < n; ++b)
      for (int a = 0; a < b; ++a) ri[a + n * b] = ri[b + n * a];
    // R^-1 dR_p for the parameter p = (i, j): columns of R^-1 at the rows i, j
    std::vector<Mat> rd;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        Mat m(static_cast<std::size_t>(n) * n, 0.0);
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b)
            if ((t[a] == i && t[b] == j) || (t[a] == j && t[b] == i))
              for (int c = 0; c < n; ++c) m[c + n * b] += ri[c + n * a];
        rd.push_back(m);
      }
    for (int p = 0; p < 6; ++p)
      for (int r = 0; r < 6; ++r)
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b) T[p + 6 * r] += rd[p][a + n * b] * rd[r][b + n * a];
  }
  ASSERT_EQ(subjects, 140);
  ASSERT_EQ(zl::lapack::dpotrf('L', 6, T.data(), 6), 0);
  std::vector<double> want(g.begin(), g.begin() + 6);
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < i; ++k) want[i] -= T[i + 6 * k] * want[k];
    want[i] /= T[i + 6 * i];
  }
  for (int i = 5; i >= 0; --i) {
    for (int k = i + 1; k < 6; ++k) want[i] -= T[k + 6 * i] * want[k];
    want[i] /= T[i + 6 * i];
  }
  for (int i = 0; i < 6; ++i) want[i] = kStart[i] + 2 * want[i];
  // animal: Sigma + (2/q) Sigma G Sigma, q = 172 animals after pruning
  {
    const Mat S = full3(kStart, 6);
    Mat G(9);
    std::size_t at = 6;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++at) G[i + 3 * j] = G[j + 3 * i] = (i == j ? 1.0 : 0.5) * g[at];
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) {
        double s = 0;
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 3; ++l) s += S[i + 3 * k] * G[k + 3 * l] * S[l + 3 * j];
        want.push_back(S[i + 3 * j] + 2 / 172.0 * s);
      }
  }
  ASSERT_TRUE(f.d.eval(want, nullptr, nullptr));
  for (const char* route : {"", "--old ", "--old2 "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "em-muv-em1";
    ASSERT_EQ(run_case_files(kNonequalCase, w, std::string("--batch --emalg1 ") + route + "run"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) EXPECT_NEAR(best[k], want[k], 1e-7 * std::max(1.0, std::fabs(want[k]))) << k;
    EXPECT_NEAR(logl, f.d.logl, 1e-7);
  }
}

// EM and AI-REML (on each route) end at the dense REML maximum,
// which is interior here; so does a reduced-rank analysis at full rank.
TEST(MultiTraitEm, SearchesReachTheDenseMaximum) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs to convergence: checked build only";
  Fixture f = nonequal();
  const std::vector<double> max = f.d.maximise(kStart);
  const double top = f.d.logl;
  // EM converges linearly, slowly along its slowest direction: it starts
  // near the maximum, still far below it in log L
  const std::vector<double> start = near(max);
  ASSERT_TRUE(f.d.eval(start, nullptr, nullptr));
  ASSERT_LT(f.d.logl, top - 1e-3);
  const std::string em_start = start_at(start);
  struct Run {
    std::string edit;
    const char* args;
  } runs[] = {
      {em_start, "--emalg2000,1e-10"},
      {"-e s/x/x/", "--super"},
      {"-e s/x/x/", "--old"},
      {"-e s/x/x/", "--old2"},
      {"-e 's/ANALYSIS MUV 3/ANALYSIS MUV PC 3/' -e 's/VARIANCE animal 3/VARIANCE animal 3 3/'", ""},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.edit + " " + r.args);
    const fs::path w = fs::current_path() / "em-muv-max";
    ASSERT_EQ(run_edited(w, r.edit, r.args), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    best_point(w, logl);
    EXPECT_NEAR(logl, top, 1e-4);
  }
}

// Rank 1 of the animal matrix: the maximum over matrices q q'.
TEST(MultiTraitEm, RankOneFitIsTheDenseRankOneMaximum) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs to convergence: checked build only";
  Fixture f = nonequal();
  std::vector<double> phi{6, 2, 1, 5, 1.5, 4, 2, 0.5, 0.3};
  const double top = rank1_maximum(f.d, phi);
  // PX-EM, linear like EM, starts near the maximum (q 1% longer), still
  // far below it in log L; average information from the first start
  std::vector<double> start(phi.begin(), phi.begin() + 6);
  start = near(start);
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) start.push_back(1.0201 * phi[6 + i] * phi[6 + j]);
  ASSERT_TRUE(f.d.eval(start, nullptr, nullptr));
  ASSERT_LT(f.d.logl, top - 1e-3);
  const std::string edit = "-e 's/ANALYSIS MUV 3/ANALYSIS MUV PC 3/' -e 's/VARIANCE animal 3/VARIANCE animal 3 1/'";
  for (const char* args : {"--aireml100", "--pxem2000,1e-10"}) {
    SCOPED_TRACE(args);
    const fs::path w = fs::current_path() / "em-muv-rank1";
    const bool px = std::string(args).find("pxem") != std::string::npos;
    ASSERT_EQ(run_edited(w, px ? edit + " " + start_at(start) : edit, args), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    // average information on the scale of q leaves out the curvature of
    // q q' against the gradient, which the rank bound keeps away from 0:
    // its steps converge linearly and stop short by the convergence
    // criterion on the change of log L
    EXPECT_LE(logl, top + 1e-8);
    EXPECT_NEAR(logl, top, std::string(args).find("pxem") != std::string::npos ? 1e-4 : 1e-3);
    // the end point is of rank 1 and its log L is the dense one there
    ASSERT_EQ(best.size(), 12u);
    const Mat S = full3(best, 6);
    EXPECT_NEAR(S[0] * S[4] - S[3] * S[1], 0, 1e-6 * S[0] * S[4]);
    ASSERT_TRUE(f.d.eval(best, nullptr, nullptr));
    EXPECT_NEAR(logl, f.d.logl, 1e-6);
  }
}

// Models that differ between the traits (herd for trait 2 only, the age
// regression for trait 3 only): the expansion equations read the inverse
// between each trait of an animal and what its other traits meet in the
// data, outside the plain pattern; without those places PX-EM settled at
// log L -551.579 against the maximum -551.117 that EM and AI-REML reach.
// The expansion leaves the residual matrix as EM moves it, and with the
// traits missing on many records its slowest direction is there: from
// the case's start PX-EM, like EM, gains a factor of about 0.998 per round
// (still 2.9e-4 short after 2000 rounds), so it starts near the maximum,
// 3.7e-3 below it after two rounds and within 1e-4 before round 100.
TEST(MultiTraitEm, PxemWithOwnModelsPerTraitReachesTheMaximum) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs to convergence: checked build only";
  Fixture f = nonequal();
  const std::vector<double> max = f.d.maximise(kStart);
  const double top = f.d.logl;
  const std::vector<double> start = near(max);
  ASSERT_TRUE(f.d.eval(start, nullptr, nullptr));
  ASSERT_LT(f.d.logl, top - 1e-3);
  const fs::path w = fs::current_path() / "em-muv-pxem";
  ASSERT_EQ(run_edited(w, start_at(start), "--pxem300,1e-9"), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  best_point(w, logl);
  EXPECT_LE(logl, top + 1e-8);
  EXPECT_NEAR(logl, top, 1e-4);
}

namespace {

// Symmetric positive definite inverse in place (order n).
void spd_inverse(Mat& a, int n) {
  ASSERT_EQ(zl::lapack::dpotrf('L', n, a.data(), n), 0);
  zl::lapack::dpotri('L', n, a.data(), n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[i + static_cast<std::size_t>(j) * n] = a[j + static_cast<std::size_t>(i) * n];
}

// One PX-EM round of a q-trait animal model (one animal effect, level of
// record r = its subject) from dense mixed-model equations: the residual
// parameters first, then the animal matrix (upper triangles row by row).
// E-step: solutions s and inverse C of the full coefficient matrix, the
// fixed effects among the missing data.  M-step: the EM animal matrix
// Sigma, the expansion matrix alpha by least squares of the data on the
// expected animal effects, the new animal matrix alpha Sigma alpha'; the
// residual parameters from the expected residual sums of squares with
// the rescaled design (scaled) or the plain one.
std::vector<double> dense_px_round(const Fixture& f, const Mat& Ainv, int N, int q, const std::vector<double>& th,
                                   bool scaled, bool expand = true) {
  const int n = f.d.n, p = f.d.p, m = p + q * N, nr = q * (q + 1) / 2;
  auto at = [](Mat& a, int ld, int i, int j) -> double& { return a[i + static_cast<std::size_t>(j) * ld]; };
  // R^-1 over the records, Sigma^-1
  Mat Ri(static_cast<std::size_t>(n) * n, 0.0);
  for (int k = 0; k < nr; ++k)
    for (std::size_t i = 0; i < Ri.size(); ++i) Ri[i] += th[k] * f.d.K[k][i];
  spd_inverse(Ri, n);
  Mat S(static_cast<std::size_t>(q) * q);
  for (int i = 0, k = nr; i < q; ++i)
    for (int j = i; j < q; ++j, ++k) at(S, q, i, j) = at(S, q, j, i) = th[k];
  Mat Si = S;
  spd_inverse(Si, q);
  // W = [X Z], animal equations level by level, traits within
  Mat W(static_cast<std::size_t>(n) * m, 0.0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < p; ++c) at(W, n, r, c) = f.d.X[r + static_cast<std::size_t>(c) * n];
    at(W, n, r, p + q * (f.obs[r].subject - 1) + f.obs[r].trait - 1) = 1;
  }
  Mat RW(static_cast<std::size_t>(n) * m, 0.0), D(static_cast<std::size_t>(m) * m, 0.0);
  zl::lapack::dgemm('N', 'N', n, m, n, 1.0, Ri.data(), n, W.data(), n, 0.0, RW.data(), n);
  zl::lapack::dgemm('T', 'N', m, m, n, 1.0, W.data(), n, RW.data(), n, 0.0, D.data(), m);
  std::vector<double> rhs(m, 0.0);
  for (int c = 0; c < m; ++c)
    for (int r = 0; r < n; ++r) rhs[c] += RW[r + static_cast<std::size_t>(c) * n] * f.d.y[r];
  Mat C = D;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j)
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) at(C, m, p + q * i + a, p + q * j + b) += at(const_cast<Mat&>(Ainv), N, i, j) * at(Si, q, a, b);
  spd_inverse(C, m);
  std::vector<double> s(m, 0.0);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) s[i] += C[i + static_cast<std::size_t>(j) * m] * rhs[j];
  auto mom = [&](int x, int y) { return s[x] * s[y] + C[x + static_cast<std::size_t>(y) * m]; };
  auto u = [&](int i, int a) { return p + q * i + a; };
  // EM animal matrix
  Mat H(static_cast<std::size_t>(q) * q, 0.0);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j)
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) at(H, q, a, b) += at(const_cast<Mat&>(Ainv), N, i, j) * mom(u(i, a), u(j, b)) / N;
  // alpha: unknowns (t, c) at t + q c, fitted value of record (i, t) sum_c alpha(t, c) u(i, c)
  const int q2 = q * q;
  Mat L(static_cast<std::size_t>(q2) * q2, 0.0);
  std::vector<double> g(q2, 0.0);
  for (int t = 0; t < q; ++t)
    for (int c = 0; c < q; ++c) {
      for (int i = 0; i < N; ++i) {
        g[t + q * c] += s[u(i, c)] * rhs[u(i, t)];
        for (int x = 0; x < p; ++x) g[t + q * c] -= at(D, m, u(i, t), x) * mom(u(i, c), x);
      }
      for (int t2 = 0; t2 < q; ++t2)
        for (int c2 = 0; c2 < q; ++c2)
          for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) at(L, q2, t + q * c, t2 + q * c2) += at(D, m, u(i, t), u(j, t2)) * mom(u(i, c), u(j, c2));
    }
  spd_inverse(L, q2);
  Mat al(static_cast<std::size_t>(q2), 0.0);
  for (int a = 0; a < q2; ++a)
    for (int b = 0; b < q2; ++b) al[a] += L[a + static_cast<std::size_t>(b) * q2] * g[b];
  if (!expand)
    for (int a = 0; a < q2; ++a) al[a] = a % (q + 1) == 0 ? 1 : 0;
  // new animal matrix alpha H alpha'
  Mat AH(static_cast<std::size_t>(q2), 0.0), G2(static_cast<std::size_t>(q2), 0.0);
  zl::lapack::dgemm('N', 'N', q, q, q, 1.0, al.data(), q, H.data(), q, 0.0, AH.data(), q);
  zl::lapack::dgemm('N', 'T', q, q, q, 1.0, AH.data(), q, al.data(), q, 0.0, G2.data(), q);
  // residual: T theta = v, T(k, l) = tr(Ri K_k Ri K_l), v(k) = tr(Ri K_k Ri E[e e'])
  Mat T(static_cast<std::size_t>(m) * m, 0.0);
  for (int i = 0; i < m; ++i) T[i + static_cast<std::size_t>(i) * m] = 1;
  if (scaled)
    for (int i = 0; i < N; ++i)
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) at(T, m, u(i, a), u(i, b)) = al[a + q * b];
  Mat WT(static_cast<std::size_t>(n) * m, 0.0), WTC(WT.size(), 0.0), E(static_cast<std::size_t>(n) * n, 0.0);
  zl::lapack::dgemm('N', 'N', n, m, m, 1.0, W.data(), n, T.data(), m, 0.0, WT.data(), n);
  zl::lapack::dgemm('N', 'N', n, m, m, 1.0, WT.data(), n, C.data(), m, 0.0, WTC.data(), n);
  zl::lapack::dgemm('N', 'T', n, n, m, 1.0, WTC.data(), n, WT.data(), n, 0.0, E.data(), n);
  std::vector<double> e = f.d.y;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < m; ++c) e[r] -= WT[r + static_cast<std::size_t>(c) * n] * s[c];
  for (int r = 0; r < n; ++r)
    for (int r2 = 0; r2 < n; ++r2) at(E, n, r, r2) += e[r] * e[r2];
  std::vector<Mat> RK(nr, Mat(static_cast<std::size_t>(n) * n, 0.0));
  for (int k = 0; k < nr; ++k)
    zl::lapack::dgemm('N', 'N', n, n, n, 1.0, Ri.data(), n, f.d.K[k].data(), n, 0.0, RK[k].data(), n);
  auto trace = [&](const Mat& a, const Mat& b) {
    double t = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) t += a[i + static_cast<std::size_t>(j) * n] * b[j + static_cast<std::size_t>(i) * n];
    return t;
  };
  Mat TT(static_cast<std::size_t>(nr) * nr, 0.0);
  std::vector<double> v(nr, 0.0);
  for (int k = 0; k < nr; ++k) {
    // tr(R^-1 K R^-1 E)
    Mat RKR(static_cast<std::size_t>(n) * n, 0.0);
    zl::lapack::dgemm('N', 'N', n, n, n, 1.0, RK[k].data(), n, Ri.data(), n, 0.0, RKR.data(), n);
    v[k] = trace(RKR, E);
    for (int l = 0; l < nr; ++l) TT[k + static_cast<std::size_t>(l) * nr] = trace(RK[k], RK[l]);
  }
  spd_inverse(TT, nr);
  std::vector<double> out(nr, 0.0);
  for (int k = 0; k < nr; ++k)
    for (int l = 0; l < nr; ++l) out[k] += TT[k + static_cast<std::size_t>(l) * nr] * v[l];
  for (int i = 0; i < q; ++i)
    for (int j = i; j < q; ++j) out.push_back(at(G2, q, i, j));
  return out;
}

// The two-trait case recorded trait by trait: herd within trait, animal
// NRM, one animal's records sharing residuals; animal 6 has trait 1 only.
Fixture bivariate(Mat& Ainv, int& N) {
  Fixture f;
  const fs::path dir = zl_e2e::case_dir("cov_list_bivariate_aireml");
  Ainv = zl_e2e::nrm(dir / "p.ped", N);
  spd_inverse(Ainv, N);
  for (const auto& r : zl_e2e::rows_of(dir / "d.dat")) {
    const int t = static_cast<int>(r[0]), herd = static_cast<int>(r[2]);
    std::vector<double> x(4, 0.0);
    x[2 * (t - 1) + herd - 1] = 1;
    f.add(t, static_cast<int>(r[1]), r[3], x);
  }
  f.finish_design(4);
  f.residual(2);
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  f.random(2, A, N, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; });
  return f;
}

}  // namespace

// One PX-EM round on two traits recorded trait by trait, some animals with
// one trait: the animal matrix alpha Sigma alpha', and the residual matrix
// from the expected residual products of the rescaled effects (their
// solutions and second moments both rescaled; rescaling the solutions
// alone, log L rose less and later rounds could lower it).  The round
// raises log L above the plain EM round's.
TEST(MultiTraitEm, OnePxRoundIsTheDensePxStep) {
  Mat Ainv;
  int N = 0;
  Fixture f = bivariate(Ainv, N);
  const std::vector<double> start{40, 5, 30, 20, 3, 10};
  const std::vector<double> em = dense_px_round(f, Ainv, N, 2, start, false, false);
  ASSERT_TRUE(f.d.eval(em, nullptr, nullptr));
  const double em_logl = f.d.logl;
  const std::vector<double> want = dense_px_round(f, Ainv, N, 2, start, true);
  ASSERT_TRUE(f.d.eval(want, nullptr, nullptr));
  EXPECT_GT(f.d.logl, em_logl + 0.1);
  for (const char* route : {"", "--old "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "em-px1";
    ASSERT_EQ(run_case_files("cov_list_bivariate_aireml", w, std::string("--batch --pxem1 ") + route + "run"), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(best[k], want[k], 1e-7 * std::max(1.0, std::fabs(want[k]))) << k;
    EXPECT_NEAR(logl, f.d.logl, 1e-7);
  }
}

namespace {

// The supremum of log L over covariance matrices: Nelder-Mead over the
// elements of the two Cholesky factors, which reach the singular matrices
// on the edge of the parameter space; restarts from scattered points.
double factor_maximum(DenseReml& d, const std::vector<double>& th0) {
  auto theta = [](const std::vector<double>& x) {
    return std::vector<double>{x[0] * x[0], x[0] * x[1], x[1] * x[1] + x[2] * x[2],
                               x[3] * x[3], x[3] * x[4], x[4] * x[4] + x[5] * x[5]};
  };
  auto f = [&](const std::vector<double>& x) { return d.eval(theta(x), nullptr, nullptr) ? d.logl : -1e300; };
  auto factor = [](double a, double b, double c) {
    const double l = std::sqrt(a);
    return std::vector<double>{l, b / l, std::sqrt(std::max(c - b * b / a, 1e-6))};
  };
  std::vector<double> x0 = factor(th0[0], th0[1], th0[2]), g = factor(th0[3], th0[4], th0[5]);
  x0.insert(x0.end(), g.begin(), g.end());
  zl_e2e::Rng rng(7);
  double best = -1e300;
  for (int rs = 0; rs < 4; ++rs) {
    std::vector<std::vector<double>> s(7, x0);
    for (auto& e : s[0]) e *= 1 + 0.3 * rng.normal();
    for (int i = 1; i <= 6; ++i) {
      s[i] = s[0];
      s[i][i - 1] += 0.1 * std::max(std::fabs(s[0][i - 1]), 0.1);
    }
    std::vector<double> fv(7);
    for (int i = 0; i < 7; ++i) fv[i] = f(s[i]);
    for (int it = 0; it < 20000; ++it) {
      std::vector<int> o{0, 1, 2, 3, 4, 5, 6};
      std::sort(o.begin(), o.end(), [&](int a, int b) { return fv[a] > fv[b]; });
      std::vector<std::vector<double>> s2;
      std::vector<double> f2;
      for (int i : o) s2.push_back(s[i]), f2.push_back(fv[i]);
      s = s2, fv = f2;
      if (fv[0] - fv[6] < 1e-14) break;
      std::vector<double> c(6, 0.0);
      for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 6; ++k) c[k] += s[i][k] / 6;
      auto at = [&](double a) {
        std::vector<double> r(6);
        for (int k = 0; k < 6; ++k) r[k] = c[k] + a * (s[6][k] - c[k]);
        return r;
      };
      const std::vector<double> xr = at(-1);
      const double fr = f(xr);
      if (fr > fv[0]) {
        const std::vector<double> xe = at(-2);
        const double fe = f(xe);
        s[6] = fe > fr ? xe : xr, fv[6] = std::max(fe, fr);
      } else if (fr > fv[5]) {
        s[6] = xr, fv[6] = fr;
      } else {
        const std::vector<double> xc = at(0.5);
        const double fc = f(xc);
        if (fc > fv[6]) {
          s[6] = xc, fv[6] = fc;
        } else {
          for (int i = 1; i < 7; ++i) {
            for (int k = 0; k < 6; ++k) s[i][k] = s[0][k] + 0.5 * (s[i][k] - s[0][k]);
            fv[i] = f(s[i]);
          }
        }
      }
    }
    best = std::max(best, fv[0]);
  }
  return best;
}

}  // namespace

// Two traits recorded trait by trait on six animals: the supremum lies on
// the edge, both matrices singular (residual correlation 1, animal -1).
// AI-REML ends within 1e-4 of it.  Every EM-type search nears such an edge
// only as 1/rounds (EM and PX-EM need some 2e4 to 5e4 rounds for 1e-4, too
// many here), but PX-EM must keep expanding past the animal matrix of
// smallest eigenvalue 9.5e-5 (correlation -0.99985) that an absolute floor
// of 1e-4 refused at round 94, after which expansion ended for good.
TEST(MultiTraitEm, BivariateOnTheEdgeKeepsExpandingAndAiremlReachesTheMaximum) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs to convergence: checked build only";
  Mat Ainv;
  int N = 0;
  Fixture f = bivariate(Ainv, N);
  const double top = factor_maximum(f.d, {29.4, 16.1, 8.8, 1.25, -0.76, 0.47});
  ASSERT_TRUE(f.d.eval({40, 5, 30, 20, 3, 10}, nullptr, nullptr));
  ASSERT_LT(f.d.logl, top - 2.5);
  {
    const fs::path w = fs::current_path() / "em-edge-ai";
    ASSERT_EQ(run_case_files("cov_list_bivariate_aireml", w, "--batch --aireml100,1e-10 run"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    EXPECT_LE(logl, top + 1e-8);
    EXPECT_NEAR(logl, top, 1e-4);
  }
  const fs::path w = fs::current_path() / "em-edge-px";
  ASSERT_EQ(run_case_files("cov_list_bivariate_aireml", w, "--batch --pxem130 run"), 0) << slurp(w / "stdout.txt");
  EXPECT_EQ(slurp(w / "stdout.txt").find("not valid"), std::string::npos);
  std::istringstream it(slurp(w / "Iterates"));
  int px = 0;
  for (std::string line; std::getline(it, line);) px += line.rfind("PX ", 0) == 0;
  EXPECT_GT(px, 100);
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 6u);
  ASSERT_TRUE(f.d.eval(best, nullptr, nullptr));
  EXPECT_NEAR(logl, f.d.logl, 1e-7);
  EXPECT_LT(logl, top);
}

namespace {

// BLUP at theta (residual, then animal: upper triangles row by row) of the
// bivariate fixture, from P y of dense REML: the residual of record r,
// (R P y)_r, by its observation (unique in the data); the solution of
// animal i for trait q, (G A Z' P y)_(i,q); the fixed solution of trait t
// in herd h, the records' y - (V P y) there, less the trait's mean (the
// program centres the observations).
struct PointBlup {
  std::map<double, double> e;
  std::map<std::pair<int, int>, double> u, b;
};

PointBlup blup_at(Fixture& f, const Mat& A, int N, const std::vector<double>& th) {
  PointBlup out;
  EXPECT_TRUE(f.d.eval(th, nullptr, nullptr));
  std::vector<double> g;
  Mat ai;
  EXPECT_TRUE(f.d.eval(th, &g, &ai));
  const int n = f.d.n;
  const std::vector<double>& py = f.d.Py;
  auto times = [&](int k0, int k1, int r) {  // (sum_k th_k K_k P y)_r over k0 <= k < k1
    double s = 0;
    for (int k = k0; k < k1; ++k)
      for (int c = 0; c < n; ++c) s += th[k] * f.d.K[k][r + static_cast<std::size_t>(c) * n] * py[c];
    return s;
  };
  const double G[2][2] = {{th[3], th[4]}, {th[4], th[5]}};
  double mean[2] = {0, 0}, count[2] = {0, 0};
  for (int r = 0; r < n; ++r) {
    const zl_e2e::Obs& o = f.obs[r];
    out.e[o.y] = times(0, 3, r);
    mean[o.trait - 1] += o.y;
    ++count[o.trait - 1];
    for (int i = 1; i <= N; ++i)
      for (int q = 1; q <= 2; ++q)
        out.u[{i, q}] += G[q - 1][o.trait - 1] * A[(i - 1) + static_cast<std::size_t>(o.subject - 1) * N] * py[r];
  }
  for (int r = 0; r < n; ++r) {
    const zl_e2e::Obs& o = f.obs[r];
    const int herd = o.x[2 * (o.trait - 1)] == 1 ? 1 : 2;
    out.b[{o.trait, herd}] = o.y - times(0, 6, r) - mean[o.trait - 1] / count[o.trait - 1];
  }
  return out;
}

// The solutions of the files in w against BLUP at theta: "RnSoln_animal.dat"
// (level, trait and solution in columns 1-6, 21-23, 24-39), the first column
// of "Residuals.dat" by the observation in its third, and the herd lines of
// "FixSolutions.out" by the trait of their block.
void expect_files_at(const fs::path& w, const PointBlup& want) {
  auto near = [](double got, double x) { return std::fabs(got - x) <= 2e-6 + 1e-5 * std::fabs(x); };
  std::ifstream rn(w / "RnSoln_animal.dat");
  std::string line;
  std::getline(rn, line);
  int level = 0, n = 0;
  for (; std::getline(rn, line); ++n) {
    if (line.substr(6, 14).find_first_not_of(' ') != std::string::npos) level = std::stoi(line.substr(0, 6));
    const int q = std::stoi(line.substr(20, 3));
    const double u = std::stod(line.substr(23, 16));
    EXPECT_PRED2(near, u, want.u.at({level, q})) << "animal " << level << " trait " << q;
  }
  EXPECT_EQ(n, static_cast<int>(want.u.size()));
  const auto res = zl_e2e::rows_of(w / "Residuals.dat");
  EXPECT_EQ(res.size(), want.e.size());
  for (const auto& r : res) EXPECT_PRED2(near, r.at(0), want.e.at(r.at(2))) << "record of " << r.at(2);
  std::istringstream fx(slurp(w / "FixSolutions.out"));
  int trait = 0, herds = 0;
  for (std::string l; std::getline(fx, l);) {
    std::istringstream ls(l);
    std::vector<std::string> t;
    for (std::string s; ls >> s;) t.push_back(s);
    if (l.find("Fixed effects for trait no.") != std::string::npos) trait = std::stoi(t.at(5));
    if (t.size() < 6 || t[1] != "herd") continue;
    EXPECT_PRED2(near, std::stod(t[4]), want.b.at({trait, std::stoi(t[3])})) << "trait " << trait << " herd " << t[3];
    ++herds;
  }
  EXPECT_EQ(herds, 4);
}

}  // namespace

// The animal variance of the first trait started at 1e-5, its correlation
// kept: a round changes it by terms in the squares of its row's elements,
// its covariance's the largest, so that the rounds take it down while log
// L rises along it alone, and their change in the parameters met its
// criterion (round 4,560) 0.019 below the dense maximum, "converged".  The
// probe of that end steps such a variance up whatever way the rounds moved
// it; the rounds say "converged" only at the maximum (here the count of
// rounds ends them short of it, not converged).
TEST(MultiTraitEm, VarianceStartedNearZeroConvergesOnlyAtTheMaximum) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs thousands of rounds: checked build only";
  Mat Ainv;
  int N = 0;
  Fixture f = bivariate(Ainv, N);
  // the maximum lies at an animal correlation of -0.993, which dense
  // Newton steps from the given start do not reach: they start near it
  f.d.maximise({29.5, 16.1, 8.8, 1.19, -0.76, 0.49});
  const double top = f.d.logl;
  ASSERT_GT(top, -11.75);  // above the false end, -11.7626
  const fs::path w = fs::current_path() / "em-variance-near-zero";
  ASSERT_GE(run_case_files("cov_list_bivariate_aireml", w, "--help"), 0);
  // 3 sqrt(1e-5 / 20) in place of the covariance 3
  const std::string cmd = "cd '" + w.string() + "' && sed 's/  20 3 10/  1e-5 0.00212132 10/' run.par > e.par && '" +
                          ZELMOR_EXE + "' --batch --emalg e > stdout.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
  const std::string its = slurp(w / "Iterates");
  EXPECT_NE(its.find("(PX-) EM: a step of parameter 4 in its own scale gains"), std::string::npos) << its;
  double logl = 0;
  best_point(w, logl);
  const auto verdict = its.rfind("*** (PX-) EM has");
  ASSERT_NE(verdict, std::string::npos) << its;
  if (its.compare(verdict, 26, "*** (PX-) EM has converged") == 0) {
    EXPECT_NEAR(logl, top, 1e-3);
  }
  EXPECT_LT(logl, top + 1e-6);
}

// Every result file describes the point the run reports.  A count of five
// iterates ends inside the EM rounds of AI-REML's fall-back (the crawl
// after iterate 3), whose points the residual's floor keeps from becoming
// the best; a continuation by two EM rounds alone (-c --emalg2) finds no
// point it takes as best either.  "BestPoint" and the summary keep the
// best point, and the solutions of "RnSoln_animal.dat", "FixSolutions.out"
// and "Residuals.dat" are BLUP there (dense, at the point of the file),
// where they were once those of the last EM round, up to 0.12 away; on
// both routes.  -c --like1 at the point gives the log L of the file.
TEST(MultiTraitEm, SolutionsAreThoseOfTheReportedPointWhereTheCountEndsInEmRounds) {
  Mat Ainv;
  int N = 0;
  Fixture f = bivariate(Ainv, N);
  const Mat A = zl_e2e::nrm(zl_e2e::case_dir("cov_list_bivariate_aireml") / "p.ped", N);
  for (const std::string route : {"", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "em-count-reported-point";
    ASSERT_EQ(run_case_files("cov_list_bivariate_aireml", w, "--batch " + route + "--aireml5 run"), 0)
        << slurp(w / "stdout.txt");
    const std::string its = slurp(w / "Iterates");
    ASSERT_NE(its.find("falls back to 3 EM rounds"), std::string::npos) << its;
    ASSERT_NE(its.find("\nEM    5"), std::string::npos) << its;
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 6u);
    auto run = [&](const std::string& args) {
      const std::string cmd =
          "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + route + args + " run > stdout.txt 2>&1";
      return std::system(cmd.c_str());
    };
    for (const std::string args : {"", "-c --emalg2"}) {
      SCOPED_TRACE(args);
      if (!args.empty()) {
        ASSERT_EQ(run(args), 0) << slurp(w / "stdout.txt");
        double again = 0;
        EXPECT_EQ(best_point(w, again), best);
        EXPECT_EQ(again, logl);
      }
      const PointBlup want = blup_at(f, A, N, best);
      EXPECT_NEAR(f.d.logl, logl, 1e-8 * std::fabs(logl));
      expect_files_at(w, want);
    }
    ASSERT_EQ(run("-c --like1"), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(zl_e2e::rows_of(w / "LogLikeOnly").at(0).at(0), logl, 1e-8 * std::fabs(logl));
  }
}
