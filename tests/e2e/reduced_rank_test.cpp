// Reduced-rank fits on tests/cases/pc_ridge (two traits; "animal" at rank
// 1 beside "dnimal", a diagonal matrix, both on the animals' relationship
// matrix), against dense REML of the same model:
//  - a start of higher rank than the fit: every run at the starting values
//    stops naming the matrix of rank 1 it would use (the first column of
//    the start's Cholesky factor pivoted on the largest remaining
//    variance), a search starts from that matrix and says so, and a start
//    of rank 1, at the digits it is written with, is taken as it stands;
//    likewise on tests/cases/em_pxem_rank2 (three traits, rank 2), and a
//    simulation from a "BestPoint" of higher rank;
//  - a start below the rank of fit, whose factor has a pivot the check
//    raises: mended once, and the one start of every route;
//  - the ridge of equal log L along which the common and the specific
//    variances trade: no sampling error for what moves along it, the dense
//    delta-method error for what does not.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "dense_reml.h"
#include "muv_fixture.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::slurp;

const char* kRidgeCase = "pc_ridge";

// The case's model as dense REML: sex per trait, the residual, then
// "animal" (A 11 12 22) and "dnimal" (B 11 22) on the relationship matrix.
Fixture ridge_model(const char* name = kRidgeCase) {
  Fixture f;
  int N = 0;
  const Mat A = zl_e2e::nrm(case_dir(name) / "p.ped", N);
  for (const auto& r : rows_of(case_dir(name) / "d.dat"))
    for (int t = 1; t <= 2; ++t) {
      std::vector<double> x(4, 0.0);
      x[static_cast<std::size_t>(2 * (t - 1) + static_cast<int>(r[2]) - 1)] = 1;
      f.add(t, static_cast<int>(r[0]), r[static_cast<std::size_t>(2 + t)], x);
    }
  f.finish_design(4);
  f.residual(2);
  auto at = [&f](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; };
  f.random(2, A, N, at);
  f.random(2, A, N, at);
  f.d.K.erase(f.d.K.begin() + 7);  // a diagonal matrix has no covariance
  return f;
}

int run_ridge(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The matrix of rank 1 of the first column of the pivoted Cholesky factor
// of [a b; b c] (the larger diagonal first), as its upper triangle.
std::vector<double> first_column_matrix(double a, double b, double c) {
  if (c > a) {
    const std::vector<double> s = first_column_matrix(c, b, a);
    return {s[2], s[1], s[0]};
  }
  return {a, b, b * b / a};
}

// The numbers of the lines after the line of the screen s that ends with
// `head`, up to the first line that is not numbers alone.
std::vector<double> numbers_after(const std::string& s, const std::string& head) {
  std::vector<double> v;
  const auto at = s.find(head);
  if (at == std::string::npos) return v;
  std::istringstream in(s.substr(at + head.size()));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    for (std::string word; ls >> word;) {
      std::size_t used = 0;
      try {
        row.push_back(std::stod(word, &used));
      } catch (const std::exception&) {
        return v;
      }
      if (used != word.size()) return v;
    }
    if (row.empty()) return v;
    v.insert(v.end(), row.begin(), row.end());
  }
  return v;
}

using zl::testing_files::count_of;

// Each run at the starting values refuses a start of rank 2 for the
// effect of rank 1, naming the matrix it would have used; AI-REML starts
// from that matrix (its first log L is the dense one there) and says so
// once; a start of rank 1 passes on every route, as it stands.
TEST(ReducedRankStart, RankAboveTheFitStopsEveryRunAtTheStartAndIsReducedForASearch) {
  Fixture f = ridge_model();
  const fs::path w = fs::current_path() / "pc-start-rank";
  const std::string head = "***** ERROR : starting values of \"animal\" (VARIANCE block) are of rank 2, above its rank of fit 1";
  const char* routes[] = {"--blup", "--like1", "--solvit", "--solvitGS", "--solvit --sweet1"};
  struct Start {
    double a, b, c;
  };
  // the second: trait 2 pivots first, and the factor's diagonal (0.55) is
  // held as its logarithm
  for (const Start& st : {Start{20, 10, 15}, Start{0.2, 0.1, 0.3}}) {
    std::ostringstream values;
    values << st.a << " " << st.b << " " << st.c;
    SCOPED_TRACE(values.str());
    const std::vector<double> used = first_column_matrix(st.a, st.b, st.c);
    zl::testing_cases::copy_cases(w, kRidgeCase);
    std::string text;
    ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  20 10 5\n", "  " + values.str() + "\n"}, text),
              std::string::npos);
    for (const char* route : routes) {
      SCOPED_TRACE(route);
      EXPECT_EQ(run_ridge(w, route), 1);
      const std::string out = slurp(w / "stdout.txt");
      EXPECT_NE(out.find(head), std::string::npos) << out;
      const std::vector<double> m = numbers_after(out, "upper triangle row by row:");
      ASSERT_EQ(m.size(), 3u) << out;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(m[k], used[k], 1e-7 * std::fabs(used[0])) << out;
      EXPECT_FALSE(fs::exists(w / "LogLikeOnly"));
    }

    // the search: said once, on the screen and in the log, and started there
    ASSERT_EQ(run_ridge(w, "--aireml1"), 0);
    const std::string out = slurp(w / "stdout.txt");
    const std::string said = "Starting values of \"animal\" (VARIANCE block) are of rank 2, above its rank of fit 1:";
    EXPECT_EQ(count_of(out, said), 1) << out;
    EXPECT_EQ(count_of(slurp(w / "ZELMOR.log"), said), 1);
    const std::vector<double> m = numbers_after(out, "upper triangle row by row:");
    ASSERT_EQ(m.size(), 3u) << out;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m[k], used[k], 1e-7 * std::fabs(used[0]));
    ASSERT_TRUE(f.d.eval({40, 10, 30, used[0], used[1], used[2], 5, 5}, nullptr, nullptr));
    const auto it0 = out.find("AI iterate     0  log L =");
    ASSERT_NE(it0, std::string::npos) << out;
    EXPECT_NEAR(std::stod(out.substr(it0 + 25)), f.d.logl, 1e-5);
  }

  // a start of rank 1: every route runs at it; log L is the dense one
  zl::testing_cases::copy_cases(w, kRidgeCase);
  for (const char* route : routes) {
    EXPECT_EQ(run_ridge(w, route), 0) << route << "\n" << slurp(w / "stdout.txt");
    EXPECT_EQ(slurp(w / "stdout.txt").find("rank of fit"), std::string::npos) << route;
  }
  double l1 = 0;
  std::istringstream(slurp(w / "LogLikeOnly")) >> l1;
  ASSERT_TRUE(f.d.eval({40, 10, 30, 20, 10, 5, 5, 5}, nullptr, nullptr));
  EXPECT_NEAR(l1, f.d.logl, 1e-6);
}

// A rank-1 matrix as "SumEstimates.out" prints it, to six digits, is of
// rank 1 on every route at the starting values, the last digit of its
// covariance either way; at four digits it is of rank 2, and the stop
// says which eigenvalue counted: for [24.7468 15.60; 9.84090] the
// correlation r = 15.60 / 15.605473 gives (1 - r) / (1 + r) = 0.00018 on
// unit variances, above the 1e-6 of the operational zero and the 5e-6 of
// rounding to six digits (values written with fewer count as exact to six).
TEST(ReducedRankStart, AMatrixPrintedToSixDigitsIsOfTheRankOfFit) {
  Fixture f = ridge_model();
  const fs::path w = fs::current_path() / "pc-start-digits";
  for (const char* values : {"24.7468 15.6054 9.84090", "24.7468 15.6055 9.84090"}) {
    SCOPED_TRACE(values);
    zl::testing_cases::copy_cases(w, kRidgeCase);
    std::string text;
    ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  20 10 5\n", std::string("  ") + values + "\n"}, text),
              std::string::npos);
    for (const char* route : {"--blup", "--like1"}) {
      EXPECT_EQ(run_ridge(w, route), 0) << route << "\n" << slurp(w / "stdout.txt");
      EXPECT_EQ(slurp(w / "stdout.txt").find("rank of fit"), std::string::npos) << route;
    }
    // the run takes the first column of the start's factor, the larger
    // variance first: [a b; b b^2/a], the start but for the rounding of
    // its last variance
    double l1 = 0;
    std::istringstream(slurp(w / "LogLikeOnly")) >> l1;
    std::istringstream in(values);
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    ASSERT_LT(std::fabs(b * b / a - c), 0.5e-5 + 1e-4);
    ASSERT_TRUE(f.d.eval({40, 10, 30, a, b, b * b / a, 5, 5}, nullptr, nullptr));
    EXPECT_NEAR(l1, f.d.logl, 1e-6);
  }

  zl::testing_cases::copy_cases(w, kRidgeCase);
  std::string text;
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  20 10 5\n", "  24.7468 15.60 9.84090\n"}, text),
            std::string::npos);
  EXPECT_EQ(run_ridge(w, "--blup"), 1);
  const std::string out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("are of rank 2, above its rank of fit 1"), std::string::npos) << out;
  EXPECT_NE(out.find("its smallest eigenvalue counted is 0.00018 of the largest; up to"), std::string::npos) << out;
  EXPECT_NE(out.find("6E-06 counts as zero: the operational zero and the rounding of the values as written"),
            std::string::npos)
      << out;
}

// The three traits of tests/cases/em_pxem_rank2 (trno id one group y) as
// dense REML: a mean per trait, the residuals of one individual's traits
// correlated, then "group" (G 11 12 13 22 23 33) over its 8 levels (IDE).
Fixture group_model() {
  Fixture f;
  const auto recs = rows_of(case_dir("em_pxem_rank2") / "d.dat");
  for (const auto& r : recs) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(3, 0.0);
    x[static_cast<std::size_t>(t - 1)] = 1;
    f.add(t, static_cast<int>(r[1]), r[4], x);
  }
  f.finish_design(3);
  f.residual(3);
  f.random(3, zl_e2e::identity(8), 8, [&](int r) {
    return std::vector<std::pair<int, int>>{{static_cast<int>(recs[static_cast<std::size_t>(r)][0]) - 1,
                                             static_cast<int>(recs[static_cast<std::size_t>(r)][3]) - 1}};
  });
  return f;
}

// "group" at rank 2 of 3 started at 150 0 0 30 5 30: the largest remaining
// variance pivots first, 150, then the 30 of trait 2 (the earlier of two,
// with no covariance with trait 1), and trait 3 keeps 5^2 / 30 of its
// variance: 150 0 0 30 5 0.8333.  (Pivoting on the rows' units would take
// trait 2 first and drop the 150.)  --like1 names that matrix, AI-REML
// starts there (its first log L is the dense one), and so do the default
// search (which rebuilds its parameters once it has counted them, from the
// matrix taken, not the start as given) and PX-EM rounds; --like1 at that
// matrix written out gives the same.
TEST(ReducedRankStart, AStartOfHigherRankIsReducedOnTheLargestRemainingVariance) {
  Fixture f = group_model();
  const std::vector<double> used{150, 0, 0, 30, 5, 25.0 / 30.0};
  ASSERT_TRUE(f.d.eval({6, 1, 1, 8, 1, 6, used[0], used[1], used[2], used[3], used[4], used[5]}, nullptr, nullptr));
  const double dense = f.d.logl;
  const fs::path w = fs::current_path() / "pc-start-reduction";
  zl::testing_cases::copy_cases(w, "em_pxem_rank2");
  std::string text;
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  30 5 5 30 5 30\n", "  150 0 0 30 5 30\n"}, text),
            std::string::npos);
  for (const char* route : {"--like1", "--aireml1", "", "--pxai"}) {
    SCOPED_TRACE(route);
    const int rc = run_ridge(w, route);
    const std::string out = slurp(w / "stdout.txt");
    EXPECT_NE(out.find("are of rank 3, above its rank of fit 2"), std::string::npos) << out;
    const std::vector<double> m = numbers_after(out, "upper triangle row by row:");
    ASSERT_EQ(m.size(), 6u) << out;
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(m[k], used[k], 1e-7 * 150) << out;
    if (std::string(route) == "--like1") {
      EXPECT_EQ(rc, 1);
      continue;
    }
    EXPECT_EQ(rc, 0);
    const std::string first = "     0  log L =";  // iterate or round 0
    const auto it0 = out.find(first);
    ASSERT_NE(it0, std::string::npos) << out;
    EXPECT_NEAR(std::stod(out.substr(it0 + first.size())), dense, 1e-5);
  }

  ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  150 0 0 30 5 30\n", "  150 0 0 30 5 0.833333333333333\n"}, text),
            std::string::npos);
  ASSERT_EQ(run_ridge(w, "--like1"), 0) << slurp(w / "stdout.txt");
  EXPECT_EQ(slurp(w / "stdout.txt").find("rank of fit"), std::string::npos);
  double l1 = 0;
  std::istringstream(slurp(w / "LogLikeOnly")) >> l1;
  EXPECT_NEAR(l1, dense, 1e-6);
}

// --simul -c from a "BestPoint" of "group" (rank 2 of 3) whose variance of
// trait 3 was changed by hand to 30: the data are drawn from the matrix of
// rank 2 the reduction gives, the screen says so, and the summary names
// that matrix.  The largest remaining variances pivot first: trait 2
// (38.21), then trait 1 (34.29 - 3.04^2 / 38.21 against 30 - 1.95^2 /
// 38.21), so the reduced matrix keeps rows 1 and 2 and its (3, 3) is
// a' A^-1 a with A the leading 2 x 2 block and a = (A13, A23): the 5.6295
// the file held before the change.  A "BestPoint" that is no covariance
// matrix stops the run.
TEST(ReducedRankSimulation, ABestPointOfHigherRankIsDrawnFromAtTheRankOfFit) {
  const fs::path w = fs::current_path() / "pc-simul-best";
  const double a11 = 3.4293771613748994E+01, a12 = 3.0441663953102771E+00, a13 = -1.3877959537919134E+01,
               a22 = 3.8210002416566738E+01, a23 = -1.9458198647337690E+00;
  const double det = a11 * a22 - a12 * a12;
  const double a33 = (a13 * a13 * a22 - 2 * a12 * a13 * a23 + a23 * a23 * a11) / det;
  const std::vector<double> used{a11, a12, a13, a22, a23, a33};
  std::string text;
  zl::testing_cases::copy_cases(w, "sample_reduced_rank");
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "SPECIAL\nSAMPLEAI group\nEND\n", ""}, text), std::string::npos);
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"BestPoint", "  5.6295484868920598E+00", "  3.0000000000000000E+01"}, text),
            std::string::npos);
  ASSERT_EQ(run_ridge(w, "--simul -c"), 0) << slurp(w / "stdout.txt");
  const std::string out = slurp(w / "stdout.txt");
  const std::string said =
      "Simulation of data: the matrix of \"group\" in \"BestPoint\" (-c) is of rank 3, above its rank of fit 2:";
  EXPECT_EQ(count_of(out, said), 1) << out;
  EXPECT_EQ(count_of(slurp(w / "ZELMOR.log"), said), 1);
  const std::vector<double> m = numbers_after(out, "upper triangle row by row:");
  ASSERT_EQ(m.size(), 6u) << out;
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(m[k], used[k], 1e-7 * a22) << out;
  // the summary: i, j, the value drawn from and the one the data show
  const std::vector<double> rows = numbers_after(out, "Random effect no. 1 8");
  ASSERT_EQ(rows.size(), 24u) << out;
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(rows[static_cast<std::size_t>(4 * k + 2)], used[k], 1e-5 * a22) << out;

  zl::testing_cases::copy_cases(w, "sample_reduced_rank");
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "SPECIAL\nSAMPLEAI group\nEND\n", ""}, text), std::string::npos);
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"BestPoint", "  3.0441663953102771E+00", "  1.0000000000000000E+02"}, text),
            std::string::npos);
  EXPECT_EQ(run_ridge(w, "--simul -c"), 1);
  EXPECT_NE(slurp(w / "stdout.txt").find("(-c) is no covariance matrix (an eigenvalue below 0)"), std::string::npos)
      << slurp(w / "stdout.txt");
  EXPECT_FALSE(fs::exists(w / "SimData001.dat"));
}

// The numbers of a file, in order (words that are no number skipped).
std::vector<double> numbers_of(const std::string& s) {
  std::vector<double> v;
  std::istringstream in(s);
  for (std::string word; in >> word;) {
    std::size_t used = 0;
    try {
      const double x = std::stod(word, &used);
      if (used == word.size()) v.push_back(x);
    } catch (const std::exception&) {
    }
  }
  return v;
}

// Every route that takes -c takes a "BestPoint" whose "group" (rank 2 of
// 3) was changed by hand to rank 3 (its variance of trait 3, 5.6295, made
// 40) alike: each says so once, screen and log, and names the matrix of
// rank 2 the reduction gives; the largest remaining variance pivots
// first, trait 3 (40), then trait 2 (38.21 - 1.95^2 / 40 against 34.29 -
// 13.88^2 / 40), so rows 2 and 3 stand and (1, 1) is a' B^-1 a with B
// their block and a = (A12, A13).  (The file's own pivot order, or one
// on the rows' units, keeps rows 1 and 2 and gives back 5.6295.)  log L
// (--like1, the first of REML) is the dense one at that matrix, BLUP and
// the iterative solutions are those of the same run from that matrix
// written out in the parameter file.  A "BestPoint" with a negative
// eigenvalue stops every route naming the matrix; the file as the
// program wrote it is taken as it stands, without a word.
TEST(ReducedRankContinuation, EveryRouteTakesABestPointOfHigherRankAtTheSameReduction) {
  const std::vector<double> res{7.1472346120801582,  -0.98160470776630671, 4.2146464105980845,
                                5.8157810558093255,  -4.2980884540895108,  34.903425020771685};
  const double a11 = 3.4293771613748994E+01, a12 = 3.0441663953102771E+00, a13 = -1.3877959537919134E+01,
               a22 = 3.8210002416566738E+01, a23 = -1.9458198647337690E+00, a33 = 40.0;
  const double det = a22 * a33 - a23 * a23;
  const double r11 = (a12 * a12 * a33 - 2 * a12 * a13 * a23 + a13 * a13 * a22) / det;
  const std::vector<double> used{r11, a12, a13, a22, a23, a33};
  Fixture f = group_model();
  std::vector<double> th = res;
  th.insert(th.end(), used.begin(), used.end());
  ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
  const double dense = f.d.logl;

  // the reference solutions: the same runs from the matrix written out
  const fs::path w = fs::current_path() / "pc-best-routes";
  auto fresh = [&w](const std::string& from, const std::string& to) {
    std::string text;
    zl::testing_cases::copy_cases(w, "sample_reduced_rank");
    EXPECT_NE(zl::testing_cases::apply_edit(w, {"run.par", "SPECIAL\nSAMPLEAI group\nEND\n", ""}, text), std::string::npos);
    EXPECT_NE(zl::testing_cases::apply_edit(w, {"BestPoint", from, to}, text), std::string::npos);
  };
  auto written = [](const std::vector<double>& v) {
    std::ostringstream o;
    o.precision(17);
    for (const double x : v) o << "  " << x << "\n";
    return o.str();
  };
  std::map<std::string, std::string> reference;
  for (const char* route : {"--blup", "--solvit"}) {
    fresh("  5.6295484868920598E+00", "  4.0000000000000000E+01");
    std::string text;
    ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  30 5 5 30 5 30\n", written(used)}, text), std::string::npos);
    ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  6 1 1 8 1 6\n", written(res)}, text), std::string::npos);
    ASSERT_EQ(run_ridge(w, route), 0) << slurp(w / "stdout.txt");
    reference[route] = slurp(w / "RnSoln_group.dat");
  }

  struct Route {
    const char* args;
    const char* takes;  // what the run does with the matrix
  };
  const Route routes[] = {{"-c --like1", "the run takes"},
                          {"-c", "the search starts from"},
                          {"-c --blup", "the run takes"},
                          {"-c --solvit", "the run takes"},
                          {"-c --simul", "the data are drawn from"}};
  const std::string said = "matrix of \"group\" in \"BestPoint\" (-c) is of rank 3, above its rank of fit 2:";
  for (const Route& r : routes) {
    SCOPED_TRACE(r.args);
    fresh("  5.6295484868920598E+00", "  4.0000000000000000E+01");
    ASSERT_EQ(run_ridge(w, r.args), 0) << slurp(w / "stdout.txt");
    const std::string out = slurp(w / "stdout.txt");
    EXPECT_EQ(count_of(out, said), 1) << out;
    EXPECT_EQ(count_of(slurp(w / "ZELMOR.log"), said), 1);
    EXPECT_NE(out.find(std::string(r.takes) + " the matrix of rank 2"), std::string::npos) << out;
    const std::vector<double> m = numbers_after(out, "upper triangle row by row:");
    ASSERT_EQ(m.size(), 6u) << out;
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(m[k], used[k], 1e-7 * a33) << out;
    const std::string args = r.args;
    if (args == "-c --like1") {
      double l1 = 0;
      std::istringstream(slurp(w / "LogLikeOnly")) >> l1;
      EXPECT_NEAR(l1, dense, 1e-6);
    } else if (args == "-c") {
      const auto it0 = out.find("AI iterate     0  log L =");
      ASSERT_NE(it0, std::string::npos) << out;
      EXPECT_NEAR(std::stod(out.substr(it0 + 25)), dense, 1e-5);
    } else if (args != "-c --simul") {
      const std::vector<double> got = numbers_of(slurp(w / "RnSoln_group.dat")),
                                want = numbers_of(reference[args.substr(3)]);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_GT(got.size(), 40u);
      for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 2e-5 * std::max(1.0, std::fabs(want[k])));
    }
  }

  // A12 made 100: an eigenvalue below 0, on every route
  for (const Route& r : routes) {
    SCOPED_TRACE(r.args);
    fresh("  3.0441663953102771E+00", "  1.0000000000000000E+02");
    EXPECT_EQ(run_ridge(w, r.args), 1);
    EXPECT_NE(slurp(w / "stdout.txt")
                  .find("the matrix of \"group\" in \"BestPoint\" (-c) is no covariance matrix (an eigenvalue below 0)"),
              std::string::npos)
        << slurp(w / "stdout.txt");
  }

  // the file as written: taken as it stands (log L the file's, the dense one)
  fresh("  5.6295484868920598E+00", "  5.6295484868920598E+00");
  ASSERT_EQ(run_ridge(w, "-c --like1"), 0);
  EXPECT_EQ(slurp(w / "stdout.txt").find("rank of fit"), std::string::npos);
  std::vector<double> file_point = res;
  file_point.insert(file_point.end(), {a11, a12, a13, a22, a23, 5.6295484868920598});
  ASSERT_TRUE(f.d.eval(file_point, nullptr, nullptr));
  double l1 = 0;
  std::istringstream(slurp(w / "LogLikeOnly")) >> l1;
  EXPECT_NEAR(l1, f.d.logl, 1e-6);
  EXPECT_NEAR(l1, -1.8487039263154304E+02, 1e-6);
}

// "group" (rank 2 of 3) started at rank 1, 30 in every element: the first
// factor column pivots on trait 1 (equal variances, the earlier first), and
// the second pivot, trait 2 (every remaining pivot 0, the earlier first),
// is raised to 0.01: the matrix taken is 30 J + 0.01 e2 e2'.  The check
// mends it once, said once, and every route starts there: the first log L
// of each search is the dense one at that matrix and --like1's, --blup and
// --solvit solve there, both as --blup does from that matrix written out.
// The default search and --blup, which rebuild their parameters once they
// have counted them, met the pivot again and raised it to 0.005 (log L
// -361.723318 at the start, other solutions).
TEST(ReducedRankStart, AStartBelowTheRankOfFitIsMendedOnceForEveryRoute) {
  Fixture f = group_model();
  const std::vector<double> residual{6, 1, 1, 8, 1, 6}, mended{30, 30, 30, 30.01, 30, 30};
  std::vector<double> th = residual;
  th.insert(th.end(), mended.begin(), mended.end());
  ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
  const double dense = f.d.logl;
  const fs::path w = fs::current_path() / "pc-start-mended";
  const std::string given = "  30 5 5 30 5 30\n", at_rank1 = "  30 30 30 30 30 30\n", written = "  30 30 30 30.01 30 30\n";
  std::string text;
  const std::string solution_files[] = {"RnSoln_group.dat", "RnSoln_group-tr.dat"};
  // the solutions of such a file in order: the first number with a point
  // of each line (--blup adds the standard errors, --solvit has none)
  auto solutions = [](const std::string& s) {
    std::vector<double> v;
    std::istringstream in(s);
    for (std::string word; in >> word;)
      if (word.find('.') != std::string::npos && word.find_first_not_of("0123456789.E+-") == std::string::npos) {
        v.push_back(std::stod(word));
        std::getline(in, word);  // the rest of the line
      }
    return v;
  };

  // the reference: --like1 and --blup at the mended matrix written out
  zl::testing_cases::copy_cases(w, "em_pxem_rank2");
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", given, written}, text), std::string::npos);
  ASSERT_EQ(run_ridge(w, "--like1"), 0) << slurp(w / "stdout.txt");
  ASSERT_EQ(slurp(w / "stdout.txt").find("CHOLESKY"), std::string::npos) << slurp(w / "stdout.txt");
  double at_written = 0;
  std::istringstream(slurp(w / "LogLikeOnly")) >> at_written;
  EXPECT_NEAR(at_written, dense, 1e-6);
  ASSERT_EQ(run_ridge(w, "--blup"), 0) << slurp(w / "stdout.txt");
  std::map<std::string, std::vector<double>> reference;
  for (const std::string& file : solution_files) {
    reference[file] = solutions(slurp(w / file));
    ASSERT_GE(reference[file].size(), 16u) << file;
  }

  std::vector<std::string> routes = {"",          "--like1",  "--aireml3",  "--pxem3", "--emalg3", "--emai2,2",
                                     "--pxai2,2", "--powell3", "--simplex3", "--blup",  "--solvit"};
  // the sanitizer build (many times slower) takes the routes through the
  // set-up, the rebuild of the parameters and the solutions
  if (ZL_SANITIZED) routes = {"", "--like1", "--emai2,2", "--blup", "--solvit"};
  for (const std::string& route : routes) {
    SCOPED_TRACE(route);
    const std::string r = route;
    zl::testing_cases::copy_cases(w, "em_pxem_rank2");
    ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", given, at_rank1}, text), std::string::npos);
    ASSERT_EQ(run_ridge(w, r), 0) << slurp(w / "stdout.txt");
    const std::string out = slurp(w / "stdout.txt");
    EXPECT_EQ(count_of(out, "Continuing setting this pivot to 0.01d0"), 1) << out;
    EXPECT_EQ(count_of(out, "CHOLESKY"), 1) << out;
    EXPECT_EQ(out.find("rank of fit"), std::string::npos) << out;
    if (r == "--blup" || r == "--solvit") {
      for (const std::string& file : solution_files) {
        const std::vector<double> got = solutions(slurp(w / file)), &want = reference[file];
        ASSERT_EQ(got.size(), want.size()) << file;
        for (std::size_t k = 0; k < got.size(); ++k)
          EXPECT_NEAR(got[k], want[k], 2e-5 * std::max(1.0, std::fabs(want[k]))) << file << " " << k;
      }
      continue;
    }
    const double first = zl::testing_files::start_logl(w.string(), r == "--like1");
    // (the log writes the log L to six decimals)
    EXPECT_NEAR(first, dense, 1e-5);
  }
  fs::remove_all(w);
}

// "group" (rank 2 of 3) started at 30 30 30 30.00005 30 30 under
// --norgmod: the second pivot, 5e-5, lies where --norgmod keeps a start's
// pivot as given, so the start is the matrix taken.  Every route starts
// there, at dense REML's log L, without a word of a raised pivot, and
// the EM rounds before AI-REML (--emai, --pxai) go on from there: their
// first round is that of the EM or PX-EM rounds alone.  The default search
// and --blup, which set up their parameters again once they have counted
// them, and the rounds of --emai and --pxai, which set up theirs again
// for their first cycle, raised that pivot to 0.005 (REML from log L
// -361.6271 instead of -361.8931; the first EM round 1.6 higher than the
// one from the start).
TEST(ReducedRankStart, APivotThatNorgmodKeepsIsKeptByEveryRoute) {
  Fixture f = group_model();
  const std::vector<double> start{6, 1, 1, 8, 1, 6, 30, 30, 30, 30.00005, 30, 30};
  ASSERT_TRUE(f.d.eval(start, nullptr, nullptr));
  const double dense = f.d.logl;
  const fs::path w = fs::current_path() / "pc-start-kept";
  std::string text;
  auto first_round = [](const std::string& out) {
    const auto at = out.find("round       1  log L =");
    return at == std::string::npos ? NAN : std::stod(out.substr(at + 22));
  };
  std::map<std::string, std::string> screens;
  std::map<std::string, std::vector<double>> solutions;
  std::vector<std::string> routes = {"",          "--like1",  "--aireml3",  "--emalg2", "--pxem2", "--emai2,2",
                                     "--pxai2,2", "--powell3", "--simplex3", "--blup",   "--solvit"};
  // the sanitizer build (many times slower) takes the routes through the
  // set-up, the rebuild of the parameters, the EM rounds compared below
  // and the solutions
  if (ZL_SANITIZED) routes = {"", "--like1", "--emalg2", "--pxem2", "--emai2,2", "--pxai2,2", "--blup", "--solvit"};
  for (const std::string& route : routes) {
    SCOPED_TRACE(route);
    const std::string r = route;
    zl::testing_cases::copy_cases(w, "em_pxem_rank2");
    ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  30 5 5 30 5 30\n", "  30 30 30 30.00005 30 30\n"}, text),
              std::string::npos);
    ASSERT_EQ(run_ridge(w, "--norgmod " + r), 0) << slurp(w / "stdout.txt");
    const std::string out = screens[r] = slurp(w / "stdout.txt");
    EXPECT_EQ(out.find("CHOLESKY"), std::string::npos) << out;
    if (r == "--blup" || r == "--solvit") {
      // the first number with a point of each line of the solutions
      std::istringstream in(slurp(w / "RnSoln_group.dat"));
      for (std::string word; in >> word;)
        if (word.find('.') != std::string::npos && word.find_first_not_of("0123456789.E+-") == std::string::npos) {
          solutions[r].push_back(std::stod(word));
          std::getline(in, word);
        }
      continue;
    }
    const double first = zl::testing_files::start_logl(w.string(), r == "--like1");
    EXPECT_NEAR(first, dense, 1e-5);
  }
  EXPECT_NEAR(first_round(screens["--emai2,2"]), first_round(screens["--emalg2"]), 1e-5) << screens["--emai2,2"];
  EXPECT_NEAR(first_round(screens["--pxai2,2"]), first_round(screens["--pxem2"]), 1e-5) << screens["--pxai2,2"];
  const std::vector<double>&blup = solutions["--blup"], &solvit = solutions["--solvit"];
  ASSERT_GE(blup.size(), 16u);
  ASSERT_EQ(blup.size(), solvit.size());
  for (std::size_t k = 0; k < blup.size(); ++k) EXPECT_NEAR(blup[k], solvit[k], 2e-5 * std::max(1.0, std::fabs(blup[k]))) << k;
  fs::remove_all(w);
}

// The data see only the sum of the two genetic matrices: at the estimates
// the dense information matrix of the components has the null vectors
// A11 - B11 and A22 - B22, and that of the factor elements (l1, l2 of
// "animal", d1, d2 of "dnimal", with the residual's components) the null
// vector w = (l1, -l2, -A11/d1, A22/d2), which moves A11, A22, B11 and B22
// and keeps A12.  Those four have no sampling error, nor their ratios;
// the others, and the phenotypic covariances, have the error of the
// delta method over the information of the factor elements, which is the
// same in any generalised inverse as they are estimable.
// "pc_ridge_null" converges with "dnimal" near 0 (held as log
// diagonals): the ridge is the same, and so are the errors.
TEST(ReducedRankRidge, ComponentsAlongTheRidgeHaveNoErrorAndTheTotalsKeepTheirs) {
  for (const char* name : {kRidgeCase, "pc_ridge_null"}) {
    SCOPED_TRACE(name);
    const fs::path w = fs::current_path() / "pc-ridge";
    ASSERT_EQ(zl_e2e::run_case_files(name, w, "--batch run"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = zl_e2e::best_point(w, logl);
    ASSERT_EQ(best.size(), 8u);

    // reference: the dense information matrices at the point of "BestPoint"
    Fixture f = ridge_model(name);
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(f.d.eval(best, &g, &ai));
    EXPECT_NEAR(f.d.logl, logl, 1e-6 * std::fabs(logl));
    auto AI = [&ai](int i, int j) { return ai[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * 8]; };
    for (int k = 0; k < 8; ++k) {  // A11 and B11, A22 and B22 enter V alike
      EXPECT_NEAR(AI(3, k), AI(6, k), 1e-9 * AI(0, 0));
      EXPECT_NEAR(AI(5, k), AI(7, k), 1e-9 * AI(0, 0));
    }
    const double l1 = std::sqrt(best[3]), l2 = best[4] / l1, d1 = std::sqrt(best[6]), d2 = std::sqrt(best[7]);
    EXPECT_NEAR(l2 * l2, best[5], 1e-6 * best[5]);  // rank 1
    // J: components by parameters (Z11 Z12 Z22 l1 l2 d1 d2)
    Mat J(8 * 7, 0.0);
    auto j = [&J](int c, int p) -> double& { return J[static_cast<std::size_t>(c) + static_cast<std::size_t>(p) * 8]; };
    for (int k = 0; k < 3; ++k) j(k, k) = 1;
    j(3, 3) = 2 * l1, j(4, 3) = l2, j(4, 4) = l1, j(5, 4) = 2 * l2, j(6, 5) = 2 * d1, j(7, 6) = 2 * d2;
    Mat ip(49, 0.0);
    for (int a = 0; a < 7; ++a)
      for (int b = 0; b < 7; ++b)
        for (int r = 0; r < 8; ++r)
          for (int s = 0; s < 8; ++s) ip[static_cast<std::size_t>(a + 7 * b)] += j(r, a) * AI(r, s) * j(s, b);
    const std::vector<double> nullv = {0, 0, 0, l1, -l2, -best[3] / d1, best[5] / d2};
    double big = 0, trace = 0, norm = 0;
    for (int a = 0; a < 7; ++a) {
      trace += ip[static_cast<std::size_t>(a * 8)];
      norm += nullv[static_cast<std::size_t>(a)] * nullv[static_cast<std::size_t>(a)];
      for (int b = 0; b < 7; ++b) big = std::max(big, std::fabs(ip[static_cast<std::size_t>(a + 7 * b)]));
    }
    for (int a = 0; a < 7; ++a) {
      double x = 0;
      for (int b = 0; b < 7; ++b) x += ip[static_cast<std::size_t>(a + 7 * b)] * nullv[static_cast<std::size_t>(b)];
      EXPECT_NEAR(x, 0.0, 1e-9 * big * std::sqrt(norm)) << a;
    }
    // the generalised inverse I + (trace/7) u u' (u = w / |w|) serves every
    // quantity whose gradient is orthogonal to w
    Mat m = ip;
    for (int a = 0; a < 7; ++a)
      for (int b = 0; b < 7; ++b)
        m[static_cast<std::size_t>(a + 7 * b)] += trace / 7 * nullv[static_cast<std::size_t>(a)] * nullv[static_cast<std::size_t>(b)] / norm;
    auto variance = [&m](const std::vector<double>& grad) {
      const std::vector<double> x = zl_e2e::spd_solve(m, grad);
      double v = 0;
      for (std::size_t k = 0; k < grad.size(); ++k) v += grad[k] * x[k];
      return v;
    };
    std::map<std::string, double> want = {
        {"Z 1 1", variance({1, 0, 0, 0, 0, 0, 0})},
        {"Z 1 2", variance({0, 1, 0, 0, 0, 0, 0})},
        {"Z 2 2", variance({0, 0, 1, 0, 0, 0, 0})},
        {"A 1 2", variance({0, 0, 0, l2, l1, 0, 0})},
        {"T 1 1", variance({1, 0, 0, 2 * l1, 0, 2 * d1, 0})},
        {"T 1 2", variance({0, 1, 0, l2, l1, 0, 0})},
        {"T 2 2", variance({0, 0, 1, 0, 2 * l2, 0, 2 * d2})},
    };

    // the summary: the four on the ridge without errors (nor their ratios),
    // named in its WARNING; the others with the dense errors
    const std::string summary = slurp(w / "SumEstimates.out");
    std::map<std::string, std::vector<std::string>> lines;
    for (const std::string& l : zl::testing_files::split_lines(summary)) {
      std::istringstream s(l);
      std::vector<std::string> t;
      for (std::string x; s >> x;) t.push_back(x);
      if (t.size() >= 6 && t[1] == "COVS") lines[t[2] + " " + t[3] + " " + t[4]] = {t.begin() + 5, t.end()};
    }
    for (const char* n : {"A 1 1", "A 2 2", "B 1 1", "B 2 2"}) {
      SCOPED_TRACE(n);
      ASSERT_EQ(lines.count(n), 1u) << summary;
      const std::vector<std::string>& t = lines[n];
      ASSERT_EQ(t.size(), 3u) << summary;  // estimate, "vrat", the ratio
      EXPECT_EQ(t[1], "vrat");
      EXPECT_NE(summary.find("           COVS " + std::string(n)), std::string::npos) << summary;
    }
    for (const auto& [n, v] : want) {
      SCOPED_TRACE(n);
      ASSERT_EQ(lines.count(n), 1u) << summary;
      ASSERT_GE(lines[n].size(), 2u);
      const double se = std::stod(lines[n][1]);
      EXPECT_NEAR(se * se, v, 2e-3 * v);
    }
    EXPECT_NE(summary.find("the data cannot\n           separate these components"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("separable and have theirs"), std::string::npos);
  }
}

}  // namespace
