// The dense tail of the least-squares check against the elimination of the
// row chains written out plainly: element (a, b) of a later row gains
// (f x(k, a)) x(k, b) for every pivot k whose row holds both, pivots in
// ascending order.  The tail does the same arithmetic in the same order,
// so its pivots are compared exactly, and the elements the chains gain are
// counted alike.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "recode/lsqdense.h"

namespace zl::testing {
namespace {

// X'X of a random design of m columns (each record 3-6 columns with values
// 1-3), where column 150 is column 20 plus column 40 and column m-1 is
// column 0 again, so that rows 150 and m-1 are dependent.
struct Case {
  int m = 0;
  std::vector<std::vector<double>> a;
  std::vector<std::vector<char>> present;  // off-diagonal elements of the chains
};

Case make_case(int m, int records) {
  Case c;
  c.m = m;
  c.a.assign(static_cast<std::size_t>(m), std::vector<double>(static_cast<std::size_t>(m)));
  c.present.assign(static_cast<std::size_t>(m), std::vector<char>(static_cast<std::size_t>(m)));
  std::mt19937 gen(7);
  for (int r = 0; r < records; ++r) {
    std::vector<double> x(static_cast<std::size_t>(m));
    const int n = 3 + static_cast<int>(gen() % 4);
    for (int i = 0; i < n; ++i) x[gen() % static_cast<unsigned>(m)] = 1.0 + static_cast<double>(gen() % 3);
    x[150] = x[20] + x[40];
    x[static_cast<std::size_t>(m - 1)] = x[0];
    for (int i = 0; i < m; ++i)
      for (int j = i; j < m; ++j)
        if (x[static_cast<std::size_t>(i)] != 0.0 && x[static_cast<std::size_t>(j)] != 0.0) {
          c.a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(j)];
          if (j > i) c.present[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = 1;
        }
  }
  return c;
}

// A row fixed at zero before the elimination: its chain emptied, its
// column's elements in earlier rows kept with the value zero.
void fix_at_zero(Case& c, int s) {
  for (int j = s + 1; j < c.m; ++j) {
    c.a[static_cast<std::size_t>(s)][static_cast<std::size_t>(j)] = 0.0;
    c.present[static_cast<std::size_t>(s)][static_cast<std::size_t>(j)] = 0;
  }
  c.a[static_cast<std::size_t>(s)][static_cast<std::size_t>(s)] = 0.0;
  for (int i = 0; i < s; ++i) c.a[static_cast<std::size_t>(i)][static_cast<std::size_t>(s)] = 0.0;
}

TEST(LsqDenseTail, PivotsAndFillAreThoseOfTheChains) {
  const double tol = 1e-6;
  Case c = make_case(300, 700);
  const std::vector<int> fixed{70, 200};
  for (int s : fixed) fix_at_zero(c, s);
  std::vector<char> skip(300, 0);
  for (int s : fixed) skip[static_cast<std::size_t>(s)] = 1;

  LsqDenseTail tail;
  ASSERT_TRUE(tail.open(c.m, true));
  for (int i = 0; i < c.m; ++i)
    for (int j = i; j < c.m; ++j)
      if (j == i || c.present[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)])
        tail.set(i, j, c.a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);

  // the chains' elimination, step by step beside the tail's
  std::int64_t fill = 0;
  std::vector<int> dependent;
  int rank = 0;
  for (int k = 0; k < c.m; ++k) {
    if (!skip[static_cast<std::size_t>(k)]) {
      auto& rk = c.a[static_cast<std::size_t>(k)];
      const double p = rk[static_cast<std::size_t>(k)];
      ASSERT_EQ(tail.pivot(k), p) << "row " << k;
      if (p < tol) {
        dependent.push_back(k);
      } else {
        ++rank;
        tail.eliminate(k, p);
        const double f = -1.0 / p;
        for (int i = k + 1; i < c.m; ++i) {
          if (!c.present[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)]) continue;
          const double g = f * rk[static_cast<std::size_t>(i)];
          c.a[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] += g * rk[static_cast<std::size_t>(i)];
          for (int j = i + 1; j < c.m; ++j) {
            if (!c.present[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)]) continue;
            c.a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] += g * rk[static_cast<std::size_t>(j)];
            auto& pij = c.present[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
            if (!pij) ++fill;
            pij = 1;
          }
        }
      }
    }
    tail.done(k);
    ASSERT_EQ(tail.fill(), fill) << "after row " << k;
  }
  EXPECT_EQ(dependent, (std::vector<int>{150, 299}));
  EXPECT_EQ(rank, 300 - 4);
  EXPECT_GT(fill, 10000);  // the tail really filled in
}

}  // namespace
}  // namespace zl::testing
