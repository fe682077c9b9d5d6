// The pivoting Cholesky factorisation of covariance matrices and the
// positive-definite repair.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "covariance/cholesky.h"
#include "covariance/modsigma.h"
#include "dense/xjroutines.h"

namespace zl::testing {

namespace {

// F F' of a factor left in ww by cholesky (n x n, row-major), read
// through the pivot order: F(order[s], r) = L(s, r).
std::vector<double> product(const std::vector<double>& ww, const std::vector<int>& order, int n, int m) {
  std::vector<double> f(static_cast<std::size_t>(n * n), 0.0);
  for (int r = 1; r <= m; ++r)
    for (int s = r; s <= n; ++s) {
      const int t = order[r - 1], u = order[s - 1];
      f[(u - 1) * n + (r - 1)] = ww[ihmssf(t, u, n) - 1];
    }
  std::vector<double> p(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) p[i * n + j] += f[i * n + k] * f[j * n + k];
  return p;
}

}  // namespace

TEST(Cholesky, PivotsOnTheLargestRemainingDiagonal) {
  // 9 first; then trait 3 (5 - 3*3/9 = 4) before trait 1 (4 - 2*2/9)
  const std::vector<double> a = {4, 2, 0, 9, 3, 5};
  std::vector<double> ww = a;
  std::vector<int> order(3);
  int logd = 0;
  CholSettings s;
  s.nologdiags = true;
  CholReport rep = cholesky(ww.data(), 1e-4, 3, 3, 0, order.data(), logd, s);
  EXPECT_FALSE(rep.invalid);
  EXPECT_FALSE(rep.pivmod);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  std::vector<double> p = product(ww, order, 3, 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(p[(i - 1) * 3 + j - 1], a[ihmssf(i, j, 3) - 1], 1e-13);
  EXPECT_NEAR(ww[ihmii(2, 3) - 1], 3.0, 1e-15);

  // no reordering: the ordinary factor; equal diagonals: the first wins
  ww = a;
  s.reorder = false;
  cholesky(ww.data(), 1e-4, 3, 3, 0, order.data(), logd, s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_NEAR(ww[0], 2.0, 1e-15);
  EXPECT_NEAR(ww[1], 1.0, 1e-15);
  ww = {5, 1, 5};
  s.reorder = true;
  cholesky(ww.data(), 1e-4, 2, 2, 0, order.data(), logd, s);
  EXPECT_EQ(order[0], 1);
}

TEST(Cholesky, SmallPivotsByKindOfMatrix) {
  const struct {
    double pivot;
    bool first, bestonly, modifyrg, stored;
    PivotAction action;
    bool invalid;
    double diag;  // factor diagonal of the second pivot (when valid)
  } cases[] = {
      {-0.001, true, false, false, false, PivotAction::Fatal, true, 0},
      {-0.0001, true, false, false, false, PivotAction::Start001, false, 0.1},
      {5e-5, true, false, false, false, PivotAction::Kept, false, std::sqrt(5e-5)},
      {5e-5, true, false, true, false, PivotAction::Start001, false, 0.1},
      {-0.0001, true, true, false, false, PivotAction::BestFloor, false, 1.5e-4},
      {0.0, true, true, false, false, PivotAction::BestFloor, false, 1.5e-4},
      {5e-5, true, true, true, false, PivotAction::Kept, false, std::sqrt(5e-5)},
      {-0.3, false, false, false, false, PivotAction::Later0005, false, std::sqrt(0.005)},
      {-0.7, false, false, false, false, PivotAction::Negative, true, 0},
      // a point the program wrote: a factor diagonal the back transform
      // held at 1.5e-4 or above is kept, also with the repair of small
      // starting pivots on (modifyrg) and first set
      {5e-5, true, false, true, true, PivotAction::Kept, false, std::sqrt(5e-5)},
      {3e-8, false, false, true, true, PivotAction::Kept, false, std::sqrt(3e-8)},
      {2.2e-8, false, false, true, true, PivotAction::StoredFloor, false, 1.5e-4},
      {-1e-12, true, false, true, true, PivotAction::StoredFloor, false, 1.5e-4},
      {-0.001, false, false, true, true, PivotAction::StoredFatal, true, 0},
  };
  for (const auto& c : cases) {
    std::vector<double> ww = {1, 0, c.pivot};
    std::vector<int> order(2);
    int logd = 0;
    CholSettings s;
    s.first = c.first;
    s.bestonly = c.bestonly;
    s.modifyrg = c.modifyrg;
    s.stored = c.stored;
    s.nologdiags = true;
    CholReport rep = cholesky(ww.data(), 1e-4, 2, 2, 0, order.data(), logd, s);
    ASSERT_EQ(rep.notes.size(), 1u) << c.pivot;
    EXPECT_EQ(rep.notes[0].step, 2);
    EXPECT_EQ(rep.notes[0].value, c.pivot);
    EXPECT_EQ(rep.notes[0].action, c.action) << c.pivot << " " << c.first << c.bestonly << c.modifyrg;
    EXPECT_EQ(rep.invalid, c.invalid);
    EXPECT_EQ(rep.pivmod, c.action != PivotAction::Kept && !c.invalid);
    if (!c.invalid) {
      EXPECT_NEAR(ww[2], c.diag, 1e-15);
    }
  }
}

TEST(Cholesky, LogDiagonalsDecidedOnTheFactor) {
  // factor diagonals 2 and 0.6: logs, unless switched off or not asked for
  const std::vector<double> a = {4, 0, 0.36};
  std::vector<int> order(2);
  for (int mode = 0; mode < 3; ++mode) {
    std::vector<double> ww = a;
    int logd = 0;
    CholSettings s;
    s.nologdiags = mode == 1;
    cholesky(ww.data(), 1e-4, 2, 2, mode == 2 ? -1 : 0, order.data(), logd, s);
    EXPECT_EQ(logd, mode == 0 ? 1 : 0) << mode;
    EXPECT_NEAR(ww[0], mode == 0 ? std::log(2.0) : 2.0, 1e-15);
    EXPECT_NEAR(ww[2], mode == 0 ? std::log(0.6) : 0.6, 1e-15);
  }
  // a flag set before the call means logs whatever the factor; a negative
  // ibegin means none
  std::vector<double> ww = {9, 0, 4};
  int logd = 1;
  cholesky(ww.data(), 1e-4, 2, 2, 0, order.data(), logd, CholSettings{});
  EXPECT_NEAR(ww[2], std::log(2.0), 1e-15);
  ww = {9, 0, 4};
  cholesky(ww.data(), 1e-4, 2, 2, -1, order.data(), logd, CholSettings{});
  EXPECT_NEAR(ww[2], 2.0, 1e-15);
}

TEST(Cholesky, ReducedRankLeavesTheSchurComplement) {
  // one factor column of [[4,2,2],[2,5,1],[2,1,6]] in natural order
  std::vector<double> ww = {4, 2, 2, 5, 1, 6};
  std::vector<int> order(3);
  int logd = 1;
  CholSettings s;
  s.reorder = false;
  cholesky(ww.data(), 1e-4, 3, 1, 0, order.data(), logd, s);
  const std::vector<double> expect = {std::log(2.0), 1, 1, 4, 0, 5};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(ww[k], expect[k], 1e-15) << k;
}

TEST(ModifySigma, RaisesSmallEigenvaluesKeepingZeros) {
  // eigenvalues 3 and -1: the second becomes 1e-4
  std::vector<double> a = {1, 2, 1};
  SigmaRepair res = modify_sigma(1e-8, 1e-4, a.data(), 2);
  EXPECT_TRUE(res.changed);
  EXPECT_NEAR(a[0], 1.50005, 1e-9);
  EXPECT_NEAR(a[1], 1.49995, 1e-9);
  EXPECT_NEAR(a[2], 1.50005, 1e-9);

  // the zero of (1,3) is restored after every rebuild, and after three an
  // eigenvalue is still below the floor
  std::vector<double> b = {1, .9, 0, 1, .9, 1};
  res = modify_sigma(1e-8, 1e-4, b.data(), 3);
  EXPECT_TRUE(res.changed);
  EXPECT_TRUE(res.below_floor);
  const double expect[] = {1.0783278, 0.78965678, 0, 1.1554604, 0.78965678, 1.0783278};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(b[k], expect[k], 1e-6) << k;
  EXPECT_EQ(b[2], 0.0);

  // positive definite with zeros: untouched; order 1: raised, but an exact
  // zero stays zero
  std::vector<double> c = {2, 0, 0, 3, 1, 4};
  const std::vector<double> c0 = c;
  res = modify_sigma(1e-8, 1e-4, c.data(), 3);
  EXPECT_FALSE(res.changed);
  EXPECT_EQ(c, c0);
  double d = 5e-5;
  EXPECT_TRUE(modify_sigma(1e-8, 1e-4, &d, 1).changed);
  EXPECT_NEAR(d, 1e-4, 1e-18);
  d = 0.0;
  res = modify_sigma(1e-8, 1e-4, &d, 1);
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(res.below_floor);
}

}  // namespace zl::testing
