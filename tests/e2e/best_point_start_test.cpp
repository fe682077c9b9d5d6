// A point a search writes to "BestPoint" is the point its log L is of,
// and a start for every run that goes on from it.  Each row is a search
// from a start far from the estimates (the starting matrices of a case
// multiplied by a factor, --dare) that once wrote a file of which one of
// these failed:
//  - the log L written is that of -c --like1 at the point written (to the
//    search's criterion): a factor diagonal of a residual class started at
//    1e48 lay above the ceiling of a log diagonal and below its floor on
//    the row's unit at once, and each decoding moved it from one limit to
//    the other, so that the log L written (-1763.905) was that of another
//    point than the one written (-840.616);
//  - -c, -c --blup, -c --solvit and -c --like1 from it end normally: the
//    rank of a near-singular matrix was judged on the units of the rows
//    at the start, and a continuation, whose units are those of the point,
//    dropped an eigenvalue there that the search had kept ("Invalid code
//    returned when trying to compute log L for starting values", "DPOTRF
//    returned error code 4"), while --like1 evaluated the point.
// The runs' evaluations are few (a count of iterates where the search
// would run long): the fault shows at the first point written.
// Also: EM rounds from a residual variance started tiny write the best
// point they evaluated; a point the covariance form of EM would refuse as
// a trial point is a start for its rounds too; a negative variance of a
// diagonal matrix of the file stops every route.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_reml.h"
#include "test_files.h"

namespace best_point_start {

using namespace zl_e2e;

// log L of "LogLikeOnly", which a --like1 run in w wrote.
double like1_of(const fs::path& w) {
  double l = NAN;
  std::ifstream(w / "LogLikeOnly") >> l;
  return l;
}

// scale_starts: the starting covariances of the parameter file par in w
// (the numbers on the lines after a VARIANCE line) multiplied by k; a
// HET residual's lines keep their first two numbers, the range of the
// class.
void scale_starts(const fs::path& w, const std::string& par, double k) {
  std::istringstream in(zl::testing_files::slurp((w / par).string()));
  const std::regex numbers(R"(^\s*[-+0-9.eE ]+$)");
  std::ostringstream out;
  bool in_block = false, het = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VARIANCE", 0) == 0) {
      in_block = true;
      het = (l + " ").find(" HET ") != std::string::npos;
      out << l << '\n';
      continue;
    }
    if (!in_block || !std::regex_match(l, numbers) || l.find_first_not_of(' ') == std::string::npos) {
      in_block = in_block && l.find_first_not_of(' ') == std::string::npos;
      out << l << '\n';
      continue;
    }
    std::istringstream v(l);
    int n = 0;
    out << ' ';
    for (std::string x; v >> x; ++n) {
      std::ostringstream y;
      y.precision(17);
      y << (het && n < 2 ? std::stod(x) : std::stod(x) * k);
      out << ' ' << y.str();
    }
    out << '\n';
  }
  std::ofstream(w / par, std::ios::trunc) << out.str();
}

int run_in(const fs::path& w, const std::string& args, const std::string& log) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " > " + log + " 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Row {
  const char* name;
  const char* the_case;
  const char* par;  // base name of the parameter file
  double k;         // the starts multiplied by k
  const char* search;
};

std::vector<Row> rows() {
  return {
      // a residual class at 1e48: the ceiling of a log diagonal
      {"classes", "aireml_fallback_bound", "run", 0.01, "--powell3"},
      // a 4 x 4 random regression matrix near singular
      {"mrr_small", "manual_mrr", "measures", 0.001, "--simplex100"},
      {"mrr_large", "manual_mrr", "measures", 1e6, ""},
  };
}

// a continuation from the point in a copy of w, its own folder: its exit
// status, the screen in screen
int go_on(const fs::path& w, const std::string& name, const Row& r, const std::string& how, std::string& screen) {
  const fs::path c = w.parent_path() / (w.filename().string() + "-" + name);
  fs::remove_all(c);
  fs::copy(w, c, fs::copy_options::recursive);
  const int rc = run_in(c, "--dare -c " + how + " " + r.par, "screen.txt");
  screen = zl::testing_files::slurp((c / "screen.txt").string());
  if (name == "like1") fs::copy_file(c / "LogLikeOnly", w / "LogLikeOnly", fs::copy_options::overwrite_existing);
  fs::remove_all(c);
  return rc;
}

TEST(BestPointStart, TheLogLWrittenIsThePointsAndEveryRouteGoesOnFromIt) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches from far starts: the checked build runs them";
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    const fs::path w = fs::current_path() / (std::string("best-point-start-") + r.name);
    fs::remove_all(w);
    fs::create_directories(w);
    for (auto& e : fs::directory_iterator(case_dir(r.the_case)))
      if (e.path().filename() != "case.txt" && e.path().filename() != "BestPoint") fs::copy(e.path(), w / e.path().filename());
    scale_starts(w, std::string(r.par) + ".par", r.k);
    ASSERT_EQ(run_in(w, std::string("--dare ") + r.search + " " + r.par, "screen.txt"), 0)
        << zl::testing_files::slurp((w / "screen.txt").string()).substr(0, 3000);
    double written = 0;
    best_point(w, written);

    std::string screen;
    for (const char* how : {"", "--blup", "--solvit"}) {
      const std::string name = *how ? std::string(how).substr(2) : "search";
      EXPECT_EQ(go_on(w, name, r, how, screen), 0) << "-c " << how << ":\n" << screen.substr(screen.size() > 3000 ? screen.size() - 3000 : 0);
    }
    ASSERT_EQ(go_on(w, "like1", r, "--like1", screen), 0) << screen.substr(0, 3000);
    const double once = like1_of(w);
    // the written point is read back to its 17 digits, its parameters
    // formed anew: rounding only
    EXPECT_NEAR(once, written, 1e-6 * std::max(1.0, std::fabs(written)));
    fs::remove_all(w);
  }
}

// A file an earlier version wrote at a near-singular 4 x 4 matrix of a
// random regression (tests/cases/best_point_near_singular, after 100
// simplex iterates from the starts of manual_mrr times 0.001): --like1
// evaluated it, while BLUP's generalised inverse dropped an eigenvalue and
// left the coefficient matrix singular ("DPOTRF returned error code 4"),
// and the continuation refused its start.
TEST(BestPointStart, AnEarlierNearSingularPointIsAStartForEveryRoute) {
  const fs::path w = fs::current_path() / "best-point-near-singular";
  for (const char* how : {"--like1", "--blup", "--solvit", ""}) {
    SCOPED_TRACE(how);
    fs::remove_all(w);
    fs::create_directories(w);
    for (auto& e : fs::directory_iterator(case_dir("manual_mrr")))
      if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
    fs::copy_file(case_dir("best_point_near_singular") / "BestPoint", w / "BestPoint");
    EXPECT_EQ(run_in(w, std::string("-c ") + how + " measures", "screen.txt"), 0)
        << zl::testing_files::slurp((w / "screen.txt").string()).substr(0, 3000);
  }
  fs::remove_all(w);
}

// A far start of one line of a case's parameter file (line `line` made
// `start`): the point written is one the continuation takes as it stands
// (a note of a change is of rounding only).
// A penalty on canonical eigenvalues let its search go down to its own
// floor of an eigenvalue (1.1e-4 here), and a continuation's first
// analysis raised the point to the margin of a start (2e-4), evaluating
// another point ("changed: COVS A 2 2 3.28E-05 -> 5.97E-05", log L 3.6
// below the one written); under COVARM the shrinkage of a start's
// near-singular correlations moved it without a word.
TEST(BestPointStart, ALikeOneEvaluationAtTheWrittenPointGivesItsLogLUnchanged) {
  struct Edit {
    const char* name;
    const char* the_case;
    int line;
    const char* start;
    const char* search;
  };
  const Edit edits[] = {
      {"canon_residual_far", "canon_start_penalty", 21, "1e200 0 1", ""},
      // a search that ends at group correlations of 0.9998, which the
      // shrinkage of a penalised start moved to a smallest correlation
      // eigenvalue of 0.01 (log L -1263.2 against -128.5 written)
      {"covarm_group_small", "penalty_like1_covarm", 23, "  1e-5 0.002886751 30", "--powell"},
  };
  for (const Edit& r : edits) {
    SCOPED_TRACE(r.name);
    const fs::path w = fs::current_path() / (std::string("best-point-edit-") + r.name);
    fs::remove_all(w);
    fs::create_directories(w);
    for (auto& e : fs::directory_iterator(case_dir(r.the_case)))
      if (e.path().filename() != "case.txt" && e.path().filename() != "BestPoint") fs::copy(e.path(), w / e.path().filename());
    std::istringstream in(zl::testing_files::slurp((w / "run.par").string()));
    std::ostringstream out;
    int n = 0;
    for (std::string l; std::getline(in, l);) out << (++n == r.line ? std::string(r.start) : l) << '\n';
    std::ofstream(w / "run.par", std::ios::trunc) << out.str();
    ASSERT_EQ(run_in(w, std::string("--dare ") + r.search + " run", "screen.txt"), 0)
        << zl::testing_files::slurp((w / "screen.txt").string()).substr(0, 3000);
    double written = 0;
    best_point(w, written);
    ASSERT_EQ(run_in(w, "--dare -c --like1 run", "like1.txt"), 0);
    const std::string screen = zl::testing_files::slurp((w / "like1.txt").string());
    // a note of a change is of rounding only: the canonical decomposition
    // formed anew from the matrices as read gives them back to about 1e-8
    std::smatch m;
    if (std::regex_search(screen, m, std::regex(R"(changed: COVS \S+ \d+ \d+ (\S+) -> (\S+))"))) {
      const double was = std::stod(m[1].str()), now = std::stod(m[2].str());
      EXPECT_NEAR(now, was, 1e-6 * std::fabs(was)) << m[0].str();
    }
    const double once = like1_of(w);
    EXPECT_NEAR(once, written, 1e-6 * std::max(1.0, std::fabs(written)));
    fs::remove_all(w);
  }
}

// The highest log L of the lines of "Iterates".
double best_of_iterates(const fs::path& w) {
  double best = -HUGE_VAL;
  for (const std::string& l : zl::testing_files::split_lines(slurp((w / "Iterates").string()))) {
    std::istringstream in(l);
    std::string tag;
    int it = 0;
    double x = 0;
    if (in >> tag >> it >> x && (tag == "EM" || tag == "PX")) best = std::max(best, x);
  }
  return best;
}

// EM and PX-EM rounds from the residual variance of 9.1 started at 1e-7 or
// 3e-7 (valid on the unit of its row): the rounds evaluated log L near
// -408, but the best point judged the residual's eigenvalue on the scale
// of the data, below 1e-6, took none of them, and the run ended normally
// with no "BestPoint", 'Encountered some sort of error in reading
// "BestPoint"' and "Maximum log L = -5E+35", every estimate 0.  Judged
// on the units of the start instead, a residual started at 1e100 refused
// every round that came down to the data's scale: EM "converged" at -404.763
// and wrote a point of its first rounds, log L -16133.7.
TEST(BestPointStart, EmRoundsFromATinyOrHugeResidualWriteTheirBestPoint) {
  const std::pair<const char*, const char*> runs[] = {
      {"1e-7", "--emalg5"}, {"3e-7", "--pxem5"}, {"1e100", "--dare --emalg5"}, {"1e100", "--dare --pxem5"}};
  int n = 0;
  for (const auto& [start, how] : runs) {
    SCOPED_TRACE(std::string(start) + " " + how);
    const fs::path w = fs::current_path() / ("best-point-far-residual-" + std::to_string(++n));
    fs::remove_all(w);
    fs::create_directories(w);
    for (auto& e : fs::directory_iterator(case_dir("manual_animal")))
      if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
    std::string par = slurp((w / "weights.par").string());
    par.replace(par.find("VARIANCE residual 1\n  60.0"), 26, std::string("VARIANCE residual 1\n  ") + start);
    std::ofstream(w / "weights.par", std::ios::trunc) << par;
    ASSERT_EQ(run_in(w, std::string(how) + " weights", "screen.txt"), 0);
    const std::string screen = slurp((w / "screen.txt").string());
    EXPECT_EQ(screen.find("error in reading"), std::string::npos) << screen;
    ASSERT_TRUE(fs::exists(w / "BestPoint")) << screen;
    double written = 0;
    const std::vector<double> point = best_point(w, written);
    ASSERT_EQ(point.size(), 2u);
    EXPECT_GT(point[0], 0.0);
    EXPECT_GT(point[1], 0.0);
    // the best of the rounds, as "Iterates" writes it (3 decimals)
    EXPECT_NEAR(written, best_of_iterates(w), 1e-3);
    // the summary's, to its 3 decimals
    const std::string sum = slurp((w / "SumEstimates.out").string());
    const auto at = sum.find("Maximum log L");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(sum.substr(sum.find('=', at) + 1)), written, 1e-3);
    std::string like1;
    ASSERT_EQ(go_on(w, "like1", {"tiny", "manual_animal", "weights", 1, ""}, "--like1", like1), 0) << like1;
    const double once = like1_of(w);
    EXPECT_NEAR(once, written, 1e-6 * std::fabs(written));
    fs::remove_all(w);
  }
}

// The point --pxai wrote from the covariances of repeat_indescr_bound
// started at 0: the pe matrix at a correlation of -0.99999945, a pivot of
// 2e-6 whose square root, 1.4e-3, lies above the floor of a factor
// diagonal.  -c and -c --like1 went on from it; -c --pxai, whose rounds
// hold the covariances themselves and judged the start as a trial point
// (an eigenvalue 1.9e-6), stopped "Invalid code returned when trying to
// compute log L for starting values".  Every route starts from the log L
// of -c --like1 there.
TEST(BestPointStart, ANearSingularPointIsAStartForTheRoundsOfEm) {
  const fs::path w = fs::current_path() / "best-point-near-singular-em";
  const char* routes[] = {"--like1", "--pxai", "--emalg2", "--pxem2"};
  double like1 = NAN;
  for (const char* how : routes) {
    SCOPED_TRACE(how);
    fs::remove_all(w);
    fs::create_directories(w);
    for (auto& e : fs::directory_iterator(case_dir("repeat_indescr_bound")))
      if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
    std::string par = slurp((w / "run.par").string());
    par.replace(par.find("  30 20\n"), 8, "  30 0\n");
    std::ofstream(w / "run.par", std::ios::trunc) << par;
    std::ofstream(w / "BestPoint") << " -7.4019055076681340E+01       6          24\n"
                                      "  1.5230917137276961E+01  0.0000000000000000E+00  4.4649451203586118E+01\n"
                                      "  3.4803053643701666E+01 -8.0309318690047942E+00  1.8531689283658042E+00\n"
                                      "#form Variance F  1  2\n#form Variance T  1  2\n#data repeats 3 2\n#data together 10\n";
    ASSERT_EQ(run_in(w, std::string("-c ") + how + " run", "screen.txt"), 0) << slurp((w / "screen.txt").string());
    if (std::string(how) == "--like1") {
      like1 = like1_of(w);
      EXPECT_NEAR(like1, -74.019055076681340, 1e-6);
      continue;
    }
    EXPECT_NEAR(zl::testing_files::start_logl(w.string(), false), like1, 1e-5);
    double best = 0;
    best_point(w, best);
    EXPECT_GE(best, like1 - 1e-9);
  }
  fs::remove_all(w);
}

// A variance below 0 in a diagonal matrix of "BestPoint" (a file changed
// by hand: the program writes none) is no covariance matrix, and every
// route that takes the file stops naming it, as for a full matrix with a
// negative pivot.  -c --dense, -c --solvit and --best took it as 0, the
// others stopped on the raw variances or on the BLUP's check.
TEST(BestPointStart, ANegativeVarianceOfADiagonalMatrixStopsEveryRoute) {
  const fs::path w = fs::current_path() / "best-point-negative-diagonal";
  const char* routes[] = {"-c", "-c --like1", "-c --dense", "-c --solvit", "-c --blup", "-c --emalg", "--best"};
  for (const char* how : routes) {
    SCOPED_TRACE(how);
    fs::remove_all(w);
    fs::create_directories(w);
    for (auto& e : fs::directory_iterator(case_dir("manual_bivariate")))
      if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
    std::string par = slurp((w / "growth.par").string());
    const std::string animal = "VARIANCE animal 2\n  15.0  2.0\n         3.0\n";
    ASSERT_NE(par.find(animal), std::string::npos);
    par.replace(par.find(animal), animal.size(), "VARIANCE animal 2 DIA\n  15.0 3.0\n");
    std::ofstream(w / "growth.par", std::ios::trunc) << par;
    std::ofstream(w / "BestPoint") << " -5.2916263618640687E+02       5         396\n"
                                      "  2.8834267796632805E+01  8.6150184034136146E+00  8.2471050603935439E+00\n"
                                      "  2.96 -5\n";
    EXPECT_EQ(run_in(w, std::string(how) + " growth", "screen.txt"), 1);
    const std::string screen = slurp((w / "screen.txt").string());
    EXPECT_NE(screen.find("***** ERROR : the matrix of \"animal\" in \"BestPoint\" (-c) is no covariance matrix: "
                          "variance 2 is negative : -5"),
              std::string::npos)
        << screen;
    EXPECT_FALSE(fs::exists(w / "LogLikeOnly"));
    EXPECT_FALSE(fs::exists(w / "RnSoln_animal.dat"));
  }
  fs::remove_all(w);
}


// A residual matrix of "BestPoint" that is not of full rank for the records
// of one trait (a variance of 0, a file changed by hand) stops every route
// that takes the file, --best among them, before its results: --best
// wrote "BestSoFar.out" with a heritability of 1 where -c, -c --like1,
// -c --blup and -c --solvit stop with "not of full rank".  Rows: the
// residual of 9.1 at 0; class 240-300 of the random regression of 9.6 at 0
// (each record of the class alone is singular); trait 1 of the repeated
// records with a PEQ effect (tests/cases/muv_repeated) at 0, with its
// covariance, where two records of a trait share only their permanent
// environment.  A residual fixed at the identity, which the likelihood
// takes without forming its matrix, is no such matrix.
TEST(BestPointStart, AResidualNotOfFullRankStopsEveryRouteBestToo) {
  struct Row {
    const char* name;
    const char* the_case;
    const char* par;
    const char* point;
  };
  const Row rows[] = {
      {"animal", "manual_animal", "weights",
       " -4.0476339093223226E+02       2         207\n  0.0\n  4.1829541993218896E+01\n#data repeats 1\n"},
      {"rr_class", "manual_rr", "weighings",
       " -6.2468757824759598E+02       8         330\n  7.1319931423201179E+00  0.0\n"
       "  2.4296546899656505E+01  4.8072616270387352E+00  4.1370953554800680E+00\n"
       "  3.2102403278781232E+01 -1.4190027410469209E+01  9.3573038421312873E+00\n#data repeats 4\n#data classes 3 2\n"},
      {"peq", "muv_repeated", "peq",
       " -5.8288867390857229E+02       9         286\n  0.0  0.0  2.5432943378163309E+00\n"
       "  1.5954705326927385E+00  8.2905859438683294E-01  3.4879157099317331E+00\n"
       "  3.6014410464781226E+00  1.5132932348955461E+00  1.9253433301241583E+00\n#data repeats 3 3\n#data together 110\n"},
  };
  const fs::path w = fs::current_path() / "best-point-residual-rank";
  std::vector<std::string> hows = {"--best", "-c", "-c --like1", "-c --blup", "-c --solvit"};
  // the sanitizer build (many times slower) takes the route this stop is
  // new to and one other; the checked build takes every one
  if (ZL_SANITIZED) hows = {"--best", "-c --like1"};
  for (const Row& r : rows)
    for (const std::string& how : hows) {
      SCOPED_TRACE(std::string(r.name) + " " + how);
      fs::remove_all(w);
      fs::create_directories(w);
      for (auto& e : fs::directory_iterator(case_dir(r.the_case)))
        if (e.path().filename() != "case.txt" && e.path().filename() != "BestPoint") fs::copy(e.path(), w / e.path().filename());
      std::ofstream(w / "BestPoint") << r.point;
      EXPECT_EQ(run_in(w, std::string(how) + " " + r.par, "screen.txt"), 1);
      const std::string screen = slurp((w / "screen.txt").string());
      EXPECT_NE(screen.find("Residual covariance matrix not of full rank"), std::string::npos) << screen;
      EXPECT_FALSE(fs::exists(w / "BestSoFar.out"));
      EXPECT_FALSE(fs::exists(w / "LogLikeOnly"));
      EXPECT_FALSE(fs::exists(w / "FixSolutions.out"));
    }

  // a residual held at the identity (FIXVAR) is of full rank, though the
  // likelihood never forms its matrix: --best writes its results
  fs::remove_all(w);
  fs::create_directories(w);
  for (auto& e : fs::directory_iterator(case_dir("manual_animal")))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
  std::string par = slurp((w / "weights.par").string());
  ASSERT_NE(par.find("VARIANCE residual 1\n  60.0\n"), std::string::npos);
  par.replace(par.find("VARIANCE residual 1\n  60.0\n"), 27, "VARIANCE residual 1\n  1.0\n");
  std::ofstream(w / "weights.par", std::ios::trunc) << par << "FIXVAR\n  residual ALL\nEND\n";
  std::ofstream(w / "BestPoint") << " -4.0811791251422051E+02       2         207\n  1.0\n  1.0553640537617044E+02\n"
                                    "#data repeats 1\n";
  EXPECT_EQ(run_in(w, "--best weights", "screen.txt"), 0) << slurp((w / "screen.txt").string());
  EXPECT_TRUE(fs::exists(w / "BestSoFar.out"));
  fs::remove_all(w);
}

}  // namespace best_point_start
