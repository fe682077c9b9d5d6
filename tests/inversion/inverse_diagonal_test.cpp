// The diagonal of the inverse of a sparse matrix given by its elements,
// against a dense inverse: a sparse matrix with a dense block (as the
// genotyped animals of a single-step inverse), a diagonal one, an element
// given twice, and a matrix that is not positive definite.
#include "inversion/invsparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_matrices.h"

namespace zl {
namespace {

using testing_spd::Dense;

// The elements of a: the lower triangle, every other one written as its
// upper-triangle twin.
MatrixElements elements_of(const Dense& a) {
  MatrixElements el;
  int k = 0;
  for (std::int64_t j = 0; j < a.n; ++j)
    for (std::int64_t i = j; i < a.n; ++i) {
      if (a(i, j) == 0.0) continue;
      const bool upper = ++k % 2 == 0;
      el.row.push_back(static_cast<std::int32_t>((upper ? j : i) + 1));
      el.col.push_back(static_cast<std::int32_t>((upper ? i : j) + 1));
      el.value.push_back(a(i, j));
    }
  return el;
}

void expect_diagonal(const Dense& a) {
  std::vector<double> d;
  ASSERT_TRUE(inverse_diagonal(a.n, elements_of(a), d));
  const Dense z = testing_spd::dense_inverse(a);
  ASSERT_EQ(static_cast<std::int64_t>(d.size()), a.n);
  for (std::int64_t i = 0; i < a.n; ++i) EXPECT_NEAR(d[static_cast<std::size_t>(i)], z(i, i), 1e-12 * z(i, i)) << i;
}

TEST(InverseDiagonal, SparseWithADenseBlock) {
  // rows 40..59 coupled with each other and, sparsely, with the rest
  Dense a = testing_spd::random_sparse_spd(60, 0.04, 0.0, 5u);
  for (std::int64_t j = 40; j < 60; ++j)
    for (std::int64_t i = j + 1; i < 60; ++i) a(i, j) = a(j, i) = 0.3 / (1 + i - j);
  for (std::int64_t i = 40; i < 60; ++i) a(i, i) += 8.0;
  expect_diagonal(a);
}

TEST(InverseDiagonal, DiagonalMatrixAndARepeatedElement) {
  Dense a(3);
  a(0, 0) = 2, a(1, 1) = 4, a(2, 2) = 0.5;
  expect_diagonal(a);

  // [2 1; 1 2] with the off-diagonal first given as 5: the later value
  MatrixElements el{{1, 2, 1, 2}, {1, 1, 2, 2}, {2.0, 5.0, 1.0, 2.0}};
  std::vector<double> d;
  ASSERT_TRUE(inverse_diagonal(2, el, d));
  EXPECT_NEAR(d[0], 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(d[1], 2.0 / 3.0, 1e-15);
}

TEST(InverseDiagonal, NotPositiveDefinite) {
  // [1 2; 2 1] has the eigenvalue -1
  MatrixElements el{{1, 2, 2}, {1, 1, 2}, {1.0, 2.0, 1.0}};
  std::vector<double> d{7.0};
  EXPECT_FALSE(inverse_diagonal(2, el, d));
  EXPECT_TRUE(d.empty());
}

}  // namespace
}  // namespace zl
