// The dense route (--dense) and the sparse route treat trial points alike
// (the dense route does not check starts against the raw variances): a table of inputs, each run of the real program on
// both routes, with the stop each route must make or the point it must
// reach.  The model is that of the case dense_like_animals16 (sixteen
// animals, sex and herd-year fixed, animal with its relationship inverse);
// the log L and the maximum of its reference are dense REML on V = se I +
// sa Z A Z', computed here, and the point a run wrote is evaluated again
// by --like1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "case_edits.h"
#include "muv_fixture.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace dense_route {

using namespace zl_e2e;

// Dense REML of the case: 14 records, X the two sexes and herd-years 2 to
// 4 (level 1 is the one the least-squares check sets to zero), K = I and
// Z A Z'; parameters (se, sa).
DenseReml animals16() {
  const fs::path dir = case_dir("dense_like_animals16");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  Fixture f;
  for (const auto& r : rows_of(dir / "d.dat")) {
    std::vector<double> x(5, 0.0);
    x[static_cast<std::size_t>(r[1]) - 1] = 1;
    if (r[2] > 1) x[static_cast<std::size_t>(r[2])] = 1;  // columns 2 to 4
    f.add(1, static_cast<int>(r[0]), r[3], x);
  }
  f.finish_design(5);
  f.residual(1);
  f.random(1, A, N, [&f](int r) { return std::vector<std::pair<int, int>>{{0, f.obs[static_cast<std::size_t>(r)].subject - 1}}; });
  return f.d;
}

// The VARIANCE blocks of the case with the starts sa (animal) and se.
std::string with_starts(const std::string& par, const std::string& sa, const std::string& se) {
  std::string p = par;
  p.replace(p.find("VARIANCE animal 1\n  1.2\n"), 24, "VARIANCE animal 1\n  " + sa + "\n");
  p.replace(p.find("VARIANCE residual 1\n  2.1\n"), 26, "VARIANCE residual 1\n  " + se + "\n");
  return p;
}

struct Route {
  int exit = 0;
  std::vector<std::string> has;  // fragments of the screen
};

// One input: the starts, a change to the model, the run options; what
// each route must show; and for a run that estimates, the point to reach.
struct Row {
  std::string name, sa, se = "2.1";
  std::string analysis;  // replaces "ANALYSIS UNI" when not empty
  std::string args;
  Route sparse, dense;
  bool like1_at_start = false;  // log L of the run (LogLikeOnly) = dense REML at the starts
  bool reaches_maximum = false;  // "BestPoint" = the dense REML maximum
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<Row> rows() {
  const std::string refused = "Value exceeds 5 times raw value - I cowardly refuse!";
  return {
      // The raw variance of y is 1.59: the sparse route refuses a start of
      // 10 unless --dare; the dense route takes its starts as given.
      {"start above five times the raw variance", "10", "2.1", "", "--like1", {1, {refused}}, {0, {"Single log L evaluation"}}},
      {"the same start with --dare", "10", "2.1", "", "--like1 --dare", {0, {}}, {0, {}}, true},
      // Equations that are not positive definite at the starting values
      // (in rounding: G^-1 of 1e-18 beside R^-1 of 0.5) stop both routes,
      // each with its own lines.
      {"a start the factorisation rejects", "1e18", "2.1", "", "--dare",
       {1, {"Dense fact: Routine DPOTRF returned error code", "... coefficient matrix must be positive definite"}},
       {1, {"Error code in dense matrix factorisation", "Mixed model matrix must be positive definite"}}},
      // From here the first AI steps go to variances of 1e18 whose
      // equations the factorisation rejects with this machine's kernels
      // (both routes, four such points each; with other kernels it may
      // take them, at a log L far below): invalid points, and the search
      // goes on to the maximum.
      {"trial points the factorisation rejects", "0.2", "2.1", "", "", {0, {"AIREML has converged"}},
       {0, {"AIREML has converged"}}, false, true},
      // Reduced rank is not built on the dense route.
      {"a reduced-rank fit", "1.2", "2.1", "ANALYSIS MUV PC 1", "--like1", {0, {"Single log L evaluation"}},
       {1, {"\"Dense mode\" for PC models not implemented"}}},
  };
}

class Inputs : public ::testing::TestWithParam<Row> {};

TEST_P(Inputs, RoutesAlike) {
  const Row& row = GetParam();
  const std::string par0 = slurp(case_dir("dense_like_animals16") / "run.par");
  std::string par = with_starts(par0, row.sa, row.se);
  if (!row.analysis.empty()) {
    par.replace(par.find("ANALYSIS UNI"), 12, row.analysis);
    par.replace(par.find("VARIANCE animal 1\n"), 18, "VARIANCE animal 1 1\n");
  }
  DenseReml ref = animals16();
  for (const bool dense : {false, true}) {
    const Route& want = dense ? row.dense : row.sparse;
    SCOPED_TRACE(dense ? "dense route" : "sparse route");
    const fs::path w = fs::current_path() / ("dense-route-" + std::to_string(dense));
    zl::testing_cases::copy_cases(w, "dense_like_animals16");
    std::string screen;
    const std::string args = row.args + (dense ? " --dense" : "");
    ASSERT_EQ(run_par_text(w, par, args, screen), want.exit) << screen;
    for (const std::string& h : want.has) EXPECT_NE(screen.find(h), std::string::npos) << h << "\n" << screen;

    if (row.like1_at_start) {
      double logl = 0;
      std::ifstream(w / "LogLikeOnly") >> logl;
      ASSERT_TRUE(ref.eval({std::stod(row.se), std::stod(row.sa)}, nullptr, nullptr));
      EXPECT_NEAR(logl, ref.logl, 1e-6);
    }
    if (row.reaches_maximum) {
      // the dense REML maximum
      const std::vector<double> top = ref.maximise({2.1, 1.2});
      const double top_logl = ref.logl;
      double logl = 0;
      const std::vector<double> v = best_point(w, logl);
      ASSERT_GE(v.size(), 2u);
      EXPECT_NEAR(logl, top_logl, 1e-6);
      EXPECT_NEAR(v[0], top[0], 1e-4 * std::max(1.0, top[0]) + 1e-5);
      EXPECT_NEAR(v[1], top[1], 1e-3 * top[1]);
      // the point the run wrote, evaluated again by --like1 on its route
      std::ostringstream se, sa;
      se.precision(17);
      sa.precision(17);
      se << v[0];
      sa << v[1];
      std::string again;
      ASSERT_EQ(run_par_text(w, with_starts(par0, sa.str(), se.str()), "--like1" + std::string(dense ? " --dense" : ""), again),
                0)
          << again;
      double like1 = 0;
      std::ifstream(w / "LogLikeOnly") >> like1;
      EXPECT_NEAR(like1, logl, 1e-7);
    }
    fs::remove_all(w);
  }
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string s;
  for (char c : info.param.name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(StartsAndTrialPoints, Inputs, ::testing::ValuesIn(rows()), row_name);

}  // namespace dense_route
