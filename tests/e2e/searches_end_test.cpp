// Every search ends, and says how: Powell's search with a step scale too
// small to change log L, in the manual's animal and bivariate models
// (tests/cases/manual_animal, manual_bivariate), ends not converged,
// saying why, with no message twice in a row on the screen; AI-REML's
// fall-back ends within its bound.  Such a scale
// of 0 once doubled a step of 0/0 for ever and wrote a block of lines per
// evaluation (1 GB in two minutes).  The runs are killed after a generous
// time: a run that does not end fails the test, whatever the speed of the
// machine, and no time is asserted.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "muv_fixture.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using zl_e2e::case_dir;
using zl_e2e::slurp;

constexpr int kKillAfter = 300;  // seconds: far beyond what any of these runs takes

// A fresh folder w with the input files of case name.
void copy_case(const std::string& name, const fs::path& w) {
  fs::remove_all(w);
  fs::create_directories(w);
  for (auto& e : fs::directory_iterator(case_dir(name)))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
}

// Runs the program in w with args; its exit status, 137 when it had to be
// killed.
int run_killed_after(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && timeout -s KILL " + std::to_string(kKillAfter) + " '" +
                          ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

// The last line of text that is not empty.
std::string last_line(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The first line of text that repeats the line before it, "" when none does.
std::string repeated_line(const std::string& text) {
  std::string prev, line;
  bool first = true;
  for (std::size_t p = 0; p <= text.size();) {
    std::size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    line = text.substr(p, e - p);
    if (!first && line == prev && !line.empty()) return line;
    prev = line;
    first = false;
    p = e + 1;
  }
  return "";
}

TEST(SearchesEnd, PowellWithAScaleTooSmallToMoveThePoint) {
  struct Model {
    const char* name;
    const char* par;
  };
  for (const Model m : {Model{"manual_animal", "weights"}, Model{"manual_bivariate", "growth"}}) {
    // 1e-300: no step changes log L, the search ends in its first iterate;
    // 1e-9: its steps creep, and it ends at its limit of 3 iterates
    for (const std::string scale : {"1e-300", "1e-9"}) {
      SCOPED_TRACE(std::string(m.name) + " " + scale);
      const fs::path w = fs::current_path() / ("searches-end-" + std::string(m.name) + scale);
      copy_case(m.name, w);
      const int rc = run_killed_after(w, "--batch --powell3," + scale + " " + m.par);
      const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
      ASSERT_EQ(rc, 0) << screen.substr(0, 4000);
      EXPECT_EQ(repeated_line(screen), "") << screen;
      // not converged, and said so: screen, "Iterates", the summary
      EXPECT_EQ(its.find("CONVERGENCE"), std::string::npos) << its;
      const std::string end = scale == "1e-300" ? "POWELL: no line search could move the point - not converged !"
                                                : "POWELL: Max. no. of iterates reached - not converged !";
      EXPECT_NE(its.find(end), std::string::npos) << its;
      EXPECT_NE(screen.find(end), std::string::npos);
      EXPECT_NE(its.find("are too small to change log L"), std::string::npos) << its;
      EXPECT_NE(its.find("give a larger scale"), std::string::npos) << its;
      EXPECT_NE(slurp(w / "SumEstimates.out").find("Full convergence has not been achieved"), std::string::npos);
      fs::remove_all(w);
    }
  }
}

// Powell's search in a penalised run (tests/cases/penalty_caneig_aireml
// with a tuning factor of 0.5) takes the count and the scale given, as
// unpenalised runs do: once it ran 2 iterates without a count and always
// stepped with the scale 0.12.  Without a count it runs to convergence,
// confirmed by a restart; the scale 1e-300 moves nothing and is named.
TEST(SearchesEnd, PenalisedPowellTakesTheCountAndScaleGiven) {
  const fs::path w = fs::current_path() / "searches-end-penalised";
  copy_case("penalty_caneig_aireml", w);
  std::string par = slurp(w / "run.par");
  const auto at = par.find("PENALTY CANEIG 0.0");
  ASSERT_NE(at, std::string::npos);
  par.replace(at, 18, "PENALTY CANEIG 0.5");
  std::ofstream(w / "run.par", std::ios::trunc) << par;

  ASSERT_EQ(run_killed_after(w, "--batch --powell run"), 0) << slurp(w / "stdout.txt");
  std::string its = slurp(w / "Iterates");
  int iterates = 0;
  for (auto a = its.find("   F="); a != std::string::npos; a = its.find("   F=", a + 1)) ++iterates;
  EXPECT_GT(iterates, 2) << its;
  EXPECT_NE(its.find("confirming by a restart"), std::string::npos) << its;
  EXPECT_NE(its.find("CONVERGENCE"), std::string::npos) << its;

  fs::remove(w / "Iterates");
  ASSERT_EQ(run_killed_after(w, "--batch --powell5,1e-300 run"), 0) << slurp(w / "stdout.txt");
  its = slurp(w / "Iterates");
  EXPECT_NE(its.find("POWELL: no line search could move the point - not converged !"), std::string::npos) << its;
  EXPECT_NE(its.find("steps of the scale 1E-300 are too small to change log L"), std::string::npos) << its;
}

// The pair of a penalty on canonical eigenvalues (tests/cases/
// penalty_caneig_aireml, a tuning factor of 0: the REML maximum log L
// -111.838603 that AI-REML reaches from the case's start) started at a
// million times its values (--dare): Powell's search and the simplex reach
// points where the group matrix lies a thousand times above its estimate,
// the residual near its own and the eigenvalues at their bound next to 1.
// There no step of an element of T or of an eigenvalue gains (each moves
// both matrices), and both once said "converged" 42 below the maximum.
// The probe of the claimed end steps the elements of the two matrices
// themselves and gains; a search may end not converged, but says
// "converged" only at the maximum.
TEST(SearchesEnd, FarStartOfACanonicalPairIsNoEnd) {
  constexpr double kMaximum = -111.838603;
  for (const std::string search : {"--powell", "--simplex"}) {
    SCOPED_TRACE(search);
    const fs::path w = fs::current_path() / ("searches-end-canonical" + search);
    copy_case("penalty_caneig_aireml", w);
    std::string par = slurp(w / "run.par");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"  30 5 30\n", "  30000000 5000000 30000000\n"},
                                   {"  6 1 8\n", "  6000000 1000000 8000000\n"}}) {
      const auto at = par.find(from);
      ASSERT_NE(at, std::string::npos) << par;
      par.replace(at, from.size(), to);
    }
    std::ofstream(w / "run.par", std::ios::trunc) << par;
    ASSERT_EQ(run_killed_after(w, "--batch --dare " + search + " run"), 0) << slurp(w / "stdout.txt");
    const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
    EXPECT_NE(screen.find("a step of parameter"), std::string::npos) << its;
    double logl = std::nan("");
    std::ifstream(w / "BestPoint") >> logl;
    const bool converged = its.find("CONVERGENCE") != std::string::npos || its.find("has converged") != std::string::npos;
    if (converged) {
      EXPECT_NEAR(logl, kMaximum, 0.01) << its;
    }
    fs::remove_all(w);
  }
}

// A start of a coefficient variance far beyond any variance of the trait,
// in the random regression of section 9.6 (the animal's slope, started at
// 5 in the manual) and the social model of 9.11 (the social variance,
// started at 2): the check of starting values refuses it on the scale of
// the trait, as it refuses a plain variance; with --dare the run goes on,
// AI-REML crawls from there and falls back, and AI-REML from the best
// point, judged on the units of that point (no longer of the start),
// converges at the maximum the case's own start reaches.  Such starts once
// "converged" 40 to 200 below the maximum, and later ended "stalled" 17
// below it, the start's units raising a pivot of 67 to 335,544 at every
// restart.
TEST(SearchesEnd, FarStartOfACoefficientVarianceIsRefusedOrReachesTheMaximum) {
  struct Start {
    const char* name;
    const char* par;
    const char* from;  // the first occurrence is the start replaced
    const char* to;
    const char* coefficient;  // the line of the refusal that names it
  };
  const Start starts[] = {
      {"manual_rr", "weighings", "VARIANCE animal 2\n  30  0\n       5\n", "VARIANCE animal 2\n  30  0\n       50000000\n",
       "random effect no. 1 animal  coefficient 2"},
      {"manual_rr", "weighings", "VARIANCE animal 2\n  30  0\n       5\n", "VARIANCE animal 2\n  30  0\n       2147483647\n",
       "random effect no. 1 animal  coefficient 2"},
      {"manual_social", "pigs", "VARIANCE soc 1\n  2\n", "VARIANCE soc 1\n  50000000\n",
       "random effect no. 2 soc  coefficient 1"},
  };
  auto best_logl = [](const fs::path& w) {
    double x = std::nan("");
    std::ifstream(w / "BestPoint") >> x;
    return x;
  };
  for (const Start& st : starts) {
    // the maximum from the case's own start
    const fs::path own = fs::current_path() / ("searches-end-own-" + std::string(st.name));
    copy_case(st.name, own);
    ASSERT_EQ(run_killed_after(own, std::string("--batch ") + st.par), 0) << slurp(own / "stdout.txt");
    const double top = best_logl(own);
    fs::remove_all(own);
    for (const std::string dare : {"", "--dare "}) {
      SCOPED_TRACE(std::string(st.name) + " " + st.to + dare);
      const fs::path w = fs::current_path() / ("searches-end-far-" + std::string(st.name));
      // the files of the case, with the start replaced
      copy_case(st.name, w);
      const fs::path par = w / (std::string(st.par) + ".par");
      std::string text = slurp(par);
      const auto at = text.find(st.from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, std::string(st.from).size(), st.to);
      std::ofstream(par, std::ios::trunc) << text;
      const int rc = run_killed_after(w, "--batch " + dare + st.par);
      const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
      if (dare.empty()) {
        EXPECT_EQ(rc, 1) << screen;
        EXPECT_EQ(its.find("has converged"), std::string::npos) << its;
        EXPECT_NE(screen.find("Value exceeds 5 times raw value - I cowardly refuse!"), std::string::npos) << screen;
        EXPECT_NE(screen.find(st.coefficient), std::string::npos) << screen;
      } else {
        EXPECT_EQ(rc, 0) << screen;
        EXPECT_NE(its.find("- falls back to "), std::string::npos) << its;
        EXPECT_NE(its.find("*** AIREML has converged"), std::string::npos) << its;
        EXPECT_NEAR(best_logl(w), top, 2e-3) << its;
      }
      fs::remove_all(w);
    }
  }
}

// The evaluations of log L a verbose run made: the count of its last
// "***log L" line on the screen (0 where none).
int evaluations_on_screen(const std::string& screen) {
  int n = 0;
  for (auto at = screen.find("***log L"); at != std::string::npos; at = screen.find("***log L", at + 1))
    n = std::atoi(screen.substr(at + 8, 5).c_str());
  return n;
}

using zl::testing_files::count_of;

double number_after(const std::string& s, const std::string& text);

// A run whose AI-REML finds no better point or crawls again and again
// (tests/cases/aireml_fallback_bound: a random regression of two traits
// whose first residual class starts at 1e50) falls back at most three
// times on every path: after the PX-EM rounds of the default schedule,
// with --pxai and --emai (EM rounds between AI-REML phases, which went on
// while each burst gained 0.01: 19 to 22 times and 260 to 300 evaluations
// here; a burst that ended at an invalid point at once left the change of
// the rounds before it and went on for ever), and for AI-REML alone.  The
// run ends not converged, saying why no further fall-back followed: the
// last burst gained too little, or the run fell back three times.
// AI-REML alone pays for its third leg, one iterate of Powell's search
// over the 19 parameters, about 85 evaluations (161 to 171 in all by BLAS
// kernel; an earlier fall-back that ran Powell's search to its end took
// 2,083).
TEST(SearchesEnd, FallBackIsBoundedOnEveryPath) {
  struct Route {
    const char* args;
    int most;  // evaluations
  };
  for (const Route r : {Route{"", 80}, Route{"--pxai ", 80}, Route{"--emai ", 80}, Route{"--aireml ", 200}}) {
    SCOPED_TRACE(r.args);
    const fs::path w = fs::current_path() / "searches-end-fallback-bound";
    copy_case("aireml_fallback_bound", w);
    ASSERT_EQ(run_killed_after(w, "--batch --dare -v " + std::string(r.args) + "run"), 0)
        << slurp(w / "stdout.txt").substr(0, 4000);
    const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
    EXPECT_LE(count_of(its, "falls back"), 3) << its;
    EXPECT_EQ(its.find("has converged"), std::string::npos) << its;
    // the last lines: the end of AI-REML, not converged, and why no leg follows
    const std::string why = last_line(its);
    EXPECT_NE(its.rfind("- not converged !"), std::string::npos) << its;
    EXPECT_GT(its.rfind("- not converged !"), its.rfind("falls back")) << its;
    if (count_of(its, "falls back") == 3)
      EXPECT_EQ(why, "    ... no further fall-back: the run fell back 3 times, the most it does") << its;
    else
      EXPECT_EQ(why, "    ... no further fall-back: the last EM rounds gained less than 0.01 in log L") << its;
    EXPECT_LE(evaluations_on_screen(screen), r.most);
    fs::remove_all(w);
  }
}

// A leg of Powell's search that cannot move the point ends the fall-back.
// The one-way data of tests/cases/penalty_caneig_aireml from 30 times its
// starts (--dare): AI-REML finds no better point after one iterate, and
// the line searches of Powell's leg run out of trials where log L jumps;
// AI-REML after the leg gained a little (5.6e-4, over the criterion) where
// its point was placed anew, and two more legs that could not move
// followed, 276 evaluations where the previous form of the fall-back, one
// leg, took 100.  On the units of the best point AI-REML after the leg
// climbs slowly (0.14 an iterate) to its count of 10 iterates, 2
// evaluations each, and ends there; where it ends short, the last line
// says that the leg could not move the point.
TEST(SearchesEnd, PowellLegThatCannotMoveEndsTheFallBack) {
  const fs::path w = fs::current_path() / "searches-end-stuck-leg";
  copy_case("penalty_caneig_aireml", w);
  std::string par = slurp(w / "run.par");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"  30 5 30", "  900 150 900"}, {"  6 1 8", "  180 30 240"}}) {
    const auto at = par.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    par.replace(at, from.size(), to);
  }
  std::ofstream(w / "run.par", std::ios::trunc) << par;
  ASSERT_EQ(run_killed_after(w, "--batch --dare -v run"), 0) << slurp(w / "stdout.txt").substr(0, 4000);
  const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
  EXPECT_EQ(count_of(its, "falls back to a few iterates of Powell's search"), 1) << its;
  EXPECT_NE(its.find("POWELL: no line search could move the point - not converged !"), std::string::npos) << its;
  const std::string why = last_line(its);
  if (why != "Max. no. of iterates reached - not converged !") {
    EXPECT_EQ(why, "    ... no further fall-back: its last leg, Powell's search, could not move the point") << its;
  }
  EXPECT_LE(evaluations_on_screen(screen), 120);
  fs::remove_all(w);
}

// A trial point that no covariance structure or penalty admits is invalid
// to the search, which goes on; it once stopped the run (exit 1).
//  - tests/cases/aireml_fallback_bound with its starts times 1e6 (the
//    first residual class at 1e56), --aireml: after the first fall-back's
//    EM rounds a trial point of AI-REML's line search has a residual
//    matrix of rank 3 for the 4 records of animal 21.  The run ends
//    normally, not converged, and the log L written is that of -c --like1
//    at the point written.
//  - tests/cases/penalty_like1_covarm with the first group variance at
//    1e-5 (its correlation kept), --powell: a trial point of the first
//    iterate has a negative penalty.  The run ends normally.
// Each such point is named once on the screen, "such points count as
// invalid"; at the start the same faults stop the run as before (the
// manual's two records at one age, tests/e2e/manual_test.cpp; the stage's
// own test of the penalty, tests/likelihood/penstages_test.cpp).
TEST(SearchesEnd, TrialPointsThatNoStructureAdmitsAreRefused) {
  struct Row {
    const char* name;
    const char* args;
    const char* from;  // the first occurrence is replaced
    const char* to;
    const char* named;  // the screen's line of the first such point
  };
  const Row rows[] = {
      {"aireml_fallback_bound", "--batch --dare --aireml run",
       "VARIANCE animal 4\n  6.0 0.5 1.0 0.1\n      1.0 0.1 0.2\n          2.0 0.3\n              0.5\nVARIANCE pe 2\n"
       "  2.0 0.5\n      1.0\nVARIANCE residual 2 HET 2\n  10 20 1e50 1e25 1e50\n  30 50 5.0 1.0 2.0",
       "VARIANCE animal 4\n  6e6 0.5e6 1e6 0.1e6\n      1e6 0.1e6 0.2e6\n          2e6 0.3e6\n              0.5e6\n"
       "VARIANCE pe 2\n  2e6 0.5e6\n      1e6\nVARIANCE residual 2 HET 2\n  10 20 1e56 1e31 1e56\n  30 50 5e6 1e6 2e6",
       "Residual covariance matrix not of full rank !"},
      {"penalty_like1_covarm", "--batch --powell run", "VARIANCE group 2\n  30 5 30", "VARIANCE group 2\n  1e-5 0.002886751 30",
       "Penalty on likelihood is negative COVARM  KLDIV= F at a trial point"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path w = fs::current_path() / ("searches-end-refused-" + std::string(row.name));
    copy_case(row.name, w);
    std::string par = slurp(w / "run.par");
    const auto at = par.find(row.from);
    ASSERT_NE(at, std::string::npos);
    par.replace(at, std::string(row.from).size(), row.to);
    std::ofstream(w / "run.par", std::ios::trunc) << par;
    ASSERT_EQ(run_killed_after(w, row.args), 0) << slurp(w / "stdout.txt").substr(0, 6000);
    const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
    EXPECT_EQ(count_of(screen, row.named), 1) << screen;
    EXPECT_EQ(count_of(screen, "such points count as invalid"), 1) << screen;
    EXPECT_EQ(screen.find("Programmed (error) stop"), std::string::npos) << screen;
    EXPECT_NE(its.rfind("- not converged !"), std::string::npos) << its;
    if (std::string(row.name) == "aireml_fallback_bound") {
      double logl = std::nan("");
      std::ifstream(w / "BestPoint") >> logl;
      // the run took its start with --dare, and so does its continuation
      ASSERT_EQ(run_killed_after(w, "--batch --dare -c --like1 run"), 0) << slurp(w / "stdout.txt");
      EXPECT_NEAR(number_after(slurp(w / "stdout.txt"), "Single log L evaluation:"), logl, 1e-6);
    }
    fs::remove_all(w);
  }
}

// An AI matrix that the eigen-decomposition cannot take ends the iterate,
// not the run.  tests/cases/repeat_indescr_three (RPTCOV INDESCR, three
// traits) with its residual covariances at 2.0 and the first residual
// variance at 1e200 (--dare): after the fall-backs' Powell legs the AI
// matrix holds elements out of all scale of each other, and its
// decomposition once stopped the run ("numerical problems", exit 1), as
// did the report of a residual matrix that cannot be decomposed.  The run
// ends normally and not converged; the log L written is that
// of -c --like1 at the point written, and -c goes on from it.
TEST(SearchesEnd, AiMatrixTheDecompositionCannotTakeEndsTheIterate) {
  for (const std::string args : {"", "--aireml "}) {
    SCOPED_TRACE(args);
    const fs::path w = fs::current_path() / "searches-end-no-eigen";
    copy_case("repeat_indescr_three", w);
    std::string par = slurp(w / "run.par");
    const std::string from = "  30 -7.51 -7.51\n     30 -7.51\n        30";
    const std::string to = "  1e200 2.0 2.0\n     30 2.0\n        30";
    const auto at = par.find(from);
    ASSERT_NE(at, std::string::npos);
    par.replace(at, from.size(), to);
    std::ofstream(w / "run.par", std::ios::trunc) << par;
    ASSERT_EQ(run_killed_after(w, "--batch --dare " + args + "run"), 0) << slurp(w / "stdout.txt").substr(0, 6000);
    const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
    EXPECT_EQ(screen.find("numerical problems"), std::string::npos) << screen;
    EXPECT_NE(its.rfind("- not converged !"), std::string::npos) << its;
    EXPECT_TRUE(fs::exists(w / "SumEstimates.out"));
    double logl = std::nan("");
    std::ifstream(w / "BestPoint") >> logl;
    fs::copy_file(w / "BestPoint", w / "BestPoint.run");
    ASSERT_EQ(run_killed_after(w, "--batch --dare -c --like1 run"), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(number_after(slurp(w / "stdout.txt"), "Single log L evaluation:"), logl, 1e-6);
    fs::copy_file(w / "BestPoint.run", w / "BestPoint", fs::copy_options::overwrite_existing);
    EXPECT_EQ(run_killed_after(w, "--batch --dare -c run"), 0) << slurp(w / "stdout.txt").substr(0, 6000);
    fs::remove_all(w);
  }
}

}  // namespace

namespace {

// The number after text in the first line of s that holds it; NaN where
// none does.
double number_after(const std::string& s, const std::string& text) {
  const auto at = s.find(text);
  if (at == std::string::npos) return std::nan("");
  std::istringstream in(s.substr(at + text.size(), s.find('\n', at) - at - text.size()));
  double v = std::nan("");
  in >> v;
  return v;
}

}  // namespace

// EM rounds that end at their limit say what the last round gained: the
// note once read the gain after the log L before it had been moved on to
// the last one, and said 0 whatever the round gained.  Six animals (tests/
// cases/dense_em_six_animals), EM at a criterion of 0.1: round 9 gains
// about 0.04, less than it, with more than 0.1 left at the rate of the
// rounds before, and ends at the limit of 9 rounds, not converged; round 3
// gains 0.48, and no note follows.  The gain of round 9 is dense REML's
// log L at the point of 9 rounds less that at the point of 8 (the best
// points of runs of 8 and 9 rounds).
TEST(SearchesEnd, EmRoundLimitNoteGivesTheLastRoundsGain) {
  using namespace zl_e2e;
  Fixture f;
  for (const auto& r : rows_of(case_dir("dense_em_six_animals") / "d.dat")) {
    std::vector<double> x(2, 0.0);
    x[static_cast<std::size_t>(r[1]) - 1] = 1;
    f.add(1, static_cast<int>(r[0]), r[2], x);
  }
  f.finish_design(2);
  f.residual(1);
  int N = 0;
  const Mat A = nrm(case_dir("dense_em_six_animals") / "p.ped", N);
  f.random(1, A, N, [&](int r) {
    return std::vector<std::pair<int, int>>{{0, f.obs[static_cast<std::size_t>(r)].subject - 1}};
  });
  const fs::path w = fs::current_path() / "searches-end-em-note";
  std::vector<double> logl;  // dense REML at the points of 8 and 9 rounds
  std::string its;
  for (const std::string rounds : {"8", "9"}) {
    copy_case("dense_em_six_animals", w);
    ASSERT_EQ(run_killed_after(w, "--batch --emalg" + rounds + ",0.1 run"), 0) << slurp(w / "stdout.txt");
    double x = 0;
    const std::vector<double> point = best_point(w, x);
    ASSERT_TRUE(f.d.eval(point, nullptr, nullptr));
    logl.push_back(f.d.logl);
    its = slurp(w / "Iterates");
  }
  EXPECT_NE(its.find("*** (PX-) EM has not converged !"), std::string::npos) << its;
  const double gain = number_after(its, "    Last change in log L =");
  EXPECT_GT(logl[1] - logl[0], 0.01);
  EXPECT_NEAR(gain, logl[1] - logl[0], 1e-6) << its;

  copy_case("dense_em_six_animals", w);
  ASSERT_EQ(run_killed_after(w, "--batch --emalg3,0.1 run"), 0) << slurp(w / "stdout.txt");
  its = slurp(w / "Iterates");
  EXPECT_NE(its.find("*** (PX-) EM has not converged !"), std::string::npos) << its;
  EXPECT_EQ(its.find("Last change in log L"), std::string::npos) << its;
  fs::remove_all(w);
}

// PX-EM rounds whose equations are singular at the point end the rounds,
// not the run.  With the residual variance started at 1e200 (--dare) the
// expansion's left-hand side of the first round is singular in the
// manual's animal, sire and repeatability models, and "Matrix of LHS is
// singular" once stopped the run (exit 1).  --pxem ends normally and not
// converged at the best point, saying why on the screen and in
// "Iterates"; --pxai goes on with AI-REML from the best point.  Whichever
// point is written, its log L is that of -c --like1 there.
TEST(SearchesEnd, SingularPxEmEquationsEndTheRoundsNotTheRun) {
  struct Row {
    const char* name;
    const char* par;
    const char* from;  // the residual variance as the case gives it
  };
  const Row rows[] = {{"manual_animal", "weights", "VARIANCE residual 1\n  60.0"},
                      {"manual_sire", "daughters", "VARIANCE residual 1\n  40.0"},
                      {"manual_repeat", "milk", "VARIANCE residual 1\n  6.0"}};
  const std::string reason = "the round's equations are singular at the point (Matrix of LHS is singular)";
  for (const Row& row : rows)
    for (const std::string search : {"--pxem", "--pxai"}) {
      SCOPED_TRACE(std::string(row.name) + " " + search);
      const fs::path w = fs::current_path() / "searches-end-singular-px";
      copy_case(row.name, w);
      const fs::path par = w / (std::string(row.par) + ".par");
      std::string text = slurp(par);
      const auto at = text.find(row.from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, std::string(row.from).size(), "VARIANCE residual 1\n  1e200");
      std::ofstream(par, std::ios::trunc) << text;
      ASSERT_EQ(run_killed_after(w, "--batch --dare " + search + " " + row.par), 0)
          << slurp(w / "stdout.txt").substr(0, 6000);
      const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
      EXPECT_EQ(screen.find("Programmed (error) stop"), std::string::npos) << screen;
      EXPECT_NE(screen.find(reason), std::string::npos) << screen;
      EXPECT_NE(its.find(reason), std::string::npos) << its;
      if (search == "--pxem") EXPECT_NE(its.find("*** (PX-) EM has not converged !"), std::string::npos) << its;
      else EXPECT_NE(its.find("AI-REML goes on from the best point"), std::string::npos) << its;
      double logl = std::nan("");
      std::ifstream(w / "BestPoint") >> logl;
      ASSERT_EQ(run_killed_after(w, "--batch --dare -c --like1 " + std::string(row.par)), 0) << slurp(w / "stdout.txt");
      EXPECT_NEAR(number_after(slurp(w / "stdout.txt"), "Single log L evaluation:"), logl, 1e-6 * std::fabs(logl));
      fs::remove_all(w);
    }
}

// A polytope or a line search that its trial points leave nothing to work
// with ends the search, not the run, once the start was evaluated (an
// invalid start still stops at its evaluation).  Far starts with --dare:
// the manual's animal model with its residual variance at 1e200 under the
// simplex (log L does not see the animal variance beside such a residual:
// a step of it leaves log L as it was and gives the polytope no direction,
// and the run once stopped "Invalid polytope"; the polytope brings the
// residual down until every vertex has one value, and ends there);
// canon_start_penalty (CANEIG) with the
// same residual variance, whose eigen-decomposition once failed at every
// vertex of a starting simplex (the run once stopped "Could not establish
// initial polytope"; the decomposition now takes a pair of such different
// scales, and the search runs to its count); and
// aireml_fallback_bound with every start x1e6 under Powell's search, whose
// triple of equal values once stopped the run ("Invalid triplett"; whether
// the values tie depends on the last digits of the BLAS kernels, so the
// line search's own end is checked in tests/maximise/powell_test.cpp).
// Each run ends normally, its reason in "Iterates", and the log L written
// with the BestPoint is that of -c --like1 at that point.
TEST(SearchesEnd, TrialPointsASearchCannotUseEndTheSearchNotTheRun) {
  struct Row {
    const char* name;
    const char* par;
    const char* args;
    const char* from;  // the first occurrence is replaced
    const char* to;
    std::vector<std::string> reason;  // lines of "Iterates"
  };
  const std::vector<Row> rows = {
      {"manual_animal", "weights", "--batch --dare --simplex weights", "  60.0", "  1e200",
       {"*** SIMPLEX : every vertex has the same log L - the simplex cannot move - not converged !"}},
      {"canon_start_penalty", "run", "--batch --dare --simplex run", "VARIANCE residual 2\n3 0 1",
       "VARIANCE residual 2\n1e200 0 1",
       {"- not converged !"}},
      {"aireml_fallback_bound", "run", "--batch --dare --powell run",
       "VARIANCE animal 4\n  6.0 0.5 1.0 0.1\n      1.0 0.1 0.2\n          2.0 0.3\n              0.5\nVARIANCE pe 2\n"
       "  2.0 0.5\n      1.0\nVARIANCE residual 2 HET 2\n  10 20 1e50 1e25 1e50\n  30 50 5.0 1.0 2.0",
       "VARIANCE animal 4\n  6e6 0.5e6 1e6 0.1e6\n      1e6 0.1e6 0.2e6\n          2e6 0.3e6\n              0.5e6\n"
       "VARIANCE pe 2\n  2e6 0.5e6\n      1e6\nVARIANCE residual 2 HET 2\n  10 20 1e56 1e31 1e56\n  30 50 5e6 1e6 2e6",
       {"POWELL: ", "- not converged !"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path w = fs::current_path() / ("searches-end-trials-" + std::string(row.name));
    copy_case(row.name, w);
    const fs::path parfile = w / (std::string(row.par) + ".par");
    std::string par = slurp(parfile);
    const auto at = par.find(row.from);
    ASSERT_NE(at, std::string::npos);
    par.replace(at, std::string(row.from).size(), row.to);
    std::ofstream(parfile, std::ios::trunc) << par;
    ASSERT_EQ(run_killed_after(w, row.args), 0) << slurp(w / "stdout.txt").substr(0, 6000);
    const std::string screen = slurp(w / "stdout.txt"), its = slurp(w / "Iterates");
    EXPECT_EQ(screen.find("Programmed (error) stop"), std::string::npos) << screen;
    for (const auto& l : row.reason) EXPECT_NE(its.find(l), std::string::npos) << l << "\n" << its;
    double logl = std::nan("");
    std::ifstream(w / "BestPoint") >> logl;
    ASSERT_EQ(run_killed_after(w, "--batch --dare -c --like1 " + std::string(row.par)), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(number_after(slurp(w / "stdout.txt"), "Single log L evaluation:"), logl, 1e-6 * std::fabs(logl));
    fs::remove_all(w);
  }
}
