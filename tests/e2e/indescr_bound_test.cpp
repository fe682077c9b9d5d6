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
  EXPECT_EQ(run_par_text(w, par_file(nq, one_line, r12), "", r.screen), 0) << r.screen;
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

// Whether every animal's residual matrix of its records (data lines of
// nq traits) is positive definite with the residual covariances of point
// (BestPoint order) taken f times: r_ii on a record, f r_ij between
// records of traits i and j.
bool records_fit(const std::vector<std::vector<double>>& lines, const std::vector<double>& point, double f,
                 int nq = 3) {
  std::map<int, std::vector<int>> traits;  // the traits of each record of an animal
  for (const auto& l : lines)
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
// The same for the data of the case with nq traits.
bool residuals_fit(int nq, const std::vector<double>& point, double f) {
  return records_fit(data_lines(nq), point, f, nq);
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
  ASSERT_EQ(run_par_text(w, par_file(2, true, 4.0), "-c", c.screen), 0) << c.screen;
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

// ---- three traits, one to five records of each: a start inside, the maximum on the bound ----------

// The data lines of data set seed of tests/cases/indescr_many: animal pe
// herd y1 y2 y3.
std::vector<std::vector<double>> many_lines(int seed) {
  return rows_of(case_dir("indescr_many") / ("d" + std::to_string(seed) + ".dat"));
}

// The parameter file of the simulation's values: pe IDE with a diagonal
// matrix, animal NRM, the residual inside the bound.
std::string many_par_file(int seed) {
  return "ANALYSIS MUV 3\nDATA d" + std::to_string(seed) +
         ".dat\n  animal\n  pe 300\n  herd 4\n  y1\n  y2\n  y3\nEND\nPEDIGREE p" + std::to_string(seed) +
         ".ped\nMODEL EQ\n  SUB animal\n  FIX herd\n  RAN pe IDE\n  RAN animal NRM\n  TR y1 1 -99\n  TR y2 2 -99\n"
         "  TR y3 3 -99\nEND\nVARIANCE pe 3 DIA\n  20 15 15\nVARIANCE animal 3\n  40 10 8 24 6 30\n"
         "VARIANCE residual 3\n  30 3.6 2.7 20 2.25 25\nSPECIAL\nRPTCOV INDESCR\nEND\n";
}

// Dense REML of data set seed as dense(3) builds it.
Fixture many_dense(int seed) {
  Fixture f;
  for (const auto& l : many_lines(seed))
    for (int q = 0; q < 3; ++q) {
      const double y = l[3 + static_cast<std::size_t>(q)];
      if (y == -99) continue;
      std::vector<double> x(12, 0.0);
      x[static_cast<std::size_t>(4 * q + static_cast<int>(l[2]) - 1)] = 1;
      f.add(q + 1, static_cast<int>(l[0]), y, x);
    }
  f.finish_design(12);
  f.residual(3);
  f.permanent_per_trait(3);
  int N = 0;
  const Mat A = nrm(case_dir("indescr_many") / ("p" + std::to_string(seed) + ".ped"), N);
  f.random(3, A, N, [&](int r) {
    const Obs& o = f.obs[static_cast<std::size_t>(r)];
    return std::vector<std::pair<int, int>>{{o.trait - 1, o.subject - 1}};
  });
  return f;
}

// The numbers of records of each trait of every animal that has records
// of two traits at least: the patterns of the bound.
std::vector<std::vector<int>> record_patterns(const std::vector<std::vector<double>>& lines) {
  std::map<int, std::vector<int>> n;
  for (const auto& l : lines) {
    auto& c = n[static_cast<int>(l[0])];
    c.resize(3, 0);
    for (std::size_t q = 0; q < 3; ++q) c[q] += l[3 + q] != -99;
  }
  std::vector<std::vector<int>> out;
  for (const auto& [a, c] : n)
    if (std::count(c.begin(), c.end(), 0) <= 1 && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

// The margin of the residual covariances r (the triangle of the point) to
// the bound of an animal with n[q] records of trait q: the least
// eigenvalue of the matrix of its traits' terms (r_ii / n_i on the
// diagonal, r_ij off it) scaled to a unit diagonal, by halving the
// interval of shifts that leave it positive definite.
double margin(const std::vector<double>& r, const std::vector<int>& n) {
  std::vector<int> t;
  for (int q = 0; q < 3; ++q)
    if (n[static_cast<std::size_t>(q)] > 0) t.push_back(q);
  const int k = static_cast<int>(t.size());
  auto el = [&](int i, int j) {
    const int a = std::min(i, j), b = std::max(i, j);
    return r[static_cast<std::size_t>(a * 3 - a * (a - 1) / 2 + (b - a))];
  };
  auto scaled = [&](int x, int y) {
    const int i = t[static_cast<std::size_t>(x)], j = t[static_cast<std::size_t>(y)];
    const double ni = n[static_cast<std::size_t>(i)], nj = n[static_cast<std::size_t>(j)];
    return x == y ? 1.0 : el(i, j) / std::sqrt(el(i, i) / ni * el(j, j) / nj);
  };
  auto positive = [&](double shift) {
    Mat m(static_cast<std::size_t>(k * k));
    for (int x = 0; x < k; ++x)
      for (int y = 0; y < k; ++y) m[static_cast<std::size_t>(x + y * k)] = scaled(x, y) - (x == y ? shift : 0.0);
    return zl::lapack::dpotrf('L', k, m.data(), k) == 0;
  };
  double lo = -10, hi = 1;
  for (int it = 0; it < 200 && hi - lo > 1e-15; ++it) (positive(0.5 * (lo + hi)) ? lo : hi) = 0.5 * (lo + hi);
  return lo;
}

// The largest gain the quadratic model with gradient g and matrix H
// promises along the bounds whose margins have the gradients a (columns
// of A), held where their multipliers mu = -(A'H^-1 A)^-1 b, b = A'H^-1 g,
// are above 0 (the gradient points out of them; the others are dropped one
// by one):
//     (g'H^-1 g - b'(A'H^-1 A)^-1 b) / 2.
// The gradients of the bounds held and their multipliers come back in a
// and mu.
double tangent_promise(const std::vector<double>& g, const Mat& H, std::vector<std::vector<double>>& a,
                       std::vector<double>& mu) {
  const std::size_t m = g.size();
  const std::vector<double> hg = spd_solve(H, g);
  double ghg = 0;
  for (std::size_t k = 0; k < m; ++k) ghg += g[k] * hg[k];
  for (;;) {
    const std::size_t na = a.size();
    mu.clear();
    if (na == 0) return 0.5 * ghg;
    std::vector<std::vector<double>> ha;
    for (const auto& ap : a) ha.push_back(spd_solve(H, ap));
    Mat K(na * na);
    std::vector<double> b(na);
    for (std::size_t i = 0; i < na; ++i) {
      b[i] = zl::lapack::ddot(static_cast<int>(m), a[i].data(), hg.data());
      for (std::size_t j = 0; j < na; ++j)
        K[i + j * na] = zl::lapack::ddot(static_cast<int>(m), a[i].data(), ha[j].data());
    }
    const std::vector<double> kb = spd_solve(K, b);
    std::size_t worst = na;
    for (std::size_t i = 0; i < na; ++i)
      if (-kb[i] <= 0 && (worst == na || -kb[i] < -kb[worst])) worst = i;
    if (worst < na) {
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(worst));
      continue;
    }
    double bkb = 0;
    for (std::size_t i = 0; i < na; ++i) {
      bkb += b[i] * kb[i];
      mu.push_back(-kb[i]);
    }
    return 0.5 * (ghg - bkb);
  }
}

// The steps of the quadratic model of log L with gradient g and AI matrix
// H that keep the margins whose gradients are a (A'd = 0): with Z an
// orthonormal basis of them, the model's best step Z (Z'HZ)^-1 Z'g and the
// ascent Z Z'g taken as far as the model rises along it.
std::vector<std::vector<double>> steps_along(const std::vector<double>& g, const Mat& H,
                                             const std::vector<std::vector<double>>& a) {
  const std::size_t m = g.size();
  std::vector<std::vector<double>> basis;  // the gradients made orthonormal, then Z
  auto add = [&](std::vector<double> v) {
    for (const auto& q : basis) {
      const double c = zl::lapack::ddot(static_cast<int>(m), v.data(), q.data());
      for (std::size_t k = 0; k < m; ++k) v[k] -= c * q[k];
    }
    const double n = std::sqrt(zl::lapack::ddot(static_cast<int>(m), v.data(), v.data()));
    if (n < 1e-8) return;
    for (double& x : v) x /= n;
    basis.push_back(v);
  };
  for (const auto& ap : a) add(ap);
  const std::size_t na = basis.size();
  for (std::size_t k = 0; k < m; ++k) {
    std::vector<double> e(m, 0.0);
    e[k] = 1;
    add(e);
  }
  const std::size_t nz = basis.size() - na;
  Mat R(nz * nz);
  std::vector<double> gz(nz);
  for (std::size_t i = 0; i < nz; ++i) {
    const auto& zi = basis[na + i];
    gz[i] = zl::lapack::ddot(static_cast<int>(m), zi.data(), g.data());
    std::vector<double> hz(m, 0.0);
    for (std::size_t c = 0; c < m; ++c)
      for (std::size_t k = 0; k < m; ++k) hz[c] += H[c + k * m] * zi[k];
    for (std::size_t j = 0; j < nz; ++j)
      R[i + j * nz] = zl::lapack::ddot(static_cast<int>(m), basis[na + j].data(), hz.data());
  }
  // the ascent's length: where g_Z'x - x'Rx/2 peaks along x = s g_Z
  double grg = 0, gg = 0;
  for (std::size_t i = 0; i < nz; ++i) {
    gg += gz[i] * gz[i];
    for (std::size_t j = 0; j < nz; ++j) grg += gz[i] * R[i + j * nz] * gz[j];
  }
  const std::vector<double> x = spd_solve(R, gz);
  std::vector<std::vector<double>> d(2, std::vector<double>(m, 0.0));
  for (std::size_t i = 0; i < nz; ++i)
    for (std::size_t k = 0; k < m; ++k) {
      d[0][k] += basis[na + i][k] * x[i];
      d[1][k] += basis[na + i][k] * gz[i] * (grg > 0 ? gg / grg : 1.0);
    }
  return d;
}

// Whether the point's own matrices are covariance matrices: the residual
// and animal matrices (upper triangles, elements 1-6 and 10-15) positive
// definite and the permanent environmental variances (7-9) positive.  Dense
// REML's V can be positive definite without them.
bool matrices_fit(const std::vector<double>& x) {
  for (std::size_t at : {std::size_t{0}, std::size_t{9}}) {
    Mat m(9);
    std::size_t k = at;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) m[static_cast<std::size_t>(i + 3 * j)] = m[static_cast<std::size_t>(j + 3 * i)] = x[k++];
    if (zl::lapack::dpotrf('L', 3, m.data(), 3) != 0) return false;
  }
  return x[6] > 0 && x[7] > 0 && x[8] > 0;
}

// At point p of dense REML f (covariance components in "BestPoint" order,
// log L logl) the largest gain in log L found at the points p + t d,
// t = 1, 1/2, ..., 1/64, that keep every matrix of the point and every
// animal's residual matrix positive definite, over the steps d of the
// quadratic model (AI matrix) along the bounds of the patterns within 1e-3
// of the bound whose multipliers say they hold (tangent_promise), and the
// model's step without bounds.  The gain is log L itself, not a model of
// it, so a maximum at a corner of the bound (where the least eigenvalue of
// a pattern is not smooth, or where it meets a singular genetic matrix) is
// judged as any other.  held: the number of bounds held.
double gain_along_bound(Fixture& f, const std::vector<double>& p, const std::vector<std::vector<double>>& lines,
                        const std::vector<std::vector<int>>& patterns, double logl, int& held) {
  std::vector<double> g;
  Mat H;
  EXPECT_TRUE(f.d.eval(p, &g, &H));
  const std::size_t m = g.size();
  const std::vector<double> r(p.begin(), p.begin() + 6);
  std::vector<std::vector<double>> a;
  for (const auto& n : patterns) {
    if (margin(r, n) > 1e-3) continue;
    std::vector<double> grad(m, 0.0);
    for (std::size_t k = 0; k < 6; ++k) {
      const double h = 1e-6 * std::max(1.0, std::fabs(r[k]));
      std::vector<double> up = r, down = r;
      up[k] += h;
      down[k] -= h;
      grad[k] = (margin(up, n) - margin(down, n)) / (2 * h);
    }
    a.push_back(grad);
  }
  std::vector<double> mu;
  tangent_promise(g, H, a, mu);
  held = static_cast<int>(a.size());
  std::vector<std::vector<double>> steps = steps_along(g, H, a);
  steps.push_back(spd_solve(H, g));
  double best = 0;
  for (const auto& d : steps)
    for (double t = 1; t > 0.01; t /= 2) {
      std::vector<double> x = p;
      for (std::size_t k = 0; k < m; ++k) x[k] += t * d[k];
      if (!matrices_fit(x) || !records_fit(lines, x, 1.0) || !f.d.eval(x, nullptr, nullptr)) continue;
      best = std::max(best, f.d.logl - logl);
    }
  return best;
}

// Three data sets whose REML maximum lies on the bound (where one
// pattern's matrix of terms is singular), each from the simulation's
// values inside the bound: the step under the linearised bound there
// came to promise a loss (-0.41, -13.1 and -6.3: the linearisation
// misses the bound by far over the long step), and the run said "has
// converged" there, after two iterates in the first two and at the start
// in the third, 0.37, 4.14 and 5.13 below the maximum, and so again when
// continued with -c from the start.  Now a step whose model promises a
// loss is shortened until the linearised bound holds over it, and each
// run, fresh and (the first) continued, converges on the bound at the
// maximum of dense REML under the bound: the same log L, the residual
// matrices of the data positive definite there but not with the
// covariances taken 1.001 times, and no point within the bound along the
// steps of the quadratic model of dense REML better by the criterion.
TEST(IndescrBound, ManyRecordsFromTheSimulatedStartEndAtTheMaximumOnTheBound) {
  const std::vector<int> seeds = ZL_SANITIZED ? std::vector<int>{8} : std::vector<int>{8, 48, 58};
  for (int seed : seeds) {
    SCOPED_TRACE(seed);
    const fs::path w = fs::current_path() / ("indescr-many-" + std::to_string(seed));
    fs::remove_all(w);
    fs::create_directories(w);
    const std::string ped = "p" + std::to_string(seed) + ".ped", dat = "d" + std::to_string(seed) + ".dat";
    fs::copy(case_dir("indescr_many") / ped, w / ped);
    fs::copy(case_dir("indescr_many") / dat, w / dat);
    const auto lines = many_lines(seed);
    const std::vector<std::vector<int>> patterns = record_patterns(lines);
    Fixture f = many_dense(seed);

    // the start, well below the maximum; "BestPoint" of it for the
    // continuation
    std::string screen;
    ASSERT_EQ(run_par_text(w, many_par_file(seed), "--like1", screen), 0) << screen;
    fs::copy(w / "LogLikeOnly", w / "start", fs::copy_options::overwrite_existing);
    double l0 = 0;
    fs::copy(w / "LogLikeOnly", w / "BestPoint", fs::copy_options::overwrite_existing);
    const std::vector<double> start = best_point(w, l0);
    ASSERT_EQ(start.size(), 15u);

    std::vector<Result> runs(1);
    fs::remove(w / "BestPoint");
    ASSERT_EQ(run_par_text(w, many_par_file(seed), "", runs[0].screen), 0) << runs[0].screen;
    runs[0].point = best_point(w, runs[0].logl);
    if (seed == seeds.front()) {
      runs.emplace_back();
      fs::copy(w / "start", w / "BestPoint", fs::copy_options::overwrite_existing);
      ASSERT_EQ(run_par_text(w, many_par_file(seed), "-c", runs[1].screen), 0) << runs[1].screen;
      runs[1].point = best_point(w, runs[1].logl);
    }

    for (const Result& r : runs) {
      EXPECT_NE(r.screen.find("*** AIREML has converged"), std::string::npos) << r.screen;
      EXPECT_NE(r.screen.find("on the bound of the residual covariances of repeated records (RPTCOV INDESCR)"),
                std::string::npos)
          << r.screen;
      ASSERT_EQ(r.point.size(), 15u) << r.screen;
      EXPECT_GT(r.logl, l0 + 1.0);
      EXPECT_NEAR(r.logl, runs[0].logl, kCriterion);
      // the maximum of dense REML under the bound
      ASSERT_TRUE(f.d.eval(r.point, nullptr, nullptr));
      EXPECT_NEAR(f.d.logl, r.logl, 1e-8 * std::fabs(r.logl));
      EXPECT_TRUE(records_fit(lines, r.point, 1.0));
      EXPECT_FALSE(records_fit(lines, r.point, 1.001));
      int held = 0;
      EXPECT_LT(gain_along_bound(f, r.point, lines, patterns, f.d.logl, held), kCriterion);
      EXPECT_GE(held, 1);
    }
  }
}

}  // namespace indescr_bound
