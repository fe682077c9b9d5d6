// Every route takes a start alike.  One table of starts, each run on every
// route of the manual that uses starting values (the searches, the runs at
// the starting values, the dense route, the simulation); a start is
// refused with the same exit status and the same first line of its
// message on every route, or taken by every route at the same point:
//  - the random regression of the manual's 9.6 with "VARIANCE animal 2
//    DIA" started at 30 -5: the negative variance refused (once taken as 0
//    by --dense and --solvit);
//  - the same started at 30 0: the variance taken as the floor every form
//    of the parameters takes, 1e-4, by every route (the EM rounds once
//    stopped "something has gone drastically wrong"); log L at the start
//    is that of the start 30 1e-4, on the sparse and the dense route alike;
//    only the simulation, which draws from the values given, refuses the
//    zero as it refuses every pivot it cannot factor;
//  - the two-trait random regression of 9.14 with two residual classes,
//    the second started singular (15 8.660254 5: a pivot of 4.4e-8): the
//    class and the matrix named (some routes raised the pivot and ran,
//    others stopped blaming the records of animal 31);
//  - three traits with "VARIANCE group 3 2" started at 30 40 5 30 5 30, a
//    correlation of 1.33: stopped as at full rank, with its pivots (once a
//    question of its rank by --like1, a made-up matrix by REML).
// And a start whose factor has a pivot the check raises is one point for
// every route: the same log L at the start and the same solutions.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "case_edits.h"
#include "muv_fixture.h"
#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace start_routes {

namespace fs = std::filesystem;
using zl::testing_cases::Edit;
using zl::testing_files::slurp;
using zl::testing_files::split_lines;

int run(const fs::path& w, const std::string& args, std::string& out) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The first line of a message: the first that reports a fault.
std::string first_message_line(const std::string& screen) {
  for (const std::string& l : split_lines(screen))
    if (l.find("*****") != std::string::npos || l.find(" is negative :") != std::string::npos) return l;
  return "";
}

// log L of "LogLikeOnly" (its first number).
double logl_only(const fs::path& w) {
  std::istringstream in(slurp((w / "LogLikeOnly").string()));
  double x = NAN;
  in >> x;
  return x;
}

// Every route that uses the starting values, as the manual lists them; the
// searches with short counts (the outcome at the start is the question).
const std::vector<std::string> kRoutes = {
    "",           "--aireml3",      "--good",    "--emalg3", "--pxem3",        "--emai2,2",        "--pxai2,2",
    "--powell3",  "--simplex3",     "--like1",   "--blup",   "--solvit",       "--solvitGS",       "--mmeout",
    "--donly",    "--ampair",       "--solve",   "--dense",  "--dense --like1", "--dense --blup",  "--simul"};

struct Start {
  const char* name;
  const char* cases;      // case folders copied
  std::vector<Edit> edits;
  const char* par;        // the parameter file run
  int rc;                 // exit status of every analysis route
  const char* first;      // text of the first line of the message ("" none)
  const char* says;       // a further line every analysis route shows ("" none)
  int simul_rc;           // --simul: exit status and first line
  const char* simul_first;
};

std::ostream& operator<<(std::ostream& o, const Start& s) { return o << s.name; }

const char kRrAnimal[] = "VARIANCE animal 2\n  30  0\n       5\n";
const char kMrrResidual[] = "VARIANCE residual 2 HOM\n  15  2\n      5\n";

const Start kStarts[] = {
    {"negative_variance", "manual_rr", {{"weighings.par", kRrAnimal, "VARIANCE animal 2 DIA\n  30 -5\n"}}, "weighings", 1,
     "VARIANCE animal : variance 2 is negative : -5", "", 1, "VARIANCE animal : variance 2 is negative : -5"},
    {"zero_variance", "manual_rr", {{"weighings.par", kRrAnimal, "VARIANCE animal 2 DIA\n  30 0\n"}}, "weighings", 0, "",
     "variance set to operational zero animal 2 : 0.0001", 1,
     "***** ERROR : Simulation of data: the matrix of \"animal\" (VARIANCE block) is not positive definite"},
    {"singular_residual_class", "manual_mrr",
     {{"measures.par", kMrrResidual, "VARIANCE residual 2 HET 2\n  60 180  15  2  5\n  240 300  15 8.660254 5\n"}}, "measures",
     1, "***** ERROR : the starting residual covariance matrix (VARIANCE residual) of class 2 of 2 is singular",
     "residual class    2 of 2 (range 240 to 300)", 1,
     "***** ERROR : the starting residual covariance matrix (VARIANCE residual) of class 2 of 2 is singular"},
    {"indefinite_reduced_rank", "em_pxem_rank2", {{"run.par", "  30 5 5 30 5 30", "  30 40 5 30 5 30"}}, "run", 1,
     "***** Routine \"CHOLESKY\": negative/small pivot encountered", "Matrix of starting values is \"invalid\"", 1,
     "***** Routine \"CHOLESKY\": negative/small pivot encountered"},
};

class StartRoutes : public ::testing::TestWithParam<Start> {};

TEST_P(StartRoutes, EveryRouteTakesTheStartAlike) {
  const Start& s = GetParam();
  const fs::path w = fs::current_path() / (std::string("start-routes-") + s.name);
  zl::testing_cases::copy_cases(w, s.cases);
  std::string text;
  for (const Edit& e : s.edits) ASSERT_NE(zl::testing_cases::apply_edit(w, e, text), std::string::npos) << e.from;

  for (const std::string& route : kRoutes) {
    SCOPED_TRACE(s.name + std::string(" [") + route + "]");
    fs::remove(w / "BestPoint");
    fs::remove(w / "SimData001.dat");
    std::string out;
    const int rc = run(w, "--batch " + route + " " + s.par, out);
    const bool simul = route == "--simul";
    EXPECT_EQ(rc, simul ? s.simul_rc : s.rc) << out;
    const std::string first = simul ? s.simul_first : s.first;
    if (!first.empty()) {
      EXPECT_NE(first_message_line(out).find(first), std::string::npos) << out;
    }
    if (*s.says && !simul) {
      EXPECT_NE(out.find(s.says), std::string::npos) << out;
    }
    // a refused start writes no result
    if (rc != 0) {
      EXPECT_FALSE(fs::exists(w / "BestPoint"));
      EXPECT_FALSE(fs::exists(w / "SimData001.dat"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StartRoutes, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<Start>& i) { return std::string(i.param.name); });

// The zero taken is the floor itself: log L at the start 30 0 is that at
// 30 1e-4, on the sparse and the dense route.
TEST(StartRoutes, ZeroVarianceIsTheFloorOnEveryRoute) {
  const fs::path w = fs::current_path() / "start-routes-floor";
  zl::testing_cases::copy_cases(w, "manual_rr");
  std::string text, out;
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"weighings.par", kRrAnimal, "VARIANCE animal 2 DIA\n  30 0\n"}, text),
            std::string::npos);
  std::ofstream(w / "floor.par") << text.replace(text.find("30 0\n"), 5, "30 0.0001\n");
  double at[2][2] = {};
  for (int dense = 0; dense < 2; ++dense)
    for (int f = 0; f < 2; ++f) {
      const std::string args = std::string("--batch --like1 ") + (dense ? "--dense " : "") + (f ? "floor" : "weighings");
      ASSERT_EQ(run(w, args, out), 0) << args << "\n" << out;
      at[dense][f] = logl_only(w);
    }
  EXPECT_TRUE(std::isfinite(at[0][0]));
  EXPECT_NEAR(at[0][0], at[0][1], 1e-9);
  EXPECT_NEAR(at[1][0], at[1][1], 1e-9);
  EXPECT_NEAR(at[0][0], at[1][0], 1e-6);
}

// A start the check mends: a pivot of its factor below the limit of
// starting values raised to 0.01, which raises the variance of its row by
// as much.  Every route starts from that matrix: the log L at its start
// (the first of "ZELMOR.log", "LogLikeOnly" for --like1) is that of
// --like1 at the mended matrix written out by hand, and --blup and
// --solvit give the solutions of --blup there.  The routes once took it
// three ways: the animal variance of 9.1 started at 0 was 0.01 by
// --like1, --aireml and --solvit, 0.005 by REML and --blup (solutions half
// of --solvit's), and the EM rounds stopped "something has gone
// drastically wrong"; the two traits of 9.3 started at correlations of
// 0.999996 (animal 15 6.70819 3, residual 35 14.49133 6) had a first log
// L of -31060.7 by REML and --dense, -62702.1 by EM and -20685.4 by the
// rest.  The default search and --blup, which set up their parameters
// again once they have counted them, took two starts more their own way:
// the PEQ matrix of muv_repeated started singular (2 2 2), whose pivot
// the Cholesky forms raise to 0.01 without a word, raised to 0.005 there
// (-592.2805 against -592.2321), and with --norgmod a pivot of 1.2e-5
// (animal 15 6.70819 3 of 9.3), which it keeps as given, raised to 0.005
// (-532.8222 against -532.8305).  A residual class of a random regression
// was left to the transforms: the two traits of 9.14 with the class 240
// to 300 started at 15 8.6602 5 (a pivot of 6.2e-5) had a first log L of
// -1594.33 by the factor forms (--like1, --aireml, Powell's search, the
// simplex) and -1632.71 by EM, PX-EM, the default search and --dense, and
// --blup solved at the class as given, --solvit at it raised.  Their
// first log L is also dense REML's at the matrices taken.
struct MendedStart {
  const char* name;
  const char* the_case;
  const char* par;
  std::vector<Edit> edits;  // the start
  std::vector<Edit> mends;  // the same file with the mended matrices instead
  std::string options;      // of every run, the reference's too
  // dense REML's log L at the matrices taken (residual first, then the
  // VARIANCE blocks in their order); empty: not computed
  std::function<double()> dense;
  int reports = 0;          // reports of a pivot every route shows: one per mend
  const char* says = "";    // a further line of the report ("" none)
};

// Dense REML's log L of a fixture at the covariances th.
double dense_logl(zl_e2e::Fixture f, const std::vector<double>& th) {
  return f.d.eval(th, nullptr, nullptr) ? f.d.logl : NAN;
}

// 9.3 ("growth": animal herd weight fat, fat missing at -9) as dense
// REML: herd within trait, the residual, the animal effect.
zl_e2e::Fixture growth_model() {
  const fs::path dir = zl_e2e::case_dir("manual_bivariate");
  zl_e2e::Fixture f;
  int N = 0;
  const zl_e2e::Mat A = zl_e2e::nrm(dir / "growth.ped", N);
  for (const auto& r : zl_e2e::rows_of(dir / "growth.dat"))
    for (int t = 1; t <= 2; ++t) {
      if (r[static_cast<std::size_t>(1 + t)] == -9) continue;
      std::vector<double> x(10, 0.0);
      x[static_cast<std::size_t>(5 * (t - 1) + static_cast<int>(r[1]) - 1)] = 1;
      f.add(t, static_cast<int>(r[0]), r[static_cast<std::size_t>(1 + t)], x);
    }
  f.finish_design(10);
  f.residual(2);
  f.random(2, A, N, [&f](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; });
  return f;
}

// The structure matrices of a random regression with nc coefficients,
// one per element (a, b), a <= b, of its matrix, row by row:
// S(r, s) (phi_a(r) phi_b(s) + phi_b(r) phi_a(s)), halved for a = b, with
// phi_c(r) coefficient c's basis value on observation r and S the
// structure between the observations' levels.
void add_regression(zl_e2e::Fixture& f, int nc, const std::function<double(int, int)>& phi,
                    const std::function<double(int, int)>& structure) {
  const int n = f.d.n;
  for (int a = 0; a < nc; ++a)
    for (int b = a; b < nc; ++b) {
      zl_e2e::Mat m(static_cast<std::size_t>(n) * n, 0.0);
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s)
          if (const double x = structure(r, s); x != 0.0)
            f.k(m, r, s) = x * (a == b ? phi(r, a) * phi(s, a) : phi(r, a) * phi(s, b) + phi(r, b) * phi(s, a));
      f.d.K.push_back(m);
    }
}

// 9.14 ("measures": trait animal pe sex age value) as dense REML, its
// residual in the classes 60 to 180 and 240 to 300 days: per trait the
// sexes, age and its square fixed; the residuals of the two traits of an
// animal at one age correlated, class by class; the animal (NRM) on
// Legendre polynomials of order 2 of both traits, trait by trait; pe an
// intercept, sqrt(1/2) per trait.
zl_e2e::Fixture measures_in_two_classes() {
  const fs::path dir = zl_e2e::case_dir("manual_mrr");
  const auto recs = zl_e2e::rows_of(dir / "measures.dat");
  int N = 0;
  const zl_e2e::Mat A = zl_e2e::nrm(dir / "growth.ped", N);
  zl_e2e::Fixture f;
  for (const auto& r : recs) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(8, 0.0);
    x[static_cast<std::size_t>(4 * (t - 1) + static_cast<int>(r[3]) - 1)] = 1;
    x[static_cast<std::size_t>(4 * (t - 1) + 2)] = r[4];
    x[static_cast<std::size_t>(4 * (t - 1) + 3)] = r[4] * r[4];
    f.add(t, static_cast<int>(r[1]), r[5], x);
  }
  f.finish_design(8);
  const int n = f.d.n;
  auto age = [&](int r) { return recs[static_cast<std::size_t>(r)][4]; };
  auto animal = [&](int r) { return f.obs[static_cast<std::size_t>(r)].subject; };
  auto trait = [&](int r) { return f.obs[static_cast<std::size_t>(r)].trait; };
  for (int c = 1; c <= 2; ++c)
    for (int a = 1; a <= 2; ++a)
      for (int b = a; b <= 2; ++b) {
        zl_e2e::Mat m(static_cast<std::size_t>(n) * n, 0.0);
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s)
            if ((age(r) <= 180 ? 1 : 2) == c &&
                (a == b ? r == s && trait(r) == a : trait(r) != trait(s) && animal(r) == animal(s) && age(r) == age(s)))
              f.k(m, r, s) = 1;
        f.d.K.push_back(m);
      }
  auto leg = [&](int r, int k) { return zl_e2e::legendre(k, -1 + (age(r) - 60) / 120); };
  add_regression(
      f, 4, [&](int r, int c) { return c / 2 + 1 == trait(r) ? leg(r, c % 2) : 0.0; },
      [&](int r, int s) { return A[static_cast<std::size_t>(animal(r) - 1) + static_cast<std::size_t>(animal(s) - 1) * N]; });
  add_regression(
      f, 2, [&](int r, int c) { return c + 1 == trait(r) ? std::sqrt(0.5) : 0.0; },
      [&](int r, int s) { return animal(r) == animal(s) ? 1.0 : 0.0; });
  return f;
}

// The variance of row 2 of a matrix of order 2 mended: its pivot
// c - b^2 / a, below the limit, raised to 0.01.
std::string mended_row2(double a, double b) {
  std::ostringstream o;
  o.precision(17);
  o << 0.01 + b * b / a;
  return o.str();
}

// The solutions of "RnSoln_animal.dat" by animal (its original identity)
// and trait: a level's first line holds run number, identity, trait and
// solution, a further trait's line run number, trait and solution.
std::map<std::pair<std::string, int>, double> animal_solutions(const fs::path& w) {
  std::map<std::pair<std::string, int>, double> v;
  std::string id;
  for (const std::string& l : split_lines(slurp((w / "RnSoln_animal.dat").string()))) {
    std::istringstream in(l);
    std::vector<std::string> t;
    for (std::string x; in >> x;) t.push_back(x);
    auto integer = [](const std::string& x) { return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos; };
    if (t.size() >= 4 && integer(t[0]) && integer(t[2]) && t[3].find('.') != std::string::npos) {
      id = t[1];
      v[{id, std::stoi(t[2])}] = std::stod(t[3]);
    } else if (t.size() >= 3 && integer(t[0]) && integer(t[1]) && t[2].find('.') != std::string::npos) {
      v[{id, std::stoi(t[1])}] = std::stod(t[2]);
    }
  }
  return v;
}

// What a route says before its first step from the start: the screen up
// to its first iterate line past iterate 0 (a point of the search, such
// as that of the EM rounds of --emai where AI-REML takes over, has a
// small pivot raised to 0.005 of the square, with a word).
std::string said_at_start(const std::string& screen) {
  std::string said;
  for (const std::string& l : split_lines(screen)) {
    if (l.rfind("***", 0) == 0 && l.find("log L") != std::string::npos) {
      std::istringstream in(l.substr(3));
      std::string what, step;
      in >> what >> step;  // "PX round 0", "AI iterate 3", "log L 23"
      if (!(in >> step) || step != "0") break;
    }
    said += l + "\n";
  }
  return said;
}

TEST(StartRoutes, AMendedStartIsTheStartOfEveryRoute) {
  const std::string pair_start = "VARIANCE animal 2\n  15.0 6.70819\n 3.0\nVARIANCE residual 2\n  35.0 14.49133\n 6.0\n";
  const std::string pair_mended = "VARIANCE animal 2\n  15.0 6.70819\n " + mended_row2(15.0, 6.70819) +
                                  "\nVARIANCE residual 2\n  35.0 14.49133\n " + mended_row2(35.0, 14.49133) + "\n";
  const std::string pair_given = "VARIANCE animal 2\n  15.0  2.0\n         3.0\nVARIANCE residual 2\n  35.0  3.0\n         6.0\n";
  const std::string mrr_residual = "VARIANCE residual 2 HOM\n  15  2\n      5\n";
  auto mrr_classes = [](const std::string& second) {
    return "VARIANCE residual 2 HET 2\n  60 180  15  2  5\n  240 300  " + second + "\n";
  };
  const MendedStart starts[] = {
      {"zero_variance", "manual_animal", "weights",
       {{"weights.par", "VARIANCE animal 1\n  40.0", "VARIANCE animal 1\n  0.0"}},
       {{"weights.par", "VARIANCE animal 1\n  40.0", "VARIANCE animal 1\n  0.01"}}, "", nullptr, 1},
      {"near_singular_pair", "manual_bivariate", "growth", {{"growth.par", pair_given, pair_start}},
       {{"growth.par", pair_given, pair_mended}}, "", nullptr, 2},
      // trait 1 pivots first (equal variances), the pivot of trait 2, 0,
      // set to 0.01: 2 2 2.01
      {"singular_peq",
       "muv_repeated",
       "peq",
       {{"peq.par", "VARIANCE pe 2\n  2 0.6 1.5\n", "VARIANCE pe 2\n  2 2 2\n"}},
       {{"peq.par", "VARIANCE pe 2\n  2 0.6 1.5\n", "VARIANCE pe 2\n  2 2 2.01\n"}},
       "",
       [] { return dense_logl(zl_e2e::repeated(), {4, 1, 3, 2, 2, 2.01, 3, 1, 2}); }},
      // a pivot of 15 * 3 - 6.70819^2 over 15, 1.2e-5, kept as given
      {"kept_by_norgmod",
       "manual_bivariate",
       "growth",
       {{"growth.par", pair_given, "VARIANCE animal 2\n  15 6.70819 3\nVARIANCE residual 2\n  35 3 6\n"}},
       {{"growth.par", pair_given, "VARIANCE animal 2\n  15 6.70819 3\nVARIANCE residual 2\n  35 3 6\n"}},
       "--norgmod ",
       [] { return dense_logl(growth_model(), {35, 3, 6, 15, 6.70819, 3}); }},
      // the class 240 to 300 with a pivot of 5 - 8.6602^2 / 15, 6.2e-5
      {"near_singular_residual_class",
       "manual_mrr",
       "measures",
       {{"measures.par", mrr_residual, mrr_classes("15 8.6602 5")}},
       {{"measures.par", mrr_residual, mrr_classes("15 8.6602 " + mended_row2(15.0, 8.6602))}},
       "",
       [] {
         return dense_logl(measures_in_two_classes(), {15, 2, 5, 15, 8.6602, std::stod(mended_row2(15.0, 8.6602)),  //
                                                       30, 0, 5, 0, 5, 0, 1, 10, 0, 2, 15, 2, 5});
       },
       1,
       "residual class    2 of 2 (range 240 to 300)"},
  };
  // (--solvit12: the criterion of the conjugate gradients finer than the
  // default's, whose stop leaves 2e-5 of a solution near a singular class)
  std::vector<std::string> routes = {"",          "--dense",   "--emalg1",   "--pxem1",  "--emai1,1", "--pxai1,1",
                                     "--aireml1", "--powell1", "--simplex1", "--like1", "--blup",    "--solvit12"};
  // the sanitizer build (many times slower) takes the routes through the
  // set-up, the rebuild of the parameters and the solutions; the checked
  // build takes every one
  if (ZL_SANITIZED) routes = {"", "--emai1,1", "--like1", "--blup"};
  for (const MendedStart& m : starts) {
    SCOPED_TRACE(m.name);
    const fs::path w = fs::current_path() / (std::string("start-routes-mended-") + m.name);
    std::string text, out;
    // the reference: --like1 and --blup at the mended matrices
    zl::testing_cases::copy_cases(w, m.the_case);
    for (const Edit& e : m.mends) ASSERT_NE(zl::testing_cases::apply_edit(w, e, text), std::string::npos) << e.from;
    ASSERT_EQ(run(w, "--batch --like1 " + m.options + m.par, out), 0) << out;
    ASSERT_EQ(out.find("CHOLESKY"), std::string::npos) << "the mended matrix needs no mend:\n" << out;
    const double at_mended = logl_only(w);
    if (m.dense) {
      EXPECT_NEAR(at_mended, m.dense(), 1e-6);
    }
    ASSERT_EQ(run(w, "--batch --blup " + m.options + m.par, out), 0) << out;
    const auto blup = animal_solutions(w);
    ASSERT_FALSE(blup.empty());

    for (const std::string& route : routes) {
      SCOPED_TRACE(route);
      zl::testing_cases::copy_cases(w, m.the_case);
      for (const Edit& e : m.edits) ASSERT_NE(zl::testing_cases::apply_edit(w, e, text), std::string::npos) << e.from;
      ASSERT_EQ(run(w, "--batch " + m.options + route + " " + m.par, out), 0) << out;
      // a pivot kept is not said to be raised, nor a mend said twice
      const std::string start = said_at_start(out);
      EXPECT_EQ(start.find("0.005d0"), std::string::npos) << out;
      std::size_t reports = 0;
      for (auto at = start.find("Routine \"CHOLESKY\""); at != std::string::npos;
           at = start.find("Routine \"CHOLESKY\"", at + 1))
        ++reports;
      EXPECT_EQ(reports, static_cast<std::size_t>(m.reports)) << out;
      if (*m.says) {
        EXPECT_NE(out.find(m.says), std::string::npos) << out;
      }
      const std::string r = route;
      if (r == "--blup" || r == "--solvit12") {
        // (--solvit also lists the animals without information, at 0)
        const auto x = animal_solutions(w);
        for (const auto& [key, b] : blup) {
          ASSERT_EQ(x.count(key), 1u) << key.first << " " << key.second;
          EXPECT_NEAR(x.at(key), b, 1e-5 * std::max(1.0, std::fabs(b))) << key.first << " " << key.second;
        }
        continue;
      }
      // the log writes 10 digits
      EXPECT_NEAR(zl::testing_files::start_logl(w.string(), r == "--like1"), at_mended, 1e-9 * std::fabs(at_mended) + 1e-5);
    }
    fs::remove_all(w);
  }
}

}  // namespace start_routes
