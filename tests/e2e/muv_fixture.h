// Multi-trait animal models as dense REML: V built from the data and
// pedigree files of a case, one structure matrix per covariance component:
// residual components first (upper triangle row by row), then the random
// effects in the order of their VARIANCE blocks.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_reml.h"

namespace zl_e2e {

// One observation: its trait (1-based), the subject whose residuals it
// shares, its value and its row of X.
struct Obs {
  int trait = 0, subject = 0;
  double y = 0;
  int pos = 0;  // running number among the subject's records of the trait
  std::vector<double> x;
};

struct Fixture {
  DenseReml d;
  std::vector<Obs> obs;

  void add(int trait, int subject, double y, std::vector<double> x) {
    int pos = 0;
    for (const Obs& o : obs) pos += o.trait == trait && o.subject == subject;
    obs.push_back({trait, subject, y, pos, std::move(x)});
  }
  double& k(Mat& m, int i, int j) const { return m[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * d.n]; }

  // y and X from the observations; X gets p columns.
  void finish_design(int p) {
    d.n = static_cast<int>(obs.size());
    d.p = p;
    d.y.clear();
    d.X.assign(static_cast<std::size_t>(d.n) * p, 0.0);
    for (int r = 0; r < d.n; ++r) {
      d.y.push_back(obs[r].y);
      for (int c = 0; c < p; ++c) d.X[r + static_cast<std::size_t>(c) * d.n] = obs[r].x[c];
    }
  }

  // Residual covariances of nq traits: the variance of trait i on each of
  // its observations, the covariance of traits i and j between any two
  // observations of different traits of one subject (aligned: only between
  // the k-th records of both traits); repeated observations of one trait
  // uncorrelated.
  void residual(int nq, bool aligned = false) {
    residual(nq, [&](int r, int s) { return !aligned || obs[r].pos == obs[s].pos; });
  }

  // The same with the pairs of observations r, s of different traits of
  // one subject that share a covariance chosen by paired(r, s).
  void residual(int nq, const std::function<bool(int, int)>& paired) {
    for (int i = 1; i <= nq; ++i)
      for (int j = i; j <= nq; ++j) {
        Mat m(static_cast<std::size_t>(d.n) * d.n, 0.0);
        for (int r = 0; r < d.n; ++r)
          for (int s = 0; s < d.n; ++s) {
            const int a = obs[r].trait, b = obs[s].trait;
            if (i == j ? (r == s && a == i)
                       : (obs[r].subject == obs[s].subject && ((a == i && b == j) || (a == j && b == i)) && paired(r, s)))
              k(m, r, s) = 1;
          }
        d.K.push_back(m);
      }
  }

  // The pairs that RPTCOV code (ZEROALL, INDESCR, ALIGNED, TSELECT...)
  // gives a residual covariance; time[r] is the time code of observation r.
  std::function<bool(int, int)> rptcov_pairs(const std::string& code, const std::vector<int>& time) const {
    if (code == "INDESCR") return [](int, int) { return true; };
    if (code == "ALIGNED") return [this](int r, int s) { return obs[r].pos == obs[s].pos; };
    if (code.rfind("TSELECT", 0) == 0)
      return [&time](int r, int s) { return time[static_cast<std::size_t>(r)] == time[static_cast<std::size_t>(s)]; };
    return [](int, int) { return false; };
  }

  // A permanent environment of each trait alone (DIA): one structure matrix
  // per trait linking the observations of that trait of one subject.
  void permanent_per_trait(int nq) {
    for (int i = 1; i <= nq; ++i) {
      Mat m(static_cast<std::size_t>(d.n) * d.n, 0.0);
      for (int r = 0; r < d.n; ++r)
        for (int s = 0; s < d.n; ++s)
          if (obs[r].subject == obs[s].subject && obs[r].trait == i && obs[s].trait == i) k(m, r, s) = 1;
      d.K.push_back(m);
    }
  }

  // A random effect with an m x m covariance matrix over levels with
  // structure S (order ns): at(r) lists the (component, level) pairs of
  // observation r, both 0-based.
  void random(int m, const Mat& S, int ns, const std::function<std::vector<std::pair<int, int>>(int)>& at) {
    std::vector<std::vector<std::pair<int, int>>> cl(d.n);
    for (int r = 0; r < d.n; ++r) cl[r] = at(r);
    for (int i = 0; i < m; ++i)
      for (int j = i; j < m; ++j) {
        Mat km(static_cast<std::size_t>(d.n) * d.n, 0.0);
        for (int r = 0; r < d.n; ++r)
          for (int s = 0; s < d.n; ++s)
            for (auto [c1, l1] : cl[r])
              for (auto [c2, l2] : cl[s])
                if ((c1 == i && c2 == j) || (i != j && c1 == j && c2 == i))
                  k(km, r, s) += S[static_cast<std::size_t>(l1) + static_cast<std::size_t>(l2) * ns];
        d.K.push_back(km);
      }
  }
};

// Dense REML at point p of the data of f, which must be its log L logl,
// is the maximum on a bound c(theta) = 0 of the parameter space whose
// gradient at p is a: along the bound the quadratic model (gradient g, AI
// matrix H) promises
//     (g'H^-1 g - (a'H^-1 g)^2 / (a'H^-1 a)) / 2
// less than left, and its Newton step lowers c (a'H^-1 g < 0), leaving
// the space.
inline void expect_top_on_bound(Fixture& f, const std::vector<double>& p, double logl, const std::vector<double>& a,
                                double left) {
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(p, &g, &ai));
  EXPECT_NEAR(f.d.logl, logl, 1e-8 * std::fabs(logl));
  ASSERT_EQ(a.size(), g.size());
  const std::vector<double> hg = spd_solve(ai, g), ha = spd_solve(ai, a);
  double ghg = 0, ahg = 0, aha = 0;
  for (std::size_t k = 0; k < g.size(); ++k) {
    ghg += g[k] * hg[k];
    ahg += a[k] * hg[k];
    aha += a[k] * ha[k];
  }
  EXPECT_LT(0.5 * (ghg - ahg * ahg / aha), left);
  EXPECT_LT(ahg, 0.0);
}

// "SumEstimates.out" of the run in folder w: the numbers after each "="
// of its heading lines by label ("No. of parameters", "-1/2 AIC &
// AICC"), the estimate of every component line of its blocks by matrix
// letter and indices ("Z 1 2", "T 1 2"), and the text.
struct SummaryFile {
  std::map<std::string, std::vector<double>> head;
  std::map<std::string, double> covs;
  std::string text;
};

inline SummaryFile summary_file(const fs::path& w) {
  SummaryFile f;
  f.text = slurp(w / "SumEstimates.out");
  bool blocks = false;
  for (const std::string& line : zl::testing_files::split_lines(f.text)) {
    if (line.rfind("*****", 0) == 0) blocks = true;
    const auto eq = line.find('=');
    if (!blocks && eq != std::string::npos && eq <= 30) {
      std::vector<double> v;
      for (std::size_t at = eq; at != std::string::npos; at = line.find('=', at + 1)) {
        std::istringstream in(line.substr(at + 1));
        for (double x; in >> x;) v.push_back(x);
      }
      f.head.emplace(zl::testing_files::trim_blanks(line.substr(0, eq)), v);
    }
    std::istringstream in(line);
    int k = 0, i = 0, j = 0;
    std::string tag, letter;
    double est = 0;
    if (blocks && in >> k >> tag >> letter >> i >> j >> est && tag == "COVS")
      f.covs.emplace(letter + " " + std::to_string(i) + " " + std::to_string(j), est);
  }
  return f;
}

// Three traits, one data line per record (trno animal sex [herd|age] y):
// sex for all traits, herd (3 levels) for trait 2, an age regression for
// trait 3; animal NRM; residuals of one animal correlated.  Or (part) a
// quadratic regression on age and no animal effect for trait 3.
inline Fixture nonequal(bool part = false) {
  Fixture f;
  const fs::path dir = case_dir("muv_nonequal");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  for (const auto& r : rows_of(dir / "d.dat")) {
    const int t = static_cast<int>(r[0]), a = static_cast<int>(r[1]), sex = static_cast<int>(r[2]);
    std::vector<double> x(10, 0.0);
    if (t == 1) x[sex - 1] = 1;
    if (t == 2) {
      x[2 + sex - 1] = 1;
      const int herd = static_cast<int>(r[3]);
      if (herd > 1) x[4 + herd - 2] = 1;
    }
    if (t == 3) {
      x[6 + sex - 1] = 1;
      x[8] = r[3];
      if (part) x[9] = r[3] * r[3];
    }
    f.add(t, a, r.back(), x);
  }
  f.finish_design(part ? 10 : 9);
  f.residual(3);
  f.random(part ? 2 : 3, A, N, [&](int r) {
    if (part && f.obs[r].trait == 3) return std::vector<std::pair<int, int>>{};
    return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}};
  });
  return f;
}

// Repeated records of two traits (trno animal pe sex y), residuals of
// the k-th records of both traits of one animal correlated ("RPTCOV
// ALIGNED"); the permanent environment pe, then animal NRM.  With
// single records of the second trait (file d1.dat) the permanent
// environment of that trait is no parameter and no part of V.  Not
// aligned ("RPTCOV INDESCR"): the residuals of all records of different
// traits correlated.
inline Fixture repeated(const std::string& file = "d.dat", bool aligned = true) {
  Fixture f;
  const fs::path dir = case_dir("muv_repeated");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  for (const auto& r : rows_of(dir / file)) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(4, 0.0);
    x[2 * (t - 1) + static_cast<int>(r[3]) - 1] = 1;
    f.add(t, static_cast<int>(r[1]), r[4], x);
  }
  f.finish_design(4);
  f.residual(2, aligned);
  auto own = [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; };
  f.random(2, identity(N), N, own);
  if (file != "d.dat") f.d.K.pop_back();
  f.random(2, A, N, own);
  return f;
}

// Repeated records of three traits (trno animal pe sex y) of
// "repeat_indescr_three", 2 records of each of animal 103's traits: sex
// within trait, every record of one trait with every record of another of
// an animal correlated (RPTCOV INDESCR), a permanent environment IDE over
// the 12 animals.
inline Fixture indescr_three() {
  Fixture f;
  for (const auto& r : rows_of(case_dir("repeat_indescr_three") / "d.dat")) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(6, 0.0);
    x[2 * (t - 1) + static_cast<int>(r[3]) - 1] = 1;
    f.add(t, static_cast<int>(r[1]) - 100, r[4], x);
  }
  f.finish_design(6);
  f.residual(3);
  f.random(3, identity(12), 12, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}};
  });
  return f;
}

// Dense REML of the records (trno id group one y): a mean per trait, the
// residuals of one individual's traits correlated, group IDE over 8 levels.
inline Fixture validation_model(const std::vector<std::vector<double>>& recs) {
  Fixture f;
  for (const auto& r : recs) {
    const int t = static_cast<int>(r[0]);
    f.add(t, static_cast<int>(r[1]), r[4], {t == 1 ? 1.0 : 0.0, t == 2 ? 1.0 : 0.0});
  }
  f.finish_design(2);
  f.residual(2);
  f.random(2, zl_e2e::identity(8), 8, [&](int r) {
    return std::vector<std::pair<int, int>>{{static_cast<int>(recs[r][0]) - 1, static_cast<int>(recs[r][2]) - 1}};
  });
  return f;
}

// Three traits in one line (animal sex age wt y1 y2 y3, -99 missing): per
// trait sex, a regression on age and one on wt within sex; animal NRM.
// Quadratic regressions when quad.
inline Fixture equal_missing(bool quad = false) {
  Fixture f;
  const fs::path dir = case_dir("muv_equal_missing");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  int line = 0;
  for (const auto& r : rows_of(dir / "d.dat")) {
    ++line;
    const int sex = static_cast<int>(r[1]);
    for (int t = 1; t <= 3; ++t) {
      if (r[3 + t] == -99) continue;
      std::vector<double> x(24, 0.0);
      const int o = (quad ? 8 : 5) * (t - 1);
      x[o + sex - 1] = 1;
      x[o + 2] = r[2];
      x[o + 3 + sex - 1] = r[3];
      if (quad) {
        x[o + 5] = r[2] * r[2];
        x[o + 6 + sex - 1] = r[3] * r[3];
      }
      f.add(t, line, r[3 + t], x);
    }
  }
  f.finish_design(quad ? 24 : 15);
  f.residual(3);
  std::vector<int> animal;
  for (const auto& r : rows_of(dir / "d.dat"))
    for (int t = 1; t <= 3; ++t)
      if (r[3 + t] != -99) animal.push_back(static_cast<int>(r[0]));
  f.random(3, A, N, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, animal[r] - 1}}; });
  return f;
}

// Three traits on one data line (animal sex y1 y2 y3), simulated with a
// genetic covariance matrix of rank 2: per trait sex; animal NRM.
inline Fixture boundary() {
  Fixture f;
  const fs::path dir = case_dir("muv_boundary");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  for (const auto& r : rows_of(dir / "d.dat"))
    for (int t = 1; t <= 3; ++t) {
      std::vector<double> x(6, 0.0);
      x[2 * (t - 1) + static_cast<int>(r[1]) - 1] = 1;
      f.add(t, static_cast<int>(r[0]), r[1 + t], x);
    }
  f.finish_design(6);
  f.residual(3);
  f.random(3, A, N, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; });
  return f;
}

}  // namespace zl_e2e
