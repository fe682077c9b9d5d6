// Kernels of the single-step run on small systems built in the test from
// dense matrices: the renumbering of the genotyped animals, the routing of
// coefficients to the dense block, the diagonals and the store, the
// product over both stores, and the three preconditioners in conjugate
// gradients against a dense solve.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mmm/densecalc.h"
#include "solvers/llmme.h"
#include "solvers/singlestep.h"
#include "state/arrays.h"
#include "state/px_lnklst.h"
#include "state/solveits.h"
#include "test_matrices.h"

namespace zl::testing {

namespace {

using testing_spd::Dense;

// The single-step equations of the symmetric matrix a: the elements among
// the equations of the dense range in its half-stored block, every other
// one in a compressed store (row > column), the range's diagonals 0 there.
struct S1System {
  PxLnkLst s;
  std::vector<double> block;
  // Points into block, so it holds only while that vector keeps its storage; a copied S1System
  // would still refer to the block of its source.
  DenseRange d;
  ZhzView view() const { return zhz_view(s, n); }
  std::int64_t n = 0;
};
// first is the number of equations before the range, so first 3 and nd 4 make equations 4 to 7
// dense. Whatever out held is replaced, which lets one system be built again with another size.
void build(const Dense& a, std::int64_t first, std::int64_t nd, S1System& out) {
  const std::int64_t n = a.n;
  out.n = n;
  // One element is kept even for nd 0, so that the block has storage to point to; nd 4 takes 4 * 5
  // / 2 = 10.
  out.block.assign(static_cast<std::size_t>(std::max<std::int64_t>(nd * (nd + 1) / 2, 1)), 0.0);
  // Taken after the assign, which may move the storage.
  out.d = DenseRange{first, nd, out.block.data()};
  std::vector<std::int32_t> col;
  std::vector<double> val;
  out.s.jfirst.alloc("jfirst", 1, n + 1, 0);
  out.s.zdia.alloc("zdia", 1, n, 0.0);
  for (std::int64_t r = 1; r <= n; ++r) {
    // Set before the row adds anything: the one-based place of its first element. A row without
    // elements gets the same start as the next one and so spans nothing.
    out.s.jfirst(r) = static_cast<std::int64_t>(col.size()) + 1;
    for (std::int64_t c = 1; c <= r; ++c) {
      const double v = a(r - 1, c - 1);
      if (out.d.holds(r) && out.d.holds(c)) {
        // Equation numbers less first run from 1 to nd, as ijdense counts; its place is one-based,
        // hence the - 1 for the vector.
        out.block[static_cast<std::size_t>(ijdense(r - first, c - first, nd) - 1)] = v;
      } else if (c == r) {
        out.s.zdia(r) = v;
      } else if (v != 0.0) {
        col.push_back(static_cast<std::int32_t>(c));
        val.push_back(v);
      }
    }
  }
  // Closes the last row, whose end is read as the start of row n + 1.
  out.s.jfirst(n + 1) = static_cast<std::int64_t>(col.size()) + 1;
  // With all equations dense nothing was collected; the arrays still get one element, while nrczhz
  // below stays 0.
  out.s.jvcol.alloc("jvcol", 1, std::max<std::int64_t>(static_cast<std::int64_t>(col.size()), 1), 0);
  out.s.zhz.alloc("zhz", 1, std::max<std::int64_t>(static_cast<std::int64_t>(val.size()), 1), 0.0);
  for (std::size_t k = 0; k < col.size(); ++k) {
    out.s.jvcol(static_cast<std::int64_t>(k) + 1) = col[k];
    out.s.zhz(static_cast<std::int64_t>(k) + 1) = val[k];
  }
  out.s.nrczhz = static_cast<std::int64_t>(col.size());
}

// Reads both triangles of the full matrix, so the reference depends on neither the half storage
// nor the split between the stores.
std::vector<double> times(const Dense& a, const std::vector<double>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (std::int64_t i = 0; i < a.n; ++i)
    for (std::int64_t j = 0; j < a.n; ++j) y[static_cast<std::size_t>(i)] += a(i, j) * x[static_cast<std::size_t>(j)];
  return y;
}

// Solution of a x = b by Gauss-Jordan elimination.
std::vector<double> solve(Dense a, std::vector<double> b) {
  const std::int64_t n = a.n;
  for (std::int64_t c = 0; c < n; ++c) {
    // Kept aside because the loop overwrites a(c, c) with 1 before b is divided. There is no row
    // exchange: the pivots must not become zero, which holds for a positive definite matrix.
    const double p = a(c, c);
    for (std::int64_t j = 0; j < n; ++j) a(c, j) /= p;
    b[static_cast<std::size_t>(c)] /= p;
    for (std::int64_t r = 0; r < n; ++r) {
      if (r == c) continue;
      // Read before the row changes, since the step at j = c turns a(r, c) into 0 and b still
      // needs the factor.
      const double f = a(r, c);
      for (std::int64_t j = 0; j < n; ++j) a(r, j) -= f * a(c, j);
      b[static_cast<std::size_t>(r)] -= f * b[static_cast<std::size_t>(c)];
    }
  }
  return b;
}

}  // namespace

TEST(SingleStepNumbering, GenotypedLevelsFirstEachLevelTogether) {
  // two equations per level, statuses 2, 1, 2, the effect after equation 3
  Arr1<std::int32_t> itvec("itvec", 1, 3, 0), ieqnew("ieqnew", 1, 12, 0), ieqkk("ieqkk", 1, 6, 0);
  itvec(1) = 2;
  itvec(2) = 1;
  itvec(3) = 2;
  for (int e = 1; e <= 12; ++e) ieqnew(e) = e;
  // Levels 1, 2 and 3 own equations 4-5, 6-7 and 8-9. Levels 1 and 3 have status 2 and take 4 to
  // 7, level 2 moves behind them to 8-9; the result 4 is two levels times two equations.
  EXPECT_EQ(s1step_renumber(itvec, 3, 2, 3, ieqnew, ieqkk), 4);
  const std::vector<std::int32_t> want{1, 2, 3, 4, 5, 8, 9, 6, 7, 10, 11, 12};  // kkend = 7
  for (int e = 1; e <= 12; ++e) EXPECT_EQ(ieqnew(e), want[static_cast<std::size_t>(e - 1)]) << e;
  // The way back: the former equations of the new numbers 4 to 7, in that order.
  const std::vector<std::int32_t> kk{4, 5, 8, 9};
  for (int p = 1; p <= 4; ++p) EXPECT_EQ(ieqkk(p), kk[static_cast<std::size_t>(p - 1)]) << p;

  // none and all genotyped leave the numbers as they are
  for (int status : {1, 2}) {
    for (int l = 1; l <= 3; ++l) itvec(l) = status;
    // The call before renumbered in place, so each status starts again from the identity.
    for (int e = 1; e <= 12; ++e) ieqnew(e) = e;
    EXPECT_EQ(s1step_renumber(itvec, 3, 2, 3, ieqnew, ieqkk), status == 2 ? 6 : 0);
    for (int e = 1; e <= 12; ++e) EXPECT_EQ(ieqnew(e), e);
  }
}

TEST(SingleStepAssembly, PairsWithinTheRangeGoToTheDenseBlockOthersToStoreAndDiagonals) {
  // equations 3..5 dense (first 2, three equations); six in all
  std::vector<double> block(6, 0.0);
  const DenseRange d{2, 3, block.data()};
  struct Put {
    std::int64_t p, q;
    double v;
  };
  // Both equations of (3, 3), (4, 3), (3, 5) and (5, 5) lie in the range. (5, 1) and (3, 6) have
  // only one there and go to the store, (6, 6) and (2, 2) to the diagonals.
  const std::vector<Put> puts{{3, 3, 1.0}, {4, 3, 2.0}, {3, 5, 3.0}, {5, 1, 4.0},
                              {6, 6, 5.0}, {3, 6, 6.0}, {2, 2, 7.0}, {5, 5, 8.0}};
  PxLnkLst s;
  LlPass st(100);
  // Has to precede the puts: without the range (4, 3) and (5, 3) would take places too and the
  // count would be 4.
  st.dense_range(d);
  for (const Put& u : puts) st.put(u.p, u.q, u.v);
  st.layout(s, 6);
  ASSERT_EQ(s.nrczhz, 2);  // (5, 1) and (6, 3): nothing within the range
  s.zhz.alloc("zhz", 1, 2, 0.0);
  s.zdia.alloc("zdia", 1, 6, 0.0);
  LlPass val(s, 6);
  // The value pass is an object of its own and needs the range again; otherwise (4, 3) would look
  // for a place that was never recorded.
  val.dense_range(d);
  for (const Put& u : puts) EXPECT_TRUE(val.put(u.p, u.q, u.v));
  EXPECT_EQ(val.missed(), 0);

  // Both passes saw the same puts and the same block; an addition in each would leave 2.0 here.
  EXPECT_DOUBLE_EQ(block[static_cast<std::size_t>(ijdense(1, 1, 3) - 1)], 1.0);
  EXPECT_DOUBLE_EQ(block[static_cast<std::size_t>(ijdense(1, 2, 3) - 1)], 2.0);
  EXPECT_DOUBLE_EQ(block[static_cast<std::size_t>(ijdense(1, 3, 3) - 1)], 3.0);
  EXPECT_DOUBLE_EQ(block[static_cast<std::size_t>(ijdense(3, 3, 3) - 1)], 8.0);
  EXPECT_DOUBLE_EQ(s.zdia(3), 0.0);
  EXPECT_DOUBLE_EQ(s.zdia(5), 0.0);
  EXPECT_DOUBLE_EQ(s.zdia(6), 5.0);
  EXPECT_DOUBLE_EQ(s.zdia(2), 7.0);
  EXPECT_EQ(s.jvcol(s.jfirst(5)), 1);
  EXPECT_DOUBLE_EQ(s.zhz(s.jfirst(5)), 4.0);
  // Put as (3, 6), held as row 6, column 3: the larger number is the row.
  EXPECT_EQ(s.jvcol(s.jfirst(6)), 3);
  EXPECT_DOUBLE_EQ(s.zhz(s.jfirst(6)), 6.0);
}

TEST(SingleStepKernels, ProductOverStoreAndDenseBlockEqualsDenseProduct) {
  const Dense a = testing_spd::random_sparse_spd(9, 0.4, 0.4, 7);
  // A range in the middle, all equations dense, none dense, and the last equation alone.
  for (const auto& [first, nd] : std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 4}, {0, 9}, {4, 0}, {8, 1}}) {
    S1System sy;
    build(a, first, nd, sy);
    std::vector<double> x{0.5, 0.0, -1.0, 2.0, 0.0, 0.25, -0.75, 1.5, 0.0};
    const std::vector<double> want = times(a, x);
    double xax = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) xax += x[i] * want[i];
    // plain, and interleaved with the product beside the vector
    std::vector<double> y(9, -3.0);
    // The result is x'Ax, and y starts at -3 so that a kernel adding to it instead of overwriting
    // would show.
    EXPECT_NEAR(s1mult_zhz(sy.view(), sy.d, x.data(), y.data()), xax, 1e-12);
    std::vector<double> xy(18, -3.0);
    // Stride 2: vector at the even places, product at the odd ones, both in one array.
    for (std::size_t i = 0; i < 9; ++i) xy[2 * i] = x[i];
    EXPECT_NEAR(s1mult_zhz(sy.view(), sy.d, xy.data(), xy.data() + 1, 2), xax, 1e-12);
    for (std::size_t i = 0; i < 9; ++i) {
      EXPECT_NEAR(y[i], want[i], 1e-12) << first << " " << nd << " " << i;
      EXPECT_NEAR(xy[2 * i + 1], want[i], 1e-12) << first << " " << nd << " " << i;
    }
  }
}

TEST(SingleStepKernels, EachPreconditionerSolvesToTheDenseSolution) {
  // levels of two equations: blocks (1), (2,3) fixed; levels 4-5, 6-7 (dense), 8-9
  const Dense a = testing_spd::random_sparse_spd(9, 0.5, 0.5, 11);
  S1System sy;
  build(a, 3, 4, sy);
  // The first three numbers fit start, block size and number of blocks: 1 * 1 + 1 * 2 + 3 * 2 = 9
  // equations.
  const std::vector<BlockRun> runs{{0, 1, 1, true, 0}, {1, 2, 1, true, 0}, {3, 2, 3, true, 1}};
  std::vector<double> rhs{1.0, -2.0, 0.5, 0.0, 3.0, -1.0, 2.0, 0.25, -0.5};
  const std::vector<double> want = solve(a, rhs);
  IterControl ctl;
  // Far below the 1e-9 of the comparison, so that stopping early cannot explain a difference.
  ctl.c_conver = 1e-14;
  ctl.d_conver = 1e-30;
  for (S1Precond how : {S1Precond::diagonals, S1Precond::diagblock, S1Precond::genoblock}) {
    BlockInverses m;
    BlockTally t;
    std::vector<double> chol(10, 0.0);
    ASSERT_EQ(s1diablox_setup(sy.view(), sy.d, runs, how, 1e-8, m, t, chol.data()), 0);
    EXPECT_TRUE(t.zero_diag.empty());
    std::vector<double> x(9, 0.0), r(9), z(9), pw(18);
    const ZhzView c = sy.view();
    const DenseRange d = sy.d;
    // zdia is 0 within the range, so the diagonals have to come from both stores.
    const std::vector<double> dia = s1_diagonal(c, d);
    const IterResult out = precongrad(
        9, rhs.data(), x.data(), dia.data(), [&](const double* v, double* w, std::int64_t inc) { return s1mult_zhz(c, d, v, w, inc); },
        [&](const double* rr, double* zz) {
          int info = 0;
          const double tau = s1diablox_apply(m, d, chol.data(), how, rr, zz, info);
          EXPECT_EQ(info, 0);
          return tau;
        },
        ctl, r.data(), z.data(), pw.data(), nullptr);
    EXPECT_EQ(out.status, IterStatus::Ok);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(x[i], want[i], 1e-9) << static_cast<int>(how) << " " << i;
  }
}

TEST(SingleStepKernels, GenoblockAppliesTheInverseOfTheDenseBlockAndReportsItsFailure) {
  // the dense block alone: M^-1 r over the range is its exact solution
  const Dense a = testing_spd::random_sparse_spd(5, 0.9, 0.9, 3);
  S1System sy;
  build(a, 0, 5, sy);
  BlockInverses m;
  BlockTally t;
  // Half storage of five equations, 5 * 6 / 2.
  std::vector<double> chol(15, 0.0);
  ASSERT_EQ(s1diablox_setup(sy.view(), sy.d, {}, S1Precond::genoblock, 1e-8, m, t, chol.data()), 0);
  const std::vector<double> r{1.0, 0.0, -2.0, 0.5, 1.0};
  std::vector<double> z(5, 0.0);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int info = -1;
  const double tau = s1diablox_apply(m, sy.d, chol.data(), S1Precond::genoblock, r.data(), z.data(), info);
  EXPECT_EQ(info, 0);
  const std::vector<double> want = solve(a, r);
  double rz = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(z[i], want[i], 1e-12);
    rz += r[i] * want[i];
  }
  // The value returned is r'z, which the conjugate gradients take from the preconditioner.
  EXPECT_NEAR(tau, rz, 1e-12);

  // a block whose third leading minor is not positive definite
  Dense b(4);
  for (int i = 0; i < 4; ++i) b(i, i) = 1.0;
  // Set on both sides to stay symmetric. The leading minors are 1, 1 and 1 - 2 * 2 = -3, so the
  // setup reports 3.
  b(2, 0) = b(0, 2) = 2.0;
  build(b, 0, 4, sy);
  std::vector<double> chol2(10, 0.0);
  EXPECT_EQ(s1diablox_setup(sy.view(), sy.d, {}, S1Precond::genoblock, 1e-8, m, t, chol2.data()), 3);
}

}  // namespace zl::testing
