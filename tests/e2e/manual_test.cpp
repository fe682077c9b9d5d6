// The worked models of the user's manual (docs/manual.md), each an
// end-to-end case tests/cases/manual_*: the estimates of its run against
// dense REML of V = sum_k theta_k K_k written here from the case's files
// (BLUP solutions against the dense mixed model solutions), the values the
// case quotes against the same reference, and every output the manual
// quotes against the files of the run, so that the manual cannot drift
// from the program.  Also the data reader's sound forms: a file with every
// record split over two lines gives the estimates of the one-line form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "case_edits.h"
#include "dense_reml.h"
#include "muv_fixture.h"
#include "preproc_files.h"
#include "test_files.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::DenseReml;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::quoted_values;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

// ---- relationships ----

// Numerator relationship matrix of every animal of the pedigree file (its
// animals and parents) and of the extra identities (data animals without a
// pedigree line), numbered 1..N by ascending identity; parents not listed
// and animals without a line are founders.  The tabular method needs
// parents before offspring, which ascending identities give.
struct Relationships {
  std::map<int, int> level;  // identity -> 1..N
  Mat A;
  int N = 0;
};

Relationships relationships(const fs::path& ped, const std::vector<int>& extra = {}) {
  std::map<int, std::pair<int, int>> parents;
  std::set<int> ids(extra.begin(), extra.end());
  for (const auto& r : rows_of(ped)) {
    const int a = static_cast<int>(r[0]), s = static_cast<int>(r[1]), d = static_cast<int>(r[2]);
    parents[a] = {s, d};
    for (int x : {a, s, d})
      if (x > 0) ids.insert(x);
  }
  Relationships rel;
  for (int x : ids) rel.level[x] = ++rel.N;
  const int N = rel.N;
  rel.A.assign(static_cast<std::size_t>(N) * N, 0.0);
  auto at = [&](int i, int j) -> double& { return rel.A[(i - 1) + static_cast<std::size_t>(j - 1) * N]; };
  for (auto [id, i] : rel.level) {
    const auto pp = parents.count(id) ? parents[id] : std::pair<int, int>{0, 0};
    const int s = pp.first ? rel.level[pp.first] : 0, d = pp.second ? rel.level[pp.second] : 0;
    for (int j = 1; j < i; ++j) {
      double v = 0;
      if (s) v += 0.5 * at(j, s);
      if (d) v += 0.5 * at(j, d);
      at(i, j) = at(j, i) = v;
    }
    at(i, i) = 1 + (s && d ? 0.5 * at(s, d) : 0);
  }
  return rel;
}

// ---- designs: 0/1 columns of the levels of fixed effects, dependent
// columns left out in order (the program's full-rank X up to a unimodular
// change, which leaves log L as it is) ----

struct Columns {
  std::vector<std::vector<double>> kept, basis;  // columns, orthonormal basis
  void add(const std::vector<double>& c) {
    std::vector<double> r = c;
    double c2 = 0;
    for (double x : c) c2 += x * x;
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& b : basis) {
        double dot = 0;
        for (std::size_t i = 0; i < r.size(); ++i) dot += b[i] * r[i];
        for (std::size_t i = 0; i < r.size(); ++i) r[i] -= dot * b[i];
      }
    double r2 = 0;
    for (double x : r) r2 += x * x;
    if (r2 <= 1e-18 * std::max(c2, 1.0)) return;
    for (double& x : r) x /= std::sqrt(r2);
    basis.push_back(r);
    kept.push_back(c);
  }
  // the levels of a code per observation (code 0: no level)
  void add_levels(const std::vector<int>& code) {
    std::set<int> lev(code.begin(), code.end());
    for (int l : lev) {
      if (l == 0) continue;
      std::vector<double> c(code.size(), 0.0);
      for (std::size_t i = 0; i < code.size(); ++i) c[i] = code[i] == l ? 1.0 : 0.0;
      add(c);
    }
  }
};

// The rows of X from kept columns, into the fixture's observations.
void set_design(Fixture& f, const Columns& x) {
  for (std::size_t r = 0; r < f.obs.size(); ++r) {
    f.obs[r].x.clear();
    for (const auto& c : x.kept) f.obs[r].x.push_back(c[r]);
  }
  f.finish_design(static_cast<int>(x.kept.size()));
}

std::vector<int> column(const Rows& recs, int c) {
  std::vector<int> v;
  for (const auto& r : recs) v.push_back(static_cast<int>(r[c]));
  return v;
}

// ---- the worked models; K in the program's order: residual components,
// then the random effects in the order of their VARIANCE blocks ----

// Univariate animal model "weights" of folder dir: animal herd sex weight.
Fixture animal_model_in(const fs::path& dir) {
  const Rows recs = rows_of(dir / "weights.dat");
  const Relationships rel = relationships(dir / "weights.ped", column(recs, 0));
  Fixture f;
  for (const auto& r : recs) f.add(1, static_cast<int>(r[0]), r[3], {});
  Columns x;
  x.add_levels(column(recs, 1));
  x.add_levels(column(recs, 2));
  set_design(f, x);
  f.residual(1);
  f.random(1, rel.A, rel.N, [&](int r) { return std::vector<std::pair<int, int>>{{0, rel.level.at(f.obs[r].subject) - 1}}; });
  return f;
}
Fixture animal_model(const std::string& name) { return animal_model_in(case_dir(name)); }

// Repeated records "milk": animal pe hy yield.
Fixture manual_repeat() {
  const fs::path dir = case_dir("manual_repeat");
  const Rows recs = rows_of(dir / "milk.dat");
  const Relationships rel = relationships(dir / "milk.ped");
  Fixture f;
  for (const auto& r : recs) f.add(1, static_cast<int>(r[0]), r[3], {});
  Columns x;
  x.add_levels(column(recs, 2));
  set_design(f, x);
  f.residual(1);
  f.random(1, rel.A, rel.N, [&](int r) { return std::vector<std::pair<int, int>>{{0, rel.level.at(f.obs[r].subject) - 1}}; });
  const Mat I = zl_e2e::identity(rel.N);
  f.random(1, I, rel.N, [&](int r) { return std::vector<std::pair<int, int>>{{0, rel.level.at(f.obs[r].subject) - 1}}; });
  return f;
}

// Yield and fat of cows on one line a test day, "cows.dat": cow pe sex
// yield fat, missing at -9.  Sex within trait; residuals of the k-th
// records of the two traits of a cow correlated (RPTCOV ALIGNED: the k-th
// line of the cow on which the trait is not missing), a permanent
// environment of the cow for both traits.
Fixture manual_rptcov() {
  const Rows recs = rows_of(case_dir("manual_rptcov") / "cows.dat");
  Fixture f;
  for (const auto& r : recs)
    for (int t = 1; t <= 2; ++t) {
      if (r[2 + t] == -9) continue;
      std::vector<double> x(4, 0.0);
      x[static_cast<std::size_t>(2 * (t - 1) + static_cast<int>(r[2]) - 1)] = 1;
      f.add(t, static_cast<int>(r[0]) - 10, r[2 + t], x);
    }
  f.finish_design(4);
  f.residual(2, true);
  f.random(2, zl_e2e::identity(20), 20, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}};
  });
  return f;
}

// Two traits on one line: animal herd and a column for each trait, a
// missing value at -9; herd for each trait, the residual matrix and an
// animal effect for both traits.
Fixture two_traits_on_a_line(const Rows& recs, const Relationships& rel) {
  Fixture f;
  std::vector<int> herd1, herd2;
  for (const auto& r : recs)
    for (int t = 1; t <= 2; ++t) {
      if (r[1 + t] == -9) continue;
      f.add(t, static_cast<int>(r[0]), r[1 + t], {});
      herd1.push_back(t == 1 ? static_cast<int>(r[1]) : 0);
      herd2.push_back(t == 2 ? static_cast<int>(r[1]) : 0);
    }
  Columns x;
  x.add_levels(herd1);
  x.add_levels(herd2);
  set_design(f, x);
  f.residual(2);
  f.random(2, rel.A, rel.N, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, rel.level.at(f.obs[r].subject) - 1}};
  });
  return f;
}

// "growth": animal herd weight fat, fat missing at -9.
Fixture bivariate_model() {
  const fs::path dir = case_dir("manual_bivariate");
  return two_traits_on_a_line(rows_of(dir / "growth.dat"), relationships(dir / "growth.ped"));
}

// Direct and maternal effects "wean": calf dam mpe herd wwt; the pair
// calf+dam (a, c, m), then mpe.
Fixture manual_maternal() {
  const fs::path dir = case_dir("manual_maternal");
  const Rows recs = rows_of(dir / "wean.dat");
  const Relationships rel = relationships(dir / "wean.ped");
  Fixture f;
  for (const auto& r : recs) f.add(1, static_cast<int>(r[0]), r[4], {});
  Columns x;
  x.add_levels(column(recs, 3));
  set_design(f, x);
  f.residual(1);
  f.random(2, rel.A, rel.N, [&](int r) {
    return std::vector<std::pair<int, int>>{{0, rel.level.at(static_cast<int>(recs[r][0])) - 1},
                                            {1, rel.level.at(static_cast<int>(recs[r][1])) - 1}};
  });
  std::map<int, int> dams;
  for (const auto& r : recs) dams.emplace(static_cast<int>(r[2]), 0);
  int nd = 0;
  for (auto& [id, l] : dams) l = nd++;
  const Mat I = zl_e2e::identity(nd);
  f.random(1, I, nd, [&](int r) { return std::vector<std::pair<int, int>>{{0, dams[static_cast<int>(recs[r][2])]}}; });
  return f;
}

// Sire model "daughters": sire herd yield.
Fixture manual_sire() {
  const fs::path dir = case_dir("manual_sire");
  const Rows ped = rows_of(dir / "bulls.ped"), recs = rows_of(dir / "daughters.dat");
  const int N = static_cast<int>(ped.size());
  const Mat A = zl_e2e::sire_nrm(ped);
  Fixture f;
  for (const auto& r : recs) f.add(1, static_cast<int>(r[0]), r[2], {});
  Columns x;
  x.add_levels(column(recs, 1));
  set_design(f, x);
  f.residual(1);
  f.random(1, A, N, [&](int r) { return std::vector<std::pair<int, int>>{{0, f.obs[r].subject - 1}}; });
  return f;
}

// Sire - maternal grandsire model "granddaughters": sire mgs herd yield;
// the pair sire+mgs (s, s.m, m) on the relationships of the bulls.
Fixture manual_sire_mgs() {
  const fs::path dir = case_dir("manual_sire_mgs");
  const Rows ped = rows_of(dir / "bulls.ped"), recs = rows_of(dir / "granddaughters.dat");
  const int N = static_cast<int>(ped.size());
  const Mat A = zl_e2e::sire_nrm(ped);
  Fixture f;
  for (const auto& r : recs) f.add(1, static_cast<int>(r[0]), r[3], {});
  Columns x;
  x.add_levels(column(recs, 2));
  set_design(f, x);
  f.residual(1);
  f.random(2, A, N, [&](int r) {
    return std::vector<std::pair<int, int>>{{0, static_cast<int>(recs[r][0]) - 1}, {1, static_cast<int>(recs[r][1]) - 1}};
  });
  return f;
}

// Components of a random regression over the records: for each element
// (a, b), a <= b, of its nc x nc covariance matrix, row by row, the matrix
// S(r, s) [phi_a(r) phi_b(s) + phi_b(r) phi_a(s)] (the second term for
// a != b only), phi_c(r) the value of coefficient c on record r and S the
// structure between the records' levels (relationships or identity).
void add_regression(DenseReml& d, int nc, const std::function<double(int, int)>& phi,
                    const std::function<double(int, int)>& structure) {
  const int n = d.n;
  const std::size_t first = d.K.size();
  d.K.resize(first + static_cast<std::size_t>(nc * (nc + 1) / 2), Mat(static_cast<std::size_t>(n) * n, 0.0));
  std::vector<double> f(static_cast<std::size_t>(n) * nc);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < nc; ++c) f[static_cast<std::size_t>(i) * nc + c] = phi(i, c);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double s = structure(i, j);
      if (s == 0) continue;
      const double *fi = &f[static_cast<std::size_t>(i) * nc], *fj = &f[static_cast<std::size_t>(j) * nc];
      std::size_t k = first;
      for (int a = 0; a < nc; ++a)
        for (int b = a; b < nc; ++b, ++k)
          d.K[k][i + static_cast<std::size_t>(j) * n] = s * (a == b ? fi[a] * fj[a] : fi[a] * fj[b] + fi[b] * fj[a]);
    }
}

// Random regression "weighings" of folder dir: animal pe sex age weight;
// sex, centred age and its square fixed; one residual variance per class
// cls(age) = 1..nclass; animal (NRM) and pe on the two basis functions
// f(0, age) and f(1, age).
Fixture rr_weighings(const fs::path& dir, int nclass, const std::function<int(double)>& cls,
                     const std::function<double(int, double)>& f) {
  const Rows recs = rows_of(dir / "weighings.dat");
  const Relationships rel = relationships(dir / "growth.ped");
  Fixture fx;
  for (const auto& r : recs) fx.add(1, static_cast<int>(r[0]), r[4], {});
  Columns x;
  x.add_levels(column(recs, 2));
  double tbar = 0;
  for (const auto& r : recs) tbar += r[3] / static_cast<double>(recs.size());
  std::vector<double> c1, c2;
  for (const auto& r : recs) {
    c1.push_back(r[3] - tbar);
    c2.push_back((r[3] - tbar) * (r[3] - tbar));
  }
  x.add(c1);
  x.add(c2);
  set_design(fx, x);
  DenseReml& d = fx.d;
  const int n = d.n;
  for (int c = 1; c <= nclass; ++c) {
    Mat m(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) m[i + static_cast<std::size_t>(i) * n] = cls(recs[i][3]) == c ? 1 : 0;
    d.K.push_back(m);
  }
  auto phi = [&](int i, int k) { return f(k, recs[i][3]); };
  auto level = [&](int i) { return rel.level.at(static_cast<int>(recs[i][0])); };
  add_regression(d, 2, phi, [&](int i, int j) { return rel.A[(level(i) - 1) + static_cast<std::size_t>(level(j) - 1) * rel.N]; });
  add_regression(d, 2, phi, [&](int i, int j) { return level(i) == level(j) ? 1.0 : 0.0; });
  return fx;
}

// Normalised Legendre polynomials of order 2 over the ages 60..300.
double leg(int k, double t) {
  const double x = -1 + 2 * (t - 60) / 240;
  return k == 0 ? std::sqrt(0.5) : std::sqrt(1.5) * x;
}

// Section 9.6: residual classes 60-180 and 240-300, Legendre polynomials.
Fixture manual_rr() {
  return rr_weighings(case_dir("manual_rr"), 2, [](double t) { return t <= 180 ? 1 : 2; }, leg);
}

// Section 9.12: the classes of "MEVariances" as the manual gives them, the
// youngest and the oldest age in class 1, the ages between in class 2.
Fixture manual_rr_ind() {
  return rr_weighings(case_dir("manual_rr_ind"), 2, [](double t) { return t == 60 || t == 300 ? 1 : 2; }, leg);
}

// Section 9.13: the data of 9.6 on the user's functions 1 and (age - 60)/240.
Fixture manual_rr_usr() {
  return rr_weighings(case_dir("manual_rr_usr"), 2, [](double t) { return t <= 180 ? 1 : 2; },
                      [](int k, double t) { return k == 0 ? 1.0 : (t - 60) / 240; });
}

// Two traits under random regression "measures" (section 9.14): trait
// animal pe sex age value, one line per trait and record.  Per trait the
// sexes, age and its square fixed; the residuals of the two traits of an
// animal on one day correlated, none between days; the animal (NRM) on the
// Legendre polynomials of order 2 of both traits, its 4 x 4 matrix trait
// by trait; pe an intercept sqrt(1/2) per trait.  With order2 = 1 the
// animal's regression of trait 2 is an intercept: a 3 x 3 matrix.  With
// cls the residual matrix of each class cls(age) = 1, 2, ... in turn, of
// the traits recorded in it only (a trait without records there has no
// component in it).
Fixture manual_mrr(const fs::path& dir = case_dir("manual_mrr"), int order2 = 2,
                   const std::function<int(double)>& cls = [](double) { return 1; }) {
  const Rows recs = rows_of(dir / "measures.dat");
  const Relationships rel = relationships(dir / "growth.ped");
  Fixture f;
  for (const auto& r : recs) f.add(static_cast<int>(r[0]), static_cast<int>(r[1]), r[5], {});
  Columns x;
  for (int t = 1; t <= 2; ++t) {
    std::vector<int> sex;
    std::vector<double> age, age2;
    for (const auto& r : recs) {
      const bool own = r[0] == t;
      sex.push_back(own ? static_cast<int>(r[3]) : 0);
      age.push_back(own ? r[4] : 0);
      age2.push_back(own ? r[4] * r[4] : 0);
    }
    x.add_levels(sex);
    x.add(age);
    x.add(age2);
  }
  set_design(f, x);
  DenseReml& d = f.d;
  const int n = d.n;
  auto trait = [&](int i) { return static_cast<int>(recs[i][0]); };
  auto level = [&](int i) { return rel.level.at(static_cast<int>(recs[i][1])); };
  int nclass = 1;
  std::set<std::pair<int, int>> recorded;  // (class, trait)
  for (int i = 0; i < n; ++i) {
    nclass = std::max(nclass, cls(recs[i][4]));
    recorded.insert({cls(recs[i][4]), trait(i)});
  }
  for (int c = 1; c <= nclass; ++c)
    for (int a = 1; a <= 2; ++a)
      for (int b = a; b <= 2; ++b) {
        if (recorded.count({c, a}) == 0 || recorded.count({c, b}) == 0) continue;
        Mat m(static_cast<std::size_t>(n) * n, 0.0);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) {
            const bool pair = (trait(i) == a && trait(j) == b) || (trait(i) == b && trait(j) == a);
            const bool day = a == b ? i == j : recs[i][1] == recs[j][1] && recs[i][4] == recs[j][4];
            if (pair && day && cls(recs[i][4]) == c) m[i + static_cast<std::size_t>(j) * n] = 1;
          }
        d.K.push_back(m);
      }
  add_regression(d, 2 + order2,
                 [&](int i, int c) {
                   if (trait(i) == 1) return c < 2 ? leg(c, recs[i][4]) : 0.0;
                   return c >= 2 ? leg(c - 2, recs[i][4]) : 0.0;
                 },
                 [&](int i, int j) { return rel.A[(level(i) - 1) + static_cast<std::size_t>(level(j) - 1) * rel.N]; });
  add_regression(d, 2, [&](int i, int c) { return trait(i) == c + 1 ? std::sqrt(0.5) : 0.0; },
                 [&](int i, int j) { return level(i) == level(j) ? 1.0 : 0.0; });
  return f;
}

// Genetic groups "groups": animal sex weight, both sexes fitted; the
// shares of the three groups in the pedigree file after animal, sire and
// dam, in thousandths.  K = {I, ZAZ', ZQQ'Z'}.
DenseReml manual_gengroups() {
  const fs::path dir = case_dir("manual_gengroups");
  const Rows ped = rows_of(dir / "groups.ped"), recs = rows_of(dir / "groups.dat");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "groups.ped", N);
  DenseReml d;
  d.n = static_cast<int>(recs.size());
  d.p = 2;
  const auto n = static_cast<std::size_t>(d.n);
  d.X.assign(n * 2, 0.0);
  Mat I(n * n, 0.0), ZAZ = I, ZQQZ = I;
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(recs[i][2]);
    d.X[i + static_cast<std::size_t>(recs[i][1] - 1) * n] = 1;
    I[i + i * n] = 1;
    const auto a = static_cast<std::size_t>(recs[i][0] - 1);
    for (std::size_t j = 0; j < n; ++j) {
      const auto b = static_cast<std::size_t>(recs[j][0] - 1);
      ZAZ[i + j * n] = A[a + b * static_cast<std::size_t>(N)];
      for (std::size_t g = 3; g < 6; ++g) ZQQZ[i + j * n] += ped[a][g] * ped[b][g] / 1e6;
    }
  }
  d.K = {I, ZAZ, ZQQZ};
  return d;
}

// Social effects "pigs": animal soc sex pen age weight (weight -9:
// missing).  Fixed: sex and a regression on age, or with pen_fixed sex and
// the pens (each pen weighed at one age).  The direct and the social
// genetic effect are Legendre regressions of order 1, each one coefficient
// with the basis value sqrt(1/2) at every age: the direct one on the
// animal's own record, the social one on the records of its pen mates.
// The mates are the recorded pigs of the pen, or with every_member all its
// pigs (the model the data were simulated from).  combined: one component
// for direct + social in place of the two, as a pen fixed effect leaves
// of them (the mates' sum is the pen's sum less the record's own).
Fixture social_model(const std::string& name, bool pen_fixed, bool every_member = false, bool combined = false) {
  const fs::path dir = case_dir(name);
  const Rows all = rows_of(dir / "pigs.dat");
  const Relationships rel = relationships(dir / "pigs.ped");
  Rows recs;
  DenseReml d;
  for (const auto& r : all)
    if (r[5] != -9) recs.push_back(r);
  Fixture f;
  for (const auto& r : recs) f.add(1, static_cast<int>(r[0]), r[5], {});
  Columns x;
  x.add_levels(column(recs, 2));
  if (pen_fixed) {
    x.add_levels(column(recs, 3));
  } else {
    std::vector<double> age;
    for (const auto& r : recs) age.push_back(r[4]);
    x.add(age);
  }
  set_design(f, x);
  f.residual(1);
  const int n = f.d.n;
  std::vector<std::vector<int>> own(n), mates(n);  // levels of the relationship matrix, 0-based
  for (int i = 0; i < n; ++i) {
    own[i].push_back(rel.level.at(static_cast<int>(recs[i][1])) - 1);
    for (const auto& r : every_member ? all : recs)
      if (r[3] == recs[i][3] && r[1] != recs[i][1]) mates[i].push_back(rel.level.at(static_cast<int>(r[1])) - 1);
  }
  auto structure = [&](const std::vector<std::vector<int>>& lev) {
    Mat m(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int a : lev[i])
          for (int b : lev[j]) m[i + static_cast<std::size_t>(j) * n] += 0.5 * rel.A[a + static_cast<std::size_t>(b) * rel.N];
    return m;
  };
  f.d.K.push_back(structure(own));
  if (!combined) f.d.K.push_back(structure(mates));
  return f;
}

// ---- the runs ----

// The arguments of a case ("args:" of its case.txt) and its parameter file.
std::string case_args(const std::string& name) {
  std::ifstream in(case_dir(name) / "case.txt");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("args:", 0) == 0) return l.substr(5);
  return "";
}

// Runs the case as its case.txt says; the folder of the run.
fs::path run_case(const std::string& name) {
  const fs::path w = fs::current_path() / ("manual-" + name);
  EXPECT_EQ(run_case_files(name, w, case_args(name)), 0) << slurp(w / "stdout.txt");
  return w;
}

// The numbers of the case's "file-near: BestPoint | LINE | K | VALUE | TOL"
// lines, by line and word.
std::map<std::pair<int, int>, double> quoted_best_point(const std::string& name) {
  return quoted_values(name, "BestPoint");
}

// "BestPoint" by lines of numbers: line 1 log L, then the matrices.
std::vector<std::vector<double>> best_point_lines(const fs::path& w) { return rows_of(w / "BestPoint"); }

// The program's maximum is the dense one as far as the default convergence
// criterion (a change in log L below 5e-4) takes it: log L within 1e-3,
// every component within 2% (of 1 for those below 1).  The case's quoted
// "BestPoint" values are the dense maximum (printed here, to 6 digits).
// Returns the dense maximum.
// The run in folder w reached the dense maximum (log L within 1e-3, every
// component within 2% of it, or of 1 for those below 1); the maximum.
std::vector<double> expect_dense_maximum(const std::string& name, DenseReml& d, const std::vector<double>& start,
                                         const fs::path& w) {
  const std::vector<double> th = d.maximise(start);
  std::printf("  %s: dense REML maximum %.6f at", name.c_str(), d.logl);
  for (double x : th) std::printf(" %.6g", x);
  std::printf("\n");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  EXPECT_NEAR(logl, d.logl, 1e-3);
  EXPECT_EQ(best.size(), th.size());
  for (std::size_t k = 0; k < std::min(best.size(), th.size()); ++k)
    EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, std::fabs(th[k]))) << "component " << k + 1;
  return th;
}

std::vector<double> check_against_dense(const std::string& name, DenseReml d, const std::vector<double>& start,
                                  const fs::path& w) {
  SCOPED_TRACE(name);
  const std::vector<double> th = expect_dense_maximum(name, d, start, w);
  const double lmax = d.logl;
  // the quoted values: line 1 is log L, later lines list the components in order
  const auto lines = best_point_lines(w);
  std::map<std::pair<int, int>, double> dense;
  dense[{1, 1}] = lmax;
  std::size_t k = 0;
  for (std::size_t l = 1; l < lines.size(); ++l)
    for (std::size_t j = 0; j < lines[l].size() && k < th.size(); ++j, ++k)
      dense[{static_cast<int>(l) + 1, static_cast<int>(j) + 1}] = th[k];
  const auto quoted = quoted_best_point(name);
  EXPECT_FALSE(quoted.empty());
  for (const auto& [at, v] : quoted) {
    if (dense.count(at) != 1u) {
      ADD_FAILURE() << "line " << at.first << " word " << at.second;
      continue;
    }
    EXPECT_NEAR(v, dense[at], 1e-5 * std::max(1.0, std::fabs(dense[at]))) << "line " << at.first << " word " << at.second;
  }
  return th;
}

// ---- the manual's quotes ----

// Decimals of a number as written (0 for an integer).
int decimals(const std::string& s) {
  const auto e = s.find_first_of("eEdD");
  const std::string m = s.substr(0, e);
  const auto p = m.find('.');
  return p == std::string::npos ? 0 : static_cast<int>(m.size() - p - 1);
}

bool number(const std::string& s, double& v) {
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end && *end == 0 && !s.empty();
}

// A quoted line matches a line of the output when their words agree: text
// exactly, numbers to a unit of the last decimal written (so a rebuild
// that moves a last digit does not fail the manual), and a number with a
// fraction or an exponent also to the fraction within of its value, for
// a quote of estimates that the run's stopping criterion fixes to fewer
// digits than the file writes (the BLAS kernel, chosen by processor,
// moves the rest).
bool same_line(const std::string& quoted, const std::string& out, double within) {
  std::istringstream a(quoted), b(out);
  std::string x, y;
  for (;;) {
    const bool ga = static_cast<bool>(a >> x), gb = static_cast<bool>(b >> y);
    if (!ga || !gb) return ga == gb;
    double u = 0, v = 0;
    if (number(x, u) && number(y, v)) {
      const bool integer = x.find_first_of(".eEdD") == std::string::npos;
      const double tol = 1.01 * std::pow(10.0, -decimals(x)) + (integer ? 1e-6 : std::max(1e-6, within)) * std::fabs(v);
      if (std::fabs(u - v) > tol) return false;
    } else if (x != y) {
      return false;
    }
  }
}

struct Quote {
  std::string cas, file;
  double within = 0;  // relative tolerance of its fractional numbers
  std::vector<std::string> lines;
};

// Blocks of the manual introduced by a line "<!-- output: CASE FILE -->"
// (FILE "screen" for the screen output) and fenced by ``` lines.  After
// FILE, "within F" sets the relative tolerance of the quote's fractional
// numbers, and the rest of the line says why.
std::vector<Quote> manual_quotes() {
  std::vector<Quote> q;
  const fs::path manual = fs::path(ZELMOR_CASES_DIR).parent_path().parent_path() / "docs" / "manual.md";
  std::ifstream in(manual);
  EXPECT_TRUE(in.good()) << manual;
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("<!-- output: ", 0) != 0) continue;
    std::istringstream ls(l.substr(13));
    Quote b;
    ls >> b.cas >> b.file;
    std::string word;
    if (ls >> word && word == "within") ls >> b.within;
    std::getline(in, l);  // the opening fence
    while (std::getline(in, l) && l.rfind("```", 0) != 0) b.lines.push_back(l);
    q.push_back(b);
  }
  return q;
}

// Every quote of the case's runs stands in the file of the run, its lines
// in order (a line "..." in a quote stands for lines left out).
void check_quotes(const std::string& name, const fs::path& w) {
  int n = 0;
  for (const Quote& q : manual_quotes()) {
    if (q.cas != name) continue;
    ++n;
    const fs::path f = w / (q.file == "screen" ? "stdout.txt" : q.file);
    ASSERT_TRUE(fs::exists(f)) << q.file;
    std::vector<std::string> out;
    {
      std::ifstream in(f);
      for (std::string l; std::getline(in, l);) out.push_back(l);
    }
    std::size_t at = 0;
    for (const std::string& ql : q.lines) {
      if (ql == "..." || ql.find_first_not_of(' ') == std::string::npos) continue;
      std::size_t k = at;
      while (k < out.size() && !same_line(ql, out[k], q.within)) ++k;
      EXPECT_LT(k, out.size()) << name << ": the manual quotes from " << q.file << " a line the run did not write:\n"
                               << ql;
      if (k < out.size()) at = k + 1;
    }
  }
  EXPECT_GT(n, 0) << "the manual quotes no output of " << name;
}

// P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 at th.
Mat projection_matrix(const DenseReml& d, const std::vector<double>& th) {
  const int n = d.n, p = d.p;
  Mat V(static_cast<std::size_t>(n) * n, 0.0);
  for (std::size_t k = 0; k < d.K.size(); ++k)
    for (std::size_t i = 0; i < V.size(); ++i) V[i] += th[k] * d.K[k][i];
  EXPECT_EQ(zl::lapack::dpotrf('L', n, V.data(), n), 0);
  zl::lapack::dpotri('L', n, V.data(), n);
  auto v = [&](int i, int j) { return i >= j ? V[i + static_cast<std::size_t>(j) * n] : V[j + static_cast<std::size_t>(i) * n]; };
  Mat W(static_cast<std::size_t>(n) * p, 0.0), M(static_cast<std::size_t>(p) * p, 0.0);
  for (int c = 0; c < p; ++c)
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (int j = 0; j < n; ++j) s += v(i, j) * d.X[j + static_cast<std::size_t>(c) * n];
      W[i + static_cast<std::size_t>(c) * n] = s;
    }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += d.X[i + static_cast<std::size_t>(a) * n] * W[i + static_cast<std::size_t>(b) * n];
      M[a + static_cast<std::size_t>(b) * p] = s;
    }
  EXPECT_EQ(zl::lapack::dpotrf('L', p, M.data(), p), 0);
  zl::lapack::dpotri('L', p, M.data(), p);
  auto m = [&](int i, int j) { return i >= j ? M[i + static_cast<std::size_t>(j) * p] : M[j + static_cast<std::size_t>(i) * p]; };
  Mat P(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = v(i, j);
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) s -= W[i + static_cast<std::size_t>(a) * n] * m(a, b) * W[j + static_cast<std::size_t>(b) * n];
      P[i + static_cast<std::size_t>(j) * n] = s;
    }
  return P;
}

const std::vector<double> kAnimalStart = {60, 40};
const std::vector<double> kRrStart = {15, 15, 30, 0, 5, 15, 0, 5};  // 9.6

// The text of the manual's block introduced by "<!-- KIND: NAME -->" and
// fenced by ``` lines.
std::string manual_block(const std::string& kind, const std::string& name) {
  const fs::path manual = fs::path(ZELMOR_CASES_DIR).parent_path().parent_path() / "docs" / "manual.md";
  std::ifstream in(manual);
  std::string l, text;
  while (std::getline(in, l))
    if (l == "<!-- " + kind + ": " + name + " -->") {
      std::getline(in, l);  // the opening fence
      while (std::getline(in, l) && l.rfind("```", 0) != 0) text += l + "\n";
      break;
    }
  EXPECT_FALSE(text.empty()) << "no block " << kind << ": " << name << " in the manual";
  return text;
}

// A fresh folder FOLDER in the working directory with the input files of
// case NAME.
fs::path case_copy(const std::string& name, const std::string& folder) {
  const fs::path w = fs::current_path() / folder;
  zl::testing_cases::copy_cases(w, name);
  return w;
}

// Replaces in file f each text by its replacement, every text there once.
void replace_in(const fs::path& f, const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = slurp(f);
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  std::ofstream(f) << text;
}

// Runs the program with ARGS in folder w (screen to "stdout.txt"); its
// exit status.
int run_in(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The screen's iterate lines of the run of section 9.1 as the manual
// explains them: after "D =" the change in log L from the iterate before
// and the relative change of the parameters, the square roots of the two
// variances; the same two numbers are the fourth and sixth columns of
// "Iterates".  The point after iterate 1 is the "BestPoint" of the
// one-iterate run of section 9.8.
void check_iterate_lines(const fs::path& w) {
  std::vector<std::vector<double>> screen;  // iterate, log L, change, relative change
  {
    std::ifstream in(w / "stdout.txt");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("***AI iterate", 0) != 0) continue;
      std::istringstream ls(l.substr(13));
      std::string log, el, eq1, d, eq2;
      double k = 0, logl = 0, d1 = 0, d2 = 0;
      ls >> k >> log >> el >> eq1 >> logl >> d >> eq2 >> d1 >> d2;
      ASSERT_TRUE(ls && log == "log" && d == "D") << l;
      screen.push_back({k, logl, d1, d2});
    }
  }
  std::vector<std::vector<double>> file;
  {
    std::ifstream in(w / "Iterates");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("AI ", 0) != 0) continue;
      std::istringstream ls(l.substr(3));
      std::vector<double> r;
      for (double x; ls >> x;) r.push_back(x);
      file.push_back(r);
    }
  }
  ASSERT_GE(screen.size(), 3u);
  ASSERT_EQ(file.size(), screen.size());
  EXPECT_EQ(screen[0][2], 0.0);
  EXPECT_EQ(screen[0][3], 0.0);
  for (std::size_t k = 1; k < screen.size(); ++k) {
    const double d1 = screen[k][2], d2 = screen[k][3];
    EXPECT_NEAR(d1, screen[k][1] - screen[k - 1][1], 2e-6 + 1e-4 * std::fabs(d1)) << "iterate " << k;
    EXPECT_NEAR(file[k][2], d1, 1e-6 + 1e-3 * std::fabs(d1)) << "iterate " << k;
    EXPECT_NEAR(file[k][4], d2, 1e-4 * d2) << "iterate " << k;
  }
  // "Convergence criteria for last 3 iterates" of "SumEstimates.out"
  std::map<std::string, std::vector<double>> criteria;
  {
    std::ifstream in(w / "SumEstimates.out");
    for (std::string l; std::getline(in, l);)
      for (const char* label : {"Change in log likelihood", "Change in parameter vector"})
        if (l.find(label) != std::string::npos) {
          std::istringstream ls(l.substr(l.find('=') + 1));
          for (double v; ls >> v;) criteria[label].push_back(v);
        }
  }
  const std::size_t m = screen.size();
  ASSERT_EQ(criteria["Change in log likelihood"].size(), 3u);
  ASSERT_EQ(criteria["Change in parameter vector"].size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const double d1 = screen[m - 3 + k][2], d2 = screen[m - 3 + k][3];
    EXPECT_NEAR(criteria["Change in log likelihood"][k], d1, 1e-6 + 1e-4 * std::fabs(d1));
    EXPECT_NEAR(criteria["Change in parameter vector"][k], d2, 1e-6 + 1e-4 * d2);
  }
  const Rows one = rows_of(case_dir("manual_continue") / "BestPoint");  // log L, then the two variances
  ASSERT_EQ(one.size(), 3u);
  EXPECT_NEAR(screen[1][1], one[0][0], 1e-6);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < 2; ++i) {
    const double dv = std::sqrt(one[i + 1][0]) - std::sqrt(kAnimalStart[i]);
    s1 += dv * dv;
    s2 += one[i + 1][0];
  }
  EXPECT_NEAR(screen[1][3], std::sqrt(s1 / s2), 1e-4 * screen[1][3]);
}

// The manual's matrix NAME, row by row.
Rows manual_matrix(const std::string& name) {
  Rows m;
  std::istringstream in(manual_block("matrix", name));
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::vector<double> r;
    for (double x; ls >> x;) r.push_back(x);
    if (!r.empty()) m.push_back(r);
  }
  return m;
}

// The X-linked relationship matrix by the rules of the manual (males'
// rows and columns multiplied by the dosage factor g).
Mat xlinked_by_rules(const Rows& ped, double g = 1) { return zl_e2e::xlinked(ped, g); }

}  // namespace

// The sums of squares and cross-products of residuals by hand, as the
// manual defines them, from the residuals of "Residuals.dat" (column 1)
// and the data lines of the same records in the same order: the trait in
// column trait_col (every record trait 1 when it is -1) and the subject in
// column subject_col, a subject's records standing together.  Per
// subject, each record r with each record s up to r of its own, e(r) e(s)
// added in row max(t, u) and column min(t, u) of the traits (0-based);
// squares(t) the plain sum of squares of trait t.
struct SsCp {
  double S[2][2] = {{0, 0}, {0, 0}}, squares[2] = {0, 0};
};
SsCp sscp_by_hand(const Rows& data, int trait_col, int subject_col, const Rows& res) {
  SsCp c;
  EXPECT_EQ(data.size(), res.size());
  auto trait = [&](std::size_t r) { return trait_col < 0 ? 0 : static_cast<int>(data[r][trait_col]) - 1; };
  for (std::size_t r = 0; r < std::min(data.size(), res.size()); ++r) {
    const int t = trait(r);
    c.squares[t] += res[r][0] * res[r][0];
    for (std::size_t s = r + 1; s-- > 0 && data[s][subject_col] == data[r][subject_col];) {
      const int u = trait(s);
      c.S[std::max(t, u)][std::min(t, u)] += res[r][0] * res[s][0];
    }
  }
  return c;
}

// The values after " SS residuals" on the screen of the run in folder w.
std::vector<double> screen_ss(const fs::path& w, int nq) {
  const std::string screen = slurp(w / "stdout.txt");
  const auto ss = screen.find(" SS residuals");
  EXPECT_NE(ss, std::string::npos);
  std::vector<double> v;
  if (ss == std::string::npos) return v;
  std::istringstream line(screen.substr(ss + 13));
  double x = 0;
  for (int t = 0; t < nq && line >> x; ++t) v.push_back(x);
  return v;
}

TEST(ManualModels, UnivariateAnimalModel) {
  const fs::path w = run_case("manual_animal");
  check_against_dense("manual_animal", animal_model("manual_animal").d, kAnimalStart, w);
  check_quotes("manual_animal", w);
  check_iterate_lines(w);

  // keywords are read by their first three letters (TRAIT by two), in any
  // case: the same file with other spellings gives the same point
  const fs::path k = case_copy("manual_animal", "manual-keywords");
  std::string par = slurp(k / "weights.par");
  const std::pair<std::string, std::string> spellings[] = {
      {"ANALYSIS UNI", "analyze UNI"},       {"DATA weights", "DATAFILE weights"}, {"\nEND\n", "\nend\n"},
      {"PEDIGREE", "Pedigrees"},             {"\nMODEL\n", "\nModels\n"},        {"FIX herd", "fixed herd"},
      {"RAN animal", "Random animal"},       {"TRAIT weight", "TRIAT weight"},   {"VARIANCE animal", "VARIANCES animal"},
      {"VARIANCE residual", "var residual"}};
  for (const auto& [from, to] : spellings) {
    ASSERT_NE(par.find(from), std::string::npos) << from;
    par.replace(par.find(from), from.size(), to);
  }
  std::ofstream(k / "weights.par") << par;
  ASSERT_EQ(run_in(k, "--batch weights"), 0) << slurp(k / "stdout.txt");
  double l1 = 0, l2 = 0;
  const std::vector<double> a = best_point(w, l1), b = best_point(k, l2);
  EXPECT_DOUBLE_EQ(l2, l1);
  EXPECT_EQ(b, a);
  // ... but not by fewer
  par.replace(par.find("Models"), 6, "MDOEL");
  std::ofstream(k / "weights.par") << par;
  EXPECT_EQ(run_in(k, "--batch weights"), 1);
  EXPECT_NE(slurp(k / "stdout.txt").find("Invalid descriptor !"), std::string::npos) << slurp(k / "stdout.txt");
}

// log L of 9.1 at residual variances far above the data's, on each route,
// against dense REML: the sparse factor left the rows of the fixed effects
// (pivots of the order of 1e-17 at 1e18) out of log|C| as below the
// operational zero, 134 too low at 1e18 and 230 at 1e30, and the column
// route refused every point from 1e12 on.
TEST(ManualModels, LogLikelihoodAtAnyResidualScale) {
  Fixture f = animal_model("manual_animal");
  const fs::path w = case_copy("manual_animal", "manual-residual-scale");
  const std::string par = slurp(w / "weights.par");
  const struct {
    double residual;
    const char* route;
  } rows[] = {{1e12, "--old"}, {1e18, ""}, {1e30, ""}, {1e30, "--old"}, {1e30, "--dense"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.residual) + " " + r.route);
    std::ostringstream v;
    v.precision(17);
    v << "  " << r.residual << "\n";
    std::string text = par;
    text.replace(text.find("  60.0\n"), 7, v.str());
    std::ofstream(w / "weights.par") << text;
    ASSERT_EQ(run_in(w, std::string("--batch --dare --like1 ") + r.route + " weights"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    std::ifstream(w / "LogLikeOnly") >> logl;
    ASSERT_TRUE(f.d.eval({r.residual, 40}, nullptr, nullptr));
    EXPECT_NEAR(logl, f.d.logl, 1e-9 * std::fabs(f.d.logl));
  }
}

// A start whose factor has a pivot below the limit of starting values is
// mended once, that pivot raised to 0.01 (the variance of its row raised
// by as much), and every route starts from the mended matrix: its log L
// there is the dense REML's of the mended values, not of the values given
// nor of a pivot of 0.005 (REML, --dense and --blup once took that).
TEST(ManualModels, AMendedStartIsTheMendedMatrixOfDenseReml) {
  auto row2 = [](double a, double b) { return 0.01 + b * b / a; };
  const struct {
    const char* the_case;
    const char* par;
    std::vector<std::pair<std::string, std::string>> edits;
    std::vector<double> mended;  // residual, then animal (upper triangles)
  } rows[] = {
      {"manual_animal", "weights", {{"  40.0\n", "  0.0\n"}}, {60, 0.01}},
      {"manual_bivariate",
       "growth",
       {{"  15.0  2.0\n         3.0\n", "  15.0 6.70819\n 3.0\n"}, {"  35.0  3.0\n         6.0\n", "  35.0 14.49133\n 6.0\n"}},
       {35, 14.49133, row2(35, 14.49133), 15, 6.70819, row2(15, 6.70819)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.the_case);
    Fixture f = std::string(r.the_case) == "manual_animal" ? animal_model(r.the_case) : bivariate_model();
    ASSERT_TRUE(f.d.eval(r.mended, nullptr, nullptr));
    // --like1, and the first point of REML on the dense route
    for (const char* route : {"--like1", "--dense"}) {
      SCOPED_TRACE(route);
      const fs::path w = case_copy(r.the_case, std::string("manual-mended-") + r.the_case);
      replace_in(w / (std::string(r.par) + ".par"), r.edits);
      ASSERT_EQ(run_in(w, std::string("--batch ") + route + " " + r.par), 0) << slurp(w / "stdout.txt");
      EXPECT_NE(slurp(w / "stdout.txt").find("pivot"), std::string::npos);
      const double logl = zl::testing_files::start_logl(w.string(), std::string(route) == "--like1");
      // (the log writes 10 digits)
      EXPECT_NEAR(logl, f.d.logl, 1e-9 * std::fabs(f.d.logl) + 1e-5);
    }
  }
}

// Powell's search of 9.1 from 100 times the manual's starting values
// (--dare): its line searches, sized from the start, resolved the end too
// coarsely, and the change in log L fell below the criterion 0.0047 below
// the maximum.  The end is confirmed by a restart along coordinate
// directions from the point reached, which goes on to the maximum: the
// dense REML's, within the criterion, at the dense log L of the point.
// The count given is the limit: --powell2 on the two traits of 9.3 runs
// two iterates (any count once ran as many as the search needed).
TEST(ManualModels, PowellConfirmsItsEndAndTakesTheCountGiven) {
  const fs::path w = case_copy("manual_animal", "manual-powell-far");
  replace_in(w / "weights.par", {{"  40.0\n", "  4000.0\n"}, {"  60.0\n", "  6000.0\n"}});
  ASSERT_EQ(run_in(w, "--batch --dare --powell weights"), 0) << slurp(w / "stdout.txt");
  const std::string its = slurp(w / "Iterates");
  const auto restart = its.find("POWELL: criterion met (change in function value) - confirming by a restart");
  EXPECT_NE(restart, std::string::npos) << its;
  EXPECT_GT(its.rfind("CONVERGENCE : Change in function value"), restart) << its;
  double logl = 0;
  const std::vector<double> p = best_point(w, logl);
  ASSERT_EQ(p.size(), 2u);
  Fixture f = animal_model("manual_animal");
  ASSERT_TRUE(f.d.eval(p, nullptr, nullptr));
  EXPECT_NEAR(logl, f.d.logl, 1e-9 * std::fabs(logl));
  f.d.maximise(kAnimalStart);
  EXPECT_NEAR(logl, f.d.logl, 1e-4);

  const fs::path b = case_copy("manual_bivariate", "manual-powell-count");
  ASSERT_EQ(run_in(b, "--batch --powell2 growth"), 0) << slurp(b / "stdout.txt");
  const std::string bits = slurp(b / "Iterates");
  int iterates = 0;
  for (auto at = bits.find("   F="); at != std::string::npos; at = bits.find("   F=", at + 1)) ++iterates;
  EXPECT_EQ(iterates, 2) << bits;
  EXPECT_NE(bits.find("POWELL: Max. no. of iterates reached - not converged !"), std::string::npos) << bits;
}

TEST(ManualModels, RepeatedRecordsWithPermanentEnvironment) {
  const fs::path w = run_case("manual_repeat");
  check_against_dense("manual_repeat", manual_repeat().d, {6, 3, 3}, w);
  check_quotes("manual_repeat", w);

  // "SS residuals" adds the products of each cow's lactations in pairs:
  // 1025.3 on the screen, where the squares of "Residuals.dat" add up to
  // 1284.9 (section 10)
  const SsCp c = sscp_by_hand(rows_of(w / "milk.dat"), -1, 0, rows_of(w / "Residuals.dat"));
  const std::vector<double> ss = screen_ss(w, 1);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_NEAR(ss[0], c.S[0][0], 1e-5 * c.S[0][0]);
  EXPECT_NEAR(c.S[0][0], 1025.3, 0.05);
  EXPECT_NEAR(c.squares[0], 1284.9, 0.05);
}

// 9.18 and section 4.1: the pre-processed files of the worked example are
// those the manual's rules write from its plain files (the writer of the
// table of routes, preproc_files.h), and the run on them reaches the
// dense maximum of 9.2 (the same records) with the results of the plain
// run on the plain files.
TEST(ManualModels, PreProcessedFiles) {
  namespace pp = zl_e2e::preproc;
  const fs::path w = run_case("manual_preproc");
  check_against_dense("manual_preproc", manual_repeat().d, {6, 3, 3}, w);
  check_quotes("manual_preproc", w);

  // the files by the rules
  const fs::path c = case_dir("manual_preproc"), m = fs::current_path() / "manual-preproc-files";
  fs::remove_all(m);
  fs::create_directories(m);
  const pp::Layout l = pp::layout("a:animal r:pe f:hy v");
  pp::Numbering n;
  pp::write_pedigree(c / "cows.ped", m / "cowspp.ped", 0, pp::animals(c / "cows.dat", l), n);
  pp::write_data(c / "cows.dat", m / "cowspp.dat", l, c, n);
  for (const char* f : {"cowspp.dat", "cowspp.ped"}) {
    const pp::WordRows a = pp::read_rows(m / f), b = pp::read_rows(c / f);
    ASSERT_EQ(a.size(), b.size()) << f;
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(pp::same_words(a[k], b[k])) << f << " line " << k + 1;
  }

  // the plain route
  const fs::path p = case_copy("manual_preproc", "manual-preproc-plain");
  ASSERT_EQ(run_in(p, "--batch cows"), 0) << slurp(p / "stdout.txt");
  pp::compare_routes(p, w, n, true);
}

// 9.16: the k-th records of yield and fat of a cow pair, whatever line
// they stand on; the warning names the cows of unequal numbers.
TEST(ManualModels, RepeatedRecordsOfTwoTraitsOnOneLine) {
  const fs::path w = run_case("manual_rptcov");
  check_against_dense("manual_rptcov", manual_rptcov().d, {4, 0.6, 0.4, 2, 0.3, 0.2}, w);
  check_quotes("manual_rptcov", w);
}

TEST(ManualModels, BivariateWithATraitMissing) {
  const fs::path w = run_case("manual_bivariate");
  check_against_dense("manual_bivariate", bivariate_model().d, {35, 3, 6, 15, 2, 3}, w);
  check_quotes("manual_bivariate", w);
}

TEST(ManualModels, MaternalGeneticAndMaternalEnvironment) {
  const fs::path w = run_case("manual_maternal");
  check_against_dense("manual_maternal", manual_maternal().d, {12, 8, -1, 5, 2}, w);
  check_quotes("manual_maternal", w);
}

TEST(ManualModels, SireModel) {
  const fs::path w = run_case("manual_sire");
  check_against_dense("manual_sire", manual_sire().d, {400000, 20000}, w);
  check_quotes("manual_sire", w);

  // a column of the daughters named on a SUB line: no lines about the
  // subject, the order of the data is checked, the same estimates
  const fs::path d = case_copy("manual_sire", "manual-sire-daughters");
  {
    std::ifstream in(d / "daughters.dat");
    std::string data;
    int k = 0;
    for (std::string l; std::getline(in, l);) data += l + " " + std::to_string(1000 + ++k) + "\n";
    in.close();
    std::ofstream(d / "daughters.dat") << data;
  }
  std::string par = slurp(d / "daughters.par");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"  yield\nEND", "  yield\n  daughter\nEND"},
                                 {"  TRAIT yield", "  SUB daughter\n  TRAIT yield"}}) {
    ASSERT_NE(par.find(from), std::string::npos) << from;
    par.replace(par.find(from), from.size(), to);
  }
  std::ofstream(d / "daughters.par") << par;
  ASSERT_EQ(run_in(d, "--batch daughters"), 0) << slurp(d / "stdout.txt");
  const std::string screen = slurp(d / "stdout.txt");
  for (const char* line : {"no \"subject\" set", "missing subject code", "skipping initial checks"})
    EXPECT_EQ(screen.find(line), std::string::npos) << line << "\n" << screen;
  double l1 = 0, l2 = 0;
  const std::vector<double> a = best_point(w, l1), b = best_point(d, l2);
  EXPECT_NEAR(l2, l1, 1e-9 * std::fabs(l1));
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(b[i], a[i], 1e-9 * std::fabs(a[i]));
}

// 9.17: the pair of the sire and the maternal grandsire on the sire
// pedigree.  Its phenotypic variance T 1 1 is R + s + s.m + m, the sum of
// a pair (section 9.4); the record variance of a daughter whose sire and
// maternal grandsire are unrelated, R + s + m, is the SE+ line "phen",
// the sire's share of it the line "sire": both against the dense maximum.
TEST(ManualModels, SireAndMaternalGrandsire) {
  const fs::path w = run_case("manual_sire_mgs");
  const std::vector<double> th =
      check_against_dense("manual_sire_mgs", manual_sire_mgs().d, {40, 3, 0.5, 2}, w);
  check_quotes("manual_sire_mgs", w);
  ASSERT_EQ(th.size(), 4u);
  const std::string sum = slurp(w / "SumEstimates.out");
  auto value_after = [&](const std::string& label) {
    const auto at = sum.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    return at == std::string::npos ? std::nan("") : std::strtod(sum.c_str() + at + label.size(), nullptr);
  };
  const double phen = th[0] + th[1] + th[3];
  EXPECT_NEAR(value_after("   5  COVS T 1 1"), phen + th[2], 2e-2 * phen);
  EXPECT_NEAR(value_after("   8  phen"), phen, 2e-2 * phen);
  EXPECT_NEAR(value_after("   1  sire"), th[1] / phen, 2e-2 * th[1] / phen);
}

// 9.19: a bull treated as fixed; the solutions, errors and accuracies
// against the dense model given his value are in pseudofix_test.cpp.
TEST(ManualModels, BullTreatedAsFixed) { check_quotes("manual_pseudofix", run_case("manual_pseudofix")); }

TEST(ManualModels, RandomRegressionWithHeterogeneousResidual) {
  const fs::path w = run_case("manual_rr");
  check_against_dense("manual_rr", manual_rr().d, kRrStart, w);
  check_quotes("manual_rr", w);
}

// The lines "AI ..." of "Iterates" as numbers: iterate, log L, change,
// ..., the likelihood evaluations so far at [9].
std::vector<std::vector<double>> ai_lines(const fs::path& w) {
  std::vector<std::vector<double>> lines;
  std::istringstream in(slurp(w / "Iterates"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("AI ", 0) != 0) continue;
    std::istringstream ls(l.substr(3));
    lines.emplace_back();
    for (double x; ls >> x;) lines.back().push_back(x);
  }
  return lines;
}

// 9.6 with the slope variance of "animal" started at 5e7 (--dare): the
// units of the rows of that start (8192 for the slope) once judged the
// pivots of every later point on its scale, raised a pivot of 67 to
// 335,544 at each restart and left the run "stalled" 17 below the
// maximum.  The run from that start (AI-REML alone, and after EM rounds),
// and runs continued with -c from the point where it stalled (the
// "BestPoint" it wrote), reach the dense maximum; a continuation goes on on the units of its point, the same
// from the far VARIANCE blocks as from the case's own.  The continuation
// keeps the file's pivot of "animal" (no "CHOLESKY" lines for it), its
// first iterate's change is its log L less the file's, and --like1 -c
// gives the file's log L.
TEST(ManualModels, RandomRegressionGoesOnOnTheUnitsOfItsPoint) {
  DenseReml d = manual_rr().d;
  d.maximise(kRrStart);
  const std::string stalled =
      " -6.4211156553838930E+02       8         330\n"
      "  8.2616080929169318E+00  3.2892704099505224E+01\n"
      "  4.3742023238395127E+01 -7.7334017093106802E+00  6.8476097381591543E+01\n"
      "  1.8381995058658806E+01 -3.3599340757493854E+00  6.1418473687404407E-01\n"
      "#form Variance F  1  1\n#form Variance T  1  2\n#form Variance F  1  2\n"
      "#data repeats 4\n#data classes 3 2\n";
  const double stalled_logl = -642.1115655383893;
  const fs::path far = case_copy("manual_rr", "manual-rr-far-slope");
  replace_in(far / "weighings.par", {{"VARIANCE animal 2\n  30  0\n       5\n", "VARIANCE animal 2\n  30  0\n       5e7\n"}});
  const fs::path near = case_copy("manual_rr", "manual-rr-far-point");

  // from the far start, by AI-REML and its fall-back and by AI-REML after
  // EM rounds
  double logl = 0;
  for (const char* args : {"--batch --dare weighings", "--batch --dare --emai weighings"}) {
    SCOPED_TRACE(args);
    fs::remove(far / "Iterates");
    ASSERT_EQ(run_in(far, args), 0) << slurp(far / "stdout.txt");
    best_point(far, logl);
    EXPECT_NEAR(logl, d.logl, 1e-3);
    ASSERT_FALSE(ai_lines(far).empty());
    EXPECT_LE(ai_lines(far).back().at(9), 45) << slurp(far / "Iterates");
  }

  // continued from its stalled point, with either VARIANCE blocks
  std::vector<double> ends;
  for (const fs::path& w : {far, near}) {
    SCOPED_TRACE(w.filename().string());
    std::ofstream(w / "BestPoint") << stalled;
    fs::remove(w / "Iterates");
    ASSERT_EQ(run_in(w, "--batch --dare -c weighings"), 0) << slurp(w / "stdout.txt");
    const std::string screen = slurp(w / "stdout.txt");
    EXPECT_EQ(screen.find("Covariance matrix = \"animal\""), std::string::npos) << screen;
    best_point(w, logl);
    ends.push_back(logl);
    EXPECT_NEAR(logl, d.logl, 1e-3);
    const auto it = ai_lines(w);
    ASSERT_GE(it.size(), 2u);
    EXPECT_NEAR(it[0][1], stalled_logl, 1e-3);
    EXPECT_NEAR(it[1][2], it[1][1] - stalled_logl, 2e-3);
    EXPECT_LE(it.back().at(9), 45) << slurp(w / "Iterates");

    std::ofstream(w / "BestPoint") << stalled;
    ASSERT_EQ(run_in(w, "--batch --dare -c --like1 weighings"), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(rows_of(w / "LogLikeOnly").at(0).at(0), stalled_logl, 1e-9 * std::fabs(stalled_logl));
  }
  EXPECT_NEAR(ends[0], ends[1], 1e-9 * std::fabs(ends[1]));
}

// The residual classes of 9.6 share one flag of log diagonals, which a
// class whose factor diagonal is small sets as the parameters are placed:
// a point whose second class has a variance of 0.1 once kept the first
// class's diagonal plain while the flag read it as a log (its variance of
// 8.26 became 313.75: log L -949.5 for the point's -1886.2).  -c --like1 at such a
// point, written without forms (an earlier version's file) or with those
// EM rounds record (their parameters are covariances), gives dense REML's
// log L there.
TEST(ManualModels, RandomRegressionClassesTakeTheirLogDiagonalsTogether) {
  DenseReml d = manual_rr().d;
  const std::string values =
      " -6.3E+02       8         330\n"
      "  8.2616080929169318E+00  1.0E-01\n"
      "  4.3742023238395127E+01 -7.7334017093106802E+00  6.8476097381591543E+01\n"
      "  1.8381995058658806E+01 -3.3599340757493854E+00  6.1418473687404407E-01\n";
  const fs::path w = case_copy("manual_rr", "manual-rr-class-logs");
  for (const std::string forms :
       {"", "#form Original F  1  1\n#form Original F  1  2\n#form Original F  1  2\n#data repeats 4\n#data classes 3 2\n"}) {
    SCOPED_TRACE(forms);
    std::ofstream(w / "BestPoint") << values << forms;
    ASSERT_EQ(run_in(w, "--batch -c --like1 weighings"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> point = best_point(w, logl);
    ASSERT_TRUE(d.eval(point, nullptr, nullptr));
    EXPECT_NEAR(rows_of(w / "LogLikeOnly").at(0).at(0), d.logl, 1e-8 * std::fabs(d.logl));
    EXPECT_EQ(slurp(w / "stdout.txt").find("changed:"), std::string::npos) << slurp(w / "stdout.txt");
  }
}

// Two records of one trait of an animal at one age: they stop the run,
// and with RRCRPT0 they are independent measurements, each with the
// residual variance of its class (the dense model takes every record's
// residual on its own).
TEST(ManualModels, RandomRegressionWithTwoRecordsAtOneAge) {
  const fs::path w = case_copy("manual_rr", "manual-rr-repeated-ages");
  {
    std::string d;
    std::ifstream in(w / "weighings.dat");
    int k = 0;
    for (std::string l; std::getline(in, l);) {
      d += l + "\n";
      if (++k % 9 != 1) continue;  // the first weighing of some animals, again 1.5 heavier
      std::istringstream ls(l);
      std::string animal, pe, sex, age;
      double weight = 0;
      ls >> animal >> pe >> sex >> age >> weight;
      d += animal + " " + pe + " " + sex + " " + age + " " + std::to_string(weight + 1.5) + "\n";
    }
    in.close();
    std::ofstream(w / "weighings.dat") << d;
  }
  ASSERT_EQ(run_in(w, "--batch weighings"), 1);
  const std::string out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("Residual covariance matrix not of full rank !"), std::string::npos) << out;
  // the first subject is the animal of code 31, and the stop says how to
  // take such records
  EXPECT_NE(out.find("Animal (code)       = 31"), std::string::npos) << out;
  EXPECT_NE(out.find("add the line  RRCRPT0  to the SPECIAL block"), std::string::npos) << out;
  // the simulation cannot draw one residual for two records either: it
  // stops alike, before it takes its seeds
  ASSERT_EQ(run_in(w, "--batch --simul weighings"), 1);
  const std::string sim = slurp(w / "stdout.txt");
  EXPECT_NE(sim.find("Animal (code)       = 31"), std::string::npos) << sim;
  EXPECT_EQ(sim.find("XJVNINITIAL"), std::string::npos) << sim;
  EXPECT_FALSE(fs::exists(w / "RandomSeeds"));
  EXPECT_FALSE(fs::exists(w / "SimData001.dat"));
  EXPECT_FALSE(fs::exists(w / "recoded5.bin"));
  std::ofstream(w / "weighings.par", std::ios::app) << "SPECIAL\n  RRCRPT0\nEND\n";
  ASSERT_EQ(run_in(w, "--batch weighings"), 0) << slurp(w / "stdout.txt");
  DenseReml d = rr_weighings(w, 2, [](double t) { return t <= 180 ? 1 : 2; }, leg).d;
  expect_dense_maximum("manual_rr with RRCRPT0", d, kRrStart, w);
}

// Two traits under RRCRPT0 with two weights and one girth of an animal at
// one age (the first weight of animals 31 and 32 taken twice): their
// residual matrix [[r11, 0, r12], [0, r11, r12], [r12, r12, r22]] needs
// r12^2 < r11 r22 / 2, where the class matrix needs r12^2 < r11 r22 only.
// A start beyond (15 7 5: 49 against 37.5) stops every route before any
// log L, solution or simulated file, naming the animal, the age, its
// records and the range of r12; one inside (15 6 5) has the log L of dense
// REML on V built record by record, on both routes.
// The case of 9.14 in folder FOLDER under RRCRPT0, with the first weight
// of animals 31 and 32 (at 120 days) taken twice, 1.5 heavier.
fs::path mrr_weights_twice(const std::string& folder) {
  const fs::path w = case_copy("manual_mrr", folder);
  std::string d;
  std::set<std::string> twice;
  std::ifstream in(w / "measures.dat");
  for (std::string l; std::getline(in, l);) {
    d += l + "\n";
    std::istringstream ls(l);
    std::string trait, animal, pe, sex, age;
    double y = 0;
    ls >> trait >> animal >> pe >> sex >> age >> y;
    if (trait != "1" || twice.size() == 2 || !twice.insert(animal).second) continue;
    d += "1 " + animal + " " + pe + " " + sex + " " + age + " " + std::to_string(y + 1.5) + "\n";
  }
  in.close();
  std::ofstream(w / "measures.dat") << d;
  std::ofstream(w / "measures.par", std::ios::app) << "SPECIAL\n  RRCRPT0\nEND\n";
  return w;
}

TEST(ManualModels, RandomRegressionOfTwoTraitsWithRecordsAtOneAgeUnderRrcrpt0) {
  const fs::path w = mrr_weights_twice("manual-mrr-rrcrpt0");
  replace_in(w / "measures.par", {{"VARIANCE residual 2 HOM\n  15  2\n", "VARIANCE residual 2 HOM\n  15  7\n"}});
  const std::vector<const char*> written = {"LogLikeOnly", "BestPoint", "FixSolutions.out", "SimData001.dat",
                                            "RandomSeeds", "recoded5.bin"};
  for (const char* args : {"--like1", "", "--blup", "--dense --like1", "--simul"}) {
    SCOPED_TRACE(args);
    for (const char* f : written) fs::remove(w / f);
    ASSERT_EQ(run_in(w, std::string("--batch ") + args + " measures"), 1);
    const std::string out = slurp(w / "stdout.txt");
    for (const char* line : {"do not fit the records of the data (RRCRPT0)", "animal 31 has at age = 120",
                             "2 records of trait 1 (\"weight\"), 1 record of trait 2 (\"girth\")",
                             "r12**2 = 49, not below 37.5",
                             "-> start r12 in VARIANCE residual between -6.12372 and 6.12372"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const char* f : written) EXPECT_FALSE(fs::exists(w / f)) << f;
  }
  replace_in(w / "measures.par", {{"  15  7\n", "  15  6\n"}});
  DenseReml d = manual_mrr(w).d;
  ASSERT_TRUE(d.eval({15, 6, 5, 30, 0, 5, 0, 5, 0, 1, 10, 0, 2, 15, 2, 5}, nullptr, nullptr));
  for (const char* args : {"--batch --like1 measures", "--batch --dense --like1 measures"}) {
    ASSERT_EQ(run_in(w, args), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(rows_of(w / "LogLikeOnly").at(0).at(0), d.logl, 1e-6 * std::fabs(d.logl)) << args;
  }
}

// The same records with the residual in two classes (60 to 180 days and
// 240 to 300), the first started singular (r12 = sqrt(r11 r22): 4 6 9) or
// with a variance of 1e-300, which the record chain takes for zero.  The
// class passes the check of the starting matrices (a zero pivot is raised
// in a factor, taken as it stands in the covariance form), but not the
// records of animal 31 at 120 days: every route stops before any log L,
// naming the animal, the age and the class, by the bound of r12 (by hand:
// r12**2 < 4 * 9 / (2 * 1) = 18) or by the variance.  --like1 and --dense
// --like1 once went on to the report of an invalid start, which wrote
// beyond a matrix of the random effects (signal 6).
TEST(ManualModels, SingularResidualClassUnderRrcrpt0StopsEveryRoute) {
  const fs::path w = mrr_weights_twice("manual-mrr-rrcrpt0-class");
  replace_in(w / "measures.par", {{"VARIANCE residual 2 HOM\n  15  2\n      5\n",
                                   "VARIANCE residual 2 HET 2\n  60 180  R11  R12\n  R22\n  240 300  15  2\n  5\n"}});
  const std::string par = slurp(w / "measures.par");
  struct Start {
    const char* r11;
    const char* r12;
    const char* r22;
    std::vector<const char*> lines;
  };
  const std::vector<Start> starts = {
      {"4", "6", "9",
       {"r12**2 = 36, not below 18", "-> start r12 of residual class 1 in VARIANCE residual between -4.24264 and 4.24264"}},
      {"1e-300", "0", "9",
       {"the residual variance of trait 1 (\"weight\") of residual class 1 is 1e-300, not above the operational zero 1e-08",
        "-> start it in VARIANCE residual"}},
  };
  for (const Start& st : starts) {
    std::string text = par;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"R11", st.r11}, {"R12", st.r12}, {"R22", st.r22}})
      text.replace(text.find(from), from.size(), to);
    std::ofstream(w / "measures.par") << text;
    for (const char* args : {"--like1", "--dense --like1", "", "--aireml"}) {
      SCOPED_TRACE(std::string(st.r11) + " " + st.r12 + " " + st.r22 + " " + args);
      for (const char* f : {"LogLikeOnly", "BestPoint"}) fs::remove(w / f);
      ASSERT_EQ(run_in(w, std::string("--batch ") + args + " measures"), 1);
      const std::string out = slurp(w / "stdout.txt");
      EXPECT_NE(out.find("animal 31 has at age = 120 (residual class 1)"), std::string::npos) << out;
      for (const char* line : st.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
      EXPECT_EQ(out.find("Invalid code returned"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(w / "LogLikeOnly"));
      EXPECT_FALSE(fs::exists(w / "BestPoint"));
    }
  }
}

// A residual class that no record falls in, read from "MEVariances" (a
// third class given to no age) or given as a range (190 to 230, between
// the ages of the data): held at its starting value, the maximum is that
// of the model without it, by AI-REML and by EM rounds before it.  The
// criteria of the cases are worked out by hand from these maxima.
TEST(ManualModels, RandomRegressionWithAnEmptyResidualClass) {
  struct Case {
    const char* name;
    DenseReml d;
    int empty;  // the class without records
  };
  std::vector<Case> cases = {{"rr_empty_ind_class", manual_rr_ind().d, 3}, {"rr_empty_het_range", manual_rr().d, 2}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.d.maximise(kRrStart);
    for (const std::string args : {"--batch weighings", "--batch --emai weighings"}) {
      SCOPED_TRACE(args);
      const fs::path w = case_copy(c.name, std::string("manual-") + c.name);
      ASSERT_EQ(run_in(w, args), 0) << slurp(w / "stdout.txt");
      double logl = 0;
      const std::vector<double> best = best_point(w, logl);
      EXPECT_NEAR(logl, c.d.logl, 2e-3);
      ASSERT_GE(best.size(), 3u);
      EXPECT_NEAR(best[static_cast<std::size_t>(c.empty - 1)], 15.0, 1e-12);
    }
  }
  EXPECT_NEAR(cases[0].d.logl, -692.314873, 1e-5);
  EXPECT_NEAR(cases[1].d.logl, -624.687577, 1e-5);
}

// Residual classes read value by value from "MEVariances".
TEST(ManualModels, RandomRegressionWithResidualClassesFromAFile) {
  const fs::path w = run_case("manual_rr_ind");
  check_against_dense("manual_rr_ind", manual_rr_ind().d, kRrStart, w);
  check_quotes("manual_rr_ind", w);
}

// Basis functions of one's own from "age_USR2.baf".  They span the curves
// of the Legendre polynomials of 9.6, so log L is its maximum.  A
// covariable on user functions: (age - 180)/100 and its square in place of
// the centred powers of age give the estimates of 9.6, and log L moves by
// -log |det T| of that change of the columns of X, log 1e6.
TEST(ManualModels, RandomRegressionOnUserBasisFunctions) {
  const fs::path w = run_case("manual_rr_usr");
  check_against_dense("manual_rr_usr", manual_rr_usr().d, kRrStart, w);
  check_quotes("manual_rr_usr", w);
  DenseReml rr = manual_rr().d;
  const std::vector<double> th = rr.maximise(kRrStart);
  double logl = 0;
  best_point(w, logl);
  EXPECT_NEAR(logl, rr.logl, 1e-3);

  const fs::path c = case_copy("manual_rr", "manual-rr-usr-covariable");
  replace_in(c / "weighings.par", {{"COV age(2)", "COV age(2,USR)"}});
  {
    std::ofstream baf(c / "age_USR2.baf");
    for (int t : {60, 120, 180, 240, 300}) baf << (t - 180) / 100.0 << " " << (t - 180) * (t - 180) / 1e4 << "\n";
  }
  ASSERT_EQ(run_in(c, "--batch weighings"), 0) << slurp(c / "stdout.txt");
  const std::vector<double> best = best_point(c, logl);
  EXPECT_NEAR(logl, rr.logl + 6 * std::log(10.0), 1e-3);
  ASSERT_EQ(best.size(), th.size());
  for (std::size_t k = 0; k < th.size(); ++k) EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, std::fabs(th[k]))) << k;
}

// Two traits: the worked model, and the orders of fit differing between
// the traits (the animal's matrix then of order 2 + 1).
TEST(ManualModels, RandomRegressionOfTwoTraits) {
  const fs::path w = run_case("manual_mrr");
  const std::vector<double> start = {15, 2, 5, 30, 0, 5, 0, 5, 0, 1, 10, 0, 2, 15, 2, 5};
  DenseReml at_start = manual_mrr().d;
  check_against_dense("manual_mrr", at_start, start, w);
  check_quotes("manual_mrr", w);

  const fs::path o = case_copy("manual_mrr", "manual-mrr-orders");
  replace_in(o / "measures.par", {{"  RAN animal(2,LEG) NRM\n", "  RAN animal(2,LEG) NRM 1\n  RAN animal(1,LEG) NRM 2\n"},
                                  {"VARIANCE animal 4\n  30  0   5  0\n       5  0  1\n          10  0\n               2\n",
                                   "VARIANCE animal 3\n  30  0   5\n       5  0\n          10\n"}});
  ASSERT_EQ(run_in(o, "--batch measures"), 0) << slurp(o / "stdout.txt");
  DenseReml d = manual_mrr(o, 1).d;
  expect_dense_maximum("manual_mrr with orders 2 and 1", d, {15, 2, 5, 30, 0, 5, 5, 0, 10, 15, 2, 5}, o);

  // MODEL EQ and both traits on one line (animal pe sex age weight girth,
  // the values of one day): log L at the starting values is the dense one
  // of the model of section 9.14
  const fs::path e = case_copy("manual_mrr", "manual-mrr-one-line");
  std::map<std::pair<int, int>, double> girth;  // (animal, age)
  const Rows recs = rows_of(e / "measures.dat");
  for (const auto& r : recs)
    if (r[0] == 2) girth[{static_cast<int>(r[1]), static_cast<int>(r[4])}] = r[5];
  std::ofstream one(e / "measures.dat", std::ios::trunc);
  for (const auto& r : recs)
    if (r[0] == 1)
      one << r[1] << " " << r[2] << " " << r[3] << " " << r[4] << " " << r[5] << " "
          << girth.at({static_cast<int>(r[1]), static_cast<int>(r[4])}) << "\n";
  one.close();
  replace_in(e / "measures.par", {{"TR1\n  animal\n  pe 70\n  sex 2\n  age 5\n  weight\nTR2\n  animal\n  pe 70\n  sex 2\n  age 5\n",
                                   "  animal\n  pe 70\n  sex 2\n  age 5\n  weight\n"},
                                  {"MODEL\n  SUB animal\n", "MODEL EQ\n"}});
  ASSERT_EQ(run_in(e, "--batch --like1 measures"), 0) << slurp(e / "stdout.txt");
  ASSERT_TRUE(at_start.eval(start, nullptr, nullptr));
  EXPECT_NEAR(rows_of(e / "LogLikeOnly").at(0).at(0), at_start.logl, 1e-6 * std::fabs(at_start.logl));
}

// What "SumEstimates.out" and the screen of a run of two traits under
// random regression say of the residual covariance named (a class's,
// "COVS Z 1 2 1") held at zero from its starting value of 0: 16
// parameters, that one not estimated (-1/2 AIC = log L - 15), named as
// held on the screen and after the residual block, and nowhere else in
// the summary, neither among the parameters nor with a sampling error, nor
// in the old and new values a search lists on the screen.
void expect_held_residual(const fs::path& w, const std::string& name, int nparm, double logl) {
  const std::string est = slurp(w / "SumEstimates.out"), screen = slurp(w / "stdout.txt");
  char head[160];
  std::snprintf(head, sizeof head, " No. of parameters      =%7d\n   ... not estimated    =      1\n", nparm);
  EXPECT_NE(est.find(head), std::string::npos) << est;
  const auto at = est.find(" -1/2 AIC & AICC        =");
  ASSERT_NE(at, std::string::npos) << est;
  EXPECT_NEAR(std::stod(est.substr(at + 26, 18)), logl - (nparm - 1), 2e-3);
  const std::string line = "Residual covariance " + name + " held at zero (not estimated): its starting value is exactly 0";
  EXPECT_NE(screen.find(line), std::string::npos) << screen;
  const auto held = est.find(line);
  ASSERT_NE(held, std::string::npos) << est;
  EXPECT_EQ(est.find(name), held + 20) << est;
  EXPECT_EQ(est.find(name, held + line.size()), std::string::npos) << est;
  // nor in the list of old and new values a search ends with
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);)
    EXPECT_FALSE(l.find(name) != std::string::npos && l.find("Old =") != std::string::npos) << l;
}

// A residual covariance started at 0 in the random regression of two
// traits of 9.14 ("15 0 / 5") is held at zero in every search: AI-REML
// converges at the dense maximum of the model without it, and Powell's
// search, EM and PX-EM rounds and the simplex, each continued from there,
// keep it at 0 and neither count it in p nor list it.  With two classes
// (60-180 and 240-300) each class's start decides for the class: the
// first's covariance, started at 0, is held; the second's, started at 2,
// is estimated, at the dense maximum.
TEST(ManualModels, RandomRegressionOfTwoTraitsHoldsAResidualCovarianceStartedAtZero) {
  DenseReml hom = manual_mrr().d;
  ASSERT_EQ(hom.K.size(), 16u);
  hom.K.erase(hom.K.begin() + 1);
  hom.maximise({15, 5, 30, 0, 5, 0, 5, 0, 1, 10, 0, 2, 15, 2, 5});
  const fs::path w = case_copy("manual_mrr", "manual-mrr-held-residual");
  replace_in(w / "measures.par", {{"VARIANCE residual 2 HOM\n  15  2\n", "VARIANCE residual 2 HOM\n  15  0\n"}});
  ASSERT_EQ(run_in(w, "--batch measures"), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos) << slurp(w / "Iterates");
  double logl = 0;
  std::vector<double> best = best_point(w, logl);
  EXPECT_NEAR(logl, hom.logl, 1e-3);
  ASSERT_EQ(best.size(), 16u);
  EXPECT_EQ(best[1], 0.0);
  ASSERT_FALSE(ai_lines(w).empty());
  EXPECT_LE(ai_lines(w).back().at(9), 25) << slurp(w / "Iterates");
  expect_held_residual(w, "COVS Z 1 2 1", 16, logl);

  const std::string top = slurp(w / "BestPoint");
  for (const char* args : {"--powell", "--emalg5", "--pxem5", "--simplex20"}) {
    SCOPED_TRACE(args);
    std::ofstream(w / "BestPoint") << top;
    ASSERT_EQ(run_in(w, std::string("--batch -c ") + args + " measures"), 0) << slurp(w / "stdout.txt");
    best = best_point(w, logl);
    EXPECT_NEAR(logl, hom.logl, 1e-3);
    ASSERT_EQ(best.size(), 16u);
    EXPECT_EQ(best[1], 0.0);
    expect_held_residual(w, "COVS Z 1 2 1", 16, logl);
  }

  DenseReml het = manual_mrr(case_dir("manual_mrr"), 2, [](double t) { return t <= 180 ? 1 : 2; }).d;
  ASSERT_EQ(het.K.size(), 19u);
  het.K.erase(het.K.begin() + 1);
  const std::vector<double> th = het.maximise({15, 5, 15, 2, 5, 30, 0, 5, 0, 5, 0, 1, 10, 0, 2, 15, 2, 5});
  const fs::path c = case_copy("manual_mrr", "manual-mrr-held-residual-class");
  replace_in(c / "measures.par", {{"VARIANCE residual 2 HOM\n  15  2\n      5\n",
                                   "VARIANCE residual 2 HET 2\n  60 180  15 0 5\n  240 300  15 2 5\n"}});
  ASSERT_EQ(run_in(c, "--batch measures"), 0) << slurp(c / "stdout.txt");
  best = best_point(c, logl);
  EXPECT_NEAR(logl, het.logl, 1e-3);
  ASSERT_EQ(best.size(), 19u);
  EXPECT_EQ(best[1], 0.0);
  EXPECT_NEAR(best[4], th[3], 2e-2 * std::max(1.0, std::fabs(th[3])));
  EXPECT_LE(ai_lines(c).back().at(9), 30) << slurp(c / "Iterates");
  expect_held_residual(c, "COVS Z 1 2 1", 19, logl);
}

// A residual class that holds records of trait 2 only: the worked model of
// two traits with three classes (60-180, 240, 300) and no weight at 240.
// The class's variance of trait 1 keeps its start (15), its covariance is
// held at zero: neither counts in p, is listed, or enters the phenotype
// of trait 1 at 240 in "RanRegVariances.dat".  The maximum is the dense
// one of the model without them, with both traits on a line per record
// and on one line per day (weight missing at 240) alike.
TEST(ManualModels, RandomRegressionWithATraitWithoutRecordsInAResidualClass) {
  auto cls = [](double t) { return t <= 180 ? 1 : t == 240 ? 2 : 3; };
  // the records of the two-line layout without the weights at 240
  const Rows all = rows_of(case_dir("manual_mrr") / "measures.dat");
  Rows recs;
  DenseReml d;
  for (const auto& r : all)
    if (!(r[0] == 1 && r[4] == 240)) recs.push_back(r);
  {
    // the dense model of those records: the fixture reads its folder
    const fs::path f = case_copy("manual_mrr", "manual-mrr-unrecorded-dense");
    std::ofstream out(f / "measures.dat", std::ios::trunc);
    for (const auto& r : recs) out << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << r[4] << " " << r[5] << "\n";
    out.close();
    d = manual_mrr(f, 2, cls).d;
  }
  ASSERT_EQ(d.K.size(), 20u);  // 3 + 1 + 3 residual, 10 animal, 3 pe
  const std::vector<double> th =
      d.maximise({15, 2, 5, 5, 15, 2, 5, 30, 0, 5, 0, 5, 0, 1, 10, 0, 2, 15, 2, 5});
  const std::string het = "VARIANCE residual 2 HET 3\n  60 180  15 2 5\n  240 240  15 2 5\n  300 300  15 2 5\n";

  for (const bool one_line : {false, true}) {
    SCOPED_TRACE(one_line ? "one line per day" : "one line per record");
    const fs::path w = case_copy("manual_mrr", one_line ? "manual-mrr-unrecorded-1" : "manual-mrr-unrecorded-2");
    std::ofstream data(w / "measures.dat", std::ios::trunc);
    if (one_line) {
      std::map<std::pair<int, int>, double> weight;  // (animal, age)
      for (const auto& r : recs)
        if (r[0] == 1) weight[{static_cast<int>(r[1]), static_cast<int>(r[4])}] = r[5];
      for (const auto& r : recs) {
        if (r[0] != 2) continue;
        const auto it = weight.find({static_cast<int>(r[1]), static_cast<int>(r[4])});
        data << r[1] << " " << r[2] << " " << r[3] << " " << r[4] << " " << (it == weight.end() ? -9.0 : it->second) << " "
             << r[5] << "\n";
      }
      replace_in(w / "measures.par",
                 {{"TR1\n  animal\n  pe 70\n  sex 2\n  age 5\n  weight\nTR2\n  animal\n  pe 70\n  sex 2\n  age 5\n",
                   "  animal\n  pe 70\n  sex 2\n  age 5\n  weight\n"},
                  {"MODEL\n  SUB animal\n", "MODEL EQ\n"},
                  {"TRAIT weight 1\n", "TRAIT weight 1 -9\n"}});
    } else {
      for (const auto& r : recs) data << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << r[4] << " " << r[5] << "\n";
    }
    data.close();
    replace_in(w / "measures.par", {{"VARIANCE residual 2 HOM\n  15  2\n      5\n", het}});
    ASSERT_EQ(run_in(w, "--batch measures"), 0) << slurp(w / "stdout.txt");
    const std::string out = slurp(w / "stdout.txt"), est = slurp(w / "SumEstimates.out");
    EXPECT_NE(out.find("Residual class 2 of 3 holds no record of trait 1 (weight)"), std::string::npos) << out;

    // the maximum, the held values apart
    double logl = 0;
    std::vector<double> best = best_point(w, logl);
    EXPECT_NEAR(logl, d.logl, 1e-3);
    ASSERT_EQ(best.size(), 22u);
    EXPECT_NEAR(best[3], 15.0, 1e-12);
    EXPECT_EQ(best[4], 0.0);
    const std::vector<double> held = best;
    best.erase(best.begin() + 3, best.begin() + 5);
    for (std::size_t k = 0; k < th.size(); ++k)
      EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, std::fabs(th[k]))) << "component " << k + 1;

    // p = 20 of 22: -1/2 AIC = log L - 20
    EXPECT_NE(est.find(" No. of parameters      =     22\n   ... not estimated    =      2\n"), std::string::npos) << est;
    const auto at = est.find(" -1/2 AIC & AICC        =");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(est.substr(at + 26, 18)), logl - 20, 2e-3);
    EXPECT_NE(est.find(" No record of trait  1 in this class"), std::string::npos) << est;
    EXPECT_EQ(est.find("COVS Z 1 1 2"), std::string::npos) << est;
    EXPECT_EQ(est.find("COVS Z 1 2 2"), std::string::npos) << est;

    // the phenotype: animal + pe + the class's residual, none for trait 1
    // at 240 (level 4); rows: level, value, then value and error of
    // animal, pe and the phenotype
    std::map<std::pair<int, int>, std::vector<double>> rows;  // (trait, level)
    int trait = 1;
    std::istringstream in(slurp(w / "RanRegVariances.dat"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("Variance components for trait no.", 0) == 0) trait = std::stoi(l.substr(33));
      std::istringstream ls(l);
      std::vector<double> f;
      for (double x; ls >> x;) f.push_back(x);
      if (f.size() == 8) rows[{trait, static_cast<int>(f[0])}] = f;
    }
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ((rows[{1, 4}][6]), 0.0);
    EXPECT_EQ((rows[{1, 4}][7]), 0.0);
    auto phen = [&](int q, int v, double resid) {
      const auto& f = rows[{q, v}];
      EXPECT_NEAR(f[6], f[2] + f[4] + resid, 1e-4 * f[6]) << "trait " << q << " level " << v;
    };
    phen(1, 5, held[6]);
    phen(2, 4, held[5]);
    phen(1, 1, held[0]);
  }
}

// A residual class that holds records of both traits, never of both at
// one age on one animal: the worked model of two traits with three
// classes (60-180, 240, 300), at 240 the weights of the even animals and
// the girths of the odd ones only.  The class's covariance links no
// records: log L does not depend on it (the dense REML has no matrix for
// it), so it is held at zero from the start, named, and neither counted
// in p nor listed; the maximum is the dense one of the model without it,
// with a line per record and a line per day alike.  With one class (HOM)
// and the two traits at alternate ages the covariance is held alike.
TEST(ManualModels, RandomRegressionWithTwoTraitsNeverRecordedAtOneAge) {
  auto cls = [](double t) { return t <= 180 ? 1 : t == 240 ? 2 : 3; };
  const Rows all = rows_of(case_dir("manual_mrr") / "measures.dat");
  Rows recs;  // trait animal pe sex age value
  for (const auto& r : all)
    if (r[4] != 240 || (static_cast<int>(r[1]) % 2 == 0) == (r[0] == 1)) recs.push_back(r);
  auto write_records = [](const fs::path& f, const Rows& rs) {
    std::ofstream out(f, std::ios::trunc);
    for (const auto& r : rs) out << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << r[4] << " " << r[5] << "\n";
  };
  // the dense model of those records, without the matrices of no pair
  DenseReml d;
  {
    const fs::path f = case_copy("manual_mrr", "manual-mrr-unshared-dense");
    write_records(f / "measures.dat", recs);
    d = manual_mrr(f, 2, cls).d;
  }
  ASSERT_EQ(d.K.size(), 22u);  // 3 + 3 + 3 residual, 10 animal, 3 pe
  ASSERT_TRUE(std::all_of(d.K[4].begin(), d.K[4].end(), [](double x) { return x == 0.0; }));
  d.K.erase(d.K.begin() + 4);
  const std::vector<double> th = d.maximise({15, 2, 5, 15, 5, 15, 2, 5, 30, 0, 5, 0, 5, 0, 1, 10, 0, 2, 15, 2, 5});
  const std::string het = "VARIANCE residual 2 HET 3\n  60 180  15 2 5\n  240 240  15 2 5\n  300 300  15 2 5\n";

  for (const bool one_line : {false, true}) {
    SCOPED_TRACE(one_line ? "one line per day" : "one line per record");
    const fs::path w = case_copy("manual_mrr", one_line ? "manual-mrr-unshared-1" : "manual-mrr-unshared-2");
    if (one_line) {
      std::map<std::pair<int, int>, std::pair<double, double>> day;  // (animal, age): weight, girth
      std::map<std::pair<int, int>, std::pair<int, int>> pe_sex;
      for (const auto& r : recs) {
        const std::pair<int, int> k{static_cast<int>(r[1]), static_cast<int>(r[4])};
        auto it = day.emplace(k, std::make_pair(-9.0, -9.0)).first;
        (r[0] == 1 ? it->second.first : it->second.second) = r[5];
        pe_sex[k] = {static_cast<int>(r[2]), static_cast<int>(r[3])};
      }
      std::ofstream data(w / "measures.dat", std::ios::trunc);
      for (const auto& [k, v] : day)
        data << k.first << " " << pe_sex[k].first << " " << pe_sex[k].second << " " << k.second << " " << v.first << " "
             << v.second << "\n";
      data.close();
      replace_in(w / "measures.par",
                 {{"TR1\n  animal\n  pe 70\n  sex 2\n  age 5\n  weight\nTR2\n  animal\n  pe 70\n  sex 2\n  age 5\n",
                   "  animal\n  pe 70\n  sex 2\n  age 5\n  weight\n"},
                  {"MODEL\n  SUB animal\n", "MODEL EQ\n"},
                  {"TRAIT weight 1\n", "TRAIT weight 1 -9\n"},
                  {"TRAIT girth 2\n", "TRAIT girth 2 -9\n"}});
    } else {
      write_records(w / "measures.dat", recs);
    }
    replace_in(w / "measures.par", {{"VARIANCE residual 2 HOM\n  15  2\n      5\n", het}});
    ASSERT_EQ(run_in(w, "--batch measures"), 0) << slurp(w / "stdout.txt");
    const std::string out = slurp(w / "stdout.txt"), est = slurp(w / "SumEstimates.out");
    EXPECT_NE(out.find("Residual class 2 of 3 holds no records of traits 1 (weight) and 2 (girth) at one value of \"age\" on one animal"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("The data carry no information"), std::string::npos) << out;
    // the values of an animal with both traits, class by class
    EXPECT_NE(slurp(w / "BestPoint").find("#data classpairs 174 0 36\n"), std::string::npos);

    // the maximum, the held covariance apart
    double logl = 0;
    std::vector<double> best = best_point(w, logl);
    EXPECT_NEAR(logl, d.logl, 1e-3);
    ASSERT_EQ(best.size(), 22u);
    EXPECT_EQ(best[4], 0.0);
    best.erase(best.begin() + 4);
    for (std::size_t k = 0; k < th.size(); ++k)
      EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, std::fabs(th[k]))) << "component " << k + 1;

    // p = 21 of 22: -1/2 AIC = log L - 21
    EXPECT_NE(est.find(" No. of parameters      =     22\n   ... not estimated    =      1\n"), std::string::npos) << est;
    const auto at = est.find(" -1/2 AIC & AICC        =");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(est.substr(at + 26, 18)), logl - 21, 2e-3);
    EXPECT_NE(est.find(" No records of traits  1 and  2 at one value on one animal in this class"), std::string::npos) << est;
    EXPECT_EQ(est.find("COVS Z 1 2 2"), std::string::npos) << est;
    EXPECT_NE(est.find("COVS Z 1 2 1"), std::string::npos) << est;
  }

  // one class: weights at 60, 180, 300 and girths at 120, 240 of the odd
  // animals, the other way round for the even ones
  Rows alt;
  for (const auto& r : all) {
    const bool first = r[4] == 60 || r[4] == 180 || r[4] == 300;
    if ((static_cast<int>(r[1]) % 2 == 1) == first ? r[0] == 1 : r[0] == 2) alt.push_back(r);
  }
  const fs::path h = case_copy("manual_mrr", "manual-mrr-unshared-hom");
  write_records(h / "measures.dat", alt);
  ASSERT_EQ(run_in(h, "--batch measures"), 0) << slurp(h / "stdout.txt");
  const std::string out = slurp(h / "stdout.txt"), est = slurp(h / "SumEstimates.out");
  EXPECT_NE(out.find("The data hold no records of traits 1 (weight) and 2 (girth) at one value of \"age\""),
            std::string::npos) << out;
  EXPECT_EQ(out.find("The data carry no information"), std::string::npos) << out;
  double logl = 0;
  const std::vector<double> best = best_point(h, logl);
  ASSERT_EQ(best.size(), 16u);
  EXPECT_EQ(best[1], 0.0);
  EXPECT_NE(est.find(" No. of parameters      =     16\n   ... not estimated    =      1\n"), std::string::npos) << est;
  EXPECT_EQ(est.find("COVS Z 1 2 1"), std::string::npos) << est;
}

// Genetic groups: the estimates of the residual, animal and group
// variances are the dense REML maximum; the BLUP of the groups is checked
// against the dense mixed model equations in tests/e2e/gengroups_test.cpp.
TEST(ManualModels, GeneticGroups) {
  const fs::path w = run_case("manual_gengroups");
  check_against_dense("manual_gengroups", manual_gengroups(), {50, 30, 40}, w);
  check_quotes("manual_gengroups", w);
}

// Social effects: the pig's direct genetic effect on its own record and
// its social genetic effect on each recorded pen mate's.
TEST(ManualModels, SocialEffects) {
  const fs::path w = run_case("manual_social");
  check_against_dense("manual_social", social_model("manual_social", false).d, {40, 10, 2}, w);
  check_quotes("manual_social", w);
}

// The BLAS kernels this processor runs, as OPENBLAS_CORETYPE names them
// (none but the default off x86-64).
std::vector<std::string> blas_kernels() {
  std::vector<std::string> k;
#if defined(__x86_64__)
  k = {"Prescott", "Nehalem"};
  if (__builtin_cpu_supports("avx")) k.push_back("Sandybridge");
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) k.push_back("Haswell");
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq"))
    k.push_back("SkylakeX");
#endif
  return k;
}

// The social model's effects have one basis function each, so each
// effect's correlation between the two ages is 1 by construction and its
// sampling error 0.  Its delta-method variance is a rounding residue whose
// sign differs by BLAS kernel: "RanRegCorrels.dat" prints 0.000 under
// every kernel, never "fail".
TEST(ManualModels, SocialCorrelationsOfOneHaveErrorZeroOnEveryKernel) {
  for (const std::string& kernel : blas_kernels()) {
    SCOPED_TRACE(kernel);
    const fs::path w = fs::current_path() / ("manual-social-" + kernel);
    fs::remove_all(w);
    fs::create_directories(w);
    for (const auto& e : fs::directory_iterator(case_dir("manual_social"))) fs::copy(e.path(), w / e.path().filename());
    const std::string cmd = "cd '" + w.string() + "' && OPENBLAS_CORETYPE=" + kernel + " '" + ZELMOR_EXE +
                            "' --batch pigs > stdout.txt 2>&1 < /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
    const std::string text = slurp(w / "RanRegCorrels.dat");
    EXPECT_EQ(text.find("fail"), std::string::npos) << text;
    // level, value, then a correlation and its error for animal, soc
    // and the phenotype
    int rows = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::istringstream ls(l);
      std::vector<std::string> f;
      for (std::string x; ls >> x;) f.push_back(x);
      if (f.size() != 8 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
      ++rows;
      EXPECT_EQ(f[2] + " " + f[3] + " " + f[4] + " " + f[5], "1.000 0.000 1.000 0.000") << l;
    }
    EXPECT_EQ(rows, 6) << text;
  }
}

// A continuation run from "BestPoint" ends at the maximum of the model.
TEST(ManualModels, ContinuationFromBestPoint) {
  const fs::path w = run_case("manual_continue");
  check_against_dense("manual_continue", animal_model("manual_continue").d, kAnimalStart, w);
  check_quotes("manual_continue", w);
}

// BLUP at given variances of the animal model in folder dir against the
// solutions and standard errors of "RnSoln_animal.dat" of folder w: those
// of the dense mixed model, u = s_a A Z'P y with error variance
// s_a A - s_a^2 A Z'P Z A, for every animal of A (the pedigree's and the
// data's); the number of animals checked.
int expect_dense_blup(const fs::path& w, const fs::path& dir) {
  Fixture f = animal_model_in(dir);
  const std::vector<double> th = {70, 30};
  std::vector<double> g;
  Mat ai;
  EXPECT_TRUE(f.d.eval(th, &g, &ai));
  const Rows recs = rows_of(dir / "weights.dat");
  const Relationships rel = relationships(dir / "weights.ped", column(recs, 0));
  const int n = f.d.n, N = rel.N;
  const Mat P = projection_matrix(f.d, th);
  std::vector<int> lev;
  for (const auto& r : recs) lev.push_back(rel.level.at(static_cast<int>(r[0])) - 1);
  auto Aat = [&](int a, int b) { return rel.A[a + static_cast<std::size_t>(b) * N]; };
  int count = 0;
  for (const auto& r : rows_of(w / "RnSoln_animal.dat")) {
    if (r.size() < 5) continue;
    const int id = static_cast<int>(r[1]);
    if (rel.level.count(id) != 1u) {
      ADD_FAILURE() << "animal " << id << " is not in the pedigree or the data";
      continue;
    }
    const int a = rel.level.at(id) - 1;
    double u = 0, q = 0;
    for (int j = 0; j < n; ++j) {
      u += Aat(a, lev[j]) * f.d.Py[j];
      double pz = 0;
      for (int i = 0; i < n; ++i) pz += P[i + static_cast<std::size_t>(j) * n] * Aat(a, lev[i]);
      q += Aat(a, lev[j]) * pz;
    }
    u *= th[1];
    const double se = std::sqrt(th[1] * Aat(a, a) - th[1] * th[1] * q);
    EXPECT_NEAR(r[3], u, 1e-4 * std::max(std::fabs(u), 1.0)) << "animal " << id;
    EXPECT_NEAR(r[4], se, 1e-4 * se) << "animal " << id;
    ++count;
  }
  return count;
}

// Residual variances by class in an ordinary animal model, the manual's
// recipe (section 5.5): each class a trait of its own, the males' and the
// females' weights of section 9.1 in two columns.  No animal has records
// in both, so the residual covariance is held at zero: the dense model has
// the two residual variances and the genetic matrix of the classes, and
// "BestPoint" its maximum with 0 for the held covariance.
TEST(ManualModels, ResidualVariancesByClassAsTraits) {
  const fs::path w = run_case("manual_resclass");
  const fs::path dir = case_dir("manual_resclass");
  const Rows recs = rows_of(dir / "sexes.dat");
  const Relationships rel = relationships(dir / "weights.ped", column(recs, 0));
  Fixture f = two_traits_on_a_line(recs, rel);
  f.d.K.erase(f.d.K.begin() + 1);  // the residual covariance: no animal has both
  std::vector<double> th = f.d.maximise({60, 60, 40, 30, 40});
  th.insert(th.begin() + 1, 0.0);
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  EXPECT_NEAR(logl, f.d.logl, 1e-3);
  ASSERT_EQ(best.size(), th.size());
  EXPECT_EQ(best[1], 0.0);
  for (std::size_t k = 0; k < th.size(); ++k)
    EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, std::fabs(th[k]))) << "component " << k + 1;
  // the two residual variances differ: what one variance would hide
  EXPECT_GT(best[2] / best[0], 2.0);
}

// BLUP at given variances: every animal of the data and the pedigree has
// the dense solution and error.
TEST(ManualModels, BlupAtGivenVariances) {
  const fs::path w = run_case("manual_blup");
  const Rows recs = rows_of(case_dir("manual_blup") / "weights.dat");
  EXPECT_EQ(expect_dense_blup(w, case_dir("manual_blup")), relationships(case_dir("manual_blup") / "weights.ped", column(recs, 0)).N);
  check_quotes("manual_blup", w);
}

// A descendant without records (300, of 198 and 197), in a pedigree that
// the run reduces to the animals linked to the data: --blup --noprune
// leaves it out, as the manual says; a record of its own in a herd of its
// own keeps it, with its parents' average and the error of the dense mixed
// model, while every other animal keeps its solution and error.
TEST(ManualModels, BlupOfADescendantWithoutRecords) {
  const fs::path w = case_copy("manual_blup", "manual-blup-descendant");
  {
    std::ofstream ped(w / "weights.ped", std::ios::app);
    for (int a : {201, 202, 203, 204, 205}) ped << " " << a << "    0    0\n";  // every data animal in the file
    ped << " 300  198  197\n";
  }
  ASSERT_EQ(run_in(w, "--batch --blup --noprune weights"), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "stdout.txt").find("Found redundant animals in pedigree"), std::string::npos);
  const Rows before = rows_of(w / "RnSoln_animal.dat");
  for (const auto& r : before) EXPECT_FALSE(r.size() >= 2 && r[1] == 300.0) << "300 kept";

  std::ofstream(w / "weights.dat", std::ios::app) << " 300  7  1    250.0\n";
  std::string par = slurp(w / "weights.par");
  ASSERT_NE(par.find("herd 6"), std::string::npos);
  par.replace(par.find("herd 6"), 6, "herd 7");
  std::ofstream(w / "weights.par") << par;
  ASSERT_EQ(run_in(w, "--batch --blup weights"), 0) << slurp(w / "stdout.txt");
  std::map<int, std::pair<double, double>> sol;  // identity -> solution, error
  for (const auto& r : rows_of(w / "RnSoln_animal.dat"))
    if (r.size() >= 5) sol[static_cast<int>(r[1])] = {r[3], r[4]};
  std::size_t n = 0;
  for (const auto& r : before) {
    if (r.size() < 5) continue;
    ++n;
    ASSERT_EQ(sol.count(static_cast<int>(r[1])), 1u) << r[1];
    EXPECT_NEAR(sol[static_cast<int>(r[1])].first, r[3], 1e-9 + 1e-6 * std::fabs(r[3])) << r[1];
    EXPECT_NEAR(sol[static_cast<int>(r[1])].second, r[4], 1e-6 * r[4]) << r[1];
  }
  ASSERT_EQ(sol.size(), n + 1);
  ASSERT_EQ(sol.count(300), 1u);
  EXPECT_NEAR(sol[300].first, 0.5 * (sol[198].first + sol[197].first), 1e-5);
  EXPECT_EQ(expect_dense_blup(w, w), static_cast<int>(sol.size()));
}

// The penalised spline of section 5.4: the model quoted runs, its four
// coefficients among the covariables of "FixSolutions.out" and its curve
// file; and each form the manual says stops the run does, with its words
// (without the structure word; a word that is no structure; no word but
// the VARIANCE block of the covariable), while without that block the
// spline is the fixed one of "BSPL": the same coefficients.
TEST(ManualModels, PenalisedSplineOfTheModelBlock) {
  const fs::path w = case_copy("psp_reml", "manual-psp");
  ASSERT_EQ(run_in(w, "--batch psp"), 0) << slurp(w / "stdout.txt");
  check_quotes("psp_reml", w);
  EXPECT_TRUE(fs::exists(w / "Curve_age(4,PSPL).dat"));
  const std::string fix = slurp(w / "FixSolutions.out");
  EXPECT_NE(fix.find("  1  age(4,PSPL)                            4 "), std::string::npos) << fix;

  struct Form {
    std::vector<std::pair<std::string, std::string>> edits;
    int exit;
    std::string shows;
  };
  const std::string no_block = "VARIANCE age 1\n  0.5\n";
  const Form forms[] = {
      {{{"age(4,PSPL) DD2", "age(4,PSPC)"}, {no_block, ""}}, 1, "Invalid covariance structure for penalised splines XXX"},
      {{{"age(4,PSPL) DD2", "age(4,PSPL) DD3"}}, 1, "Invalid covariance structure for penalised splines DD3"},
      {{{"age(4,PSPL) DD2", "age(4,PSPC)"}}, 1, "More covariance matrices than random effects in the model"},
      {{{"age(4,PSPL) DD2", "age(2,PSPL) DD2"}}, 1, "Need at least 3 knots to fit DD2"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.shows);
    const fs::path v = case_copy("psp_reml", "manual-psp-form");
    replace_in(v / "psp.par", f.edits);
    EXPECT_EQ(run_in(v, "--batch --blup psp"), f.exit);
    EXPECT_NE(slurp(v / "stdout.txt").find(f.shows), std::string::npos) << slurp(v / "stdout.txt");
  }
  auto coefficients = [&](const std::string& from, const std::string& to) {
    const fs::path v = case_copy("psp_reml", "manual-psp-" + to.substr(6, 4));
    replace_in(v / "psp.par", {{from, to}, {no_block, ""}});
    EXPECT_EQ(run_in(v, "--batch --blup psp"), 0) << slurp(v / "stdout.txt");
    std::vector<double> b;
    std::istringstream in(slurp(v / "FixSolutions.out"));
    for (std::string l; std::getline(in, l);)
      if (l.find("  age(4,") != std::string::npos) {
        std::istringstream ls(l);  // effect number, name, coefficient, solution
        std::string k, name, j;
        double x = 0;
        ls >> k >> name >> j >> x;
        b.push_back(x);
      }
    return b;
  };
  const std::vector<double> psp = coefficients("age(4,PSPL) DD2", "age(4,PSPL) DD2"),
                            bsp = coefficients("age(4,PSPL) DD2", "age(4,BSPL)");
  ASSERT_EQ(psp.size(), 4u);
  EXPECT_EQ(psp, bsp);
}

// The inversion run of section 9.20: every element of the upper triangle
// of the inverse by cofactors, 1/12 [[5,-4,2],[-4,8,-4],[2,-4,8]], in the
// order the manual states, the log determinant ln 12, and the manual's
// quotes of the input, the screen and the output file.
TEST(ManualModels, InversionRun) {
  const fs::path w = run_case("manual_inv");
  const double want[3][3] = {{5, -4, 2}, {-4, 8, -4}, {2, -4, 8}};
  const Rows got = rows_of(w / "m3.dat.inv");
  ASSERT_EQ(got.size(), 6u) << slurp(w / "m3.dat.inv");
  std::size_t k = 0;
  for (int i = 1; i <= 3; ++i)
    for (int j = i; j <= 3; ++j, ++k) {
      ASSERT_EQ(got[k].size(), 3u);
      EXPECT_EQ(got[k][0], i);
      EXPECT_EQ(got[k][1], j);
      EXPECT_NEAR(got[k][2], want[i - 1][j - 1] / 12, 1e-15);
    }
  const std::string screen = slurp(w / "stdout.txt");
  const auto at = screen.find("Log determinant          =");
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_NEAR(std::stod(screen.substr(at + 26)), std::log(12.0), 1e-8);
  check_quotes("manual_inv", w);
}

// The equations of section 9.21 written by --mmeout against those built
// here from its files: C = [X'X, X'Z; Z'X, Z'Z + A^-1 40/20] / 40 and the
// right-hand sides [X'y; Z'y] / 40 of y centred on its mean, numbered sex
// 1, 2 and then the animals by code; every element of the lower triangle
// that is not 0 stands once, row by row, the diagonal last; the solutions
// are C^-1 of the right-hand sides.  "MMEDump702.dat" holds the same C
// and "MMEDump701.dat" C without A^-1 (6 decimals).  No solution files.
TEST(ManualModels, MixedModelEquationsWrittenOut) {
  const fs::path w = run_case("manual_mmeout");
  const fs::path dir = case_dir("manual_mmeout");
  const Rows recs = rows_of(dir / "mme.dat");  // animal sex y
  const Relationships rel = relationships(dir / "mme.ped", column(recs, 0));
  const int na = rel.N, n = 2 + na;
  const double se2 = 40, sa2 = 20;
  double mean = 0;
  for (const auto& r : recs) mean += r[2] / static_cast<double>(recs.size());

  // build: A^-1, C, the right-hand sides, the solutions
  Mat ainv = rel.A;
  ASSERT_EQ(zl::lapack::dpotrf('L', na, ainv.data(), na), 0);
  ASSERT_EQ(zl::lapack::dpotri('L', na, ainv.data(), na), 0);
  Mat data(static_cast<std::size_t>(n) * n, 0.0), c;  // full
  std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
  auto at = [n](Mat& m, int i, int j) -> double& { return m[(i - 1) + static_cast<std::size_t>(j - 1) * n]; };
  for (const auto& r : recs) {
    const int e[2] = {static_cast<int>(r[1]), 2 + rel.level.at(static_cast<int>(r[0]))};
    for (int a : e) {
      rhs[static_cast<std::size_t>(a - 1)] += (r[2] - mean) / se2;
      for (int b : e) at(data, a, b) += 1 / se2;
    }
  }
  c = data;
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= i; ++j) {
      const double v = ainv[(std::max(i, j) - 1) + static_cast<std::size_t>(std::min(i, j) - 1) * na] / sa2;
      at(c, 2 + i, 2 + j) += v;
      if (i != j) at(c, 2 + j, 2 + i) += v;
    }
  Mat cinv = c;  // its lower triangle
  ASSERT_EQ(zl::lapack::dpotrf('L', n, cinv.data(), n), 0);
  ASSERT_EQ(zl::lapack::dpotri('L', n, cinv.data(), n), 0);
  std::vector<double> sol(static_cast<std::size_t>(n), 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) sol[static_cast<std::size_t>(i - 1)] += at(cinv, std::max(i, j), std::min(i, j)) * rhs[static_cast<std::size_t>(j - 1)];

  // check: the coefficient matrix, line by line (the dense inverse leaves
  // rounding where A^-1 has 0)
  const Rows coef = rows_of(w / "MMECoeffMatrix.dat");
  std::size_t k = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      if (std::fabs(at(c, i, j)) < 1e-12) continue;
      ASSERT_LT(k, coef.size());
      EXPECT_EQ(coef[k][0], i);
      EXPECT_EQ(coef[k][1], j);
      EXPECT_NEAR(coef[k][2], at(c, i, j), 1e-9 * std::fabs(at(c, i, j))) << i << "," << j;
      ++k;
    }
  EXPECT_EQ(k, coef.size());
  // the dumps: 6 decimals
  for (const auto& [file, m] : {std::pair{"MMEDump702.dat", &c}, std::pair{"MMEDump701.dat", &data}}) {
    SCOPED_TRACE(file);
    const Rows dump = rows_of(w / file);
    std::set<std::pair<int, int>> seen;
    for (const auto& r : dump) {
      ASSERT_EQ(r.size(), 3u);
      EXPECT_NEAR(r[2], at(*m, static_cast<int>(r[0]), static_cast<int>(r[1])), 5.1e-7) << r[0] << "," << r[1];
      seen.insert({static_cast<int>(r[0]), static_cast<int>(r[1])});
    }
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) {
        if (std::fabs(at(*m, i, j)) >= 5e-7) {
          EXPECT_EQ(seen.count({i, j}), 1u) << i << "," << j;
        }
      }
  }

  // check: the equations, their codes, right-hand sides and solutions
  std::ifstream eq(w / "MMEEqNos+Solns.dat");
  std::vector<std::string> lines;
  for (std::string l; std::getline(eq, l);) lines.push_back(l);
  ASSERT_EQ(static_cast<int>(lines.size()), n);
  for (int e = 1; e <= n; ++e) {
    const std::string& l = lines[static_cast<std::size_t>(e - 1)];
    ASSERT_GE(l.size(), 92u) << l;
    EXPECT_EQ(std::stoi(l.substr(0, 12)), e);
    EXPECT_EQ(zl::testing_files::trim_blanks(l.substr(14, 12)), "y");
    EXPECT_EQ(zl::testing_files::trim_blanks(l.substr(26, 12)), e <= 2 ? "sex" : "animal");
    const int code = std::stoi(l.substr(39, 14)), runno = std::stoi(l.substr(53, 7));
    EXPECT_EQ(runno, e <= 2 ? e : e - 2);
    EXPECT_EQ(e <= 2 ? code : 2 + rel.level.at(code), e);
    const double r = std::stod(l.substr(60, 16)), x = std::stod(l.substr(76, 16));
    const std::size_t i = static_cast<std::size_t>(e - 1);
    EXPECT_NEAR(r, rhs[i], 5e-7 * std::fabs(rhs[i]) + 1e-12) << l;
    EXPECT_NEAR(x, sol[i], 1e-6 * std::fabs(sol[i]) + 1e-9) << l;
  }
  EXPECT_FALSE(fs::exists(w / "FixSolutions.out"));
  EXPECT_FALSE(fs::exists(w / "RnSoln_animal.dat"));
  EXPECT_FALSE(fs::exists(w / "Residuals.dat"));
  check_quotes("manual_mmeout", w);
}

// The X-linked matrix of the manual's worked pedigree: the manual's X is
// the one its rules give, its X^-1 and ln|X| are X's, and the program's
// predictions (--blup) are those of the mixed model equations built with
// that X, u = s_x X Z'P y with error variance s_x X - s_x^2 X Z'P Z X,
// also with dosage compensation of the males (+SEX2; +SEX-2 scales the
// autosomal matrix too).  The inbreeding column of the X-linked effect
// holds the females' X-linked coefficients.  A parent without a pedigree
// line has no sex and stops the run.
TEST(ManualModels, XLinkedRelationshipMatrix) {
  const fs::path dir = case_dir("manual_xlinked");
  const Rows ped = rows_of(dir / "xlinked.ped"), recs = rows_of(dir / "xlinked.dat");  // animal xanim sex y
  const int N = static_cast<int>(ped.size());
  ASSERT_EQ(N, 6);
  const Mat X = xlinked_by_rules(ped);
  auto x = [&](int i, int j) { return X[i + static_cast<std::size_t>(j) * N]; };
  const Rows mx = manual_matrix("xlinked X"), mi = manual_matrix("xlinked Xinv");
  ASSERT_EQ(mx.size(), 6u);
  ASSERT_EQ(mi.size(), 6u);
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(mx[i].size(), 6u);
    ASSERT_EQ(mi[i].size(), 6u);
    for (int j = 0; j < N; ++j) {
      EXPECT_NEAR(mx[i][j], x(i, j), 1e-12) << "X " << i + 1 << "," << j + 1;
      double e = 0;
      for (int k = 0; k < N; ++k) e += mi[i][k] * x(k, j);
      EXPECT_NEAR(e, i == j ? 1.0 : 0.0, 1e-12) << "Xinv X " << i + 1 << "," << j + 1;
    }
  }
  Mat L = X;
  ASSERT_EQ(zl::lapack::dpotrf('L', N, L.data(), N), 0);
  double logdet = 0;
  for (int i = 0; i < N; ++i) logdet += 2 * std::log(L[i + static_cast<std::size_t>(i) * N]);
  EXPECT_NEAR(logdet, std::log(1.0 / 512), 1e-12);

  // the program's predictions
  const Relationships rel = relationships(dir / "xlinked.ped");
  ASSERT_EQ(rel.N, N);
  const std::vector<double> th = {3.0, 2.0, 1.0};  // residual, animal, xanim
  for (const std::string sex : {"+SEX", "+SEX2", "+SEX-2"}) {
    SCOPED_TRACE(sex);
    const double g = sex == "+SEX" ? 1.0 : 2.0;
    fs::path w;
    if (sex == "+SEX") {
      w = run_case("manual_xlinked");
      check_quotes("manual_xlinked", w);
    } else {
      w = case_copy("manual_xlinked", "manual-xlinked-" + sex.substr(1));
      std::string par = slurp(w / "xlinked.par");
      par.replace(par.find("+SEX"), 4, sex);
      std::ofstream(w / "xlinked.par") << par;
      ASSERT_EQ(run_in(w, "--batch --blup xlinked"), 0) << slurp(w / "stdout.txt");
    }
    const Mat Xg = xlinked_by_rules(ped, g);
    Mat Ag = rel.A;
    if (sex == "+SEX-2")
      for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) Ag[i + static_cast<std::size_t>(j) * N] *= (ped[i][3] == 1 ? g : 1) * (ped[j][3] == 1 ? g : 1);
    Fixture f;
    for (const auto& r : recs) f.add(1, static_cast<int>(r[0]), r[3], {});
    Columns cols;
    cols.add_levels(column(recs, 2));
    set_design(f, cols);
    f.residual(1);
    auto own = [&](int r) { return std::vector<std::pair<int, int>>{{0, f.obs[r].subject - 1}}; };
    f.random(1, Ag, N, own);
    f.random(1, Xg, N, own);
    std::vector<double> grad;
    Mat ai;
    ASSERT_TRUE(f.d.eval(th, &grad, &ai));
    const Mat P = projection_matrix(f.d, th);
    const int n = f.d.n;
    struct Effect {
      const char* file;
      const Mat* S;
      double var;
    };
    for (const Effect& e : {Effect{"RnSoln_animal.dat", &Ag, th[1]}, Effect{"RnSoln_xanim.dat", &Xg, th[2]}}) {
      auto s = [&](int a, int b) { return (*e.S)[a + static_cast<std::size_t>(b) * N]; };
      int count = 0;
      for (const auto& r : rows_of(w / e.file)) {
        ASSERT_GE(r.size(), 7u) << e.file;
        const int a = static_cast<int>(r[1]) - 1;
        double u = 0, q = 0;
        for (int j = 0; j < n; ++j) {
          const int lj = f.obs[j].subject - 1;
          u += s(a, lj) * f.d.Py[j];
          for (int i = 0; i < n; ++i) q += s(a, f.obs[i].subject - 1) * P[i + static_cast<std::size_t>(j) * n] * s(a, lj);
        }
        u *= e.var;
        const double se = std::sqrt(e.var * s(a, a) - e.var * e.var * q);
        EXPECT_NEAR(r[3], u, 1e-5 * std::fabs(u) + 1e-9) << e.file << " animal " << a + 1;
        EXPECT_NEAR(r[4], se, 1e-5 * se) << e.file << " animal " << a + 1;
        // the accuracy relative to the animal's own variance, var s(a, a):
        // the correlation of u with the true value, sqrt(var q / s(a, a))
        EXPECT_NEAR(r[5], std::sqrt(e.var * q / s(a, a)), 6e-4) << e.file << " accuracy of animal " << a + 1;
        if (std::string(e.file) == "RnSoln_xanim.dat") {
          EXPECT_NEAR(r[6], ped[a][3] == 1 ? 0.0 : 100 * (x(a, a) - 1), 5e-4) << "inbreeding of animal " << a + 1;
        }
        ++count;
      }
      EXPECT_EQ(count, N) << e.file;
    }
  }

  // a parent without a pedigree line of its own has no sex; this one has
  // records, so the stop names the effect and the animal of the data
  const fs::path w = case_copy("manual_xlinked", "manual-xlinked-no-line");
  std::string p = slurp(w / "xlinked.ped");
  const std::string sire_line = "   1   0   0   1\n";
  ASSERT_NE(p.find(sire_line), std::string::npos);
  p.erase(p.find(sire_line), sire_line.size());
  std::ofstream(w / "xlinked.ped") << p;
  EXPECT_EQ(run_in(w, "--batch --blup xlinked"), 1);
  EXPECT_NE(slurp(w / "stdout.txt")
                .find("X-linked effect \"xanim\" (SEX): animal 1 of the data has no line in pedigree file \"xlinked.ped\""),
            std::string::npos)
      << slurp(w / "stdout.txt");
}

// Defined with the reading recipes below.
namespace {
bool r_available();
void check_bestpoint(const fs::path& w, const std::vector<int>& orders);
}  // namespace

// Part analyses of three traits on one data line ("MODEL EQ"): the part
// files run, the part of traits 1 and 2 is the bivariate model of section
// 9.3 on the same records (its maximum is that model's dense REML
// maximum), pooling combines the three parts, and the pooled point starts
// the analysis of all three.
TEST(ManualModels, PartAnalysesAndPoolingOnOneDataLine) {
  const fs::path w = run_case("manual_parts");
  auto run = [&](const std::string& args) {
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  for (const std::string part : {"biv_01+02", "biv_01+03", "biv_02+03"}) {
    SCOPED_TRACE(part);
    ASSERT_EQ(run("--batch " + part), 0) << slurp(w / "stdout.txt");
    EXPECT_TRUE(fs::exists(w / ("EstimSubSet" + part.substr(5, 1) + "+" + part.substr(8, 1) + ".dat")));
    if (part != "biv_01+02") continue;
    DenseReml d = bivariate_model().d;
    const std::vector<double> th = d.maximise({35, 3, 6, 15, 2, 3});
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    EXPECT_NEAR(logl, d.logl, 1e-3);
    ASSERT_EQ(best.size(), th.size());
    for (std::size_t k = 0; k < th.size(); ++k)
      EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, std::fabs(th[k]))) << "component " << k + 1;
  }
  ASSERT_EQ(run("--batch --pool growth3"), 0) << slurp(w / "stdout.txt");
  const std::string pooled = slurp(w / "PoolEstimates.out");
  EXPECT_NE(pooled.find("EstimSubSet2+3.dat"), std::string::npos) << pooled;
  ASSERT_TRUE(fs::exists(w / "PoolBestPoint"));
  // the pooled point starts the analysis of all three traits, whose
  // "BestPoint" (matrices of order 3 over two lines) the manual's reader
  // reads
  fs::copy_file(w / "PoolBestPoint", w / "BestPoint", fs::copy_options::overwrite_existing);
  ASSERT_EQ(run("--batch -c growth3"), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "stdout.txt").find("\"BestPoint\" holds the pooled point of part analyses"), std::string::npos);
  EXPECT_EQ(slurp(w / "stdout.txt").find("maximum of log L so far"), std::string::npos);
  EXPECT_NE(slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos);
  check_quotes("manual_parts", w);
  if (r_available()) check_bestpoint(w, {3, 3});
}

// The validation run of section 9.15: for each record of
// "PenBestPoints.dat" (a line of factor, penalised and unpenalised log L,
// scale; then the residual and the group matrix, upper triangles) a line
// of "ValidateLogLike.dat": its number, its factor, the REML log L of the
// validation data at its point, by dense REML here, and the record's two
// log L.  The records are those the series of case penalty_series writes.
TEST(ManualModels, ValidationRunOfAPenalisedSeries) {
  const fs::path w = run_case("manual_valid");

  // dense REML of valid.dat: trait id group one y, the intercept of each
  // trait fixed, the group IDE over its 8 levels
  Fixture f = zl_e2e::validation_model(rows_of(case_dir("manual_valid") / "valid.dat"));

  // each stored point against its line
  const Rows stored = rows_of(case_dir("manual_valid") / "PenBestPoints.dat");
  ASSERT_EQ(stored.size() % 3, 0u);
  const Rows out = rows_of(w / "ValidateLogLike.dat");
  ASSERT_EQ(out.size(), stored.size() / 3);
  std::map<std::pair<int, int>, double> dense;
  for (std::size_t k = 0; k < out.size(); ++k) {
    SCOPED_TRACE(k + 1);
    const auto& head = stored[3 * k];
    std::vector<double> th = stored[3 * k + 1];
    th.insert(th.end(), stored[3 * k + 2].begin(), stored[3 * k + 2].end());
    ASSERT_EQ(th.size(), 6u);
    ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
    std::printf("  record %zu: factor %g, validation log L %.6f\n", k + 1, head[0], f.d.logl);
    ASSERT_EQ(out[k].size(), 5u);
    EXPECT_EQ(out[k][0], static_cast<double>(k + 1));
    EXPECT_EQ(out[k][1], head[0]);
    EXPECT_NEAR(out[k][2], f.d.logl, 5.1e-5);  // four decimals
    EXPECT_NEAR(out[k][3], head[1], 5.1e-5);
    EXPECT_NEAR(out[k][4], head[2], 5.1e-5);
    dense[{static_cast<int>(k) + 1, 3}] = f.d.logl;
  }
  // the case's quoted validation log L are these
  for (const auto& [at, v] : quoted_values("manual_valid", "ValidateLogLike.dat"))
    if (at.second == 3) {
      ASSERT_EQ(dense.count(at), 1u) << at.first;
      EXPECT_NEAR(v, dense[at], 1e-5) << "line " << at.first;
    }
  check_quotes("manual_valid", w);

  // the stored points are those of the series of case penalty_series, to
  // the digits its convergence criterion fixes
  const fs::path s = fs::current_path() / "manual-valid-series";
  ASSERT_EQ(run_case_files("penalty_series", s, "--batch run"), 0) << slurp(s / "stdout.txt");
  const Rows series = rows_of(s / "PenBestPoints.dat");
  ASSERT_EQ(series.size(), stored.size());
  for (std::size_t r = 0; r < series.size(); ++r) {
    ASSERT_EQ(series[r].size(), stored[r].size()) << r;
    for (std::size_t c = 0; c < series[r].size(); ++c)
      EXPECT_NEAR(series[r][c], stored[r][c], 1e-3 * std::max(1.0, std::fabs(stored[r][c]))) << r << " " << c;
  }
}

// A data file with every record split over two lines on purpose gives the
// estimates of its one-line form.
TEST(ManualModels, RecordsSplitOverTwoLinesReadAsOneLine) {
  const fs::path w = run_case("data_split_records");
  const fs::path w1 = run_case("manual_animal");
  double l1 = 0, l2 = 0;
  const std::vector<double> a = best_point(w, l1), b = best_point(w1, l2);
  EXPECT_DOUBLE_EQ(l1, l2);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_DOUBLE_EQ(a[k], b[k]);
}

// Two traits of section 9.3 in a model of fixed effects alone (herd per
// trait), in the two data layouts.  The subject of a record is known from
// a SUB line: then both layouts give the log L of residuals correlated
// within an animal.  Without a SUB line (and no random effect to take the
// subject from) the one-line layout makes each line a subject, the same
// here, where an animal has one line, and one line per trait makes each
// record a subject of its own: uncorrelated residuals.  Each log L at the
// starting values against the dense one of its subjects.
TEST(ManualModels, DataLayoutsAgreeWhereTheSubjectIsKnown) {
  const std::vector<double> start = {35, 3, 6};
  const Rows recs = rows_of(case_dir("manual_bivariate") / "growth.dat");
  // dense: subject = the line, or each record its own
  auto dense = [&](bool line_subjects) {
    Fixture f;
    std::vector<int> herd1, herd2;
    int line = 0, record = 0;
    for (const auto& r : recs) {
      ++line;
      for (int t = 1; t <= 2; ++t) {
        if (r[1 + t] == -9) continue;
        f.add(t, line_subjects ? line : ++record, r[1 + t], {});
        herd1.push_back(t == 1 ? static_cast<int>(r[1]) : 0);
        herd2.push_back(t == 2 ? static_cast<int>(r[1]) : 0);
      }
    }
    Columns x;
    x.add_levels(herd1);
    x.add_levels(herd2);
    set_design(f, x);
    f.residual(2);
    EXPECT_TRUE(f.d.eval(start, nullptr, nullptr));
    return f.d.logl;
  };
  const double by_line = dense(true), by_record = dense(false);
  ASSERT_GT(std::fabs(by_line - by_record), 1.0);

  const std::vector<std::pair<std::string, std::string>> fixed_only = {
      {"PEDIGREE growth.ped\n", ""}, {"  RAN animal NRM\n", ""}, {"VARIANCE animal 2\n  15.0  2.0\n         3.0\n", ""}};
  const fs::path one = case_copy("manual_bivariate", "layout-one-line");
  replace_in(one / "growth.par", fixed_only);
  ASSERT_EQ(run_in(one, "--batch --like1 growth"), 0) << slurp(one / "stdout.txt");
  EXPECT_NEAR(rows_of(one / "LogLikeOnly").at(0).at(0), by_line, 1e-6);

  for (const bool sub : {false, true}) {
    SCOPED_TRACE(sub ? "one line per trait, SUB animal" : "one line per trait, no SUB line");
    const fs::path w = case_copy("manual_bivariate", sub ? "layout-per-trait-sub" : "layout-per-trait");
    std::ofstream data(w / "growth.dat", std::ios::trunc);
    for (const auto& r : recs)
      for (int t = 1; t <= 2; ++t)
        if (r[1 + t] != -9) data << t << " " << r[0] << " " << r[1] << " " << r[1 + t] << "\n";
    data.close();
    auto edits = fixed_only;
    edits.push_back({"  animal\n  herd 5\n  weight\n  fat\n", "TR1\n  animal\n  herd 5\n  weight\nTR2\n  animal\n  herd 5\n  fat\n"});
    edits.push_back({"MODEL EQ\n", sub ? "MODEL\n  SUB animal\n" : "MODEL\n"});
    edits.push_back({"  TRAIT weight 1 -9\n  TRAIT fat 2 -9\n", "  TRAIT weight 1\n  TRAIT fat 2\n"});
    replace_in(w / "growth.par", edits);
    ASSERT_EQ(run_in(w, "--batch --like1 growth"), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(rows_of(w / "LogLikeOnly").at(0).at(0), sub ? by_line : by_record, 1e-6);
  }
}

// "SS residuals" (screen) and "Matrix of SS/CP among residuals" (the
// section of "SumEstimates.out" that a BLUP run leaves there) from the
// residuals of "Residuals.dat" by hand: per subject, each record r with
// each record s up to r of its own, e(r) e(s) added in row max(t, u) and
// column min(t, u) of the traits.  So with repeated records a trait's
// diagonal is the sum of squares plus the products of the pairs of its
// records within a subject, and below the diagonal stand the products of
// all records of the two traits of a subject.  Two traits with repeated
// records, one line per trait and record, sorted by animal and trait as
// "Residuals.dat" is.
TEST(ManualResults, SsCpOfResidualsAddThePairsOfASubject) {
  const fs::path w = case_copy("muv_repeated", "sscp-repeated");
  ASSERT_EQ(run_in(w, "--batch --blup ide"), 0) << slurp(w / "stdout.txt");
  const SsCp c = sscp_by_hand(rows_of(w / "d.dat"), 0, 1, rows_of(w / "Residuals.dat"));
  ASSERT_GT(std::fabs(c.S[0][0] - c.squares[0]), 1.0) << "the pairs within subjects count";

  // the section: the title, then row t with t values
  const auto lines = zl::testing_files::file_lines((w / "SumEstimates.out").string());
  const auto at = std::find(lines.begin(), lines.end(), " Matrix of SS/CP among residuals");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 3);
  for (int t = 0; t < 2; ++t) {
    std::istringstream row(*(at + 1 + t));
    int no = 0;
    ASSERT_TRUE(row >> no);
    EXPECT_EQ(no, t + 1);
    for (int u = 0; u <= t; ++u) {
      double v = 0;
      ASSERT_TRUE(row >> v) << *(at + 1 + t);
      EXPECT_NEAR(v, c.S[t][u], 1e-5 * std::max(1.0, std::fabs(c.S[t][u]))) << t + 1 << " " << u + 1;
    }
  }
  // the screen line: the diagonal
  const std::vector<double> ss = screen_ss(w, 2);
  ASSERT_EQ(ss.size(), 2u);
  for (int t = 0; t < 2; ++t) EXPECT_NEAR(ss[static_cast<std::size_t>(t)], c.S[t][t], 1e-5 * c.S[t][t]);
}

// ---- the manual's reading recipes ----------------------------------------------------

namespace {

// The R code of the manual's block introduced by "<!-- recipe: NAME -->".
std::string manual_recipe(const std::string& name) { return manual_block("recipe", name); }

// The fields of a file's data lines by their fixed columns (start, width;
// trailing blanks trimmed, "" for blank or missing text).
using Fields = std::vector<std::string>;
Fields fixed_fields(const std::string& l, const std::vector<std::pair<std::size_t, std::size_t>>& cols) {
  Fields f;
  for (const auto& [from, width] : cols) {
    f.push_back(zl::testing_files::trim_blanks(l.size() > from ? l.substr(from, width) : ""));
  }
  return f;
}

// "RnSoln_" files: every line after the header, in the columns the header
// names ("" for error, accuracy or inbreeding when it has none); the
// level's identity and inbreeding carried to its further lines.  The
// running number and the code share columns 1-20 (a running number past
// six digits takes the blanks before the code).
std::vector<Fields> rnsoln_fields(const fs::path& f) {
  std::ifstream in(f);
  std::string l;
  std::getline(in, l);  // the header
  std::vector<std::pair<std::size_t, std::size_t>> cols = {{0, 9}, {9, 11}, {20, 3}, {23, 16}};
  std::size_t at = 39;
  for (const auto& [name, width] : {std::pair<const char*, std::size_t>{"St.Error", 16}, {"Accuracy", 8}, {"Inbr %", 8}}) {
    const bool has = l.find(name) != std::string::npos;
    cols.emplace_back(has ? at : std::string::npos, width);
    if (has) at += width;
  }
  std::vector<Fields> out;
  Fields level;
  while (std::getline(in, l)) {
    Fields x = fixed_fields(l, cols);
    if (!x[1].empty()) level = x;
    x[1] = level[1];
    x[6] = level[6];
    out.push_back(x);
  }
  return out;
}

// "SumEstimates.out": the component lines "n  COVS ..." (two blanks after
// the number; the parameter block has three).
std::vector<Fields> covs_fields(const fs::path& f) {
  std::ifstream in(f);
  std::vector<Fields> out;
  for (std::string l; std::getline(in, l);) {
    const auto d = l.find_first_not_of(' ');
    const auto e = d == std::string::npos ? d : l.find_first_not_of("0123456789", d);
    if (e == std::string::npos || e == d || l.compare(e, 7, "  COVS ") != 0) continue;
    Fields x = fixed_fields(l, {{0, 4}, {4, 16}, {20, 15}, {35, 15}, {50, 7}, {57, 10}, {67, 8}});
    if (x[6] == "failed") x[6] = "";
    out.push_back(x);
  }
  return out;
}

// A field as R wrote it (tab-separated, "NA" for missing) against the
// file's own text: the same number, or the same text.
bool same_field(const std::string& r, const std::string& file) {
  if (r == "NA") return file.empty();
  char* end = nullptr;
  const double a = std::strtod(r.c_str(), &end);
  if (*end != '\0' || file.empty()) return r == file;
  const double b = std::stod(file);
  return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
}

// Runs the manual's recipe NAME in R in folder w, followed by code that
// leaves a table in x; the rows R writes of it (tab-separated, "NA" for
// missing), empty after a failure.
std::vector<Fields> run_recipe(const fs::path& w, const std::string& recipe, const std::string& code) {
  const std::string r = manual_recipe(recipe);
  EXPECT_NE(r.find(" <- function"), std::string::npos) << recipe;
  std::ofstream(w / "recipe.R") << r << code
                                << "write.table(x, \"recipe.out\", sep = \"\\t\", quote = FALSE, "
                                   "row.names = FALSE, col.names = FALSE)\n";
  fs::remove(w / "recipe.out");
  const std::string cmd = "cd '" + w.string() + "' && Rscript recipe.R > recipe.log 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << recipe << "\n" << slurp(w / "recipe.log");
  std::vector<Fields> rows;
  std::ifstream got(w / "recipe.out");
  for (std::string l; std::getline(got, l);) {
    Fields f;
    std::istringstream ls(l);
    for (std::string t; std::getline(ls, t, '\t');) f.push_back(t);
    rows.push_back(f);
  }
  return rows;
}

// R's rows against the file's fields, row by row and field by field.
void expect_rows(const std::vector<Fields>& got, const std::vector<Fields>& want, const std::string& file) {
  ASSERT_EQ(got.size(), want.size()) << file;
  for (std::size_t n = 0; n < got.size(); ++n) {
    ASSERT_EQ(got[n].size(), want[n].size()) << file << " row " << n + 1;
    for (std::size_t k = 0; k < got[n].size(); ++k)
      EXPECT_TRUE(same_field(got[n][k], want[n][k]))
          << file << " row " << n + 1 << " column " << k + 1 << ": R " << got[n][k] << ", file " << want[n][k];
  }
}

// Runs the manual's recipe NAME in R as call(file) in folder w, and
// compares its rows with the file's fields.
void check_recipe(const fs::path& w, const std::string& recipe, const std::string& call, const std::string& file,
                  const std::vector<Fields>& want) {
  ASSERT_NE(manual_recipe(recipe).find(call + " <- function"), std::string::npos) << recipe;
  expect_rows(run_recipe(w, recipe, "x <- " + call + "(\"" + file + "\")\n"), want, file);
}

// The words of a line.
Fields words(const std::string& l) {
  Fields f;
  std::istringstream ls(l);
  for (std::string t; ls >> t;) f.push_back(t);
  return f;
}

// The manual's "BestPoint" reader, run by R with the orders of the model's
// matrices, returns log L and every value of the file at full precision in
// the file's order, each matrix symmetric; and each element is the
// component "SumEstimates.out" names by the same row and column.
void check_bestpoint(const fs::path& w, const std::vector<int>& orders) {
  std::string o;
  for (int k : orders) o += (o.empty() ? "" : ", ") + std::to_string(k);
  const std::vector<Fields> got = run_recipe(
      w, "bestpoint",
      "b <- read_bestpoint(\"BestPoint\", c(" + o + "))\n"
      "f <- function(v) sprintf(\"%.17g\", v)\n"
      "x <- data.frame(k = 0, i = 0, j = 0, value = f(b$logL), mirror = f(b$logL))\n"
      "for (k in seq_along(b$matrices)) {\n"
      "  m <- b$matrices[[k]]\n"
      "  for (i in seq_len(nrow(m))) for (j in i:nrow(m))\n"
      "    x <- rbind(x, data.frame(k = k, i = i, j = j, value = f(m[i, j]), mirror = f(m[j, i])))\n"
      "}\n");
  double logl = 0;
  const std::vector<double> v = best_point(w, logl);
  std::vector<Fields> covs;
  for (const Fields& c : covs_fields(w / "SumEstimates.out"))
    if (c[1].rfind("COVS T ", 0) != 0) covs.push_back(c);
  ASSERT_EQ(got.size(), v.size() + 1) << slurp(w / "BestPoint");
  ASSERT_EQ(covs.size(), v.size());
  EXPECT_NEAR(std::stod(got[0][3]), logl, 1e-14 * std::fabs(logl));
  for (std::size_t n = 1; n < got.size(); ++n) {
    const double x = std::stod(got[n][3]), e = std::stod(covs[n - 1][2]);
    const Fields name = words(covs[n - 1][1]);  // COVS X i j [range]
    EXPECT_NEAR(x, v[n - 1], 1e-15 * std::fabs(v[n - 1])) << "value " << n;
    EXPECT_EQ(got[n][4], got[n][3]) << "value " << n;
    EXPECT_EQ(got[n][1] + " " + got[n][2], name[2] + " " + name[3]) << "value " << n << ": " << covs[n - 1][1];
    EXPECT_NEAR(x, e, 1e-5 * std::max(std::fabs(e), 1e-3)) << covs[n - 1][1];
  }
}

// R can run the recipes: without it a test fails under CI (which installs
// it) and is skipped elsewhere.
bool r_available() {
  if (std::system("Rscript --version > /dev/null 2>&1") == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << "Rscript not found: install r-base-core";
  return false;
}

class ManualRecipes : public ::testing::TestWithParam<const char*> {};

}  // namespace

// The recipes of section 7, run by R on the files of each worked model,
// read the numbers the files' fixed columns hold, in the right columns:
// "RnSoln_" files of two traits, of a maternal pair, of random regression
// coefficients, of effects with and without inbreeding, and the component
// lines of "SumEstimates.out" with three indices, "failed" and no ratio;
// and "BestPoint" with matrices of order 1 and 2 and residual ranges.
TEST_P(ManualRecipes, FilesReadIntoTheirColumns) {
  if (!r_available()) GTEST_SKIP() << "Rscript not found";
  const fs::path w = run_case(GetParam());
  int solution_files = 0;
  for (const auto& e : fs::directory_iterator(w)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("RnSoln_", 0) != 0) continue;
    ++solution_files;
    check_recipe(w, "rnsoln", "read_rnsoln", f, rnsoln_fields(e.path()));
  }
  EXPECT_GT(solution_files, 0);
  const std::vector<Fields> covs = covs_fields(w / "SumEstimates.out");
  if (std::string(GetParam()) != "manual_blup") {
    EXPECT_FALSE(covs.empty());
  }
  if (!covs.empty()) check_recipe(w, "covs", "read_covs", "SumEstimates.out", covs);
  // the orders of the matrices in "BestPoint" (the two residual ranges of
  // the random regression as matrices of their own)
  const std::map<std::string, std::vector<int>> orders = {
      {"manual_animal", {1, 1}},       {"manual_repeat", {1, 1, 1}}, {"manual_bivariate", {2, 2}},
      {"manual_maternal", {1, 2, 1}}, {"manual_sire", {1, 1}},      {"manual_rr", {1, 1, 2, 2}},
      {"manual_continue", {1, 1}},     {"manual_rr_ind", {1, 1, 2, 2}}, {"manual_rr_usr", {1, 1, 2, 2}},
      {"manual_mrr", {2, 4, 2}}};
  if (orders.count(GetParam()) != 0u) check_bestpoint(w, orders.at(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(WorkedModels, ManualRecipes,
                         ::testing::Values("manual_animal", "manual_repeat", "manual_bivariate", "manual_maternal",
                                           "manual_sire", "manual_rr", "manual_blup", "manual_continue",
                                           "manual_rr_ind", "manual_rr_usr", "manual_mrr"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(7);
                         });

namespace {

// "RanRegCorrels.dat": per data line the chosen level of its block (the
// number after "level no." of the heading before it), then the line's
// fields ("fail" missing).
std::vector<Fields> rrcorrels_fields(const fs::path& f) {
  std::ifstream in(f);
  std::vector<Fields> out;
  std::string chosen;
  for (std::string l; std::getline(in, l);) {
    const auto at = l.find("level no.");
    if (l.rfind("Correlations", 0) == 0 && at != std::string::npos) chosen = words(l.substr(at + 9))[0];
    const auto d = l.find_first_not_of(' ');
    if (d == std::string::npos || !std::isdigit(static_cast<unsigned char>(l[d]))) continue;
    Fields x = {chosen};
    for (std::string& t : words(l)) x.push_back(t == "fail" ? "" : t);
    out.push_back(x);
  }
  return out;
}

}  // namespace

// The manual's reader of "RanRegCorrels.dat" returns every line of every
// block, whatever the number of levels: for the five ages of section 9.6
// and for ten (the same records with half the animals weighed 30 days
// later), whose blocks are those of the levels the manual names.
TEST(ManualRecipes, RanRegCorrelsEveryLevelOfEveryBlock) {
  if (!r_available()) GTEST_SKIP() << "Rscript not found";
  const fs::path w5 = run_case("manual_rr");
  const fs::path w10 = case_copy("manual_rr", "manual-rr-ten-levels");
  {
    std::string d;
    std::ifstream in(w10 / "weighings.dat");
    for (std::string l; std::getline(in, l);) {  // animal pe sex age weight
      Fields f = words(l);
      if (f.size() != 5u) continue;
      if (std::stoi(f[0]) % 2 == 1) f[3] = std::to_string(std::stoi(f[3]) + 30);
      d += f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + "\n";
    }
    in.close();
    std::ofstream(w10 / "weighings.dat") << d;
    std::string par = slurp(w10 / "weighings.par");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"  age 5\n", "  age 10\n"},
                                   {"  240 300  15\n", "  210 330  15\n"}}) {
      ASSERT_NE(par.find(from), std::string::npos) << from;
      par.replace(par.find(from), from.size(), to);
    }
    std::ofstream(w10 / "weighings.par") << par;
    ASSERT_EQ(run_in(w10, "--batch weighings"), 0) << slurp(w10 / "stdout.txt");
  }
  for (const auto& [w, levels, chosen] :
       {std::tuple{w5, 5, std::set<std::string>{"1", "2", "3", "5"}},
        std::tuple{w10, 10, std::set<std::string>{"1", "2", "5", "7", "10"}}}) {
    SCOPED_TRACE(levels);
    const std::vector<Fields> want = rrcorrels_fields(w / "RanRegCorrels.dat");
    std::map<std::string, int> rows;
    for (const Fields& f : want) ++rows[f[0]];
    EXPECT_EQ(rows.size(), chosen.size());
    for (const auto& [c, n] : rows) {
      EXPECT_EQ(chosen.count(c), 1u) << "block of level " << c;
      EXPECT_EQ(n, levels) << "block of level " << c;
    }
    expect_rows(run_recipe(w, "rrcorrels",
                           "r <- read_rrcorrels(\"RanRegCorrels.dat\")\n"
                           "x <- do.call(rbind, lapply(names(r), function(n) cbind(chosen = n, r[[n]])))\n"),
                want, "RanRegCorrels.dat");
  }
}

// The manual's reader of "QTLSolutions.dat" on the file of two runs of
// four SNPs, one of them with the same count in every subject.
TEST(ManualRecipes, QtlSolutionsOfTwoRuns) {
  if (!r_available()) GTEST_SKIP() << "Rscript not found";
  const fs::path w = run_case("snap_append");
  std::vector<Fields> want;
  std::ifstream in(w / "QTLSolutions.dat");
  for (std::string l; std::getline(in, l);) {
    Fields f = words(l);
    if (f.size() == 8) f = {f[0], f[1], f[2], f[3], f[7]};  // "all counts = k"
    if (f.size() == 4) f.push_back("");
    want.push_back(f);
  }
  EXPECT_EQ(want.size(), 8u);
  check_recipe(w, "qtlsolutions", "read_qtlsolutions", "QTLSolutions.dat", want);
}

namespace {

// Two result files hold the same lines, numbers within a relative 1e-5
// (the two routes round apart), words the same; the closing date line is
// passed over.
void expect_same_numbers(const fs::path& a, const fs::path& b) {
  const auto la = zl::testing_files::file_lines(a.string()), lb = zl::testing_files::file_lines(b.string());
  ASSERT_EQ(la.size(), lb.size()) << a;
  for (std::size_t n = 0; n < la.size(); ++n) {
    if (la[n].find("end of file") != std::string::npos) continue;
    const Fields wa = words(la[n]), wb = words(lb[n]);
    ASSERT_EQ(wa.size(), wb.size()) << a << " line " << n + 1 << ":\n" << la[n] << "\n" << lb[n];
    for (std::size_t k = 0; k < wa.size(); ++k) {
      char *ea = nullptr, *eb = nullptr;
      const double xa = std::strtod(wa[k].c_str(), &ea), xb = std::strtod(wb[k].c_str(), &eb);
      if (*ea != '\0' || *eb != '\0' || wa[k].empty()) {
        EXPECT_EQ(wa[k], wb[k]) << a << " line " << n + 1;
      } else {
        EXPECT_NEAR(xa, xb, 1e-5 * std::max(std::fabs(xb), 1e-3)) << a << " line " << n + 1 << ": " << la[n];
      }
    }
  }
}

}  // namespace

// The direct route (--dense) writes the standard errors and accuracies of
// the solutions from its own inverse, those of the sparse route: a GBLUP
// model (a ".gin" file) and a model with autosomal and X-linked effects,
// each estimated on both routes.  The manual's reader takes each file as
// written: with its error and accuracy columns, and without them (an
// iterative solution), where the inbreeding follows the solution.
TEST(ManualRecipes, DenseRouteWritesTheErrorsOfTheSparseRoute) {
  for (const char* name : {"figures_gin_accuracy", "design_xlinked"}) {
    SCOPED_TRACE(name);
    const fs::path sp = fs::current_path() / "dense-errors-sparse", dn = fs::current_path() / "dense-errors-dense";
    ASSERT_EQ(run_case_files(name, sp, "--batch run"), 0) << slurp(sp / "stdout.txt");
    ASSERT_EQ(run_case_files(name, dn, "--batch --dense run"), 0) << slurp(dn / "stdout.txt");
    EXPECT_NE(slurp(dn / "FixSolutions.out").find("S.Error"), std::string::npos);
    expect_same_numbers(dn / "FixSolutions.out", sp / "FixSolutions.out");
    int files = 0;
    for (const auto& e : fs::directory_iterator(sp)) {
      const std::string f = e.path().filename().string();
      if (f.rfind("RnSoln_", 0) != 0) continue;
      ++files;
      EXPECT_NE(zl::testing_files::file_lines((dn / f).string())[0].find("St.Error   Accuracy"), std::string::npos);
      expect_same_numbers(dn / f, sp / f);
      if (r_available()) check_recipe(dn, "rnsoln", "read_rnsoln", f, rnsoln_fields(dn / f));
    }
    EXPECT_EQ(files, std::string(name) == "design_xlinked" ? 2 : 1);
  }

  // without errors: the inbreeding (25 and 50 % for some X-linked levels)
  // in its own column, not in the error's
  if (!r_available()) GTEST_SKIP() << "Rscript not found";
  const fs::path it = fs::current_path() / "dense-errors-solvit";
  ASSERT_EQ(run_case_files("design_xlinked", it, "--batch --solvit run"), 0) << slurp(it / "stdout.txt");
  const std::vector<Fields> want = rnsoln_fields(it / "RnSoln_xanim.dat");
  int inbred = 0;
  for (const Fields& f : want) {
    EXPECT_EQ(f[4] + f[5], "");
    if (!f[6].empty() && std::stod(f[6]) > 0) ++inbred;
  }
  EXPECT_GT(inbred, 0);
  check_recipe(it, "rnsoln", "read_rnsoln", "RnSoln_xanim.dat", want);
}

// SE+ functions are numbered after the last component of "ListofCovs":
// in the one-trait maternal model the phenotypic block takes the order of
// the pair's matrix (T 1 1, T 1 2, T 2 2 as 6 to 8), so the first SUM line
// is component 9, which later lines may name; 6 is the phenotypic variance.
TEST(ManualModels, SePlusNumbersGoOnAfterTheLastComponent) {
  const fs::path w = case_copy("manual_maternal", "manual-maternal-seplus");
  std::ofstream(w / "wean.par", std::ios::app) << "SE+\nSUM tot 2 3(0.5) 4\nVRA h2 2 6\nVRA h2tot 9 6\nEND\n";
  ASSERT_EQ(run_in(w, "--batch wean"), 0) << slurp(w / "stdout.txt");
  std::vector<Fields> list;
  {
    std::ifstream in(w / "ListofCovs");
    for (std::string l; std::getline(in, l);) list.push_back(words(l));
  }
  ASSERT_EQ(list.size(), 9u);
  const char* names[] = {"T 1 1", "T 1 2", "T 2 2"};
  for (int k = 0; k < 3; ++k) {
    ASSERT_GE(list[5 + k].size(), 5u);
    EXPECT_EQ(list[5 + k][0], std::to_string(6 + k));
    EXPECT_EQ(list[5 + k][2] + " " + list[5 + k][3] + " " + list[5 + k][4], names[k]);
  }
  EXPECT_EQ(list[8], (Fields{"9", "tot"}));
  std::map<int, double> cov;  // component number -> estimate
  for (const Fields& c : covs_fields(w / "SumEstimates.out")) cov[std::stoi(c[0])] = std::stod(c[2]);
  ASSERT_EQ(cov.count(6), 1u);
  EXPECT_EQ(cov.count(7), 0u);  // not printed
  const double tot = cov[2] + 0.5 * cov[3] + cov[4];
  std::map<std::string, double> fn;  // function name -> value
  {
    std::ifstream in(w / "SumEstimates.out");
    for (std::string l; std::getline(in, l);) {
      const Fields f = words(l);
      if (f.size() >= 3 && (f[1] == "tot" || f[1] == "h2" || f[1] == "h2tot")) fn[f[1]] = std::stod(f[2]);
    }
  }
  ASSERT_EQ(fn.size(), 3u) << slurp(w / "SumEstimates.out");
  EXPECT_NEAR(fn["tot"], tot, 1e-5 * std::fabs(tot));
  EXPECT_NEAR(fn["h2"], cov[2] / cov[6], 1e-5);
  EXPECT_NEAR(fn["h2tot"], tot / cov[6], 1e-5);
}

// A pig without a record is no member of its group: the program's model is
// that of the recorded mates only (log L at its estimates, and its
// maximum), not that of every pen mate acting, which the data were
// simulated from.
TEST(SocialModels, MembersWithoutARecordLeaveTheirGroups) {
  const fs::path w = run_case("social_missing_mates");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 3u);
  DenseReml recorded = social_model("social_missing_mates", false).d;
  ASSERT_TRUE(recorded.eval(best, nullptr, nullptr));
  EXPECT_NEAR(recorded.logl, logl, 1e-6 * std::fabs(logl));
  const std::vector<double> th = recorded.maximise({40, 10, 2});
  EXPECT_NEAR(logl, recorded.logl, 1e-3);
  for (std::size_t k = 0; k < th.size(); ++k) EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, th[k])) << k;
  DenseReml every = social_model("social_missing_mates", false, true).d;
  ASSERT_TRUE(every.eval(best, nullptr, nullptr));
  EXPECT_GT(std::fabs(every.logl - logl), 0.1);
}

// With the pen fitted as a fixed effect only direct + social is estimable:
// the AI matrix of the three components is singular with the direction
// (0, 1, -1), and log L is that of one component for the sum.  The program
// reaches that maximum, names the two components it cannot separate, and
// gives them no sampling errors; the residual's error is that of the
// estimable model.
TEST(SocialModels, PenFixedLeavesOnlyTheSumOfDirectAndSocial) {
  const fs::path w = run_case("social_fixed_group");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 3u);
  DenseReml sum = social_model("social_fixed_group", true, false, true).d;
  const std::vector<double> th = sum.maximise({40, 12});
  EXPECT_NEAR(logl, sum.logl, 1e-3);
  EXPECT_NEAR(best[0], th[0], 2e-2 * th[0]);
  EXPECT_NEAR(best[1] + best[2], th[1], 2e-2 * th[1]);
  // the dense AI matrix of the three components at the program's point
  DenseReml three = social_model("social_fixed_group", true).d;
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(three.eval(best, &g, &ai));
  EXPECT_NEAR(three.logl, logl, 1e-6 * std::fabs(logl));
  EXPECT_NEAR(ai[1 + 1 * 3], ai[2 + 2 * 3], 1e-6 * ai[1 + 1 * 3]);
  EXPECT_NEAR(ai[1 + 2 * 3], ai[1 + 1 * 3], 1e-6 * ai[1 + 1 * 3]);
  EXPECT_NEAR(ai[0 + 1 * 3], ai[0 + 2 * 3], 1e-6 * std::fabs(ai[0 + 1 * 3]));
  // the errors of the residual and of the sum (a SUM line of SE+): the
  // inverse of the AI matrix of (residual, sum)
  const double det = ai[0] * ai[1 + 1 * 3] - ai[0 + 1 * 3] * ai[0 + 1 * 3];
  const double se_res = std::sqrt(ai[1 + 1 * 3] / det), se_sum = std::sqrt(ai[0] / det);
  const std::vector<Fields> covs = covs_fields(w / "SumEstimates.out");
  ASSERT_EQ(covs.size(), 3u);
  EXPECT_NEAR(std::stod(covs[0][3]), se_res, 1e-2 * se_res);
  EXPECT_EQ(covs[1][3], "") << covs[1][1];
  EXPECT_EQ(covs[2][3], "") << covs[2][1];
  const std::string est = slurp(w / "SumEstimates.out");
  const auto total = est.find("   4  total         ");
  ASSERT_NE(total, std::string::npos) << est;
  const Fields total_line = words(est.substr(total, est.find('\n', total) - total));
  ASSERT_EQ(total_line.size(), 4u) << est;
  EXPECT_NEAR(std::stod(total_line[2]), best[1] + best[2], 1e-5 * th[1]);
  EXPECT_NEAR(std::stod(total_line[3]), se_sum, 1e-2 * se_sum);
  EXPECT_NE(est.find(" WARNING : the average information matrix is singular: the data cannot\n"), std::string::npos)
      << est;
  EXPECT_NE(est.find("\n           COVS A 1 1 (no.   2)\n           COVS B 1 1 (no.   3)\n"), std::string::npos) << est;
}

// 9.4 with the pair's matrix diagonal (`VARIANCE calf+dam 2 DIA`): the
// covariance of the direct and maternal effects is held at zero, so it has
// no place among the sampling covariances, and the phenotypic variance adds
// the two variances alone.  The run reaches the dense maximum of the model
// without the covariance; the errors of the four components, of the
// phenotypic variance and of the direct heritability are those of the
// inverse of the dense AI matrix at the program's point (the delta method
// for the ratio).  --best --readai gives the same lines from the stored
// point, and a continuation (-c) writes its summary to the end.
TEST(ManualModels, MaternalPairWithDiagonalMatrix) {
  const fs::path w = case_copy("manual_maternal", "manual-maternal-dia");
  replace_in(w / "wean.par", {{"VARIANCE calf+dam 2\n  8.0 -1.0\n       5.0", "VARIANCE calf+dam 2 DIA\n  8.0  5.0"}});
  ASSERT_EQ(run_in(w, "--batch wean"), 0) << slurp(w / "stdout.txt");
  Fixture f = manual_maternal();
  f.d.K.erase(f.d.K.begin() + 2);  // residual, a, m, mpe: the pair's a.m left out
  expect_dense_maximum("manual_maternal with DIA", f.d, {12, 8, 5, 2}, w);

  // the inverse of the dense AI matrix at the point of "BestPoint"
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 4u);
  std::vector<double> g;
  Mat v;
  ASSERT_TRUE(f.d.eval(best, &g, &v));
  ASSERT_EQ(zl::lapack::dpotrf('L', 4, v.data(), 4), 0);
  ASSERT_EQ(zl::lapack::dpotri('L', 4, v.data(), 4), 0);
  auto V = [&](int i, int j) { return v[static_cast<std::size_t>(std::max(i, j) + 4 * std::min(i, j))]; };
  const double t = best[0] + best[1] + best[2] + best[3];
  double vt = 0, vh = 0;
  std::vector<double> dh(4, -best[1] / (t * t));  // d(a / T)
  dh[1] += 1 / t;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      vt += V(i, j);
      vh += dh[i] * dh[j] * V(i, j);
    }

  const std::vector<Fields> covs = covs_fields(w / "SumEstimates.out");
  const char* const names[] = {"COVS Z 1 1", "COVS A 1 1", "COVS A 2 2", "COVS B 1 1", "COVS T 1 1"};
  ASSERT_EQ(covs.size(), 5u) << slurp(w / "SumEstimates.out");
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(covs[k][1], names[k]);
    const double est = k < 4 ? best[k] : t, se = std::sqrt(k < 4 ? V(k, k) : vt);
    EXPECT_NEAR(std::stod(covs[k][2]), est, 1e-5 * est);
    EXPECT_NEAR(std::stod(covs[k][3]), se, 1e-4 * se);
  }
  EXPECT_EQ(covs[1][4], "vrat");
  EXPECT_NEAR(std::stod(covs[1][5]), best[1] / t, 6e-4);
  EXPECT_NEAR(std::stod(covs[1][6]), std::sqrt(vh), 6e-4 + 1e-2 * std::sqrt(vh));

  // the stored point: the same lines, and a continuation from it
  ASSERT_EQ(run_in(w, "--batch --best --readai wean"), 0) << slurp(w / "stdout.txt");
  EXPECT_EQ(covs_fields(w / "BestSoFar.out"), covs);
  ASSERT_EQ(run_in(w, "--batch -c wean"), 0) << slurp(w / "stdout.txt");
  const std::string cont = slurp(w / "SumEstimates.out");
  EXPECT_EQ(covs_fields(w / "SumEstimates.out").size(), 5u) << cont;
  EXPECT_NE(cont.find("======== end of file"), std::string::npos) << cont;
}

// ---- the searches' promises from far starts ----
//
// From the same start a search ends at the maximum within a bound on its
// evaluations (1.2 times those of the main before these rules where that
// converged; for the residual classes, whose run that main ended after 25,
// at 37 the bound is 40: the units of the point keep a variance the
// restart once raised by chance off its edge, and the probe of the claimed
// end finds the last 0.13), and says "converged" only where nothing finds
// a higher point:
//  - section 5.5's residual classes from 30 times their starts, AI-REML:
//    a crawl whose steps doubled while their promise stayed (6 throughout)
//    was let on as speeding up, and the run spent its count of iterates
//    6.6 below the maximum;
//  - 9.2 from 30 times its starts, --emai: AI-REML after the EM rounds
//    took its residual and pe on plain diagonals (the units of its point
//    no longer switched them to logs), its first step flipped the animal
//    diagonal's sign, 27 evaluations where the main before took 16;
//  - 9.1 with both variances 10^6 times the manual's, Powell's search and
//    the simplex: the floors on the start's units held the animal
//    variance at 67.1 (1e-6 times the square of the start's unit), and
//    both said "converged" 0.74 below the maximum;
//  - 9.11 from 30 times its starts, --pxai: the PX-EM rounds came near
//    the maximum (their last round gained 0.28 of 202), yet AI-REML
//    after them took the residual and the social variance on log
//    diagonals, as the start's units judged them, 13 evaluations where
//    plain diagonals on the units of the point took 9.
// The maxima are the dense REML's; the log L written is the dense log L
// at the point written.
namespace {

// The evaluations a run with -v made: the number of its last "***log L" line.
int evaluations_of(const fs::path& w) {
  const std::string screen = slurp(w / "stdout.txt");
  int n = 0;
  for (auto at = screen.find("***log L"); at != std::string::npos; at = screen.find("***log L", at + 1))
    n = std::atoi(screen.substr(at + 8, 6).c_str());
  return n;
}

// The last line of "Iterates" that says how the search ended ("... has
// converged", Powell's "CONVERGENCE : ...", or "... not converged ...").
std::string end_line(const fs::path& w) {
  std::istringstream in(slurp(w / "Iterates"));
  std::string l, last;
  while (std::getline(in, l))
    if (l.find("converged") != std::string::npos || l.find("CONVERGENCE") != std::string::npos) last = l;
  return last;
}

// The line says that the search converged.
bool says_converged(const std::string& end) {
  return end.find("has converged") != std::string::npos || end.find("CONVERGENCE :") != std::string::npos;
}

}  // namespace

TEST(SearchPromises, FarStartsEndAtTheDenseMaximumAtThePreviousCost) {
  // the dense maxima
  const Rows recs = rows_of(case_dir("manual_resclass") / "sexes.dat");
  Fixture classes = two_traits_on_a_line(recs, relationships(case_dir("manual_resclass") / "weights.ped", column(recs, 0)));
  classes.d.K.erase(classes.d.K.begin() + 1);  // the residual covariance, held at zero
  classes.d.maximise({60, 60, 40, 30, 40});
  const double classes_max = classes.d.logl;
  Fixture repeat = manual_repeat();
  repeat.d.maximise({6, 3, 3});
  const double repeat_max = repeat.d.logl;
  Fixture animal = animal_model("manual_animal");
  animal.d.maximise(kAnimalStart);
  const double animal_max = animal.d.logl;
  Fixture social = social_model("manual_social", false);
  social.d.maximise({40, 10, 2});
  const double social_max = social.d.logl;

  const struct {
    const char* name;
    const char* file;
    std::vector<std::pair<std::string, std::string>> edits;
    const char* args;
    double max;
    int most;       // evaluations
    bool classes;   // the held covariance of the residual classes is left out of the dense point
  } rows[] = {
      {"manual_resclass", "sexes.par", {{"  40.0  30.0\n        40.0", "  1200.0  900.0\n        1200.0"},
                                         {"  60.0   0.0\n        60.0", "  1800.0   0.0\n        1800.0"}},
       "--batch --dare -v sexes", classes_max, 40, true},
      {"manual_repeat", "milk.par", {{"  3.0\n", "  90.0\n"}, {"  3.0\n", "  90.0\n"}, {"  6.0", "  180.0"}},
       "--batch --dare --emai -v milk", repeat_max, 19, false},
      {"manual_animal", "weights.par", {{"  40.0\n", "  40.0e6\n"}, {"  60.0\n", "  60.0e6\n"}},
       "--batch --dare --powell -v weights", animal_max, 200, false},
      {"manual_animal", "weights.par", {{"  40.0\n", "  40.0e6\n"}, {"  60.0\n", "  60.0e6\n"}},
       "--batch --dare --simplex -v weights", animal_max, 300, false},
      {"manual_social", "pigs.par", {{"animal 1\n  10\n", "animal 1\n  300\n"}, {"soc 1\n  2\n", "soc 1\n  60\n"},
                                      {"HOM\n  40\n", "HOM\n  1200\n"}},
       "--batch --dare --pxai -v pigs", social_max, 10, false},
  };
  int k = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.args);
    const fs::path w = case_copy(r.name, "search-promises-" + std::to_string(++k));
    replace_in(w / r.file, r.edits);
    ASSERT_EQ(run_in(w, r.args), 0) << slurp(w / "stdout.txt");
    EXPECT_TRUE(says_converged(end_line(w))) << slurp(w / "Iterates");
    double logl = 0;
    std::vector<double> p = best_point(w, logl);
    EXPECT_NEAR(logl, r.max, 2e-3) << slurp(w / "Iterates");
    EXPECT_LE(evaluations_of(w), r.most);
    // the log L written is the dense log L of the point written
    if (r.classes) {
      ASSERT_EQ(p.size(), 6u);
      p.erase(p.begin() + 1);
    }
    const std::string name = r.name;
    Fixture& f = r.classes ? classes : name == "manual_repeat" ? repeat : name == "manual_social" ? social : animal;
    ASSERT_TRUE(f.d.eval(p, nullptr, nullptr));
    EXPECT_NEAR(logl, f.d.logl, 1e-7 * std::fabs(logl));
  }
}

// EM rounds from an animal variance started at 1e-5 of the random
// regression at full rank (tests/cases/aireml_rr_pc_full_rank, the
// covariance scaled to keep the correlation), then AI-REML: the run ended
// "converged" 0.73 below the maximum at an animal correlation of -0.9996,
// whose factor diagonal lay above the floor the probe of a claimed end
// looked below, its sampling error 10^5 times its value.  The probe steps
// every element of a matrix at a correlation that near 1, and the run
// goes on to the maximum of the dense REML the case quotes (-497.449209);
// a continuation with --like1 at the point written evaluates its log L.
TEST(SearchPromises, ConvergedNearACorrelationOfOneIsProbed) {
  for (const char* search : {"--emai", "--pxai"}) {
    SCOPED_TRACE(search);
    const fs::path w = case_copy("aireml_rr_pc_full_rank", std::string("search-promises-pc") + search);
    replace_in(w / "run.par", {{"  4 0.5 3\n", "  1e-5 0.000790569 3\n"}});
    ASSERT_EQ(run_in(w, std::string("--batch -v ") + search + " run"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    best_point(w, logl);
    if (says_converged(end_line(w))) {
      EXPECT_NEAR(logl, -497.449209, 2e-3) << slurp(w / "Iterates");
    }
    EXPECT_GT(logl, -497.449209 - 0.05) << slurp(w / "Iterates");
    EXPECT_LE(evaluations_of(w), 45);
    ASSERT_EQ(run_in(w, "--batch -c --like1 run"), 0) << slurp(w / "stdout.txt");
    const std::string once = slurp(w / "stdout.txt");
    const auto at = once.find("Single log L evaluation:");
    ASSERT_NE(at, std::string::npos) << once;
    EXPECT_NEAR(std::strtod(once.c_str() + at + 24, nullptr), logl, 1e-6 * std::fabs(logl));
  }
}

// Four traits whose genetic matrix ends at a multiple correlation beyond
// 0.995 (tests/cases/cov_residual_held_zero, EM rounds, then AI-REML): the
// probe of the claimed end steps the elements of the nearly fixed row and
// the variances of the rows before it, a variance up only, where nothing
// gains; every element of the matrix both ways took 22 evaluations in
// all, the probe of the diagonal at its floor alone 14.  The run says
// "converged", and --like1 at the point written evaluates its log L.
TEST(SearchPromises, ProbeNearACorrelationOfOneIsCheapWhereNothingGains) {
  const fs::path w = case_copy("cov_residual_held_zero", "search-promises-held-zero");
  ASSERT_EQ(run_in(w, "--batch -v --emai run"), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(end_line(w).find("has converged"), std::string::npos) << slurp(w / "Iterates");
  EXPECT_LE(evaluations_of(w), 19);
  double logl = 0;
  best_point(w, logl);
  ASSERT_EQ(run_in(w, "--batch -c --like1 run"), 0) << slurp(w / "stdout.txt");
  const std::string once = slurp(w / "stdout.txt");
  const auto at = once.find("Single log L evaluation:");
  ASSERT_NE(at, std::string::npos) << once;
  EXPECT_NEAR(std::strtod(once.c_str() + at + 24, nullptr), logl, 1e-6 * std::fabs(logl));
}

// Three EM rounds of section 9.13 (tests/cases/manual_rr_usr), then a
// continuation: AI-REML said "converged" at -624.7696, 0.082 below the
// maximum of the dense REML the case quotes (-624.687577), the permanent
// environment's conditional variance of the slope at 2e-4 of its
// estimate.  The shift of the AI matrix held back the Newton step along
// that variance's log diagonal, whose pivot vanishes with it, and each
// step gained 1e-5 there; the step the shift held back, taken on the
// variance's scale, gains 0.08 at once.  A run that says "converged" ends
// within the criterion of the maximum, and the continuation costs what
// the run from the parameter file does (15 evaluations).
TEST(SearchPromises, ContinuationAfterEmRoundsTakesTheStepTheShiftHeldBack) {
  const fs::path w = case_copy("manual_rr_usr", "search-promises-rr-usr");
  ASSERT_EQ(run_in(w, "--batch --emalg3 weighings"), 0) << slurp(w / "stdout.txt");
  ASSERT_EQ(run_in(w, "--batch -v -c weighings"), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  best_point(w, logl);
  if (says_converged(end_line(w))) {
    EXPECT_NEAR(logl, -624.687577, 5e-4) << slurp(w / "Iterates");
  }
  EXPECT_LE(evaluations_of(w), 20);
}

// Section 9.6 (tests/cases/manual_rr) with the animal's matrix started at
// 0.01 of its values: the simplex ends at its limit with the intercept
// variance at 4e-6 (24.3 at the maximum), and AI-REML going on from there
// (-c) said "converged" 1.69 below the dense maximum: its probe of the
// claimed end stepped the intercept's log diagonal, the covariance growing
// with it, where raising the variance alone gains.  Each run ends within
// its criterion of the maximum or says that it did not converge; the log L
// written is the dense log L at the point written.
TEST(SearchPromises, ContinuationFromAnInterceptVarianceAtItsFloorEndsAtTheMaximum) {
  DenseReml d = manual_rr().d;
  d.maximise(kRrStart);
  const double top = d.logl;
  const fs::path w = case_copy("manual_rr", "search-promises-rr-floor");
  replace_in(w / "weighings.par", {{"VARIANCE animal 2\n  30  0\n       5\n", "VARIANCE animal 2\n  0.3  0\n       0.05\n"}});
  for (const char* args : {"--batch --simplex weighings", "--batch -c weighings"}) {
    SCOPED_TRACE(args);
    ASSERT_EQ(run_in(w, args), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> p = best_point(w, logl);
    EXPECT_LT(logl, top + 1e-7);
    if (says_converged(end_line(w))) {
      EXPECT_NEAR(logl, top, 5e-4) << slurp(w / "Iterates");
    } else {
      EXPECT_NE(end_line(w).find("not converged"), std::string::npos) << slurp(w / "Iterates");
    }
    ASSERT_TRUE(d.eval(p, nullptr, nullptr));
    EXPECT_NEAR(logl, d.logl, 1e-8 * std::fabs(logl));
  }
}
