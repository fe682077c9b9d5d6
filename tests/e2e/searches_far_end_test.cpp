// The derivative-free searches from far starts: "converged" only at the
// maximum, restarts only where the end is none, and what FIXVAR holds
// held.  Each row is a start that once failed:
//  - PENALTY CANEIG (tests/cases/penalty_like1_caneig) from 1e-4 times
//    its starts under the simplex: the eigenvalues came down to 2e-4,
//    where a step of one of them lost by the penalty on their spread what
//    it gained, and the search said "converged" 36 below the maximum;
//  - PENALTY CORREL (penalty_like1_correl) with its last residual
//    variance at 1e100, then -c: AI-REML ran out of iterates and Powell's
//    check of its end, two iterates that gained nothing, wrote
//    "CONVERGENCE" as the last verdict of "Iterates", 2,480 below;
//  - far starts whose first end was the maximum, where a restart on the
//    units of the best point cost 25% to 40% more evaluations for nothing:
//    genetic groups x10 (like_gengroups, Powell), a group variance held by
//    FIXVAR with the others x1e6 (gengroups_fixvar_held, simplex), the
//    social model of 9.11 x1e6 (manual_social, simplex), the ridge of
//    pc_ridge_null with its covariances started at 0 (simplex; the
//    residual covariance is then held at 0, a model of its own);
//  - a group variance held by FIXVAR with the residual variance at 1e200
//    (gengroups_fixvar_held, Powell), which the restarts on the units of
//    the best point were made for: the floor of the start's units holds the
//    residual far above its estimate.
// The maximum of each model is the one its own start reaches (the
// program's default search there, AI-REML).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_reml.h"
#include "test_files.h"

namespace searches_far_end {

namespace fs = std::filesystem;
using zl::testing_files::count_of;
using zl::testing_files::slurp;
using zl::testing_files::split_lines;
using zl_e2e::case_dir;

constexpr int kKillAfter = 300;  // seconds: far beyond what any of these runs takes
constexpr double kNear = 0.01;   // an end this near the maximum is at it

// A fresh folder w with the input files of case name, every occurrence
// of each first text of edits in its parameter file par replaced by the
// second.
void prepare(const std::string& name, const std::string& par, const std::vector<std::pair<std::string, std::string>>& edits,
             const fs::path& w) {
  fs::remove_all(w);
  fs::create_directories(w);
  for (auto& e : fs::directory_iterator(case_dir(name)))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
  const fs::path file = w / (par + ".par");
  std::string text = slurp(file.string());
  for (const auto& [from, to] : edits) {
    ASSERT_NE(text.find(from), std::string::npos) << from;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  std::ofstream(file, std::ios::trunc) << text;
}

// Runs the program in w with args; its exit status, 137 when it had to be
// killed.
int run(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && timeout -s KILL " + std::to_string(kKillAfter) + " '" +
                          ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

double best_logl(const fs::path& w) {
  double x = std::nan("");
  std::ifstream(w / "BestPoint") >> x;
  return x;
}

// The last verdict of "Iterates" says the run converged: its last line
// that tells how a search ended is "has converged" or Powell's
// "CONVERGENCE :", not "not converged".
bool says_converged(const std::string& its) {
  std::string last;
  for (const std::string& l : split_lines(its))
    if (l.find("onverge") != std::string::npos || l.find("CONVERGENCE") != std::string::npos) last = l;
  return (last.find("has converged") != std::string::npos || last.find("CONVERGENCE :") != std::string::npos) &&
         last.find("not converged") == std::string::npos;
}

struct Row {
  const char* what;
  const char* name;  // the case
  const char* par;
  std::vector<std::pair<std::string, std::string>> edits;
  std::string args;
  std::string then;      // a continuation after it (empty: none), whose verdict is judged
  std::string own;       // the run from the case's own start that gives the maximum
  int restarts;          // restarts on the units of the best point: 0 none, 1 at least one, -1 either
  bool converges;        // the run must say converged (at the maximum)
  bool own_edited = false;  // the own start takes the edits too (they change the model: a residual
                            // covariance started at exactly 0 is held there)
};

TEST(SearchesFarEnd, ConvergedOnlyAtTheMaximumAndRestartsOnlyWhereTheEndIsNone) {
  const std::string anew = "starts anew from there on the units of its matrices";
  const std::vector<Row> rows = {
      {"CANEIG x1e-4, simplex", "penalty_like1_caneig", "run",
       {{"  30 5 30\n", "  0.003 0.0005 0.003\n"}, {"  6 1 8\n", "  0.0006 0.0001 0.0008\n"}}, "--batch --simplex run", "",
       "--batch run", -1, false},
      {"CORREL residual at 1e100, then -c", "penalty_like1_correl", "run", {{"  6 1 8\n", "  6 1 1e100\n"}},
       "--batch --dare run", "--batch --dare -c run", "--batch run", -1, false},
      {"genetic groups x10, Powell", "like_gengroups", "run", {{"  0.3\n", "  3.0\n"}, {"  0.5\n", "  5.0\n"}},
       "--batch --dare --powell run", "", "--batch run", 0, true},
      {"FIXVAR group, the others x1e6, simplex", "gengroups_fixvar_held", "run",
       {{"  1.0\n", "  1000000.0\n"}, {"  1.5\n", "  1500000.0\n"}}, "--batch --dare --simplex run", "",
       "--batch --dare run", 0, true},
      {"social x1e6, simplex", "manual_social", "pigs",
       {{"  10\n", "  10000000\n"}, {"  2\n", "  2000000\n"}, {"  40\n", "  40000000\n"}},
       "--batch --dare --simplex pigs", "", "--batch pigs", 0, true},
      {"ridge, covariances at 0, simplex", "pc_ridge_null", "run", {{"  20 10 5\n", "  20 0 5\n"}, {"  40 10 30\n", "  40 0 30\n"}},
       "--batch --simplex run", "", "--batch run", 0, true, true},
      {"FIXVAR group, residual at 1e200, Powell", "gengroups_fixvar_held", "run", {{"  1.5\n", "  1e200\n"}},
       "--batch --dare --powell run", "", "--batch --dare run", 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // the maximum from the case's own start
    const fs::path own = fs::current_path() / ("searches-far-own-" + std::string(r.name));
    prepare(r.name, r.par, r.own_edited ? r.edits : std::vector<std::pair<std::string, std::string>>{}, own);
    ASSERT_EQ(run(own, r.own), 0) << slurp((own / "stdout.txt").string()).substr(0, 3000);
    const double top = best_logl(own);
    fs::remove_all(own);

    const fs::path w = fs::current_path() / ("searches-far-" + std::string(r.name));
    prepare(r.name, r.par, r.edits, w);
    ASSERT_EQ(run(w, r.args), 0) << slurp((w / "stdout.txt").string()).substr(0, 3000);
    const std::string first = slurp((w / "Iterates").string());
    if (!r.then.empty()) {
      ASSERT_EQ(run(w, r.then), 0) << slurp((w / "stdout.txt").string()).substr(0, 3000);
    }
    const std::string its = slurp((w / "Iterates").string());
    const double logl = best_logl(w);
    EXPECT_LT(logl, top + kNear);
    if (says_converged(its)) {
      EXPECT_NEAR(logl, top, kNear) << its;
    }
    if (r.converges) {
      EXPECT_TRUE(says_converged(its)) << its;
    }
    if (r.restarts == 0) {
      EXPECT_EQ(count_of(first, anew), 0) << first;
    }
    if (r.restarts > 0) {
      EXPECT_GE(count_of(first, anew), 1) << first;
    }
    fs::remove_all(w);
  }
}

// A variance of a DIA matrix held by FIXVAR (the permanent environment of
// the manual's 9.2, tests/cases/manual_repeat, at 3.0) stays at its
// starting value under every search: Powell's search once moved it to
// 1.17, still labelled "constant", as it held only a matrix held whole.
TEST(SearchesFarEnd, AVarianceOfADiagonalMatrixThatFixvarHoldsStaysUnderEverySearch) {
  for (const std::string search : {"--powell", "--simplex", ""}) {
    SCOPED_TRACE(search);
    const fs::path w = fs::current_path() / "searches-far-fixvar-dia";
    prepare("manual_repeat", "milk", {{"VARIANCE pe 1\n", "VARIANCE pe 1 DIA\n"}}, w);
    std::ofstream(w / "milk.par", std::ios::app) << "FIXVAR\n  pe 1\nEND\n";
    ASSERT_EQ(run(w, "--batch " + search + " milk"), 0) << slurp((w / "stdout.txt").string()).substr(0, 3000);
    // "BestPoint": log L, then the residual, animal and pe records
    const std::vector<std::string> lines = split_lines(slurp((w / "BestPoint").string()));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NEAR(std::stod(lines[3]), 3.0, 1e-12);
    fs::remove_all(w);
  }
}

}  // namespace searches_far_end
