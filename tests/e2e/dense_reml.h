// Dense REML for the end-to-end tests: log L, gradient and average
// information of V = sum_k theta_k K_k on explicit n x n matrices, and its
// maximum by average-information Newton steps.  The reference values of
// the tests come from here, never from the program.  Also the files of the
// cases in tests/cases that such tests read, and a run of the program on
// them.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense/blaslapack.h"
#include "test_files.h"

// Searches run to convergence take thousands of rounds or evaluations: the
// checked build runs them, the sanitizer build (many times slower) leaves
// them to it; the one-round tests run there too and cover the same code.
#if defined(__SANITIZE_ADDRESS__)
#define ZL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZL_SANITIZED 1
#endif
#endif
#ifndef ZL_SANITIZED
#define ZL_SANITIZED 0
#endif

namespace zl_e2e {

// The dense reference runs best on one thread of a threaded BLAS.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));
extern "C" void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y, const int* incy);

// ---- a portable random stream (the values are computed in the test, never stored) ----
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {
    const double u = uniform(), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
  int below(int n) { return static_cast<int>(uniform() * n); }
};

using Mat = std::vector<double>;  // column-major, order given alongside

// The identity matrix of order n.
inline Mat identity(int n) {
  Mat m(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) m[i + static_cast<std::size_t>(i) * n] = 1;
  return m;
}

// Normalised Legendre polynomial of order k (0..3) at x in [-1, 1].
inline double legendre(int k, double x) {
  const double p[] = {1.0, x, 0.5 * (3 * x * x - 1), 0.5 * (5 * x * x * x - 3 * x)};
  return std::sqrt(k + 0.5) * p[k];
}

// ---- dense REML by average-information Newton steps ----
struct DenseReml {
  int n = 0, p = 0;
  std::vector<double> y;
  Mat X;               // n x p, full column rank
  std::vector<Mat> K;  // n x n structure matrices
  double logl = 0;
  std::vector<double> Py;  // P y, from an evaluation with derivatives

  // log L (no 2 pi) and, when wanted, the gradient and AI matrix at theta.
  bool eval(const std::vector<double>& th, std::vector<double>* g, Mat* ai) {
    const int m = static_cast<int>(K.size());
    Mat V(static_cast<std::size_t>(n) * n, 0.0);
    const int nn2 = n * n, inc = 1;
    for (int k = 0; k < m; ++k) daxpy_(&nn2, &th[k], K[k].data(), &inc, V.data(), &inc);
    if (zl::lapack::dpotrf('L', n, V.data(), n) != 0) return false;
    double ldv = 0;
    for (int i = 0; i < n; ++i) ldv += 2 * std::log(V[i + static_cast<std::size_t>(i) * n]);
    if (!g) {
      // log L only: Z = L^-1 [X y], then X'V^-1X, X'V^-1y, y'V^-1y from Z
      Mat Z(static_cast<std::size_t>(n) * (p + 1));
      std::copy(X.begin(), X.end(), Z.begin());
      std::copy(y.begin(), y.end(), Z.begin() + static_cast<std::ptrdiff_t>(n) * p);
      const char sl = 'L', un = 'N', ln = 'L';
      const int np1 = p + 1;
      const double one = 1.0;
      dtrsm_(&sl, &ln, &un, &un, &n, &np1, &one, V.data(), &n, Z.data(), &n, 1, 1, 1, 1);
      Mat G(static_cast<std::size_t>(np1) * np1, 0.0);
      const char tt = 'T', nn = 'N';
      const double zero = 0.0;
      dgemm_(&tt, &nn, &np1, &np1, &n, &one, Z.data(), &n, Z.data(), &n, &zero, G.data(), &np1, 1, 1);
      // Cholesky of the bordered matrix: its last pivot squared is y'Py
      if (zl::lapack::dpotrf('L', np1, G.data(), np1) != 0) return false;
      double ldm = 0;
      for (int i = 0; i < p; ++i) ldm += 2 * std::log(G[i + static_cast<std::size_t>(i) * np1]);
      const double last = G[p + static_cast<std::size_t>(p) * np1];
      logl = -0.5 * (ldv + ldm + last * last);
      return true;
    }
    zl::lapack::dpotri('L', n, V.data(), n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) V[i + static_cast<std::size_t>(j) * n] = V[j + static_cast<std::size_t>(i) * n];
    // W = V^-1 X, M = X'W, P = V^-1 - (W M^-1) W'
    auto gemm = [](char ta, char tb, int m_, int n_, int k_, double al, const double* a, int lda, const double* b,
                   int ldb, double be, double* c, int ldc) {
      dgemm_(&ta, &tb, &m_, &n_, &k_, &al, a, &lda, b, &ldb, &be, c, &ldc, 1, 1);
    };
    Mat W(static_cast<std::size_t>(n) * p, 0.0), M(static_cast<std::size_t>(p) * p, 0.0);
    gemm('N', 'N', n, p, n, 1.0, V.data(), n, X.data(), n, 0.0, W.data(), n);
    gemm('T', 'N', p, p, n, 1.0, X.data(), n, W.data(), n, 0.0, M.data(), p);
    if (zl::lapack::dpotrf('L', p, M.data(), p) != 0) return false;
    double ldm = 0;
    for (int i = 0; i < p; ++i) ldm += 2 * std::log(M[i + static_cast<std::size_t>(i) * p]);
    zl::lapack::dpotri('L', p, M.data(), p);
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < j; ++i) M[i + static_cast<std::size_t>(j) * p] = M[j + static_cast<std::size_t>(i) * p];
    Mat T(static_cast<std::size_t>(n) * p, 0.0);
    gemm('N', 'N', n, p, p, 1.0, W.data(), n, M.data(), p, 0.0, T.data(), n);
    Mat P = V;
    gemm('N', 'T', n, n, p, -1.0, T.data(), n, W.data(), n, 1.0, P.data(), n);
    std::vector<double> py(n, 0.0);
    gemm('N', 'N', n, 1, n, 1.0, P.data(), n, y.data(), n, 0.0, py.data(), n);
    const double ypy = ddot_(&n, y.data(), &inc, py.data(), &inc);
    logl = -0.5 * (ldv + ldm + ypy);
    Py = py;
    if (!g) return true;
    // gradient -0.5 (tr(P K_k) - Py' K_k Py); AI 0.5 (K_k Py)' P (K_l Py),
    // with the columns K_k Py side by side
    Mat kpy(static_cast<std::size_t>(n) * m, 0.0), pkpy = kpy;
    g->assign(m, 0.0);
    for (int k = 0; k < m; ++k) {
      double* c = kpy.data() + static_cast<std::size_t>(k) * n;
      gemm('N', 'N', n, 1, n, 1.0, K[k].data(), n, py.data(), n, 0.0, c, n);
      const double tr = ddot_(&nn2, P.data(), &inc, K[k].data(), &inc);
      (*g)[k] = -0.5 * (tr - ddot_(&n, py.data(), &inc, c, &inc));
    }
    gemm('N', 'N', n, m, n, 1.0, P.data(), n, kpy.data(), n, 0.0, pkpy.data(), n);
    ai->assign(static_cast<std::size_t>(m) * m, 0.0);
    gemm('T', 'N', m, m, n, 0.5, kpy.data(), n, pkpy.data(), n, 0.0, ai->data(), m);
    return true;
  }

  // Newton steps with the AI matrix, halved while log L falls.
  std::vector<double> maximise(std::vector<double> th) {
    if (openblas_set_num_threads) openblas_set_num_threads(1);
    const int m = static_cast<int>(K.size());
    for (int it = 0; it < 200; ++it) {
      std::vector<double> g;
      Mat ai;
      EXPECT_TRUE(eval(th, &g, &ai));
      const double l0 = logl;
      zl::lapack::dpotrf('L', m, ai.data(), m);
      std::vector<double> d = g;
      // solve L L' d = g
      for (int i = 0; i < m; ++i) {
        for (int k = 0; k < i; ++k) d[i] -= ai[i + static_cast<std::size_t>(k) * m] * d[k];
        d[i] /= ai[i + static_cast<std::size_t>(i) * m];
      }
      for (int i = m - 1; i >= 0; --i) {
        for (int k = i + 1; k < m; ++k) d[i] -= ai[k + static_cast<std::size_t>(i) * m] * d[k];
        d[i] /= ai[i + static_cast<std::size_t>(i) * m];
      }
      double step = 1, change = 0;
      for (int h = 0; h < 30; ++h, step *= 0.5) {
        std::vector<double> t = th;
        for (int k = 0; k < m; ++k) t[k] += step * d[k];
        if (eval(t, nullptr, nullptr) && logl >= l0 - 1e-12) {
          for (int k = 0; k < m; ++k) change = std::max(change, std::fabs(t[k] - th[k]) / std::max(std::fabs(t[k]), 1.0));
          th = t;
          break;
        }
      }
      if (change < 1e-10) break;
    }
    eval(th, nullptr, nullptr);
    return th;
  }
};

namespace fs = std::filesystem;

// ---- files ----
inline std::vector<std::vector<double>> rows_of(const fs::path& f) {
  std::ifstream in(f);
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::vector<double> r;
    for (double x; ls >> x;) r.push_back(x);
    if (!r.empty()) rows.push_back(r);
  }
  return rows;
}

inline fs::path case_dir(const std::string& name) { return fs::path(ZELMOR_CASES_DIR) / name; }

// VALUE of the case's directive "file-near: FILE | LINE | 1 | VALUE | TOL".
inline double case_value(const std::string& name, const std::string& file, int line = 1) {
  std::ifstream in(case_dir(name) / "case.txt");
  const std::string head = "file-near: " + file + " | " + std::to_string(line) + " | 1 | ";
  for (std::string l; std::getline(in, l);)
    if (l.rfind(head, 0) == 0) return std::atof(l.c_str() + head.size());
  ADD_FAILURE() << "no file-near line " << line << " for " << file << " in " << name;
  return std::nan("");
}

// The values of the case's "file-near: FILE | LINE | WORD | VALUE | TOL"
// lines for FILE, by line and word.
inline std::map<std::pair<int, int>, double> quoted_values(const std::string& name, const std::string& file) {
  std::map<std::pair<int, int>, double> v;
  std::ifstream in(case_dir(name) / "case.txt");
  const std::string head = "file-near: " + file + " | ";
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(head, 0) != 0) continue;
    std::string rest = l.substr(head.size());
    for (char& c : rest)
      if (c == '|') c = ' ';
    std::istringstream ls(rest);
    int line = 0, word = 0;
    double value = 0;
    ls >> line >> word >> value;
    v[{line, word}] = value;
  }
  return v;
}

// Numerator relationship matrix of the pedigree file (animal sire dam,
// parents before offspring, animals 1..N).
inline Mat nrm(const fs::path& ped, int& N) {
  const auto rows = rows_of(ped);
  N = static_cast<int>(rows.size());
  Mat a(static_cast<std::size_t>(N) * N, 0.0);
  auto at = [&](int i, int j) -> double& { return a[(i - 1) + static_cast<std::size_t>(j - 1) * N]; };
  for (int i = 1; i <= N; ++i) {
    const int s = static_cast<int>(rows[i - 1][1]), d = static_cast<int>(rows[i - 1][2]);
    for (int j = 1; j < i; ++j) {
      double v = 0;
      if (s) v += 0.5 * at(j, s);
      if (d) v += 0.5 * at(j, d);
      at(i, j) = at(j, i) = v;
    }
    at(i, i) = 1 + (s && d ? 0.5 * at(s, d) : 0);
  }
  return a;
}

// X-linked relationship matrix of a pedigree "animal sire dam sex" (1
// male), animals 1..N in order: a male takes half his dam's X and none of
// his sire's (x(i,i) = 1/2), a female her sire's X whole and half her
// dam's (x(i,i) = 1 + x(s,t)); with dosage compensation g the males' rows
// and columns are multiplied by g.
inline Mat xlinked(const std::vector<std::vector<double>>& ped, double g = 1.0) {
  const int N = static_cast<int>(ped.size());
  Mat x(static_cast<std::size_t>(N) * N, 0.0);
  auto at = [&](int i, int j) -> double& { return x[(i - 1) + static_cast<std::size_t>(j - 1) * N]; };
  for (int i = 1; i <= N; ++i) {
    const int s = static_cast<int>(ped[i - 1][1]), t = static_cast<int>(ped[i - 1][2]);
    const bool male = ped[i - 1][3] == 1;
    for (int j = 1; j < i; ++j) at(i, j) = at(j, i) = (!male && s ? at(s, j) : 0) + (t ? 0.5 * at(t, j) : 0);
    at(i, i) = male ? 0.5 : 1 + (s && t ? at(s, t) : 0);
  }
  for (int i = 1; i <= N; ++i)
    for (int j = 1; j <= N; ++j) at(i, j) *= (ped[i - 1][3] == 1 ? g : 1) * (ped[j - 1][3] == 1 ? g : 1);
  return x;
}

// Relationships of the bulls 1..N of a sire pedigree "bull sire
// maternal-grandsire", in order: a bull's value is half its sire's and a
// quarter its maternal grandsire's, plus sampling.
inline Mat sire_nrm(const std::vector<std::vector<double>>& ped) {
  const int N = static_cast<int>(ped.size());
  Mat A(static_cast<std::size_t>(N) * N, 0.0);
  auto at = [&](int i, int j) -> double& { return A[(i - 1) + static_cast<std::size_t>(j - 1) * N]; };
  for (int i = 1; i <= N; ++i) {
    const int s = static_cast<int>(ped[i - 1][1]), g = static_cast<int>(ped[i - 1][2]);
    for (int j = 1; j < i; ++j) at(i, j) = at(j, i) = (s ? 0.5 * at(s, j) : 0) + (g ? 0.25 * at(g, j) : 0);
    double v = 1.0 - (s ? 0.25 : 0.0) - (g ? 1.0 / 16 : 0.0);
    v += (s ? 0.25 * at(s, s) : 0) + (g ? 1.0 / 16 * at(g, g) : 0) + (s && g ? 2 * 0.125 * at(s, g) : 0);
    at(i, i) = v;
  }
  return A;
}

// ---- running the program ----
using zl::testing_files::slurp;

inline int run_case_files(const std::string& name, const fs::path& work, const std::string& args) {
  fs::remove_all(work);
  fs::create_directories(work);
  for (auto& e : fs::directory_iterator(case_dir(name)))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), work / e.path().filename());
  const std::string cmd = "cd '" + work.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs the program in w on the parameter file text (written to run.par)
// with args; its exit status, the screen in screen.
inline int run_par_text(const fs::path& w, const std::string& text, const std::string& args, std::string& screen) {
  std::ofstream(w / "run.par") << text;
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  screen = slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// "BestPoint": log L, then the covariance matrices (residual first).
inline std::vector<double> best_point(const fs::path& dir, double& logl) {
  std::ifstream in(dir / "BestPoint");
  std::string first;
  std::getline(in, first);
  std::istringstream(first) >> logl;
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// The numbers of line `line` (from 1) of file f, its words that are not
// numbers ending the list.
inline std::vector<double> numbers_of_line(const fs::path& f, int line) {
  std::ifstream in(f);
  std::string s;
  for (int i = 0; i < line && std::getline(in, s); ++i) {
  }
  std::istringstream ls(s);
  std::vector<double> v;
  for (double x; ls >> x;) v.push_back(x);
  return v;
}

// K = D'D of second differences for nc coefficients.  Its null space is
// spanned by 1 and the coefficient number: F is that pair made
// orthonormal, U an orthonormal complement (Gram-Schmidt on the unit
// vectors), so K = U M U' with M = U'KU, K^+ = U M^-1 U' and the product
// of K's non-zero eigenvalues det M.
struct Dd2 {
  int nc = 0;
  std::vector<std::vector<double>> basis;  // F (0, 1), then U (2 .. nc-1)
  Mat Mi;                                  // (nc-2) x (nc-2)
  double half_logdet = 0;                  // 1/2 log det M
  double mi(int a, int b) const { return Mi[static_cast<std::size_t>(a + b * (nc - 2))]; }
};

inline Dd2 dd2_parts(int nc) {
  Dd2 p;
  p.nc = nc;
  Mat K(static_cast<std::size_t>(nc) * nc, 0.0);
  for (int r = 0; r < nc - 2; ++r) {
    const double dr[3] = {1, -2, 1};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) K[(r + a) + static_cast<std::size_t>(r + b) * nc] += dr[a] * dr[b];
  }
  std::vector<std::vector<double>> cand = {std::vector<double>(nc, 1.0), std::vector<double>(nc)};
  for (int c = 0; c < nc; ++c) cand[1][c] = c + 1;
  for (int e = 0; e < nc; ++e) {
    cand.emplace_back(nc, 0.0);
    cand.back()[e] = 1;
  }
  for (auto v : cand) {  // Gram-Schmidt, dropping what is already spanned
    for (const auto& b : p.basis) {
      double dot = 0;
      for (int c = 0; c < nc; ++c) dot += b[c] * v[c];
      for (int c = 0; c < nc; ++c) v[c] -= dot * b[c];
    }
    double norm = 0;
    for (int c = 0; c < nc; ++c) norm += v[c] * v[c];
    if (norm < 1e-10) continue;
    for (int c = 0; c < nc; ++c) v[c] /= std::sqrt(norm);
    p.basis.push_back(v);
    if (static_cast<int>(p.basis.size()) == nc) break;
  }
  const int m = nc - 2;
  p.Mi.assign(static_cast<std::size_t>(m) * m, 0.0);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) {
      double x = 0;
      for (int c = 0; c < nc; ++c)
        for (int e = 0; e < nc; ++e) x += p.basis[2 + a][c] * K[c + static_cast<std::size_t>(e) * nc] * p.basis[2 + b][e];
      p.Mi[a + static_cast<std::size_t>(b) * m] = x;
    }
  EXPECT_EQ(zl::lapack::dpotrf('L', m, p.Mi.data(), m), 0);
  for (int a = 0; a < m; ++a) p.half_logdet += std::log(p.Mi[a + static_cast<std::size_t>(a) * m]);
  EXPECT_EQ(zl::lapack::dpotri('L', m, p.Mi.data(), m), 0);
  for (int a = 0; a < m; ++a)
    for (int b = a + 1; b < m; ++b) p.Mi[a + static_cast<std::size_t>(b) * m] = p.Mi[b + static_cast<std::size_t>(a) * m];
  return p;
}

// Solves the symmetric positive definite system c x = r (c of order
// r.size(), by columns) by a Cholesky factorisation.
inline std::vector<double> spd_solve(Mat c, std::vector<double> r) {
  const int n = static_cast<int>(r.size());
  EXPECT_EQ(zl::lapack::dpotrf('L', n, c.data(), n), 0);
  auto L = [&](int i, int j) { return c[i + static_cast<std::size_t>(j) * n]; };
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < i; ++k) r[i] -= L(i, k) * r[k];
    r[i] /= L(i, i);
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) r[i] -= L(k, i) * r[k];
    r[i] /= L(i, i);
  }
  return r;
}

}  // namespace zl_e2e
