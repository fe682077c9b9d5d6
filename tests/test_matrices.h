// Random test matrices shared by the tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <random>
#include <vector>

namespace zl::testing_matrices {

// got agrees with want to k digits, relative to |want| or 10, whichever is
// larger.
inline bool within_digits(double got, double want, int k) {
  return std::abs(got - want) <= std::pow(10.0, -k) * std::max(std::abs(want), 10.0);
}

// random_sym: the full n x n matrix B B' + shift I, column-major, with the
// entries of B uniform on (-1, 1) from the given seed.  With shift > 0 it
// is positive definite; a negative shift gives negative eigenvalues.
inline std::vector<double> random_sym(int n, unsigned seed, double shift) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const auto nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<double> b(nn), m(nn, 0.0);
  for (auto& x : b) x = u(gen);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double& mij = m[static_cast<std::size_t>(i + j * n)];
      for (int k = 0; k < n; ++k) mij += b[static_cast<std::size_t>(i + k * n)] * b[static_cast<std::size_t>(j + k * n)];
      if (i == j) mij += shift;
    }
  return m;
}

// Eigenvalues (descending) and eigenvectors (columns of v, column-major)
// of the symmetric 3 x 3 matrix a, by cyclic Jacobi rotations.
inline void jacobi3(std::vector<double> a, std::vector<double>& lam, std::vector<double>& v) {
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(i + 3 * j)]; };
  auto V = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(i + 3 * j)]; };
  v.assign(9, 0.0);
  for (int i = 0; i < 3; ++i) V(i, i) = 1.0;
  for (int sweep = 0; sweep < 50; ++sweep)
    for (int p = 0; p < 3; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (std::fabs(A(p, q)) < 1e-15) continue;
        const double th = 0.5 * std::atan2(2 * A(p, q), A(q, q) - A(p, p));
        const double c = std::cos(th), s = std::sin(th);
        for (int k = 0; k < 3; ++k) {  // columns p, q
          const double akp = A(k, p), akq = A(k, q);
          A(k, p) = c * akp - s * akq;
          A(k, q) = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {  // rows p, q
          const double apk = A(p, k), aqk = A(q, k);
          A(p, k) = c * apk - s * aqk;
          A(q, k) = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = V(k, p), vkq = V(k, q);
          V(k, p) = c * vkp - s * vkq;
          V(k, q) = s * vkp + c * vkq;
        }
      }
  int ord[3] = {0, 1, 2};
  std::sort(ord, ord + 3, [&](int x, int y) { return A(x, x) > A(y, y); });
  std::vector<double> w(9);
  lam.assign(3, 0.0);
  for (int i = 0; i < 3; ++i) {
    lam[static_cast<std::size_t>(i)] = A(ord[i], ord[i]);
    for (int k = 0; k < 3; ++k) w[static_cast<std::size_t>(k + 3 * i)] = V(k, ord[i]);
  }
  v = w;
}

}  // namespace zl::testing_matrices

// Random sparse symmetric positive definite matrices for the numeric kernels.
namespace zl::testing_spd {

// A dense n by n matrix, by columns, indices from 0: a(i,j) = v[i + j*n].
struct Dense {
  std::int64_t n = 0;
  std::vector<double> v;
  explicit Dense(std::int64_t n_ = 0) : n(n_), v(static_cast<std::size_t>(n_ * n_), 0.0) {}
  double& operator()(std::int64_t i, std::int64_t j) { return v[static_cast<std::size_t>(i + j * n)]; }
  double operator()(std::int64_t i, std::int64_t j) const { return v[static_cast<std::size_t>(i + j * n)]; }
};

// random_sparse_spd: a symmetric matrix of n rows whose off-diagonal
// elements are non-zero with probability density (values in -1..1, never
// 0) and whose diagonal exceeds the sum of the magnitudes of its row by 0.5
// to 1.5 (strict diagonal dominance, hence positive definite).  The last
// row is dense with probability rhs_density, like the right-hand-side row
// of an augmented matrix.
inline Dense random_sparse_spd(std::int64_t n, double density, double rhs_density, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Dense a(n);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = j + 1; i < n; ++i) {
      double p = i == n - 1 ? rhs_density : density;
      if (u(gen) < p) {
        double x = (u(gen) < 0.5 ? -1.0 : 1.0) * (0.05 + 0.95 * u(gen));
        a(i, j) = a(j, i) = x;
      }
    }
  for (std::int64_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::int64_t j = 0; j < n; ++j)
      if (j != i) s += std::fabs(a(i, j));
    a(i, i) = s + 0.5 + u(gen);
  }
  return a;
}

// The matrix with rows and columns in a new order: b(i,j) = a(perm[i], perm[j]).
inline Dense permuted(const Dense& a, const std::vector<std::int64_t>& perm) {
  Dense b(a.n);
  for (std::int64_t j = 0; j < a.n; ++j)
    for (std::int64_t i = 0; i < a.n; ++i) b(i, j) = a(perm[i], perm[j]);
  return b;
}

// Lower Cholesky factor (a = L L'); the upper triangle of the result is 0.
inline Dense dense_cholesky(const Dense& a) {
  Dense l(a.n);
  for (std::int64_t j = 0; j < a.n; ++j) {
    double d = a(j, j);
    for (std::int64_t k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    l(j, j) = std::sqrt(d);
    for (std::int64_t i = j + 1; i < a.n; ++i) {
      double s = a(i, j);
      for (std::int64_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  return l;
}

// Inverse of a symmetric positive definite matrix through its Cholesky
// factor, column by column.
inline Dense dense_inverse(const Dense& a) {
  Dense l = dense_cholesky(a), z(a.n);
  std::vector<double> y(static_cast<std::size_t>(a.n));
  for (std::int64_t c = 0; c < a.n; ++c) {
    for (std::int64_t i = 0; i < a.n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::int64_t k = 0; k < i; ++k) s -= l(i, k) * y[k];
      y[i] = s / l(i, i);
    }
    for (std::int64_t i = a.n - 1; i >= 0; --i) {
      double s = y[i];
      for (std::int64_t k = i + 1; k < a.n; ++k) s -= l(k, i) * z(k, c);
      z(i, c) = s / l(i, i);
    }
  }
  return z;
}

// The leading block of n rows and columns.
inline Dense leading(const Dense& a, std::int64_t n) {
  Dense b(n);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i < n; ++i) b(i, j) = a(i, j);
  return b;
}

}  // namespace zl::testing_spd
