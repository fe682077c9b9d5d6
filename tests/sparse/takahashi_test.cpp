#include "sparse/takahashi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "factor_fixture.h"
#include "sparse/backsolve.h"
#include "sparse/factorise.h"
#include "sparse/ggsfct.h"

namespace {

using namespace zl;
using testing_factor::example5;
using testing_factor::make_factor;
using testing_factor::random_ordered;
using testing_factor::TestFactor;
using testing_spd::Dense;

// The inverse routes: the column version, and the supernodal one with
// either form of F21, each after either factorisation.
struct InvRoute {
  bool supernodal_inverse;
  F21Form form;
  bool supernodal_factor;
};

const InvRoute kRoutes[] = {{false, F21Form::Dense, false},
                            {false, F21Form::Dense, true},
                            {true, F21Form::Dense, true},
                            {true, F21Form::Sparse, true},
                            {true, F21Form::Dense, false}};

// Factorises m and overwrites the factor with the inverse elements.
TestFactor invert(const Dense& m, InvRoute r, Arr1<double>& solns) {
  TestFactor tf = make_factor(m);
  Factor f = tf.view();
  EXPECT_TRUE((r.supernodal_factor ? xjgsfct_nodes(f) : ggsfct(f, 0, 1e-8, {})).ok());
  if (r.supernodal_inverse)
    EXPECT_TRUE(takainv_nodes(f, solns, {}, r.form).ok());
  else
    takaha_inverse(f, solns, {});
  return tf;
}

TEST(SparseInverse, WorkedExample) {
  const double solns[] = {0, 0.0565149137, 0.2574568289, 0.3281004710, 0.5164835165, 0};
  const double dia[] = {0.2778649922, 0.2480376766, 0.2009419152, 0.1538461538};
  struct Off {
    int i, j;
    double z;
  };
  const Off off[] = {{2, 1, -0.0675039246}, {4, 1, -0.0439560440}, {3, 2, -0.0863422292},
                     {4, 2, 0.0219780220},  {4, 3, -0.0329670330}};
  for (InvRoute r : kRoutes) {
    SCOPED_TRACE(::testing::Message() << "nodes " << r.supernodal_inverse << " form " << int(r.form));
    Arr1<double> s;
    TestFactor tf = invert(example5(), r, s);
    ASSERT_EQ(s.lo(), 0);
    ASSERT_EQ(s.hi(), 5);
    for (int i = 0; i <= 5; ++i) EXPECT_NEAR(s(i), solns[i], 1e-9) << i;
    for (int i = 1; i <= 4; ++i) EXPECT_NEAR(tf.at(i, i), dia[i - 1], 1e-9) << i;
    for (const Off& o : off) EXPECT_NEAR(tf.at(o.i, o.j), o.z, 1e-9) << o.i << "," << o.j;
  }
  // [4 2; 2 5]: one equation
  Dense m(2);
  m(0, 0) = 4, m(1, 0) = m(0, 1) = 2, m(1, 1) = 5;
  for (InvRoute r : kRoutes) {
    Arr1<double> s;
    TestFactor tf = invert(m, r, s);
    EXPECT_NEAR(s(1), 0.5, 1e-15);
    EXPECT_EQ(s(2), 0.0);
    EXPECT_NEAR(tf.dia(1), 0.25, 1e-15);
    // the right-hand-side entry keeps its value: the factor's, or the
    // unit factor's in the column version
    EXPECT_NEAR(tf.at(2, 1), r.supernodal_inverse ? 1.0 : 0.5, 1e-15);
  }
}

TEST(SparseInverse, OneRowAndBacksolve) {
  // nothing to invert: solutions 0
  Dense m(1);
  m(0, 0) = 9;
  for (InvRoute r : kRoutes) {
    Arr1<double> s;
    TestFactor tf = invert(m, r, s);
    EXPECT_EQ(s(0), 0.0);
    EXPECT_EQ(s(1), 0.0);
  }
  // the back-solve alone leaves the factor as it is
  TestFactor tf = make_factor(example5());
  Factor f = tf.view();
  ASSERT_TRUE(xjgsfct_nodes(f).ok());
  const auto before = tf.xspars.raw();
  Arr1<double> s("s", 0, 5, 7.0);
  mmm_backsolve(f, s);
  EXPECT_EQ(tf.xspars.raw(), before);
  EXPECT_EQ(s(0), 0.0);
  EXPECT_EQ(s(5), 0.0);
  EXPECT_NEAR(s(4), 0.5164835165, 1e-9);
}

// A random case; with isolate_last the equation ordered last is coupled to
// nothing, not even the right-hand side, so that the right-hand-side row
// forms a node of its own.
Dense random_case(unsigned seed, bool isolate_last) {
  Dense m = random_ordered(seed);
  const std::int64_t n = m.n;
  if (isolate_last)
    for (std::int64_t i = 0; i < n; ++i)
      if (i != n - 2) m(i, n - 2) = m(n - 2, i) = 0;
  return m;
}

TEST(SparseInverse, RandomMatricesEqualDenseInverse) {
  for (unsigned seed : {21u, 22u, 23u})
    for (bool isolate : {false, true}) {
      Dense m = random_case(seed, isolate);
      const std::int64_t neq = m.n - 1;
      Dense c = testing_spd::leading(m, neq);
      Dense z = testing_spd::dense_inverse(c);
      std::vector<double> b(static_cast<std::size_t>(neq));
      for (std::int64_t i = 0; i < neq; ++i)
        for (std::int64_t k = 0; k < neq; ++k) b[i] += z(i, k) * m(neq, k);
      for (InvRoute r : kRoutes) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " isolated " << isolate << " nodes "
                                        << r.supernodal_inverse << " form " << int(r.form) << " sn factor "
                                        << r.supernodal_factor);
        Arr1<double> s;
        TestFactor tf = invert(m, r, s);
        if (r.supernodal_inverse) {
          EXPECT_EQ(tf.part.inode(1) - tf.part.inode(2) == 1, isolate);
        }
        for (std::int64_t j = 1; j <= neq; ++j) {
          EXPECT_NEAR(s(j), b[j - 1], 1e-10 * (1 + std::fabs(b[j - 1]))) << j;
          for (std::int64_t i = j; i <= neq; ++i) {
            double v = tf.at(i, j);
            if (!std::isnan(v)) {
              EXPECT_NEAR(v, z(i - 1, j - 1), 1e-10) << i << "," << j;
            }
          }
        }
      }
    }
}

// Every column's subscripts stored apart, as a pattern without compressed
// subscripts would hold them.
void store_subscripts_apart(TestFactor& tf) {
  std::vector<std::int32_t> subs;
  for (std::int64_t j = 1; j <= tf.n; ++j) {
    const std::int64_t cnt = tf.xlnz(j + 1) - tf.xlnz(j), s0 = tf.xnzsub(j);
    tf.xnzsub(j) = static_cast<std::int64_t>(subs.size()) + 1;
    for (std::int64_t t = 0; t < cnt; ++t) subs.push_back(tf.nzsub(s0 + t));
  }
  tf.xnzsub(tf.n + 1) = static_cast<std::int64_t>(subs.size());
  tf.nzsub.alloc("nzsub", 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(subs.size())), 0);
  for (std::size_t k = 0; k < subs.size(); ++k) tf.nzsub(static_cast<std::int64_t>(k) + 1) = subs[k];
}

TEST(SparseInverse, PanelsAndSubscriptStorageEqualDenseInverse) {
  // narrow panels split the blocks on a node's rows, the diagonal products
  // of wide nodes and the node worked in its storage; columns sharing their
  // subscripts are read through one map, columns stored apart on their own
  for (bool program : {false, true}) {
    Dense m0 = program ? testing_spd::random_sparse_spd(41, 0.08, 0.7, 27u) : random_case(26u, false), m = m0;
    if (program) testing_factor::ordered_factor(m0, &m);
    const std::int64_t neq = m.n - 1;
    Dense z = testing_spd::dense_inverse(testing_spd::leading(m, neq));
    for (bool apart : {false, true})
      for (std::int64_t panel : {1, 2, 3, 5})
        for (std::int64_t inplace : {std::int64_t{2}, kInPlaceNode}) {
          SCOPED_TRACE(testing::Message() << "program " << program << " apart " << apart << " panel " << panel
                                          << " inplace " << inplace);
          TestFactor tf = program ? testing_factor::ordered_factor(m0, &m) : make_factor(m0);
          if (apart) store_subscripts_apart(tf);
          Factor f = tf.view();
          Arr1<double> s;
          ASSERT_TRUE(xjgsfct_nodes(f, panel, inplace).ok());
          ASSERT_TRUE(takainv_nodes(f, s, {}, F21Form::Dense, panel, inplace).ok());
          for (std::int64_t j = 1; j <= neq; ++j)
            for (std::int64_t i = j; i <= neq; ++i) {
              const double v = tf.at(i, j);
              if (!std::isnan(v)) {
                EXPECT_NEAR(v, z(i - 1, j - 1), 1e-10) << i << "," << j;
              }
            }
        }
  }
}

TEST(SparseInverse, ProgramOrderAndSymbolicFactor) {
  // the pattern of the program's order and symbolic factorisation
  for (unsigned seed : {24u, 25u}) {
    Dense m0 = testing_spd::random_sparse_spd(41, 0.08, 0.7, seed), m(41);
    testing_factor::ordered_factor(m0, &m);
    const std::int64_t neq = m.n - 1;
    Dense z = testing_spd::dense_inverse(testing_spd::leading(m, neq));
    for (InvRoute r : kRoutes) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " nodes " << r.supernodal_inverse << " form "
                                      << int(r.form) << " sn factor " << r.supernodal_factor);
      TestFactor tf = testing_factor::ordered_factor(m0, &m);
      Factor f = tf.view();
      Arr1<double> s;
      ASSERT_TRUE((r.supernodal_factor ? xjgsfct_nodes(f) : ggsfct(f, 0, 1e-8, {})).ok());
      if (r.supernodal_inverse)
        ASSERT_TRUE(takainv_nodes(f, s, {}, r.form).ok());
      else
        takaha_inverse(f, s, {});
      std::int64_t checked = 0;
      for (std::int64_t j = 1; j <= neq; ++j)
        for (std::int64_t i = j; i <= neq; ++i) {
          double v = tf.at(i, j);
          if (std::isnan(v)) continue;
          EXPECT_NEAR(v, z(i - 1, j - 1), 1e-10) << i << "," << j;
          ++checked;
        }
      EXPECT_GT(checked, neq);
    }
  }
}

TEST(SparseInverse, InvalidBlockReportsItsCode) {
  // a factor with a zero on the diagonal of a block cannot be inverted
  TestFactor tf = make_factor(example5());
  Factor f = tf.view();
  ASSERT_TRUE(xjgsfct_nodes(f).ok());
  tf.dia(3) = 0.0;
  Arr1<double> s;
  FactResult st = takainv_nodes(f, s, {});
  EXPECT_EQ(st.status, FactStatus::Dpotri);
  EXPECT_GT(st.code, 0);
  auto lines = fact_status_lines(st);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(" Takaha: Routine DPOTRI returned error code ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "... coefficient matrix must be positive definite");
  // worked in its storage, by any panels, the node reports the same code
  for (std::int64_t panel : {1, 2, 3, 8}) {
    TestFactor tp = make_factor(example5());
    Factor fp = tp.view();
    ASSERT_TRUE(xjgsfct_nodes(fp).ok());
    tp.dia(3) = 0.0;
    Arr1<double> sp;
    const FactResult ip = takainv_nodes(fp, sp, {}, F21Form::Dense, panel, 2);
    EXPECT_EQ(ip.status, FactStatus::Dpotri) << panel;
    EXPECT_EQ(ip.code, st.code) << panel;
  }
}

}  // namespace

// ---- the forward solve ---------------------------------------------------------------

// L_C y = b against a dense Cholesky factor of the coefficient matrix and a
// dense forward substitution: both routes of the solve, after either
// factorisation, on random orders and on the program's order and symbolic
// factor (whose right-hand-side row shares nodes with equations).
TEST(ForwardSolve, BothRoutesEqualDenseSolve) {
  std::vector<std::pair<testing_spd::Dense, bool>> cases;  // matrix, program order
  for (unsigned seed : {31u, 32u}) cases.push_back({random_case(seed, seed == 32u), false});
  for (unsigned seed : {33u, 34u}) {
    cases.push_back({testing_spd::random_sparse_spd(41, 0.08, 0.7, seed), true});
  }
  for (const auto& [m0, program] : cases) {
    Dense m = m0;  // in the order of the factor
    if (program) testing_factor::ordered_factor(m0, &m);
    const std::int64_t neq = m.n - 1;
    Dense l = testing_spd::dense_cholesky(testing_spd::leading(m, neq));
    std::vector<double> b(static_cast<std::size_t>(neq)), y(b.size());
    for (std::int64_t i = 0; i < neq; ++i) b[i] = std::sin(1.0 + 0.7 * static_cast<double>(i)) + (i % 5 == 0 ? 0 : 1);
    for (std::int64_t i = 0; i < neq; ++i) {
      double s = b[i];
      for (std::int64_t k = 0; k < i; ++k) s -= l(i, k) * y[k];
      y[i] = s / l(i, i);
    }
    for (bool sn_factor : {false, true})
      for (SolveRoute route : {SolveRoute::Columns, SolveRoute::Supernodes}) {
        SCOPED_TRACE(::testing::Message() << "program " << program << " sn factor " << sn_factor << " route "
                                        << int(route));
        TestFactor tf = program ? testing_factor::ordered_factor(m0, &m) : make_factor(m0);
        Factor f = tf.view();
        ASSERT_TRUE((sn_factor ? xjgsfct_nodes(f) : ggsfct(f, 0, 1e-8, {})).ok());
        const auto before = tf.xspars.raw();
        Arr1<double> v("v", 0, neq + 1, -9.0);
        for (std::int64_t i = 1; i <= neq; ++i) v(i) = b[static_cast<std::size_t>(i - 1)];
        ASSERT_TRUE(mmm_forward(f, v, route).ok());
        for (std::int64_t i = 1; i <= neq; ++i)
          EXPECT_NEAR(v(i), y[static_cast<std::size_t>(i - 1)], 1e-10 * (1 + std::fabs(y[i - 1]))) << i;
        EXPECT_EQ(v(0), -9.0);  // outside 1..neqns-1: untouched
        EXPECT_EQ(v(neq + 1), -9.0);
        EXPECT_EQ(tf.xspars.raw(), before);  // the factor stays
      }
  }
}

// A factor that is not complete: the row of the first bad pivot, either route.
TEST(ForwardSolve, BadPivotReportsItsRow) {
  for (SolveRoute route : {SolveRoute::Columns, SolveRoute::Supernodes}) {
    TestFactor tf = make_factor(example5());
    Factor f = tf.view();
    ASSERT_TRUE(xjgsfct_nodes(f).ok());
    tf.dia(3) = 0.0;
    Arr1<double> v("v", 1, 4, 1.0);
    const FactResult st = mmm_forward(f, v, route);
    EXPECT_EQ(st.status, FactStatus::Pivot);
    EXPECT_EQ(st.code, 3);
  }
}
