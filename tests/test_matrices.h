// Random test matrices shared by the tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace zl::testing_matrices {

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

}  // namespace zl::testing_matrices
