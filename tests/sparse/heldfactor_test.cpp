// The held factor: its states, the reuse test against the point of its
// factorisation, the inverse diagonal against a dense inverse, its own
// allocation, and every method refusing the states it does not take.
#include "sparse/heldfactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "factor_fixture.h"

namespace {

using namespace zl;
using testing_factor::example5;
using testing_factor::make_factor;
using testing_factor::TestFactor;
using testing_spd::Dense;

// A storage record of its own (not the run's) holding the matrix m, not
// yet marked as assembled.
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
    store.maxlnz = tf.xspars.size();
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
  ASSERT_TRUE(h.assembled().ok());
  EXPECT_EQ(h.state(), FactorState::Assembled);
  // assembled values are no factor of any point, not even of all zeros
  EXPECT_FALSE(h.holds(c.varvec, 1, c.parvec, 3, 1e-8));

  double detc = 0, ypy = 0;
  ASSERT_TRUE(h.factorise(column_route(), detc, ypy).ok());
  EXPECT_EQ(h.state(), FactorState::Factorised);
  // the terms beside the factor: log|C| of the leading 4 x 4 block and
  // y'Py = the last pivot squared, from a dense Cholesky factor
  {
    Dense l5 = testing_spd::dense_cholesky(example5());
    double ld = 0;
    for (int i = 0; i < 4; ++i) ld += 2 * std::log(l5(i, i));
    EXPECT_NEAR(h.logdet(), ld, 1e-12);
    EXPECT_NEAR(h.ypy(), l5(4, 4) * l5(4, 4), 1e-12);
    EXPECT_EQ(h.logdet(), detc);
    EXPECT_EQ(h.ypy(), ypy);
  }
  ASSERT_TRUE(h.hold(c.varvec, 1, c.parvec, 3).ok());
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
  ASSERT_TRUE(h.inverse_diagonal(d).ok());
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(d(i), z(i - 1, i - 1), 1e-12) << i;

  EXPECT_EQ(h.logdet(), 0.0);  // the terms went with the factor
  h.spend();
  EXPECT_EQ(h.state(), FactorState::Spent);
}

TEST(HeldFactor, FailuresLeaveItSpent) {
  // a matrix that is not positive definite: a rejected pivot
  Dense m = example5();
  m(1, 0) = m(0, 1) = 5;
  HeldCase c(m);
  HeldFactor h = c.held();
  ASSERT_TRUE(h.assembled().ok());
  double detc = 0, ypy = 0;
  EXPECT_EQ(h.factorise(column_route(), detc, ypy).status, FactStatus::Pivot);
  EXPECT_EQ(h.state(), FactorState::Spent);

  // a factor the supernodal inverse cannot invert
  HeldCase c2(example5());
  HeldFactor h2 = c2.held();
  FactSettings s;
  s.supernode = true;
  ASSERT_TRUE(h2.assembled().ok());
  ASSERT_TRUE(h2.factorise(s, detc, ypy).ok());
  ASSERT_TRUE(h2.hold(c2.varvec, 1, c2.parvec, 3).ok());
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
  ASSERT_TRUE(h.assembled().ok());
  ASSERT_TRUE(h.factorise(column_route(), detc, ypy).ok());
  ASSERT_TRUE(h.hold(c.varvec, 1, c.parvec, 3).ok());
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

// The storage is allocated by the held factor alone, over the pattern in
// force: every value 0, and a release frees the values for a new pattern.
TEST(HeldFactor, AllocatesItsStorageOverThePattern) {
  HeldCase c(example5());
  HeldFactor h = c.held();
  // no pattern: refused
  Sparse bare;
  Arr1<double> point("point", 1, 3, 0.0);
  HeldFactor none{bare, point, 5};
  EXPECT_EQ(none.allocate(2).status, FactStatus::OutOfOrder);
  EXPECT_FALSE(bare.xspars.allocated());

  c.store.xspars.fill(7.0);
  ASSERT_TRUE(h.allocate(2).ok());
  EXPECT_EQ(h.state(), FactorState::Empty);
  EXPECT_EQ(c.store.xspars.size(), c.store.maxlnz);
  EXPECT_EQ(c.store.dia.size(), c.n);
  EXPECT_EQ(c.store.xrhs.size(), c.n);
  EXPECT_EQ(c.store.xhx.size(), 4);
  for (std::int64_t k = 1; k <= c.store.maxlnz; ++k) EXPECT_EQ(c.store.xspars(k), 0.0);

  // released for a new pattern: nothing can be assembled until the
  // storage is allocated again at the new size
  h.release();
  EXPECT_FALSE(c.store.xspars.allocated());
  EXPECT_EQ(h.assembled().status, FactStatus::OutOfOrder);
  c.store.maxlnz += 3;
  ASSERT_TRUE(h.allocate(0).ok());
  EXPECT_EQ(c.store.xspars.size(), c.store.maxlnz);
  EXPECT_TRUE(h.assembled().ok());
}

// Each method called in a state it does not take returns OutOfOrder with
// that state and changes nothing: not the state, the point, the terms or
// the values.
TEST(HeldFactor, MethodsOutOfOrderReturnAStatus) {
  using S = FactorState;
  struct Call {
    const char* name;
    std::vector<S> takes;
    std::function<FactResult(HeldFactor&, HeldCase&)> call;
  };
  const std::vector<Call> calls = {
      {"factorise", {S::Assembled},
       [](HeldFactor& h, HeldCase&) {
         double d = 0, y = 0;
         FactSettings s;
         s.supernode = false;
         return h.factorise(s, d, y);
       }},
      {"hold", {S::Factorised}, [](HeldFactor& h, HeldCase& c) { return h.hold(c.varvec, 1, c.parvec, 3); }},
      {"backsolve", {S::Factorised},
       [](HeldFactor& h, HeldCase&) {
         Arr1<double> x("x", 0, 5, 0.0);
         return h.backsolve(x);
       }},
      {"forward", {S::Factorised},
       [](HeldFactor& h, HeldCase&) {
         Arr1<double> b("b", 1, 4, 1.0);
         return h.forward(b, SolveRoute::Columns);
       }},
      {"forward over a span", {S::Factorised},
       [](HeldFactor& h, HeldCase&) {
         std::vector<double> b(4, 1.0);
         return h.forward(b.data(), SolveRoute::Columns, ForwardSpan{4, 1e-10});
       }},
      {"invert", {S::Factorised},
       [](HeldFactor& h, HeldCase&) {
         Arr1<double> x("x", 0, 5, 0.0);
         return h.invert(x, false, {});
       }},
      {"inverse_diagonal", {S::Inverted},
       [](HeldFactor& h, HeldCase&) {
         Arr1<double> d("d", 1, 5, 0.0);
         return h.inverse_diagonal(d);
       }},
  };
  for (const Call& call : calls) {
    for (S wrong : {S::Empty, S::Assembled, S::Factorised, S::Inverted, S::Spent}) {
      if (std::find(call.takes.begin(), call.takes.end(), wrong) != call.takes.end()) continue;
      SCOPED_TRACE(std::string(call.name) + " in state " + factor_state_name(wrong));
      HeldCase c(example5());
      c.store.held.state = wrong;
      c.store.held.logdet = 1.5;
      c.store.held.ypy = 2.5;
      c.point(1) = 9.0;
      const std::vector<double> dia(c.store.dia.data(), c.store.dia.data() + c.n);
      HeldFactor h = c.held();
      const FactResult st = call.call(h, c);
      EXPECT_EQ(st.status, FactStatus::OutOfOrder);
      EXPECT_EQ(st.code, static_cast<std::int64_t>(wrong));
      EXPECT_EQ(h.state(), wrong);
      EXPECT_EQ(c.point(1), 9.0);
      EXPECT_EQ(h.logdet(), 1.5);
      EXPECT_EQ(h.ypy(), 2.5);
      for (std::int64_t i = 1; i <= c.n; ++i) EXPECT_EQ(c.store.dia(i), dia[static_cast<std::size_t>(i - 1)]) << i;
      EXPECT_FALSE(fact_status_lines(st).empty());
    }
  }
}

}  // namespace
