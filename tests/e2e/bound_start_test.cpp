// Starts and continuations within a hair of the bound that RPTCOV INDESCR
// sets the residual covariance (tests/cases/repeat_indescr_bound: animal
// 103 has 3 records of trait 1 and 2 of trait 2, so its residual matrix
// needs r12**2 < r11 r22 / 6; every other animal has n1 n2 of 4 or less).
// The REML maximum of these data with a permanent environment of each
// trait (pe IDE, VARIANCE pe 2 DIA) lies on that bound, and on the edge
// pe2 = 0.  Powell's search ends near the bound (it once ended a hair
// inside, where the start check refused a continuation from its
// "BestPoint", "not positive definite" with a positive least eigenvalue,
// and under RPTCOV TSELECT with every record at one time, the same model,
// stopped on a singular residual matrix of an animal), with the log L of
// its point.  Here every continuation runs, moved off the bound where it
// starts within a hair of it, and ends at the maximum on it: dense REML on
// V built record by record has the program's log L there, the point keeps
// the bound but not with its covariance taken 1.001 times, and the
// quadratic model of dense REML promises no gain within the two edges
// while its gradient points out of both.  A simplex started near the
// bound says why it cannot form its starting simplex.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "muv_fixture.h"

namespace bound_start {

using namespace zl_e2e;

constexpr double kCriterion = 5e-4;  // the default limit on the change in log L

// The data lines of the case: trait animal pe sex y.
std::vector<std::vector<double>> data_lines() { return rows_of(case_dir("repeat_indescr_bound") / "d.dat"); }

// A folder with the data file; under TSELECT every line gets the time
// code 1 (all records of an animal taken at one time).
fs::path work_folder(const std::string& name, bool tselect) {
  const fs::path w = fs::current_path() / name;
  fs::remove_all(w);
  fs::create_directories(w);
  std::ofstream d(w / "d.dat");
  for (const auto& l : data_lines()) {
    for (double v : l) d << " " << v;
    d << (tselect ? " 1\n" : "\n");
  }
  return w;
}

// The parameter file: sex fixed, pe IDE with a diagonal matrix (5 4), the
// residual started at 30 r12 30.
std::string par_file(bool tselect, const std::string& r12) {
  std::ostringstream s;
  s << "ANALYSIS MUV 2\nDATA d.dat\n";
  for (int q = 1; q <= 2; ++q) s << "TR" << q << " trno\n  animal\n  pe 200\n  sex 2\n  y" << q << "\n" << (tselect ? "  tme 1\n" : "");
  s << "END\nMODEL\n  SUB animal 1 2\n  FIX sex 1 2\n  RAN pe IDE 1 2\n  TR y1 1\n  TR y2 2\nEND\n"
       "VARIANCE pe 2 DIA\n  5 4\nVARIANCE residual 2\n  30 "
    << r12 << "\n     30\nSPECIAL\nRPTCOV " << (tselect ? "TSELECT tme" : "INDESCR") << "\nEND\n";
  return s.str();
}

// Dense REML of the records: sex within trait, the residual of INDESCR
// (every record pair of two traits of an animal), a pe variance per trait;
// the parameters in "BestPoint" order (r11 r12 r22 pe1 pe2).
Fixture dense() {
  Fixture f;
  for (const auto& l : data_lines()) {
    const int t = static_cast<int>(l[0]);
    std::vector<double> x(4, 0.0);
    x[static_cast<std::size_t>(2 * (t - 1) + static_cast<int>(l[3]) - 1)] = 1;
    f.add(t, static_cast<int>(l[1]) - 100, l[4], x);
  }
  f.finish_design(4);
  f.residual(2);
  f.permanent_per_trait(2);
  return f;
}

// The margin of animal 103 (3 and 2 records) at point p: the least
// eigenvalue of [[r11/3, r12], [r12, r22/2]] scaled to a unit diagonal.
double margin(const std::vector<double>& p) { return 1.0 - std::fabs(p[1]) / std::sqrt(p[0] / 3.0 * p[2] / 2.0); }

// The run's end: screen, best point and its log L.
struct Result {
  std::string screen;
  std::vector<double> point;
  double logl = 0;
};

// A continuation (-c) in w from its "BestPoint".
Result continuation(const fs::path& w, bool tselect, const std::string& args = "-c") {
  Result r;
  EXPECT_EQ(run_par_text(w, par_file(tselect, "5"), args, r.screen), 0) << r.screen;
  r.point = best_point(w, r.logl);
  return r;
}

// Solves the 2 x 2 system m x = b.
std::vector<double> solve2(const double m[2][2], const std::vector<double>& b) {
  const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  return {(m[1][1] * b[0] - m[0][1] * b[1]) / det, (m[0][0] * b[1] - m[1][0] * b[0]) / det};
}

// Checks that point p with log L logl is the REML maximum on the bound of
// animal 103 and on the edge pe2 = 0: dense REML has its log L; the
// covariance keeps the bound, but not taken 1.001 times; with the
// gradient g and the AI matrix H of dense REML, and the gradients a of
// c = r11 r22 / 6 - r12**2 and e of pe2 (the two edges, both at 0 inside
// the space), the quadratic model promises within them
//     (g'H^-1 g - b'M^-1 b) / 2,  b = A'H^-1 g,  M = A'H^-1 A,  A = [a e],
// less than the criterion, and both multipliers M^-1 b are negative: its
// Newton step would leave both edges.
void expect_maximum_on_bound(const std::vector<double>& p, double logl) {
  ASSERT_EQ(p.size(), 5u);
  EXPECT_GT(margin(p), 0.0);
  EXPECT_LT(margin(p), 1e-3);
  EXPECT_LT(p[4], 1e-2 * p[3]);
  Fixture f = dense();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(p, &g, &ai));
  EXPECT_NEAR(f.d.logl, logl, 1e-8 * std::fabs(logl));
  EXPECT_FALSE(std::fabs(1.001 * p[1]) < std::sqrt(p[0] * p[2] / 6.0));
  const std::vector<double> a = {p[2] / 6, -2 * p[1], p[0] / 6, 0, 0}, e = {0, 0, 0, 0, 1};
  const std::vector<double> hg = spd_solve(ai, g), ha = spd_solve(ai, a), he = spd_solve(ai, e);
  auto dot = [](const std::vector<double>& x, const std::vector<double>& y) {
    double s = 0;
    for (std::size_t k = 0; k < x.size(); ++k) s += x[k] * y[k];
    return s;
  };
  const double m[2][2] = {{dot(a, ha), dot(a, he)}, {dot(e, ha), dot(e, he)}};
  const std::vector<double> b = {dot(a, hg), dot(e, hg)}, mu = solve2(m, b);
  EXPECT_LT(0.5 * (dot(g, hg) - mu[0] * b[0] - mu[1] * b[1]), kCriterion);
  EXPECT_LT(mu[0], 0.0);
  EXPECT_LT(mu[1], 0.0);
}

// Two runs end at one point: log L within the criterion, every parameter
// within 2 % (pe2, at its edge, within 0.01).
void expect_same_point(const Result& r, const Result& top) {
  EXPECT_NEAR(r.logl, top.logl, kCriterion);
  ASSERT_EQ(r.point.size(), top.point.size());
  for (std::size_t k = 0; k + 1 < r.point.size(); ++k)
    EXPECT_NEAR(r.point[k], top.point[k], 0.02 * std::max(1.0, std::fabs(top.point[k]))) << k;
  EXPECT_NEAR(r.point.back(), top.point.back(), 0.01);
}

// The log L of the last iterate line of Powell's search in text.
double last_powell_logl(const std::string& text) {
  const auto at = text.rfind("   F=");
  return at == std::string::npos ? 0.0 : std::stod(text.substr(at + 5, 20));
}

// Powell's search from the start in w ends near the bound, short of the
// maximum along it, and reports the log L of the point it keeps: dense
// REML has the log L of "BestPoint" at its point, and so do the last
// iterate lines of the screen and of "Iterates" (5 decimals).  Its trial
// points keep the barrier of the search from the bound, where log L once
// lost its digits (a point 2.2e-10 inside got a log L 1.4e-5 above its
// own) and a factorisation held for a point 1e-8 away gave the log L of
// neither.
std::vector<double> powell_near_the_bound(const fs::path& w, bool tselect) {
  std::string out;
  EXPECT_EQ(run_par_text(w, par_file(tselect, "5"), "--powell", out), 0) << out;
  double logl = 0;
  const std::vector<double> p = best_point(w, logl);
  EXPECT_EQ(p.size(), 5u) << out;
  if (p.size() != 5u) return p;
  EXPECT_GE(margin(p), 1e-5);
  EXPECT_LT(margin(p), 1e-3);
  Fixture f = dense();
  EXPECT_TRUE(f.d.eval(p, nullptr, nullptr));
  EXPECT_NEAR(logl, f.d.logl, 1e-9 * std::fabs(logl));
  EXPECT_NEAR(last_powell_logl(out), logl, 6e-6) << out;
  EXPECT_NEAR(last_powell_logl(slurp(w / "Iterates")), logl, 6e-6);
  return p;
}

// Powell's search ends near the bound; the continuation from its
// "BestPoint" (AI-REML) ends at the maximum on it; so does one from a
// "BestPoint" 1e-12 inside the bound (moved off it), and the same two
// steps under TSELECT with every record at one time.
TEST(BoundStart, ContinuationsFromAHairInsideTheBoundEndAtTheMaximumOnIt) {
  // after Powell's search, RPTCOV INDESCR
  const fs::path w = work_folder("bound-start-indescr", false);
  ASSERT_EQ(powell_near_the_bound(w, false).size(), 5u);
  const Result top = continuation(w, false);
  EXPECT_NE(top.screen.find("*** AIREML has converged"), std::string::npos) << top.screen;
  EXPECT_NE(top.screen.find("    ... on the bound of the residual covariances of repeated records (RPTCOV INDESCR): "
                            "the gradient points out of it"),
            std::string::npos)
      << top.screen;
  EXPECT_EQ(top.screen.find("not positive definite"), std::string::npos) << top.screen;
  expect_maximum_on_bound(top.point, top.logl);

  // from a "BestPoint" 1e-12 inside the bound (its log L below any, the
  // point of the maximum otherwise): moved off it, said on the screen
  {
    const std::vector<double>& p = top.point;
    const double r12 = -(1 - 1e-12) * std::sqrt(p[0] * p[2] / 6.0);
    std::ofstream(w / "BestPoint") << std::setprecision(17) << " -1.0E+30 5 24\n " << p[0] << " " << r12 << " " << p[2]
                                   << "\n " << p[3] << " " << p[4] << "\n";
    const Result c = continuation(w, false);
    EXPECT_NE(c.screen.find(" The starting values lie within a hair of the bound of the residual covariances of "
                            "repeated records (RPTCOV INDESCR)"),
              std::string::npos)
        << c.screen;
    EXPECT_NE(c.screen.find("   ... in this continuation run the values of \"BestPoint\""), std::string::npos);
    EXPECT_NE(c.screen.find("   Animal 103 has 3 records of trait 1 (\"y1\"), 2 records of trait 2 (\"y2\")"),
              std::string::npos);
    // the values moved are those of "BestPoint": -c reads no VARIANCE block
    EXPECT_NE(c.screen.find("   -> moved off the bound: every residual covariance in \"BestPoint\" taken "),
              std::string::npos);
    EXPECT_NE(c.screen.find("*** AIREML has converged"), std::string::npos) << c.screen;
    expect_same_point(c, top);
  }

  // after Powell's search, RPTCOV TSELECT with every record at one time
  const fs::path t = work_folder("bound-start-tselect", true);
  ASSERT_EQ(powell_near_the_bound(t, true).size(), 5u);
  const Result c = continuation(t, true);
  EXPECT_NE(c.screen.find("*** AIREML has converged"), std::string::npos) << c.screen;
  EXPECT_NE(c.screen.find("(RPTCOV TSELECT): the gradient points out of it"), std::string::npos) << c.screen;
  expect_same_point(c, top);
  expect_maximum_on_bound(c.point, c.logl);
}

// A start in the parameter file 1e-9 inside the bound (r12 = sqrt(150)
// (1 - 1e-9), in the range the stop for a start outside it gives) runs;
// the simplex from a start near the bound cannot form its starting simplex
// and says why: which parameter, its start and last step, the bound; the
// search ends at its start, not converged, and the run normally.
TEST(BoundStart, StartsNearTheBoundRunOrSayWhyNot) {
  const fs::path w = work_folder("bound-start-file", false);
  std::ostringstream r12;
  r12 << std::setprecision(17) << std::sqrt(150.0) * (1 - 1e-9);
  std::string out;
  ASSERT_EQ(run_par_text(w, par_file(false, r12.str()), "--like1", out), 0) << out;
  EXPECT_NE(out.find(" The starting values lie within a hair of the bound"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"BestPoint\""), std::string::npos) << out;
  EXPECT_EQ(out.find("Invalid code returned"), std::string::npos) << out;

  // CHOL Z 1 2 = 12.2 / sqrt(30) = 2.22741, its last step 0.2 x 2.22741 / 2**3
  // = 0.0556851, and the margin of animal 103 1 - 12.2 / sqrt(150) = 0.00387417
  ASSERT_EQ(run_par_text(w, par_file(false, "12.2"), "--simplex", out), 0) << out;
  for (const char* line : {
           " SIMPLEX: Could not establish initial polytope",
           "   ... parameter 2 (\"CHOL Z 1 2\"), started at 2.22741: its vertex stays invalid after 4 steps from the start,",
           "       the first 0.2 times its start, each later one half the one before (the last 0.0556851)",
           "   ... the start lies near the bound of the residual covariances of repeated records (RPTCOV INDESCR), which",
           "       the steps cross: scaled to a unit diagonal the least eigenvalue of an animal's matrix of terms is 0.00387417",
           "   -> start further inside the bound (the covariances in VARIANCE residual nearer to zero), or use AI-REML",
           "*** SIMPLEX : no starting polytope, the search ends at its start - not converged !",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// A point far above the data's variances, a residual of 1.14e23 (where a
// search from a far start may end), its factor's diagonals held as
// logarithms: the parameter file's start and the same point read from
// "BestPoint" by a continuation are evaluated as they stand, at dense
// REML's log L.  The ceiling of a log diagonal (21, a variance of 1.7e18)
// cut both variances, and the residual matrix so changed lay beyond the
// bound of animal 103: the run stopped.
TEST(BoundStart, APointFarAboveTheDataIsTakenAsItStands) {
  const fs::path w = work_folder("bound-start-far", false);
  std::string par = par_file(false, "1e22");
  const std::string start = "  30 1e22\n     30";
  ASSERT_NE(par.find(start), std::string::npos);
  par.replace(par.find(start), start.size(), "  1.14e23 1e22\n     1.14e23");
  const std::vector<double> p = {1.14e23, 1e22, 1.14e23, 5, 4};
  Fixture f = dense();
  ASSERT_TRUE(f.d.eval(p, nullptr, nullptr));
  auto expect_point = [&](const std::string& screen) {
    std::ifstream in(w / "LogLikeOnly");
    double logl = 0, v = 0;
    int n = 0, neq = 0;
    in >> logl >> n >> neq;
    EXPECT_NEAR(logl, f.d.logl, 1e-9 * std::fabs(f.d.logl)) << screen;
    for (const double x : p) {
      ASSERT_TRUE(in >> v);
      EXPECT_NEAR(v, x, 1e-12 * x);
    }
  };
  std::string out;
  ASSERT_EQ(run_par_text(w, par, "--dare --logdia --like1", out), 0) << out;
  expect_point(out);
  fs::copy_file(w / "LogLikeOnly", w / "BestPoint", fs::copy_options::overwrite_existing);
  ASSERT_NE(slurp(w / "BestPoint").find("#form Variance T"), std::string::npos);
  ASSERT_EQ(run_par_text(w, par_file(false, "5"), "-c --dare --like1", out), 0) << out;
  expect_point(out);
}

}  // namespace bound_start
