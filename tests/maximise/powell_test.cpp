// Powell's search on smooth test functions with known minima, its edge
// cases, and the two helpers ipsmin and triord.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "maximise/powell.h"
#include "likelihood/searchscale.h"
#include "state/errorlines.h"
#include "state/options.h"

namespace zl {
namespace {

using testing::DataTest;
constexpr double kBig = 1e36;

// ---- ipsmin ------------------------------------------------------------------

TEST(Ipsmin, SmallestBelowBigFirstOfEqual) {
  struct Case {
    std::vector<double> v;
    double big;
    int want;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2}, kBig, 2},
      {{1e36, 5, 1e36}, kBig, 2},     // placeholders never win
      {{2, 1, 1}, kBig, 2},           // the first of equal ones
      {{-1, 4, -1}, kBig, 1},
      {{7, 9, 8}, 8.5, 1},            // only those strictly below big count
      {{1e36, 1e36, 1e36}, kBig, 0},  // none below big
  };
  for (const Case& c : cases) EXPECT_EQ(ipsmin(c.v.data(), c.big, static_cast<int>(c.v.size())), c.want);
}

// ---- triord ------------------------------------------------------------------

class Triord : public DataTest {};

TEST_F(Triord, InsertsKeepingTheBracket) {
  struct Case {
    std::vector<double> z, f;  // triple before
    double zz, ftry;           // new point
    std::vector<double> wz, wf;
  };
  const std::vector<Case> cases = {
      // a better point inside the left half narrows the bracket to it
      {{0, 1, 2}, {5, 3, 4}, 0.5, 2, {0, 0.5, 1}, {5, 2, 3}},
      // ... inside the right half
      {{0, 1, 2}, {5, 3, 4}, 1.5, 2.5, {1, 1.5, 2}, {3, 2.5, 4}},
      // a placeholder end (first step worse): the higher end goes
      {{-1e12, 0, 0.1}, {1e36, 3, 4}, -0.1, 3.5, {-0.1, 0, 0.1}, {3.5, 3, 4}},
      // first step better: the placeholder on the right goes
      {{0, 0.1, 1e12}, {5, 3, 1e36}, 0.2, 2.5, {0, 0.1, 0.2}, {5, 3, 2.5}},
      // f1 > f3, the point beyond end 3 and between 2 and 3
      {{0, 1, 2}, {5, 3, 4}, 3, 6, {1, 2, 3}, {3, 4, 6}},
      {{0, 1, 2}, {5, 3, 4}, 1.2, 3.5, {1, 1.2, 2}, {3, 3.5, 4}},
      // f1 < f3, the point below end 1 and between 1 and 2
      {{0, 1, 2}, {4, 3, 5}, -1, 6, {-1, 0, 1}, {6, 4, 3}},
      {{0, 1, 2}, {4, 3, 5}, 0.8, 3.5, {0, 0.8, 1}, {4, 3.5, 3}},
  };
  for (const Case& c : cases) {
    double z[3] = {c.z[0], c.z[1], c.z[2]}, f[3] = {c.f[0], c.f[1], c.f[2]};
    double ftry = c.ftry;
    bool lfail = true;
    EXPECT_TRUE(triord(f, z, ftry, c.zz, kBig, lfail, TriordPolicy::Stop));
    EXPECT_FALSE(lfail);
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(z[k], c.wz[static_cast<std::size_t>(k)]) << "case zz=" << c.zz << " k=" << k;
      EXPECT_DOUBLE_EQ(f[k], c.wf[static_cast<std::size_t>(k)]) << "case zz=" << c.zz << " k=" << k;
    }
  }
}

TEST_F(Triord, EqualEndsByPolicy) {
  // both ends the invalid value (a first step that stayed invalid, the
  // other side unexplored): a valid point on either side takes the place of
  // the end on its side in REML's search; pooling and penalised runs keep
  // the triple; an invalid point leaves nothing to insert
  struct Case {
    TriordPolicy pol;
    double zz, ftry;
    std::vector<double> wz, wf;  // the triple after; empty: unchanged
  };
  const std::vector<Case> cases = {
      {TriordPolicy::Stop, -0.05, 2.0, {-0.05, 0, 0.1}, {2, 3, kBig}},
      {TriordPolicy::Stop, 0.05, 2.0, {-1e12, 0, 0.05}, {kBig, 3, 2}},
      {TriordPolicy::Stop, 0.05, kBig, {}, {}},
      {TriordPolicy::Pool, 0.05, 2.0, {}, {}},
      {TriordPolicy::Caution, 0.05, 2.0, {}, {}},
  };
  for (const Case& c : cases) {
    double z[3] = {-1e12, 0, 0.1}, f[3] = {kBig, 3, kBig};
    double ftry = c.ftry;
    bool lfail = false, ok = true;
    auto r = run([&] { ok = triord(f, z, ftry, c.zz, kBig, lfail, c.pol); });
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(ok, !c.wz.empty());
    const std::vector<double> wz = c.wz.empty() ? std::vector<double>{-1e12, 0, 0.1} : c.wz;
    const std::vector<double> wf = c.wf.empty() ? std::vector<double>{kBig, 3, kBig} : c.wf;
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(z[k], wz[static_cast<std::size_t>(k)]) << c.zz << " " << k;
      EXPECT_DOUBLE_EQ(f[k], wf[static_cast<std::size_t>(k)]) << c.zz << " " << k;
    }
    if (ok) continue;
    if (c.pol == TriordPolicy::Caution) {
      EXPECT_TRUE(lfail);
      EXPECT_EQ(ftry, kBig);
      EXPECT_TRUE(r.shows("Subroutine TRIORD: Invalid triplett"));
      EXPECT_TRUE(r.shows("Cannot fit:"));
      EXPECT_FALSE(r.shows("BestPoint"));  // the run goes on: no advice on how to go on
    } else {
      EXPECT_FALSE(lfail);
      EXPECT_EQ(ftry, c.ftry);
      EXPECT_FALSE(r.shows("Invalid triplett"));  // left in the buffer
      EXPECT_NE(errorlines.errl[1].find("Subroutine TRIORD: Invalid triplett"), std::string::npos);
    }
  }
}

TEST_F(Triord, OutsidePenalisedAndPoolingRunsEqualEndsStop) {
  double z[3] = {0, 1, 2}, f[3] = {4, 3, 4};
  double ftry = 5.0;
  bool lfail = false;
  auto r = run([&] { triord(f, z, ftry, 3.0, kBig, lfail); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("Subroutine TRIORD: Invalid triplett"));
  EXPECT_TRUE(r.shows("\"BestPoint\" keeps the best point found"));
}

// ---- powell --------------------------------------------------------------------

class Powell : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // the report files are appended to, run after run
    std::remove("directions");
    std::remove("Iterates");
  }
  static PowellControl tight() {
    PowellControl c;
    c.flevel = 1e-12;
    c.xconv = 1e-7;
    return c;
  }
  static Arr1<double> vec(std::vector<double> v) {
    Arr1<double> a("x", 1, static_cast<std::int64_t>(v.size()), 0.0);
    for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<std::int64_t>(i) + 1) = v[i];
    return a;
  }
  static Arr1<int> all_free(int n) { return Arr1<int>("free", 1, n, 1); }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Powell's search on the quadratic below from (1, -2, 1.5) with the
  // control c: its status, evaluations, value, criterion flag and first
  // parameter.
  struct QuadraticSearch {
    testing::RunResult r;
    PowellStatus st = PowellStatus::BadTriple;
    int n = 0, iconv = 7;
    double fmin = 0.0, x1 = 0.0;
  };
  static QuadraticSearch search_quadratic(const PowellControl& c, int mxround);
};

// A correlated quadratic in three parameters, minimum 7 at (2, -1, 0.5).
double quadratic(Arr1<double>& x) {
  const double a = x(1) - 2, b = x(2) + 1, c = x(3) - 0.5;
  return 7 + 3 * a * a + 2 * b * b + c * c + 2 * a * b - c * a;
}

TEST_F(Powell, FindsTheMinimumOfACorrelatedQuadratic) {
  auto x = vec({1.0, -2.0, 1.5});
  double fmin = 0;
  int iconv = 0;
  PowellStatus st = PowellStatus::BadTriple;
  auto r = run([&] { st = powell(quadratic, tight(), all_free(3), fmin, x, 3, 50, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(st, PowellStatus::Ok);
  EXPECT_EQ(iconv, 1);
  EXPECT_NEAR(fmin, 7.0, 1e-8);
  EXPECT_NEAR(x(1), 2.0, 1e-4);
  EXPECT_NEAR(x(2), -1.0, 1e-4);
  EXPECT_NEAR(x(3), 0.5, 1e-4);
  // reports: one line per line search, one per iterate and the criterion
  const std::string dirs = slurp("directions"), its = slurp("Iterates");
  EXPECT_NE(dirs.find("    1 DIR=   1 max.L"), std::string::npos);
  EXPECT_GE(count(dirs, " IT="), 3);
  EXPECT_EQ(count(its, " IT="), count(dirs, " IT=") / 3);
  EXPECT_NE(its.find("CONVERGENCE :"), std::string::npos);
  EXPECT_TRUE(r.logs("Starting DF search using POWELL -- log L ="));
}

// A likelihood-like function: -2 log L of a variance s2 and a mean m from
// n = 10 observations with sum of squares 30 around 4: minimum at m = 4,
// s2 = 3; points with s2 <= 0 are invalid.
double normal_m2logl(Arr1<double>& x) {
  const double m = x(1), s2 = x(2);
  if (s2 <= 0) return kBig;
  return 10 * std::log(s2) + (30 + 10 * (m - 4) * (m - 4)) / s2;
}

TEST_F(Powell, LikelihoodWithAnInvalidRegion) {
  auto x = vec({3.0, 0.4});
  double fmin = 0;
  int iconv = 0;
  auto r = run([&] { powell(normal_m2logl, tight(), all_free(2), fmin, x, 2, 100, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_NEAR(x(1), 4.0, 1e-3);
  EXPECT_NEAR(x(2), 3.0, 1e-3);
  EXPECT_NEAR(fmin, 10 * std::log(3.0) + 10, 1e-8);
}

TEST_F(Powell, FixedAndZeroParametersNeverMove) {
  // parameter 2 is fixed, parameter 3 starts at 0 (scale 0)
  auto f = [](Arr1<double>& x) { return (x(1) - 3) * (x(1) - 3) + (x(2) - 5) * (x(2) - 5) + (x(3) - 1) * (x(3) - 1); };
  auto x = vec({1.0, 2.0, 0.0});
  Arr1<int> free("free", 1, 3, 1);
  free(2) = 0;
  double fmin = 0;
  int iconv = 0;
  auto r = run([&] { powell(f, tight(), free, fmin, x, 3, 30, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_NEAR(x(1), 3.0, 1e-4);
  EXPECT_EQ(x(2), 2.0);
  EXPECT_EQ(x(3), 0.0);
  EXPECT_EQ(count(slurp("directions"), "DIR=   2"), 0);  // no line search for the fixed one
}

TEST_F(Powell, ValidBestPointSparesTheFirstEvaluation) {
  std::vector<double> first;
  auto f = [&](Arr1<double>& x) {
    if (first.empty()) first.push_back(x(1));
    return (x(1) - 2) * (x(1) - 2);
  };
  auto c = tight();
  c.xbest = -0.5;  // -2 log L = 1 at the start x = 1
  auto x = vec({1.0});
  double fmin = 0;
  int iconv = 0;
  auto r = run([&] { powell(f, c, all_free(1), fmin, x, 1, 20, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("Start: log l = "));
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0], 1.0);  // the first point evaluated is a trial, not the start
  EXPECT_NEAR(x(1), 2.0, 1e-4);
}

TEST_F(Powell, InvalidStartIsReportedToTheCaller) {
  auto f = [](Arr1<double>&) { return kBig; };
  auto x = vec({1.0, 2.0});
  double fmin = 0;
  int iconv = 0;
  PowellStatus st = PowellStatus::Ok;
  auto r = run([&] { st = powell(f, tight(), all_free(2), fmin, x, 2, 5, iconv); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(st, PowellStatus::InvalidStart);
  auto s = run([&] { powell_stop(st, 2, 0.2); });
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(s.shows("Routine \"POWELL\": Invalid starting point"));
}

TEST_F(Powell, ZeroRoundsAllowTwiceNparmPlusTenIterates) {
  // criteria that are never met: the search runs its full count
  auto c = tight();
  c.flevel = -1;
  c.xconv = -1;
  auto x = vec({1.0, 1.5});
  double fmin = 0;
  int iconv = 0;
  auto f = [](Arr1<double>& x) { return (x(1) - 2) * (x(1) - 2) + (x(2) - 1) * (x(2) - 1); };
  auto r = run([&] { powell(f, c, all_free(2), fmin, x, 2, 0, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(iconv, 0);
  EXPECT_EQ(count(slurp("Iterates"), " IT="), 14);
}

TEST_F(Powell, FlatFunctionKeepsThePoint) {
  auto f = [](Arr1<double>&) { return 5.0; };
  auto x = vec({1.5, 2.5});
  double fmin = 0;
  int iconv = 0;
  auto r = run([&] { powell(f, tight(), all_free(2), fmin, x, 2, 3, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("dflmin : max. change in parameter value does not"));
  EXPECT_TRUE(r.shows("alter function value(s) !!!"));
  EXPECT_EQ(x(1), 1.5);
  EXPECT_EQ(x(2), 2.5);
  EXPECT_EQ(fmin, 5.0);
  EXPECT_EQ(iconv, 1);  // no change in the function value
}

// A criterion met is confirmed by a restart along coordinate directions
// of the point reached.  A correlated quadratic started 100 times its
// minimiser: the line searches of the start's scale resolve its end too
// coarsely, and a criterion is met 0.07 above the minimum; the restart
// ends at the minimum, saying so before "CONVERGENCE".  A flat function
// meets the criterion at once and converges in the restart, or, where the
// limit leaves no iterate for it, ends not converged.
TEST_F(Powell, ACriterionMetIsConfirmedByARestart) {
  auto f = [](Arr1<double>& x) {
    const double a = (x(1) - 0.4) / 0.4, b = (x(2) - 0.6) / 0.6;
    return 100 + 50 * a * a + 50 * b * b + 60 * a * b;
  };
  const std::string restart = "POWELL: criterion met (change in function value) - confirming by a restart";
  double fmin[2] = {0, 0};
  for (const bool confirm : {false, true}) {
    std::remove("Iterates");
    PowellControl c;
    c.confirm = confirm;
    auto x = vec({40.0, 60.0});
    int iconv = 0;
    auto r = run([&] { powell(f, c, all_free(2), fmin[confirm], x, 2, 50, iconv); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(iconv, 1);
    const std::string its = slurp("Iterates");
    const auto at = its.find(restart);
    EXPECT_EQ(at != std::string::npos, confirm) << its;
    if (confirm) {
      EXPECT_LT(at, its.rfind("CONVERGENCE : Change in function value")) << its;
    }
  }
  EXPECT_GT(fmin[0], 100.01);  // the fixture shows the early end
  EXPECT_LT(fmin[1], 100 + 1e-4);

  struct Case {
    int mxround;
    int iconv, iterates;
  } cases[] = {{3, 1, 2}, {1, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mxround);
    std::remove("Iterates");
    PowellControl c;
    c.confirm = true;
    auto x = vec({1.5, 2.5});
    double fm = 0;
    int iconv = 7;
    auto flat = [](Arr1<double>&) { return 5.0; };
    auto r = run([&] { powell(flat, c, all_free(2), fm, x, 2, k.mxround, iconv); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(iconv, k.iconv);
    const std::string its = slurp("Iterates");
    EXPECT_EQ(count(its, " IT="), k.iterates) << its;
    EXPECT_EQ(its.find("CONVERGENCE") != std::string::npos, k.iconv == 1) << its;
  }
}

// A criterion met where it is no verdict of the run (a leg that AI-REML
// follows, the check of an AI-REML run that did not converge) says so in
// place of "CONVERGENCE": the check once ended a run "CONVERGENCE" 2,480
// below its maximum, the last verdict of "Iterates".
TEST_F(Powell, ACriterionMetThatIsNoVerdictOfTheRunSaysSo) {
  auto f = [](Arr1<double>& x) { return 10 + (x(1) - 2) * (x(1) - 2) + (x(2) - 3) * (x(2) - 3); };
  const std::string verdict = "in the check of AI-REML's end, which did not converge - not converged !";
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check);
    std::remove("Iterates");
    PowellControl c;
    if (check) c.met_verdict = verdict;
    auto x = vec({1.0, 1.0});
    double fm = 0;
    int iconv = 0;
    auto r = run([&] { powell(f, c, all_free(2), fm, x, 2, 20, iconv); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(iconv, 1);
    const std::string its = slurp("Iterates");
    EXPECT_EQ(its.find("CONVERGENCE") == std::string::npos, check) << its;
    EXPECT_EQ(its.find("POWELL: criterion met (change in function value) " + verdict) != std::string::npos, check) << its;
  }
}

// The triple of a new direction spans -1 to 1, which may be wider than the
// reach of the steps along it: a vertex far inside the bracket from both
// ends is the best guess and is tried next, without the screen lines that
// once called it an error ("error : should not occur").
TEST_F(Powell, AVertexFarInsideTheBracketIsTried) {
  const PowellFunction f = [](Arr1<double>& x) { return 2.0 + (x(1) - 1.3) * (x(1) - 1.3); };
  const PowellControl c;
  const Arr1<int> free = all_free(1);
  PowellLine L(f, c, free, 1, LineRules::Reml);
  L.scalevec(1) = 1.0;
  L.dirvec(1) = 1.0;
  L.fvalue = L.ffmin = f(L.x);  // at x = 1: the vertex lies at z = 0.3
  L.zvec[0] = -1, L.zvec[1] = 0, L.zvec[2] = 1;
  for (int k = 0; k < 3; ++k) {
    Arr1<double> p = vec({1.0 + L.zvec[k]});
    L.fvec[k] = f(p);
  }
  L.zstep = 0.01;  // a reach of 0.2 around the ends
  L.zaccur = 1e-3;
  L.zzlim = 1.0;
  PowellStatus st = PowellStatus::BadTriple;
  auto r = run([&] { st = L.dflmin(true); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(st, PowellStatus::Ok);
  EXPECT_FALSE(r.shows("should not occur")) << r.screen;
  EXPECT_NEAR(L.x(1), 1.3, 1e-9);
  EXPECT_NEAR(L.fvalue, 2.0, 1e-12);
  EXPECT_EQ(L.end, LineEnd::Settled);
}

// A triple with equal ends that cannot take its trial point (beyond an
// end, where f rises again) ends the line search at the best point of the
// triple, not the run (which it once stopped, "Invalid triplett"); the
// triple is written to the screen and "Iterates".
TEST_F(Powell, TripleThatCannotTakeItsPointEndsTheLineSearch) {
  // f(0) = f(2) = 3 around f(1) = 4, rising beyond 2
  const PowellFunction f = [](Arr1<double>& x) {
    const double v = x(1);
    return v <= 2.0 ? 4.0 - (v - 1.0) * (v - 1.0) : 3.0 + (v - 2.0);
  };
  const PowellControl c;
  const Arr1<int> free = all_free(1);
  PowellLine L(f, c, free, 1, LineRules::Reml);
  L.scalevec(1) = 1.0;
  L.dirvec(1) = 1.0;
  L.fvalue = L.ffmin = f(L.x);  // at x = 1
  L.zvec[0] = -1, L.zvec[1] = 0, L.zvec[2] = 1;
  for (int k = 0; k < 3; ++k) {
    Arr1<double> p = vec({1.0 + L.zvec[k]});
    L.fvec[k] = f(p);
  }
  L.zstep = 0.01;
  L.zaccur = 1e-3;
  L.zzlim = 1.0;
  PowellStatus st = PowellStatus::BadTriple;
  auto r = run([&] { st = L.dflmin(true); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(st, PowellStatus::Ok);
  EXPECT_EQ(L.end, LineEnd::Failed);
  EXPECT_TRUE(r.shows("POWELL: a line search ended at a triple that cannot take its trial point:")) << r.screen;
  EXPECT_TRUE(r.shows("Subroutine TRIORD: Invalid triplett")) << r.screen;
  EXPECT_NEAR(L.fvalue, 3.0, 1e-12);
  EXPECT_NEAR(L.x(1), 0.0, 1e-12);  // the first of the two best points
}

Powell::QuadraticSearch Powell::search_quadratic(const PowellControl& c, int mxround) {
  QuadraticSearch q;
  auto f = [&](Arr1<double>& x) { return ++q.n, quadratic(x); };
  auto x = vec({1.0, -2.0, 1.5});
  q.r = run([&] { q.st = powell(f, c, all_free(3), q.fmin, x, 3, mxround, q.iconv); });
  q.x1 = x(1);
  return q;
}

// A scale that is no number above 0 forms no step: the search returns at
// once, before any evaluation (a scale of 0 used to double a step of 0/0
// for ever), and the stop names the scale.
TEST_F(Powell, ScaleThatIsNoNumberAboveZeroFormsNoStep) {
  for (double scale : {0.0, -0.0, -0.2, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(scale);
    auto c = tight();
    c.escale = scale;
    const QuadraticSearch q = search_quadratic(c, 50);
    ASSERT_FALSE(q.r.stopped) << q.r.screen;
    EXPECT_EQ(q.st, PowellStatus::BadScale);
    EXPECT_EQ(q.n, 0);
    EXPECT_EQ(q.iconv, 0);
    EXPECT_EQ(q.x1, 1.0);
    const PowellStatus st = q.st;
    auto s = run([&] { powell_stop(st, 3, scale); });
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(s.shows("Routine \"POWELL\": step scale")) << s.screen;
    EXPECT_TRUE(s.shows("the scale must be a number above 0"));
  }
}

// Whatever positive scale: the search ends within its evaluations, and
// says "converged" only at the minimum.  Steps of a scale too small to
// change f end the search at once as not converged, naming the scale;
// steps that creep end it at its limit of iterates, not converged either
// (the change in f over such an iterate is no measure of convergence).
TEST_F(Powell, AnyPositiveScaleEndsAndConvergesOnlyAtTheMinimum) {
  const struct {
    double scale;
    bool at_once;  // no line search moves the point
  } cases[] = {{0.2, false}, {1e-3, false}, {1e-6, false}, {1e-10, true}, {1e-300, true}, {4e-320, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    std::remove("Iterates");
    PowellControl ctl;  // the default criteria
    ctl.escale = c.scale;
    const QuadraticSearch q = search_quadratic(ctl, 20);
    ASSERT_FALSE(q.r.stopped) << q.r.screen;
    EXPECT_EQ(q.st, PowellStatus::Ok);
    EXPECT_LT(q.n, 20 * (3 + 1) * 40);  // at most 20 iterates of bounded line searches
    const double fmin = q.fmin;
    const int iconv = q.iconv;
    if (iconv == 1) {
      EXPECT_NEAR(fmin, 7.0, 1e-3);  // the function at the start is 16
    }
    const std::string its = slurp("Iterates");
    if (c.at_once) {
      EXPECT_EQ(iconv, 0);
      EXPECT_EQ(count(its, " IT="), 1);
      EXPECT_NE(its.find("POWELL: no line search could move the point - not converged !"), std::string::npos) << its;
      EXPECT_NE(its.find("are too small to change log L"), std::string::npos) << its;
      EXPECT_EQ(fmin, 16.0);
    } else if (iconv == 0) {
      EXPECT_NE(its.find("POWELL: Max. no. of iterates reached - not converged !"), std::string::npos) << its;
    }
    EXPECT_EQ(its.find("CONVERGENCE") != std::string::npos, iconv == 1) << its;
  }
}

// Sizes that do not vanish with a value: a parameter at 0 with a floor,
// and a log stepped as the deviation it is the log of (a log of 0, the
// deviation 1, was a size of 0), each reach the minimum.  f has its
// minimum 1 at x1 = 3 and x2 = log 2 (a deviation of 2).
TEST_F(Powell, SizesFromFloorsAndDeviationsMoveEveryParameter) {
  auto f = [](Arr1<double>& x) {
    const double d = std::exp(x(2)) - 2;
    return 1 + (x(1) - 3) * (x(1) - 3) + 4 * d * d;
  };
  PowellControl c = tight();
  c.scales.kind = {SearchKind::Plain, SearchKind::SdLog};
  c.scales.floor = {0.5, 0.0};
  auto x = vec({0.0, 0.0});
  double fmin = 0;
  int iconv = 0;
  auto r = run([&] { powell(f, c, all_free(2), fmin, x, 2, 50, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(iconv, 1);
  EXPECT_NEAR(x(1), 3.0, 1e-4);
  EXPECT_NEAR(x(2), std::log(2.0), 1e-4);
  EXPECT_NEAR(fmin, 1.0, 1e-8);
}

// Resolved line searches: whatever the step scale, a search that says
// "converged" (criterion 1e-4 on f) is within it of the minimum of the
// likelihood-like normal_m2logl, 10 log 3 + 10; with the scale's own
// accuracy a scale of 5 or 10 settled each line some % off its minimum
// and met the criterion above it.
TEST_F(Powell, ResolvedLineSearchesConvergeWithinTheCriterionAtAnyScale) {
  for (const double scale : {0.2, 1.0, 5.0, 10.0}) {
    SCOPED_TRACE(scale);
    std::remove("Iterates");
    PowellControl c;  // the default criteria
    c.escale = scale;
    c.confirm = true;
    c.resolve = true;
    auto x = vec({3.0, 5.0});
    double fmin = 0;
    int iconv = 0;
    auto r = run([&] { powell(normal_m2logl, c, all_free(2), fmin, x, 2, 50, iconv); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(iconv, 1) << slurp("Iterates");
    EXPECT_LT(fmin - (10 * std::log(3.0) + 10), c.flevel);
  }
}

TEST_F(Powell, FirstStepBeyondTheEdgeGoesOnFromTheOtherSide) {
  // the start on the edge of the valid points (as a point a hair inside
  // the bound of repeated records): every first step of the line search is
  // invalid, the other side valid and better; the search goes on there to
  // the minimum at 0.5 instead of stopping on a triple of two invalid ends
  auto f = [](Arr1<double>& x) { return x(1) > 1.0 ? kBig : 4.0 + (x(1) - 0.5) * (x(1) - 0.5); };
  auto x = vec({1.0});
  double fmin = 0;
  int iconv = 0;
  PowellStatus st = PowellStatus::BadTriple;
  auto r = run([&] { st = powell(f, tight(), all_free(1), fmin, x, 1, 20, iconv); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(st, PowellStatus::Ok);
  EXPECT_FALSE(r.shows("Invalid triplett"));
  EXPECT_NEAR(x(1), 0.5, 1e-4);
  EXPECT_NEAR(fmin, 4.0, 1e-8);
}

TEST_F(Powell, EverythingButTheStartInvalidKeepsTheStart) {
  // every trial is invalid until it is pulled back onto the start itself:
  // the line searches keep the start and the search ends without a stop
  auto f = [](Arr1<double>& x) { return x(1) == 1.0 ? 2.0 : kBig; };
  auto x = vec({1.0});
  double fmin = 0;
  int iconv = 0;
  PowellStatus st = PowellStatus::BadTriple;
  auto r = run([&] { st = powell(f, tight(), all_free(1), fmin, x, 1, 3, iconv); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(st, PowellStatus::Ok);
  EXPECT_EQ(x(1), 1.0);
  EXPECT_EQ(fmin, 2.0);
}

// A start whose value is taken from the best point while the function
// refuses it and every point near it (a best point within the barrier of
// the bound of repeated records, which the searches' function refuses
// without an evaluation): after kCheckCurrent pull-backs each line search
// evaluates the current point, finds it refused and ends, and the iterate
// that moved nothing ends the search, saying why.  Such a start once shrank the step of a trial to the
// least number above 0, which 0.95 leaves unchanged, for ever.
TEST_F(Powell, AStartTheFunctionRefusesEndsWithinItsEvaluations) {
  for (const LineRules rules : {LineRules::Reml, LineRules::Pool}) {
    SCOPED_TRACE(rules == LineRules::Reml ? "reml" : "pool");
    std::remove("Iterates");
    int n = 0;
    auto f = [&](Arr1<double>&) { return ++n, kBig; };
    PowellControl c = tight();
    c.rules = rules;
    c.xbest = -3.0;  // a valid best point: the start is not evaluated
    auto x = vec({1.0, 2.0});
    double fmin = 0;
    int iconv = 7, rounds = 0;
    PowellStatus st = PowellStatus::BadTriple;
    auto r = run([&] { st = powell(f, c, all_free(2), fmin, x, 2, 5, iconv, &rounds); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(st, PowellStatus::Ok);
    EXPECT_EQ(x(1), 1.0);
    EXPECT_EQ(x(2), 2.0);
    EXPECT_EQ(fmin, 6.0);
    // per line search: the first step's 5 tries, its trial, the pull-backs
    // before the current point is evaluated and that evaluation; and the
    // extrapolated point of the iterate
    EXPECT_LE(n, rounds * (2 * (5 + 1 + kCheckCurrent + 1) + 1));
    if (rules == LineRules::Reml) {  // (pooling's search meets its criterion: nothing moved)
      EXPECT_EQ(iconv, 0);
      EXPECT_EQ(rounds, 1);
      const std::string its = slurp("Iterates");
      EXPECT_NE(its.find("POWELL: no line search could move the point - not converged !"), std::string::npos) << its;
      EXPECT_NE(its.find("its trial points were invalid wherever its line searches stepped"), std::string::npos) << its;
    }
  }
}

TEST_F(Powell, TripleOfEqualEndsStopsSayingWhatItMeans) {
  // equal values at both ends: the triple cannot take a point, and the
  // stop says what happened and that the best point is kept
  double z[3] = {0, 1, 2}, f[3] = {4, 3, 4};
  double ftry = 5.0;
  bool lfail = false;
  EXPECT_FALSE(triord(f, z, ftry, 3.0, kBig, lfail, TriordPolicy::Stop));
  auto s = run([&] { powell_stop(PowellStatus::BadTriple, 1, 0.2); });
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(s.shows("Subroutine TRIORD: Invalid triplett"));
  EXPECT_TRUE(s.shows("the search ran to the edge of the parameter space"));
  EXPECT_TRUE(s.shows("\"BestPoint\" keeps the best point found"));
}

}  // namespace
}  // namespace zl
