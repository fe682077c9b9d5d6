// The product of the relationship matrix with the residual sums by the
// pedigree recursion against A = T D T' formed densely: T = (I - P)^-1 with
// P(a, sire) = 0.5 and P(a, dam) = the second path coefficient.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "maximise/zre.h"

namespace zl::testing {

namespace {

using Mat = std::vector<std::vector<double>>;

// Gauss-Jordan inverse of a matrix with a unit diagonal and no pivoting needed.
Mat inverse(Mat a) {
  const std::size_t n = a.size();
  Mat b(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double p = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= p, b[c][j] /= p;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || a[r][c] == 0.0) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
    }
  }
  return b;
}

}  // namespace

// Seven animals, two founders, one with a single known parent, one from a
// mating of relatives; diagonal records 1 for the founders (passed
// unchanged) and other values elsewhere; two columns per animal with room
// for a third (the stride of the sums).  An animal model (0.5) and a sire
// model whose second parent is the maternal grandsire (0.25).
TEST(ResidualSums, RelationshipTimesSumsByThePedigree) {
  const std::int32_t sire[7] = {0, 0, 1, 1, 3, 3, 5}, dam[7] = {0, 0, 2, 0, 2, 4, 6};
  const double diag[7] = {1.0, 1.0, 2.0, 4.0 / 3.0, 2.1, 1.9, 2.4};
  const int n = 7, c = 2, stride = 3;
  for (double fac2 : {0.5, 0.25}) {
    SCOPED_TRACE(fac2);
    Mat ip(n, std::vector<double>(n, 0.0));
    for (int a = 0; a < n; ++a) {
      ip[a][a] = 1.0;
      if (sire[a]) ip[a][sire[a] - 1] -= 0.5;
      if (dam[a]) ip[a][dam[a] - 1] -= fac2;
    }
    const Mat t = inverse(ip);
    Mat amat(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) amat[i][j] += t[i][k] * t[j][k] / diag[k];
    std::vector<double> w(static_cast<std::size_t>(n * stride), -7.0), v = w;
    for (int a = 0; a < n; ++a)
      for (int k = 0; k < c; ++k) w[static_cast<std::size_t>(a * stride + k)] = std::cos(1.0 + a + 3.0 * k);
    v = w;
    nrm_times(w.data(), c, stride, n, sire, dam, diag, fac2);
    for (int a = 0; a < n; ++a) {
      for (int k = 0; k < c; ++k) {
        double want = 0.0;
        for (int b = 0; b < n; ++b) want += amat[a][b] * v[static_cast<std::size_t>(b * stride + k)];
        EXPECT_NEAR(w[static_cast<std::size_t>(a * stride + k)], want, 1e-12) << a + 1 << "," << k + 1;
      }
      EXPECT_EQ(w[static_cast<std::size_t>(a * stride + 2)], -7.0);  // beyond the columns: untouched
    }
  }
}

}  // namespace zl::testing
