// Penalised REML runs of the real program against the maximum of the
// penalised log L found in the test: dense REML of the one-way data of case
// "penalty_series" (two traits, residual and group matrices) minus half the
// penalty written out below from its definition, maximised by Newton
// steps with the average information of V and central differences of the
// penalty.  Each series starts with the unpenalised analysis (factor 0)
// and its factors must give the penalised maxima, reached with AI-REML
// converging (to a change in log L of 1e-11, so that the estimates agree
// to more than the five digits "PenEstimates.dat" prints), and draw the
// estimates closer to the target (COVARM, CORREL) or the canonical
// eigenvalues closer together (CANEIG) as they grow.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <sstream>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"
#include "test_matrices.h"

namespace penalty_reml {

using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::slurp;
namespace fs = std::filesystem;

using Theta = std::vector<double>;  // residual 11 12 22, group 11 12 22
using Penalty = std::function<double(const Theta&)>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The data of "penalty_series": lines trait id group one y; the intercept
// of each trait fixed, group IDE over 8 levels.
Fixture oneway() {
  Fixture f;
  const auto rows = rows_of(case_dir("penalty_series") / "d.dat");
  std::vector<int> group;
  for (const auto& r : rows) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(2, 0.0);
    x[t - 1] = 1;
    f.add(t, static_cast<int>(r[1]), r[4], x);
    group.push_back(static_cast<int>(r[2]));
  }
  f.finish_design(2);
  f.residual(2);
  f.random(2, zl_e2e::identity(8), 8,
           [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, group[r] - 1}}; });
  return f;
}

// ---- the penalties, from their definitions, on 2 x 2 matrices (a, b, c) ----

double det2(double a, double b, double c) { return a * c - b * b; }

// COVARM on the group matrix G towards W: (1/m) psi [ff ln|G| +
// tr(G^-1 W)], ff = (psi+m+1)/psi, less its minimum at G = W/ff.
Penalty covarm(double psi, const Theta& w) {
  return [psi, w](const Theta& th) {
    const double a = th[3], b = th[4], c = th[5], d = det2(a, b, c);
    if (a <= 0 || d <= 0) return kNaN;
    const double ff = (psi + 3) / psi, dw = det2(w[0], w[1], w[2]);
    const double tr = (c * w[0] - 2 * b * w[1] + a * w[2]) / d;
    return 0.5 * psi * (ff * std::log(d) + tr) - 0.5 * psi * (ff * (std::log(dw) - 2 * std::log(ff)) + 2 * ff);
  };
}

// CORREL on the group's correlation r towards rho: (1/(10m)) psi
// [ff ln|R| + tr(R^-1 W)] less its minimum over all matrices, W/ff.
Penalty correl(double psi, double rho) {
  return [psi, rho](const Theta& th) {
    const double a = th[3], b = th[4], c = th[5];
    if (a <= 0 || det2(a, b, c) <= 0) return kNaN;
    const double r = b / std::sqrt(a * c), ff = (psi + 3) / psi;
    const double v = ff * std::log(1 - r * r) + (2 - 2 * r * rho) / (1 - r * r);
    return psi / 20 * v - psi / 20 * (ff * (std::log(1 - rho * rho) - 2 * std::log(ff)) + 2 * ff);
  };
}

// The canonical eigenvalues of G relative to G + E: the roots of
// det(G - l (G + E)) = 0, largest first.
std::pair<double, double> canonical(const Theta& th) {
  const double e1 = th[0], e2 = th[1], e3 = th[2], g1 = th[3], g2 = th[4], g3 = th[5];
  const double p1 = g1 + e1, p2 = g2 + e2, p3 = g3 + e3;
  const double qa = det2(p1, p2, p3), qb = -(g1 * p3 + g3 * p1 - 2 * g2 * p2), qc = det2(g1, g2, g3);
  const double disc = std::sqrt(qb * qb - 4 * qa * qc);
  return {(-qb + disc) / (2 * qa), (-qb - disc) / (2 * qa)};
}

// CANEIG (log form): (1/m) psi S with S the sum of squares of the log
// canonical eigenvalues about their mean, (ln l1 - ln l2)^2 / 2 for m = 2.
Penalty caneig(double psi) {
  return [psi](const Theta& th) {
    if (th[3] <= 0 || det2(th[3], th[4], th[5]) <= 0 || th[0] <= 0 || det2(th[0], th[1], th[2]) <= 0) return kNaN;
    const auto [l1, l2] = canonical(th);
    if (!(l2 > 0 && l1 < 1)) return kNaN;
    const double s = 0.5 * std::pow(std::log(l1 / l2), 2);
    return 0.5 * psi * s;
  };
}

// ---- the maximum of log L - P/2 ----

// Newton steps on log L - P/2: the average information of log L plus half
// the Hessian of P, the gradient of log L less half that of P, both of P
// by central differences; halved while the function falls.
Theta maximise(zl_e2e::DenseReml& d, const Penalty& pen, Theta th) {
  const int n = static_cast<int>(th.size());
  auto f = [&](const Theta& t) {
    const double p = pen(t);
    if (std::isnan(p) || !d.eval(t, nullptr, nullptr)) return -std::numeric_limits<double>::infinity();
    return d.logl - 0.5 * p;
  };
  for (int it = 0; it < 300; ++it) {
    std::vector<double> g;
    Mat ai;
    EXPECT_TRUE(d.eval(th, &g, &ai));
    const double f0 = f(th);
    std::vector<double> h(n);
    for (int k = 0; k < n; ++k) h[k] = 1e-4 * std::max(std::fabs(th[k]), 1.0);
    auto p_at = [&](int k, double a, int l, double b) {
      Theta t = th;
      t[k] += a * h[k];
      t[l] += b * h[l];
      return pen(t);
    };
    Mat hess = ai;
    for (int k = 0; k < n; ++k) {
      g[k] -= 0.5 * (p_at(k, 1, k, 0) - p_at(k, -1, k, 0)) / (2 * h[k]);
      for (int l = 0; l < n; ++l) {
        const double d2 = (p_at(k, 1, l, 1) - p_at(k, 1, l, -1) - p_at(k, -1, l, 1) + p_at(k, -1, l, -1)) / (4 * h[k] * h[l]);
        hess[k + static_cast<std::size_t>(l) * n] += 0.5 * d2;
      }
    }
    Mat c = hess;
    if (zl::lapack::dpotrf('L', n, c.data(), n) != 0) hess = ai;  // the penalty not convex here
    const std::vector<double> step = zl_e2e::spd_solve(hess, g);
    double change = 0, s = 1;
    for (int half = 0; half < 40; ++half, s *= 0.5) {
      Theta t = th;
      for (int k = 0; k < n; ++k) t[k] += s * step[k];
      if (f(t) >= f0 - 1e-13) {
        for (int k = 0; k < n; ++k) change = std::max(change, std::fabs(t[k] - th[k]) / std::max(std::fabs(t[k]), 1.0));
        th = t;
        break;
      }
    }
    if (change < 1e-11) break;
  }
  return th;
}

// ---- the program's series ----

struct Series {
  fs::path dir;
  int rc = -1;
  std::string screen, iterates;
};

Series run_series(const std::string& name, const std::string& penalty_line, const std::string& target) {
  Series s;
  s.dir = fs::current_path() / ("penalty-reml-" + name);
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  fs::copy(case_dir("penalty_series") / "d.dat", s.dir / "d.dat");
  std::string par = slurp(case_dir("penalty_series") / "run.par");
  par = par.substr(0, par.find("SPECIAL")) + "SPECIAL\n" + penalty_line + "\nEND\n";
  std::ofstream(s.dir / "run.par") << par;
  if (!target.empty()) std::ofstream(s.dir / "PenTargetMatrix") << target;
  const std::string cmd =
      "cd '" + s.dir.string() + "' && '" + ZELMOR_EXE + "' --batch --aireml50,1e-11 run > stdout.txt 2>&1 < /dev/null";
  const int r = std::system(cmd.c_str());
  s.rc = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  s.screen = slurp(s.dir / "stdout.txt");
  s.iterates = slurp(s.dir / "Iterates");
  return s;
}

// "BestPoint.tau=<factor>", in the layout of "BestPoint": the penalised
// log L, the number of parameters, the factor, the number of equations
// and the unpenalised log L, then the residual and the group matrix.
struct TauPoint {
  double psi = 0, penalised = 0, unpenalised = 0;
  Theta th;
};

TauPoint tau_point(const fs::path& dir, const std::string& factor) {
  TauPoint p;
  const auto rows = rows_of(dir / ("BestPoint.tau=" + factor));
  EXPECT_EQ(rows.size(), 3u) << factor;
  if (rows.size() != 3u) return p;
  EXPECT_EQ(rows[0].size(), 5u) << factor;
  if (rows[0].size() != 5u) return p;
  p.psi = rows[0][2];
  p.penalised = rows[0][0];
  p.unpenalised = rows[0][4];
  for (int k = 1; k <= 2; ++k) p.th.insert(p.th.end(), rows[k].begin(), rows[k].end());
  return p;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Form {
  std::string name, line, target;
  std::vector<double> factors;  // after the unpenalised 0
  std::function<Penalty(double)> penalty;
  std::function<double(const Theta&)> distance;  // from the target, or the eigenvalues' spread
};

// Each form over the factors 0, 5 and 50 (COVARM also 1, below the order
// of the matrix): every penalised analysis converges by AI-REML to the
// penalised maximum of the test, prints the penalised log L of its own
// penalty, and a larger factor draws the estimates further towards the
// target.
TEST(PenaltyReml, SeriesReachThePenalisedMaxima) {
  const Theta w = {20, 6, 25};  // COVARM target
  const double rho = 0.6;       // CORREL target correlation
  const std::vector<Form> forms = {
      {"covarm", "PENALTY COVARM group 4\n0 1 5 50", "20 6\n25\n", {1, 5, 50}, [&](double psi) { return covarm(psi, w); },
       [&](const Theta& th) {
         return std::sqrt(std::pow(th[3] - w[0], 2) + 2 * std::pow(th[4] - w[1], 2) + std::pow(th[5] - w[2], 2));
       }},
      {"correl", "PENALTY CORREL group 3\n0 5 50", "1 0.6\n1\n", {5, 50}, [&](double psi) { return correl(psi, rho); },
       [&](const Theta& th) { return std::fabs(th[4] / std::sqrt(th[3] * th[5]) - rho); }},
      {"caneig", "PENALTY CANEIG 3\n0 5 50", "", {5, 50}, [](double psi) { return caneig(psi); },
       [](const Theta& th) {
         const auto [l1, l2] = canonical(th);
         return std::log(l1 / l2);
       }},
  };
  Fixture fx = oneway();
  const Theta unpen = fx.d.maximise({6, 1, 8, 30, 5, 30});
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const Series s = run_series(form.name, form.line, form.target);
    ASSERT_EQ(s.rc, 0) << s.screen;
    EXPECT_EQ(count(s.iterates, "*** AIREML has converged"), 1 + static_cast<int>(form.factors.size())) << s.iterates;
    EXPECT_EQ(s.screen.find("No convergence"), std::string::npos) << s.screen;
    EXPECT_EQ(s.screen.find("line search failed"), std::string::npos) << s.screen;

    double last = form.distance(unpen);
    for (const double psi : form.factors) {
      SCOPED_TRACE(psi);
      const Penalty pen = form.penalty(psi);
      const Theta want = maximise(fx.d, pen, unpen);
      const TauPoint got = tau_point(s.dir, std::to_string(static_cast<int>(psi)) + ".000");
      ASSERT_EQ(got.th.size(), 6u);
      EXPECT_EQ(got.psi, psi);
      for (int k = 0; k < 6; ++k) EXPECT_NEAR(got.th[k], want[k], 1e-5 * std::max(1.0, std::fabs(want[k]))) << k;
      // the printed penalised log L is log L - P/2 of this penalty
      EXPECT_NEAR(got.penalised - got.unpenalised, -0.5 * pen(got.th), 2e-7);
      const double dist = form.distance(got.th);
      EXPECT_LT(dist, last);
      last = dist;
    }
  }
}

// A target that cannot be used, over the files of an earlier complete run
// in the folder: the run stops before any result file of the penalised
// analyses is opened, and every one of them is left byte for byte (COVARM
// and CORREL, a single factor and a series whose target file is read
// after the unpenalised analysis).
TEST(PenaltyReml, ABadTargetLeavesTheEarlierResults) {
  struct Bad {
    const char* target;
    const char* message;
  };
  struct Kind {
    const char* line;
    const char* good;
    std::vector<Bad> bad;
  };
  const std::vector<Bad> covarm_bad = {
      {"20 30\n25\n", "Error: Negative eigenvalue(s) in shrinkage target matrix"},
      {"20 6\n", "... the file holds 2 values"},
      {"20 6\n6 25\n", "... the file holds 4 values"},
      {"4 2\n1\n", "Error: shrinkage target matrix is singular"},
      {"20 six\n25\n", "is no number: \"six\""},
  };
  const std::vector<Kind> kinds = {
      {"PENALTY COVARM group 5.0", "20 6\n25\n", covarm_bad},
      {"PENALTY COVARM group 3\n0 5 50", "20 6\n25\n", covarm_bad},
      {"PENALTY CORREL group 5.0", "1 0.6\n1\n",
       {{"1 0.6\n1.2\n", "shrinkage target is not a correlation matrix"},
        {"1 1\n1\n", "Error: shrinkage target matrix is singular"}}},
  };
  const char* results[] = {"PenEstimates.dat", "PenCanEigvalues.dat", "PenBestPoints.dat", "BestPoint.tau=5.000",
                           "SumEstimates.out"};
  int n = 0;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.line);
    Series s = run_series("bad-target-" + std::to_string(n++), k.line, k.good);
    ASSERT_EQ(s.rc, 0) << s.screen;
    std::map<std::string, std::string> before;
    for (const char* f : results)
      if (fs::exists(s.dir / f)) before[f] = slurp(s.dir / f);
    ASSERT_TRUE(before.count("PenEstimates.dat"));
    for (const Bad& b : k.bad) {
      SCOPED_TRACE(b.target);
      std::ofstream(s.dir / "PenTargetMatrix") << b.target;
      const std::string cmd = "cd '" + s.dir.string() + "' && '" + ZELMOR_EXE + "' --batch run > stdout.txt 2>&1 < /dev/null";
      const int r = std::system(cmd.c_str());
      EXPECT_EQ(WIFEXITED(r) ? WEXITSTATUS(r) : -1, 1);
      const std::string screen = slurp(s.dir / "stdout.txt");
      EXPECT_NE(screen.find(b.message), std::string::npos) << screen;
      EXPECT_EQ(screen.find("AIREML"), std::string::npos) << screen;
      for (const auto& [f, text] : before) EXPECT_EQ(slurp(s.dir / f), text) << f;
    }
  }
}

// ---- CANEIG of three traits in other units ----

// A half-stored 3 x 3 matrix (11 12 13 22 23 33) in full.
Mat full3(const double* h) {
  const int idx[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  Mat a(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i + 3 * static_cast<std::size_t>(j)] = h[idx[i][j]];
  return a;
}

// The canonical eigenvalues of G (theta 6..11) relative to G + E (theta
// 0..5): the eigenvalues of L^-1 G L^-T, L L' = G + E; empty when either
// matrix is not positive definite.
std::vector<double> canonical3(const Theta& th) {
  Mat e = full3(th.data()), g = full3(th.data() + 6), l(9);
  for (int k = 0; k < 9; ++k) l[k] = e[k] + g[k];
  Mat ce = e, cg = g;
  if (zl::lapack::dpotrf('L', 3, ce.data(), 3) != 0 || zl::lapack::dpotrf('L', 3, cg.data(), 3) != 0 ||
      zl::lapack::dpotrf('L', 3, l.data(), 3) != 0)
    return {};
  // W = L^-1 G, then S = L^-1 W' (G symmetric, so S = L^-1 G L^-T)
  auto lsolve = [&](Mat b) {
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 3; ++i) {
        double x = b[i + 3 * static_cast<std::size_t>(c)];
        for (int k = 0; k < i; ++k) x -= l[i + 3 * static_cast<std::size_t>(k)] * b[k + 3 * static_cast<std::size_t>(c)];
        b[i + 3 * static_cast<std::size_t>(c)] = x / l[i + 3 * static_cast<std::size_t>(i)];
      }
    return b;
  };
  Mat w = lsolve(g), wt(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) wt[i + 3 * static_cast<std::size_t>(j)] = w[j + 3 * static_cast<std::size_t>(i)];
  std::vector<double> lam, vec;
  zl::testing_matrices::jacobi3(lsolve(wt), lam, vec);
  return lam;
}

// CANEIG, log form, m = 3: (psi/m) S, S the sum of squares of the log
// canonical eigenvalues about their mean (each kept in [1e-4, 1 - 1e-4]).
Penalty caneig3(double psi) {
  return [psi](const Theta& th) {
    std::vector<double> l = canonical3(th);
    if (l.empty()) return kNaN;
    double mean = 0, s = 0;
    for (double& x : l) {
      x = std::log(std::clamp(x, 1e-4, 1 - 1e-4));
      mean += x / 3;
    }
    for (double x : l) s += (x - mean) * (x - mean);
    return psi / 3 * s;
  };
}

// The data and parameter file of case "muv_nonequal" (three traits, an
// animal model, one data line per record ending in the trait's value)
// with trait t's values times u[t] and the starting values rescaled, and a
// CANEIG LOG series over the factors 0, 2 and 8.
Series run_caneig_units(const std::string& name, const double u[3]) {
  Series s;
  s.dir = fs::current_path() / ("penalty-reml-" + name);
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  fs::copy(case_dir("muv_nonequal") / "p.ped", s.dir / "p.ped");
  {
    std::ofstream out(s.dir / "d.dat");
    out.precision(17);
    for (auto r : rows_of(case_dir("muv_nonequal") / "d.dat")) {
      r.back() *= u[static_cast<int>(r[0]) - 1];
      for (std::size_t k = 0; k < r.size(); ++k) out << (k ? " " : "") << r[k];
      out << "\n";
    }
  }
  auto half = [&](const std::vector<double>& v) {
    std::ostringstream o;  // three values a line: lines hold 88 columns
    o.precision(12);
    int k = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++k) o << (k == 3 ? "\n" : " ") << v[k] * u[i] * u[j];
    return o.str();
  };
  std::string par = slurp(case_dir("muv_nonequal") / "run.par");
  par = par.substr(0, par.find("VARIANCE")) + "VARIANCE animal 3\n" + half({4, 1, 0.5, 3, 0.8, 2}) +
        "\nVARIANCE residual 3\n" + half({6, 2, 1, 5, 1.5, 4}) + "\nSPECIAL\nPENALTY CANEIG LOG 3\n0 2 8\nEND\n";
  std::ofstream(s.dir / "run.par") << par;
  const std::string cmd = "cd '" + s.dir.string() + "' && '" + ZELMOR_EXE + "' --batch --aireml50,1e-11 run > stdout.txt 2>&1 < /dev/null";
  const int r = std::system(cmd.c_str());
  s.rc = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  s.screen = slurp(s.dir / "stdout.txt");
  s.iterates = slurp(s.dir / "Iterates");
  return s;
}

// The penalty on the canonical eigenvalues is free of the units of the
// traits, and the REML log L of trait t's values times u moves by -(n_t -
// p_t) ln u (n_t records, p_t fixed effects): so with one trait in 1e-3,
// or all three in 1e-4, the series must give the estimates of units 1
// rescaled, the same canonical eigenvalues, both log L moved by that
// amount, and converge as in units 1.  Each is checked against the
// penalised maximum of dense REML; the factor-0 line of
// "PenCanEigvalues.dat" against the eigenvalues of the unpenalised maximum.
TEST(PenaltyReml, CaneigOfThreeTraitsInOtherUnits) {
  Fixture fx = zl_e2e::nonequal();
  const Theta unpen = fx.d.maximise({6, 2, 1, 5, 1.5, 4, 4, 1, 0.5, 3, 0.8, 2});
  const double logl0 = fx.d.logl;
  const std::vector<double> lambda0 = canonical3(unpen);
  ASSERT_EQ(lambda0.size(), 3u);
  const std::vector<double> factors = {2, 8};
  std::vector<Theta> want;
  for (const double psi : factors) want.push_back(maximise(fx.d, caneig3(psi), unpen));
  // records and fixed effects per trait (sex; sex and herd; sex and age)
  int n[3] = {0, 0, 0};
  for (const auto& o : fx.obs) ++n[o.trait - 1];
  const int p[3] = {2, 4, 3};
  const int row[6] = {0, 0, 0, 1, 1, 2}, col[6] = {0, 1, 2, 1, 2, 2};

  const double units[][3] = {{1, 1, 1}, {1e-3, 1, 1}, {1e-4, 1e-4, 1e-4}};
  int run = 0;
  for (const auto& u : units) {
    SCOPED_TRACE("units " + std::to_string(u[0]) + " " + std::to_string(u[1]) + " " + std::to_string(u[2]));
    const Series s = run_caneig_units("caneig-units-" + std::to_string(run++), u);
    ASSERT_EQ(s.rc, 0) << s.screen;
    EXPECT_EQ(count(s.iterates, "*** AIREML has converged"), 3) << s.iterates;
    EXPECT_EQ(s.screen.find("No convergence"), std::string::npos) << s.screen;
    double shift = 0;
    for (int t = 0; t < 3; ++t) shift -= (n[t] - p[t]) * std::log(u[t]);

    // factor 0: the eigenvalues of the unpenalised estimates
    const auto can = rows_of(s.dir / "PenCanEigvalues.dat");
    ASSERT_EQ(can.size(), 3u);
    ASSERT_EQ(can[0].size(), 7u);
    EXPECT_NEAR(can[0][2] - shift, logl0, 2e-3);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(can[0][4 + k], lambda0[k], 6e-5) << "factor 0, eigenvalue " << k + 1 << " of " << lambda0[0] << " "
                                                   << lambda0[1] << " " << lambda0[2];

    for (std::size_t f = 0; f < factors.size(); ++f) {
      SCOPED_TRACE(factors[f]);
      const Penalty pen = caneig3(factors[f]);
      // "BestPoint.tau=<factor>": both log L on its first line, then the
      // two matrices, five values a line
      const auto rows = rows_of(s.dir / ("BestPoint.tau=" + std::to_string(static_cast<int>(factors[f])) + ".000"));
      ASSERT_FALSE(rows.empty());
      TauPoint got;
      got.penalised = rows[0].at(0);
      got.unpenalised = rows[0].at(4);
      for (std::size_t r = 1; r < rows.size(); ++r) got.th.insert(got.th.end(), rows[r].begin(), rows[r].end());
      ASSERT_EQ(got.th.size(), 12u);
      // the estimates in units 1
      Theta th = got.th;
      for (int m = 0; m < 2; ++m)
        for (int k = 0; k < 6; ++k) th[6 * m + k] /= u[row[k]] * u[col[k]];
      const Theta& w = want[f];
      for (int m = 0; m < 2; ++m)
        for (int k = 0; k < 6; ++k) {
          const double size = std::sqrt(w[6 * m + 3 * 0 + (row[k] == 0 ? 0 : row[k] == 1 ? 3 : 5)] *
                                        w[6 * m + (col[k] == 0 ? 0 : col[k] == 1 ? 3 : 5)]);
          EXPECT_NEAR(th[6 * m + k], w[6 * m + k], 2e-4 * size) << (m ? "animal " : "residual ") << k + 1;
        }
      const std::vector<double> lg = canonical3(th), lw = canonical3(w);
      ASSERT_EQ(lg.size(), 3u);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(lg[k], lw[k], 1e-4 * lw[k]) << "eigenvalue " << k + 1;
      // the printed eigenvalues, and both log L
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(can[f + 1][4 + k], lw[k], 6e-5) << "printed eigenvalue " << k + 1;
      ASSERT_TRUE(fx.d.eval(w, nullptr, nullptr));
      EXPECT_NEAR(got.unpenalised - shift, fx.d.logl, 2e-4);
      EXPECT_NEAR(got.penalised - shift, fx.d.logl - 0.5 * pen(w), 2e-4);
      EXPECT_NEAR(got.penalised - got.unpenalised, -0.5 * pen(th), 1e-6);
    }
  }
}

// ---- a limited series, and the point of a factor read back ----

// The sampling-error lines of a summary ("SumEstimates.out",
// "BestSoFar.out"): by position, the estimate and its error.
std::map<int, std::pair<double, double>> sampling_errors(const fs::path& f) {
  std::map<int, std::pair<double, double>> out;
  for (const auto& line : zl::testing_files::split_lines(slurp(f))) {
    std::istringstream in(line);
    int pos = 0;
    std::string covs, name, i, j;
    double est = 0, se = 0;
    if (in >> pos >> covs >> name >> i >> j >> est >> se && covs == "COVS") out[pos] = {est, se};
  }
  return out;
}

// The lines of a summary that follow its first line holding what.
std::vector<std::string> lines_after(const std::string& text, const std::string& what, int n) {
  const auto lines = zl::testing_files::split_lines(text);
  for (std::size_t k = 0; k < lines.size(); ++k)
    if (lines[k].find(what) != std::string::npos)
      return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), k + 1)),
              lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), k + 1 + n))};
  return {};
}

int run_in(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Case "penalty_limit_kept": the series 0, 2, 5, 10, 20 with PENALTY LIMIT
// 0.5 ends at 5, the first factor beyond the limit, which "BestPoint" and
// "SumEstimates.out" hold; factor 2, the largest within it, is read back
// by --best --readai from its copies "BestPoint.tau=2.000",
// "AvInfoCovs.tau=2.000" and "AvInfoParms.tau=2.000", and gives the
// estimates of the dense penalised maximum and the sampling errors of a
// single penalised run at factor 2 (same target) without a rerun of the
// series.  "SumEstimates.out" shows the spread of the eigenvalues under
// the penalised group matrix only.
TEST(PenaltyReml, LimitedSeriesKeepsEachFactorForBest) {
  // the series, converged tightly so that the points agree to more than
  // the digits compared below
  const fs::path w = fs::current_path() / "penalty-reml-limit";
  ASSERT_EQ(zl_e2e::run_case_files("penalty_limit_kept", w, "--batch --aireml50,1e-11 run"), 0)
      << slurp(w / "stdout.txt");
  Fixture fx = oneway();
  const Theta unpen = fx.d.maximise({6, 1, 8, 30, 5, 30});
  const double lmax = fx.d.logl;
  const Theta target = {5, 0, 5};
  std::map<int, Theta> want;
  for (const int psi : {2, 5}) {
    SCOPED_TRACE(psi);
    want[psi] = maximise(fx.d, covarm(psi, target), unpen);
    const TauPoint got = tau_point(w, std::to_string(psi) + ".000");
    ASSERT_EQ(got.th.size(), 6u);
    EXPECT_EQ(got.psi, psi);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(got.th[k], want[psi][k], 1e-5 * std::max(1.0, std::fabs(want[psi][k]))) << k;
    ASSERT_TRUE(fx.d.eval(want[psi], nullptr, nullptr));
    // the model's log L is not at its maximum here: first order in the
    // point, it agrees to less than the penalised one
    EXPECT_NEAR(got.unpenalised, fx.d.logl, 1e-5);
    EXPECT_NEAR(got.penalised, fx.d.logl - 0.5 * covarm(psi, target)(want[psi]), 1e-6);
    // 2 lies within the limit, 5 beyond it
    EXPECT_EQ(lmax - got.unpenalised > 0.5, psi == 5) << lmax - got.unpenalised;
  }
  EXPECT_FALSE(fs::exists(w / "BestPoint.tau=10.000"));
  // the unpenalised analysis: its own log L, no factor
  const auto zero = rows_of(w / "BestPoint.tau=0.000");
  ASSERT_EQ(zero.size(), 3u);
  ASSERT_EQ(zero[0].size(), 3u);
  EXPECT_NEAR(zero[0][0], lmax, 1e-6);
  // "BestPoint" is the last factor's point
  EXPECT_EQ(slurp(w / "BestPoint"), slurp(w / "BestPoint.tau=5.000"));

  // the summary of factor 5: the deviations of the group matrix's two
  // eigenvalues from their mean are +-d, d = sqrt(((a - c)/2)^2 + b^2),
  // their variance 2 d^2; the residual is not penalised, and the
  // phenotypic matrix is none of the model's
  const std::string sum = slurp(w / "SumEstimates.out");
  const Theta& g5 = tau_point(w, "5.000").th;
  const double d = std::sqrt(std::pow((g5[3] - g5[5]) / 2, 2) + g5[4] * g5[4]);
  EXPECT_EQ(count(sum, " DevMu"), 1) << sum;
  EXPECT_EQ(count(sum, " Not penalised: the penalty does not act on this matrix"), 1) << sum;
  const auto dev = lines_after(sum, "Estimates for RE", 20);
  bool seen = false;
  for (std::size_t k = 0; k + 2 < dev.size(); ++k) {
    if (dev[k].rfind(" DevMu", 0) != 0) continue;
    seen = true;
    std::istringstream a(dev[k].substr(6));
    double d1 = 0, d2 = 0;
    a >> d1 >> d2;
    EXPECT_NEAR(d1, d, 1e-4);
    EXPECT_NEAR(d2, -d, 1e-4);
    EXPECT_NE(dev[k + 1].find("Penalty tuning factor =        5.000"), std::string::npos) << dev[k + 1];
    const auto eq = dev[k + 2].find('=');
    ASSERT_NE(eq, std::string::npos) << dev[k + 2];
    EXPECT_NEAR(std::atof(dev[k + 2].c_str() + eq + 1), 2 * d * d, 1e-3) << dev[k + 2];
  }
  EXPECT_TRUE(seen) << sum;

  // factor 2 read back: its three files under their own names
  const fs::path b = fs::current_path() / "penalty-reml-limit-best";
  fs::remove_all(b);
  fs::create_directories(b);
  for (const char* f : {"d.dat", "run.par"}) fs::copy(w / f, b / f);
  for (const char* f : {"BestPoint", "AvInfoCovs", "AvInfoParms"}) fs::copy(w / (std::string(f) + ".tau=2.000"), b / f);
  ASSERT_EQ(run_in(b, "--batch --best --readai run"), 0) << slurp(b / "stdout.txt");
  const std::string best = slurp(b / "BestSoFar.out");
  EXPECT_NE(best.find("Penalty tuning factor =        2.000"), std::string::npos) << best;

  // a single penalised analysis at factor 2 towards the same target
  const fs::path one = fs::current_path() / "penalty-reml-limit-single";
  fs::remove_all(one);
  fs::create_directories(one);
  for (const char* f : {"d.dat", "PenTargetMatrix"}) fs::copy(w / f, one / f);
  std::string par = slurp(w / "run.par");
  par = par.substr(0, par.find("SPECIAL")) + "SPECIAL\nPENALTY COVARM group 2.0\nEND\n";
  std::ofstream(one / "run.par") << par;
  ASSERT_EQ(run_in(one, "--batch --aireml50,1e-11 run"), 0) << slurp(one / "stdout.txt");

  // the same estimates (those of the dense maximum) and the same errors
  const auto got = sampling_errors(b / "BestSoFar.out"), ref = sampling_errors(one / "SumEstimates.out");
  ASSERT_EQ(got.size(), 9u) << best;  // residual, group, phenotypic
  ASSERT_EQ(ref.size(), 9u);
  for (int k = 1; k <= 6; ++k)
    EXPECT_NEAR(got.at(k).first, want[2][k - 1], 1e-5 * std::max(1.0, std::fabs(want[2][k - 1]))) << k;
  for (const auto& [k, v] : ref) {
    EXPECT_GT(v.second, 0.0) << k;
    EXPECT_NEAR(got.at(k).first, v.first, 1e-4 * std::max(1.0, std::fabs(v.first))) << k;
    EXPECT_NEAR(got.at(k).second, v.second, 1e-4 * v.second) << k;
  }

  // the unpenalised analysis read back: its own log L, no matrix penalised
  fs::copy_file(w / "BestPoint.tau=0.000", b / "BestPoint", fs::copy_options::overwrite_existing);
  ASSERT_EQ(run_in(b, "--batch --best run"), 0) << slurp(b / "stdout.txt");
  const std::string best0 = slurp(b / "BestSoFar.out");
  EXPECT_EQ(count(best0, " Not penalised: tuning factor 0"), 2) << best0;
  EXPECT_EQ(count(best0, "Penalized log L"), 0) << best0;
  const auto at = best0.find("Maximum log L so far   =");
  ASSERT_NE(at, std::string::npos) << best0;
  EXPECT_NEAR(std::atof(best0.c_str() + at + 24), lmax, 1e-3);
}

// ---- factors far off: each reports the point it found ----

// The record of factor psi in "PenBestPoints.dat": its first line's
// penalised and unpenalised log L.
bool pen_record(const fs::path& dir, double psi, double& penalised, double& unpenalised) {
  for (const auto& r : rows_of(dir / "PenBestPoints.dat"))
    if (r.size() == 4 && r[0] == psi) {
      penalised = r[1];
      unpenalised = r[2];
      return true;
    }
  return false;
}

// The log L that -c --like1 gives the point of file point, penalised by a
// single analysis at factor psi towards the target of dir, or without a
// penalty (psi 0), in a scratch folder of its own (NaN where it gives
// none).
double like1_at(const fs::path& dir, const std::string& point, double psi) {
  const fs::path w = dir / ("like1-" + point + "-" + std::to_string(psi));
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "PenTargetMatrix"}) fs::copy(dir / f, w / f);
  fs::copy(dir / point, w / "BestPoint");
  std::string par = slurp(dir / "run.par");
  par = par.substr(0, par.find("SPECIAL"));
  // a factor with a decimal point: a whole number there counts factors
  if (psi > 0) par += "SPECIAL\nPENALTY COVARM group " + std::to_string(psi) + "\nEND\n";
  std::ofstream(w / "run.par") << par;
  if (run_in(w, "--batch --dare -c --like1 run") != 0) return kNaN;
  const std::string screen = slurp(w / "stdout.txt");
  const auto at = screen.find("Single log L evaluation:");
  return at == std::string::npos ? kNaN : std::atof(screen.c_str() + at + 24);
}

// Series from a residual variance started at 1e100 (--dare), whose
// unpenalised analysis ends unconverged with that variance near 1e56, or
// at 1e200, whose factors end below -1e100, and one factor towards a
// target far above the data (1e40 I): the penalised log L of every point
// lies far below -1e36.  Each factor reports the best
// point its search evaluated: in "PenBestPoints.dat" and its
// "BestPoint.tau=" file the penalised and the model's log L that
// -c --like1 gives the point of that file with and without the penalty,
// the first at least that of the point it started from, never the
// unpenalised analysis's log L or a marker value; the model's log L is
// that of dense REML at the point, and so, where the group matrix is well
// conditioned, is the penalised log L with the penalty written out.
TEST(PenaltyReml, FarOffFactorsReportThePointTheyFound) {
  struct FarCase {
    std::string name, penalty, target, start, args;
    std::vector<double> factors;
    bool dense;  // the points are ones dense algebra can hold
    // a single analysis can read the series' target: that of a residual
    // near 1e173 is beyond what a target file may hold (1e100)
    bool target_read;
  };
  const std::string phenv = "PENALTY COVARM group PHENV 3\n0 4 10";
  const std::vector<FarCase> cases = {
      {"far-residual", phenv, "", "6 1 1e100", "--batch --dare run", {4, 10}, false, true},
      {"far-first-residual", phenv, "", "1e200 1 8", "--batch --dare run", {4, 10}, false, false},
      {"far-target", "PENALTY COVARM group 4.0", "1e40 0\n1e40\n", "6 1 8", "--batch run", {4}, true, true},
  };
  Fixture fx = oneway();
  for (const FarCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = fs::current_path() / ("penalty-reml-" + c.name);
    fs::remove_all(w);
    fs::create_directories(w);
    fs::copy(case_dir("penalty_series") / "d.dat", w / "d.dat");
    std::string par = slurp(case_dir("penalty_series") / "run.par");
    par.replace(par.find("6 1 8"), 5, c.start);
    std::ofstream(w / "run.par") << par.substr(0, par.find("SPECIAL")) + "SPECIAL\n" + c.penalty + "\nEND\n";
    if (!c.target.empty()) std::ofstream(w / "PenTargetMatrix") << c.target;
    ASSERT_EQ(run_in(w, c.args), 0) << slurp(w / "stdout.txt");
    const std::string records = slurp(w / "PenBestPoints.dat");
    EXPECT_EQ(records.find("E+35"), std::string::npos) << records;
    EXPECT_EQ(records.find("-1E+36"), std::string::npos) << records;
    const auto tw = rows_of(w / "PenTargetMatrix");
    ASSERT_EQ(tw.size(), 2u);
    const Theta target = {tw[0].at(0), tw[0].at(1), tw[1].at(0)};
    // the unpenalised analysis's point, where the series has one
    const bool series = fs::exists(w / "BestPoint.tau=0.000");

    for (const double psi : c.factors) {
      SCOPED_TRACE(psi);
      const std::string file = "BestPoint.tau=" + std::to_string(static_cast<int>(psi)) + ".000";
      const TauPoint got = tau_point(w, std::to_string(static_cast<int>(psi)) + ".000");
      ASSERT_EQ(got.th.size(), 6u);
      EXPECT_EQ(got.psi, psi);
      EXPECT_LT(got.penalised, -1e6);
      // the series' record of the point, to the digits it holds
      double pen = 0, unpen = 0;
      ASSERT_TRUE(pen_record(w, psi, pen, unpen)) << records;
      EXPECT_NEAR(pen, got.penalised, 1e-9 * std::fabs(got.penalised));
      EXPECT_NEAR(unpen, got.unpenalised, 1e-6 * std::fabs(got.unpenalised));
      // the point of the file as a continuation evaluates it
      EXPECT_NEAR(like1_at(w, file, 0), got.unpenalised, 1e-9 * std::fabs(got.unpenalised));
      if (c.target_read) {
        EXPECT_NEAR(like1_at(w, file, psi), got.penalised, 1e-9 * std::fabs(got.penalised));
        // the first factor no worse than the point it started from, that
        // of the unpenalised analysis (-5.08e54 at 4); a later one starts
        // from the point before it with its small pivots raised, another
        if (series && psi == c.factors.front()) {
          EXPECT_GE(got.penalised, like1_at(w, "BestPoint.tau=0.000", psi));
        }
      }
      // dense REML at the point, where V can hold it: a point far off
      // can make V singular to rounding (a group variance of 1e26 beside a
      // residual one of 6), which the mixed model equations still hold.
      // The penalty as written out is that of a group matrix well
      // conditioned; the program's takes a generalised inverse of one
      // singular to rounding.  The target's point is checked in full.
      const bool dense = fx.d.eval(got.th, nullptr, nullptr);
      EXPECT_TRUE(dense || !c.dense);
      if (!dense) continue;
      // A group variance 1e10 times a residual one makes V singular to
      // rounding along the few directions the groups span: dense algebra
      // then keeps too few digits to judge the program's log L (which the
      // equations hold), and a search far off may well end at such a point.
      const double group_top = std::max(got.th[3], got.th[5]);
      const double residual_least = std::min(got.th[0], got.th[2]);
      if (!c.dense && group_top > 1e10 * residual_least) continue;
      EXPECT_NEAR(got.unpenalised, fx.d.logl, 1e-6 * std::max(1.0, std::fabs(fx.d.logl)));
      const double a = got.th[3], b = got.th[4], cc = got.th[5];
      const double small = 0.5 * (a + cc) - std::sqrt(0.25 * (a - cc) * (a - cc) + b * b);
      EXPECT_TRUE(small > 1e-6 * (a + cc) || !c.dense);
      if (small > 1e-6 * (a + cc)) {
        EXPECT_NEAR(got.penalised, fx.d.logl - 0.5 * covarm(psi, target)(got.th), 1e-9 * std::fabs(got.penalised));
      }
    }
  }
}

// A penalised analysis of a series starts where the analysis before it
// ended.  penalty_series with its group matrix started within a hair of
// singular (30 30 30.00003): the unpenalised analysis ends unconverged
// with the group matrix near singular, and the penalty of that point,
// through the generalised inverse, falls below 0.  Under --norgmod, which
// keeps such a start as it stands, the run stops there saying whose point
// it is and what to do (it once said only that the starting values had
// gone wrong); without it the start is moved off, and the series ends.
TEST(PenaltyReml, SeriesStartNearSingularUnderNorgmod) {
  const fs::path w = fs::current_path() / "penalty-reml-norgmod-start";
  for (const bool norgmod : {true, false}) {
    SCOPED_TRACE(norgmod);
    fs::remove_all(w);
    fs::create_directories(w);
    fs::copy(case_dir("penalty_series") / "d.dat", w / "d.dat");
    std::string par = slurp(case_dir("penalty_series") / "run.par");
    const auto at = par.find("  30 5 30\n");
    ASSERT_NE(at, std::string::npos);
    par.replace(at, 10, "  30 30 30.00003\n");
    std::ofstream(w / "run.par") << par;
    const int rc = run_in(w, norgmod ? "--batch --norgmod run" : "--batch run");
    const std::string screen = slurp(w / "stdout.txt");
    if (norgmod) {
      EXPECT_EQ(rc, 1) << screen;
      EXPECT_NE(screen.find("a penalised analysis starts where the analysis before it ended"), std::string::npos)
          << screen;
      EXPECT_NE(screen.find("run option --norgmod keeps such a start as it stands"), std::string::npos) << screen;
    } else {
      EXPECT_EQ(rc, 0) << screen;
      EXPECT_EQ(screen.find("the penalty refused this point"), std::string::npos) << screen;
    }
  }
  fs::remove_all(w);
}

}  // namespace penalty_reml
