// AI-REML at the bound that RPTCOV TSELECT sets the residual covariance
// (tests/cases/tselect_bound, simulated by tests/cases/tselect_bound_gen.py).
// Records of two traits taken at one time share the residual covariance,
// so that an animal with three records of each trait at one time needs
// r12**2 < r11 r22 / 9, whatever its records at other times.  The REML
// maximum of these data lies on that bound.  Before the search knew the
// bound of the time classes, starts near it stalled on it, 0.02 to 0.26
// log L short of the maximum.  Here every start (one of ten times the
// file's values too) ends converged at one point on the bound, said on
// the screen, in both data layouts; and that point is the maximum of
// dense REML under the bound: dense REML has its log L, the
// residual matrices of the time classes of the data are positive definite
// there but not with the covariance taken 1.001 times, and the quadratic
// model of dense REML promises no gain along the bound while its gradient
// points out of it.  Also one log L (-c --like1) at a stored point of the
// model whose animal matrix is near singular: that point's.  The
// references are dense REML on V built record by record, never the
// program's own output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "muv_fixture.h"

namespace tselect_bound {

using namespace zl_e2e;

constexpr double kCriterion = 5e-4;  // the default limit on the change in log L

// The data lines of the case: animal pe herd time y1 y2 (-99 missing).
std::vector<std::vector<double>> data_lines(const std::string& name = "tselect_bound") {
  return rows_of(case_dir(name) / "d.dat");
}

// A folder with the pedigree, the one-line file "one.dat" and the same
// records one line per trait and record ("tf.dat": trait animal pe herd
// time y, an animal's records sorted by trait).
fs::path work_folder(const std::string& name, const std::string& data = "tselect_bound") {
  const fs::path w = fs::current_path() / name;
  fs::remove_all(w);
  fs::create_directories(w);
  fs::copy(case_dir(data) / "p.ped", w / "p.ped");
  fs::copy(case_dir(data) / "d.dat", w / "one.dat");
  const auto rows = data_lines(data);
  std::ofstream tf(w / "tf.dat");
  for (std::size_t a = 0; a < rows.size();) {
    std::size_t b = a;
    while (b < rows.size() && rows[b][0] == rows[a][0]) ++b;
    for (std::size_t q = 0; q < 2; ++q)
      for (std::size_t k = a; k < b; ++k)
        if (rows[k][4 + q] != -99)
          tf << q + 1 << " " << rows[k][0] << " " << rows[k][1] << " " << rows[k][2] << " " << rows[k][3] << " "
             << rows[k][4 + q] << "\n";
    a = b;
  }
  return w;
}

// The parameter file: herd fixed, pe IDE with a diagonal matrix, animal
// NRM, RPTCOV TSELECT on the day; the residual started at 30 r12 20, pe
// at pe1 pe2, animal at 20 5 12, every start taken `times` times.
std::string par_file(bool one_line, double r12, double times = 1, double pe1 = 1, double pe2 = 1) {
  std::ostringstream s;
  s << "ANALYSIS MUV 2\n";
  if (one_line)
    s << "DATA one.dat\n  animal\n  pe 300\n  herd 4\n  day 9\n  y1\n  y2\nEND\nPEDIGREE p.ped\n"
         "MODEL EQ\n  SUB animal\n  FIX herd\n  RAN pe IDE\n  RAN animal NRM\n  TR y1 1 -99\n  TR y2 2 -99\n";
  else
    s << "DATA tf.dat\nTR1 trno\n  animal\n  pe 300\n  herd 4\n  day 9\n  y1\nTR2 trno\n  animal\n  pe 300\n"
         "  herd 4\n  day 9\n  y2\nEND\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2\n  FIX herd 1 2\n  RAN pe IDE 1 2\n"
         "  RAN animal NRM 1 2\n  TR y1 1\n  TR y2 2\n";
  const double t = times;
  s << "END\nVARIANCE pe 2 DIA\n  " << pe1 * t << " " << pe2 * t << "\nVARIANCE animal 2\n  " << 20 * t << " " << 5 * t << " "
    << 12 * t << "\nVARIANCE residual 2\n  " << 30 * t << " " << r12 * t << " " << 20 * t
    << "\nSPECIAL\nRPTCOV TSELECT day\nEND\n";
  return s.str();
}

// A run from a fresh start in w: its screen, the best point ("BestPoint":
// residual, pe, animal) and its log L.
struct Result {
  std::string screen;
  std::vector<double> point;
  double logl = 0;
};
Result fresh_run(const fs::path& w, bool one_line, double r12, double times = 1, const std::string& args = "",
                 const std::string& par = "") {
  Result r;
  fs::remove(w / "BestPoint");
  std::ofstream(w / "run.par") << (par.empty() ? par_file(one_line, r12, times) : par);
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  r.screen = slurp((w / "screen.txt").string());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << r.screen;
  r.point = best_point(w, r.logl);
  return r;
}

// Dense REML of the records: herd within trait, the residual of TSELECT
// (the covariance between the records of two traits of an animal taken
// on one day: Fixture::residual pairing records of equal pos, here the
// day; under INDESCR, tselect false, all its records), a pe variance per
// trait (peq: a full pe matrix, as a PEQ effect) and the relationship
// matrix for animal; the parameters in "BestPoint" order.
Fixture dense(const std::string& data = "tselect_bound", bool tselect = true, bool peq = false) {
  Fixture f;
  for (const auto& l : data_lines(data))
    for (int q = 0; q < 2; ++q) {
      const double y = l[4 + static_cast<std::size_t>(q)];
      if (y == -99) continue;
      std::vector<double> x(8, 0.0);
      x[static_cast<std::size_t>(4 * q + static_cast<int>(l[2]) - 1)] = 1;
      f.add(q + 1, static_cast<int>(l[0]), y, x);
      f.obs.back().pos = static_cast<int>(l[3]);
    }
  f.finish_design(8);
  f.residual(2, tselect);
  int N = 0;
  const Mat A = nrm(case_dir(data) / "p.ped", N);
  auto own = [&](int r) {
    const Obs& o = f.obs[static_cast<std::size_t>(r)];
    return std::vector<std::pair<int, int>>{{o.trait - 1, o.subject - 1}};
  };
  if (peq) {
    f.random(2, identity(N), N, own);
  } else {
    f.permanent_per_trait(2);
  }
  f.random(2, A, N, own);
  return f;
}

// The traits of the records of every animal on every day.
std::map<std::pair<int, int>, std::vector<int>> time_classes(const std::string& data = "tselect_bound") {
  std::map<std::pair<int, int>, std::vector<int>> c;
  for (const auto& l : data_lines(data))
    for (int q = 0; q < 2; ++q)
      if (l[4 + static_cast<std::size_t>(q)] != -99) c[{static_cast<int>(l[0]), static_cast<int>(l[3])}].push_back(q);
  return c;
}

// Whether the residual matrix of the records of every animal on every day
// is positive definite with the residual covariance of point (BestPoint
// order) taken f times: r_ii on a record, f r12 between records of the two
// traits, 0 between two records of one trait.
bool residuals_fit(const std::vector<double>& point, double f, const std::string& data = "tselect_bound") {
  for (const auto& [key, t] : time_classes(data)) {
    const int n = static_cast<int>(t.size());
    Mat m(static_cast<std::size_t>(n) * n, 0.0);
    for (int x = 0; x < n; ++x)
      for (int y = 0; y < n; ++y) {
        const int i = t[static_cast<std::size_t>(x)], j = t[static_cast<std::size_t>(y)];
        m[static_cast<std::size_t>(x + y * n)] = x == y ? point[i == 0 ? 0u : 2u] : i == j ? 0.0 : f * point[1];
      }
    if (zl::lapack::dpotrf('L', n, m.data(), n) != 0) return false;
  }
  return true;
}

// The largest n_1 n_2 of the records of one animal on one day.
double most_at_one_time() {
  double most = 0;
  for (const auto& [key, t] : time_classes()) {
    const auto n1 = std::count(t.begin(), t.end(), 0);
    most = std::max(most, static_cast<double>(n1 * (static_cast<long>(t.size()) - n1)));
  }
  return most;
}

// Dense REML at point p (BestPoint order) is the maximum on the bound
// c = r11 r22 / 9 - r12**2 (within left of what the quadratic model
// promises along it, by default the criterion).
void expect_top_on_bound(Fixture& f, const std::vector<double>& p, double logl, double left = kCriterion) {
  std::vector<double> a(p.size(), 0.0);
  a[0] = p[2] / 9;
  a[1] = -2 * p[1];
  a[2] = p[0] / 9;
  zl_e2e::expect_top_on_bound(f, p, logl, a, left);
}

// The maximum of dense REML along the bound from p (BestPoint order): on
// the bound itself the residual matrices of the days with three records
// of each trait are singular, and so may be V, so the curve followed is
// the one of p's own ratio r12 / sqrt(r11 r22) (3 r12**2 = r11 r22 on the
// bound), as near the bound as p: average-information steps on the other
// seven components, r12 following them, halved while log L falls.
// Returns its log L.
double dense_max_along_bound(Fixture& f, std::vector<double> p) {
  const double ratio = p[1] / std::sqrt(p[0] * p[2]);
  const std::size_t m = p.size(), n = m - 1;
  for (int it = 0; it < 30; ++it) {
    std::vector<double> g;
    Mat ai;
    if (!f.d.eval(p, &g, &ai)) break;
    const double l0 = f.d.logl;
    // theta = J phi locally, phi the components but r12
    Mat J(m * n, 0.0);
    for (std::size_t c = 0, k = 0; k < m; ++k) {
      if (k == 1) continue;
      J[k + c * m] = 1;
      if (k == 0 || k == 2) J[1 + c * m] = p[1] / (2 * p[k]);
      ++c;
    }
    std::vector<double> gp(n, 0.0);
    Mat hp(n * n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t k = 0; k < m; ++k) gp[a] += J[k + a * m] * g[k];
      for (std::size_t b = 0; b < n; ++b)
        for (std::size_t k = 0; k < m; ++k)
          for (std::size_t l = 0; l < m; ++l) hp[a + b * n] += J[k + a * m] * ai[k + l * m] * J[l + b * m];
    }
    const std::vector<double> d = spd_solve(hp, gp);
    double step = 1, moved = 0;
    for (int h = 0; h < 30 && moved == 0; ++h, step *= 0.5) {
      std::vector<double> t = p;
      for (std::size_t c = 0, k = 0; k < m; ++k)
        if (k != 1) t[k] += step * d[c++];
      t[1] = ratio * std::sqrt(t[0] * t[2]);
      if (f.d.eval(t, nullptr, nullptr) && f.d.logl >= l0) {
        for (std::size_t k = 0; k < m; ++k) moved = std::max(moved, std::fabs(t[k] - p[k]) / std::max(1.0, std::fabs(p[k])));
        p = t;
      }
    }
    if (moved < 1e-8) break;
  }
  f.d.eval(p, nullptr, nullptr);
  return f.d.logl;
}

TEST(TselectBound, StartsNearTheBoundEndAtTheMaximumOnIt) {
  const fs::path w = work_folder("tselect-bound");
  ASSERT_EQ(most_at_one_time(), 9.0);
  std::vector<Result> runs;
  const std::vector<double> starts = ZL_SANITIZED ? std::vector<double>{8.1} : std::vector<double>{4, 7.5, 8.1};
  for (double r12 : starts) runs.push_back(fresh_run(w, true, r12));
  runs.push_back(fresh_run(w, false, 7.5));
  // every start ten times its value: the pe variance of trait 1, thrown
  // to its floor by iterate 3, stayed there (2.25e-8) for good, 2 to 41
  // log L short (the shift of the AI matrix held it); given the iterates,
  // the run ends at the one maximum.  Its first Newton step puts that
  // variance at the ceiling of its log diagonal (1.7e18), where the pe
  // levels without a record of trait 1 have pivots of 6e-19 in the
  // equations: log L there is dense REML's, and the line search that
  // follows from it may stall on the way (8 below the maximum) and go on
  // by the fall-back; its end is judged by the dense log L at its point,
  // within the criterion of the maximum, as the direction of the pe
  // variance of trait 2 there is flat
  const std::size_t nnear = runs.size();
  if (!ZL_SANITIZED) runs.push_back(fresh_run(w, true, 7.5, 10, "--aireml50"));
  const auto best =
      std::max_element(runs.begin(), runs.end(), [](const Result& a, const Result& b) { return a.logl < b.logl; });
  Fixture fd = dense();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Result& r = runs[i];
    EXPECT_NE(r.screen.find("*** AIREML has converged"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("    ... on the bound of the residual covariances of repeated records (RPTCOV TSELECT): "
                            "the gradient points out of it"),
              std::string::npos)
        << r.screen;
    EXPECT_NEAR(r.logl, best->logl, kCriterion);
    ASSERT_EQ(r.point.size(), 8u) << r.screen;
    if (i >= nnear) {
      if (r.screen.find("stalled") != std::string::npos) {
        EXPECT_NE(r.screen.find("falls back to a few iterates of Powell's search"), std::string::npos) << r.screen;
      }
      ASSERT_TRUE(fd.d.eval(r.point, nullptr, nullptr));
      EXPECT_NEAR(fd.d.logl, r.logl, 1e-8 * std::fabs(r.logl));
      continue;
    }
    EXPECT_EQ(r.screen.find("stalled"), std::string::npos) << r.screen;
    for (std::size_t k = 0; k < r.point.size(); ++k)
      EXPECT_NEAR(r.point[k], best->point[k], 0.02 * std::max(1.0, std::fabs(best->point[k]))) << k;
  }

  // on the bound of the days with three records of each trait
  const std::vector<double>& p = best->point;
  EXPECT_TRUE(residuals_fit(p, 1.0));
  EXPECT_FALSE(residuals_fit(p, 1.001));

  // dense REML: the same log L, and no gain left along the bound
  Fixture f = dense();
  expect_top_on_bound(f, p, best->logl);
}

// One log L at the point of a "BestPoint" (-c --like1) whose animal
// matrix is near singular (its second pivot 6.4e-5, 1e-6, 1e-8): RPTCOV
// TSELECT once replaced the "search" of --like1 by AI-REML, whose rebuild
// of the parameters raised the pivot to 0.005 and evaluated another point
// without a word.  The value is dense REML at the point of the file, or,
// for the pivot below the floor of every factor (a diagonal of 1.5e-4),
// at the point the line "changed" names.
TEST(TselectBound, ContinuedSingleLogLIsThatOfTheStoredPoint) {
  const fs::path w = work_folder("tselect-like1");
  std::ofstream(w / "run.par") << par_file(true, 5);
  const double a11 = 18.48, a12 = 8.42, zero = a12 * a12 / a11;  // a22 of pivot 0
  const struct {
    double pivot, evaluated;
    const char* changed;
  } cases[] = {{6.4e-5, 6.4e-5, ""}, {1e-6, 1e-6, ""}, {1e-8, 2.25e-8, "  changed: COVS B 2 2 "}};
  Fixture f = dense();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pivot);
    std::ostringstream best;
    best.precision(17);
    best << "-1000 8 462\n 29.76 5 19.16\n 16.57 0.81\n " << a11 << " " << a12 << " " << zero + c.pivot << "\n";
    std::ofstream(w / "BestPoint") << best.str();
    const std::string cmd =
        "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch -c --like1 run > screen.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    const std::string screen = slurp((w / "screen.txt").string());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << screen;
    EXPECT_EQ(screen.find("replaced"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("CHOLESKY"), std::string::npos) << screen;
    const auto at = screen.find("Single log L evaluation:");
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string line = screen.substr(at, screen.find('\n', at) - at);
    const auto ch = line.find("  changed");
    EXPECT_EQ(ch == std::string::npos ? std::string() : line.substr(ch, std::string(c.changed).size()), c.changed) << line;

    double logl = 0;
    {
      std::ifstream in(w / "LogLikeOnly");
      in >> logl;
    }
    ASSERT_TRUE(f.d.eval({29.76, 5, 19.16, 16.57, 0.81, a11, a12, zero + c.evaluated}, nullptr, nullptr));
    EXPECT_NEAR(logl, f.d.logl, 1e-4);
  }
}

// Powell's search and the simplex cannot follow the bound: their
// coordinate steps gain nothing on a curved bound, so that a criterion met
// there, confirmed by a restart, once said "converged" 1.8 to 2 log L
// short of the maximum (the pe variances started at 1, log 0, did not
// move either).  From the file's start each now ends within the
// criterion of the maximum AI-REML reaches (dense REML's log L, checked
// above), or not converged, saying that it stopped on the bound.
TEST(TselectBound, DerivativeFreeSearchesOnTheBoundSayTheyCannotTell) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  const fs::path w = work_folder("tselect-bound-df");
  const Result top = fresh_run(w, true, 7.5);
  Fixture f = dense();
  ASSERT_TRUE(f.d.eval(top.point, nullptr, nullptr));
  ASSERT_NEAR(f.d.logl, top.logl, 1e-8 * std::fabs(top.logl));
  for (const std::string search : {"--powell", "--simplex"}) {
    SCOPED_TRACE(search);
    fs::remove(w / "Iterates");
    const Result r = fresh_run(w, true, 7.5, 1, search);
    const std::string its = slurp(w / "Iterates");
    EXPECT_LT(r.logl, top.logl + kCriterion);
    if (its.find("not converged") == std::string::npos) {
      EXPECT_NEAR(r.logl, top.logl, kCriterion) << its;
    } else if (its.find("Max. no. of iterates") == std::string::npos) {
      EXPECT_NE(its.find("cannot tell a maximum - not converged !"), std::string::npos) << its;
      EXPECT_NE(its.find("on the bound of the residual covariances of repeated records (RPTCOV TSELECT)"),
                std::string::npos)
          << its;
    }
  }
}

// AI-REML that cannot improve on its point is no maximum.  In the data of
// tests/cases/tselect_stall (simulated as tselect_bound, another seed),
// from ten times the simulated values, the line search cut every step to
// nothing at iterate 9 (the AI matrix dubious, its shift 7,000), 4.7 below
// the maximum.  The run goes on with a leg of Powell's search (the model
// has no EM rounds), a few iterates that cost about what the run had
// spent, and AI-REML again from the best point, and says so; once
// Powell's search ran to its own convergence there (300 evaluations in
// all, and "converged" 0.010 below the maximum).  The run ends on the
// bound: the residual matrices of the days positive definite there but
// not with the covariance taken 1.001 times, and within 0.005 of the
// maximum of dense REML along the bound (AI-REML creeps along it with
// steps of a thousandth of a parameter: 0.002 below on every kernel
// tried, its count of iterates used up).  Given a count that its stall
// uses up (--aireml9), the run ends stalled, and names what works under
// TSELECT, which has no EM rounds.
TEST(TselectBound, AiRemlThatCannotImproveFallsBackToPowell) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  const fs::path w = work_folder("tselect-stall", "tselect_stall");
  const Result r = fresh_run(w, true, 8, 10, "--dare", par_file(true, 8, 10, 8, 6));
  const std::string its = slurp(w / "Iterates");
  const auto fell = its.find("*** AI-REML not converged (stalled) - falls back to a few iterates of Powell's search from"
                             " the best point, then AI-REML again");
  ASSERT_NE(fell, std::string::npos) << its;
  EXPECT_EQ(its.find("has converged"), its.find("has converged", fell)) << its;
  ASSERT_EQ(r.point.size(), 8u) << r.screen;
  EXPECT_TRUE(residuals_fit(r.point, 1.0, "tselect_stall"));
  EXPECT_FALSE(residuals_fit(r.point, 1.001, "tselect_stall"));
  Fixture f = dense("tselect_stall");
  const double top = dense_max_along_bound(f, r.point);
  EXPECT_LE(r.logl, top + 1e-6);
  EXPECT_NEAR(r.logl, top, 0.005);

  fs::remove(w / "Iterates");
  const Result s = fresh_run(w, true, 8, 10, "--dare --aireml9", par_file(true, 8, 10, 8, 6));
  const std::string its9 = slurp(w / "Iterates");
  EXPECT_EQ(its9.find("falls back"), std::string::npos) << its9;
  EXPECT_NE(its9.find("AI-REML stalled: "), std::string::npos) << its9;
  EXPECT_NE(its9.find("    ... try starting values nearer the estimates, or go on from the best point (-c); no EM "
                      "rounds with RPTCOV TSELECT"),
            std::string::npos)
      << its9;
  EXPECT_EQ(its9.find("--emai"), std::string::npos) << its9;
}

// ---- singular starts of the residual and PEQ matrices -----------------

namespace {

// The records one line per trait and record with the permanent
// environment absorbed in the residuals (PEQ, a full matrix) under RPTCOV
// code; the residual, pe and animal matrices started at res, pe and 20 5
// 12.
std::string peq_par(const std::string& code, const std::string& res, const std::string& pe) {
  return "ANALYSIS MUV 2\nDATA tf.dat\nTR1 trno\n  animal\n  pe 300\n  herd 4\n  day 9\n  y1\nTR2 trno\n  animal\n"
         "  pe 300\n  herd 4\n  day 9\n  y2\nEND\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2\n  FIX herd 1 2\n"
         "  RAN pe PEQ 1 2\n  RAN animal NRM 1 2\n  TR y1 1\n  TR y2 2\nEND\nVARIANCE pe 2\n  " + pe +
         "\nVARIANCE animal 2\n  20 5 12\nVARIANCE residual 2\n  " + res + "\nSPECIAL\nRPTCOV " +
         (code == "TSELECT" ? "TSELECT day" : code) + "\nEND\n";
}

}  // namespace

// A residual matrix started singular (r12 = sqrt(r11 r22): 4 6 9) or with
// a variance of 1e-300, and a residual beyond the bound beside a PEQ
// matrix started singular (1 1 1) or with a variance of 1e-300: the check
// of the starting values once passed such a residual or PEQ matrix over,
// and every analysis reached the report of an invalid start ("Invalid
// code returned ... something has gone drastically wrong!").  Now every
// route stops before any log L, naming the animal and the bound or the
// variance; the simulation refuses them before any file.  The bounds by
// hand, (r11 / n1 + p11) (r22 / n2 + p22) against (r12 + p12)**2: under
// INDESCR animal 134 with 6 and 9 records, (4/6 + 1)(9/9 + 1) = 3.33333,
// (30/6 + 1)(20/9 + 1) = 19.3333 and 5 (20/9 + 1) = 16.1111; under TSELECT
// its 3 and 3 records at day 8, (4/3 + 1)(9/3 + 1) = 9.33333, (10 + 1)
// (20/3 + 1) = 84.3333 and 10 (20/3 + 1) = 76.6667.
TEST(TselectBound, SingularResidualOrPeqStartsStopEveryRoute) {
  const fs::path w = work_folder("tselect-singular");
  struct Case {
    const char *code, *res, *pe, *says;
  };
  const Case cases[] = {
      {"INDESCR", "4 6 9", "1 0.2 1", "Traits 1 and 2 of animal 134 (n = 6 and 9): (r12 + p12)**2 = 38.44, not below 3.33333"},
      {"INDESCR", "1e-300 0 9", "1 0.2 1",
       "the residual variance of trait 1 (\"y1\") is 1e-300, not above the operational zero 1e-08"},
      {"INDESCR", "30 12 20", "1 1 1", "(n = 6 and 9): (r12 + p12)**2 = 169, not below 19.3333"},
      {"INDESCR", "30 12 20", "1e-300 0 1", "(n = 6 and 9): (r12 + p12)**2 = 144, not below 16.1111"},
      {"TSELECT", "4 6 9", "1 0.2 1",
       "Traits 1 and 2 of animal 134 at time 8 (n = 3 and 3): (r12 + p12)**2 = 38.44, not below 9.33333"},
      {"TSELECT", "1e-300 0 9", "1 0.2 1",
       "the residual variance of trait 1 (\"y1\") is 1e-300, not above the operational zero 1e-08"},
      {"TSELECT", "30 12 20", "1 1 1", "(n = 3 and 3): (r12 + p12)**2 = 169, not below 84.3333"},
      {"TSELECT", "30 12 20", "1e-300 0 1", "(n = 3 and 3): (r12 + p12)**2 = 144, not below 76.6667"},
  };
  for (const Case& c : cases) {
    const std::string par = peq_par(c.code, c.res, c.pe);
    for (const char* args : {"--like1", "--dense --like1", "", "--emalg", "--simul"}) {
      SCOPED_TRACE(std::string(c.code) + " " + c.res + " / " + c.pe + " " + args);
      for (const char* f : {"LogLikeOnly", "BestPoint", "SimData001.dat", "recoded5.bin"}) fs::remove(w / f);
      std::string screen;
      ASSERT_EQ(run_par_text(w, par, args, screen), 1) << screen;
      EXPECT_EQ(screen.find("Invalid code returned"), std::string::npos) << screen;
      for (const char* f : {"LogLikeOnly", "BestPoint", "SimData001.dat", "recoded5.bin"}) EXPECT_FALSE(fs::exists(w / f)) << f;
      // (the simulation refuses a matrix that is not positive definite
      // earlier, as one it cannot draw from)
      if (std::string(args) == "--simul") continue;
      EXPECT_NE(screen.find(std::string("do not fit the repeated records (RPTCOV ") + c.code + ")"), std::string::npos)
          << screen;
      EXPECT_NE(screen.find(c.says), std::string::npos) << c.says << "\n" << screen;
    }
  }
}

// A residual covariance of two traits never recorded on one animal takes
// no part in the model and is held at zero: the starting values are
// judged with it at zero, as the transform takes them.  Three traits of
// the records, the odd animals' traits 1 and 2, the even animals' traits
// 2 and 3 (each record of trait 2 twice), r13 started at 25 (which with
// r11 = 30 and r33 = 20 is no covariance matrix): with r12 = 5 the run
// stops at the bound of animal 55's 7 and 6 records, (30/7 + 1)(20/6 + 1)
// = 22.9048 against 5.2**2 = 27.04 (the check once passed the whole
// matrix over and reached the report of an invalid start); with r12 = 1
// it gives its log L.
TEST(TselectBound, CovarianceOfTraitsNeverTogetherIsJudgedAtZero) {
  const fs::path w = work_folder("tselect-never-together");
  {
    std::ofstream d(w / "t3.dat");
    const auto rows = data_lines();
    for (std::size_t a = 0; a < rows.size();) {
      std::size_t b = a;
      while (b < rows.size() && rows[b][0] == rows[a][0]) ++b;
      const bool even = static_cast<int>(rows[a][0]) % 2 == 0;
      for (int t = even ? 2 : 1; t <= (even ? 3 : 2); ++t)
        for (std::size_t k = a; k < b; ++k) {
          const auto& r = rows[k];
          const double y = r[t == 1 ? 4 : 5];
          if (y != -99) d << t << " " << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << y << "\n";
        }
      a = b;
    }
  }
  auto par = [](const std::string& r12) {
    std::string s = "ANALYSIS MUV 3\nDATA t3.dat\n";
    for (int q = 1; q <= 3; ++q)
      s += "TR" + std::to_string(q) + " trno\n  animal\n  pe 300\n  herd 4\n  day 9\n  y" + std::to_string(q) + "\n";
    return s +
           "END\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2 3\n  FIX herd 1 2 3\n  RAN pe PEQ 1 2 3\n"
           "  RAN animal NRM 1 2 3\n  TR y1 1\n  TR y2 2\n  TR y3 3\nEND\nVARIANCE pe 3\n  1 0.2 0.1 1 0.1 1\n"
           "VARIANCE animal 3\n  20 5 4 12 3 12\nVARIANCE residual 3\n  30 " + r12 + " 25 20 1 20\nSPECIAL\nRPTCOV INDESCR\nEND\n";
  };
  std::string screen;
  ASSERT_EQ(run_par_text(w, par("5"), "--like1", screen), 1) << screen;
  EXPECT_NE(screen.find("Traits 1 and 2 of animal 55 (n = 7 and 6): (r12 + p12)**2 = 27.04, not below 22.9048"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Invalid code returned"), std::string::npos) << screen;
  ASSERT_EQ(run_par_text(w, par("1"), "--like1", screen), 0) << screen;
  EXPECT_NE(screen.find("Residual covariance COVS Z 1 3 held at zero (not estimated): traits 1 and 3 are never recorded "
                        "together"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("CHOLESKY"), std::string::npos) << screen;
}

// Inside the bound a PEQ matrix started singular (1 1 1) or with a
// variance of 1e-300 leaves the records' residual matrices positive
// definite (the residual's are): its log L (--like1, both routes) is dense REML's at the
// point "LogLikeOnly" records, whose residual and animal matrices are the
// ones given and whose PEQ matrix is the one given as its factor takes it
// (a zero pivot raised to 0.01, as of every PEQ start, without a word).
TEST(TselectBound, SingularPeqStartInsideTheBoundHasTheLogLOfItsPoint) {
  const fs::path w = work_folder("tselect-singular-peq");
  for (const char* code : {"INDESCR", "TSELECT"}) {
    Fixture f = dense("tselect_bound", std::string(code) == "TSELECT", true);
    for (const std::vector<double>& pe : {std::vector<double>{1, 1, 1}, std::vector<double>{1e-300, 0, 1.5}}) {
      SCOPED_TRACE(std::string(code) + " " + std::to_string(pe[0]));
      std::ostringstream pes;
      pes << pe[0] << " " << pe[1] << " " << pe[2];
      for (const char* args : {"--like1", "--dense --like1"}) {
        fs::remove(w / "LogLikeOnly");
        std::string screen;
        ASSERT_EQ(run_par_text(w, peq_par(code, "30 1 20", pes.str()), args, screen), 0) << screen;
        std::ifstream in(w / "LogLikeOnly");
        double logl = 0;
        std::vector<double> p;
        in >> logl;
        std::string rest;
        std::getline(in, rest);
        for (double x; in >> x;) p.push_back(x);
        ASSERT_EQ(p.size(), 9u);
        const std::vector<double> given = {30, 1, 20, pe[0], pe[1], pe[2], 20, 5, 12};
        for (std::size_t k = 0; k < p.size(); ++k)
          EXPECT_NEAR(p[k], given[k], (k >= 3 && k < 6 ? 0.01 : 0.0) + 1e-12 * std::fabs(given[k])) << k;
        ASSERT_TRUE(f.d.eval(p, nullptr, nullptr));
        EXPECT_NEAR(logl, f.d.logl, 1e-6 * std::fabs(f.d.logl)) << args;
      }
    }
  }
}

}  // namespace tselect_bound
