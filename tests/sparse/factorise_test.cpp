#include "sparse/factorise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "factor_fixture.h"
#include "sparse/ggsfct.h"

namespace {

using namespace zl;
using testing_factor::load_values;
using testing_factor::example5;
using testing_factor::make_factor;
using testing_factor::random_ordered;
using testing_factor::TestFactor;
using testing_spd::Dense;


Dense example2() {
  Dense m(2);
  m(0, 0) = 4;
  m(1, 0) = m(0, 1) = 2;
  m(1, 1) = 5;
  return m;
}

// How a test factorises: the supernodal kernel, or the column kernel with
// a trailing block of mm rows.
struct FactorRoute {
  bool supernode;
  std::int64_t mm;
};

FactResult run(TestFactor& tf, FactorRoute r) {
  Factor f = tf.view();
  if (r.supernode) return xjgsfct_nodes(f);
  return ggsfct(f, r.mm, 1e-8, {});
}

std::vector<FactorRoute> routes(std::int64_t n, std::initializer_list<std::int64_t> mms) {
  std::vector<FactorRoute> v{{true, 0}};
  for (auto mm : mms) v.push_back({false, std::min(mm, n)});
  return v;
}

TEST(SupernodePartition, WorkedExampleAndEdgeCases) {
  // worked example: columns 2..5 form node 1, column 1 node 2
  {
    TestFactor tf = make_factor(example5());
    Factor f = tf.view();
    supernode_partition(f, tf.part);
    EXPECT_EQ(tf.part.nnode, 2);
    EXPECT_EQ(tf.part.inode(1), 5);
    EXPECT_EQ(tf.part.inode(2), 1);
    EXPECT_EQ(tf.part.inode(3), 0);
    auto lines = node_report_lines(tf.part, 5, true);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], " 1 1");
    EXPECT_EQ(lines[1], " 4 1");
    EXPECT_EQ(lines[2], " no. of rows = 5  no. of nodes = 2");
  }
  // one row: one node
  {
    Dense m(1);
    m(0, 0) = 3;
    TestFactor tf = make_factor(m);
    supernode_partition(tf.view(), tf.part);
    EXPECT_EQ(tf.part.nnode, 1);
    EXPECT_EQ(tf.part.inode(1), 1);
    EXPECT_EQ(tf.part.inode(2), 0);
  }
  // no off-diagonal non-zeros: every column its own node
  {
    Dense m(4);
    for (int i = 0; i < 4; ++i) m(i, i) = 1 + i;
    TestFactor tf = make_factor(m);
    supernode_partition(tf.view(), tf.part);
    EXPECT_EQ(tf.part.nnode, 4);
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(tf.part.inode(k), 5 - k);
  }
  // the last 3 rows full among themselves; column 3 holds rows 4 and 5 but
  // not 6, so it starts a node ending at itself, which column 2 (rows 3
  // and 5) joins and column 1 (rows 2 and 5) does not
  {
    Dense m(6);
    for (int i = 0; i < 6; ++i) m(i, i) = 10;
    auto set = [&](int i, int j) { m(i - 1, j - 1) = m(j - 1, i - 1) = 1; };
    set(5, 4), set(6, 4), set(6, 5), set(4, 3), set(5, 3), set(3, 2), set(2, 1), set(5, 1);
    TestFactor tf = make_factor(m);
    supernode_partition(tf.view(), tf.part);
    ASSERT_EQ(tf.part.nnode, 3);
    EXPECT_EQ(tf.part.inode(1), 6);
    EXPECT_EQ(tf.part.inode(2), 3);
    EXPECT_EQ(tf.part.inode(3), 1);
    EXPECT_EQ(tf.part.inode(4), 0);
  }
}

TEST(DenseBlockRows, ThresholdLimitsAndSmallBlocks) {
  // full matrix of 12 rows: every column at 100 %
  Dense full(12);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) full(i, j) = i == j ? 20 : 1;
  TestFactor tf = make_factor(full);
  Factor f = tf.view();
  EXPECT_EQ(dense_block_rows(f, 0.0, 10000).mmdense, 0);
  auto ch = dense_block_rows(f, 90.0, 10000);
  EXPECT_EQ(ch.shown, 12);
  EXPECT_EQ(ch.mmdense, 12);
  ch = dense_block_rows(f, 90.0, 11);
  EXPECT_EQ(ch.mmdense, 11);
  // a dense tail of 9 rows is shown and then dropped
  ch = dense_block_rows(f, 90.0, 9);
  EXPECT_EQ(ch.shown, 9);
  EXPECT_EQ(ch.mmdense, 0);
}

TEST(Factorise, WorkedExampleByEveryRoute) {
  for (FactorRoute r : routes(5, {0, 2, 5})) {
    SCOPED_TRACE(::testing::Message() << "supernode " << r.supernode << " mm " << r.mm);
    TestFactor tf = make_factor(example5());
    ASSERT_TRUE(run(tf, r).ok());
    EXPECT_NEAR(tf.at(5, 5), 4.0470156844, 1e-9);
    EXPECT_NEAR(tf.at(4, 2), -0.1147078669, 1e-9);
  }
  for (bool sn : {true, false}) {
    TestFactor tf = make_factor(example5());
    Factor f = tf.view();
    FactSettings s;
    s.supernode = sn;
    double detc = 0, ypy = 0;
    ASSERT_TRUE(factorise_mmm_core(f, s, detc, ypy).ok());
    EXPECT_NEAR(detc, std::log(637.0), 1e-9);
    EXPECT_NEAR(detc, 6.4567696556, 1e-9);
    EXPECT_NEAR(ypy, 16.3783359498, 1e-9);

    TestFactor t2 = make_factor(example2());
    Factor f2 = t2.view();
    ASSERT_TRUE(factorise_mmm_core(f2, s, detc, ypy).ok());
    EXPECT_NEAR(detc, std::log(4.0), 1e-14);
    EXPECT_NEAR(ypy, 4.0, 1e-14);
  }
}

// A matrix of small elements keeps every row in log|C| and every pivot on
// both kernels: log|sC| = log|C| + (n-1) ln s over the n-1 equation rows
// (a residual variance of 1e18 scales the equations by 1e-18; the rows
// were left out of log|C|, or refused, as below the operational zero).
// On a factor given directly, a row's diagonal is judged against zero
// times the root of its diagonal in L L' where that lies below 1: a pivot
// of rounding size against it adds nothing, at any scale.
TEST(Factorise, LogDeterminantOnTheRowsOwnScale) {
  for (unsigned seed : {1u, 2u}) {
    const Dense m = random_ordered(seed);
    for (const FactorRoute r : routes(m.n, {0, 10})) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " supernode " << r.supernode << " mm " << r.mm);
      FactSettings set;
      set.supernode = r.supernode;
      set.denseprop = r.mm > 0 ? 50.0 : 0.0;
      double detc1 = 0, ypy1 = 0;
      TestFactor t1 = make_factor(m);
      Factor f1 = t1.view();
      ASSERT_TRUE(factorise_mmm_core(f1, set, detc1, ypy1).ok());
      for (const double sc : {1e-18, 1e-30}) {
        Dense ms = m;
        for (double& v : ms.v) v *= sc;
        TestFactor ts = make_factor(ms);
        Factor fs = ts.view();
        double detc = 0, ypy = 0;
        ASSERT_TRUE(factorise_mmm_core(fs, set, detc, ypy).ok()) << sc;
        const double want = detc1 + static_cast<double>(m.n - 1) * std::log(sc);
        EXPECT_NEAR(detc, want, 1e-12 * std::fabs(want)) << sc;
        EXPECT_NEAR(ypy, sc * ypy1, 1e-12 * sc * ypy1) << sc;
      }
    }
  }

  // rows 1 and 2 of a factor, row 3 the right-hand side's; L(2,1) = 3 u
  Dense pattern(3);
  pattern(1, 0) = pattern(0, 1) = 1;
  const struct {
    double u, l22, detc;
  } cases[] = {
      {1e-9, 1e-18, 2 * std::log(1e-9)},                       // 1e-18 <= 1e-8 sqrt(9e-18): dropped
      {1e-9, 1e-16, 2 * std::log(1e-9) + 2 * std::log(1e-16)},  // above 3e-17: kept
      {1.0, 1e-9, 0.0},                                         // a diagonal above 1: zero as it stands
      {1.0, 2e-8, 2 * std::log(2e-8)},
  };
  for (const auto& c : cases) {
    TestFactor tf = make_factor(pattern);
    tf.dia(1) = c.u;
    tf.xspars(tf.place(2, 1)) = 3 * c.u;
    tf.dia(2) = c.l22;
    tf.dia(3) = 1;
    EXPECT_NEAR(log_det_equations(tf.view(), 1e-8), c.detc, 1e-12 * std::max(1.0, std::fabs(c.detc))) << c.u << " " << c.l22;
  }
}

TEST(Factorise, DiagonalWithFullLastRow) {
  const int n = 6;
  Dense m(n);
  for (int i = 0; i < n - 1; ++i) {
    m(i, i) = 2 + i;
    m(n - 1, i) = m(i, n - 1) = 0.5 * (i + 1);
  }
  m(n - 1, n - 1) = 30;
  TestFactor tf = make_factor(m);
  ASSERT_TRUE(run(tf, {true, 0}).ok());
  EXPECT_EQ(tf.part.nnode, n - 1);
  double ss = 0;
  for (int j = 1; j < n; ++j) {
    double l = m(n - 1, j - 1) / std::sqrt(m(j - 1, j - 1));
    EXPECT_NEAR(tf.at(j, j), std::sqrt(m(j - 1, j - 1)), 1e-15);
    EXPECT_NEAR(tf.at(n, j), l, 1e-15);
    ss += l * l;
  }
  EXPECT_NEAR(tf.at(n, n) * tf.at(n, n), 30 - ss, 1e-13);
}

// Compares the factor in tf with the dense Cholesky factor of m: every
// pattern position to 1e-12 relative to the largest element, and the
// dense factor is 0 wherever the pattern has no place.
void expect_dense_factor(const TestFactor& tf, const Dense& m) {
  Dense l = testing_spd::dense_cholesky(m);
  double big = 0;
  for (double v : l.v) big = std::max(big, std::fabs(v));
  for (std::int64_t j = 1; j <= m.n; ++j)
    for (std::int64_t i = j; i <= m.n; ++i) {
      double v = tf.at(i, j);
      if (std::isnan(v))
        EXPECT_LE(std::fabs(l(i - 1, j - 1)), 1e-14 * big) << i << "," << j;
      else
        EXPECT_NEAR(v, l(i - 1, j - 1), 1e-12 * big) << i << "," << j;
    }
}

TEST(Factorise, RandomMatricesEqualDenseCholesky) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    Dense m = random_ordered(seed);
    for (FactorRoute r : routes(m.n, {0, 10, 41})) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " supernode " << r.supernode << " mm " << r.mm);
      TestFactor tf = make_factor(m);
      ASSERT_TRUE(run(tf, r).ok());
      expect_dense_factor(tf, m);
      if (!r.supernode && r.mm > 0) {
        // the block stays: L in its lower triangle, zeros above
        ASSERT_TRUE(tf.ttt2.allocated());
        EXPECT_EQ(tf.ttt2.lo1(), m.n - r.mm + 1);
        for (std::int64_t j = tf.ttt2.lo2(); j <= m.n; ++j)
          for (std::int64_t i = tf.ttt2.lo1(); i <= m.n; ++i) {
            if (i < j) {
              EXPECT_EQ(tf.ttt2(i, j), 0.0);
            } else if (!std::isnan(tf.at(i, j))) {
              EXPECT_EQ(tf.ttt2(i, j), tf.at(i, j));
            }
          }
      }
    }
  }
}

TEST(Factorise, ProgramOrderAndSymbolicFactor) {
  // the pattern as the program makes it: minimum degree order of the
  // equations, the right-hand-side row last, compressed subscripts
  for (unsigned seed : {5u, 6u, 7u}) {
    Dense m0 = testing_spd::random_sparse_spd(41, 0.08, 0.7, seed), m(41);
    for (FactorRoute r : routes(41, {0, 10, 41})) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " supernode " << r.supernode << " mm " << r.mm);
      TestFactor tf = testing_factor::ordered_factor(m0, &m);
      ASSERT_TRUE(run(tf, r).ok());
      expect_dense_factor(tf, m);
    }
  }
}

TEST(Factorise, ReorderedPatternGetsItsOwnPartitionAndBlock) {
  // one set of partition and block serves two orders of the same matrix:
  // nothing computed for the first order is used for the second
  Dense m1 = random_ordered(7);
  Dense m2 = random_ordered(8);
  NodePartition part;
  Arr2<double> ttt2;
  auto factor_with = [&](const Dense& m, bool sn, double denseprop) {
    TestFactor tf = make_factor(m);
    Factor f{tf.n, tf.xlnz, tf.xnzsub, tf.nzsub, tf.xspars, tf.dia, part, ttt2};
    FactSettings s;
    s.supernode = sn;
    s.denseprop = denseprop;
    double detc = 0, ypy = 0;
    EXPECT_TRUE(factorise_mmm_core(f, s, detc, ypy).ok());
    expect_dense_factor(tf, m);
    NodePartition fresh;
    supernode_partition(f, fresh);
    return std::make_pair(fresh, part.mmdense);
  };
  // supernodal, then the other order
  auto [fresh1, mm1] = factor_with(m1, true, 0.0);
  EXPECT_EQ(part.nnode, fresh1.nnode);
  auto [fresh2, mm2] = factor_with(m2, true, 0.0);
  EXPECT_EQ(part.nnode, fresh2.nnode);
  for (std::int64_t k = 1; k <= part.nnode + 1; ++k) EXPECT_EQ(part.inode(k), fresh2.inode(k));
  // column route with a block, then the other order with another block
  factor_with(m1, false, 30.0);
  std::int64_t b1 = part.mmdense;
  ASSERT_GT(b1, 0);
  EXPECT_EQ(ttt2.lo1(), 41 - b1 + 1);
  factor_with(m2, false, 60.0);
  std::int64_t b2 = part.mmdense;
  ASSERT_GT(b2, 0);
  ASSERT_NE(b1, b2);
  EXPECT_EQ(ttt2.lo1(), 41 - b2 + 1);
  EXPECT_EQ(ttt2.hi1(), 41);
  // the supernodal route keeps no block
  factor_with(m1, true, 30.0);
  EXPECT_FALSE(ttt2.allocated());
  EXPECT_EQ(part.mmdense, part.inode(1) - part.inode(2));
}

TEST(Factorise, NotPositiveDefinite) {
  // C(1,2) = 5 makes the leading minor of order 2 negative: 4*5 - 25
  Dense m = example5();
  m(1, 0) = m(0, 1) = 5;
  {
    TestFactor tf = make_factor(m);
    Factor f = tf.view();
    FactResult st = xjgsfct_nodes(f);
    EXPECT_EQ(st.status, FactStatus::Dpotrf);
    EXPECT_GT(st.code, 0);
    auto lines = fact_status_lines(st);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(" Dense fact: Routine DPOTRF returned error code ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "... coefficient matrix must be positive definite");
  }
  for (bool sn : {true, false}) {
    TestFactor tf = make_factor(m);
    Factor f = tf.view();
    FactSettings s;
    s.supernode = sn;
    double detc = -7, ypy = -9;
    FactResult st = factorise_mmm_core(f, s, detc, ypy);
    EXPECT_EQ(st.status, sn ? FactStatus::Dpotrf : FactStatus::Pivot);
    EXPECT_EQ(detc, -7);
    EXPECT_EQ(ypy, -9);
    if (!sn) {
      EXPECT_EQ(st.code, 2);
      EXPECT_EQ(st.before, 5);
      EXPECT_NEAR(st.after, 5 - 25.0 / 4, 1e-15);
      EXPECT_EQ(tf.dia(2), 5);  // the matrix value stays
      EXPECT_EQ(tf.dia(1), 2);  // the column before holds L
      auto lines = fact_status_lines(st);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "***** ERROR in sparse matrix factorisation ");
      EXPECT_EQ(lines[1], "      mixed model matrix is not positive definite!!!");
    }
  }
  // a non-positive y'Py fails in the block of node 1 / the last pivot
  Dense q = example5();
  q(4, 4) = 3;
  {
    TestFactor tf = make_factor(q);
    EXPECT_EQ(run(tf, {true, 0}).status, FactStatus::Dpotrf);
    TestFactor tc = make_factor(q);
    FactResult st = run(tc, {false, 0});
    EXPECT_EQ(st.status, FactStatus::Pivot);
    EXPECT_EQ(st.code, 5);
    TestFactor tb = make_factor(q);
    EXPECT_EQ(run(tb, {false, 3}).status, FactStatus::Dpotrf);
  }
}

TEST(Ggsfct, PivotToleranceAndLines) {
  const double zero = 1e-8;
  // [a b; b c] with the second pivot c - b^2/a set to a chosen value
  auto second_pivot = [&](double piv, bool details, std::string* out) {
    Dense m(3);
    m(0, 0) = 4, m(1, 0) = m(0, 1) = 2, m(1, 1) = 1 + piv, m(2, 2) = 1;
    TestFactor tf = make_factor(m);
    Factor f = tf.view();
    KernelTalk talk;
    talk.details = details;
    // the routine writes nothing: its lines come back for the caller
    ::testing::internal::CaptureStdout();
    FactResult st = ggsfct(f, 0, zero, talk);
    EXPECT_TRUE(::testing::internal::GetCapturedStdout().empty());
    out->clear();
    for (const std::string& l : st.lines) *out += l + "\n";
    if (st.ok()) {
      EXPECT_NEAR(tf.dia(2), std::sqrt(piv), 1e-12);
    }
    return st;
  };
  std::string out;
  EXPECT_TRUE(second_pivot(2 * zero, false, &out).ok());
  EXPECT_TRUE(out.empty());
  {
    // a pivot exactly equal to the tolerance is accepted
    Dense m(2);
    m(0, 0) = zero, m(1, 1) = 1;
    TestFactor tf = make_factor(m);
    Factor f = tf.view();
    EXPECT_TRUE(ggsfct(f, 0, zero, {}).ok());
    EXPECT_EQ(tf.dia(1), std::sqrt(zero));
  }
  FactResult st = second_pivot(-0.5 * zero, false, &out);
  EXPECT_EQ(st.status, FactStatus::Pivot);
  EXPECT_EQ(st.code, 2);
  EXPECT_TRUE(out.empty());
  second_pivot(-0.5 * zero, true, &out);
  EXPECT_NE(out.find("Routine GGSFCT: invalid pivot"), std::string::npos);
  second_pivot(-2 * zero, false, &out);
  EXPECT_NE(out.find("Routine GGSFCT: invalid pivot"), std::string::npos);
  EXPECT_NE(out.find("  at row no. 2   of 3"), std::string::npos) << out;
  EXPECT_NE(out.find("Skipping remaining rows/columns"), std::string::npos);
  // a rejected pivot leaves a held block alone
  {
    Dense m = example5();
    TestFactor tf = make_factor(m);
    ASSERT_TRUE(run(tf, {false, 2}).ok());
    Arr2<double> kept = tf.ttt2;
    m(1, 0) = m(0, 1) = 5;
    load_values(tf, m);
    EXPECT_EQ(run(tf, {false, 2}).status, FactStatus::Pivot);
    EXPECT_EQ(tf.ttt2.lo1(), 4);
    for (int j = 4; j <= 5; ++j)
      for (int i = 4; i <= 5; ++i) EXPECT_EQ(tf.ttt2(i, j), kept(i, j));
  }
  // the block line appears with a block, never without
  {
    TestFactor tf = make_factor(example5());
    Factor f = tf.view();
    EXPECT_TRUE(ggsfct(f, 0, zero, {}).lines.empty());
    load_values(tf, example5());
    ::testing::internal::CaptureStdout();
    const FactResult st = ggsfct(f, 5, zero, {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(st.lines, std::vector<std::string>{" denseprop 5 0 dpotrf"});
  }
}

}  // namespace

namespace {

TEST(ColumnPositions, LongColumnFewRows) {
  // column 1 of a 300-row arrow pattern holds rows 2..300; rows looked up
  // far apart, next to each other, at both ends and outside the column
  // must get the places a plain scan gives
  const std::int64_t n = 300;
  Dense m(n);
  for (std::int64_t i = 0; i < n; ++i) {
    m(i, i) = 400.0;
    if (i > 0 && i % 3 != 0) m(i, 0) = m(0, i) = 1.0;
  }
  TestFactor tf = make_factor(m);
  const Factor f = tf.view();
  const std::vector<std::vector<std::int32_t>> lookups = {
      {2, 3, 5, 299, 300},   {3},           {300},      {150, 151, 152, 153}, {4, 7, 10, 298},
      {2, 200, 201, 202, 300}, {1000},      {}};
  for (const auto& rows : lookups) {
    std::vector<std::int64_t> pos(rows.size(), -7);
    column_positions(f, 1, rows.data(), static_cast<std::int64_t>(rows.size()), pos.data());
    for (std::size_t m2 = 0; m2 < rows.size(); ++m2) {
      const std::int64_t p = rows[m2] <= n ? tf.place(rows[m2], 1) : 0;
      EXPECT_EQ(pos[m2], p > 0 ? p - 1 : -1) << rows[m2];
    }
  }
}

}  // namespace

namespace {

// A trailing node worked in its storage by panels gives the factor of the
// square block: checked against a dense Cholesky, for panels of one
// column, several columns and wider than the node, on a nearly dense
// matrix and on one whose right-hand-side row is a node of its own.
TEST(Factorise, InPlaceNodeEqualsDenseCholesky) {
  Dense lone = random_ordered(44);
  for (std::int64_t i = 0; i < lone.n - 1; ++i) lone(i, lone.n - 1) = lone(lone.n - 1, i) = 0;
  for (const Dense& m : {testing_spd::random_sparse_spd(120, 0.3, 1.0, 43), lone, example5()}) {
    const Dense l = testing_spd::dense_cholesky(m);
    for (std::int64_t panel : {std::int64_t{1}, std::int64_t{5}, kUpdatePanel}) {
      SCOPED_TRACE(::testing::Message() << "n " << m.n << " panel " << panel);
      TestFactor tf = make_factor(m);
      Factor f = tf.view();
      ASSERT_TRUE(xjgsfct_nodes(f, panel, 1).ok());
      for (std::int64_t k = 1; k <= m.n; ++k)
        for (std::int64_t i = k; i <= m.n; ++i)
          if (const double v = tf.at(i, k); !std::isnan(v)) {
            EXPECT_NEAR(v, l(i - 1, k - 1), 1e-11 * (1.0 + std::fabs(l(i - 1, k - 1)))) << i << "," << k;
          }
    }
  }
}

// A block that is not positive definite fails with the order of its
// failing minor counted from the node's first column, whichever panel it
// falls in (y'Py not positive: the 4th column of the worked example's
// node of 4).
TEST(Factorise, InPlaceNodeFailureCode) {
  Dense q = example5();
  q(4, 4) = 3;
  TestFactor ts = make_factor(q);
  Factor fs = ts.view();
  const FactResult square = xjgsfct_nodes(fs);
  ASSERT_EQ(square.status, FactStatus::Dpotrf);
  for (std::int64_t panel : {1, 3, 4, 9}) {
    TestFactor tf = make_factor(q);
    Factor f = tf.view();
    const FactResult st = xjgsfct_nodes(f, panel, 2);
    EXPECT_EQ(st.status, FactStatus::Dpotrf) << panel;
    EXPECT_EQ(st.code, square.code) << panel;
  }
}

}  // namespace
