// AI-REML at the bound that RPTCOV INDESCR sets the residual covariances
// (tests/cases/indescr_bound, simulated by tests/cases/indescr_bound_gen.py).
// Every record of trait i and every record of trait j of an animal share
// the residual covariance, so that an animal with three records of each of
// two traits needs r12**2 < r11 r22 / 9.  Started near that bound, the
// search used to walk onto it and stall there, 10 to 20 log L short of the
// maximum, because its Newton steps pointed out of the bound and the
// derivatives lost their digits on it; with three traits every start
// stalled at another point.  Here each start ends at the maximum: inside
// the bound for two traits, on it for three (said on the screen), in both
// data layouts.  The references are dense REML on V built record by
// record, never the program's own output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "muv_fixture.h"

namespace indescr_bound {

using namespace zl_e2e;

constexpr double kCriterion = 5e-4;  // the default limit on the change in log L

// The data lines of the case for nq traits: animal pe herd y1 .. ynq.
std::vector<std::vector<double>> data_lines(int nq) {
  return rows_of(case_dir("indescr_bound") / ("d" + std::to_string(nq) + ".dat"));
}

// A folder with the pedigree, the one-line file "one.dat" and the same
// records one line per trait and record ("tf.dat": trait animal pe herd y,
// an animal's records sorted by trait).
fs::path work_folder(const std::string& name, int nq) {
  const fs::path w = fs::current_path() / name;
  fs::remove_all(w);
  fs::create_directories(w);
  fs::copy(case_dir("indescr_bound") / "p.ped", w / "p.ped");
  fs::copy(case_dir("indescr_bound") / ("d" + std::to_string(nq) + ".dat"), w / "one.dat");
  const auto rows = data_lines(nq);
  std::ofstream tf(w / "tf.dat");
  for (std::size_t a = 0; a < rows.size();) {
    std::size_t b = a;
    while (b < rows.size() && rows[b][0] == rows[a][0]) ++b;
    for (int q = 0; q < nq; ++q)
      for (std::size_t k = a; k < b; ++k)
        if (rows[k][3 + static_cast<std::size_t>(q)] != -99)
          tf << q + 1 << " " << rows[k][0] << " " << rows[k][1] << " " << rows[k][2] << " "
             << rows[k][3 + static_cast<std::size_t>(q)] << "\n";
    a = b;
  }
  return w;
}

// The parameter file: herd fixed, pe IDE with a diagonal matrix, animal
// NRM; the residual started at r12 (two traits: 30 r12 20; three: 30 r12
// 6 20 5 25), every pe variance at 1.
std::string par_file(int nq, bool one_line, double r12) {
  std::ostringstream s;
  s << "ANALYSIS MUV " << nq << "\n";
  if (one_line) {
    s << "DATA one.dat\n  animal\n  pe 300\n  herd 4\n";
    for (int q = 1; q <= nq; ++q) s << "  y" << q << "\n";
    s << "END\nPEDIGREE p.ped\nMODEL EQ\n  SUB animal\n  FIX herd\n  RAN pe IDE\n  RAN animal NRM\n";
    for (int q = 1; q <= nq; ++q) s << "  TR y" << q << " " << q << " -99\n";
  } else {
    s << "DATA tf.dat\n";
    for (int q = 1; q <= nq; ++q) s << "TR" << q << " trno\n  animal\n  pe 300\n  herd 4\n  y" << q << "\n";
    std::string traits;
    for (int q = 1; q <= nq; ++q) traits += " " + std::to_string(q);
    s << "END\nPEDIGREE p.ped\nMODEL\n  SUB animal" << traits << "\n  FIX herd" << traits << "\n  RAN pe IDE" << traits
      << "\n  RAN animal NRM" << traits << "\n";
    for (int q = 1; q <= nq; ++q) s << "  TR y" << q << " " << q << "\n";
  }
  s << "END\nVARIANCE pe " << nq << " DIA\n " << (nq == 2 ? " 1 1" : " 1 1 1") << "\n";
  s << "VARIANCE animal " << nq << "\n" << (nq == 2 ? "  20 5 12" : "  20 5 4 12 3 15") << "\n";
  s << "VARIANCE residual " << nq << "\n  30 " << r12 << (nq == 2 ? " 20" : " 6 20 5 25") << "\n";
  s << "SPECIAL\nRPTCOV INDESCR\nEND\n";
  return s.str();
}

// Runs the program on parameter file text (written to run.par) in w; its
// exit status, the screen in out.
int run(const fs::path& w, const std::string& text, const std::string& args, std::string& out) {
  std::ofstream(w / "run.par") << text;
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A run from a fresh start; the best point ("BestPoint": residual, pe,
// animal) and its log L.
struct Result {
  std::string screen;
  std::vector<double> point;
  double logl = 0;
};
Result fresh_run(const fs::path& w, int nq, bool one_line, double r12) {
  Result r;
  fs::remove(w / "BestPoint");
  EXPECT_EQ(run(w, par_file(nq, one_line, r12), "", r.screen), 0) << r.screen;
  r.point = best_point(w, r.logl);
  return r;
}

// Dense REML of the records: herd within trait, the residual of INDESCR
// (Fixture::residual: every record pair of two traits of an animal), a
// pe variance per trait and the relationship matrix for animal; the
// parameters in "BestPoint" order.
Fixture dense(int nq) {
  Fixture f;
  for (const auto& l : data_lines(nq))
    for (int q = 0; q < nq; ++q) {
      const double y = l[3 + static_cast<std::size_t>(q)];
      if (y == -99) continue;
      std::vector<double> x(static_cast<std::size_t>(4 * nq), 0.0);
      x[static_cast<std::size_t>(4 * q + static_cast<int>(l[2]) - 1)] = 1;
      f.add(q + 1, static_cast<int>(l[0]), y, x);
    }
  f.finish_design(4 * nq);
  f.residual(nq);
  f.permanent_per_trait(nq);
  int N = 0;
  const Mat A = nrm(case_dir("indescr_bound") / "p.ped", N);
  f.random(nq, A, N, [&](int r) {
    const Obs& o = f.obs[static_cast<std::size_t>(r)];
    return std::vector<std::pair<int, int>>{{o.trait - 1, o.subject - 1}};
  });
  return f;
}

// The largest n_i n_j over the animals with records of traits i and j.
double most_records(int nq, int i, int j) {
  std::map<int, std::vector<int>> n;
  for (const auto& l : data_lines(nq))
    for (int q = 0; q < nq; ++q)
      if (l[3 + static_cast<std::size_t>(q)] != -99) {
        auto& c = n[static_cast<int>(l[0])];
        c.resize(static_cast<std::size_t>(nq), 0);
        ++c[static_cast<std::size_t>(q)];
      }
  double most = 0;
  for (const auto& [a, c] : n) most = std::max(most, 1.0 * c[static_cast<std::size_t>(i - 1)] * c[static_cast<std::size_t>(j - 1)]);
  return most;
}

// Whether every animal's residual matrix of its records is positive
// definite with the residual covariances of point (BestPoint order) taken
// f times: r_ii on a record, f r_ij between records of traits i and j.
bool residuals_fit(int nq, const std::vector<double>& point, double f) {
  std::map<int, std::vector<int>> traits;  // the traits of each record of an animal
  for (const auto& l : data_lines(nq))
    for (int q = 0; q < nq; ++q)
      if (l[3 + static_cast<std::size_t>(q)] != -99) traits[static_cast<int>(l[0])].push_back(q);
  auto r = [&](int i, int j) {
    const int a = std::min(i, j), b = std::max(i, j);
    return point[static_cast<std::size_t>(a * nq - a * (a - 1) / 2 + (b - a))];
  };
  for (const auto& [animal, t] : traits) {
    const int n = static_cast<int>(t.size());
    Mat m(static_cast<std::size_t>(n) * n, 0.0);
    for (int x = 0; x < n; ++x)
      for (int y = 0; y < n; ++y) {
        const int i = t[static_cast<std::size_t>(x)], j = t[static_cast<std::size_t>(y)];
        m[static_cast<std::size_t>(x + y * n)] = x == y ? r(i, i) : i == j ? 0.0 : f * r(i, j);
      }
    if (zl::lapack::dpotrf('L', n, m.data(), n) != 0) return false;
  }
  return true;
}

// g' AI^-1 g / 2: the gain in log L the dense quadratic model promises.
double promised_gain(const std::vector<double>& g, Mat ai) {
  const int m = static_cast<int>(g.size());
  EXPECT_EQ(zl::lapack::dpotrf('L', m, ai.data(), m), 0);
  std::vector<double> d = g;
  for (int i = 0; i < m; ++i) {
    for (int k = 0; k < i; ++k) d[static_cast<std::size_t>(i)] -= ai[static_cast<std::size_t>(i + k * m)] * d[static_cast<std::size_t>(k)];
    d[static_cast<std::size_t>(i)] /= ai[static_cast<std::size_t>(i + i * m)];
  }
  double s = 0;
  for (double v : d) s += v * v;
  return 0.5 * s;
}

// ---- two traits: the maximum inside the bound ---------------------------------------------------

// From r12 = 4 the search converges inside the bound, at a point where
// dense REML has the same log L and promises no gain.  From 7, 7.5, 8 and
// 8.1, the last three of which stalled on the bound, it converges at that
// maximum in both layouts; so does a continuation from a point on the
// bound (a margin of 1e-7, where the derivatives have lost their digits).
TEST(IndescrBound, TwoTraitsReachTheMaximumInsideFromStartsNearTheBound) {
  const fs::path w = work_folder("indescr-bound-two", 2);
  const Result top = fresh_run(w, 2, true, 4.0);
  ASSERT_EQ(top.point.size(), 8u) << top.screen;
  EXPECT_NE(top.screen.find("*** AIREML has converged"), std::string::npos) << top.screen;
  const double bound = top.point[0] * top.point[2] / most_records(2, 1, 2);
  ASSERT_EQ(most_records(2, 1, 2), 9.0);
  EXPECT_LT(top.point[1] * top.point[1], 0.99 * bound);
  {
    Fixture f = dense(2);
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(f.d.eval(top.point, &g, &ai));
    EXPECT_NEAR(f.d.logl, top.logl, 1e-8 * std::fabs(top.logl));
    EXPECT_LT(promised_gain(g, ai), kCriterion);
  }

  auto same_top = [&](const Result& r) {
    EXPECT_NE(r.screen.find("*** AIREML has converged"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("stalled"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("on the bound"), std::string::npos) << r.screen;
    EXPECT_NEAR(r.logl, top.logl, kCriterion);
    ASSERT_EQ(r.point.size(), top.point.size());
    for (std::size_t k = 0; k < r.point.size(); ++k) EXPECT_NEAR(r.point[k], top.point[k], 0.02 * std::max(1.0, std::fabs(top.point[k]))) << k;
  };
  const std::vector<double> starts = ZL_SANITIZED ? std::vector<double>{8.1} : std::vector<double>{7, 7.5, 8, 8.1};
  for (double r12 : starts) {
    SCOPED_TRACE(r12);
    same_top(fresh_run(w, 2, true, r12));
  }
  for (double r12 : {8.1}) {
    SCOPED_TRACE("one line per trait");
    same_top(fresh_run(w, 2, false, r12));
  }

  // continuation from a point with a margin of 1e-7 and a log L below any
  // (the number of equations as the runs wrote it)
  std::string head;
  std::getline(std::ifstream(w / "BestPoint") >> std::ws, head);
  std::istringstream first(head);
  double l0 = 0;
  int np = 0, neq = 0;
  first >> l0 >> np >> neq;
  const double r12 = (1 - 1e-7) * std::sqrt(30.0 * 20.0 / 9.0);
  std::ofstream(w / "BestPoint") << std::setprecision(17) << " -1.0E+30 8 " << neq << "\n 30 " << r12
                                 << " 20\n 1 1\n 20 5 12\n";
  Result c;
  ASSERT_EQ(run(w, par_file(2, true, 4.0), "-c", c.screen), 0) << c.screen;
  c.point = best_point(w, c.logl);
  same_top(c);
}

// ---- three traits: the maximum on the bound ----------------------------------------------------

// Three starts that stalled at points apart end at one point, converged,
// and say that it lies on the bound with the gradient pointing out of it:
// the residual matrices of the data are positive definite there but not
// with the covariances taken 1.001 times, and dense REML has the same
// log L, rising as the covariances grow.
TEST(IndescrBound, ThreeTraitsEndAtOnePointOnTheBound) {
  const fs::path w = work_folder("indescr-bound-three", 3);
  std::vector<Result> runs;
  const std::vector<double> starts = ZL_SANITIZED ? std::vector<double>{8} : std::vector<double>{2, 6, 8};
  for (double r12 : starts) runs.push_back(fresh_run(w, 3, true, r12));
  if (!ZL_SANITIZED) runs.push_back(fresh_run(w, 3, false, 8));
  const auto best = std::max_element(runs.begin(), runs.end(), [](const Result& a, const Result& b) { return a.logl < b.logl; });
  for (const Result& r : runs) {
    EXPECT_NE(r.screen.find("*** AIREML has converged"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("on the bound of the residual covariances of repeated records (RPTCOV INDESCR): the "
                            "gradient points out of it"),
              std::string::npos)
        << r.screen;
    EXPECT_EQ(r.screen.find("stalled"), std::string::npos) << r.screen;
    EXPECT_NEAR(r.logl, best->logl, kCriterion);
    ASSERT_EQ(r.point.size(), 15u);
    for (std::size_t k = 0; k < r.point.size(); ++k)
      EXPECT_NEAR(r.point[k], best->point[k], 0.02 * std::max(1.0, std::fabs(best->point[k]))) << k;
  }

  const std::vector<double>& p = best->point;
  EXPECT_TRUE(residuals_fit(3, p, 1.0));
  EXPECT_FALSE(residuals_fit(3, p, 1.001));
  Fixture f = dense(3);
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(p, &g, &ai));
  EXPECT_NEAR(f.d.logl, best->logl, 1e-8 * std::fabs(best->logl));
  // the residual covariances (positions 1, 2 and 4 of the triangle) taken larger
  EXPECT_GT(g[1] * p[1] + g[2] * p[2] + g[4] * p[4], 0.0);
}

}  // namespace indescr_bound
