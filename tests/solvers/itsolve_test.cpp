// Kernels of the iterative solvers on small stores built in the test from
// dense matrices: the product over row ranges, the block set-up and its
// records, the apply and Gauss-Seidel steps, and the two solvers against a
// dense solve.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "solvers/itsolve.h"
#include "state/px_lnklst.h"
#include "state/solveits.h"

namespace zl::testing {

namespace {

using DenseRows = std::vector<std::vector<double>>;  // [i][j], 0-based

// A store holding the lower triangle of the symmetric matrix a: every
// element that is not zero, and those listed in zeros (row > column,
// 1-based) stored with the value 0.
struct Store {
  PxLnkLst s;
  std::int64_t n = 0;
  ZhzView view() const { return zhz_view(s, n); }
};
Store store_of(const DenseRows& a, const std::set<std::pair<int, int>>& zeros = {}) {
  Store st;
  const int n = static_cast<int>(a.size());
  st.n = n;
  std::vector<std::int32_t> col;
  std::vector<double> val;
  st.s.jfirst.alloc("jfirst", 1, n + 1, 0);
  st.s.zdia.alloc("zdia", 1, n, 0.0);
  for (int r = 1; r <= n; ++r) {
    st.s.jfirst(r) = static_cast<std::int64_t>(col.size()) + 1;
    st.s.zdia(r) = a[r - 1][r - 1];
    for (int c = 1; c < r; ++c)
      if (a[r - 1][c - 1] != 0.0 || zeros.count({r, c})) {
        col.push_back(c);
        val.push_back(a[r - 1][c - 1]);
      }
  }
  st.s.jfirst(n + 1) = static_cast<std::int64_t>(col.size()) + 1;
  st.s.jvcol.alloc("jvcol", 1, std::max<std::int64_t>(col.size(), 1), 0);
  st.s.zhz.alloc("zhz", 1, std::max<std::int64_t>(val.size(), 1), 0.0);
  for (std::size_t k = 0; k < col.size(); ++k) {
    st.s.jvcol(static_cast<std::int64_t>(k) + 1) = col[k];
    st.s.zhz(static_cast<std::int64_t>(k) + 1) = val[k];
  }
  st.s.nrczhz = static_cast<std::int64_t>(col.size());
  return st;
}

std::vector<double> dense_times(const DenseRows& a, const std::vector<double>& x) {
  std::vector<double> y(a.size(), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) y[i] += a[i][j] * x[j];
  return y;
}

// Gauss-Jordan solution of a x = b.
std::vector<double> dense_solve(DenseRows a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    const double p = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= p;
    b[c] /= p;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j];
      b[r] -= f * b[c];
    }
  }
  return b;
}

// A symmetric, diagonally dominant matrix of order n with a sparse pattern.
DenseRows test_matrix(int n, unsigned seed) {
  DenseRows a(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  unsigned s = seed;
  auto next = [&s]() {
    s = s * 1103515245u + 12345u;
    return static_cast<double>((s >> 8) % 1000) / 1000.0;
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      if (next() < 0.3) a[i][j] = a[j][i] = next() - 0.5;
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int j = 0; j < n; ++j) row += std::fabs(a[i][j]);
    a[i][i] = row + 0.5 + next();
  }
  return a;
}

BlockInverses blocks_of(const Store& st, const std::vector<BlockRun>& runs, BlockTally& t) {
  BlockInverses m;
  precond_begin(st.n, m);
  for (const BlockRun& r : runs) precond_add(st.view(), r, 1e-8, m, t);
  return m;
}

}  // namespace

// The product over rows r0..r1 adds each stored element's two contributions;
// the parts of any split add up to the dense product and their shares to
// x'Cx; the whole product takes x and y interleaved as well.
TEST(SolvitKernels, ProductOverAnySplitEqualsDenseProduct) {
  const int n = 9;
  const DenseRows a = test_matrix(n, 7u);
  const Store st = store_of(a);
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = i % 3 == 0 ? 0.0 : 0.25 * i - 1.0;  // zeros are skipped
  const std::vector<double> want = dense_times(a, x);
  double xcx = 0.0;
  for (int i = 0; i < n; ++i) xcx += x[i] * want[i];
  for (int split1 = 1; split1 <= n; ++split1)
    for (int split2 = split1; split2 <= n; ++split2) {
      std::vector<double> y(n, 0.0);
      double q = mult_zhz_rows(st.view(), x.data(), y.data(), 1, split1 - 1);
      q += mult_zhz_rows(st.view(), x.data(), y.data(), split1, split2);
      q += mult_zhz_rows(st.view(), x.data(), y.data(), split2 + 1, n);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], want[i], 1e-13) << split1 << " " << split2 << " row " << i + 1;
      EXPECT_NEAR(q, xcx, 1e-12) << split1 << " " << split2;
    }
  // the whole product, with x and y interleaved
  std::vector<double> xy(2 * n, 7.0);
  for (int i = 0; i < n; ++i) xy[2 * static_cast<std::size_t>(i)] = x[i];
  EXPECT_NEAR(mult_zhz(st.view(), xy.data(), xy.data() + 1, 2), xcx, 1e-12);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(xy[2 * static_cast<std::size_t>(i) + 1], want[i], 1e-13) << i + 1;
}

// A block of five equations in which only 2 and 4 are coupled, by a stored
// element whose value is 0: one dense record (2 and 4, three values of the
// inverse), reciprocal diagonals for 1, 3 and 5; a fully coupled block has
// no uncoupled equation; diagonals only keep no record.
TEST(SolvitKernels, BlockRecordsOfCoupledEquations) {
  DenseRows a = {{2, 0, 0, 0, 0}, {0, 4, 0, 0, 0}, {0, 0, 5, 0, 0}, {0, 0, 0, 8, 0}, {0, 0, 0, 0, 10}};
  BlockTally t;
  {
    const Store st = store_of(a, {{4, 2}});
    const BlockInverses m = blocks_of(st, {BlockRun{0, 5, 1, true, 0}}, t);
    ASSERT_EQ(m.dense.size(), 1u);
    EXPECT_EQ(m.dense[0].nn, 2);
    EXPECT_EQ(m.ivec, (std::vector<std::int32_t>{2, 4}));
    EXPECT_EQ(m.hinv, (std::vector<double>{0.25, 0.0, 0.125}));
    EXPECT_EQ(m.diainv(1), 0.5);
    EXPECT_EQ(m.diainv(2), 0.0);
    EXPECT_EQ(m.diainv(3), 0.2);
    EXPECT_EQ(m.diainv(4), 0.0);
    EXPECT_EQ(m.diainv(5), 0.1);
    for (int e = 1; e <= 5; ++e) EXPECT_EQ(m.blklim(e), 5);
  }
  a[3][1] = a[1][3] = 1.0;
  a[2][0] = a[0][2] = 0.5;
  a[4][2] = a[2][4] = -1.0;
  const Store st = store_of(a);
  {
    const BlockInverses m = blocks_of(st, {BlockRun{0, 5, 1, true, 0}}, t);
    ASSERT_EQ(m.dense.size(), 1u);
    EXPECT_EQ(m.dense[0].nn, 5);
    // the block's inverse applied to a residual is the dense solve
    const std::vector<double> r = {1, -2, 0, 3, 0.5};
    std::vector<double> z(5);
    const double tau = precond_apply(m, r.data(), z.data(), 1, 5);
    const std::vector<double> want = dense_solve(a, r);
    double rz = 0;
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(z[i], want[i], 1e-13);
      rz += r[i] * want[i];
    }
    EXPECT_NEAR(tau, rz, 1e-13);
  }
  {
    BlockTally d;
    const BlockInverses m = blocks_of(st, {BlockRun{0, 5, 1, false, 3}}, d);
    EXPECT_TRUE(m.dense.empty());
    EXPECT_EQ(m.diainv(4), 0.125);
    ASSERT_GE(d.mm.size(), 4u);
    EXPECT_EQ(d.mm[3], 1);
    EXPECT_EQ(d.mmm[0], 1);
  }
}

// A single-equation block with a zero diagonal is reported and gets
// reciprocal 0; a zero residual gives a zero preconditioned residual and
// nothing in r'z.
TEST(SolvitKernels, ZeroDiagonalAndZeroResidual) {
  const DenseRows a = {{0, 0}, {0, 4}};
  const Store st = store_of(a);
  BlockTally t;
  const BlockInverses m = blocks_of(st, {BlockRun{0, 1, 2, true, 0}}, t);
  ASSERT_EQ(t.zero_diag.size(), 1u);
  EXPECT_EQ(t.zero_diag[0].first, 1);
  EXPECT_EQ(m.diainv(1), 0.0);
  const std::vector<double> r = {0, 0};
  std::vector<double> z = {7, 7};
  EXPECT_EQ(precond_apply(m, r.data(), z.data(), 1, 2), 0.0);
  EXPECT_EQ(z, (std::vector<double>{0, 0}));
}

// The relaxation factor: 1 up to iterate 119, 1.5 from 120, 1.7 from 1000.
TEST(SolvitKernels, RelaxationSchedule) {
  const IterControl ctl;
  double omega = 1.0;
  std::vector<std::pair<int, double>> seen;
  for (int it = 1; it <= 1001; ++it) {
    omega = gs_relax(it, omega, ctl);
    if (it == 119 || it == 120 || it == 999 || it == 1000) seen.emplace_back(it, omega);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, double>>{{119, 1.0}, {120, 1.5}, {999, 1.5}, {1000, 1.7}}));
}

// One Gauss-Seidel step with relax 1.7 moves each solution 1.7 times the
// distance to the block solution; with 1.0 it takes the block solution.
TEST(SolvitKernels, GaussSeidelStepRelaxes) {
  const DenseRows a = {{4, 1, 0}, {1, 3, 0}, {0, 0, 2}};
  const Store st = store_of(a);
  BlockTally t;
  const BlockInverses m = blocks_of(st, {BlockRun{0, 2, 1, true, 0}, BlockRun{2, 1, 1, true, 0}}, t);
  const std::vector<double> rhs = {5, 4, 6}, later = {0, 0, 0};
  const std::vector<double> block = dense_solve({{4, 1}, {1, 3}}, {5, 4});
  for (double relax : {1.0, 1.7}) {
    std::vector<double> x = {0.5, -1.0, 2.0};
    const std::vector<double> x0 = x;
    gs_sweep(st.view(), m, rhs.data(), later.data(), x.data(), relax, 1, 3);
    EXPECT_NEAR(x[0], x0[0] + relax * (block[0] - x0[0]), 1e-14);
    EXPECT_NEAR(x[1], x0[1] + relax * (block[1] - x0[1]), 1e-14);
    EXPECT_NEAR(x[2], x0[2] + relax * (3.0 - x0[2]), 1e-14);
  }
}

namespace {

// The solvers on a store and its blocks.
IterResult run_pcg(const Store& st, const BlockInverses& m, const std::vector<double>& rhs, std::vector<double>& x,
                   const IterControl& ctl, const IterProgress& progress = nullptr) {
  const std::size_t n = rhs.size();
  std::vector<double> r(n), z(n), pw(2 * n);
  const ZhzView c = st.view();
  return precongrad(
      static_cast<std::int64_t>(n), rhs.data(), x.data(),
      [&c](const double* v, double* w, std::int64_t inc) { return mult_zhz(c, v, w, inc); },
      [&m, n](const double* rr, double* zz) { return precond_apply(m, rr, zz, 1, static_cast<std::int64_t>(n)); },
      ctl, r.data(), z.data(), pw.data(), progress);
}
IterResult run_gs(const Store& st, const BlockInverses& m, const std::vector<double>& rhs, std::vector<double>& x,
                  const IterControl& ctl) {
  const std::size_t n = rhs.size();
  std::vector<double> later(n), prev(n), change(n);
  return gausseidel(st.view(), m, rhs.data(), x.data(), ctl, later.data(), prev.data(), change.data(), nullptr);
}

}  // namespace

// Both solvers reach the dense solution of a system whose blocks are
// coupled with each other; conjugate gradients report every tenth iterate.
TEST(SolvitKernels, SolversReachDenseSolution) {
  const int n = 12;
  const DenseRows a = test_matrix(n, 11u);
  const Store st = store_of(a);
  std::vector<double> rhs(n);
  for (int i = 0; i < n; ++i) rhs[static_cast<std::size_t>(i)] = std::sin(1.0 + i);
  const std::vector<double> want = dense_solve(a, rhs);
  BlockTally t;
  const BlockInverses m =
      blocks_of(st, {BlockRun{0, 3, 2, true, 0}, BlockRun{6, 1, 2, true, 0}, BlockRun{8, 2, 2, true, 1}}, t);
  IterControl ctl;
  ctl.prniter = 1;
  std::vector<int> lines;
  std::vector<double> x(n, 0.0);
  const IterResult pc = run_pcg(st, m, rhs, x, ctl, [&](int it, double, double, double) { lines.push_back(it); });
  EXPECT_EQ(pc.status, IterStatus::Ok);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[i], 1e-6);  // p'p < d_conver stops it near 1e-7
  ASSERT_EQ(static_cast<int>(lines.size()), pc.iter - 1);  // no line at the iterate that stops
  std::vector<double> g(n, 0.0);
  const IterResult gs = run_gs(st, m, rhs, g, ctl);
  EXPECT_EQ(gs.status, IterStatus::Ok);
  EXPECT_EQ(gs.iter % 20, 0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(g[i], want[i], 1e-6);
}

// With M = C (no couplings between blocks) the first iterate solves the
// system, its step the whole solution (conver 1), and the second stops on
// p'p.
TEST(SolvitKernels, ConjugateGradientsWithExactPreconditioner) {
  const DenseRows a = {{4, 1, 0, 0}, {1, 3, 0, 0}, {0, 0, 2, -1}, {0, 0, -1, 5}};
  const Store st = store_of(a);
  BlockTally t;
  const BlockInverses m = blocks_of(st, {BlockRun{0, 2, 2, true, 0}}, t);
  const std::vector<double> rhs = {1, 2, 3, 4};
  std::vector<double> x(4, 0.0);
  IterControl ctl;
  ctl.prniter = 1;
  double first = -1;
  const IterResult o = run_pcg(st, m, rhs, x, ctl, [&](int it, double conver, double, double) {
    if (it == 1) first = conver;
  });
  EXPECT_EQ(o.status, IterStatus::Ok);
  EXPECT_EQ(o.iter, 2);
  EXPECT_NEAR(first, 1.0, 1e-12);
  const std::vector<double> want = dense_solve(a, rhs);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], want[i], 1e-12);
}

// A right-hand side of zeros: conjugate gradients stop at iterate 1 on
// p'p, Gauss-Seidel at iterate 20 on the change; all solutions 0.
TEST(SolvitKernels, ZeroRightHandSide) {
  const DenseRows a = test_matrix(6, 3u);
  const Store st = store_of(a);
  BlockTally t;
  const BlockInverses m = blocks_of(st, {BlockRun{0, 2, 3, true, 0}}, t);
  const std::vector<double> rhs(6, 0.0);
  std::vector<double> x(6, 0.0), g(6, 0.0);
  const IterControl ctl;
  const IterResult pc = run_pcg(st, m, rhs, x, ctl);
  EXPECT_EQ(pc.status, IterStatus::Ok);
  EXPECT_EQ(pc.iter, 1);
  const IterResult gs = run_gs(st, m, rhs, g, ctl);
  EXPECT_EQ(gs.status, IterStatus::Ok);
  EXPECT_EQ(gs.iter, 20);
  EXPECT_EQ(x, rhs);
  EXPECT_EQ(g, rhs);
}

// No solver ends silently: maxiter iterates without convergence return
// maxiter + 1 with the stop maxiter; an indefinite matrix stops conjugate
// gradients with not_posdef.
TEST(SolvitKernels, SolversReportTheirEnd) {
  const DenseRows a = test_matrix(10, 5u);
  const Store st = store_of(a);
  BlockTally t;
  const BlockInverses m = blocks_of(st, {BlockRun{0, 1, 10, true, 0}}, t);
  std::vector<double> rhs(10, 1.0), x(10, 0.0), g(10, 0.0);
  IterControl ctl;
  ctl.maxiter = 2;
  EXPECT_EQ(run_pcg(st, m, rhs, x, ctl).iter, 3);
  EXPECT_EQ(run_pcg(st, m, rhs, x, ctl).status, IterStatus::MaxIter);
  ctl.maxiter = 19;  // Gauss-Seidel tests every 20th iterate only
  const IterResult gs = run_gs(st, m, rhs, g, ctl);
  EXPECT_EQ(gs.status, IterStatus::MaxIter);
  EXPECT_EQ(gs.iter, 20);

  const DenseRows b = {{1, 2}, {2, 1}};  // eigenvalues 3 and -1
  const Store sb = store_of(b);
  const BlockInverses mb = blocks_of(sb, {BlockRun{0, 1, 2, true, 0}}, t);
  std::vector<double> y(2, 0.0);
  const IterResult bad = run_pcg(sb, mb, {1.0, -1.0}, y, IterControl{});
  EXPECT_EQ(bad.status, IterStatus::NotPosdef);
}

}  // namespace zl::testing
