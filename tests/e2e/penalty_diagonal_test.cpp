// Penalised REML with a diagonal covariance matrix (DIA) beside the
// others, on data drawn in the test: two traits of 60 individuals, two
// crossed random effects (10 and 12 levels, IDE).  The penalty on canonical
// eigenvalues decomposes its two matrices in full and refuses a diagonal
// one at the parameter file, naming it and what to write instead (it
// overran the parameter vector); the penalties on the covariance and
// correlation matrices take it, first or last among the random effects or
// as the residual: the target of PHENV is the sum of the matrices in full,
// the point written is the maximum of dense REML's log L less half the
// penalty, with the value written there, and "PenEstimates.dat" gives the
// canonical eigenvalues of that point.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace penalty_diagonal {

using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::slurp;
namespace fs = std::filesystem;

using Sym = std::array<double, 3>;  // a 2 x 2 matrix: 11, 12, 22

constexpr int kIds = 60, kGrp = 10, kPen = 12;
constexpr double kFactor = 5.0;

struct Record {
  int grp = 0, pen = 0;
  double y[2] = {0, 0};
};

// Each individual in group 1 + i % 10 and a pen drawn at random, both
// traits recorded (one line: id grp pen one y1 y2).
std::vector<Record> write_data(const fs::path& w) {
  zl_e2e::Rng rng(23);
  double g[kGrp][2], p[kPen][2];
  for (auto& l : g) l[0] = rng.normal(), l[1] = rng.normal();
  for (auto& l : p) l[0] = rng.normal(), l[1] = rng.normal();
  std::vector<Record> recs;
  std::FILE* d = std::fopen((w / "d.dat").c_str(), "w");
  for (int i = 1; i <= kIds; ++i) {
    Record r;
    r.grp = 1 + i % kGrp;
    r.pen = 1 + rng.below(kPen);
    const double* a = g[r.grp - 1];
    const double* b = p[r.pen - 1];
    r.y[0] = std::round((10 + 2.5 * a[0] + 1.5 * b[0] + 2 * rng.normal()) * 1e4) / 1e4;
    r.y[1] = std::round((5 + 1.2 * a[0] + 1.5 * a[1] + 1.2 * b[1] + 1.5 * rng.normal()) * 1e4) / 1e4;
    std::fprintf(d, "%d %d %d 1 %.4f %.4f\n", i, r.grp, r.pen, r.y[0], r.y[1]);
    recs.push_back(r);
  }
  std::fclose(d);
  return recs;
}

// ---- the model and its penalties -------------------------------------------

const Sym kStart[3] = {{4, 0.5, 2.5}, {6, 1, 3}, {2, 0.5, 1.5}};  // residual, grp, pen

struct Case {
  const char* name;
  std::vector<std::string> effects;  // in model order
  std::string dia;                   // the diagonal matrix: "residual" or an effect
  std::string penalty;               // kind, and the matrices penalised
  std::vector<std::string> penalised;
  const char* refused;               // the stop's first line, or null
};

// Matrix number of a name: 0 the residual, else the effect's place.
int matrix_of(const Case& c, const std::string& name) {
  for (std::size_t k = 0; k < c.effects.size(); ++k)
    if (c.effects[k] == name) return static_cast<int>(k) + 1;
  return 0;
}

Sym start(const Case& c, int k) {
  const std::string name = k == 0 ? "residual" : c.effects[static_cast<std::size_t>(k - 1)];
  Sym s = kStart[name == "residual" ? 0 : name == "grp" ? 1 : 2];
  if (name == c.dia) s[1] = 0;
  return s;
}

std::string par_text(const Case& c) {
  std::ostringstream p;
  p << "ANALYSIS MUV 2\nDATA d.dat\n  id\n  grp " << kGrp << "\n  pen " << kPen
    << "\n  one 1\n  y1\n  y2\nEND\nMODEL EQ\n  SUB id\n  FIX one\n";
  for (const auto& e : c.effects) p << "  RAN " << e << " IDE\n";
  p << "  TRAIT y1 1\n  TRAIT y2 2\nEND\n";
  for (int k = 1; k <= static_cast<int>(c.effects.size()) + 1; ++k) {
    const int m = k % (static_cast<int>(c.effects.size()) + 1);  // the residual last
    const std::string name = m == 0 ? "residual" : c.effects[static_cast<std::size_t>(m - 1)];
    const Sym s = start(c, m);
    if (name == c.dia)
      p << "VARIANCE " << name << " 2 DIA\n  " << s[0] << " " << s[2] << "\n";
    else
      p << "VARIANCE " << name << " 2\n  " << s[0] << " " << s[1] << " " << s[2] << "\n";
  }
  p << "SPECIAL\n  PENALTY " << c.penalty;
  for (const auto& n : c.penalised) p << " " << n;
  p << (c.penalty == "CANEIG" ? " 1.0" : " PHENV 5.0") << "\nEND\n";
  return p.str();
}

double det(const Sym& s) { return s[0] * s[2] - s[1] * s[1]; }

Sym correlations(const Sym& s) { return {1, s[1] / std::sqrt(s[0] * s[2]), 1}; }

// One matrix S of order m = 2 under target T, factor f: (f/m) [((f+m+1)/f)
// ln|S| + tr(S^-1 T)] less its least value, at S = f T/(f+m+1); under
// CORREL on the correlation matrices, a tenth of it.
double penalty_term(bool correl, const Sym& sigma, const Sym& t) {
  const Sym s = correl ? correlations(sigma) : sigma;
  const double f = kFactor, c = (f + 3) / f;
  const double tr = (s[2] * t[0] - 2 * s[1] * t[1] + s[0] * t[2]) / det(s);
  const double least = c * (std::log(det(t)) + 2 * std::log(f / (f + 3))) + 2 * c;
  return (correl ? 0.1 : 1.0) * f / 2 * (c * std::log(det(s)) + tr - least);
}

// The canonical eigenvalues of G relative to G + E, largest first.
std::array<double, 2> canonical(const Sym& g, const Sym& e) {
  const Sym p = {g[0] + e[0], g[1] + e[1], g[2] + e[2]};
  const double qa = det(p), qb = -(g[0] * p[2] + g[2] * p[0] - 2 * g[1] * p[1]), qc = det(g);
  const double root = std::sqrt(qb * qb - 4 * qa * qc);
  return {(-qb + root) / (2 * qa), (-qb - root) / (2 * qa)};
}

// Dense REML of the records: a mean per trait, the residuals of one
// individual's traits correlated, the effects in model order.
Fixture dense_model(const Case& c, const std::vector<Record>& recs) {
  Fixture f;
  for (int i = 0; i < kIds; ++i)
    for (int t = 1; t <= 2; ++t) f.add(t, i + 1, recs[static_cast<std::size_t>(i)].y[t - 1], {t == 1 ? 1.0 : 0.0, t == 2 ? 1.0 : 0.0});
  f.finish_design(2);
  f.residual(2);
  for (const auto& e : c.effects) {
    const bool grp = e == "grp";
    const int n = grp ? kGrp : kPen;
    f.random(2, zl_e2e::identity(n), n, [&](int r) {
      const Record& rec = recs[static_cast<std::size_t>(f.obs[r].subject - 1)];
      return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, (grp ? rec.grp : rec.pen) - 1}};
    });
  }
  return f;
}

int run(const fs::path& w, std::string& screen) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --aireml50,1e-11 run > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  screen = slurp(w / "screen.txt");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The numbers of the line after the first that begins with label.
std::vector<double> after_line(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto from = text.find('\n', at) + 1;
  std::istringstream in(text.substr(from, text.find('\n', from) - from));
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

TEST(PenaltyDiagonal, CaneigRefusesItOthersFitIt) {
  const std::vector<Case> cases = {
      {"CANEIG, effect DIA", {"grp"}, "grp", "CANEIG", {}, "PENALTY CANEIG with a diagonal covariance matrix (DIA): \"grp\""},
      {"CANEIG, residual DIA", {"grp"}, "residual", "CANEIG", {},
       "PENALTY CANEIG with a diagonal covariance matrix (DIA): \"Residual\""},
      {"COVARM, DIA first", {"grp", "pen"}, "grp", "COVARM", {"grp", "pen"}, nullptr},
      {"COVARM, DIA last", {"pen", "grp"}, "grp", "COVARM", {"pen", "grp"}, nullptr},
      {"COVARM, residual DIA", {"grp", "pen"}, "residual", "COVARM", {"residual", "grp"}, nullptr},
      {"CORREL, DIA first", {"grp", "pen"}, "grp", "CORREL", {"grp", "pen"}, nullptr},
      {"CORREL, DIA last", {"pen", "grp"}, "grp", "CORREL", {"pen", "grp"}, nullptr},
  };
  const fs::path w = fs::current_path() / "penalty-diagonal";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(w);
    fs::create_directories(w);
    const std::vector<Record> recs = write_data(w);
    std::ofstream(w / "run.par") << par_text(c);
    std::string screen;
    const int rc = run(w, screen);
    EXPECT_EQ(screen.find("internal error"), std::string::npos) << screen;
    if (c.refused) {
      EXPECT_EQ(rc, 1) << screen;
      EXPECT_NE(screen.find(c.refused), std::string::npos) << screen;
      EXPECT_NE(screen.find("PENALTY COVARM grp PHENV 0.5"), std::string::npos) << screen;
      continue;
    }
    ASSERT_EQ(rc, 0) << screen;
    const bool correl = c.penalty == "CORREL";
    const int nm = static_cast<int>(c.effects.size()) + 1;

    // the target: the sum of the starting matrices in full (correlations)
    Sym t = {0, 0, 0};
    for (int k = 0; k < nm; ++k)
      for (int i = 0; i < 3; ++i) t[i] += start(c, k)[i];
    if (correl) t = correlations(t);
    const auto target = rows_of(w / "PenTargetMatrix");
    ASSERT_EQ(target.size(), 2u);
    ASSERT_EQ(target[0].size(), 2u);
    ASSERT_EQ(target[1].size(), 1u);
    const Sym written = {target[0][0], target[0][1], target[1][0]};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(written[i], t[i], 1e-8 * std::fabs(t[0])) << "target " << i;

    // the point written: residual, then the effects in model order
    const auto best = rows_of(w / "BestPoint");
    ASSERT_EQ(static_cast<int>(best.size()), nm + 1);
    ASSERT_EQ(best[0].size(), 5u);
    std::vector<double> th;
    std::vector<int> free;
    for (int k = 0; k < nm; ++k) {
      const bool diag = k == matrix_of(c, c.dia);
      const auto& v = best[static_cast<std::size_t>(k) + 1];
      ASSERT_EQ(v.size(), diag ? 2u : 3u) << "matrix " << k;
      const Sym s = diag ? Sym{v[0], 0, v[1]} : Sym{v[0], v[1], v[2]};
      for (int i = 0; i < 3; ++i) {
        if (!(diag && i == 1)) free.push_back(static_cast<int>(th.size()));
        th.push_back(s[i]);
      }
    }
    auto sym = [&](const std::vector<double>& x, int k) { return Sym{x[3 * k], x[3 * k + 1], x[3 * k + 2]}; };
    Fixture f = dense_model(c, recs);
    auto penalty = [&](const std::vector<double>& x) {
      double p = 0;
      for (const auto& n : c.penalised) p += penalty_term(correl, sym(x, matrix_of(c, n)), t);
      return p;
    };
    auto penalised = [&](const std::vector<double>& x) {
      EXPECT_TRUE(f.d.eval(x, nullptr, nullptr));
      return f.d.logl - 0.5 * penalty(x);
    };
    // the log L written there: the model's and the penalised one
    EXPECT_NEAR(penalised(th), best[0][0], 1e-6);
    EXPECT_NEAR(f.d.logl, best[0][4], 1e-6);
    // a maximum: the Newton step of the dense AI matrix on the gradient of
    // the penalised log L (central differences) promises no gain
    const int nf = static_cast<int>(free.size());
    std::vector<double> g(static_cast<std::size_t>(nf)), unused;
    for (int a = 0; a < nf; ++a) {
      const std::size_t k = static_cast<std::size_t>(free[static_cast<std::size_t>(a)]);
      const double h = 1e-5 * std::max(1.0, std::fabs(th[k]));
      std::vector<double> up = th, down = th;
      up[k] += h;
      down[k] -= h;
      g[static_cast<std::size_t>(a)] = (penalised(up) - penalised(down)) / (2 * h);
    }
    Mat ai, sub(static_cast<std::size_t>(nf) * nf);
    ASSERT_TRUE(f.d.eval(th, &unused, &ai));
    for (int a = 0; a < nf; ++a)
      for (int b = 0; b < nf; ++b)
        sub[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * nf] =
            ai[static_cast<std::size_t>(free[a]) + static_cast<std::size_t>(free[b]) * th.size()];
    const std::vector<double> step = zl_e2e::spd_solve(sub, g);
    double gain = 0;
    for (int a = 0; a < nf; ++a) gain += 0.5 * g[static_cast<std::size_t>(a)] * step[static_cast<std::size_t>(a)];
    EXPECT_LT(gain, 1e-5);

    // the canonical eigenvalues of the first effect against the residual
    const std::vector<double> ce = after_line(slurp(w / "PenEstimates.dat"), " Estimates of canonical eigenvalues");
    const std::array<double, 2> want = canonical(sym(th, 1), sym(th, 0));
    ASSERT_EQ(ce.size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ce[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], 2e-6) << i;
  }
}

}  // namespace penalty_diagonal
