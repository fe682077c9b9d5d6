// A whole pooling run with a penalised series, checked against the
// objective evaluated apart at the matrices of each run, and the penalty
// of pooling.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "parts/poolpenalty.h"
#include "pool_fixture.h"
#include "state/penalties.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;
namespace dn = testing::dense;

// The three pairs that disagree (weights 1, 2, 1).
const std::vector<dn::Part> kParts = {
    {{1, 2}, {{10, 3.5}, {3.5, 8}}, {{4, 1.2}, {1.2, 3}}, 1.0},
    {{1, 3}, {{11, 2}, {2, 6.5}}, {{4.4, 0.4}, {0.4, 2.2}}, 2.0},
    {{2, 3}, {{8.6, 0.6}, {0.6, 5.6}}, {{3.2, 0.9}, {0.9, 1.8}}, 1.0},
};

void write_parts() {
  std::ofstream("parts.txt") << "2 1 2\n10 3.5 8\n4 1.2 3\n2 1 3 2\n11 2 6.5\n4.4 .4 2.2\n2 2 3\n8.6 .6 5.6\n3.2 .9 1.8\n";
}

dn::Mat add(const dn::Mat& a, const dn::Mat& b) {
  dn::Mat c = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) c[i][j] += b[i][j];
  return c;
}

double frob(const dn::Mat& a, const dn::Mat& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) s += (a[i][j] - b[i][j]) * (a[i][j] - b[i][j]);
  return std::sqrt(s);
}

// The penalised log L: -0.5 (f + tau sum_k (log|S_k| + tr(S_k^-1 T) -
// log|T| - m)), the penalty 0 at S_k = T.
double objective(const dn::Mat& e, const dn::Mat& g, double tau, const dn::Mat& t) {
  double pen = 0.0;
  for (const dn::Mat* s : {&e, &g}) pen += dn::logdet(*s) + dn::trace_ab(dn::inverse(*s), t) - dn::logdet(t) - 3;
  return -0.5 * (dn::halfsib_f(kParts, e, g) + tau * pen);
}

class PoolRun : public PoolTest {};

TEST_F(PoolRun, PenalisedSeriesAgainstTheObjective) {
  write_parts();
  RunResult r = read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\nPENALTY COVARM MAKETAR -2\n0.5 5\n"),
                          false);
  ASSERT_FALSE(r.stopped) << r.screen;
  r = run([] { penpooling(); });
  ASSERT_FALSE(r.stopped) << r.screen;

  const dn::BestCopy u = dn::read_best_copy("PoolBestPoint_unpen");
  EXPECT_NEAR(u.like, -0.5 * dn::halfsib_f(kParts, u.e, u.g), 1e-6);
  EXPECT_NEAR(u.like, -1051.249241, 1e-5);
  const dn::Mat t = add(u.e, u.g);
  dn::BestCopy prev = u;
  // the optima of the penalty less its minimum, 2 tau (log|T| + 3)/2 above
  // those of the uncentred one (-1057.086892 and -1106.320520)
  const double shift = dn::logdet(t) + 3;
  const std::vector<std::pair<std::string, double>> runs = {{"PoolBestPoint_t0.500000", -1057.086892 + 0.5 * shift},
                                                            {"PoolBestPoint_t5.00000", -1106.320520 + 5 * shift}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].first);
    const dn::BestCopy c = dn::read_best_copy(runs[i].first);
    EXPECT_NEAR(c.like, objective(c.e, c.g, c.factor, t), 1e-4);
    EXPECT_GT(c.like, objective(prev.e, prev.g, c.factor, t));
    EXPECT_LE(c.like, runs[i].second + 1e-6);  // the optimum of a general optimiser
    EXPECT_NEAR(plpool.fnorm(static_cast<std::int64_t>(i) + 1), frob(c.e, u.e) + frob(c.g, u.g), 1e-4);
    EXPECT_NEAR(plpool.fnormp(static_cast<std::int64_t>(i) + 1), frob(add(c.e, c.g), t), 1e-4);
    prev = c;
  }
}

// The penalties of pooling are free of the units of the traits: parts in
// units 1e-4 (all matrices times 1e-8) give the penalised estimates of
// units 1 rescaled, and each penalised log L lies below the unpenalised
// one by the same amount in both.
TEST_F(PoolRun, PenalisedSeriesInOtherUnits) {
  const char* kinds[] = {"PENALTY COVARM MAKETAR -2\n0.5 5\n", "PENALTY CORREL MAKETAR -2\n0.5 5\n",
                         "PENALTY CANEIG LOGARITH -2\n0.5 5\n"};
  const char* files[] = {"PoolBestPoint_unpen", "PoolBestPoint_t0.500000", "PoolBestPoint_t5.00000"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    std::vector<dn::BestCopy> at1;
    for (const double c : {1.0, 1e-8}) {
      SCOPED_TRACE(c);
      reset_state();
      options.batchrun = true;
      pool_options();
      {
        std::ofstream out("parts.txt");
        out.precision(17);
        out << "2 1 2\n" << 10 * c << " " << 3.5 * c << " " << 8 * c << "\n" << 4 * c << " " << 1.2 * c << " " << 3 * c
            << "\n2 1 3 2\n" << 11 * c << " " << 2 * c << " " << 6.5 * c << "\n" << 4.4 * c << " " << 0.4 * c << " "
            << 2.2 * c << "\n2 2 3\n" << 8.6 * c << " " << 0.6 * c << " " << 5.6 * c << "\n" << 3.2 * c << " " << 0.9 * c
            << " " << 1.8 * c << "\n";
      }
      RunResult r = read_pool(minimal(3, {"animal"}, std::string("SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n") + kind),
                              false);
      ASSERT_FALSE(r.stopped) << r.screen;
      r = run([] { penpooling(); });
      ASSERT_FALSE(r.stopped) << r.screen;
      std::vector<dn::BestCopy> got;
      for (const char* f : files) got.push_back(dn::read_best_copy(f));
      for (std::size_t f = 1; f < got.size(); ++f) EXPECT_LT(got[f].like, got[0].like) << files[f];
      if (c == 1.0) {
        at1 = got;
        continue;
      }
      for (std::size_t f = 0; f < got.size(); ++f) {
        SCOPED_TRACE(files[f]);
        EXPECT_NEAR(got[f].like - got[0].like, at1[f].like - at1[0].like, 1e-6);
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t j = 0; j < 3; ++j) {
            const double se = std::sqrt(at1[f].e[i][i] * at1[f].e[j][j]), sg = std::sqrt(at1[f].g[i][i] * at1[f].g[j][j]);
            EXPECT_NEAR(got[f].e[i][j] / c, at1[f].e[i][j], 1e-6 * se) << "E " << i << j;
            EXPECT_NEAR(got[f].g[i][j] / c, at1[f].g[i][j], 1e-6 * sg) << "G " << i << j;
          }
      }
    }
  }
}

// Parts (1, 2), (1, 3) and (2, 3) of which the last, the one part with
// traits 2 and 3, holds their genetic covariance at zero (as a part
// analysis does for want of information): the pooled G holds it at exactly
// 0 (free, it would move off 0: the residual covariance of the part is
// not 0), and the point is the maximum of the half-sib objective,
// evaluated apart, over the other eleven elements.  The file names the
// hold and counts it as a parameter not estimated.
TEST_F(PoolRun, CovariancesThePartsHoldAtZero) {
  write_file("parts.txt", "2 1 2\n10 3.5 8\n4 1.2 3\n2 1 3\n11 2 6.5\n4.4 .4 2.2\n2 2 3\n8.6 .6 5.6\n3.2 0 1.8\n");
  const std::vector<dn::Part> parts = {
      {{1, 2}, {{10, 3.5}, {3.5, 8}}, {{4, 1.2}, {1.2, 3}}, 1.0},
      {{1, 3}, {{11, 2}, {2, 6.5}}, {{4.4, 0.4}, {0.4, 2.2}}, 1.0},
      {{2, 3}, {{8.6, 0.6}, {0.6, 5.6}}, {{3.2, 0}, {0, 1.8}}, 1.0},
  };
  RunResult r = read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\nDELTAL 1e-9\n"), false);
  ASSERT_FALSE(r.stopped) << r.screen;
  r = run([] { penpooling(); });
  ASSERT_FALSE(r.stopped) << r.screen;

  // the point: the held element exactly 0, log L the objective's
  const dn::BestPacked best = dn::read_best_packed("PoolBestPoint", 3);
  const double like = best.like;
  std::vector<double> e = best.e, g = best.g;
  EXPECT_EQ(g[4], 0.0);
  EXPECT_NEAR(like, -0.5 * dn::halfsib_f(parts, dn::full(e, 3), dn::full(g, 3)), 1e-6);
  // no step along a free element gains: the gain is below a thousandth of
  // the loss of a step ten times as long (a slope would give a tenth)
  for (std::vector<double>* m : {&e, &g})
    for (std::size_t t = 0; t < 6; ++t) {
      if (m == &g && t == 4) continue;
      for (const double h : {-1e-3, 1e-3}) {
        auto at = [&](double step) {
          std::vector<double> x = *m;
          x[t] += step;
          const bool is_e = m == &e;
          return -0.5 * dn::halfsib_f(parts, dn::full(is_e ? x : e, 3), dn::full(is_e ? g : x, 3));
        };
        EXPECT_LT(at(h) - like, 1e-3 * (like - at(10 * h))) << (m == &e ? "E " : "G ") << t << " " << h;
      }
    }

  // the reports
  const std::string out = slurp("PoolEstimates.out");
  EXPECT_EQ(out.find("Missing estimate???"), std::string::npos) << out;
  for (const char* l : {"  11  COVS A 2 3         0    0.00000      held at zero (not estimated)",
                        " No. of parameters      =     12\n   ... not estimated    =      1\n",
                        " Covariance COVS A 2 3 of \"animal\" held at zero (not estimated, no information): every part"
                        " analysis with row 2 and row 3 holds it at zero"})
    EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
  EXPECT_TRUE(r.shows(" Covariance COVS A 2 3 of \"animal\" held at zero")) << r.screen;
}

// A run in which no point has a finite value (a target so large that every
// penalty overflows) has no estimates: it stops naming the run instead of
// writing a best point never evaluated.
TEST_F(PoolRun, NoValidPointStops) {
  write_parts();
  std::ofstream("PenTargetMatrix") << "1.5e308 0 0\n1.5e308 0\n1.5e308\n";
  RunResult r = read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\nPENALTY COVARM 0.5\n"), false);
  ASSERT_FALSE(r.stopped) << r.screen;
  r = run([] { penpooling(); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("log like  0.0000")) << r.screen;
  EXPECT_TRUE(r.shows("Pooling: no valid point found in the run with tuning factor 0.5")) << r.screen;
  EXPECT_FALSE(r.shows("log like  0.5000")) << r.screen;
}

// Pooling follows the units of the part estimates: parts of two traits
// given in units whose variances are 1e-4 times as large pool to estimates
// 1e-4 times as large (1e-6 relative), although their eigenvalues lie
// below the default SMALL of 1e-4; a single part pools to itself (the
// maximum of its own likelihood, closed form).  A genetic matrix whose
// part estimate is not positive definite (correlation 1.2) is held at the
// eigenvalue floor, on the traits' units, in either units; the run names it
// on the screen and in "PoolEstimates.out", and not the residual.
TEST_F(PoolRun, EstimatesFollowTheUnitsOfTheParts) {
  struct Pooled {
    RunResult r;
    dn::Mat e, g;
  };
  // parts: per part the weight, then E and G half-stored (traits 1 and 2)
  auto pool_at = [](const std::vector<std::vector<double>>& parts, double scale) {
    reset_state();
    options.batchrun = true;
    pool_options();
    std::ofstream out("parts.txt");
    out.precision(17);
    for (const auto& p : parts) {
      out << "2 1 2 " << p[0] << "\n";
      for (int m = 0; m < 2; ++m) out << p[1 + 3 * m] * scale << " " << p[2 + 3 * m] * scale << " " << p[3 + 3 * m] * scale << "\n";
    }
    out.close();
    Pooled res;
    res.r = read_pool(minimal(2, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"), false);
    if (!res.r.stopped) res.r = run([] { penpooling(); });
    const dn::BestPacked best = dn::read_best_packed("PoolBestPoint", 2);
    res.e = dn::full(best.e, 2);
    res.g = dn::full(best.g, 2);
    return res;
  };
  auto expect_scaled = [](const dn::Mat& a, const dn::Mat& b, double scale, double rel) {
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(a[i][j] / scale, b[i][j], rel * std::fabs(b[i][j])) << i << j;
  };

  const std::vector<std::vector<double>> two = {{1, 10, 3.5, 8, 4, 1.2, 3}, {2, 11, 2, 6.5, 4.4, 0.4, 2.2}};
  const Pooled unit = pool_at(two, 1.0);
  ASSERT_FALSE(unit.r.stopped) << unit.r.screen;
  const Pooled small = pool_at(two, 1e-4);
  ASSERT_FALSE(small.r.stopped) << small.r.screen;
  expect_scaled(small.e, unit.e, 1e-4, 1e-6);
  expect_scaled(small.g, unit.g, 1e-4, 1e-6);
  EXPECT_FALSE(small.r.shows("eigenvalue floor")) << small.r.screen;

  const std::vector<std::vector<double>> one = {{1, 0.6, 0.1, 0.7, 0.3, 0.05, 0.4}};
  for (const double scale : {1.0, 1e-4}) {
    SCOPED_TRACE(scale);
    const Pooled p = pool_at(one, scale);
    ASSERT_FALSE(p.r.stopped) << p.r.screen;
    expect_scaled(p.e, {{0.6, 0.1}, {0.1, 0.7}}, scale, 1e-6);
    expect_scaled(p.g, {{0.3, 0.05}, {0.05, 0.4}}, scale, 1e-6);
  }

  const std::vector<std::vector<double>> bad = {{1, 10, 1, 10, 1, 1.2, 1}};
  for (const double scale : {1.0, 1e-4}) {
    SCOPED_TRACE(scale);
    const Pooled p = pool_at(bad, scale);
    ASSERT_FALSE(p.r.stopped) << p.r.screen;
    // the smallest eigenvalue of G / u^2, u the unit of both traits (the
    // power of two nearest to the phenotypic standard deviation sqrt(11 scale))
    const double u = scale == 1.0 ? 1.0 : std::ldexp(1.0, -5);
    const double lmin = (p.g[0][0] + p.g[1][1] - std::hypot(p.g[0][0] - p.g[1][1], 2 * p.g[0][1])) / 2 / (u * u);
    EXPECT_GE(lmin, 1e-4 * (1 - 1e-9));
    EXPECT_LT(lmin, 2e-4);
    const std::string note = "\"animal\" held at the eigenvalue floor";
    EXPECT_TRUE(p.r.shows(note)) << p.r.screen;
    EXPECT_FALSE(p.r.shows("\"residual\" held")) << p.r.screen;
    const std::string out = slurp("PoolEstimates.out");
    const std::size_t at = out.find("      " + note);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, out.find("Estimates for RE  1"));
  }
}

// CANEIG LOGARITH adds, for every matrix, the spread of ln l and the
// spread of ln(1 - l) of its canonical eigenvalues l: at E = diag(9, 2, 1)
// and G = diag(1, 2, 3) (P = diag(10, 4, 4)) those of G are 0.1, 0.5, 0.75
// and those of E 0.9, 0.5, 0.25, so that with one random effect the
// penalty is twice S(ln l_G) + S(ln l_E); ORIGINAL adds S(l_G) + S(l_E).
// The penalised function is the half-sib objective plus tau times it.
TEST_F(PoolRun, CanonicalPenaltyByHand) {
  write_parts();
  RunResult r = read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  auto spread = [](std::vector<double> x, bool logs) {
    double m = 0.0, s = 0.0;
    for (double& v : x) m += v = logs ? std::log(v) : v;
    m /= static_cast<double>(x.size());
    for (double v : x) s += (v - m) * (v - m);
    return s;
  };
  const std::vector<double> lg = {0.1, 0.5, 0.75}, le = {0.9, 0.5, 0.25};
  const std::vector<double> e = {9, 0, 0, 2, 0, 1}, g = {1, 0, 0, 2, 0, 3};
  const double f0 = dn::halfsib_f(kParts, dn::full(e, 3), dn::full(g, 3));
  struct Case {
    const char* form;
    bool bothlogs;
    double pen;
  };
  const std::vector<Case> cases = {
      {"LOGARITH", true, 2 * (spread(lg, true) + spread(le, true))},
      {"ORIGINAL", false, spread(lg, false) + spread(le, false)},
  };
  auto& p = penalties;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    p.penchoice = "CANEIG";
    p.pen_form = c.form;
    p.bothlogs = c.bothlogs;
    p.ptune = 0.5;
    options.penalize = true;
    double f = 0.0;
    r = run([&] { f = fvalue_at({e, g}); });
    options.penalize = false;
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_NEAR(f, f0 + 0.5 * c.pen, 1e-8 * f0);
  }
}

// The penalty at chosen matrices.
TEST_F(PoolRun, PenaltyTerms) {
  write_parts();
  RunResult r = read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  auto& p = penalties;
  const int m = numbers.mfit;
  const dn::Mat t = {{4, 1, 0.5}, {1, 3, 0.8}, {0.5, 0.8, 2}};
  p.pentarget.alloc("pentarg", 1, m, 1, m, 0.0);
  auto set = [&](int k, const dn::Mat& a) {
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) plpool.sigall(i, j, k) = a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  };
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) p.pentarget(i, j) = t[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  auto pen = [&](double tau) {
    p.ptune = tau;
    double f = 0.0;
    addpen_likep(f);
    return f;
  };

  // COVARM: per matrix ln|S| - ln|T| + tr(S^-1 T) - m, 0 at S = T and
  // positive elsewhere; proportional to tau, and the same for S and T in
  // other units (both times c)
  p.penchoice = "COVARM";
  set(0, t);
  set(1, t);
  EXPECT_NEAR(pen(1.0), 0.0, 1e-10);
  const dn::Mat e = {{6, 2, 1}, {2, 5, 1.5}, {1, 1.5, 4}};
  set(0, e);
  const double want = dn::logdet(e) - dn::logdet(t) + dn::trace_ab(dn::inverse(e), t) - 3;
  EXPECT_GT(want, 0.0);
  EXPECT_NEAR(pen(1.0), want, 1e-10);
  EXPECT_NEAR(pen(2.0), 2 * pen(1.0), 1e-10);
  for (const double c : {1e-4, 1e-8}) {
    dn::Mat ec = e, tc = t;
    for (auto& row : ec)
      for (double& x : row) x *= c;
    for (auto& row : tc)
      for (double& x : row) x *= c;
    set(0, ec);
    set(1, tc);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) p.pentarget(i, j) = tc[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    EXPECT_NEAR(pen(1.0), want, 1e-8) << c;
  }
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) p.pentarget(i, j) = t[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  set(0, t);
  set(1, t);

  // CORREL sees the correlations only
  p.penchoice = "CORREL";
  const double before = pen(1.0);
  dn::Mat s = t;
  for (auto& row : s)
    for (double& x : row) x *= 7.0;
  set(1, s);
  EXPECT_NEAR(pen(1.0), before, 1e-10);

  // CANEIG: equal canonical eigenvalues (two equal matrices: all 0.5) add
  // nothing; unequal ones add their spread
  p.penchoice = "CANEIG";
  p.pen_form = "LOGARITH";
  p.bothlogs = true;
  set(1, t);
  EXPECT_NEAR(pen(1.0), 0.0, 1e-12);
  p.pen_form = "ORIGINAL";
  p.bothlogs = false;
  set(1, {{1, 0, 0}, {0, 3, 0.8}, {0, 0.8, 2}});
  EXPECT_GT(pen(1.0), 0.0);
}

}  // namespace
}  // namespace zl
