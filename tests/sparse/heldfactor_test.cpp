// The held factor: its states, the reuse test against the point of its
// factorisation, and the inverse diagonal against a dense inverse.
#include "sparse/heldfactor.h"

#include <gtest/gtest.h>

#include "factor_fixture.h"

namespace {

using namespace zl;
using testing_factor::example5;
using testing_factor::make_factor;
using testing_factor::TestFactor;
using testing_spd::Dense;

// A storage record of its own (not the run's) holding the matrix m.
struct HeldCase {
  Sparse store;
  Arr1<double> point{"point", 1, 3, 0.0};
  Arr1<double> varvec{"varvec", 1, 1, 2.0};
  Arr1<double> parvec{"parvec", 1, 3, 0.0};
  std::int64_t n = 0;

  explicit HeldCase(const Dense& m) {
    TestFactor tf = make_factor(m);
    n = tf.n;
    store.ixvec1 = tf.xlnz;
    store.ixvec2 = tf.xnzsub;
    store.ixsub = tf.nzsub;
    store.xspars = tf.xspars;
    store.dia = tf.dia;
    parvec(2) = 0.5;
    parvec(3) = 1.5;
  }
  HeldFactor held() { return HeldFactor{store, point, n}; }
};

FactSettings column_route() {
  FactSettings s;
  s.supernode = false;
  return s;
}

TEST(HeldFactor, StatesAndReuseOfThePoint) {
  HeldCase c(example5());
  HeldFactor h = c.held();
  EXPECT_EQ(h.state(), FactorState::Empty);
  h.assembled();
  EXPECT_EQ(h.state(), FactorState::Assembled);
  // assembled values are no factor of any point, not even of all zeros
  EXPECT_FALSE(h.holds(c.varvec, 1, c.parvec, 3, 1e-8));

  double detc = 0, ypy = 0;
  ASSERT_TRUE(h.factorise(column_route(), detc, ypy).ok());
  EXPECT_EQ(h.state(), FactorState::Factorised);
  h.hold(c.varvec, 1, c.parvec, 3);
  EXPECT_EQ(c.point(1), 2.0);
  EXPECT_EQ(c.point(3), 1.5);
  EXPECT_TRUE(h.holds(c.varvec, 1, c.parvec, 3, 1e-8));
  c.parvec(3) += 0.5e-8;  // within zero
  EXPECT_TRUE(h.holds(c.varvec, 1, c.parvec, 3, 1e-8));
  c.varvec(1) += 2e-8;  // the residual part moved
  EXPECT_FALSE(h.holds(c.varvec, 1, c.parvec, 3, 1e-8));
  c.varvec(1) = 2.0;

  // the inverse spends the factor and forgets the point
  Arr1<double> solns;
  ASSERT_TRUE(h.invert(solns, false, {}).ok());
  EXPECT_EQ(h.state(), FactorState::Inverted);
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(c.point(j), 0.0);
  EXPECT_FALSE(h.holds(c.varvec, 1, c.parvec, 3, 1e-8));
  Dense z = testing_spd::dense_inverse(testing_spd::leading(example5(), 4));
  Arr1<double> d("d", 1, c.n, -1.0);
  h.inverse_diagonal(d);
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(d(i), z(i - 1, i - 1), 1e-12) << i;

  h.spend();
  EXPECT_EQ(h.state(), FactorState::Spent);
}

TEST(HeldFactor, FailuresLeaveItSpent) {
  // a matrix that is not positive definite: a rejected pivot
  Dense m = example5();
  m(1, 0) = m(0, 1) = 5;
  HeldCase c(m);
  HeldFactor h = c.held();
  h.assembled();
  double detc = 0, ypy = 0;
  EXPECT_EQ(h.factorise(column_route(), detc, ypy).status, FactStatus::Pivot);
  EXPECT_EQ(h.state(), FactorState::Spent);

  // a factor the supernodal inverse cannot invert
  HeldCase c2(example5());
  HeldFactor h2 = c2.held();
  FactSettings s;
  s.supernode = true;
  ASSERT_TRUE(h2.factorise(s, detc, ypy).ok());
  h2.hold(c2.varvec, 1, c2.parvec, 3);
  c2.store.dia(3) = 0.0;
  Arr1<double> solns;
  EXPECT_EQ(h2.invert(solns, true, {}).status, FactStatus::Dpotri);
  EXPECT_EQ(h2.state(), FactorState::Spent);
  EXPECT_EQ(c2.point(1), 0.0);
}

// The forward solve on the held factor leaves it held.
TEST(HeldFactor, ForwardSolveKeepsTheFactor) {
  HeldCase c(example5());
  HeldFactor h = c.held();
  double detc = 0, ypy = 0;
  ASSERT_TRUE(h.factorise(column_route(), detc, ypy).ok());
  h.hold(c.varvec, 1, c.parvec, 3);
  Dense l = testing_spd::dense_cholesky(testing_spd::leading(example5(), 4));
  Arr1<double> b("b", 1, 4, 1.0);
  ASSERT_TRUE(h.forward(b, SolveRoute::Supernodes).ok());
  // L y reproduces the ones
  for (int i = 0; i < 4; ++i) {
    double s = 0;
    for (int k = 0; k <= i; ++k) s += l(i, k) * b(k + 1);
    EXPECT_NEAR(s, 1.0, 1e-12) << i;
  }
  EXPECT_EQ(h.state(), FactorState::Factorised);
  EXPECT_TRUE(h.holds(c.varvec, 1, c.parvec, 3, 1e-8));
}

}  // namespace
