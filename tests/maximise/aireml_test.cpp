// The pieces of an AI-REML iterate (pivot check, shift and Newton step,
// line search, AI files, change norm) and the loop itself on the one-way
// classification, whose REML likelihood, gradient and average information
// are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "../io/killed_write.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "likelihood/parchanges.h"
#include "maximise/aiholds.h"
#include "maximise/aimatrix.h"
#include "maximise/aireml.h"
#include "maximise/linesearch.h"
#include "maximise/newton.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "test_files.h"

namespace zl {
namespace {

using testing::DataTest;

Arr1<double> vec(std::vector<double> v) {
  Arr1<double> a("v", 1, static_cast<std::int64_t>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<std::int64_t>(i) + 1) = v[i];
  return a;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- pivot check -------------------------------------------------------------

struct Pivots {
  PivotStatus st;
  FreeSet fs;
  std::vector<std::string> lines;
  std::vector<double> work;
};

Pivots pivots(int k, std::vector<double> aa, std::vector<double> qq, std::vector<int> fixed = {},
              bool details = false) {
  Pivots p;
  Arr1<int> fix;
  if (!fixed.empty()) {
    fix.alloc("fix", 1, k);
    for (int i = 1; i <= k; ++i) fix(i) = fixed[i - 1];
  }
  p.st = ai_pivots(k, vec(aa), vec(qq), fix, 1e-8, details, p.fs, p.lines, p.work);
  return p;
}

TEST(AiPivots, PositiveDefiniteAllFree) {
  Pivots p = pivots(3, {4, 1, 0, 3, 1, 2}, {1, 1, 1});
  EXPECT_EQ(p.st, PivotStatus::Ok);
  EXPECT_EQ(p.fs.nparm2, 3);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(p.fs.fixpar(i), 0);
    EXPECT_EQ(p.fs.vixpos(i), i);
    EXPECT_EQ(p.fs.fixpos(i), 0);
  }
  EXPECT_TRUE(p.lines.empty());
}

TEST(AiPivots, UserFixedZeroRowStaysFixedSilently) {
  // parameter 2 fixed by the user: zero row and column
  Pivots p = pivots(3, {4, 0, 1, 0, 0, 3}, {1, 2, 1}, {0, 1, 0});
  EXPECT_EQ(p.fs.nparm2, 2);
  EXPECT_EQ(p.fs.fixpar(2), 1);
  EXPECT_EQ(p.fs.vixpos(1), 1);
  EXPECT_EQ(p.fs.vixpos(2), 3);
  EXPECT_EQ(p.fs.fixpos(3), 2);
  EXPECT_TRUE(p.lines.empty());  // a pivot of exactly 0 is not reported
}

TEST(AiPivots, HeldParameterWithInformationStaysOutOfTheFreeSet) {
  // parameter 2 is held at its start (a residual covariance at 0): its
  // row carries information and the largest diagonal, yet it is never
  // pivoted nor freed, and the others are positioned after it
  Pivots p = pivots(3, {4, 1, 0.5, 9, 1, 3}, {1, 0, 1}, {0, 1, 0});
  EXPECT_EQ(p.st, PivotStatus::Ok);
  EXPECT_EQ(p.fs.nparm2, 2);
  EXPECT_EQ(p.fs.fixpar(2), 1);
  EXPECT_EQ(p.fs.vixpos(1), 1);
  EXPECT_EQ(p.fs.vixpos(2), 3);
  EXPECT_EQ(p.fs.fixpos(1), 1);
  EXPECT_EQ(p.fs.fixpos(3), 2);
  EXPECT_TRUE(p.lines.empty());
}

TEST(AiPivots, ZeroValuedParameterHeldNonZeroFreed) {
  // Singular [[1 1] [1 1]]: of the equal diagonals the later is pivoted
  // first; the other one's pivot is 0.  Its value decides.
  Pivots p = pivots(2, {1, 1, 1}, {0, 5});
  EXPECT_EQ(p.fs.nparm2, 1);
  EXPECT_EQ(p.fs.fixpar(1), 1);
  EXPECT_EQ(p.fs.vixpos(1), 2);
  Pivots q = pivots(2, {1, 1, 1}, {3, 5});
  EXPECT_EQ(q.fs.nparm2, 2);  // freed although never pivoted
  Pivots r = pivots(2, {1, 1, 1}, {5, 0});
  EXPECT_EQ(r.fs.nparm2, 2);  // parameter 2 was pivoted: free in any case
}

TEST(AiPivots, NegativeSingleElementReportedAndFreed) {
  Pivots p = pivots(1, {-2}, {0.5});
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_NE(p.lines[0].find("AI matrix: Found pivot less than \"zero\" ..."), std::string::npos);
  EXPECT_NE(p.lines[0].find("    1 of    1"), std::string::npos);
  EXPECT_EQ(p.fs.nparm2, 1);
  EXPECT_EQ(p.fs.fixpar(1), 0);
}

class CheckHmatrix : public DataTest {};

TEST_F(CheckHmatrix, NoPivotStops) {
  const double nan = std::nan("");
  EXPECT_EQ(pivots(2, {nan, 0, nan}, {1, 1}).st, PivotStatus::NoPivot);
  numbers.zero = 1e-8;
  Arr1<double> aa = vec({nan, 0, nan}), qq = vec({1, 1});
  auto res = run([&] { check_hmatrix(2, aa, qq); });
  EXPECT_TRUE(res.stopped);
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(res.shows("Routine CHECK_HMATRIX: no suitable pivot"));
  EXPECT_TRUE(res.logs("Routine CHECK_HMATRIX: no suitable pivot"));
}

// ---- shift of the AI matrix ----------------------------------------------------

TEST(AiSetTau, ThresholdsAndShift) {
  struct Case {
    double lam1, lamn, tau;
  };
  const std::vector<Case> cases = {
      {10000, 1e-4, 0.044},             // 0.44 * 0.1 * 1e-4 * 1e4
      {100, 5, 0.0},                    // well conditioned, lamn > 1: threshold 0.001
      {1e6, 2, 0.0},                    // ratio >= 90000: 0.05 * 2.816 < 2
      {1e6, 0.1, 2.816},                // 0.44 * 0.8 * 0.08 * 1e-4 * 1e6
      {20000, -1, 0.44 * 0.25 * 0.08 * 1e-4 * 20000},
      {1, 0.0005, 0.001},               // the floor
  };
  for (const Case& c : cases) EXPECT_NEAR(ai_set_tau(c.lam1, c.lamn, 1e-8), c.tau, 1e-12) << c.lam1 << " " << c.lamn;
}

// ---- Newton step -------------------------------------------------------------

class Newton : public DataTest {
 protected:
  // derivs for an nparm system; all free unless free_ is given
  void setup(int nparm, std::vector<double> der2, std::vector<double> der1, std::vector<int> fixed = {}) {
    numbers.zero = 1e-8;
    numbers.eigzer = 1e-6;
    auto& d = derivs;
    const int nh = nparm * (nparm + 1) / 2;
    d.der2 = vec(der2);
    d.der1 = vec(der1);
    d.hess.alloc("hess", 1, nh, 0.0);
    d.grad.alloc("grad", 1, nparm, 0.0);
    d.newtsteps.alloc("newtsteps", 1, nparm, 0.0);
    d.fixpar.alloc("fixpar", 1, nparm, 0);
    d.fixpos.alloc("fixpos", 1, nparm, 0);
    d.vixpos.alloc("vixpos", 1, nparm, 0);
    d.nparm2 = 0;
    for (int i = 1; i <= nparm; ++i) {
      if (!fixed.empty() && fixed[i - 1]) {
        d.fixpar(i) = 1;
        continue;
      }
      ++d.nparm2;
      d.fixpos(i) = d.nparm2;
      d.vixpos(d.nparm2) = i;
    }
    estimates.para_form.alloc("pf", 0, 1, ParForm::Cholesky);
    model.kkfit.alloc("kkfit", 0, 1, 1);
  }
  double step(int nparm, std::vector<double> p0, Arr1<double>& parnew, double& tau, double& slope,
              HeldBack* held = nullptr) {
    Arr1<double> parvec = vec(p0);
    parnew.alloc("parnew", 1, nparm, 0.0);
    double alpha = 0, xnew = 0;
    tau = 0;
    int nevals = 0;
    auto plain = [&](Arr1<double>&, LoglikeMode der) {
      ++nevals;
      EXPECT_EQ(der, LoglikeMode::Plain);
      return -7.0;
    };
    EXPECT_TRUE(eztimates(nparm, tau, alpha, slope, parvec, parnew, xnew, plain, nullptr, {}, held));
    EXPECT_EQ(alpha, 1.0);
    EXPECT_EQ(nevals, 1);
    EXPECT_EQ(xnew, -7.0);
    return xnew;
  }
};

TEST_F(Newton, ExactStepOfPositiveDefiniteMatrix) {
  // H = [[4 1] [1 3]], g = (1, 2): H^-1 g = (1/11) * (3 - 2, -1 + 8)
  setup(2, {4, 1, 3}, {1, 2});
  Arr1<double> pn;
  double tau, slope;
  step(2, {10, 20}, pn, tau, slope);
  EXPECT_EQ(tau, 0.0);
  EXPECT_NEAR(derivs.newtsteps(1), 1.0 / 11, 1e-12);
  EXPECT_NEAR(derivs.newtsteps(2), 7.0 / 11, 1e-12);
  EXPECT_NEAR(pn(1), 10 + 1.0 / 11, 1e-12);
  EXPECT_NEAR(slope, -(1.0 / 11 + 14.0 / 11), 1e-12);
}

TEST_F(Newton, DiagonalShiftOfIllConditionedMatrix) {
  // eigenvalues 1e4 and 1e-4: tau 0.044, lowered to 0.044 - 0.95e-4
  setup(2, {10000, 0, 1e-4}, {1, 1});
  Arr1<double> pn;
  double tau, slope;
  step(2, {1, 1}, pn, tau, slope);
  EXPECT_NEAR(tau, 0.043905, 1e-12);
  EXPECT_NEAR(derivs.newtsteps(1), 1.0 / (10000 + 0.043905), 1e-12);
  EXPECT_NEAR(derivs.newtsteps(2), 1.0 / (1e-4 + 0.043905), 1e-9);
}

// What the quadratic model leaves after the step: the shifted step of the
// matrix above goes 1/(1 + tau/lambda) of the way along the eigenvalue
// 1e-4, leaving (g tau/(lambda + tau))^2 / (2 lambda) there, and the rest
// of the Newton step, g/lambda - g/(lambda + tau), reaches the model's
// top; a step not taken (factor 0) leaves the whole promise g'H^-1 g/2.
// The exact Newton step of a well-conditioned matrix leaves nothing.
TEST_F(Newton, HeldBackIsWhatTheShiftLeftOfTheNewtonStep) {
  setup(2, {10000, 0, 1e-4}, {1, 1});
  Arr1<double> pn;
  double tau, slope;
  HeldBack held;
  step(2, {1, 1}, pn, tau, slope, &held);
  const double lam = 1e-4, t = 0.043905;
  const double along = 1.0 * t / (lam + t);
  EXPECT_NEAR(held.left(1.0), along * along / (2 * lam) + std::pow(t / (1e4 + t), 2) / 2e4, 1e-6);
  EXPECT_NEAR(held.left(0.0), 1 / (2 * lam) + 1 / 2e4, 1e-6);
  Arr1<double> rest = pn;
  held.rest(1.0, rest);
  EXPECT_NEAR(rest(1), 1 / 1e4 - 1 / (1e4 + t), 1e-12);
  EXPECT_NEAR(rest(2), 1 / lam - 1 / (lam + t), 1e-6);

  setup(2, {4, 1, 3}, {1, 2});
  step(2, {10, 20}, pn, tau, slope, &held);
  EXPECT_NEAR(held.left(1.0), 0.0, 1e-14);
  EXPECT_NEAR(held.left(0.0), 0.5 * (1.0 / 11 + 14.0 / 11), 1e-12);
  held.rest(1.0, rest);
  EXPECT_NEAR(rest(1), 0.0, 1e-14);
  EXPECT_NEAR(rest(2), 0.0, 1e-14);
}

TEST_F(Newton, ModeZeroSingularMatrixEndsWithMinimumShift) {
  // [[1 1] [1 1]] has eigenvalue 0: an increment of 5|0| would never end
  maximise.modify_chol = 0;
  setup(2, {1, 1, 1}, {1, 0});
  Arr1<double> pn;
  double tau, slope;
  step(2, {1, 1}, pn, tau, slope);
  EXPECT_NEAR(tau, 0.001, 1e-15);
  // (H + 0.001 I)^-1 (1, 0)
  const double a = 1.001, det = a * a - 1;
  EXPECT_NEAR(derivs.newtsteps(1), a / det, 1e-6);
  EXPECT_NEAR(derivs.newtsteps(2), -1 / det, 1e-6);
}

TEST_F(Newton, SteepStepHalved) {
  // slope -g^2/h = -50000 halves three times to -6250
  setup(1, {1}, {std::sqrt(50000.0)});
  Arr1<double> pn;
  double tau, slope;
  step(1, {0}, pn, tau, slope);
  EXPECT_NEAR(slope, -6250, 1e-8);
  EXPECT_NEAR(derivs.newtsteps(1), std::sqrt(50000.0) / 8, 1e-10);
}

TEST_F(Newton, FixedParametersKeepTheirValue) {
  // parameter 2 fixed: the system of 1 and 3 is [[2 0] [0 4]]
  setup(3, {2, 9, 0, 9, 9, 4}, {2, 5, 8}, {0, 1, 0});
  Arr1<double> pn;
  double tau, slope;
  step(3, {1, 2, 3}, pn, tau, slope);
  EXPECT_NEAR(pn(1), 2, 1e-12);
  EXPECT_EQ(pn(2), 2.0);
  EXPECT_EQ(derivs.newtsteps(2), 0.0);
  EXPECT_NEAR(pn(3), 5, 1e-12);
}

TEST_F(Newton, NothingFreeNoStep) {
  // every parameter fixed this iterate: the proposal is the point itself
  setup(2, {1, 0, 1}, {3, 4}, {1, 1});
  Arr1<double> pn;
  double tau, slope;
  step(2, {5, 6}, pn, tau, slope);
  EXPECT_EQ(slope, 0.0);
  EXPECT_EQ(pn(1), 5.0);
  EXPECT_EQ(pn(2), 6.0);
}

// A residual factor diagonal of 0.01 (variance 1e-4, its row's unit 1/64)
// where the raw standard deviation is 10 (the floor's unit 1): the Newton
// step through zero is held to halving it where the run started there,
// far below the raw variance; where the run started at a unit of 1 and a
// restart goes on from a point where the search took the variance near
// 0, as with a residual that an effect beside it takes up, the step is
// the Newton step (held, every step of such a run was cut, and it ended
// 0.25 of log L lower).
TEST_F(Newton, LiftedRowHeldOnlyWhereTheRunStartedFarBelow) {
  for (const double start : {1.0 / 64, 1.0}) {
    SCOPED_TRACE(start);
    setup(1, {1}, {-1});
    numbers.krand = 0;
    numbers.nq = 1;
    means.tr_var.alloc("trvar", 1, 1, 10.0);
    auto& es = estimates;
    es.iparnos.alloc("iparnos", 1, 4, 1, 1, 1);
    es.iparnos(1, 1) = 0;
    es.index.alloc("index", 1, 1, 0, 0, 1);
    es.unitsc.alloc("unitsc", 1, 1, 0, 0, 1.0 / 64);
    es.start_unitsc.alloc("unitst", 1, 1, 0, 0, start);
    Arr1<double> pn;
    double tau, slope;
    step(1, {0.01}, pn, tau, slope);
    EXPECT_EQ(tau, 0.0);
    EXPECT_NEAR(derivs.newtsteps(1), start < 1.0 ? -0.005 : -1.0, 1e-12);
  }
}

// The step of a parameter whose unit the floor lifted above its unit at
// the start keeps within reach: a factor diagonal at most halves and keeps
// its sign (its variance is its square: the Newton step from near 0 runs
// far past where log L turns), and such parameters move by at most two of
// their units, the whole step scaled to that; others keep their step.
TEST(NewtonReach, StepOfALiftedRowKeepsWithinReach) {
  const struct {
    const char* what;
    std::vector<double> par, step, unit, start;
    std::vector<char> diagonal;
    std::vector<double> held;
  } rows[] = {
      {"units not lifted", {0.01, 1.0}, {-5.0, 40.0}, {1, 1}, {1, 1}, {1, 0}, {-5.0, 40.0}},
      {"a diagonal through zero halves", {0.01, 1.0}, {-0.5, 0.25}, {1, 1}, {1.0 / 64, 1}, {1, 0}, {-0.005, 0.25}},
      {"a diagonal below half halves", {-0.2, 1.0}, {0.15, 0.25}, {1, 1}, {1.0 / 64, 1}, {1, 0}, {0.1, 0.25}},
      {"a diagonal that grows keeps its step", {0.0173, 1.0}, {1.9, 0.25}, {1, 1}, {1.0 / 64, 1}, {1, 0}, {1.9, 0.25}},
      {"beyond two units the whole step is scaled", {0.0173, 1.0}, {19.9, 0.5}, {1, 1}, {1.0 / 64, 1}, {1, 0},
       {2.0, 0.5 * 2.0 / 19.9}},
      {"an off-diagonal element beyond two units", {0.5, 1.0}, {-4.0, 1.0}, {0.5, 1}, {1.0 / 8, 1}, {0, 0},
       {-1.0, 0.25}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Arr1<double> par = vec(r.par);
    Arr1<double> steps = vec(r.step);
    std::vector<double> unit = {1.0}, start = {1.0};
    unit.insert(unit.end(), r.unit.begin(), r.unit.end());
    start.insert(start.end(), r.start.begin(), r.start.end());
    const bool changed = hold_step_in_reach(par, unit, start, r.diagonal, steps);
    EXPECT_EQ(changed, r.held != r.step);
    for (std::size_t k = 0; k < r.held.size(); ++k)
      EXPECT_NEAR(steps(static_cast<std::int64_t>(k) + 1), r.held[k], 1e-12) << k + 1;
  }
}

// ---- line search -------------------------------------------------------------

class LineSearchTest : public DataTest {
 protected:
  LineSettings s;
  void SetUp() override {
    DataTest::SetUp();
    linesrch_init();
    s = line_settings();
  }
};

TEST_F(LineSearchTest, InitialConstants) {
  EXPECT_NEAR(s.steptl, 3.6669e-11, 1e-14);
  EXPECT_EQ(s.uu, 0.5);
  EXPECT_EQ(s.ll, 0.1);
  EXPECT_EQ(s.alpha, 1e-4);
}

TEST_F(LineSearchTest, QuadraticBacktrackFindsMinimum) {
  // log L = -(x - 1)^2 from 0 along 4: the full step gives -9; the
  // quadratic through f0, slope and f(1) is exact: lambda 0.25
  auto f = [](Arr1<double>& x) { return -(x(1) - 1) * (x(1) - 1); };
  Arr1<double> x0 = vec({0}), x1 = vec({4}), st = vec({4});
  double xl1 = -9, lam = 1, stpmax = 0;
  bool fail = true;
  line_search(f, s, 1, -1, xl1, lam, x0, x1, st, -8, fail, stpmax);
  EXPECT_FALSE(fail);
  EXPECT_NEAR(lam, 0.25, 1e-14);
  EXPECT_NEAR(x1(1), 1, 1e-14);
  EXPECT_NEAR(xl1, 0, 1e-14);
}

TEST_F(LineSearchTest, InvalidPointsShrinkByEightTenths) {
  // invalid beyond x = 3; from lambda 1 (x = 4): 3.2, then 2.56 valid and
  // worse, then the quadratic step
  std::vector<double> tried;
  auto f = [&](Arr1<double>& x) {
    tried.push_back(x(1));
    return x(1) > 3 ? -1e36 : -(x(1) - 1) * (x(1) - 1);
  };
  Arr1<double> x0 = vec({0}), x1 = vec({4}), st = vec({4});
  double xl1 = -1e36, lam = 1, stpmax = 0;
  bool fail = true;
  line_search(f, s, 1, -1, xl1, lam, x0, x1, st, -8, fail, stpmax);
  ASSERT_GE(tried.size(), 3u);
  EXPECT_NEAR(tried[0], 3.2, 1e-12);
  EXPECT_NEAR(tried[1], 2.56, 1e-12);
  EXPECT_FALSE(fail);
  EXPECT_GT(xl1, -1);
}

TEST_F(LineSearchTest, RefusedPointIsNoGainBelowItsValue) {
  // the case above on a scale of 1e54, where every valid log L lies below
  // the value of a refused point: 3.2 is refused, not a gain on -1e54
  auto f = [](Arr1<double>& x) { return x(1) > 3 ? -1e36 : -1e54 * (x(1) - 1) * (x(1) - 1); };
  Arr1<double> x0 = vec({0}), x1 = vec({4}), st = vec({4});
  double xl1 = -1e36, lam = 1, stpmax = 0;
  bool fail = true;
  line_search(f, s, 1, -1e54, xl1, lam, x0, x1, st, -8e54, fail, stpmax);
  EXPECT_FALSE(fail);
  EXPECT_LE(x1(1), 3.0);
  EXPECT_GT(xl1, -1e54);
  EXPECT_NE(xl1, -1e36);
}

TEST_F(LineSearchTest, LongStepShortenedForCaller) {
  auto f = [](Arr1<double>& x) { return -(x(1) - 1) * (x(1) - 1); };
  Arr1<double> x0 = vec({0}), x1 = vec({5000}), st = vec({5000});
  double xl1 = f(x1), lam = 1, stpmax = 0;
  bool fail = true;
  line_search(f, s, 1, -1, xl1, lam, x0, x1, st, -10000, fail, stpmax);
  EXPECT_EQ(stpmax, 1000.0);
  EXPECT_NEAR(st(1), 1000, 1e-9);
}

TEST_F(LineSearchTest, FlatFunctionFailsInsteadOfLooping) {
  // slope 0 and equal values: the quadratic step is 0/0
  int n = 0;
  auto f = [&](Arr1<double>&) { ++n; return -1.0; };
  Arr1<double> x0 = vec({1}), x1 = vec({2}), st = vec({1});
  double xl1 = -1, lam = 1, stpmax = 0;
  bool fail = false;
  auto res = run([&] { line_search(f, s, 1, -1, xl1, lam, x0, x1, st, 0, fail, stpmax); });
  EXPECT_TRUE(fail);
  EXPECT_LE(n, 7);
  EXPECT_TRUE(res.shows("line search failed"));
}

TEST_F(LineSearchTest, StepThatIsNoNumberFailsInsteadOfShrinking) {
  // every trial point is invalid, as a step of NaN or infinity makes it:
  // shrinking the factor never gives a valid point
  for (double bad : {std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(bad);
    int n = 0;
    auto f = [&](Arr1<double>& x) { return ++n, std::isfinite(x(1)) ? -(x(1) - 1) * (x(1) - 1) : -1e36; };
    Arr1<double> x0 = vec({0}), x1 = vec({bad}), st = vec({bad});
    double xl1 = -1e36, lam = 1, stpmax = 0;
    bool fail = false;
    auto res = run([&] { line_search(f, s, 1, -1, xl1, lam, x0, x1, st, -8, fail, stpmax); });
    EXPECT_TRUE(fail);
    EXPECT_LE(n, 200);
    EXPECT_TRUE(res.shows("line search failed"));
  }
}

// ---- change norm -------------------------------------------------------------

TEST(NormParchanges, RelativeNormAndFlag) {
  double norm = 0;
  bool conv = false;
  norm_parchanges(2, vec({3, 4}), vec({3, 5}), norm, conv);
  EXPECT_NEAR(norm, std::sqrt(1.0 / 34), 1e-15);
  EXPECT_FALSE(conv);
  norm_parchanges(2, vec({1e-5, 0}), vec({1e-5, 0}), norm, conv);
  EXPECT_EQ(norm, -999);  // sum of squares not above 1e-8
  EXPECT_FALSE(conv);
  norm_parchanges(1, vec({2}), vec({2}), norm, conv);
  EXPECT_EQ(norm, 0);
  EXPECT_TRUE(conv);
  conv = true;
  norm_parchanges(1, vec({2}), vec({3}), norm, conv);
  EXPECT_TRUE(conv);  // never set back to false
}

// ---- AI files ----------------------------------------------------------------

class AvInfo : public DataTest {};

TEST_F(AvInfo, LayoutOfBothFiles) {
  estimates.nparm = 2;
  numbers.krand = 1;
  numbers.mfit = 3;
  model.rr_resteps = 1;
  derivs.der2 = vec({4.5, 0.25, -1});
  derivs.devl2 = vec({-0.5, 0.125, 2});
  estimates.para_form.alloc("pf", 0, 1, ParForm::Variance);
  estimates.para_form(1) = ParForm::Cholesky;
  estimates.logdiagonals.alloc("ld", 0, 1, 0);
  estimates.logdiagonals(0) = 1;
  estimates.index.alloc("index", 1, 3, 0, 1, 0);
  for (int k = 1; k <= 3; ++k) {
    estimates.index(k, 0) = 4 - k;
    estimates.index(k, 1) = k;
  }
  write_avinfo(-16.5);
  auto p = split_lines(slurp("AvInfoParms"));
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[0], " -16.5 2");
  EXPECT_EQ(p[1], " 1 1 4.5");
  EXPECT_EQ(p[2], " 1 2 0.25");
  EXPECT_EQ(p[3], " 2 2 -1");
  EXPECT_EQ(p[4], " ");
  EXPECT_EQ(p[5], "Variance T  3  2  1");
  EXPECT_EQ(p[6], "Cholesky F  1  2  3");
  auto c = split_lines(slurp("AvInfoCovs"));
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], " -16.5");
  EXPECT_EQ(c[1], " 1 1 0.5");
  EXPECT_EQ(c[3], " 2 2 -2");  // written as computed, no repair

  // beside a best point file: "AvInfoParms" ends with the stamp of its
  // point, past the forms; "AvInfoCovs" keeps its layout
  write_file("BestPoint", " -16.5 2 0\n 2 0.5 3\n 1\n");
  std::uint64_t sum = 0;
  ASSERT_TRUE(bestpoint_checksum("BestPoint", sum));
  write_avinfo(-16.5);
  auto ps = split_lines(slurp("AvInfoParms"));
  ASSERT_EQ(ps.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(ps.begin(), ps.begin() + 7), p);
  EXPECT_EQ(ps[7], point_stamp(sum));
  EXPECT_EQ(split_lines(slurp("AvInfoCovs")), c);
}

TEST_F(AvInfo, PivotOrderRunsOverFortyToALine) {
  estimates.nparm = 1;
  numbers.krand = 0;
  numbers.mfit = 3;
  model.rr_resteps = 15;  // 45 values
  derivs.der2 = vec({1});
  derivs.devl2 = vec({-1});
  estimates.para_form.alloc("pf", 0, 0, ParForm::Cholesky);
  estimates.logdiagonals.alloc("ld", 0, 0, 0);
  estimates.index.alloc("index", 1, 45, 0, 0, 7);
  options.principal = true;
  std::remove("AvInfoCovs");
  write_avinfo(1.0);
  auto p = split_lines(slurp("AvInfoParms"));
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[3].size(), 10u + 40 * 3);
  EXPECT_EQ(p[4], "  7  7  7  7  7");
  EXPECT_FALSE(std::filesystem::exists("AvInfoCovs"));  // reduced rank: not written here
}

TEST_F(AvInfo, RunKilledWhileWritingLeavesThePreviousFiles) {
  // order 20: short elements in "AvInfoCovs" (written first), long ones in
  // "AvInfoParms", so that a size limit can end the run inside either file
  const int n = 20, nn = n * (n + 1) / 2;
  estimates.nparm = n;
  numbers.krand = 0;
  numbers.mfit = 1;
  model.rr_resteps = 1;
  derivs.der2.alloc("der2", 1, nn, 1.0);
  derivs.devl2.alloc("devl2", 1, nn, -1.0);
  for (int k = 1; k <= nn; ++k) derivs.der2(k) = k + 1.0 / 3.0;
  estimates.para_form.alloc("pf", 0, 0, ParForm::Cholesky);
  estimates.logdiagonals.alloc("ld", 0, 0, 0);
  estimates.index.alloc("index", 1, 1, 0, 0, 1);
  write_avinfo(-16.5);
  const std::string parms = slurp("AvInfoParms"), covs = slurp("AvInfoCovs");
  ASSERT_LT(covs.size() + 500, parms.size());
  ASSERT_GT(covs.size(), 500u);

  struct Case {
    rlim_t limit;
    bool covs_written;  // the first file was complete before the end
  };
  for (const Case& c : {Case{500, false}, Case{(parms.size() + covs.size()) / 2, true}}) {
    SCOPED_TRACE(c.limit);
    write_file("AvInfoParms", "old parms\n");
    write_file("AvInfoCovs", "old covs\n");
    EXPECT_EQ(testing::killed_while_writing([] { write_avinfo(-16.5); }, c.limit), SIGXFSZ);
    EXPECT_EQ(slurp("AvInfoCovs"), c.covs_written ? covs : "old covs\n");
    EXPECT_EQ(slurp("AvInfoParms"), "old parms\n");
    std::remove("AvInfoParms.part");
    std::remove("AvInfoCovs.part");
  }
}

// ---- the loop on the one-way classification ------------------------------------

// Four groups of three records: within SS 26 on 8 df, between SS 62.25 on
// 3 df.  -2 log L = 8 ln se + 26/se + 3 ln l + 62.25/l + ln 12 with
// l = se + 3 sa; REML estimates se = 3.25, sa = (20.75 - 3.25)/3.
struct OneWay {
  static double m2logl(double se, double sa) {
    const double l = se + 3 * sa;
    return 8 * std::log(se) + 26 / se + 3 * std::log(l) + 62.25 / l + std::log(12.0);
  }
};

class AiremlLoop : public DataTest {
 protected:
  int nevals = 0;
  double f2 = 1;  // the records in other units: every sum of squares times f2
  // The AI matrix times this: one that is not the Hessian at the maximum,
  // as in most models, makes the iterates converge linearly.
  double ai_off = 1;
  AiremlHooks hooks() {
    AiremlHooks h;
    h.loglike = [this](Arr1<double>& p, LoglikeMode) {
      ++nevals;
      const double se = p(1) * p(1) / f2, sa = p(2) * p(2) / f2;
      if (!(se > 0 && sa > 0)) return -1e36;
      const double x = -0.5 * (OneWay::m2logl(se, sa) + 11 * std::log(f2));
      if (!estimates.has_best || x > estimates.xbest) {
        estimates.xbest = x;
        estimates.has_best = true;
        for (int i = 1; i <= 2; ++i) estimates.parbest(i) = p(i);
      }
      return x;
    };
    h.derivatives = [this] {
      // covariance scale at the point evaluated last (the current parvec)
      const double se = std::pow(estimates.parvec(1), 2), sa = std::pow(estimates.parvec(2), 2);
      const double l = se + 3 * sa;
      const double dl = 3 / l - 62.25 * f2 / (l * l);
      const double de = 8 / se - 26 * f2 / (se * se) + dl;  // d(-2 log L)/d se
      const double da = 3 * dl;
      derivs.devl1(1) = -0.5 * de;
      derivs.devl1(2) = -0.5 * da;
      const double b = 62.25 * f2 / (l * l * l);
      derivs.dypy2(1) = 26 * f2 / (se * se * se) + b;
      derivs.dypy2(2) = 3 * b;
      derivs.dypy2(3) = 9 * b;
      for (int k = 1; k <= 3; ++k) {
        derivs.dypy2(k) *= ai_off;
        derivs.devl2(k) = -0.5 * derivs.dypy2(k);
      }
    };
    h.print_iterate = [](int it, double x, double, double, double, double) {
      std::ofstream("Iterates", std::ios::app) << "AI " << it << " " << x << "\n";
    };
    return h;
  }
  void SetUp() override {
    DataTest::SetUp();
    numbers.zero = 1e-8;
    numbers.eigzer = 1e-6;
    numbers.small = 1e-4;
    numbers.krand = 1;
    numbers.mfit = 1;
    numbers.mxobs.alloc("mxobs", 1, 1, 1);
    model.kkfit.alloc("kkfit", 0, 1, 1);
    model.krfit.alloc("krfit", 0, 1, 1);
    model.diagonal.alloc("diagonal", 0, 1, 0);
    model.rr_resteps = 1;
    residualvars.peq_model = false;
    auto& es = estimates;
    es.nparm = 2;
    es.para_form.alloc("pf", 0, 1, ParForm::Variance);
    es.logdiagonals.alloc("ld", 0, 1, 0);
    es.change2logs.alloc("c2l", 0, 1, 0);
    es.index.alloc("index", 1, 1, 0, 1, 1);
    es.iparnos.alloc("iparnos", 1, 4, 1, 2, 1);
    es.iparnos(1, 1) = 0;
    es.jp_mfit = 1;
    es.jp_nmat = 2;
    es.jp_steps = 1;
    es.jparnos.alloc("jparnos", 1, 2, 1);
    es.jparnos(1) = 1;
    es.jparnos(2) = 2;
    es.parvec = vec({2.0, std::sqrt(2.0)});  // se = 4, sa = 2 as factor elements
    es.parbest = vec({0, 0});
    es.parnew = vec({0, 0});
    es.parlogs.alloc("parlogs", 1, 2, 0);
    es.covvec = vec({0, 0});
    es.has_best = false;
    auto& d = derivs;
    for (auto* a : {&d.devl1, &d.der1, &d.newtsteps, &d.grad, &d.devc}) a->alloc("d1", 1, 2, 0.0);
    for (auto* a : {&d.devl2, &d.dypy2, &d.der2, &d.der22, &d.hess}) a->alloc("d2", 1, 3, 0.0);
    d.fixpar.alloc("fixpar", 1, 2, 0);
    d.fixpos.alloc("fixpos", 1, 2, 0);
    d.vixpos.alloc("vixpos", 1, 2, 0);
    options.reconstruct = false;
    options.strict_ai = true;
    maximise.cchanges.fill(0.0);
    aireml_terms = AiremlTerms{};
  }
};

TEST_F(AiremlLoop, ConvergesToRemlEstimates) {
  std::remove("Iterates");
  AiremlHooks h = hooks();
  int ncall = 0;
  double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
  EXPECT_NEAR(xstart, -16.604008, 1e-6);
  auto res = run([&] { ai_reml(20, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_TRUE(maximise.converged);
  EXPECT_NEAR(estimates.xbest, -16.005893, 1e-6);
  EXPECT_NEAR(std::pow(estimates.parvec(1), 2), 3.25, 3.25 * 1e-4);
  EXPECT_NEAR(std::pow(estimates.parvec(2), 2), 17.5 / 3, 1e-3);
  EXPECT_GT(ncall, 1);
  const std::string it = slurp("Iterates");
  EXPECT_EQ(it.rfind("AI 0 ", 0), 0u);  // iterate 0 first
  EXPECT_NE(it.find("*** AIREML has converged"), std::string::npos);
  // AI files of the last accepted iterate, close to the maximum
  auto c = split_lines(slurp("AvInfoCovs"));
  ASSERT_EQ(c.size(), 4u);
  auto third = [](const std::string& l) {
    std::istringstream in(l);
    double a, b, v;
    in >> a >> b >> v;
    return v;
  };
  const double b = 62.25 / std::pow(20.75, 3);
  EXPECT_NEAR(third(c[1]), 0.5 * (26 / std::pow(3.25, 3) + b), 2e-3);  // 0.382182
  EXPECT_NEAR(third(c[2]), 1.5 * b, 1e-4);                            // 0.0104514
  EXPECT_NEAR(third(c[3]), 4.5 * b, 3e-4);                            // 0.0313543
  auto p = split_lines(slurp("AvInfoParms"));
  ASSERT_GE(p.size(), 6u);
  EXPECT_NEAR(third(p[1]), 4.968367, 0.02);
  EXPECT_NEAR(third(p[3]), 0.731601, 0.01);
  EXPECT_EQ(p[5], "Variance F  1");
  // the run leaves the best point; the record of the last iterates is filled
  EXPECT_EQ(estimates.parvec(1), estimates.parbest(1));
  EXPECT_GT(maximise.cchanges(3, 1), -1e-12);
}

// A tight log L criterion is met, not cut short by the gradient limit:
// with an AI matrix half as large again as the Hessian the iterates gain a
// factor 3 each, and the gradient limit alone would stop them some 1e-5
// short.  The one-way data as recorded and times 1000 (carried, as the
// program does, on the power of two nearest to each starting standard
// deviation, so the internal problem is the recorded one times 1000/2048)
// both reach the closed-form estimates, in the same number of iterates +-1.
TEST_F(AiremlLoop, TightCriterionMetInAnyUnits) {
  int iterates[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const double f = k == 0 ? 1 : 1000;
    SCOPED_TRACE(f);
    SetUp();  // a fresh state for each run
    maximise.aiconv_like = 1e-12;
    ai_off = 1.5;
    f2 = f * f;
    estimates.parvec = vec({2.0 * f, std::sqrt(2.0) * f});
    estimates.unitsc.alloc("unitsc", 1, 1, 0, 1, 1.0);
    estimates.unitsc(1, 0) = unit_of(estimates.parvec(1));
    estimates.unitsc(1, 1) = unit_of(estimates.parvec(2));
    std::remove("Iterates");
    AiremlHooks h = hooks();
    int ncall = 0;
    double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
    auto res = run([&] { ai_reml(50, ncall, xstart, h); });
    ASSERT_FALSE(res.stopped) << res.screen;
    EXPECT_TRUE(maximise.converged);
    EXPECT_NEAR(std::pow(estimates.parvec(1), 2) / f2, 3.25, 3.25 * 1e-6);
    EXPECT_NEAR(std::pow(estimates.parvec(2), 2) / f2, 17.5 / 3, 17.5 / 3 * 1e-6);
    EXPECT_NEAR(estimates.xbest + 5.5 * std::log(f2), -16.005893, 1e-6);
    iterates[k] = ncall;
  }
  EXPECT_GT(estimates.unitsc(1, 0), 1.0);
  EXPECT_LE(std::abs(iterates[0] - iterates[1]), 1);
}

// An AI matrix about half the Hessian (0.52 of it) sends each full step
// almost as far past the top of its line as it started before it: a step
// gains some 8% of its promise, so that a gain below the criterion still
// leaves about half a promise of up to 6e-3 there, and the run said
// "converged" short of the maximum by more than the criterion.  Before it
// says so, the top of the parabola along the step (its middle) is
// evaluated, and the run goes on from there to the maximum.
TEST_F(AiremlLoop, AFullStepPastTheTopOfItsLineIsNoConvergence) {
  std::remove("Iterates");
  maximise.aiconv_like = 5e-4;
  ai_off = 0.52;
  AiremlHooks h = hooks();
  int ncall = 0;
  double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
  auto res = run([&] { ai_reml(50, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  const std::string it = slurp("Iterates");
  EXPECT_NE(it.find("overshot the top of its line"), std::string::npos) << it;
  EXPECT_TRUE(maximise.converged) << it;
  EXPECT_LT(-16.005893 - estimates.xbest, maximise.aiconv_like) << it;
}

// A parameter the hold hook holds at the second iterate's point (moved to
// sa = 2, as a covariance set to zero, and evaluated there anew) stays
// exactly there: it leaves the step, and its gradient, not 0 at the
// restricted maximum, neither the gradient norm nor the promised gain,
// so the run converges, at the maximum over se alone (where the
// derivative of -2 log L in se, 8/se - 26/se^2 + 3/l - 62.25/l^2 with
// l = se + 6, is 0; found here by bisection).
TEST_F(AiremlLoop, AParameterHeldOnTheWayStaysAndLetsTheRunConverge) {
  std::remove("Iterates");
  estimates.notfixed.alloc("notfixed", 1, 2, 1);
  AiremlHooks h = hooks();
  int calls = 0, held_at = 0;
  h.hold = [&](double& x, int iterate) {
    ++calls;
    if (iterate != 2) return false;
    held_at = iterate;
    estimates.notfixed(2) = 0;
    estimates.parvec(2) = std::sqrt(2.0);
    estimates.has_best = false;  // the held point becomes the best
    x = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
    return true;
  };
  int ncall = 0;
  estimates.parvec = vec({1.5, std::sqrt(5.0)});
  double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
  auto res = run([&] { ai_reml(30, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_EQ(held_at, 2);
  EXPECT_GT(calls, 2);
  EXPECT_TRUE(maximise.converged);
  EXPECT_EQ(estimates.parvec(2), std::sqrt(2.0));
  auto slope = [](double se) {
    const double l = se + 6;
    return 8 / se - 26 / (se * se) + 3 / l - 62.25 / (l * l);
  };
  double lo = 1, hi = 10;
  for (int k = 0; k < 100; ++k) (slope(0.5 * (lo + hi)) < 0 ? lo : hi) = 0.5 * (lo + hi);
  EXPECT_NEAR(std::pow(estimates.parvec(1), 2), lo, 1e-3 * lo);
  EXPECT_NEAR(estimates.xbest, -0.5 * OneWay::m2logl(lo, 2.0), maximise.aiconv_like);
  // the held parameter's own gradient is far from 0 there
  EXPECT_GT(std::fabs(derivs.der1(2)), 0.01);
}

// The change an iterate reports runs from the log L of the line before,
// also where the point was moved between them (here the hold of the
// second iterate, which moves sa to 2 and evaluates it anew, as the
// rebuild of a restart or a switch to log diagonals may): the changes add
// up to the log L of the lines, the first from the start.
TEST_F(AiremlLoop, TheChangeOfAnIterateRunsFromTheLineBefore) {
  estimates.notfixed.alloc("notfixed", 1, 2, 1);
  AiremlHooks h = hooks();
  std::vector<std::pair<double, double>> lines;  // log L and the one its change runs from
  h.print_iterate = [&](int, double x, double xp, double, double, double) { lines.emplace_back(x, xp); };
  double moved_from = 0, moved_to = 0;
  h.hold = [&](double& x, int iterate) {
    if (iterate != 2) return false;
    moved_from = x;
    estimates.notfixed(2) = 0;
    estimates.parvec(2) = std::sqrt(2.0);
    estimates.has_best = false;
    x = moved_to = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
    return true;
  };
  int ncall = 0;
  estimates.parvec = vec({1.5, std::sqrt(5.0)});
  double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
  const double start = xstart;
  auto res = run([&] { ai_reml(30, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_GT(std::fabs(moved_to - moved_from), 0.01);  // the hold moved log L
  EXPECT_EQ(lines[0].first, start);
  EXPECT_EQ(lines[0].second, start);
  for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(lines[k].second, lines[k - 1].first) << "iterate " << k;
}

TEST_F(AiremlLoop, NoIterateLeavesBestPointAndMaxLine) {
  std::remove("Iterates");
  AiremlHooks h = hooks();
  int ncall = 3;  // an earlier algorithm reported: no iterate 0 line
  double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
  auto res = run([&] { ai_reml(0, ncall, xstart, h); });
  EXPECT_EQ(ncall, 3);
  const std::string it = slurp("Iterates");
  EXPECT_EQ(it.find("AI 0"), std::string::npos);
  EXPECT_NE(it.find("Max. no. of iterates reached - not converged !"), std::string::npos);
  EXPECT_TRUE(res.shows("*** AIREML : No convergence"));
}

TEST_F(AiremlLoop, FailedLineSearchSaysCouldNotLocate) {
  // every trial point one unit worse than the current one: no factor
  // meets the sufficient decrease and the search fails
  std::remove("Iterates");
  AiremlHooks h = hooks();
  auto inner = h.loglike;
  int ncall = 0;
  double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
  int trials = 0;
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
    if (der == LoglikeMode::Plain) {
      ++trials;
      return xstart - 1;
    }
    return inner(p, der);
  };
  auto res = run([&] { ai_reml(1, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_FALSE(maximise.converged);
  const std::string it = slurp("Iterates");
  EXPECT_NE(it.find("Could not locate better point - not converged !"), std::string::npos);
  EXPECT_EQ(it.find("Max. no. of iterates"), std::string::npos);
  EXPECT_TRUE(res.shows("line search failed"));
  EXPECT_TRUE(res.shows("*** AIREML : No convergence"));
  EXPECT_LE(trials, 8);
}

// A run after which the driver falls back to EM rounds says so, in
// "Iterates" and on the screen, and none of the lines of a run that ends
// unconverged: the estimation goes on.
TEST_F(AiremlLoop, FallBackIsAnnouncedNotTheEnd) {
  std::remove("Iterates");
  AiremlHooks h = hooks();
  h.fallback = "3 EM rounds, then AI-REML again";
  auto inner = h.loglike;
  int ncall = 0;
  double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) { return der == LoglikeMode::Plain ? xstart - 1 : inner(p, der); };
  auto res = run([&] { ai_reml(1, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_FALSE(maximise.converged);
  const std::string line =
      "*** AI-REML not converged (could not locate better point) - falls back to 3 EM rounds, then AI-REML again";
  EXPECT_TRUE(res.shows(line)) << res.screen;
  EXPECT_FALSE(res.shows("No convergence")) << res.screen;
  const std::string it = slurp("Iterates");
  EXPECT_NE(it.find(line), std::string::npos) << it;
  EXPECT_EQ(it.find("not converged !"), std::string::npos) << it;
}

TEST_F(AiremlLoop, StepFromTheTopIsNotSearchedAgain) {
  // at the REML estimates the Newton step predicts almost no gain; a
  // proposal that does not beat the point (rounding, in real runs) ends
  // the run converged with no line search: one evaluation, the proposal
  std::remove("Iterates");
  estimates.parvec = vec({std::sqrt(3.25), std::sqrt(17.5 / 3)});
  AiremlHooks h = hooks();
  auto inner = h.loglike;
  int ncall = 0;
  double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
  int trials = 0;
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
    if (der == LoglikeMode::Plain) {
      ++trials;
      return xstart - 1e-9;
    }
    return inner(p, der);
  };
  auto res = run([&] { ai_reml(10, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_TRUE(maximise.converged);
  EXPECT_EQ(trials, 1);
  EXPECT_FALSE(res.shows("line search failed"));
  const std::string it = slurp("Iterates");
  EXPECT_NE(it.find("*** AIREML has converged"), std::string::npos);
  EXPECT_TRUE(it.find("Predicted gain in log L") != std::string::npos ||
              it.find("Norm of gradient vector") != std::string::npos);
  EXPECT_EQ(it.find("not converged"), std::string::npos);
}

// A log L far below the value of a refused point: the one-way data's
// times 1e53 (near -1.7e54, as a penalised log L is at a start far off;
// the derivatives as they are, so that the steps are those of the data),
// every point with se below 3.5 refused (-1e36), the maximum (se = 3.25)
// beyond.  The Newton step toward it is refused, no gain however far
// below -1e36 the current point lies: the iterate searches back along it
// and goes on from a valid point, and no derivatives are formed at a
// refused one (once accepted as a gain, it stopped the run there).
TEST_F(AiremlLoop, RefusedProposalIsNoGainWhereLogLLiesBelowItsValue) {
  constexpr double kScale = 1e53;
  AiremlHooks base = hooks();
  AiremlHooks h = base;
  bool at_refused = false;
  h.loglike = [&](Arr1<double>& p, LoglikeMode) {
    const double se = p(1) * p(1), sa = p(2) * p(2);
    if (!(se >= 3.5 && sa > 0)) return -1e36;
    const double x = -0.5 * kScale * OneWay::m2logl(se, sa);
    if (!estimates.has_best || x > estimates.xbest) {
      estimates.xbest = x;
      estimates.has_best = true;
      for (int i = 1; i <= 2; ++i) estimates.parbest(i) = p(i);
    }
    return x;
  };
  h.derivatives = [&] {
    if (std::pow(estimates.parvec(1), 2) < 3.5) at_refused = true;
    base.derivatives();
  };
  // no best point yet, at any value of log L
  estimates.has_best = false;
  int ncall = 0;
  double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
  ASSERT_LT(xstart, -1e36);
  auto res = run([&] { ai_reml(10, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_FALSE(at_refused);
  EXPECT_GT(ncall, 0);
  EXPECT_GT(estimates.xbest, xstart);
  EXPECT_GE(std::pow(estimates.parvec(1), 2), 3.5);
  EXPECT_EQ(estimates.parvec(1), estimates.parbest(1));
}

// Far from the estimates, a surface on which log L rises along the Newton
// step only within 1e-6 of the point: the line search cuts the step to a
// millionth, and the gain, far below the criterion, comes from the cut,
// not from the top (the step promised over 0.1).  The run says it stalled,
// with the norm and the decrement, and what to try; it is not converged.
TEST_F(AiremlLoop, StepCutToNothingIsAStallNotConvergence) {
  std::remove("Iterates");
  AiremlHooks h = hooks();
  auto inner = h.loglike;
  int ncall = 0;
  double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
    if (der != LoglikeMode::Plain) return inner(p, der);
    const double dist = std::hypot(p(1) - estimates.parvec(1), p(2) - estimates.parvec(2));
    return dist < 1e-6 ? inner(p, der) : estimates.xbest - 1;
  };
  auto res = run([&] { ai_reml(10, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_FALSE(maximise.converged);
  EXPECT_EQ(ncall, 1);  // the first iterate stalls: the run ends there
  EXPECT_LT(aireml_terms.alpha, 0.1);
  EXPECT_GT(-0.5 * aireml_terms.slope, 0.1);
  const std::string it = slurp("Iterates");
  EXPECT_EQ(it.find("has converged"), std::string::npos) << it;
  EXPECT_NE(it.find("AI-REML stalled: the line search cut the step to"), std::string::npos) << it;
  EXPECT_NE(it.find("of the Newton step - not converged !"), std::string::npos) << it;
  EXPECT_NE(it.find("Norm of gradient vector ="), std::string::npos) << it;
  EXPECT_NE(it.find("Newton decrement ="), std::string::npos) << it;
  EXPECT_NE(it.find("try EM rounds first (--emai) or starting values nearer the estimates"), std::string::npos);
  EXPECT_TRUE(res.shows("*** AIREML : No convergence"));
  EXPECT_TRUE(res.shows("AI-REML stalled"));
  // the record of the last iterate shows the promise, and the best point stays
  EXPECT_GT(maximise.cchanges(3, 1), 0.0);
  EXPECT_LT(maximise.cchanges(3, 1), maximise.aiconv_like);
  EXPECT_EQ(estimates.parvec(1), estimates.parbest(1));
}

// An iterate that gained less than the criterion: converged from a full
// step, or where the model left less than the criterion to gain (or less
// than log L resolves, 1e-11 of its size: seen, a three-trait run at a
// criterion of 1e-12 whose Newton step promised 2e-12 at a log L of 236,
// where one BLAS kernel's rounding made the line search cut the step);
// from a step the line search cut to a tenth or less, with more left,
// stalled; cut less, or shortened by the bound, not converged, the run
// goes on; and never converged on a promise below 0 (seen: a step under
// the bound of RPTCOV INDESCR that promised -32.3, 7.4 below the
// maximum).  The first cut of the line search is bounded below by a tenth
// of the step, so a cut to exactly a tenth is the commonest: seen
// "converged" there 0.019 below a maximum at a singular genetic matrix,
// with a decrement of 0.042.
// A covariance set to zero leaves log L as it was when the two values
// differ by its rounding only: 1e-9 of its size, never more than a tenth
// of the criterion, never less than ten times what log L resolves (1e-11
// of its size), so that a held point is none the search would tell apart.
TEST(AiHolds, LogLUnchangedWithinRoundingAndBelowTheCriterion) {
  using aiholds_detail::unchanged_logl;
  const struct {
    double x0, dx, crit;
    bool same;
  } rows[] = {
      {-142.83, 1e-10, 5e-4, true},   // a few hundred: 1.4e-7
      {-142.83, -1e-7, 5e-4, true},
      {-142.83, 1e-6, 5e-4, false},
      {-0.5, 5e-10, 5e-4, true},     // below 1: as at 1
      {-0.5, 2e-9, 5e-4, false},
      {-1e6, 5e-5, 5e-4, true},      // large: the rounding, 1e-4
      {-1e6, -2e-4, 5e-4, false},
      {-1e5, 3e-5, 1e-4, false},     // a tenth of a tight criterion, 1e-5
  };
  for (const auto& r : rows) EXPECT_EQ(unchanged_logl(r.x0, r.x0 + r.dx, r.crit), r.same) << r.x0 << " " << r.dx;
}

TEST(AiremlSmallGain, ConvergedOnlyFromAFullStepOrWhereLittleIsLeft) {
  using aireml_detail::SmallGain;
  const struct {
    double crit, change, alpha, share, left, xlike;
    SmallGain judged;
  } rows[] = {
      {5e-4, 1e-5, 1e-5, 1, 15.9, -665.5, SmallGain::Stalled},      // a far start: cut to nothing
      {5e-4, 1.49e-4, 0.1, 1, 0.042, -509.8, SmallGain::Stalled},   // cut to a tenth exactly
      {5e-4, 4.3e-4, 0.128, 1, 0.0796, -331.3, SmallGain::GoOn},    // cut less: the next iterate
      {5e-4, 1e-5, 0.5, 1, 15.9, -665.5, SmallGain::GoOn},
      {5e-4, 4e-4, 1, 1, 1e-3, -665.5, SmallGain::Converged},       // a full step
      {5e-4, 1e-6, 1, 1, 4e-4, -665.5, SmallGain::Converged},       // a promise below the criterion
      {5e-4, 1e-5, 1, 1, 15.9, -665.5, SmallGain::GoOn},            // a full step far off its model
      {5e-4, 1.2e-5, 1, 1, 0.123, -3566.9, SmallGain::GoOn},        // (shift 1,300, 3,100 below the maximum)
      {5e-4, 3.3e-4, 1, 1, 9e-4, -4279.0, SmallGain::Converged},    // a third of the promise: as modelled
      {5e-4, 2.7e-4, 1, 1, 1.2e-3, -158.0, SmallGain::Converged},   // on the boundary: a quarter of it
      {5e-4, 2.4e-4, 1, 1, 3.8e-3, -766.1, SmallGain::Converged},   // and a sixteenth
      {5e-4, 4e-5, 1, 1, 4.1e-3, -766.1, SmallGain::GoOn},          // less than a hundredth
      {5e-4, 2e-4, 1, 2e-3, 0.1, -1061.3, SmallGain::GoOn},        // shortened by the bound
      {5e-4, 2e-4, 0.05, 2e-3, 0.1, -1061.3, SmallGain::Stalled},  // and cut by the line search
      {5e-4, 2e-4, 1, 2e-3, 1e-4, -1061.3, SmallGain::Converged},  // where the model leaves little
      {5e-4, 1e-3, 1e-5, 1, 15.9, -665.5, SmallGain::GoOn},         // it gained the criterion
      {5e-4, 1e-5, 1e-5, 1, 1e-4, -665.5, SmallGain::Converged},    // it left less than the criterion
      {5e-4, 0.0, 1, 1, -32.3, -1201.7, SmallGain::GoOn},           // a promise below 0
      {5e-4, 1e-5, 0.3, 1, -1e-3, -1201.7, SmallGain::GoOn},
      {1e-12, 0.0, 0.023, 1, 2e-12, 236.07, SmallGain::Converged},  // within rounding of log L
      {1e-12, 0.0, 0.023, 1, 1e-8, 236.07, SmallGain::Stalled},     // beyond it
      {1e-12, 0.0, 0.023, 1, 5e-11, 0.01, SmallGain::Stalled},      // a log L below 1 is taken as 1
      {1e-12, 0.0, 0.023, 1, 5e-12, 0.01, SmallGain::Converged},
      {5e-4, 1e-5, 1e-5, 1, 8e-4, -1e8, SmallGain::Converged},      // rounding of a large log L above the criterion
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.crit << " " << r.alpha << " " << r.share << " " << r.left << " " << r.xlike);
    maximise.aiconv_like = r.crit;
    EXPECT_EQ(aireml_detail::small_gain(r.change, r.alpha, r.share, r.left, r.xlike), r.judged);
  }
  // A full step of an AI matrix shifted beyond kDubiousShift (a residual
  // class started at 1e10: shift 7800, a gain of 4e-4 where 0.775 was
  // promised) is no convergence; where it leaves little it still is.
  EXPECT_EQ(aireml_detail::small_gain(3.95e-4, 1, 1, 0.775, -984.8, true), SmallGain::GoOn);
  EXPECT_EQ(aireml_detail::small_gain(3.95e-4, 1, 1, 1e-4, -984.8, true), SmallGain::Converged);
  // A step such a shift left nothing of (shift 8e16, log L changed by one
  // rounding unit): its promise tells nothing either.
  EXPECT_EQ(aireml_detail::small_gain(5.7e-14, 1, 1, 2e-16, -239.6, true), SmallGain::GoOn);
  EXPECT_EQ(aireml_detail::small_gain(5.7e-14, 1, 1, 2e-16, -239.6, false), SmallGain::Converged);
  maximise.aiconv_like = 0.0005;
}

// The line search cuts the step to exactly a tenth (its first cut, bounded
// below there, where the full step lost far more than the step promised),
// and the point there gains 1e-4: a stall, not convergence, with the share
// in the line that says so.
TEST_F(AiremlLoop, StepCutToATenthIsAStall) {
  std::remove("Iterates");
  AiremlHooks h = hooks();
  auto inner = h.loglike;
  int ncall = 0;
  double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
  const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
    if (der != LoglikeMode::Plain) return inner(p, der);
    const double share = std::hypot(p(1) - start[0], p(2) - start[1]) /
                         std::hypot(derivs.newtsteps(1), derivs.newtsteps(2));
    if (std::fabs(share - 1.0) < 1e-9) return xstart - 10.0;
    if (std::fabs(share - 0.1) < 1e-9) {
      const double x = xstart + 1e-4;
      if (!estimates.has_best || x > estimates.xbest) {
        estimates.xbest = x;
        estimates.has_best = true;
        for (int i = 1; i <= 2; ++i) estimates.parbest(i) = p(i);
      }
      return x;
    }
    return xstart - 10.0;
  };
  auto res = run([&] { ai_reml(10, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_FALSE(maximise.converged);
  EXPECT_EQ(ncall, 1);
  EXPECT_DOUBLE_EQ(aireml_terms.alpha, 0.1);
  EXPECT_GT(-0.5 * aireml_terms.slope, maximise.aiconv_like);
  const std::string it = slurp("Iterates");
  EXPECT_EQ(it.find("has converged"), std::string::npos) << it;
  EXPECT_NE(it.find("AI-REML stalled: the line search cut the step to 0.1 of the Newton step - not converged !"),
            std::string::npos)
      << it;
  EXPECT_TRUE(res.shows("*** AIREML : No convergence"));
}

// A crawl: the line search cuts the step to a tenth or less and the point
// gains less than a tenth of what the full step promised (seen: 0.0051,
// 0.0064, 0.0100 of the Newton step gaining 0.10 to 0.25 of the 20
// promised, 20 below the maximum after the count of iterates).  A cut to
// a tenth on a quadratic gains 0.19 of the promise; a full step, or a
// promise below 0, is none.
TEST(AiremlCrawl, CutStepsThatGainLittleOfTheirPromise) {
  const struct {
    double change, alpha, left;
    bool crawls;
  } rows[] = {
      {0.1046, 0.0051, 20.08, true},
      {0.2461, 0.0100, 20.26, true},
      {3.8, 0.1, 20.0, false},     // a tenth that gains as the model says
      {1.0, 0.2, 20.0, false},     // cut to a fifth
      {0.5, 1.0, 20.0, false},     // a full step
      {1e-3, 0.01, -5.0, false},   // a promise below 0 tells nothing
  };
  for (const auto& r : rows)
    EXPECT_EQ(aireml_detail::crawling(r.change, r.alpha, r.left), r.crawls) << r.change << " " << r.alpha << " " << r.left;
  // nor an iterate whose step factor and gain both more than double those
  // of the one before while its promise falls: its steps lengthen (8.3, 22
  // and 118 from a start 30 times the estimates, 6 iterates from the
  // maximum); a creep's steps and gains go up and down, its promise stays
  const struct {
    double change, alpha, left, before_change, before_alpha, before_left;
    bool crawls;
  } after[] = {
      {22.36, 0.0100, 3295, 8.288, 0.0025, 4923, false},
      {117.6, 0.0340, 1314, 22.36, 0.0100, 3295, false},
      {0.2461, 0.0100, 20.26, 0.1046, 0.0051, 20.08, true},  // the step not quite doubled
      {129.1, 0.0281, 2801, 247.5, 0.0084, 3000, true},      // the gain fell
      {0.0017, 0.1000, 0.0592, 0.0071, 0.1000, 0.06, true},
      {0.2718, 0.0180, 5.972, 0.0965, 0.0059, 6.169, true},  // the promise stayed
  };
  for (const auto& r : after)
    EXPECT_EQ(aireml_detail::crawling(r.change, r.alpha, r.left, r.before_change, r.before_alpha, r.before_left),
              r.crawls)
        << r.change << " " << r.before_change;
}

// A creep: steps taken in full that gain less than a quarter of what they
// promised while the promise stays (from a residual variance started at
// 1e200: gains of 0.019 of a promise of 0.155, the AI matrix shifted by
// 1,100).  A full step that gains most of its promise, or whose promise
// falls with what is left to gain, converges; a cut step is a crawl's.
TEST(AiremlCrawl, FullStepsThatGainLittleOfAPromiseThatStays) {
  const struct {
    double change, alpha, left, before_left;
    bool creeps;
  } rows[] = {
      {0.01909, 1.0, 0.1547, 0.1547, true},
      {142.9, 1.0, 2970, 2610, true},      // the promise rose
      {0.01946, 1.0, 0.1547, 3259, false},  // the promise fell to a twentieth
      {0.05, 1.0, 0.1547, 0.1547, false},   // a third of the promise
      {0.01909, 0.5, 0.1547, 0.1547, false},
      {0.01909, 1.0, -0.1547, -0.1547, false},  // a promise below 0 tells nothing
      {0.13, 1.0, 2.422, 20.0, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(aireml_detail::creeping(r.change, r.alpha, r.left, r.before_left), r.creeps)
        << r.change << " " << r.alpha << " " << r.left << " " << r.before_left;
  EXPECT_FALSE(aireml_detail::creeping(0.01909, 1.0, 0.1547));  // nothing before it
}

// The iterates of runs in turn (gain, step factor, promise): a crawl whose
// third step rises from the dip of its second, yet stays within twice the
// first's, is a stall (a penalised B-spline covariable, tests/cases/
// rr_psp_covfile, whose fall-back then converged; judged against the
// iterate before alone, it crept on to its count of iterates; and the
// continuation of 9.6 from a stalled point); steps that lengthen iterate
// after iterate are none (from 30 times the starts of a reduced-rank
// random regression, the maximum 6 iterates on), but not steps that
// lengthen while their promise stays (residual classes from 30 times their
// starts, whose fall-back from the third converged; crept on, the run
// spent its count of iterates 6.6 below the maximum).
TEST(AiremlCrawl, ACrawlIsJudgedByItsLargestStep) {
  struct Iterate {
    double change, alpha, left;
  };
  const struct {
    const char* what;
    std::vector<Iterate> run;
    int stalls_at;  // 0: none
  } runs[] = {
      {"psp", {{0.7239, 0.0091, 83.78}, {0.05926, 0.0007, 82.36}, {0.5479, 0.0141, 18.68}}, 3},
      {"9.6 -c", {{1.451, 0.1, 8.274}, {0.2793, 0.0276, 6.416}, {0.1338, 0.0130, 6.235}, {0.3041, 0.0392, 6.046}}, 4},
      {"PC x30",
       {{99.32, 0.1283, 1502}, {8.288, 0.0025, 4923}, {22.36, 0.0100, 3295}, {117.6, 0.0340, 1314},
        {30.39, 0.1251, 183.0}},
       0},
      {"resclass x30",
       {{49.63, 1.0, 101.1}, {0.09651, 0.0059, 6.169}, {0.06384, 0.0047, 6.037}, {0.2718, 0.0180, 5.972}}, 4},
      // full steps: a creep from a residual variance at 1e200 stalls at its
      // third (the first follows a promise 20,000 times its own); one cut
      // step between full ones restarts the count; full steps converging,
      // each gaining most of its promise or its promise falling, never stall
      {"1e200 creep",
       {{90.41, 1.0, 3259}, {0.01946, 1.0, 0.1547}, {0.01909, 1.0, 0.1547}, {0.01872, 1.0, 0.1546},
        {0.01836, 1.0, 0.1546}},
       5},
      {"creep broken",
       {{0.01946, 1.0, 0.1547}, {0.01909, 1.0, 0.1547}, {0.5, 0.3, 0.1547}, {0.01872, 1.0, 0.1546},
        {0.01836, 1.0, 0.1546}},
       0},
      {"converging", {{2.05, 1.0, 2.4}, {0.3, 1.0, 0.35}, {0.04, 1.0, 0.05}, {0.003, 1.0, 0.004}}, 0},
      {"promise falling", {{0.13, 1.0, 2.4}, {0.02, 1.0, 0.3}, {0.003, 1.0, 0.04}, {4e-4, 1.0, 5e-3}}, 0},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    aireml_detail::Crawl crawl;
    int at = 0;
    for (std::size_t k = 0; k < r.run.size() && at == 0; ++k)
      if (crawl.add(r.run[k].change, r.run[k].alpha, r.run[k].left)) at = static_cast<int>(k) + 1;
    EXPECT_EQ(at, r.stalls_at);
  }
}

// Log L rises along the Newton step only within a fiftieth of it, so that
// every iterate's step is cut to about that and gains a few hundredths of
// its promise, far above the criterion: where a fall-back goes on from a
// crawl, three such iterates in a row are a stall whatever the count of
// iterates (200 here), and the run announces the fall-back ("crawling"),
// or, where the count leaves no iterate for it (a count asked for is the
// whole run's), ends saying it stalled; without, it creeps on.
TEST_F(AiremlLoop, CrawlIsAStallWhateverTheCount) {
  struct Case {
    int mround;
    bool fallback, room;
    const char* line;
  };
  const Case cases[] = {
      {200, true, true, "*** AI-REML not converged (crawling) - falls back to a leg, then AI-REML again"},
      {3, true, true, "AI-REML stalled: 3 iterates in a row gained less than a tenth of what their steps promised"},
      {6, false, false, "Max. no. of iterates reached - not converged !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mround);
    SetUp();
    std::remove("Iterates");
    AiremlHooks h = hooks();
    auto inner = h.loglike;
    bool early = false;
    h.crawl_stalls = c.fallback;
    if (c.fallback) {
      h.fallback = "a leg, then AI-REML again";
      h.fallback_early_only = true;
      h.fallback_needs_room = c.room;
      h.fell_back = &early;
    }
    h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
      if (der != LoglikeMode::Plain) return inner(p, der);
      const double share = std::hypot(p(1) - estimates.parvec(1), p(2) - estimates.parvec(2)) /
                           std::hypot(derivs.newtsteps(1), derivs.newtsteps(2));
      return share <= 0.02 ? inner(p, der) : estimates.xbest - 1;
    };
    estimates.parvec = vec({1.0, 4.0});  // se = 1, sa = 16: 2 below the maximum
    int ncall = 0;
    double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
    auto res = run([&] { ai_reml(c.mround, ncall, xstart, h); });
    ASSERT_FALSE(res.stopped) << res.screen;
    EXPECT_FALSE(maximise.converged);
    EXPECT_EQ(ncall, c.fallback ? 3 : c.mround);
    EXPECT_GT(estimates.xbest - xstart, 3 * maximise.aiconv_like);
    EXPECT_EQ(early, c.fallback && c.mround > 3);
    const std::string it = slurp("Iterates");
    EXPECT_NE(it.find(c.line), std::string::npos) << it;
    EXPECT_TRUE(res.shows(c.fallback ? c.line : "*** AIREML : No convergence")) << res.screen;
    EXPECT_EQ(it.find("has converged"), std::string::npos) << it;
  }
}

// A matrix on log diagonals flagged for the switch (by the decoding of
// another search's points before the parameters were rebuilt with logs)
// is not switched again: the logs of its logs were another point, 142
// below the best one in a run after Powell's search.
TEST_F(AiremlLoop, MatrixOnLogDiagonalsIsNotSwitchedAgain) {
  std::remove("Iterates");
  options.nologdiags = false;
  estimates.logdiagonals(1) = 1;
  estimates.change2logs(1) = 1;
  AiremlHooks h = hooks();
  int ncall = 0;
  const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
  double xstart = h.loglike(estimates.parvec, LoglikeMode::Derivatives);
  std::vector<double> first;
  auto inner = h.loglike;
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
    if (first.empty()) first = {p(1), p(2)};
    return inner(p, der);
  };
  auto res = run([&] { ai_reml(1, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_EQ(estimates.change2logs(1), 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], start[0]);
  EXPECT_EQ(first[1], start[1]);
}

// A step the line search cut to a half that gains less than the criterion
// while the Newton step promised more is no convergence: the next iterate
// takes the step anew and the run converges at the estimates.
TEST_F(AiremlLoop, StepCutToAHalfGoesOn) {
  std::remove("Iterates");
  AiremlHooks h = hooks();
  auto inner = h.loglike;
  int ncall = 0;
  double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
  const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
  int first = 0;  // trial points of the first iterate
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
    if (der != LoglikeMode::Plain || ncall > 0 || first >= 2) return inner(p, der);
    ++first;
    // the full step as good as the point, the half step a little better
    const double x = first == 1 ? xstart : xstart + 1e-5;
    if (!estimates.has_best || x > estimates.xbest) {
      estimates.xbest = x;
      estimates.has_best = true;
      for (int i = 1; i <= 2; ++i) estimates.parbest(i) = p(i);
    }
    return x;
  };
  auto res = run([&] { ai_reml(20, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_EQ(first, 2);
  EXPECT_TRUE(maximise.converged);
  EXPECT_GT(ncall, 2);
  EXPECT_NEAR(std::pow(estimates.parvec(1), 2), 3.25, 3.25 * 1e-3);
  EXPECT_NEAR(std::pow(estimates.parvec(2), 2), 17.5 / 3, 1e-2);
  EXPECT_EQ(slurp("Iterates").find("stalled"), std::string::npos);
}

TEST_F(AiremlLoop, CriterionBeyondWhatLogLResolvesEndsConvergedAtTheTop) {
  // just off the estimates (gradient below its limit) with a criterion no
  // step can meet: the step promises more than 1e-30, yet no point along
  // it raises log L (rounding, in real runs), so the search fails; the
  // run ends converged at the point, not "not converged"
  std::remove("Iterates");
  maximise.aiconv_like = 1e-30;
  estimates.parvec = vec({std::sqrt(3.25) + 1e-6, std::sqrt(17.5 / 3)});
  AiremlHooks h = hooks();
  auto inner = h.loglike;
  int ncall = 0;
  double xstart = inner(estimates.parvec, LoglikeMode::Derivatives);
  const std::vector<double> start = {estimates.parvec(1), estimates.parvec(2)};
  h.loglike = [&](Arr1<double>& p, LoglikeMode der) {
    if (der == LoglikeMode::Plain) return xstart - 1e-13;
    return inner(p, der);
  };
  auto res = run([&] { ai_reml(10, ncall, xstart, h); });
  ASSERT_FALSE(res.stopped) << res.screen;
  EXPECT_TRUE(maximise.converged);
  EXPECT_TRUE(res.shows("line search failed"));
  const std::string it = slurp("Iterates");
  EXPECT_NE(it.find("*** AIREML has converged"), std::string::npos);
  EXPECT_NE(it.find("no point along the last step raises log L"), std::string::npos);
  EXPECT_EQ(it.find("not converged"), std::string::npos);
  EXPECT_EQ(estimates.parvec(1), start[0]);
  EXPECT_EQ(estimates.parvec(2), start[1]);
}

}  // namespace
}  // namespace zl
