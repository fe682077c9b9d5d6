// Routes of penalised REML judged by dense REML of the one-way data of
// the penalty cases (two traits on 32 individuals in 8 groups, trno id
// group one y): the validation run (--valid) evaluates the point a record
// of "PenBestPoints.dat" stores, not one its repairs made, and says on the
// record's line when the point it evaluates is another, and it stops at a
// record cut short, naming it; EM and PX-EM
// rounds asked for a penalised analysis give way to AI-REML, which ends at
// the maximum of the penalised log L.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"
#include "test_files.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::slurp;
using zl_e2e::validation_model;
namespace fs = std::filesystem;

int run_penalised(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A record of "PenBestPoints.dat": factor 4, its two log L and scale, the
// residual matrix, then the group matrix (upper triangles).
std::string pen_record(const std::vector<double>& res, const std::vector<double>& grp) {
  std::ostringstream s;
  s.precision(17);
  s << " 4 -118.7649294 -111.9271506 0.5\n";
  for (const auto* m : {&res, &grp}) {
    for (const double x : *m) s << " " << x;
    s << "\n";
  }
  return s.str();
}

// Two data sets and a record each: the series' own data and a group matrix
// of eigenvalues 8.03 and 2e-6, whose second pivot (4e-6) the rebuild of
// a point of the run's own search would raise to 0.005 (log L 0.13 off);
// group matrices of second pivot 1e-6 and 1e-8, positive definite but
// nearer singular than the inverses of a search take (an eigenvalue near
// 7e-7 or 7e-9): the first is the point, the second lies below the floor
// of every factor (a diagonal of 1.5e-4, a pivot of 2.25e-8), which the
// line says; and data in which no individual has both traits (trait 2 on
// individuals 101..132), where the residual covariance is no part of the
// model and is held at zero: the record's -0.366 is changed, and the line
// says so.
TEST(ValidationStoredPoint, EvaluatesTheStoredPointOrSaysHowItChanged) {
  struct Case {
    const char* name;
    int shift;  // added to the individuals of trait 2
    std::vector<double> res, grp, evaluated_res, evaluated_grp;  // evaluated_grp empty: grp
    const char* note;
  };
  const std::vector<double> res = {6.2716650401975622, -0.36598324125338821, 5.3936780760272676};
  const double g22 = 20.0 * 20.0 / 30.0;  // a pivot of 0 after 30 and 20
  for (const Case& c : {Case{"near-singular group matrix", 0, res, {4.015001, 4.014999, 4.015001}, res, {}, ""},
                        Case{"second pivot 1e-6", 0, res, {30, 20, g22 + 1e-6}, res, {}, ""},
                        Case{"second pivot 1e-8", 0, res, {30, 20, g22 + 1e-8}, res, {30, 20, g22 + 2.25e-8},
                             "  changed: COVS A 2 2 13.33333334 -> 13.33333336"},
                        Case{"residual covariance held", 100, res, {29.966, 1.918, 32.735}, {res[0], 0.0, res[2]}, {},
                             "  changed: COVS Z 1 2 -0.3659832413 -> 0"}}) {
    SCOPED_TRACE(c.name);
    const fs::path w = fs::current_path() / "valid-stored";
    fs::remove_all(w);
    fs::create_directories(w);
    fs::copy(case_dir("penalty_validation") / "run.par", w / "run.par");
    auto recs = rows_of(case_dir("penalty_validation") / "d.dat");
    std::ofstream data(w / "d.dat");
    for (auto& r : recs) {
      if (r[0] == 2) r[1] += c.shift;
      data << r[0] << ' ' << r[1] << ' ' << r[2] << ' ' << r[3] << ' ' << r[4] << '\n';
    }
    data.close();
    zl::testing_files::write_file((w / "PenBestPoints.dat").string(), pen_record(c.res, c.grp));
    ASSERT_EQ(run_penalised(w, "--valid"), 0) << slurp(w / "stdout.txt");

    Fixture f = validation_model(recs);
    std::vector<double> th = c.evaluated_res;
    const std::vector<double>& grp = c.evaluated_grp.empty() ? c.grp : c.evaluated_grp;
    th.insert(th.end(), grp.begin(), grp.end());
    ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
    const auto lines = zl::testing_files::file_lines((w / "ValidateLogLike.dat").string());
    ASSERT_EQ(lines.size(), 1u);
    const auto out = rows_of(w / "ValidateLogLike.dat");
    ASSERT_GE(out[0].size(), 5u);
    EXPECT_NEAR(out[0][2], f.d.logl, 5.1e-5);  // four decimals
    const std::string line = lines[0];
    const auto at = line.find("  changed");
    EXPECT_EQ(at == std::string::npos ? std::string() : line.substr(at), c.note) << line;
  }
}

// "PenBestPoints.dat" of two records cut within the second, as a series
// killed while it appended leaves it: in its first line, within its
// matrices, within its last number (3.27 for 32.73...).  The run stops
// naming the record and its first line, after the line of record 1.
TEST(ValidationCutFile, StopsNamingTheRecord) {
  const fs::path w = fs::current_path() / "valid-cut";
  const std::string whole = slurp(case_dir("penalty_validation") / "PenBestPoints.dat");
  const std::size_t second = whole.find(" 10 ");
  ASSERT_NE(second, std::string::npos);
  const std::string last = whole.substr(0, whole.size() - 1);  // without its final line end
  const struct {
    const char* name;
    std::string file;
    const char* why;
  } cases[] = {
      {"first line", whole.substr(0, second + 9),
       "its first line \"10 -122.\" does not begin with the 3 numbers of a record"},
      {"matrices", whole.substr(0, whole.size() - 60), "its matrices are cut short or damaged"},
      {"last number", last.substr(0, last.size() - 19), "its last line, line 6, has no line end: the file was cut within it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(w);
    fs::create_directories(w);
    for (const char* f : {"run.par", "d.dat"}) fs::copy(case_dir("penalty_validation") / f, w / f);
    zl::testing_files::write_file((w / "PenBestPoints.dat").string(), c.file);
    ASSERT_EQ(run_penalised(w, "--valid"), 1) << slurp(w / "stdout.txt");
    const std::string screen = slurp(w / "stdout.txt");
    EXPECT_NE(screen.find("Validation run: record 2 of \"PenBestPoints.dat\" (from line 4) is not a whole record: " +
                          std::string(c.why)),
              std::string::npos)
        << screen;
    const auto lines = zl::testing_files::file_lines((w / "ValidateLogLike.dat").string());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 14), "   1     4.000");
  }
}

// The penalty of the case's parameter file at theta (residual, then
// group; upper triangles), as it is subtracted from log L: half of what
// it adds to -2 log L.  COVARM on group, factor 5, target T of
// "PenTargetMatrix" (m = 2): (f/m) [((f+m+1)/f) ln|G| + tr(G^-1 T)] less
// its value at G = f T/(f+m+1).  CANEIG 2.0 (LOG): (f/m) sum (ln l_i -
// mean)^2 over the eigenvalues of G against G + E.
double half_penalty(bool covarm, const std::vector<double>& th) {
  const double g11 = th[3], g12 = th[4], g22 = th[5];
  const double det = g11 * g22 - g12 * g12;
  if (covarm) {
    const double f = 5, m = 2, c = (f + m + 1) / f, t11 = 50, t12 = 10, t22 = 40;
    const double tr = (g22 * t11 - 2 * g12 * t12 + g11 * t22) / det;
    const double least = c * (std::log(t11 * t22 - t12 * t12) + m * std::log(f / (f + m + 1))) + m * c;
    return 0.5 * (f / m) * (c * std::log(det) + tr - least);
  }
  const double f = 2, m = 2;
  const double b11 = g11 + th[0], b12 = g12 + th[1], b22 = g22 + th[2];
  const double a = b11 * b22 - b12 * b12, b = -(g11 * b22 + g22 * b11 - 2 * g12 * b12), c = det;
  const double root = std::sqrt(b * b - 4 * a * c);
  const double x1 = std::log((-b + root) / (2 * a)), x2 = std::log((-b - root) / (2 * a));
  const double mean = 0.5 * (x1 + x2);
  return 0.5 * (f / m) * ((x1 - mean) * (x1 - mean) + (x2 - mean) * (x2 - mean));
}

// EM rounds (--emalg) under COVARM and PX-EM rounds (--pxem) under CANEIG
// climbed the log L without the penalty (under CANEIG the first round took
// log L from -113.3 to -10510): both runs turn to AI-REML and say so.  The
// point written is the maximum of the penalised log L of dense REML: its
// value there is the one "BestPoint" holds, and the Newton step of the
// dense AI matrix on its gradient (central differences) promises no gain.
TEST(PenalisedEm, TurnsToAiremlAndEndsAtThePenalisedMaximum) {
  struct Case {
    const char* option;
    bool covarm;
  };
  for (const Case& c : {Case{"--emalg", true}, Case{"--pxem", false}}) {
    SCOPED_TRACE(c.option);
    const fs::path w = fs::current_path() / "penalised-em";
    fs::remove_all(w);
    fs::create_directories(w);
    for (const char* f : {"d.dat", "PenTargetMatrix"}) fs::copy(case_dir("penalty_like1_covarm") / f, w / f);
    std::string par = slurp(case_dir("penalty_like1_covarm") / "run.par");
    if (!c.covarm) par.replace(par.find("PENALTY COVARM group 5.0"), 24, "PENALTY CANEIG 2.0");
    zl::testing_files::write_file((w / "run.par").string(), par);
    ASSERT_EQ(run_penalised(w, c.option), 0) << slurp(w / "stdout.txt");
    EXPECT_NE(slurp(w / "stdout.txt").find("rounds replaced by AI-REML from the first iterate:"), std::string::npos)
        << slurp(w / "stdout.txt");

    double written = 0;
    const std::vector<double> th = best_point(w, written);
    ASSERT_GE(th.size(), 6u);
    const std::vector<double> point(th.begin(), th.begin() + 6);
    Fixture f = validation_model(rows_of(w / "d.dat"));
    auto penalised = [&](const std::vector<double>& t) {
      EXPECT_TRUE(f.d.eval(t, nullptr, nullptr));
      return f.d.logl - half_penalty(c.covarm, t);
    };
    EXPECT_NEAR(penalised(point), written, 1e-6);
    std::vector<double> g(6), unused;
    for (std::size_t k = 0; k < 6; ++k) {
      const double h = 1e-5 * std::max(1.0, std::fabs(point[k]));
      std::vector<double> up = point, down = point;
      up[k] += h;
      down[k] -= h;
      g[k] = (penalised(up) - penalised(down)) / (2 * h);
    }
    Mat ai;
    ASSERT_TRUE(f.d.eval(point, &unused, &ai));
    const std::vector<double> step = zl_e2e::spd_solve(ai, g);
    double gain = 0;
    for (std::size_t k = 0; k < 6; ++k) gain += 0.5 * g[k] * step[k];
    EXPECT_LT(gain, 1e-5);
  }
}

// The series of penalty_series with its second residual variance started
// at 1e100 (--dare): the unpenalised analysis stops short, at a residual
// of some 1e56, and the target built from it puts the penalised log L of
// the next factor near -5e54, below the value of a refused point (-1e36).
// An AI-REML step of that factor to a refused point passed for a gain, and
// the next iterate's derivatives there stopped the run ("AutoDiff:
// diagonal of the factor not positive at row 1", exit 1) on every route
// (AI-REML, after EM or PX-EM rounds, or PX-EM rounds alone).  The refused
// point is no step: the series runs through its factors.
TEST(PenalisedSeries, ARefusedTrialPointFarOffIsNoStop) {
  for (const char* how : {"", "--emai", "--pxai", "--pxem200"}) {
    SCOPED_TRACE(how);
    const fs::path w = fs::current_path() / "penalised-series-far";
    fs::remove_all(w);
    fs::create_directories(w);
    fs::copy(case_dir("penalty_series") / "d.dat", w / "d.dat");
    std::string par = slurp(case_dir("penalty_series") / "run.par");
    ASSERT_NE(par.find("  6 1 8\n"), std::string::npos);
    par.replace(par.find("  6 1 8\n"), 8, "  6 1 1e100\n");
    zl::testing_files::write_file((w / "run.par").string(), par);
    ASSERT_EQ(run_penalised(w, std::string("--dare ") + how), 0) << slurp(w / "stdout.txt");
    EXPECT_EQ(slurp(w / "stdout.txt").find("AutoDiff"), std::string::npos);
    const std::string est = slurp(w / "PenEstimates.dat");
    for (const char* factor : {"Tuning factor     =         4.0000000000", "Tuning factor     =        10.0000000000"})
      EXPECT_NE(est.find(factor), std::string::npos) << est;
  }
}

// A series whose first factor is 0 sets up its parameters again for that
// unpenalised analysis: from the start as set-up took it.  "group"
// started at 30 30 30.00005 under --norgmod has a pivot of 5e-5, which
// --norgmod keeps as given; the series and --like1 start there, at dense
// REML's log L (both once raised it to 0.005: -182.4739 against
// -182.6070).
TEST(PenalisedSeries, StartsAtAPivotThatNorgmodKeeps) {
  const std::vector<double> th{6, 1, 8, 30, 30, 30.00005};
  Fixture f = validation_model(rows_of(case_dir("penalty_series") / "d.dat"));
  ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
  for (const char* how : {"", "--like1"}) {
    SCOPED_TRACE(how);
    const fs::path w = fs::current_path() / "penalised-series-kept";
    fs::remove_all(w);
    fs::create_directories(w);
    fs::copy(case_dir("penalty_series") / "d.dat", w / "d.dat");
    std::string par = slurp(case_dir("penalty_series") / "run.par");
    ASSERT_NE(par.find("  30 5 30\n"), std::string::npos);
    par.replace(par.find("  30 5 30\n"), 10, "  30 30 30.00005\n");
    zl::testing_files::write_file((w / "run.par").string(), par);
    ASSERT_EQ(run_penalised(w, std::string("--norgmod ") + how), 0) << slurp(w / "stdout.txt");
    if (*how) {
      EXPECT_EQ(slurp(w / "stdout.txt").find("0.005d0"), std::string::npos) << slurp(w / "stdout.txt");
    }
    const double first = zl::testing_files::start_logl(w.string(), *how != '\0');
    EXPECT_NEAR(first, f.d.logl, 1e-5);
  }
}

}  // namespace
