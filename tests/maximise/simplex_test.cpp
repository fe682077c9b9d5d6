// The simplex kernel on functions with known minima and its edge cases;
// the estimation driver with the simplex on the one-way data, whose REML
// estimates are known in closed form (ANOVA: sigma2e = 3.25, sigma2a =
// 35/6), with the standard errors of the solutions at the best point; the
// iterate reports.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "em/pxem.h"
#include "io/units.h"
#include "likelihood/iterates.h"
#include "likelihood/likelihood.h"
#include "maximise/simplex.h"
#include "run/runoptions.h"
#include "run/zelmor.h"
#include "state/aireml_terms.h"
#include "state/estimates_record.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/reset.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/times.h"
#include "test_files.h"

namespace zl {

namespace {

struct Ran {
  bool stopped = false;
  int status = 0;
  std::string screen;
};

template <class F>
Ran run(F&& f) {
  Ran r;
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (const Stop& s) {
    r.stopped = true;
    r.status = s.status;
  }
  io::close_all_units();
  r.screen = ::testing::internal::GetCapturedStdout();
  return r;
}

class SimplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    io::close_all_units();
    std::filesystem::remove("ZELMOR.log");
    std::filesystem::remove("Iterates");
  }
  void TearDown() override {
    io::close_all_units();
    reset_state();
  }
  static Arr1<double> vec(std::vector<double> v) {
    Arr1<double> a("x", 1, static_cast<std::int64_t>(v.size()), 0.0);
    for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<std::int64_t>(i) + 1) = v[i];
    return a;
  }
};

// f = (x1 - 1)^2 + 2 (x2 + 0.5)^2 + 5
double bowl(Arr1<double>& x) { return std::pow(x(1) - 1.0, 2) + 2.0 * std::pow(x(2) + 0.5, 2) + 5.0; }

}  // namespace

// The minimum of a quadratic bowl, convergence by the variance test, and
// the changes of the last iterate.
TEST_F(SimplexTest, FindsTheMinimumOfABowl) {
  Arr1<double> x = vec({2.0, 1.0});
  Arr1<int> fixed;
  Arr2<double> cc("cc", 1, 3, 1, 4, 0.0);
  SimplexControl c;
  c.conv = 1e-20;
  c.cchanges = &cc;
  double fmin = 0.0;
  SimplexResult r;
  Ran o = run([&] { r = simplex_search(bowl, c, fixed, fmin, x, 2); });
  ASSERT_FALSE(o.stopped);
  EXPECT_EQ(r.status, SimplexStatus::Ok);
  EXPECT_NEAR(x(1), 1.0, 1e-4);
  EXPECT_NEAR(x(2), -0.5, 1e-4);
  EXPECT_NEAR(fmin, 5.0, 1e-8);
  EXPECT_EQ(fmin, bowl(x));
  EXPECT_LT(cc(3, 2), 1e-20);
  EXPECT_TRUE(o.screen.find("Starting DF search using SIMPLEX -- log L =") != std::string::npos);
  // the status line only every 25th iterate
  const bool line25 = o.screen.find("Simplex: Iterate=   25") != std::string::npos;
  EXPECT_EQ(line25, r.nround >= 25) << o.screen;
}

// A rotated quadratic in four parameters whose curvatures run from 1 to
// 1e4, minimum 5 at (1, 2, 3, 4): the polytope flattens along the valley,
// and the variance of its values falls below the criterion 1.9e-3 above
// the minimum.  A confirmed end starts a fresh polytope from the best
// vertex until one gains no more than the criterion: the end lies within
// the spread the criterion allows (its square root) of the minimum.
TEST_F(SimplexTest, AConfirmedEndRestartsFromTheBestVertex) {
  auto valley = [](Arr1<double>& x) {
    double f = 5.0;
    for (int k = 1; k <= 4; ++k) {
      double d = 0.0;
      for (int i = 1; i <= 4; ++i) d += ((i == k ? 1.0 : 0.0) - 0.5) * (x(i) - i);
      f += std::pow(1e4, (k - 1) / 3.0) * d * d;
    }
    return f;
  };
  Arr1<int> fixed;
  double fmin[2] = {0.0, 0.0};
  SimplexResult r[2];
  for (const bool confirm : {false, true}) {
    Arr1<double> x = vec({2.3, 4.3, 6.3, 8.3});
    SimplexControl c;
    c.its = 5000;
    c.confirm = confirm;
    Ran o = run([&] { r[confirm] = simplex_search(valley, c, fixed, fmin[confirm], x, 4); });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_EQ(r[confirm].status, SimplexStatus::Ok);
    EXPECT_EQ(fmin[confirm], valley(x));
    EXPECT_EQ(o.screen.find("confirming by a restart from the best vertex") != std::string::npos, confirm) << o.screen;
  }
  EXPECT_GT(fmin[0] - 5.0, 1e-3);  // the fixture shows the early end
  EXPECT_GE(r[1].restarts, 1);
  EXPECT_LT(fmin[1] - 5.0, std::sqrt(1e-7));
}

// Edge cases in one table: the iterate limit (its + 1 iterates, not
// converged), a fixed parameter and one starting at 0 that never move, no
// free parameter (degenerate; quiet when penalised), and a starting
// simplex that cannot be made valid.
TEST_F(SimplexTest, EdgeCases) {
  double fmin = 0.0;
  Arr1<int> none;
  {  // its = 0: one iterate
    Arr1<double> x = vec({2.0, 1.0});
    SimplexControl c;
    c.its = 0;
    SimplexResult r;
    run([&] { r = simplex_search(bowl, c, none, fmin, x, 2); });
    EXPECT_EQ(r.status, SimplexStatus::IterLimit);
    EXPECT_EQ(r.nround, 1);
    c.its = 3;
    x = vec({2.0, 1.0});
    run([&] { r = simplex_search(bowl, c, none, fmin, x, 2); });
    EXPECT_EQ(r.nround, 4);
  }
  {  // parameter 2 fixed, parameter 3 starting at 0 (step 0)
    Arr1<double> x = vec({0.5, 1.0, 0.0});
    Arr1<int> fixed("fixed", 1, 3, 0);
    fixed(2) = 1;
    auto f = [](Arr1<double>& v) { return bowl(v) + std::pow(v(3) - 2.0, 2); };
    SimplexControl c;
    c.conv = 1e-12;
    SimplexResult r;
    run([&] { r = simplex_search(f, c, fixed, fmin, x, 3); });
    EXPECT_EQ(x(2), 1.0);
    EXPECT_EQ(x(3), 0.0);
  }
  {  // nothing free
    Arr1<double> x = vec({2.0, 1.0});
    Arr1<int> fixed("fixed", 1, 2, 1);
    SimplexControl c;
    SimplexResult r;
    run([&] { r = simplex_search(bowl, c, fixed, fmin, x, 2); });
    EXPECT_EQ(r.status, SimplexStatus::Degenerate);
    ASSERT_EQ(r.values.size(), 1u);
    c.penalised = true;
    run([&] { r = simplex_search(bowl, c, fixed, fmin, x, 2); });
    EXPECT_EQ(r.status, SimplexStatus::QuietEnd);
  }
  {  // only the start is valid: four halvings, then no polytope
    Arr1<double> x = vec({2.0, 1.0});
    int calls = 0;
    auto f = [&](Arr1<double>& v) {
      ++calls;
      return v(1) == 2.0 && v(2) == 1.0 ? 1.0 : kBigLogL;
    };
    SimplexControl c;
    SimplexResult r;
    run([&] { r = simplex_search(f, c, none, fmin, x, 2); });
    EXPECT_EQ(r.status, SimplexStatus::NoPolytope);
    EXPECT_EQ(calls, 5);
  }
}

// A criterion of 0 asks for more than the arithmetic holds: the simplex
// shrinks onto one value and ends there, not converged, at its best
// vertex, instead of stopping the run as a degenerate start would.
TEST_F(SimplexTest, ShrunkOntoOneValueEndsUnconverged) {
  Arr1<double> x = vec({2.0, 1.0});
  Arr1<int> none;
  SimplexControl c;
  c.conv = 0.0;
  c.its = 100000;
  double fmin = 0.0;
  SimplexResult r;
  Ran o = run([&] { r = simplex_search(bowl, c, none, fmin, x, 2); });
  ASSERT_FALSE(o.stopped);
  EXPECT_EQ(r.status, SimplexStatus::Collapsed);
  EXPECT_GT(r.nround, 1);
  EXPECT_LT(r.nround, 100000);
  EXPECT_NEAR(fmin, 5.0, 1e-12);
  EXPECT_EQ(fmin, bowl(x));
}

// One free parameter (the other fixed): the simplex is a segment that
// reflects, expands and contracts to the minimum 2 of (x - 2)^2 + 1, from
// either side; ends of equal value are degenerate.
TEST_F(SimplexTest, OneParameterIsASegment) {
  auto f = [](Arr1<double>& v) { return std::pow(v(1) - 2.0, 2) + 1.0 + v(2); };
  Arr1<int> fixed("fixed", 1, 2, 0);
  fixed(2) = 1;
  for (const double start : {5.0, -3.0, 2.0}) {
    SCOPED_TRACE(start);
    Arr1<double> x = vec({start, 0.5});
    SimplexControl c;
    c.conv = 1e-14;
    double fmin = 0.0;
    SimplexResult r;
    run([&] { r = simplex_search(f, c, fixed, fmin, x, 2); });
    EXPECT_EQ(r.status, SimplexStatus::Ok);
    EXPECT_NEAR(x(1), 2.0, 1e-5);
    EXPECT_EQ(x(2), 0.5);
    EXPECT_NEAR(fmin, 1.5, 1e-10);
  }
  auto flat = [](Arr1<double>&) { return 3.0; };
  Arr1<double> x = vec({1.0, 0.5});
  SimplexControl c;
  double fmin = 0.0;
  SimplexResult r;
  run([&] { r = simplex_search(flat, c, fixed, fmin, x, 2); });
  EXPECT_EQ(r.status, SimplexStatus::Degenerate);
}

// The reports: decimals by size, the count field widening past 9999, the
// line of "Iterates" written also when the screen line is not, and no
// parameter line for two zeros.
TEST_F(SimplexTest, IterateReports) {
  struct Row {
    double dd;
    std::string shown;
  };
  for (Row r : {Row{1234.5, "     1235."}, Row{0.05, "   0.05000"}, Row{-3.2, " -3.200000"}, Row{0.0, "  0.000000"}}) {
    std::string line = iterate_line("AI", 7, -16.5, r.dd, 0.0, 0.0, 0.0, 1.0, 0, 0, 12, 0.0, 2);
    EXPECT_EQ(line.substr(21, 10), r.shown) << line;
  }
  std::string l1 = iterate_line("EM", 1, -1.0, 0, 0, 0, 0, 1, 0, 0, 9999, 0, 2);
  std::string l2 = iterate_line("EM", 1, -1.0, 0, 0, 0, 0, 1, 0, 0, 10000, 0, 2);
  EXPECT_EQ(l2.size(), l1.size() + 1);
  EXPECT_EQ(l1.substr(0, 7), "EM    1");

  options.terse = true;
  options.emalgorithm = false;
  Ran o = run([] { print_iterate(0, -16.6, -16.6, 0.0, 0.0, 0.0, times.tt0, false); });
  EXPECT_EQ(o.screen.find("***AI iterate"), std::string::npos);
  const std::string it = testing_files::slurp("Iterates");
  EXPECT_EQ(it.substr(0, 7), "AI    0") << it;
  EXPECT_NE(it.find("   -16.600  0.000000"), std::string::npos) << it;

  options.verbose = true;
  o = run([] { print_estimates(1, 0, 0.0, 0.0); });
  EXPECT_TRUE(o.screen.empty()) << o.screen;
  o = run([] { print_estimates(1, 0, 1.0, 2.0); });
  EXPECT_NE(o.screen.find("   1   "), std::string::npos) << o.screen;
  EXPECT_NE(o.screen.find("Old ="), std::string::npos);
}

// The data-only copy of parameter expansion, in arrays of its own: sized to
// the store once, dense sizes on the dense route, nothing without expansion.
TEST_F(SimplexTest, PxemCopyArrays) {
  numbers.nsrow = 5;
  sparse.maxlnz = 9;
  options.pxem = false;
  set_f4px();
  EXPECT_FALSE(sparse.pxdia.allocated());
  options.pxem = true;
  options.principal = true;
  set_f4px();
  EXPECT_FALSE(sparse.pxdia.allocated());
  options.principal = false;
  set_f4px();
  EXPECT_EQ(sparse.pxdia.size(), 5);
  EXPECT_EQ(sparse.pxoff.size(), 9);
  sparse.maxlnz = 20;
  set_f4px();
  EXPECT_EQ(sparse.pxoff.size(), 9);
  sparse.pxdia.dealloc();
  options.dense_mme = true;
  set_f4px();
  EXPECT_EQ(sparse.pxoff.size(), 15);
  EXPECT_FALSE(sparse.fdia.allocated());  // the derivative sweep's arrays stay apart
}

// The stages of a run on the one-way data up to the estimation, with the
// run options given.
Ran one_way_run(const std::vector<std::string>& args, const std::function<void()>& before = [] {}) {
  testing_files::write_file("d.dat",
                            "1 1 10\n2 1 12\n3 1 14\n4 2 8\n5 2 9\n6 2 13\n7 3 15\n8 3 17\n9 3 16\n10 4 11\n11 4 10\n12 4 12\n");
  testing_files::write_file("run.par",
                            "ANALYSIS UNI\nDATA d.dat\n  rec\n  grp 4\n  y\nEND\nMODEL\n  MEAN\n  SUB rec\n  RAN grp IDE\n"
                            "  TRAIT y\nEND\nVARIANCE grp 1\n  2.0\nVARIANCE residual 1\n  4.0\n");
  set_command_line(args);
  return run([&] {
    prepare_run();
    before();
    estimate_run();
  });
}

// The driver with the simplex on the one-way data: the REML point, the
// best point's log likelihood, convergence by the variance test, and at
// the best point the prediction error variances of the mean and of a
// group, (se + 3 sa)/12 and sa (se + 0.75 sa)/(se + 3 sa), and a group's
// solution 3 sa/(se + 3 sa) (group mean - 12.25).
void driver_on_the_one_way_data(const std::string& route) {
  std::vector<std::string> args{"--simplex", "--batch", "run"};
  if (!route.empty()) args.insert(args.begin(), route);
  Ran o = one_way_run(args);
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(maximise.search_type, 2);
  EXPECT_TRUE(maximise.converged);
  EXPECT_GE(estimates.xbest, -16.0064);
  EXPECT_LE(estimates.xbest, -16.005892);
  // the parameters are factors: residual first, then the group
  const double se = std::pow(estimates.parbest(1), 2), sa = std::pow(estimates.parbest(2), 2);
  EXPECT_NEAR(se, 3.25, 0.04 * 3.25);
  EXPECT_NEAR(sa, 35.0 / 6.0, 0.04 * 35.0 / 6.0);
  ASSERT_TRUE(solutions.solserrors);
  const int mean_row = orders.ieqnew(mmequations.neq_mean(1));
  const int grp1_row = orders.ieqnew(mudmap.rn_start(1) + 1);
  EXPECT_NEAR(solutions.solerrs(mean_row), (se + 3.0 * sa) / 12.0, 1e-9);
  EXPECT_NEAR(solutions.solerrs(grp1_row), sa * (se + 0.75 * sa) / (se + 3.0 * sa), 1e-9);
  EXPECT_NEAR(solutions.solsave(grp1_row), 3.0 * sa / (se + 3.0 * sa) * -0.25, 1e-9);
  EXPECT_NE(o.screen.find("Simplex: no. of iterates"), std::string::npos);
  EXPECT_NE(o.screen.find("CHOL A 1 1"), std::string::npos) << o.screen;
}

TEST_F(SimplexTest, DriverOnTheColumnRoute) { driver_on_the_one_way_data("--old"); }
TEST_F(SimplexTest, DriverOnTheSupernodalRoute) { driver_on_the_one_way_data(""); }

// A simplex cut off by its iterate limit ("--simplex2": 3 iterates) is not
// converged; the final evaluation still takes place.
TEST_F(SimplexTest, IterateLimitIsNotConvergence) {
  Ran o = one_way_run({"--simplex2", "--old", "--batch", "run"});
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_NE(o.screen.find("Simplex: no. of iterates     = 3"), std::string::npos) << o.screen;
  EXPECT_FALSE(maximise.converged);
  EXPECT_GT(estimates.xbest, -16.604009);
  // the end is said on the screen and in "Iterates", as for the other searches
  const std::string line = "*** SIMPLEX : Max. no. of iterates reached - not converged !";
  EXPECT_NE(o.screen.find(line), std::string::npos) << o.screen;
  const std::string it = testing_files::slurp("Iterates");
  EXPECT_NE(it.find(line), std::string::npos) << it;
  EXPECT_EQ(it.find("has converged"), std::string::npos) << it;
}

// A converged search says so in "Iterates" with the variance and its
// criterion; steps too small to change log L end the search at its start,
// not converged, saying so and what to give instead.
TEST_F(SimplexTest, EndLinesOfTheDriver) {
  Ran o = one_way_run({"--simplex", "--old", "--batch", "run"});
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_TRUE(maximise.converged);
  const std::string it = testing_files::slurp("Iterates");
  EXPECT_NE(it.find("*** SIMPLEX has converged\n     Variance of vertex values ="), std::string::npos) << it;
  EXPECT_NE(it.find("     Restarts from the best vertex ="), std::string::npos) << it;
  std::filesystem::remove("Iterates");
  o = one_way_run({"--simplex1000,1e-7,1e-300", "--old", "--batch", "run"});
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_FALSE(maximise.converged);
  EXPECT_NE(o.screen.find("SIMPLEX: Invalid polytope"), std::string::npos) << o.screen;
  EXPECT_NE(testing_files::slurp("Iterates").find("the polytope cannot move, the search ends at its best vertex - not converged !"),
            std::string::npos);
  EXPECT_NE(o.screen.find("steps of 1E-300 times the starting values do not change log L"), std::string::npos)
      << o.screen;
  EXPECT_NE(o.screen.find("give a larger step"), std::string::npos);
}

// No search (type 4): the start and the final evaluation only; the final
// point is the best one, so the standard errors are there.
TEST_F(SimplexTest, NoSearchEvaluatesTheFinalPoint) {
  Ran o = one_way_run({"--simplex", "--old", "--batch", "run"}, [] { maximise.search_type = 4; });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(maximise.search_type, 4);
  EXPECT_NEAR(estimates.xbest, -16.604008, 1e-6);
  EXPECT_EQ(likelihoods.nfactor, 1);  // the final evaluation reused the factorisation
  EXPECT_EQ(likelihoods.nreuse, 1);
  EXPECT_TRUE(solutions.solserrors);
}

// A starting point whose matrices cannot be used ends the run with the
// report of the parameters, the residual components and each random
// effect's matrix.
TEST_F(SimplexTest, InvalidStartIsReported) {
  Ran o = one_way_run({"--simplex", "--old", "--batch", "run"}, [] { estimates.parvec(2) = 0.0; });
  ASSERT_TRUE(o.stopped);
  EXPECT_EQ(o.status, 1);
  for (const char* t : {"Invalid code returned when trying to compute log L for",
                        "starting values - something has gone drastically wrong!", "Vector of parameters:",
                        "Residual covariance components:", "Covariance components for random effect: 1"})
    EXPECT_NE(o.screen.find(t), std::string::npos) << t << "\n" << o.screen;
  // parameter 1, the residual factor 2, in its fixed layout (I4, 2X,
  // A14, F25.10); the group's factor was raised to its floor in place
  EXPECT_NE(o.screen.find("   1  CHOL Z 1 1                 2.0000000000"), std::string::npos) << o.screen;
  EXPECT_NE(o.screen.find("   1  COVS Z 1 1                 4.0000000000"), std::string::npos) << o.screen;
}

}  // namespace zl
