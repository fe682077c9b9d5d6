// Kernels of the iterative solvers on small stores built in the test from
// dense matrices: the product over row ranges, the block set-up and its
// records, the apply and Gauss-Seidel steps, and the two solvers against a
// dense solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "dense/blaslapack.h"
#include "mmm/densecalc.h"
#include "solvers/itsolve.h"
#include "solvers/llmme.h"
#include "solvers/singlestep.h"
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
      static_cast<std::int64_t>(n), rhs.data(), x.data(), c.dia,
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
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[i], 1e-6);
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

// The stopping rules of the iterative solvers do not depend on the units of
// a trait: a two-trait animal model (herds, 300 animals with a pedigree)
// is built with trait 2 in its own units (times 1e-3, 1 and 1e3: records
// times f, covariances with trait 2 times f and f^2), and conjugate
// gradients, Gauss-Seidel and the single-step conjugate gradients at
// their default settings must leave solutions within 1e-6 (relative to
// the largest) of the dense solution of the same equations, and, scaled
// back, of the answer in the units as recorded.
namespace zl::testing::solver_units {

// ---- the model ------------------------------------------------------------------

constexpr int herds = 12, animals = 300, base = 40;
constexpr int neq = 2 * herds + 2 * animals;  // herd h trait t: 2h+t; animal a trait t: 2 herds + 2a + t

struct Model {
  std::vector<double> c;    // by columns, neq x neq
  std::vector<double> rhs;  // right-hand sides
  double& at(int i, int j) { return c[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * neq]; }
  double get(int i, int j) const { return c[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * neq]; }
};

// Inverse of a 2 x 2 matrix, or of its first or second element alone.
void inverse2(const double m[2][2], const bool use[2], double out[2][2]) {
  out[0][0] = out[0][1] = out[1][0] = out[1][1] = 0.0;
  if (use[0] && use[1]) {
    const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    out[0][0] = m[1][1] / det;
    out[1][1] = m[0][0] / det;
    out[0][1] = out[1][0] = -m[0][1] / det;
  } else {
    for (int t = 0; t < 2; ++t)
      if (use[t]) out[t][t] = 1.0 / m[t][t];
  }
}

// The mixed model equations with trait 2 in units f: a fixed pedigree,
// herds and records drawn once by a fixed generator, the records of trait
// 2 and the covariances scaled.
Model animal_model(double f) {
  unsigned s = 20261214u;
  auto uniform = [&s]() {
    s = s * 1103515245u + 12345u;
    return static_cast<double>((s >> 8) % 100000) / 100000.0;
  };
  auto normal = [&]() {
    double z = -6.0;
    for (int k = 0; k < 12; ++k) z += uniform();
    return z;
  };
  const double sc[2] = {1.0, f};
  double g[2][2] = {{80.0, 30.0}, {30.0, 60.0}}, r[2][2] = {{20.0, 5.0}, {5.0, 30.0}};
  for (int t = 0; t < 2; ++t)
    for (int u = 0; u < 2; ++u) {
      g[t][u] *= sc[t] * sc[u];
      r[t][u] *= sc[t] * sc[u];
    }
  Model m;
  m.c.assign(static_cast<std::size_t>(neq) * neq, 0.0);
  m.rhs.assign(neq, 0.0);

  // the pedigree's inverse relationship matrix (no inbreeding), times G^-1
  const bool both[2] = {true, true};
  double gi[2][2];
  inverse2(g, both, gi);
  auto animal_eq = [](int a, int t) { return 2 * herds + 2 * a + t; };
  for (int a = 0; a < animals; ++a) {
    std::vector<int> parents;
    if (a >= base) {
      // parents from the animal's own herd, which ties the herds' levels
      // to their breeding values and slows the iterates
      auto same_herd = [&]() { return a - herds * (1 + static_cast<int>(uniform() * (a / herds))); };
      if (uniform() < 0.9) parents.push_back(same_herd());
      if (uniform() < 0.8) {
        const int d = same_herd();
        if (parents.empty() || d != parents[0]) parents.push_back(d);
      }
    }
    const double delta = parents.size() == 2 ? 2.0 : parents.size() == 1 ? 4.0 / 3.0 : 1.0;
    std::vector<std::pair<int, double>> k{{a, 1.0}};
    for (int p : parents) k.push_back({p, -0.5});
    for (const auto& [i, wi] : k)
      for (const auto& [j, wj] : k)
        for (int t = 0; t < 2; ++t)
          for (int u = 0; u < 2; ++u) m.at(animal_eq(i, t), animal_eq(j, u)) += delta * wi * wj * gi[t][u];
  }

  // the records: animals after the base, trait 2 missing for every fifth
  for (int a = base; a < animals; ++a) {
    if (a % 7 == 3) continue;
    const int h = a % herds;
    const bool use[2] = {true, a % 5 != 0};
    double ri[2][2];
    inverse2(r, use, ri);
    double y[2];
    for (int t = 0; t < 2; ++t) y[t] = sc[t] * (250.0 + 4.0 * h + 10.0 * normal());
    const int eqs[2][2] = {{2 * h, animal_eq(a, 0)}, {2 * h + 1, animal_eq(a, 1)}};
    for (int t = 0; t < 2; ++t)
      for (int u = 0; u < 2; ++u) {
        if (!use[t] || !use[u]) continue;
        for (int i : eqs[t]) {
          m.rhs[static_cast<std::size_t>(i)] += ri[t][u] * y[u];
          for (int j : eqs[u]) m.at(i, j) += ri[t][u];
        }
      }
  }
  return m;
}

// The dense solution, by Cholesky factorisation.
std::vector<double> dense_solution(const Model& m) {
  std::vector<double> l = m.c, x = m.rhs;
  EXPECT_EQ(lapack::dpotrf('L', neq, l.data(), neq), 0);
  auto L = [&](int i, int j) { return l[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * neq]; };
  for (int i = 0; i < neq; ++i) {
    for (int k = 0; k < i; ++k) x[i] -= L(i, k) * x[k];
    x[i] /= L(i, i);
  }
  for (int i = neq - 1; i >= 0; --i) {
    for (int k = i + 1; k < neq; ++k) x[i] -= L(k, i) * x[k];
    x[i] /= L(i, i);
  }
  return x;
}

// The largest difference of x and want (trait-2 equations of x divided by
// f first), relative to the largest element of want.
double max_relative(const std::vector<double>& x, const std::vector<double>& want, double f = 1.0) {
  double d = 0.0, big = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double v = i % 2 == 1 ? x[i] / f : x[i];
    d = std::max(d, std::fabs(v - want[i]));
    big = std::max(big, std::fabs(want[i]));
  }
  return d / big;
}

// ---- the stores -----------------------------------------------------------------

// The equations in the compressed store, every element among the equations
// of the dense range d (n = 0: none) in its half-stored block instead.
struct Stored {
  PxLnkLst s;
  std::vector<double> block;
  DenseRange d;
  ZhzView view() const { return zhz_view(s, neq); }
};
void store(const Model& m, std::int64_t first, std::int64_t nd, Stored& out) {
  out.block.assign(static_cast<std::size_t>(std::max<std::int64_t>(nd * (nd + 1) / 2, 1)), 0.0);
  out.d = DenseRange{first, nd, out.block.data()};
  std::vector<std::int32_t> col;
  std::vector<double> val;
  out.s.jfirst.alloc("jfirst", 1, neq + 1, 0);
  out.s.zdia.alloc("zdia", 1, neq, 0.0);
  for (int r = 1; r <= neq; ++r) {
    out.s.jfirst(r) = static_cast<std::int64_t>(col.size()) + 1;
    for (int c = 1; c <= r; ++c) {
      const double v = m.get(r - 1, c - 1);
      if (out.d.holds(r) && out.d.holds(c)) {
        out.block[static_cast<std::size_t>(ijdense(r - first, c - first, nd) - 1)] = v;
      } else if (c == r) {
        out.s.zdia(r) = v;
      } else if (v != 0.0) {
        col.push_back(c);
        val.push_back(v);
      }
    }
  }
  out.s.jfirst(neq + 1) = static_cast<std::int64_t>(col.size()) + 1;
  out.s.jvcol.alloc("jvcol", 1, std::max<std::int64_t>(static_cast<std::int64_t>(col.size()), 1), 0);
  out.s.zhz.alloc("zhz", 1, std::max<std::int64_t>(static_cast<std::int64_t>(val.size()), 1), 0.0);
  for (std::size_t k = 0; k < col.size(); ++k) {
    out.s.jvcol(static_cast<std::int64_t>(k) + 1) = col[k];
    out.s.zhz(static_cast<std::int64_t>(k) + 1) = val[k];
  }
  out.s.nrczhz = static_cast<std::int64_t>(col.size());
}

// The preconditioner's blocks: each herd and each animal with its two traits.
const std::vector<BlockRun> model_runs{{0, 2, herds, true, 0}, {2 * herds, 2, animals, true, 1}};

enum class Solver { pcg, gauss, s1step };

struct Solved {
  std::vector<double> x;
  IterResult out;
};

// Solves the equations of m by the solver at the settings ctl.
Solved solve_by(const Model& m, Solver how, const IterControl& ctl) {
  Stored st;
  // single step: animals 200..299 genotyped, their equations one dense block
  if (how == Solver::s1step)
    store(m, 2 * herds + 2 * 200, 2 * 100, st);
  else
    store(m, 0, 0, st);
  const ZhzView c = st.view();
  BlockInverses blocks;
  BlockTally t;
  Solved s;
  s.x.assign(neq, 0.0);
  std::vector<double> r(neq), z(neq), pw(2 * neq);
  if (how == Solver::gauss) {
    precond_begin(neq, blocks);
    for (const BlockRun& b : model_runs) precond_add(c, b, 1e-8, blocks, t);
    s.out = gausseidel(c, blocks, m.rhs.data(), s.x.data(), ctl, r.data(), z.data(), pw.data(), nullptr);
  } else if (how == Solver::pcg) {
    precond_begin(neq, blocks);
    for (const BlockRun& b : model_runs) precond_add(c, b, 1e-8, blocks, t);
    s.out = precongrad(
        neq, m.rhs.data(), s.x.data(), c.dia,
        [&c](const double* v, double* w, std::int64_t inc) { return mult_zhz(c, v, w, inc); },
        [&blocks](const double* rr, double* zz) { return precond_apply(blocks, rr, zz, 1, neq); }, ctl, r.data(),
        z.data(), pw.data(), nullptr);
  } else {
    const DenseRange d = st.d;
    std::vector<double> chol(st.block.size());
    EXPECT_EQ(s1diablox_setup(c, d, model_runs, S1Precond::genoblock, 1e-8, blocks, t, chol.data()), 0);
    const std::vector<double> dia = s1_diagonal(c, d);
    s.out = precongrad(
        neq, m.rhs.data(), s.x.data(), dia.data(),
        [&c, &d](const double* v, double* w, std::int64_t inc) { return s1mult_zhz(c, d, v, w, inc); },
        [&](const double* rr, double* zz) {
          int info = 0;
          const double tau = s1diablox_apply(blocks, d, chol.data(), S1Precond::genoblock, rr, zz, info);
          EXPECT_EQ(info, 0);
          return tau;
        },
        ctl, r.data(), z.data(), pw.data(), nullptr);
  }
  return s;
}

class SolverUnits : public ::testing::TestWithParam<Solver> {};

// At the default settings each solver stops within 1e-6 of the dense
// solution in every unit of trait 2, at the same iterate (the measures are
// the same numbers whatever the units), and scaled back the answers agree
// with the one in the units as recorded.
TEST_P(SolverUnits, DefaultStopIndependentOfTraitUnits) {
  const Solver how = GetParam();
  const Model unit = animal_model(1.0);
  const std::vector<double> direct = dense_solution(unit);
  const Solved one = solve_by(unit, how, IterControl{});
  ASSERT_EQ(one.out.status, IterStatus::Ok);
  EXPECT_LT(max_relative(one.x, direct), 1e-6);
  for (double f : {1e-3, 1e3}) {
    const Model m = animal_model(f);
    const Solved s = solve_by(m, how, IterControl{});
    ASSERT_EQ(s.out.status, IterStatus::Ok) << f;
    EXPECT_LT(max_relative(s.x, dense_solution(m)), 1e-6) << f;
    EXPECT_LT(max_relative(s.x, direct, f), 1e-6) << f;
    EXPECT_LT(max_relative(s.x, one.x, f), 1e-6) << f;
    EXPECT_NEAR(s.out.iter, one.out.iter, how == Solver::gauss ? 20 : 1) << f;
  }
}

// A finer criterion (10^-12, "--solvit12") goes on to a closer answer; one
// finer than the arithmetic resolves (10^-20) still stops, at least as
// close.
TEST_P(SolverUnits, FinerCriterionCloser) {
  const Solver how = GetParam();
  const Model m = animal_model(1e-3);
  const std::vector<double> direct = dense_solution(m);
  for (double crit : {1e-12, 1e-20}) {
    IterControl ctl;
    ctl.c_conver = crit;
    ctl.d_conver = crit * crit;
    const Solved s = solve_by(m, how, ctl);
    ASSERT_EQ(s.out.status, IterStatus::Ok) << crit;
    EXPECT_LT(max_relative(s.x, direct), 1e-10) << crit;
  }
}

INSTANTIATE_TEST_SUITE_P(Solvers, SolverUnits, ::testing::Values(Solver::pcg, Solver::gauss, Solver::s1step),
                         [](const ::testing::TestParamInfo<Solver>& info) {
                           return info.param == Solver::pcg ? "ConjugateGradients"
                                  : info.param == Solver::gauss ? "GaussSeidel"
                                                                : "SingleStep";
                         });

}  // namespace zl::testing::solver_units
