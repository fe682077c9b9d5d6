// The diagonal of the inverse of a sparse matrix given by its elements,
// against a dense inverse: a sparse matrix with a dense block (as the
// genotyped animals of a single-step inverse), a diagonal one, an element
// given twice, and a matrix that is not positive definite; the storage a
// caller lends (work blocks and room for the factor's values, holding
// anything) and elements given in several runs change no bit of it.  And
// the graph the elements make, against the lists sorting their keys gives.
#include "inversion/invsparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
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

// The elements of el in runs of at most `per`, as the held file of a
// general inverse gives them block by block.
ElementSource runs_of(const MatrixElements& el, std::size_t per) {
  return [&el, per](const ElementSink& take) {
    for (std::size_t k = 0; k < el.row.size(); k += per)
      take(ElementRun{el.row.data() + k, el.col.data() + k, el.value.data() + k, std::min(per, el.row.size() - k)});
  };
}

// inverse_diagonal with nothing lent.
bool diagonal_of(std::int64_t n, const MatrixElements& el, std::vector<double>& d) {
  NodePartition::NodeWork work;
  return inverse_diagonal(n, source_of(el), LentStorage{work}, d);
}

// A sparse matrix of 300 rows whose last 60 are coupled with each other
// and, sparsely, with the rest.
Dense with_dense_block() {
  Dense a = testing_spd::random_sparse_spd(300, 0.01, 0.0, 5u);
  for (std::int64_t j = 240; j < 300; ++j)
    for (std::int64_t i = j + 1; i < 300; ++i) a(i, j) = a(j, i) = 0.3 / static_cast<double>(1 + i - j);
  for (std::int64_t i = 240; i < 300; ++i) a(i, i) += 8.0;
  return a;
}

void expect_diagonal(const Dense& a) {
  std::vector<double> d;
  ASSERT_TRUE(diagonal_of(a.n, elements_of(a), d));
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
  ASSERT_TRUE(diagonal_of(2, el, d));
  EXPECT_NEAR(d[0], 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(d[1], 2.0 / 3.0, 1e-15);
}

TEST(InverseDiagonal, NotPositiveDefinite) {
  // [1 2; 2 1] has the eigenvalue -1
  MatrixElements el{{1, 2, 2}, {1, 1, 2}, {1.0, 2.0, 1.0}};
  std::vector<double> d{7.0};
  EXPECT_FALSE(diagonal_of(2, el, d));
  EXPECT_TRUE(d.empty());
}

// The storage a caller lends is taken as it is: work blocks grown by an
// earlier matrix and a room for the values, holding NaN (what of it the
// call does not give back to the system), give the diagonal of the
// inverse to the bit, as does a room too small for the factor; the blocks
// come back where and as large as they went (none regrown), also from a
// failed call, and the room is taken for the factor's values.
TEST(InverseDiagonal, LentStorageTakenAsItIs) {
  const Dense a = with_dense_block();
  const MatrixElements el = elements_of(a);
  std::vector<double> want;
  ASSERT_TRUE(diagonal_of(a.n, el, want));
  const Dense z = testing_spd::dense_inverse(a);
  for (std::int64_t i = 0; i < a.n; ++i) ASSERT_NEAR(want[static_cast<std::size_t>(i)], z(i, i), 1e-12 * z(i, i)) << i;

  // set up: blocks grown by the same matrix, then spoilt
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  NodePartition::NodeWork work;
  std::vector<double> d;
  ASSERT_TRUE(inverse_diagonal(a.n, source_of(el), LentStorage{work}, d));
  ASSERT_GE(work.t.size(), 60u * 60u);
  for (double& x : work.t) x = nan;
  for (double& x : work.s21) x = nan;
  for (double& x : work.f21) x = nan;
  for (double& x : work.s22) x = nan;
  for (std::int64_t& x : work.pos) x = -7;
  const std::size_t t_size = work.t.size(), s22_size = work.s22.size();
  const double* t_data = work.t.data();

  // compute: lent blocks and a large room
  const std::int64_t places = 300 * 299 / 2;  // more than any factor of 300 rows holds
  Arr1<double> room("ROOM", 1, places + 1, nan);
  ASSERT_TRUE(inverse_diagonal(a.n, source_of(el), LentStorage{work, &room}, d));
  EXPECT_EQ(d, want);
  EXPECT_EQ(work.t.size(), t_size);
  EXPECT_EQ(work.t.data(), t_data);
  EXPECT_EQ(work.s22.size(), s22_size);
  EXPECT_FALSE(std::isnan(room(1)));  // the factor's places were taken

  // compute: a room too small, then a failed call
  Arr1<double> small("SMALL", 1, 3, nan);
  ASSERT_TRUE(inverse_diagonal(a.n, source_of(el), LentStorage{work, &small}, d));
  EXPECT_EQ(d, want);
  const MatrixElements bad{{1, 2, 2}, {1, 1, 2}, {1.0, 2.0, 1.0}};
  EXPECT_FALSE(inverse_diagonal(2, source_of(bad), LentStorage{work, &room}, d));
  EXPECT_EQ(work.t.size(), t_size);
  EXPECT_EQ(work.t.data(), t_data);
}

// Elements given in runs, as the held file of a general inverse gives them
// block by block, give the diagonal of one run to the bit, whatever the
// length of the runs.
TEST(InverseDiagonal, ElementsInRuns) {
  const Dense a = with_dense_block();
  const MatrixElements el = elements_of(a);
  std::vector<double> want, got;
  ASSERT_TRUE(diagonal_of(a.n, el, want));
  for (std::size_t per : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, el.row.size()}) {
    SCOPED_TRACE(per);
    NodePartition::NodeWork work;
    ASSERT_TRUE(inverse_diagonal(a.n, runs_of(el, per), LentStorage{work}, got));
    EXPECT_EQ(got, want);
  }
}

// The graph as sorting the keys row * (n + 1) + column of the strictly
// lower triangle builds it: the reference for build_adj, whose lists decide
// the order and so every result computed in it.
void graph_by_keys(std::int64_t n, const MatrixElements& el, std::vector<std::int64_t>& xadj,
                   std::vector<std::int32_t>& adjncy) {
  std::vector<std::int64_t> key;
  for (std::size_t k = 0; k < el.row.size(); ++k) {
    const std::int64_t i = std::max(el.row[k], el.col[k]), j = std::min(el.row[k], el.col[k]);
    if (i != j) key.push_back(i * (n + 1) + j);
  }
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  std::vector<std::int64_t> deg(static_cast<std::size_t>(n) + 2, 0);
  for (std::int64_t e : key) {
    ++deg[static_cast<std::size_t>(e / (n + 1))];
    ++deg[static_cast<std::size_t>(e % (n + 1))];
  }
  xadj.assign(static_cast<std::size_t>(n) + 2, 1);
  for (std::int64_t i = 1; i <= n; ++i) xadj[i + 1] = xadj[i] + deg[i];
  adjncy.assign(static_cast<std::size_t>(xadj[n + 1]), 0);
  std::vector<std::int64_t> fill(xadj.begin(), xadj.end());
  for (std::int64_t e : key) adjncy[fill[e / (n + 1)]++] = static_cast<std::int32_t>(e % (n + 1));
  for (std::int64_t e : key) adjncy[fill[e % (n + 1)]++] = static_cast<std::int32_t>(e / (n + 1));
}

TEST(BuildAdj, SameListsAsSortingTheKeys) {
  // n rows, density p, a dense block on the last `dense` rows; each element
  // in a random triangle, one in five given twice (the repeat in the other
  // triangle half the time), the diagonal given; in the order of rows, of
  // columns, or shuffled
  auto elements = [](std::int64_t n, double p, std::int64_t dense, int order, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    MatrixElements el;
    auto put = [&](std::int32_t r, std::int32_t c) {
      el.row.push_back(r);
      el.col.push_back(c);
      el.value.push_back(u(gen));
    };
    std::vector<std::pair<std::int32_t, std::int32_t>> lower;
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = 1; j <= i; ++j)
        if (i == j || u(gen) < p || (i > n - dense && j > n - dense)) lower.emplace_back(i, j);
    if (order == 1) std::stable_sort(lower.begin(), lower.end(), [](auto a, auto b) { return a.second < b.second; });
    if (order == 2) std::shuffle(lower.begin(), lower.end(), gen);
    for (const auto& [i, j] : lower) {
      const bool flip = u(gen) < 0.5;
      put(flip ? j : i, flip ? i : j);
      if (u(gen) < 0.2) put(u(gen) < 0.5 ? j : i, flip ? j : i);
    }
    return el;
  };
  struct Case {
    std::string what;
    std::int64_t n;
    MatrixElements el;
  };
  std::vector<Case> cases = {
      {"no rows", 0, {}},
      {"one row", 1, MatrixElements{{1}, {1}, {2.0}}},
      {"rows without elements", 6, MatrixElements{{2, 5, 5}, {5, 2, 5}, {1.0, 1.0, 3.0}}},
  };
  for (int order = 0; order < 3; ++order)
    for (unsigned seed = 1; seed <= 4; ++seed)
      cases.push_back({"random, order " + std::to_string(order) + ", seed " + std::to_string(seed),
                       30 + 40 * seed, elements(30 + 40 * seed, 0.05, seed % 2 == 0 ? 25 : 0, order, seed)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int64_t> xadj, want_xadj;
    std::vector<std::int32_t> adjncy, want_adjncy;
    EXPECT_EQ(inverse_only_detail::build_adj(c.n, source_of(c.el), xadj, adjncy),
              static_cast<std::int64_t>(c.el.row.size()));
    graph_by_keys(c.n, c.el, want_xadj, want_adjncy);
    EXPECT_EQ(xadj, want_xadj);
    EXPECT_EQ(adjncy, want_adjncy);
    // the same elements in runs of 5, as held blocks come
    inverse_only_detail::build_adj(c.n, runs_of(c.el, 5), xadj, adjncy);
    EXPECT_EQ(xadj, want_xadj);
    EXPECT_EQ(adjncy, want_adjncy);
  }
}

}  // namespace
}  // namespace zl
