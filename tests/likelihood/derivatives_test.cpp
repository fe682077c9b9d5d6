// First derivatives and the average information matrix on tiny models
// (one-way with an "IDE" group effect, the six-animal model, a bivariate
// animal model with a missing record, random regressions, the shared
// simulated animal model), each against an independent dense REML:
// -2 log L = log|V| + log|X'V^-1 X| + y'Py with V linear in the covariance
// components, its derivatives by central differences and the average
// information y'P V_k P V_l P y, on every route of the program.  Checks
// that differ only in the model are tables of cases, one test a case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gin_held.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "io/fmt.h"
#include "covariance/residualvars.h"
#include "covariance/transforms.h"
#include "likelihood/derivatives.h"
#include "likelihood/likelihood.h"
#include "maximise/averinfo.h"
#include "mmm/adjacency.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/mmmpeds.h"
#include "mmm/setups.h"
#include "output/apprxaicovs.h"
#include "pedigree/nrmfiles.h"
#include "state/fixparameters.h"
#include "state/geninverse_record.h"
#include "state/model_record.h"
#include "../mmm/mmm_fixture.h"
#include "simulate/animal_model.h"
#include "sparse/backsolve.h"
#include "mmm/factmmm.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/likelihoods.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/maximise.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/weightedanal.h"
#include "dense/xjroutines.h"

namespace zl::testing {

namespace {

// ---- the dense reference -------------------------------------------------------------

using MatRows = std::vector<std::vector<double>>;

MatRows zeros(int r, int c) { return MatRows(static_cast<std::size_t>(r), std::vector<double>(static_cast<std::size_t>(c), 0.0)); }

// Inverse of a symmetric positive definite matrix with its log determinant
// (Gauss-Jordan without pivoting).
MatRows inverse(MatRows a, double& logdet) {
  const int n = static_cast<int>(a.size());
  MatRows b = zeros(n, n);
  for (int i = 0; i < n; ++i) b[i][i] = 1.0;
  logdet = 0.0;
  for (int c = 0; c < n; ++c) {
    const double p = a[c][c];
    logdet += std::log(p);
    for (int j = 0; j < n; ++j) a[c][j] /= p, b[c][j] /= p;
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      if (f == 0.0) continue;
      for (int j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
    }
  }
  return b;
}

MatRows mul(const MatRows& a, const MatRows& b) {
  MatRows c = zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k)
      if (a[i][k] != 0.0)
        for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}

MatRows trans(const MatRows& a) {
  MatRows t = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

// A linear model y = Xb + e with V = sum_k theta_k V_k.
struct DenseModel {
  MatRows x;
  std::vector<double> y;
  std::vector<MatRows> vk;

  MatRows v(const std::vector<double>& th) const {
    const int n = static_cast<int>(y.size());
    MatRows m = zeros(n, n);
    for (std::size_t k = 0; k < vk.size(); ++k)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) m[i][j] += th[k] * vk[k][i][j];
    return m;
  }
  MatRows p(const std::vector<double>& th, double* m2logl = nullptr) const {
    double ldv = 0.0, ldx = 0.0;
    MatRows vi = inverse(v(th), ldv);
    MatRows vix = mul(vi, x);
    MatRows xvx = inverse(mul(trans(x), vix), ldx);
    MatRows p = vi;
    MatRows corr = mul(mul(vix, xvx), trans(vix));
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t j = 0; j < p.size(); ++j) p[i][j] -= corr[i][j];
    if (m2logl) {
      double ypy = 0.0;
      for (std::size_t i = 0; i < y.size(); ++i)
        for (std::size_t j = 0; j < y.size(); ++j) ypy += y[i] * p[i][j] * y[j];
      *m2logl = ldv + ldx + ypy;
    }
    return p;
  }
  double m2logl(const std::vector<double>& th) const {
    double f = 0.0;
    p(th, &f);
    return f;
  }
  // dlogL/dtheta_k by central differences.
  std::vector<double> gradient(const std::vector<double>& th) const {
    std::vector<double> g(th.size());
    for (std::size_t k = 0; k < th.size(); ++k) {
      const double h = 1e-4 * std::max(std::fabs(th[k]), 0.1);
      std::vector<double> a = th, b = th;
      a[k] += h;
      b[k] -= h;
      g[k] = -0.5 * (m2logl(a) - m2logl(b)) / (2.0 * h);
    }
    return g;
  }
  // y'P V_k P V_l P y.
  MatRows average_information(const std::vector<double>& th) const {
    MatRows pm = p(th);
    const std::size_t n = y.size(), np = vk.size();
    std::vector<double> py(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) py[i] += pm[i][j] * y[j];
    std::vector<std::vector<double>> w(np, std::vector<double>(n, 0.0)), pw(np, std::vector<double>(n, 0.0));
    for (std::size_t k = 0; k < np; ++k) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) w[k][i] += vk[k][i][j] * py[j];
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) pw[k][i] += pm[i][j] * w[k][j];
    }
    MatRows ai = zeros(static_cast<int>(np), static_cast<int>(np));
    for (std::size_t k = 0; k < np; ++k)
      for (std::size_t l = 0; l < np; ++l)
        for (std::size_t i = 0; i < n; ++i) ai[k][l] += w[k][i] * pw[l][i];
    return ai;
  }
};

// The numerator relationship matrix by the tabular method: animals 1..n,
// parents before offspring, sire and dam by animal (index 0 unused; 0 an
// unknown parent).
MatRows tabular_nrm(const std::vector<int>& sire, const std::vector<int>& dam) {
  const int n = static_cast<int>(sire.size()) - 1;
  MatRows a = zeros(n + 1, n + 1);
  for (int i = 1; i <= n; ++i) {
    const int s = sire[static_cast<std::size_t>(i)], d = dam[static_cast<std::size_t>(i)];
    for (int j = 1; j < i; ++j) {
      double x = 0.0;
      if (s) x += 0.5 * a[j][s];
      if (d) x += 0.5 * a[j][d];
      a[i][j] = a[j][i] = x;
    }
    a[i][i] = 1.0 + (s && d ? 0.5 * a[s][d] : 0.0);
  }
  return a;
}

// A dense model and its point: the covariance components by parameter, in
// the program's order of the parameters.
struct Reference {
  DenseModel m;
  std::vector<double> th;
};

// ---- the fixtures ------------------------------------------------------------------

// One-way: four groups of three records, a mean, group as "IDE".
const int kGroup[12] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
const double kOneWayY[12] = {10, 12, 14, 8, 9, 13, 15, 17, 16, 11, 10, 12};

std::string oneway_data() {
  std::string s;
  for (int i = 0; i < 12; ++i) s += std::to_string(kGroup[i]) + " " + std::to_string(kOneWayY[i]) + "\n";
  return s;
}
std::string oneway_par(double sa, double se) {
  return "ANALYSIS UNI\nDATA d.dat\n  grp 4\n  y\nEND\nMODEL\n  MEAN y\n  RAN grp IDE\n  TRAIT y\nEND\n"
         "VARIANCE grp 1\n  " +
         std::to_string(sa) + "\nVARIANCE residual 1\n  " + std::to_string(se) + "\n";
}
DenseModel oneway_dense() {
  DenseModel m;
  m.x = zeros(12, 1);
  m.vk = {zeros(12, 12), zeros(12, 12)};
  for (int i = 0; i < 12; ++i) {
    m.x[i][0] = 1.0;
    m.y.push_back(kOneWayY[i]);
    m.vk[0][i][i] = 1.0;
    for (int j = 0; j < 12; ++j)
      if (kGroup[i] == kGroup[j]) m.vk[1][i][j] = 1.0;
  }
  return m;
}

// The six animals of the assembly fixture (sex fixed, animal NRM).
const int kAnimalSex[6] = {1, 2, 1, 2, 1, 2};
const double kAnimalY[6] = {10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
DenseModel animals_dense() {
  auto a = nrm_dense();
  DenseModel m;
  m.x = zeros(6, 2);
  m.vk = {zeros(6, 6), zeros(6, 6)};
  for (int i = 0; i < 6; ++i) {
    m.x[i][kAnimalSex[i] - 1] = 1.0;
    m.y.push_back(kAnimalY[i]);
    m.vk[0][i][i] = 1.0;
    for (int j = 0; j < 6; ++j) m.vk[1][i][j] = a[i + 1][j + 1];
  }
  return m;
}

// Bivariate: the six animals with trait 1 on all and trait 2 on all but
// animal 3; sex fixed within trait.
struct BivRecord {
  int trait, animal, sex;
  double y;
};
const BivRecord kBiv[11] = {{1, 1, 1, 10.1}, {2, 1, 1, 5.2}, {1, 2, 2, 11.3}, {2, 2, 2, 6.9}, {1, 3, 1, 9.7},
                            {1, 4, 2, 12.2}, {2, 4, 2, 7.5}, {1, 5, 1, 10.9}, {2, 5, 1, 4.8}, {1, 6, 2, 11.8},
                            {2, 6, 2, 6.1}};
std::string biv_data() {
  std::string s;
  for (const BivRecord& r : kBiv)
    s += std::to_string(r.trait) + " " + std::to_string(r.animal) + " " + std::to_string(r.sex) + " " +
         std::to_string(r.y) + "\n";
  return s;
}
std::string biv_par(const std::string& g, const std::string& r) {
  return "ANALYSIS MUV 2\nDATA d.dat\nTR1\nanimal\nsex 10\ny1\nTR2\nanimal\nsex 10\ny2\nEND\nPEDIGREE p.ped\n"
         "MODEL\nSUB animal 1 2\nFIX sex 1 2\nRAN animal NRM 1 2\nTR y1 1\nTR y2 2\nEND\nVARIANCE animal 2\n  " +
         g + "\nVARIANCE residual 2\n  " + r + "\n";
}
DenseModel biv_dense() {
  auto a = nrm_dense();
  DenseModel m;
  const int n = 11;
  m.x = zeros(n, 4);
  m.vk.assign(6, zeros(n, n));
  for (int i = 0; i < n; ++i) {
    const BivRecord& ri = kBiv[i];
    m.x[i][2 * (ri.trait - 1) + ri.sex - 1] = 1.0;
    m.y.push_back(ri.y);
    for (int j = 0; j < n; ++j) {
      const BivRecord& rj = kBiv[j];
      // components in the order (1,1), (1,2), (2,2): residual, then animal
      const int c = ri.trait == 1 && rj.trait == 1 ? 0 : (ri.trait == 2 && rj.trait == 2 ? 2 : 1);
      if (ri.animal == rj.animal) m.vk[static_cast<std::size_t>(c)][i][j] = 1.0;
      m.vk[static_cast<std::size_t>(3 + c)][i][j] = a[ri.animal][rj.animal];
    }
  }
  return m;
}

// The six animals with a maternal effect (each record's dam animal 2 or
// 3) correlated with the direct one in one joint matrix: V = sigma2_e I +
// s_aa Za A Za' + s_am (Za A Zm' + Zm A Za') + s_mm Zm A Zm'.
const int kPairDam[6] = {2, 3, 2, 3, 3, 2};
std::string pair_par() {
  return "ANALYSIS UNI\nDATA d.dat\n  animal\n  dam\n  sex 10\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n"
         "  RAN animal NRM\n  RAN dam NRM\n  TRAIT y\nEND\nVARIANCE animal+dam 2\n  1.0 0.2 0.5\n"
         "VARIANCE residual 1\n  2.0\n";
}
std::string pair_data() {
  std::string data;
  for (int i = 0; i < 6; ++i)
    data += std::to_string(i + 1) + " " + std::to_string(kPairDam[i]) + " " + std::to_string(kAnimalSex[i]) + " " +
            fmt::free_item(kAnimalY[i]) + "\n";
  return data;
}
DenseModel pair_dense() {
  const auto a = nrm_dense();
  DenseModel m;
  m.x = zeros(6, 2);
  m.vk.assign(4, zeros(6, 6));
  for (int i = 0; i < 6; ++i) {
    m.x[i][kAnimalSex[i] - 1] = 1.0;
    m.y.push_back(kAnimalY[i]);
    m.vk[0][i][i] = 1.0;
    for (int j = 0; j < 6; ++j) {
      m.vk[1][i][j] = a[i + 1][j + 1];
      m.vk[2][i][j] = a[i + 1][kPairDam[j]] + a[kPairDam[i]][j + 1];
      m.vk[3][i][j] = a[kPairDam[i]][kPairDam[j]];
    }
  }
  return m;
}

// The simulated animal model the benchmarks share, small enough for the
// dense REML: a base generation and 7 generations of 40 animals, a record
// on each of the 280 animals after the base generation, sex and one of 10
// herds fixed, animal with its relationship inverse.
const sim::Scheme& simulated_scheme() {
  static const sim::Scheme s = [] {
    sim::Scheme x;
    x.per_generation = 40;
    x.generations = 7;
    x.herd_years = 10;
    x.herd_years_by_generation = false;
    x.herd_year_sd = 2.0;
    x.sex_effect = {3.0};
    x.genetic = {30.0};
    x.residual = {70.0};
    return x;
  }();
  return s;
}
const sim::Population& simulated() {
  static const sim::Population p = sim::simulate(simulated_scheme());
  return p;
}
std::string simulated_par() {
  return "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  herd 10\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n"
         "  FIX herd\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  30\nVARIANCE residual 1\n  70\n";
}
// A by the tabular method; X of full rank: both sexes, herds 2..10.
DenseModel simulated_dense() {
  const sim::Population& p = simulated();
  const MatRows a = tabular_nrm(p.sire, p.dam);
  const int n = static_cast<int>(p.records.size()), nh = 10;
  DenseModel m;
  m.x = zeros(n, 2 + nh - 1);
  m.vk = {zeros(n, n), zeros(n, n)};
  for (int i = 0; i < n; ++i) {
    const sim::Record& r = p.records[static_cast<std::size_t>(i)];
    m.x[i][r.sex - 1] = 1.0;
    if (r.herd_year > 1) m.x[i][2 + r.herd_year - 2] = 1.0;
    m.y.push_back(r.y);
    m.vk[0][i][i] = 1.0;
    for (int j = 0; j < n; ++j) m.vk[1][i][j] = a[r.animal][p.records[static_cast<std::size_t>(j)].animal];
  }
  return m;
}

// ---- random regressions ----------------------------------------------------------------

// Random regressions on Legendre polynomials of order 2 for animal (with
// its relationship inverse) and pe (identity), residual variances in the
// classes 100-200 and 300 of age: V = sum of theta_k V_k by parameter,
// each V_k built from the parameter's matrix and element.
struct RrRecord {
  int animal, grp, age;
  double y;
};
const RrRecord kRr[] = {{1, 1, 100, 10.1}, {1, 1, 200, 12.3}, {2, 2, 100, 9.4},  {2, 2, 300, 15.2}, {3, 1, 200, 11.0},
                        {3, 1, 300, 14.1}, {4, 2, 100, 10.7}, {4, 2, 200, 12.9}, {5, 1, 100, 9.9},  {5, 1, 300, 14.8},
                        {6, 2, 200, 12.2}, {6, 2, 300, 15.9}, {7, 1, 100, 10.4}, {7, 1, 200, 13.1}, {8, 2, 300, 14.4},
                        {9, 1, 100, 11.2}, {9, 1, 200, 12.6}, {10, 2, 300, 16.0}};
const int kRrSire[11] = {0, 0, 0, 0, 1, 1, 1, 4, 4, 6, 6};
const int kRrDam[11] = {0, 0, 0, 0, 2, 2, 3, 5, 5, 7, 8};

double rr_leg(int n, int age) {
  const double x = -1.0 + 2.0 * (age - 100) / 200.0;
  return n == 0 ? std::sqrt(0.5) : std::sqrt(1.5) * x;
}

std::string rr_par() {
  return "ANALYSIS RR\nDATA d.dat\n  animal\n  pe 10\n  grp 2\n  age 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
         "  RRC age\n  FIX grp\n  RAN animal(2,LEG) NRM\n  RAN pe(2,LEG) IDE\n  TRAIT y\nEND\n"
         "VARIANCE animal 2\n  3 0.5 2\nVARIANCE pe 2\n  2 0.3 1.5\nVARIANCE residual 1 HET 2\n"
         "  100 200 1.0\n  300 300 1.5\n";
}

std::string rr_data() {
  std::string s;
  for (const RrRecord& r : kRr)
    s += std::to_string(r.animal) + " " + std::to_string(r.animal) + " " + std::to_string(r.grp) + " " +
         std::to_string(r.age) + " " + fmt::free_item(r.y) + "\n";
  return s;
}

std::string rr_ped() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += std::to_string(i) + " " + std::to_string(kRrSire[i]) + " " + std::to_string(kRrDam[i]) + "\n";
  return s;
}

// The relationship matrix of the ten animals.
MatRows rr_nrm() {
  return tabular_nrm(std::vector<int>(std::begin(kRrSire), std::end(kRrSire)),
                     std::vector<int>(std::begin(kRrDam), std::end(kRrDam)));
}

// The weight of record i of the random-regression records, in the
// weighted variants.
double rr_weight(int i) { return 0.5 + 0.25 * (i % 5); }

// The dense model of the random-regression records without its V: X of
// the groups (each row times the record's weight under design weights)
// and y.
DenseModel rr_records_model(bool design_weights = false) {
  DenseModel m;
  m.x = zeros(18, 2);
  for (int i = 0; i < 18; ++i) {
    m.x[i][kRr[i].grp - 1] = design_weights ? rr_weight(i) : 1.0;
    m.y.push_back(kRr[i].y);
  }
  return m;
}

// The random regression's starting covariances, parameter by parameter.
std::vector<double> rr_start() {
  const double ka[2][2] = {{3, 0.5}, {0.5, 2}}, kp[2][2] = {{2, 0.3}, {0.3, 1.5}}, res[2] = {1.0, 1.5};
  std::vector<double> th;
  for (int k = 1; k <= estimates.nparm; ++k) {
    const int mat = estimates.iparnos(1, k), r = estimates.iparnos(2, k) - 1, c = estimates.iparnos(3, k) - 1;
    th.push_back(mat == 0 ? res[estimates.iparnos(4, k) - 1]
                          : (fmt::trim(model.krandom(mat)) == "animal" ? ka[r][c] : kp[r][c]));
  }
  return th;
}

// One covariance component of the random-regression model: matrix (0 the
// residual, 1 animal, 2 pe), row, column and residual class.
struct RrComponent {
  int mat, r, c, step;
};

// The dense model with one V_k per listed component.
DenseModel rr_dense_of(const std::vector<RrComponent>& comps) {
  const MatRows a = rr_nrm();
  const int n = 18;
  DenseModel m = rr_records_model();
  for (const RrComponent& comp : comps) {
    MatRows v = zeros(n, n);
    const int mat = comp.mat, r = comp.r, c = comp.c, step = comp.step;
    const bool animal = mat == 1;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const RrRecord &ri = kRr[i], &rj = kRr[j];
        if (mat == 0) {
          if (i == j && (ri.age == 300 ? 2 : 1) == step) v[i][j] = 1.0;
          continue;
        }
        const double rel = animal ? a[ri.animal][rj.animal] : (ri.animal == rj.animal ? 1.0 : 0.0);
        double f = rr_leg(r - 1, ri.age) * rr_leg(c - 1, rj.age);
        if (r != c) f += rr_leg(c - 1, ri.age) * rr_leg(r - 1, rj.age);
        v[i][j] = rel * f;
      }
    m.vk.push_back(v);
  }
  return m;
}

// The dense model, parameter by parameter as the program numbers them.
DenseModel rr_dense() {
  std::vector<RrComponent> comps;
  for (int k = 1; k <= estimates.nparm; ++k) {
    const int mat = estimates.iparnos(1, k);
    EXPECT_TRUE(mat == 0 || fmt::trim(model.krandom(mat)) == (mat == 1 ? "animal" : "pe"));
    comps.push_back({mat, estimates.iparnos(2, k), estimates.iparnos(3, k), std::max(estimates.iparnos(4, k), 1)});
  }
  return rr_dense_of(comps);
}

// The same records with a maternal effect: animal and dam on Legendre
// polynomials of order 2 in one joint matrix of order 4 (animal's two
// coefficients first), pe as before.  Each record's dam is its animal's dam
// in the pedigree, or animal 2 for the founders.
int rr_dam(int animal) { return kRrDam[animal] > 0 ? kRrDam[animal] : 2; }

std::string rr_pair_par() {
  return "ANALYSIS RR\nDATA d.dat\n  animal\n  dam 10\n  pe 10\n  grp 2\n  age 3\n  y\nEND\nPEDIGREE p.ped\n"
         "MODEL\n  RRC age\n  FIX grp\n  RAN animal(2,LEG) NRM\n  RAN dam(2,LEG) NRM\n  RAN pe(2,LEG) IDE\n"
         "  TRAIT y\nEND\nVARIANCE animal+dam 4\n  3 0.5 0.4 0.1 2 0.2 0.3 1.5 0.2 1\nVARIANCE pe 2\n"
         "  2 0.3 1.5\nVARIANCE residual 1 HET 2\n  100 200 1.0\n  300 300 1.5\n";
}

std::string rr_pair_data() {
  std::string s;
  for (const RrRecord& r : kRr)
    s += std::to_string(r.animal) + " " + std::to_string(rr_dam(r.animal)) + " " + std::to_string(r.animal) + " " +
         std::to_string(r.grp) + " " + std::to_string(r.age) + " " + fmt::free_item(r.y) + "\n";
  return s;
}

// The dense model of the pair, parameter by parameter as the program
// numbers them: element (r, c) of the joint matrix puts coefficient
// (r-1) mod 2 of the animal (r <= 2) or of the dam (r > 2) against
// coefficient (c-1) mod 2 of the other.
DenseModel rr_pair_dense() {
  const MatRows a = rr_nrm();
  const int n = 18;
  DenseModel m = rr_records_model();
  auto level = [](int row, const RrRecord& rec) { return row <= 2 ? rec.animal : rr_dam(rec.animal); };
  for (int k = 1; k <= estimates.nparm; ++k) {
    MatRows v = zeros(n, n);
    const int mat = estimates.iparnos(1, k), r = estimates.iparnos(2, k), c = estimates.iparnos(3, k);
    const int step = std::max(estimates.iparnos(4, k), 1);
    const bool pair = mat > 0 && model.kkfit(mat) == 4;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const RrRecord &ri = kRr[i], &rj = kRr[j];
        if (mat == 0) {
          if (i == j && (ri.age == 300 ? 2 : 1) == step) v[i][j] = 1.0;
          continue;
        }
        auto rel = [&](int rr, int cc) {
          return pair ? a[level(rr, ri)][level(cc, rj)] : (ri.animal == rj.animal ? 1.0 : 0.0);
        };
        double f = rel(r, c) * rr_leg((r - 1) % 2, ri.age) * rr_leg((c - 1) % 2, rj.age);
        if (r != c) f += rel(c, r) * rr_leg((c - 1) % 2, ri.age) * rr_leg((r - 1) % 2, rj.age);
        v[i][j] = f;
      }
    m.vk.push_back(v);
  }
  return m;
}

// The pair's starting covariances by parameter.
std::vector<double> rr_pair_start() {
  const double kg[4][4] = {{3, 0.5, 0.4, 0.1}, {0.5, 2, 0.2, 0.3}, {0.4, 0.2, 1.5, 0.2}, {0.1, 0.3, 0.2, 1}};
  const double kp[2][2] = {{2, 0.3}, {0.3, 1.5}}, res[2] = {1.0, 1.5};
  std::vector<double> th;
  for (int k = 1; k <= estimates.nparm; ++k) {
    const int mat = estimates.iparnos(1, k), r = estimates.iparnos(2, k) - 1, c = estimates.iparnos(3, k) - 1;
    th.push_back(mat == 0 ? res[estimates.iparnos(4, k) - 1] : (model.kkfit(mat) == 4 ? kg[r][c] : kp[r][c]));
  }
  return th;
}

// The random-regression records with a social effect: the animals share
// pens across the fixed groups (animal 10 alone in the fourth), every
// record is influenced by the "soc" random regression of each of its pen
// mates, scaled by the dilution factor of its pen's size.
int rr_soc_group(const RrRecord& r) { return r.animal == 10 ? 4 : r.animal % 3 + 1; }

std::string rr_soc_par(const std::string& social) {
  return "ANALYSIS RR\nDATA d.dat\n  animal\n  soc 10\n  grp 2\n  pen 4\n  age 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
         "  RRC age\n  FIX grp\n  EXT pen\n  RAN animal(2,LEG) NRM\n  RAN soc(2,LEG) NRM\n  TRAIT y\nEND\n"
         "VARIANCE animal 2\n  3 0.5 2\nVARIANCE soc 2\n  1 0.2 0.8\nVARIANCE residual 1 HET 2\n"
         "  100 200 1.0\n  300 300 1.5\nSPECIAL\n  " + social + "\nEND\n";
}

std::string rr_soc_data() {
  std::string s;
  for (const RrRecord& r : kRr)
    s += std::to_string(r.animal) + " " + std::to_string(r.animal) + " " + std::to_string(r.grp) + " " +
         std::to_string(rr_soc_group(r)) + " " + std::to_string(r.age) + " " + fmt::free_item(r.y) + "\n";
  return s;
}

// V by parameter: a social element (r, c) couples records i and j through
// every pair of their mates m, m' by A(m, m') f_i f_j phi_r(i) phi_c(j).
DenseModel rr_soc_dense(const std::function<double(int)>& dilution) {
  const MatRows a = rr_nrm();
  const int n = 18;
  std::vector<std::vector<int>> members(5);
  for (const RrRecord& r : kRr) {
    std::vector<int>& g = members[static_cast<std::size_t>(rr_soc_group(r))];
    if (std::find(g.begin(), g.end(), r.animal) == g.end()) g.push_back(r.animal);
  }
  auto mates = [&](const RrRecord& r) {
    std::vector<int> m;
    for (int x : members[static_cast<std::size_t>(rr_soc_group(r))])
      if (x != r.animal) m.push_back(x);
    return m;
  };
  auto fac = [&](const RrRecord& r) {
    return dilution(static_cast<int>(members[static_cast<std::size_t>(rr_soc_group(r))].size()));
  };
  DenseModel m = rr_records_model();
  for (int k = 1; k <= estimates.nparm; ++k) {
    MatRows v = zeros(n, n);
    const int mat = estimates.iparnos(1, k), r = estimates.iparnos(2, k), c = estimates.iparnos(3, k);
    const int step = std::max(estimates.iparnos(4, k), 1);
    const bool soc = mat > 0 && fmt::trim(model.krandom(mat)) == "soc";
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const RrRecord &ri = kRr[i], &rj = kRr[j];
        if (mat == 0) {
          if (i == j && (ri.age == 300 ? 2 : 1) == step) v[i][j] = 1.0;
          continue;
        }
        double rel = 0.0;
        if (!soc) {
          rel = a[ri.animal][rj.animal];
        } else {
          const std::vector<int> mi = mates(ri), mj = mates(rj);
          for (int x : mi)
            for (int z : mj) rel += a[x][z];
          if (!mi.empty() && !mj.empty()) rel *= fac(ri) * fac(rj);
        }
        double f = rr_leg(r - 1, ri.age) * rr_leg(c - 1, rj.age);
        if (r != c) f += rr_leg(c - 1, ri.age) * rr_leg(r - 1, rj.age);
        v[i][j] = rel * f;
      }
    m.vk.push_back(v);
  }
  return m;
}

std::vector<double> rr_soc_start() {
  const double ka[2][2] = {{3, 0.5}, {0.5, 2}}, ks[2][2] = {{1, 0.2}, {0.2, 0.8}}, res[2] = {1.0, 1.5};
  std::vector<double> th;
  for (int k = 1; k <= estimates.nparm; ++k) {
    const int mat = estimates.iparnos(1, k), r = estimates.iparnos(2, k) - 1, c = estimates.iparnos(3, k) - 1;
    th.push_back(mat == 0 ? res[estimates.iparnos(4, k) - 1]
                          : (fmt::trim(model.krandom(mat)) == "soc" ? ks[r][c] : ka[r][c]));
  }
  return th;
}

// The direct and social random regressions as one pair (joint matrix of
// order 4, the animal's two coefficients first): element (r, c) couples
// records i and j through every level l of part r in i's design and l' of
// part c in j's design by A(l, l') z_i z_j (own animal with weight 1, each
// pen mate with the dilution factor).
std::string rr_socpair_par() {
  return "ANALYSIS RR\nDATA d.dat\n  animal\n  soc 10\n  pe 10\n  grp 2\n  pen 4\n  age 3\n  y\nEND\nPEDIGREE p.ped\n"
         "MODEL\n  RRC age\n  FIX grp\n  EXT pen\n  RAN animal(2,LEG) NRM\n  RAN soc(2,LEG) NRM\n"
         "  RAN pe(2,LEG) IDE\n  TRAIT y\nEND\nVARIANCE animal+soc 4\n  3 0.5 0.4 0.1 2 0.2 0.3 1.5 0.2 1\n"
         "VARIANCE pe 2\n  2 0.3 1.5\nVARIANCE residual 1 HET 2\n"
         "  100 200 1.0\n  300 300 1.5\nSPECIAL\n  SOCIAL soc pen 10 1 NTWO\nEND\n";
}

std::string rr_socpair_data() {
  std::string s;
  for (const RrRecord& r : kRr)
    s += std::to_string(r.animal) + " " + std::to_string(r.animal) + " " + std::to_string(r.animal) + " " +
         std::to_string(r.grp) + " " + std::to_string(rr_soc_group(r)) + " " + std::to_string(r.age) + " " +
         fmt::free_item(r.y) + "\n";
  return s;
}

DenseModel rr_socpair_dense() {
  const MatRows a = rr_nrm();
  std::vector<std::vector<int>> members(5);
  for (const RrRecord& r : kRr) {
    std::vector<int>& g = members[static_cast<std::size_t>(rr_soc_group(r))];
    if (std::find(g.begin(), g.end(), r.animal) == g.end()) g.push_back(r.animal);
  }
  // (level, weight) of the part of row r of the joint matrix in a record
  auto design = [&](int row, const RrRecord& rec) {
    std::vector<std::pair<int, double>> z;
    if (row <= 2) {
      z.push_back({rec.animal, 1.0});
      return z;
    }
    const std::vector<int>& g = members[static_cast<std::size_t>(rr_soc_group(rec))];
    for (int x : g)
      if (x != rec.animal) z.push_back({x, 1.0 / (static_cast<double>(g.size()) - 1.0)});
    return z;
  };
  const int n = 18;
  DenseModel m = rr_records_model();
  for (int k = 1; k <= estimates.nparm; ++k) {
    MatRows v = zeros(n, n);
    const int mat = estimates.iparnos(1, k), r = estimates.iparnos(2, k), c = estimates.iparnos(3, k);
    const int step = std::max(estimates.iparnos(4, k), 1);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const RrRecord &ri = kRr[i], &rj = kRr[j];
        if (mat == 0) {
          if (i == j && (ri.age == 300 ? 2 : 1) == step) v[i][j] = 1.0;
          continue;
        }
        const bool pair = model.kkfit(mat) == 4;
        auto term = [&](int rr, int cc) {
          double rel = 0.0;
          if (!pair) {
            rel = ri.animal == rj.animal ? 1.0 : 0.0;  // pe
          } else {
            for (const auto& [li, wi] : design(rr, ri))
              for (const auto& [lj, wj] : design(cc, rj)) rel += a[li][lj] * wi * wj;
          }
          return rel * rr_leg((rr - 1) % 2, ri.age) * rr_leg((cc - 1) % 2, rj.age);
        };
        v[i][j] = term(r, c) + (r != c ? term(c, r) : 0.0);
      }
    m.vk.push_back(v);
  }
  return m;
}

// V of the random-regression records for the covariance matrices of animal
// and pe (2 x 2, Legendre coefficients) and the residual variances of the
// two classes.
MatRows rr_v(const MatRows& ka, const MatRows& kp, const double res[2]) {
  const MatRows a = rr_nrm();
  const int n = 18;
  MatRows v = zeros(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const RrRecord &ri = kRr[i], &rj = kRr[j];
      double g = 0.0, p = 0.0;
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
          const double f = rr_leg(r, ri.age) * rr_leg(c, rj.age);
          g += ka[r][c] * f;
          p += kp[r][c] * f;
        }
      v[i][j] = a[ri.animal][rj.animal] * g + (ri.animal == rj.animal ? p : 0.0);
      if (i == j) v[i][j] += res[ri.age == 300 ? 1 : 0];
    }
  return v;
}

// V at a parameter vector of the "Cholesky" form: each matrix from its
// factor as the program's back transform lays it out.
MatRows rr_v_at(Arr1<double> pv) {
  const int mfit = numbers.mfit;
  std::vector<double> vv(static_cast<std::size_t>(mfit) * mfit);
  bool invalid = false;
  double res[2] = {0.0, 0.0};
  const int keep = estimates.mestep;
  for (int s = 1; s <= 2; ++s) {
    estimates.mestep = s;
    int ib = s - 1;
    parvec2covs(pv, 0, ib, mfit, vv.data(), invalid);
    res[s - 1] = vv[0] * vv[0];
  }
  estimates.mestep = keep;
  MatRows k[2] = {zeros(2, 2), zeros(2, 2)};
  int ib = estimates.ngdstrt;
  for (int r = 1; r <= 2; ++r) {
    parvec2covs(pv, r, ib, mfit, vv.data(), invalid);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int c = 0; c < 2; ++c) k[r - 1][i][j] += vv[i + c * mfit] * vv[j + c * mfit];
  }
  EXPECT_FALSE(invalid);
  const bool animal_first = fmt::trim(model.krandom(1)) == "animal";
  return rr_v(k[animal_first ? 0 : 1], k[animal_first ? 1 : 0], res);
}

// ---- weighted records ------------------------------------------------------------------

const double kWeights[6] = {1.0, 2.0, 0.5, 1.5, 3.0, 1.0};

std::string weighted_data() {
  const char* rows[6] = {"1 1", "2 2", "3 1", "4 2", "5 1", "6 2"};
  const double y[6] = {10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
  std::string s;
  for (int i = 0; i < 6; ++i) s += std::string(rows[i]) + " " + fmt::free_item(kWeights[i]) + " " + fmt::free_item(y[i]) + "\n";
  return s;
}
std::string weighted_par(const char* mode) {
  return std::string("ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  w\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n"
                     "  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  0.37\nVARIANCE residual 1\n  3.3\n"
                     "SPECIAL\n  WEIGHT w ") +
         mode + "\nEND\n";
}

// The six animals with weights: "RESI" gives R = diag(w) sigma2_e; "DESIGN"
// multiplies the design rows, V = W Z G Z' W + R with fixed effects W X.
DenseModel weighted_dense(bool design) {
  DenseModel m = animals_dense();
  for (int i = 0; i < 6; ++i) {
    const double wi = kWeights[i];
    if (!design) {
      m.vk[0][i][i] = wi;
      continue;
    }
    for (double& x : m.x[i]) x *= wi;
    for (int j = 0; j < 6; ++j) m.vk[1][i][j] *= wi * kWeights[j];
  }
  return m;
}

// Two traits with a weight per record: R of an animal is T^-1 R0 T^-1,
// T = diag(1/sqrt(w)), so element (i, j) is sqrt(w_i w_j) R0(q_i, q_j).
const double kBivWeights[11] = {1.0, 2.0, 0.5, 1.0, 1.5, 3.0, 0.8, 1.0, 2.5, 1.2, 0.6};
std::string biv_weighted_data() {
  std::string s;
  for (int i = 0; i < 11; ++i) {
    const BivRecord& r = kBiv[i];
    s += std::to_string(r.trait) + " " + std::to_string(r.animal) + " " + std::to_string(r.sex) + " " +
         fmt::free_item(kBivWeights[i]) + " " + std::to_string(r.y) + "\n";
  }
  return s;
}
std::string biv_weighted_par() {
  return "ANALYSIS MUV 2\nDATA d.dat\nTR1\nanimal\nsex 10\nw\ny1\nTR2\nanimal\nsex 10\nw\ny2\nEND\nPEDIGREE p.ped\n"
         "MODEL\nSUB animal 1 2\nFIX sex 1 2\nRAN animal NRM 1 2\nTR y1 1\nTR y2 2\nEND\nVARIANCE animal 2\n  "
         "1.0 0.3 1.5\nVARIANCE residual 2\n  2.0 0.5 2.5\nSPECIAL\n  WEIGHT w RESI\nEND\n";
}
DenseModel biv_weighted_dense() {
  DenseModel m = biv_dense();
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 11; ++i)
      for (int j = 0; j < 11; ++j) m.vk[static_cast<std::size_t>(c)][i][j] *= std::sqrt(kBivWeights[i] * kBivWeights[j]);
  return m;
}

// The random-regression records with a weight each, for both kinds.
std::string rr_weighted_par(const char* mode) {
  std::string par = rr_par();
  par.replace(par.find("  age 3\n  y\n"), 12, "  age 3\n  w\n  y\n");
  return par + "SPECIAL\n  WEIGHT w " + mode + "\nEND\n";
}
std::string rr_weighted_data() {
  std::string s;
  int i = 0;
  for (const RrRecord& r : kRr)
    s += std::to_string(r.animal) + " " + std::to_string(r.animal) + " " + std::to_string(r.grp) + " " +
         std::to_string(r.age) + " " + fmt::free_item(rr_weight(i++)) + " " + fmt::free_item(r.y) + "\n";
  return s;
}
DenseModel rr_weighted_dense(bool design) {
  DenseModel m = rr_dense();
  for (int k = 1; k <= estimates.nparm; ++k) {
    const bool res = estimates.iparnos(1, k) == 0;
    for (int i = 0; i < 18; ++i)
      for (int j = 0; j < 18; ++j) {
        if (res && !design) m.vk[static_cast<std::size_t>(k - 1)][i][j] *= rr_weight(i);
        if (!res && design) m.vk[static_cast<std::size_t>(k - 1)][i][j] *= rr_weight(i) * rr_weight(j);
      }
  }
  if (design)
    for (int i = 0; i < 18; ++i)
      for (double& x : m.x[static_cast<std::size_t>(i)]) x *= rr_weight(i);
  return m;
}

// V of the bivariate records at a parameter vector of the "Cholesky" form,
// each covariance matrix from the factor the program's back transform gives.
MatRows biv_v_at(Arr1<double> pv) {
  const int mfit = numbers.mfit;
  std::vector<double> vv(static_cast<std::size_t>(mfit) * mfit);
  bool invalid = false;
  MatRows k[2] = {zeros(2, 2), zeros(2, 2)};
  int ib = 0;
  estimates.mestep = 1;
  for (int r = 0; r <= 1; ++r) {
    if (r == 1) ib = estimates.ngdstrt;
    parvec2covs(pv, r, ib, mfit, vv.data(), invalid);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int c = 0; c < 2; ++c) k[r][i][j] += vv[i + c * mfit] * vv[j + c * mfit];
  }
  EXPECT_FALSE(invalid);
  const auto a = nrm_dense();
  MatRows v = zeros(11, 11);
  for (int i = 0; i < 11; ++i)
    for (int j = 0; j < 11; ++j) {
      const BivRecord &ri = kBiv[i], &rj = kBiv[j];
      v[i][j] = k[1][ri.trait - 1][rj.trait - 1] * a[ri.animal][rj.animal] +
                (ri.animal == rj.animal ? k[0][ri.trait - 1][rj.trait - 1] : 0.0);
    }
  return v;
}

// ---- two traits under random regression -------------------------------------------------

// Two traits under random regression: the records of the random-regression
// fixture as trait 1, and a trait-2 record beside the first record of each
// animal (same age).  Coefficients of a matrix run trait by trait.
struct MrrRecord {
  int trait, animal, grp, age;
  double y;
};
std::vector<MrrRecord> mrr_records() {
  std::vector<MrrRecord> r;
  int last = 0;
  for (const RrRecord& x : kRr) {
    r.push_back({1, x.animal, x.grp, x.age, x.y});
    if (x.animal != last) r.push_back({2, x.animal, x.grp, x.age, 0.5 * x.y + 0.1 * x.animal});
    last = x.animal;
  }
  std::stable_sort(r.begin(), r.end(), [](const MrrRecord& a, const MrrRecord& b) {
    return a.animal != b.animal ? a.animal < b.animal : a.trait < b.trait;
  });
  return r;
}
std::string mrr_data() {
  std::string s;
  for (const MrrRecord& r : mrr_records())
    s += std::to_string(r.trait) + " " + std::to_string(r.animal) + " " + std::to_string(r.animal) + " " +
         std::to_string(r.grp) + " " + std::to_string(r.age) + " " + fmt::free_item(r.y) + "\n";
  return s;
}
std::string mrr_par() {
  return "ANALYSIS MRR 2\nDATA d.dat\nTR1\n  animal\n  pe 10\n  grp 2\n  age 3\n  y1\nTR2\n  animal\n  pe 10\n"
         "  grp 2\n  age 3\n  y2\nEND\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2\n  RRC age 1 2\n  FIX grp 1 2\n"
         "  RAN animal(2,LEG) NRM 1 2\n  RAN pe(2,LEG) IDE 1 2\n  TR y1 1\n  TR y2 2\nEND\n"
         "VARIANCE animal 4\n  3 0.5 1 0.2\n  2 0.2 0.5\n  2 0.3\n  1.5\n"
         "VARIANCE pe 4\n  2 0.3 0.5 0.1\n  1.5 0.1 0.2\n  1.2 0.2\n  1\n"
         "VARIANCE residual 2 HOM\n  2 0.5 1\n";
}
// The two-trait fixture with a social random regression in place of pe:
// each record takes its own trait's coefficients of every pen mate.
std::string mrr_soc_par() {
  return "ANALYSIS MRR 2\nDATA d.dat\nTR1\n  animal\n  soc 10\n  grp 2\n  pen 4\n  age 3\n  y1\nTR2\n  animal\n"
         "  soc 10\n  grp 2\n  pen 4\n  age 3\n  y2\nEND\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2\n  RRC age 1 2\n"
         "  FIX grp 1 2\n  EXT pen 1 2\n  RAN animal(2,LEG) NRM 1 2\n  RAN soc(2,LEG) NRM 1 2\n  TR y1 1\n  TR y2 2\nEND\n"
         "VARIANCE animal 4\n  3 0.5 1 0.2\n  2 0.2 0.5\n  2 0.3\n  1.5\n"
         "VARIANCE soc 4\n  2 0.3 0.5 0.1\n  1.5 0.1 0.2\n  1.2 0.2\n  1\n"
         "VARIANCE residual 2 HOM\n  2 0.5 1\nSPECIAL\n  SOCIAL soc pen 10\nEND\n";
}
int mrr_pen(int animal) { return animal == 10 ? 4 : animal % 3 + 1; }
std::string mrr_soc_data() {
  std::string s;
  for (const MrrRecord& r : mrr_records())
    s += std::to_string(r.trait) + " " + std::to_string(r.animal) + " " + std::to_string(r.animal) + " " +
         std::to_string(r.grp) + " " + std::to_string(mrr_pen(r.animal)) + " " + std::to_string(r.age) + " " +
         fmt::free_item(r.y) + "\n";
  return s;
}
// The dense model of the two-trait records by parameter, with pe (social
// false) or the social effect of the pen mates (social true) beside the
// animal, and the covariance components of the start.
Reference mrr_reference(bool social) {
  const MatRows a = rr_nrm();
  auto mates = [](int animal) {
    std::vector<int> m;
    for (int x = 1; x <= 10; ++x)
      if (x != animal && mrr_pen(x) == mrr_pen(animal)) m.push_back(x);
    return m;
  };
  const std::vector<MrrRecord> rec = mrr_records();
  const int n = static_cast<int>(rec.size());
  const double ka[4][4] = {{3, 0.5, 1, 0.2}, {0.5, 2, 0.2, 0.5}, {1, 0.2, 2, 0.3}, {0.2, 0.5, 0.3, 1.5}};
  const double kp[4][4] = {{2, 0.3, 0.5, 0.1}, {0.3, 1.5, 0.1, 0.2}, {0.5, 0.1, 1.2, 0.2}, {0.1, 0.2, 0.2, 1}};
  const double re[2][2] = {{2, 0.5}, {0.5, 1}};
  Reference ref;
  DenseModel& m = ref.m;
  m.x = zeros(n, 4);
  for (int i = 0; i < n; ++i) {
    m.x[i][2 * (rec[i].trait - 1) + rec[i].grp - 1] = 1.0;
    m.y.push_back(rec[i].y);
  }
  for (int k = 1; k <= estimates.nparm; ++k) {
    const int mat = estimates.iparnos(1, k), r = estimates.iparnos(2, k), c = estimates.iparnos(3, k);
    const bool animal = mat > 0 && fmt::trim(model.krandom(mat)) == "animal";
    MatRows v = zeros(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const MrrRecord &ri = rec[i], &rj = rec[j];
        if (mat == 0) {  // records of one animal on one age: the traits' residual covariance
          if (ri.animal == rj.animal && ri.age == rj.age &&
              ((ri.trait == r && rj.trait == c) || (ri.trait == c && rj.trait == r)))
            v[i][j] = 1.0;
          continue;
        }
        // coefficient r of trait (r-1)/2+1, order (r-1)%2
        auto part = [&](int x, int y) {
          if (ri.trait != (x - 1) / 2 + 1 || rj.trait != (y - 1) / 2 + 1) return 0.0;
          return rr_leg((x - 1) % 2, ri.age) * rr_leg((y - 1) % 2, rj.age);
        };
        double rel = 0.0;
        if (animal) {
          rel = a[ri.animal][rj.animal];
        } else if (!social) {
          rel = ri.animal == rj.animal ? 1.0 : 0.0;
        } else {
          for (int x : mates(ri.animal))
            for (int z : mates(rj.animal)) rel += a[x][z];
        }
        v[i][j] = rel * (part(r, c) + (r != c ? part(c, r) : 0.0));
      }
    m.vk.push_back(v);
    ref.th.push_back(mat == 0 ? re[r - 1][c - 1] : (animal ? ka[r - 1][c - 1] : kp[r - 1][c - 1]));
  }
  return ref;
}

// ---- canonical parameters --------------------------------------------------------------

// Canonical parameters of a CANEIG penalty: a pair of matrices G1 = T L T'
// and G2 = T (I - L) T', L = diag(exp theta_i), T by columns; the block's
// parameters are theta_1..theta_m, then T(1,1), T(2,1), ..., T(m,m).  At a
// point the test decodes them itself into the components of the standard
// layout and the Jacobian d component / d parameter.
struct CanonPoint {
  std::vector<double> cov;
  MatRows jac;  // components x parameters
};

// The block at parameters o+1 .. o+m+m*m into components of G1 (at g1) and
// G2 (at g2), each its upper triangle row by row.
void canon_block(const Arr1<double>& par, int o, int m, int g1, int g2, CanonPoint& pt) {
  auto t = [&](int j, int i) { return par(o + m + (i - 1) * m + j); };
  std::vector<double> lam(static_cast<std::size_t>(m) + 1);
  for (int i = 1; i <= m; ++i) lam[static_cast<std::size_t>(i)] = std::exp(par(o + i));
  int c = 0;
  for (int r = 1; r <= m; ++r)
    for (int s = r; s <= m; ++s, ++c) {
      const std::size_t c1 = static_cast<std::size_t>(g1 + c), c2 = static_cast<std::size_t>(g2 + c);
      for (int i = 1; i <= m; ++i) {
        const double l = lam[static_cast<std::size_t>(i)], tt = t(r, i) * t(s, i);
        pt.cov[c1] += l * tt;
        pt.cov[c2] += (1.0 - l) * tt;
        const std::size_t pe = static_cast<std::size_t>(o + i - 1);
        pt.jac[c1][pe] += l * tt;  // dL_i/dtheta_i = L_i
        pt.jac[c2][pe] -= l * tt;
        for (int j = 1; j <= m; ++j) {
          // d(t_r t_s)/dT(j, i)
          const double d = (r == j ? t(s, i) : 0.0) + (s == j ? t(r, i) : 0.0);
          const std::size_t pt_ = static_cast<std::size_t>(o + m + (i - 1) * m + j - 1);
          pt.jac[c1][pt_] += l * d;
          pt.jac[c2][pt_] += (1.0 - l) * d;
        }
      }
    }
}

// ---- the program ---------------------------------------------------------------------

struct Route {
  bool supernode, supernode2;
  const char* name;
};
const Route kRoutes[] = {{true, true, "audiff, nodes"},
                         {false, true, "audiff, columns (--old)"},
                         {true, false, "invert, nodes (--old2)"},
                         {false, false, "invert, columns"}};
const std::vector<Route> kAllRoutes(std::begin(kRoutes), std::end(kRoutes));
const std::vector<Route> kDenseRoute{{true, true, "dense"}};

// The files of a model and where its set-up goes: the program's own
// fill-reducing order (ordered), the dense route (dense) or else the
// identity order with the complete pattern.
struct Files {
  std::string par, data, ped;
  bool ordered = false, dense = false;
};

class Derivatives : public MmmTest {
 protected:
  // The set-up stages on the given files, the complete pattern in the
  // identity order, the work arrays of an AI-REML run.
  void ready(const std::string& par, const std::string& data, const std::string& ped, bool ordered = false,
             bool dense = false) {
    testing_files::write_file("zelmor.par", par);
    testing_files::write_file("d.dat", data);
    if (!ped.empty()) testing_files::write_file("p.ped", ped);
    Outcome o = capture([ordered, dense] {
      maximise.search_type = 1;  // run option --aireml
      options.pxai_set = true;
      options.emalgorithm = false;
      options.pxem = false;
      read_equations();
      if (dense) {
        options.dense_mme = true;
        setupdense();
      } else if (ordered) {
        order_equations();
      } else
        identity_order();
    });
    ASSERT_FALSE(o.stopped) << o.screen;
    if (!ordered && !dense) full_pattern();
    Outcome s = capture([] {
      setup4like();
      if (options.dense_mme) return;
      const bool sn = options.supernode;
      options.supernode = false;
      setup4mmm();
      options.supernode = sn;
    });
    ASSERT_FALSE(s.stopped) << s.screen;
  }
  void ready(const Files& f) { ready(f.par, f.data, f.ped, f.ordered, f.dense); }

  // One AI-REML evaluation at the starting point: inverses with derivative
  // matrices, assembly, factorisation and solutions; then the average
  // information and the first derivatives on the route.
  static Outcome evaluate(const Route& r) {
    return prepare(r, [] { derivatives_mmm(); });
  }
  // The same up to the average information; then `then`.
  static Outcome prepare(const Route& r, const std::function<void()>& then) {
    options.supernode = r.supernode;
    options.supernode2 = r.supernode2;
    return capture([&then] {
      if (options.dense_mme) {
        if (rinverse(decode_point(estimates.parvec, PointScope::Residual), 1).invalid()) throw Stop{9, "rinverse"};
        if (g_inverse(decode_point(estimates.parvec, PointScope::Random), 1) != CovStatus::Ok) throw Stop{9, "g_inverse"};
        build_dense();
        double detc = 0.0, ypy = 0.0;
        bool invalid = false;
        factorise_dense(detc, ypy, invalid);
        if (invalid) throw Stop{9, "factorise_dense"};
        average_info();
        then();
        return;
      }
      if (rinverse(decode_point(estimates.parvec, PointScope::Residual), 1).invalid()) throw Stop{9, "rinverse"};
      if (g_inverse(decode_point(estimates.parvec, PointScope::Random), 1) != CovStatus::Ok) throw Stop{9, "g_inverse"};
      bool redo = false;
      build_mmm(redo);
      if (redo) throw Stop{9, "redo"};
      double detc = 0.0, ypy = 0.0;
      bool invalid = false;
      factorise_mmm(detc, ypy, invalid);
      if (invalid) throw Stop{9, "factorise"};
      mmm_backsolve(mmm_factor(), solutions.solns);
      average_info();
      then();
    });
  }

  // The average information at the starting point on the first route, with
  // the working variables from the solutions or from the residual sums.
  static MatRows program_ai(bool superai) {
    options.superai = superai;
    Outcome o = prepare(kRoutes[0], [] {});
    EXPECT_FALSE(o.stopped) << o.screen;
    const int np = estimates.nparm;
    MatRows a = zeros(np, np);
    if (o.stopped) return a;
    for (int k = 1; k <= np; ++k)
      for (int l = 1; l <= np; ++l) a[k - 1][l - 1] = ai(k, l);
    return a;
  }
  static void expect_same(const MatRows& got, const MatRows& want, double tol) {
    for (std::size_t k = 0; k < want.size(); ++k)
      for (std::size_t l = k; l < want.size(); ++l)
        EXPECT_NEAR(got[k][l], want[k][l], tol * (1.0 + std::fabs(want[k][l]))) << k + 1 << "," << l + 1;
  }

  static double ai(int k, int l) {
    const int n = estimates.nparm;
    return derivs.dypy2(ihmssf(std::min(k, l), std::max(k, l), n));
  }

  // The first derivatives on each route against the reference gradient g.
  static void gradient_on_routes(const std::vector<double>& g, const std::vector<Route>& routes) {
    const int np = static_cast<int>(g.size());
    ASSERT_EQ(estimates.nparm, np);
    for (const Route& r : routes) {
      SCOPED_TRACE(r.name);
      Outcome o = evaluate(r);
      ASSERT_FALSE(o.stopped) << o.screen;
      for (int k = 1; k <= np; ++k) EXPECT_NEAR(derivs.devl1(k), g[k - 1], 1e-6 * (1.0 + std::fabs(g[k - 1]))) << k;
    }
  }

  // The routes against the dense reference at theta (covariance scale):
  // first derivatives, average information, the second derivatives the
  // AI-REML step takes from them, and what the evaluation leaves behind.
  static void check_routes(const DenseModel& m, const std::vector<double>& th, const std::vector<Route>& routes) {
    const std::vector<double> g = m.gradient(th);
    const MatRows a = m.average_information(th);
    const int np = static_cast<int>(th.size());
    ASSERT_EQ(estimates.nparm, np);
    for (const Route& r : routes) {
      SCOPED_TRACE(r.name);
      Outcome o = evaluate(r);
      ASSERT_FALSE(o.stopped) << o.screen;
      for (int k = 1; k <= np; ++k) EXPECT_NEAR(derivs.devl1(k), g[k - 1], 1e-6 * (1.0 + std::fabs(g[k - 1]))) << k;
      for (int k = 1; k <= np; ++k)
        for (int l = k; l <= np; ++l)
          EXPECT_NEAR(ai(k, l), a[k - 1][l - 1], 1e-9 * (1.0 + std::fabs(a[k - 1][l - 1]))) << k << "," << l;
      for (int k = 1; k <= np * (np + 1) / 2; ++k) EXPECT_EQ(derivs.devl2(k), -0.5 * derivs.dypy2(k));
      // the sweep's arrays stay for the next evaluation of the pattern
      if (!options.dense_mme) {
        EXPECT_EQ(sparse.fdia.size(), numbers.nsrow);
      }
      EXPECT_EQ(likelihoods.current(1), 0.0);
    }
  }
  // The program's -2 log L at the starting point against the dense one.
  static void expect_m2logl(const DenseModel& m, const std::vector<double>& th) {
    double fv = 0.0, xl = 0.0;
    Outcome lo = capture([&] { loglike(estimates.parvec, estimates.nparm, fv, xl, LoglikeMode::Plain); });
    ASSERT_FALSE(lo.stopped) << lo.screen;
    EXPECT_NEAR(fv, m.m2logl(th), 1e-8);
  }

  // The relationship inverse of the first random effect as a general
  // inverse file (lower triangle, full precision) and its element count.
  static std::string nrm_as_gin(std::int32_t& count) {
    std::string gin = "-2.43\n";
    count = 0;
    Outcome c = capture([&] {
      for_each_inverse_element(1, [&](std::int64_t i, std::int64_t j, double a, bool) {
        char line[80];
        std::snprintf(line, sizeof line, "%lld %lld %.17g\n", static_cast<long long>(j), static_cast<long long>(i), a);
        gin += line;
        ++count;
        return true;
      });
    });
    EXPECT_FALSE(c.stopped) << c.screen;
    return gin;
  }
};

// ---- first derivatives and average information on the routes -------------------------

// A model whose first derivatives and average information on the routes
// equal those of the dense REML at the starting point.
struct RoutesCase {
  const char* name;
  std::function<Files()> files;
  std::function<Reference()> reference;  // once the model is read
  std::vector<Route> routes = kAllRoutes;
  std::function<void()> set_up = [] {};  // what the set-up must have chosen
  std::function<void(const Reference&)> by_hand = [](const Reference&) {};  // values worked apart
  bool loglike = false;                  // the point's log likelihood too
};
void PrintTo(const RoutesCase& c, std::ostream* os) { *os << c.name; }

std::vector<RoutesCase> routes_cases() {
  const Files six{par_file("0.37", "3.3"), kData, kPedigree};
  const Files biv{biv_par("1.0 0.3 1.5", "2.0 0.5 2.5"), biv_data(), kPedigree};
  const Files rr_pair{rr_pair_par(), rr_pair_data(), rr_ped()};
  auto rr_pair_set_up = [] {
    ASSERT_TRUE(options.sigam);
    ASSERT_EQ(estimates.nparm, 15);
  };
  auto dense = [](Files f) {
    f.dense = true;
    return f;
  };
  return {
      // the one-way model at its starting point (sigma2_a 2, sigma2_e 4): the
      // derivatives worked by hand and the average information of the closed
      // form
      {.name = "OneWayAtTheStartingPoint",
       .files = [] { return Files{oneway_par(2.0, 4.0), oneway_data(), ""}; },
       .reference = [] { return Reference{oneway_dense(), {4.0, 2.0}}; },
       .set_up = [] { ASSERT_NE(estimates.para_form(0), ParForm::Cholesky); },  // derivatives on the covariance scale
       .by_hand =
           [](const Reference& r) {
             const std::vector<double> g = r.m.gradient(r.th);
             EXPECT_NEAR(g[0], -0.02625, 1e-7);
             EXPECT_NEAR(g[1], 0.48375, 1e-7);
             const MatRows a = r.m.average_information(r.th);
             EXPECT_NEAR(a[0][0], 0.4685, 1e-6);
             EXPECT_NEAR(a[0][1], 0.18675, 1e-6);
             EXPECT_NEAR(a[1][1], 0.56025, 1e-6);
           }},
      // the six animals (relationship inverse with inbreeding), and a point
      // away from the start to leave nothing to a coincidence of the
      // starting values
      {.name = "SixAnimals",
       .files = [] { return Files{par_file("1.0", "2.0"), kData, kPedigree}; },
       .reference = [] { return Reference{animals_dense(), {2.0, 1.0}}; },
       .by_hand =
           [](const Reference& r) {
             const std::vector<double> g = r.m.gradient(r.th);
             EXPECT_NEAR(g[0], -0.709021, 1e-6);
             EXPECT_NEAR(g[1], -0.379095, 1e-6);
           }},
      {.name = "SixAnimalsElsewhere",
       .files = [six] { return six; },
       .reference = [] { return Reference{animals_dense(), {3.3, 0.37}}; }},
      // two traits with a record missing: six parameters, residual
      // covariances only within an animal
      {.name = "BivariateWithAMissingRecord",
       .files = [biv] { return biv; },
       .reference = [] { return Reference{biv_dense(), {2.0, 0.5, 2.5, 1.0, 0.3, 1.5}}; }},
      // random regressions on Legendre polynomials, with the log likelihood
      {.name = "RandomRegressionOnLegendrePolynomials",
       .files = [] { return Files{rr_par(), rr_data(), rr_ped()}; },
       .reference = [] { return Reference{rr_dense(), rr_start()}; },
       .set_up =
           [] {
             ASSERT_NE(estimates.para_form(0), ParForm::Cholesky);
             ASSERT_NE(estimates.para_form(1), ParForm::Cholesky);
             ASSERT_EQ(estimates.nparm, 8);
           },
       .loglike = true},
      // direct and maternal random regressions in one joint matrix, on the
      // sparse routes and on the dense route
      {.name = "RandomRegressionPairOfEffects",
       .files = [rr_pair] { return rr_pair; },
       .reference = [] { return Reference{rr_pair_dense(), rr_pair_start()}; },
       .set_up = rr_pair_set_up},
      {.name = "RandomRegressionPairOfEffectsDenseRoute",
       .files = [rr_pair, dense] { return dense(rr_pair); },
       .reference = [] { return Reference{rr_pair_dense(), rr_pair_start()}; },
       .routes = {kRoutes[0]},
       .set_up = rr_pair_set_up},
      // the simulated animal model on the program's own fill-reducing order
      // and symbolic factor: sparse patterns with several nodes
      {.name = "SimulatedAnimalModelOnItsOwnOrdering",
       .files =
           [] {
             for (const char* f : {"eqnsorder.bin", "symbfact.bin", "adjacency.bin", "MaxNonZeros", "OperationCounts"})
               std::filesystem::remove(f);
             const sim::Population& p = simulated();
             return Files{simulated_par(), sim::data_text(p, simulated_scheme()), sim::pedigree_text(p), true};
           },
       .reference = [] { return Reference{simulated_dense(), {70.0, 30.0}}; },
       .set_up =
           [] {
             std::set<int> sexes, herds;
             for (const sim::Record& r : simulated().records) sexes.insert(r.sex), herds.insert(r.herd_year);
             ASSERT_EQ(sexes.size(), 2u);  // X of full rank
             ASSERT_EQ(herds.size(), 10u);
             ASSERT_GT(sparse.maxlnz, 0);
             ASSERT_LT(sparse.maxlnz, static_cast<std::int64_t>(numbers.nsrow) * (numbers.nsrow - 1) / 4);  // sparse
           }},
      // the dense route (packed inverse as the weights, the y'Py part from
      // the solutions; the forward solve of the average information with
      // the packed factor)
      {.name = "DenseRoute",
       .files = [six, dense] { return dense(six); },
       .reference = [] { return Reference{animals_dense(), {3.3, 0.37}}; },
       .routes = kDenseRoute},
      {.name = "DenseRouteBivariate",
       .files = [biv, dense] { return dense(biv); },
       .reference = [] { return Reference{biv_dense(), {2.0, 0.5, 2.5, 1.0, 0.3, 1.5}}; },
       .routes = kDenseRoute},
  };
}

class DerivativesOnRoutes : public Derivatives, public ::testing::WithParamInterface<RoutesCase> {};

TEST_P(DerivativesOnRoutes, EqualTheDenseReml) {
  const RoutesCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ready(c.files()));
  ASSERT_NO_FATAL_FAILURE(c.set_up());
  const Reference r = c.reference();
  c.by_hand(r);
  if (c.loglike) {
    ASSERT_NO_FATAL_FAILURE(expect_m2logl(r.m, r.th));
  }
  check_routes(r.m, r.th, c.routes);
}

INSTANTIATE_TEST_SUITE_P(Models, DerivativesOnRoutes, ::testing::ValuesIn(routes_cases()),
                         [](const ::testing::TestParamInfo<RoutesCase>& i) { return std::string(i.param.name); });

// ---- the two forms of the working variables -----------------------------------------

// The autosomal and X-linked effects of the end-to-end case
// "design_xlinked" (120 animals of both sexes, 100 records, sex fixed),
// its parameter file "run" or "dosage" (males' X-linked values times 2).
Files xlinked_files(const std::string& par) {
  const std::string dir = std::string(ZELMOR_CASES_DIR) + "/design_xlinked/";
  return Files{testing_files::slurp(dir + par + ".par"), testing_files::slurp(dir + "d.dat"),
               testing_files::slurp(dir + "p.ped")};
}

// Its dense REML: V = s_e I + s_a Z A Z' + s_x Z X Z' with X the X-linked
// matrix by the tabular method (a daughter takes her sire's X whole and
// half of her dam's, a son half of his dam's; founder females 1, males
// 0.5), dosage compensated as G X G with G = gamma for males.
Reference xlinked_reference(double gamma) {
  const std::string dir = std::string(ZELMOR_CASES_DIR) + "/design_xlinked/";
  std::istringstream ped(testing_files::slurp(dir + "p.ped")), dat(testing_files::slurp(dir + "d.dat"));
  std::vector<int> sire{0}, dam{0}, sex{0};
  for (int id, s, d, x; ped >> id >> s >> d >> x;) {
    EXPECT_EQ(id, static_cast<int>(sire.size()));
    sire.push_back(s), dam.push_back(d), sex.push_back(x);
  }
  const int n = static_cast<int>(sire.size()) - 1;
  const MatRows a = tabular_nrm(sire, dam);
  MatRows xl = zeros(n + 1, n + 1);
  for (int i = 1; i <= n; ++i) {
    const int s = sire[static_cast<std::size_t>(i)], t = dam[static_cast<std::size_t>(i)];
    const bool female = sex[static_cast<std::size_t>(i)] == 2;
    std::vector<std::pair<int, double>> c;
    if (female && s) c.push_back({s, 1.0});
    if (t) c.push_back({t, 0.5});
    for (int j = 1; j < i; ++j) {
      double x = 0.0;
      for (auto [p, w] : c) x += w * xl[p][j];
      xl[i][j] = xl[j][i] = x;
    }
    double d = 0.0;
    if (!t) {
      d = !s && female ? 1.0 : 0.5;
    } else {
      const double ft = xl[t][t] - 1.0;
      d = !female || s ? 0.25 * (1.0 - ft) : 0.25 * (3.0 - ft);
    }
    for (auto [p, w] : c)
      for (auto [q, v] : c) d += w * v * xl[p][q];
    xl[i][i] = d;
  }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      xl[i][j] *= (sex[static_cast<std::size_t>(i)] == 1 ? gamma : 1.0) * (sex[static_cast<std::size_t>(j)] == 1 ? gamma : 1.0);
  std::vector<int> lev;
  Reference r;
  for (int an, xa, sx; dat >> an >> xa >> sx;) {
    double y = 0.0;
    dat >> y;
    EXPECT_EQ(an, xa);
    lev.push_back(an);
    r.m.x.push_back({sx == 1 ? 1.0 : 0.0, sx == 2 ? 1.0 : 0.0});
    r.m.y.push_back(y);
  }
  const int nr = static_cast<int>(lev.size());
  for (int k = 1; k <= estimates.nparm; ++k) {
    const int mat = estimates.iparnos(1, k);
    const bool autosomal = mat > 0 && fmt::trim(model.krandom(mat)) == "animal";
    MatRows v = zeros(nr, nr);
    for (int i = 0; i < nr; ++i)
      for (int j = 0; j < nr; ++j) {
        const int li = lev[static_cast<std::size_t>(i)], lj = lev[static_cast<std::size_t>(j)];
        v[i][j] = mat == 0 ? (i == j ? 1.0 : 0.0) : (autosomal ? a[li][lj] : xl[li][lj]);
      }
    r.m.vk.push_back(v);
    r.th.push_back(mat == 0 ? 3.0 : (autosomal ? 1.5 : 0.8));
  }
  return r;
}

// The working variables from the relationship-weighted residual sums
// (Z dSigma (x) A Z'R^-1 e) give the average information of the working
// variables from the solutions, and both that of the dense REML.
struct FormsCase {
  const char* name;
  std::function<Files()> files;
  std::function<Reference()> reference;  // once the model is read
  std::function<void()> set_up = [] {};
  double tol = 1e-9;  // the working variables from the solutions against the dense REML
  bool sums_against_solutions = false;  // else against the dense REML
  double sums_tol = 1e-9;
  // run options given before the set-up (as from the command line)
  std::function<void()> before = [] {};
};
void PrintTo(const FormsCase& c, std::ostream* os) { *os << c.name; }

std::vector<FormsCase> forms_cases() {
  return {
      // an "IDE" group effect, the six animals (relationship matrix with
      // inbreeding), two traits with a missing record, random regressions
      // on Legendre polynomials, a pair of them, and the dense route
      {.name = "OneWay",
       .files = [] { return Files{oneway_par(2.0, 4.0), oneway_data(), ""}; },
       .reference = [] { return Reference{oneway_dense(), {4.0, 2.0}}; }},
      {.name = "SixAnimals",
       .files = [] { return Files{par_file("0.37", "3.3"), kData, kPedigree}; },
       .reference = [] { return Reference{animals_dense(), {3.3, 0.37}}; }},
      {.name = "Bivariate",
       .files = [] { return Files{biv_par("1.0 0.3 1.5", "2.0 0.5 2.5"), biv_data(), kPedigree}; },
       .reference = [] { return Reference{biv_dense(), {2.0, 0.5, 2.5, 1.0, 0.3, 1.5}}; }},
      {.name = "RandomRegression",
       .files = [] { return Files{rr_par(), rr_data(), rr_ped()}; },
       .reference = [] { return Reference{rr_dense(), rr_start()}; }},
      {.name = "RandomRegressionPair",
       .files = [] { return Files{rr_pair_par(), rr_pair_data(), rr_ped()}; },
       .reference = [] { return Reference{rr_pair_dense(), rr_pair_start()}; }},
      {.name = "DenseRoute",
       .files = [] { return Files{par_file("0.37", "3.3"), kData, kPedigree, false, true}; },
       .reference = [] { return Reference{animals_dense(), {3.3, 0.37}}; }},
      // a pair of correlated effects (direct and maternal, one joint
      // matrix): each part's sums at its own rows and levels
      {.name = "CorrelatedPairOfEffects",
       .files = [] { return Files{pair_par(), pair_data(), kPedigree}; },
       .reference = [] { return Reference{pair_dense(), {2.0, 1.0, 0.2, 0.5}}; },
       .set_up =
           [] {
             ASSERT_TRUE(options.sigam);
             ASSERT_EQ(estimates.nparm, 4);
           }},
      // two traits under random regression (the traits' coefficient blocks
      // of the animal and pe matrices and the residual covariance of
      // records on one age): the two forms agree closely with each other;
      // with the dense REML to about 1e-9 of the values, residual elements
      // included (which neither form touches): the rounding of this system,
      // whose -2 log L the program evaluates 3e-9 off the dense one
      {.name = "MultivariateRandomRegression",
       .files = [] { return Files{mrr_par(), mrr_data(), rr_ped()}; },
       .reference = [] { return mrr_reference(false); },
       .set_up = [] { ASSERT_EQ(estimates.nparm, 23); },
       .tol = 1e-8,
       .sums_against_solutions = true,
       .sums_tol = 1e-12},
      // an X-linked effect beside the autosomal one (inbred females, sons
      // and daughters of known sires), without and with the dosage
      // compensation of the males: the sums go through the X-linked paths
      // of the pedigree, which need the sexes kept for "--super"
      {.name = "XLinkedEffect",
       .files = [] { return xlinked_files("run"); },
       .reference = [] { return xlinked_reference(1.0); },
       .set_up = [] { ASSERT_EQ(estimates.nparm, 3); },
       .before = [] { options.superai = true; }},
      {.name = "XLinkedEffectWithDosageCompensation",
       .files = [] { return xlinked_files("dosage"); },
       .reference = [] { return xlinked_reference(2.0); },
       .set_up =
           [] {
             ASSERT_TRUE(pedigreelist.dosage);
             ASSERT_EQ(estimates.nparm, 3);
           },
       .before = [] { options.superai = true; }},
  };
}

class AverageInformationForms : public Derivatives, public ::testing::WithParamInterface<FormsCase> {};

TEST_P(AverageInformationForms, FromSolutionsAndFromResidualSums) {
  const FormsCase& c = GetParam();
  c.before();
  ASSERT_NO_FATAL_FAILURE(ready(c.files()));
  ASSERT_NO_FATAL_FAILURE(c.set_up());
  const Reference r = c.reference();
  const MatRows want = r.m.average_information(r.th);
  const MatRows standard = program_ai(false);
  const MatRows sums = program_ai(true);
  expect_same(standard, want, c.tol);
  expect_same(sums, c.sums_against_solutions ? standard : want, c.sums_tol);
  // the first derivatives do not depend on the form
  std::vector<double> g[2];
  for (bool superai : {false, true}) {
    options.superai = superai;
    Outcome o = evaluate(kRoutes[0]);
    ASSERT_FALSE(o.stopped) << o.screen;
    for (int k = 1; k <= estimates.nparm; ++k) g[superai].push_back(derivs.devl1(k));
  }
  for (int k = 0; k < estimates.nparm; ++k) EXPECT_NEAR(g[1][k], g[0][k], 1e-10 * (1.0 + std::fabs(g[0][k]))) << k + 1;
}

INSTANTIATE_TEST_SUITE_P(Models, AverageInformationForms, ::testing::ValuesIn(forms_cases()),
                         [](const ::testing::TestParamInfo<FormsCase>& i) { return std::string(i.param.name); });

// ---- social random regressions -------------------------------------------------------

// A social random regression: the likelihood of the assembled equations and
// the average information (every route) against the dense REML whose V
// carries the group mates' design.
struct SocialCase {
  const char* name;
  std::string social;  // the SOCIAL line of a social effect beside the animal; empty: the pair
  std::function<DenseModel()> dense;  // once the model is read
  std::function<std::vector<double>()> th;
};
void PrintTo(const SocialCase& c, std::ostream* os) { *os << c.name; }

std::vector<SocialCase> social_cases() {
  return {
      // without and with dilution; a group of one adds nothing
      {"SocialEffect", "SOCIAL soc pen 10", [] { return rr_soc_dense([](int) { return 1.0; }); }, rr_soc_start},
      {"SocialEffectDiluted", "SOCIAL soc pen 10 1 NTWO",
       [] { return rr_soc_dense([](int nn) { return 1.0 / (nn - 1); }); }, rr_soc_start},
      {"SocialEffectDilutedBySquareRoot", "SOCIAL soc pen 10 0.5 NTWO",
       [] { return rr_soc_dense([](int nn) { return std::sqrt(1.0 / (nn - 1)); }); }, rr_soc_start},
      // direct and social random regressions as a correlated pair: the
      // second part reaches each record through its pen mates
      {"PairWithASocialPart", "", rr_socpair_dense, rr_pair_start},
  };
}

class SocialRandomRegression : public Derivatives, public ::testing::WithParamInterface<SocialCase> {};

TEST_P(SocialRandomRegression, LikelihoodAndAverageInformation) {
  const SocialCase& c = GetParam();
  const bool pair = c.social.empty();
  ASSERT_NO_FATAL_FAILURE(pair ? ready(rr_socpair_par(), rr_socpair_data(), rr_ped())
                               : ready(rr_soc_par(c.social), rr_soc_data(), rr_ped()));
  ASSERT_TRUE(options.socialint);
  if (pair) {
    ASSERT_TRUE(options.sigam);
  }
  const int np = pair ? 15 : 8;
  ASSERT_EQ(estimates.nparm, np);
  const DenseModel m = c.dense();
  const std::vector<double> th = c.th();
  ASSERT_NO_FATAL_FAILURE(expect_m2logl(m, th));
  const MatRows a = m.average_information(th);
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    Outcome o = prepare(r, [] {});
    ASSERT_FALSE(o.stopped) << o.screen;
    for (int k = 1; k <= np; ++k)
      for (int l = k; l <= np; ++l)
        EXPECT_NEAR(ai(k, l), a[k - 1][l - 1], 1e-9 * (1.0 + std::fabs(a[k - 1][l - 1]))) << k << "," << l;
  }
  // the relationship-weighted residual sums reach each record through its
  // group mates' levels, scaled as the design
  SCOPED_TRACE("residual sums");
  expect_same(program_ai(true), a, 1e-9);
  options.superai = false;
}

INSTANTIATE_TEST_SUITE_P(Models, SocialRandomRegression, ::testing::ValuesIn(social_cases()),
                         [](const ::testing::TestParamInfo<SocialCase>& i) { return std::string(i.param.name); });

// ---- factor elements as parameters ---------------------------------------------------

// The random regressions' parameter file fitted as principal components
// at full rank.
std::string rr_pc_par(std::string par) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"ANALYSIS RR\n", "ANALYSIS RR PC\n"},
                          {"VARIANCE animal 2\n", "VARIANCE animal 2 2\n"},
                          {"VARIANCE pe 2\n", "VARIANCE pe 2 2\n"}})
    par.replace(par.find(from), from.size(), to);
  return par;
}

// The bivariate model with the animal matrix fitted at rank 1.
std::string biv_rank1_par() {
  std::string par = biv_par("1.0 0.6 1.5", "2.0 0.5 2.5");
  par.replace(par.find("ANALYSIS MUV 2"), 14, "ANALYSIS MUV PC 2");
  par.replace(par.find("VARIANCE animal 2"), 17, "VARIANCE animal 2 1");
  return par;
}

// The dense y'P V_k P V_l P y at the parameters th, V from v_at and V_k its
// derivative by central differences (X and y from m0).
MatRows ai_by_differences(DenseModel m0, const std::function<MatRows(Arr1<double>)>& v_at, const Arr1<double>& th) {
  const int np = static_cast<int>(th.size());
  m0.vk = {v_at(th)};
  const MatRows pm = m0.p({1.0});
  const std::size_t n = m0.y.size();
  std::vector<double> py(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) py[i] += pm[i][j] * m0.y[j];
  std::vector<std::vector<double>> w(static_cast<std::size_t>(np), std::vector<double>(n, 0.0)), pw = w;
  for (int k = 1; k <= np; ++k) {
    const double h = 1e-5 * std::max(1.0, std::fabs(th(k)));
    Arr1<double> a = th, b = th;
    a(k) += h;
    b(k) -= h;
    const MatRows va = v_at(a), vb = v_at(b);
    auto& wk = w[static_cast<std::size_t>(k - 1)];
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) wk[i] += (va[i][j] - vb[i][j]) / (2.0 * h) * py[j];
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) pw[static_cast<std::size_t>(k - 1)][i] += pm[i][j] * wk[j];
  }
  MatRows want = zeros(np, np);
  for (int k = 0; k < np; ++k)
    for (int l = 0; l < np; ++l)
      for (std::size_t i = 0; i < n; ++i)
        want[k][l] += w[static_cast<std::size_t>(k)][i] * pw[static_cast<std::size_t>(l)][i];
  return want;
}

// Covariance matrices fitted by their factors: the parameters are the
// factor elements, and the average information from the residual sums
// with respect to them is the dense y'P V_k P V_l P y, with V_k the
// derivative of V by central differences through the back transform.
struct FactorCase {
  const char* name;
  std::function<Files()> files;
  std::function<void()> set_up;
  std::function<DenseModel()> base;  // X and y
  std::function<MatRows(Arr1<double>)> v_at;
  int np;
};
void PrintTo(const FactorCase& c, std::ostream* os) { *os << c.name; }

std::vector<FactorCase> factor_cases() {
  return {
      // a reduced-rank random-regression analysis at full rank
      {"PrincipalComponentRandomRegressionAtFullRank", [] { return Files{rr_pc_par(rr_par()), rr_data(), rr_ped()}; },
       [] {
         ASSERT_TRUE(options.principal);
         ASSERT_TRUE(options.superai);  // set for reduced-rank random regressions
         ASSERT_EQ(estimates.para_form(1), ParForm::Cholesky);
       },
       [] { return rr_records_model(); }, rr_v_at, 8},
      // two traits with the animal matrix fitted at rank 1
      {"ReducedRankAnimalMatrix", [] { return Files{biv_rank1_par(), biv_data(), kPedigree}; },
       [] {
         ASSERT_TRUE(options.principal);
         ASSERT_TRUE(options.superai);  // set for reduced-rank fits
         ASSERT_EQ(model.krfit(1), 1);
       },
       biv_dense, biv_v_at, 5},
  };
}

class AverageInformationOfFactors : public Derivatives, public ::testing::WithParamInterface<FactorCase> {};

TEST_P(AverageInformationOfFactors, EqualsTheDenseRemlByDifferences) {
  const FactorCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ready(c.files()));
  ASSERT_NO_FATAL_FAILURE(c.set_up());
  const int np = estimates.nparm;
  ASSERT_EQ(np, c.np);
  Arr1<double> th;
  th.alloc("th", 1, np, 0.0);
  for (int k = 1; k <= np; ++k) th(k) = estimates.parvec(k);
  const MatRows want = ai_by_differences(c.base(), c.v_at, th);
  expect_same(program_ai(true), want, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Models, AverageInformationOfFactors, ::testing::ValuesIn(factor_cases()),
                         [](const ::testing::TestParamInfo<FactorCase>& i) { return std::string(i.param.name); });

}  // namespace

// ---- single checks -------------------------------------------------------------------

// The relationship inverse as a general inverse file gives the same
// derivatives on both weightings; a file that cannot be opened, ends early
// or has a line that cannot be read stops the derivative passes (the
// derivative blocks, and the y'Py part of the inverse route) naming it,
// instead of a truncated matrix.
TEST_F(Derivatives, InverseFilesInTheDerivativePasses) {
  ready(par_file("1.0", "2.0"), kData, kPedigree);
  std::int32_t count = 0;
  const std::string gin = nrm_as_gin(count);
  ASSERT_FALSE(HasFailure());
  const Route routes[] = {kRoutes[0], kRoutes[2]};
  const std::string nrm = nrm_file_name(1);
  const std::string whole = testing_files::slurp(nrm);
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    model.kovrnd(1) = "NRM";
    ASSERT_FALSE(evaluate(r).stopped);
    const std::vector<double> want{derivs.devl1(1), derivs.devl1(2)};
    model.kovrnd(1) = "GIN";
    model.krandom(1) = "animal";
    geninverse.nnginv.alloc("nnginv", 1, 1, count);
    testing_gin::write_held(1, gin);
    Outcome o = evaluate(r);
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_NEAR(derivs.devl1(1), want[0], 1e-12);
    EXPECT_NEAR(derivs.devl1(2), want[1], 1e-12);

    // damaged files, met after the assembly
    struct Case {
      const char* kov;
      std::string text;  // the file's new contents; empty: removed
      std::string says;
    };
    // (a general inverse: the elements its check holds, cut short or gone)
    const std::string held = held_gin_name(1);
    const Case cases[] = {{"NRM", whole.substr(0, whole.size() - 80), "cannot be read at element"},
                          {"NRM", "", nrm},
                          {"GIN", "cut", "general inverse held in"},
                          {"GIN", "", "general inverse held in"}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.says);
      model.kovrnd(1) = k.kov;
      const bool is_gin = std::string(k.kov) == "GIN";
      const std::string file = is_gin ? held : nrm;
      if (is_gin) testing_gin::write_held(1, gin);
      testing_files::write_file(nrm, whole);
      auto damage = [&] {
        if (k.text.empty())
          std::filesystem::remove(file);
        else if (is_gin)
          testing_gin::cut_held(1, 40);
        else
          testing_files::write_file(file, k.text);
      };
      Outcome d = prepare(r, [&] {
        damage();
        derivatives_mmm();
      });
      EXPECT_TRUE(d.stopped);
      EXPECT_EQ(d.status, 1);
      EXPECT_TRUE(d.shows(file)) << d.screen;
      EXPECT_TRUE(d.shows(k.says)) << d.screen;
      if (!r.supernode2) {  // the y'Py part reads the file on its own
        if (is_gin) testing_gin::write_held(1, gin);
        testing_files::write_file(nrm, whole);
        Outcome y = prepare(r, [&] {
          damage();
          der1_ypy();
        });
        EXPECT_TRUE(y.stopped);
        EXPECT_TRUE(y.shows(file)) << y.screen;
        EXPECT_TRUE(y.shows(k.says)) << y.screen;
      }
    }
    testing_files::write_file(nrm, whole);
  }
}

// A fixed residual variance gets no derivative matrix and no trace term
// (its derivative stays 0 on the adjoint route) and, with fixed variances,
// a zero row and column of the average information; the other parameter
// keeps its values.
TEST_F(Derivatives, FixedParameterIsPassedOver) {
  ready(par_file("1.0", "2.0"), kData, kPedigree);
  const DenseModel m = animals_dense();
  const std::vector<double> g = m.gradient({2.0, 1.0});
  const MatRows a = m.average_information({2.0, 1.0});
  fixparameters.fixcovparm.alloc("fixcovparm", 1, 2, 0);
  fixparameters.fixcovparm(1) = 1;
  options.fixvariances = true;
  Outcome o = evaluate(kRoutes[0]);
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(derivs.devc(1), 0.0);
  EXPECT_EQ(derivs.devl1(1), 0.0);
  EXPECT_NEAR(derivs.devl1(2), g[1], 1e-6);
  EXPECT_EQ(derivs.dypy2(1), 0.0);
  EXPECT_EQ(derivs.dypy2(2), 0.0);
  EXPECT_NEAR(derivs.dypy2(3), a[1][1], 1e-9);
}

// Design weights scale the basis rows of a single effect; a pair under
// them is not built, and the average information says so and stops.
TEST_F(Derivatives, RandomRegressionPairWithDesignWeightsStops) {
  std::string par = rr_pair_par(), data;
  par.replace(par.find("  age 3\n  y\n"), 12, "  age 3\n  w\n  y\n");
  for (const RrRecord& r : kRr)
    data += std::to_string(r.animal) + " " + std::to_string(rr_dam(r.animal)) + " " + std::to_string(r.animal) + " " +
            std::to_string(r.grp) + " " + std::to_string(r.age) + " 2 " + fmt::free_item(r.y) + "\n";
  ready(par + "SPECIAL\n  WEIGHT w DESIGN\nEND\n", data, rr_ped());
  Outcome o = prepare(kRoutes[0], [] {});
  EXPECT_TRUE(o.stopped);
  EXPECT_NE(o.screen.find("weighted design, sigam not done"), std::string::npos) << o.screen;
}

// First derivatives and average information in canonical parameters, with
// random regressions (animal and pe form the pair, the residual variances
// lead) and without (the residual and the group form it): on every sparse
// route against the dense REML carried through the Jacobian of the
// components, g = J' g_cov and AI = J' AI_cov J, and the gradient of the
// canonical block against central differences of the program's own log L.
// The penalty is off (tuning factor 0): its own derivative terms are
// tested with the penalty.  The dense route stops: it has no canonical
// branch.
TEST_F(Derivatives, CanonicalParameters) {
  struct Case {
    const char* name;
    std::function<void(bool)> set;  // the argument: dense route
    std::function<DenseModel()> dense;
    std::function<CanonPoint()> point;
    std::vector<double> shift;  // moves the starting point
    int first_canon;            // first parameter of the block
  };
  const Case cases[] = {
      {"random regression",
       [this](bool dense) {
         ready(rr_par() + "SPECIAL\n  PENALTY CANEIG 5.0\nEND\n", rr_data(), rr_ped(), false, dense);
       },
       [] {
         return rr_dense_of(
             {{0, 1, 1, 1}, {0, 1, 1, 2}, {1, 1, 1, 1}, {1, 1, 2, 1}, {1, 2, 2, 1}, {2, 1, 1, 1}, {2, 1, 2, 1}, {2, 2, 2, 1}});
       },
       [] {
         CanonPoint pt{std::vector<double>(8, 0.0), zeros(8, 8)};
         pt.cov[0] = 1.0;  // the residual variances stay at their start
         pt.cov[1] = 1.5;
         pt.jac[0][0] = pt.jac[1][1] = 1.0;  // their derivatives are on the covariance scale
         canon_block(estimates.parvec, 2, 2, 2, 5, pt);
         return pt;
       },
       {0, 0, 0.1, -0.2, 0.05, -0.1, 0.08, 0.03},
       3},
      {"residual and group",
       [this](bool dense) {
         ready(oneway_par(2.0, 4.0) + "SPECIAL\n  PENALTY CANEIG 5.0\nEND\n", oneway_data(), "", false, dense);
       },
       oneway_dense,
       [] {
         CanonPoint pt{std::vector<double>(2, 0.0), zeros(2, 2)};
         canon_block(estimates.parvec, 0, 1, 1, 0, pt);
         return pt;
       },
       {-0.15, 0.2},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.set(false);
    ASSERT_EQ(estimates.para_form(1), ParForm::CanonDec);
    ASSERT_EQ(penalties.can_form, "LOGARITH");
    const int np = estimates.nparm;
    ASSERT_EQ(np, static_cast<int>(c.shift.size()));
    for (int k = 1; k <= np; ++k) estimates.parvec(k) += c.shift[static_cast<std::size_t>(k - 1)];
    penalties.ptune = 0.0;
    const DenseModel m = c.dense();
    const CanonPoint pt = c.point();
    const std::vector<double> gc = m.gradient(pt.cov);
    const MatRows ac = m.average_information(pt.cov);
    std::vector<double> g(static_cast<std::size_t>(np), 0.0);
    MatRows a = zeros(np, np);
    const std::size_t nc = pt.cov.size();
    for (int p = 0; p < np; ++p)
      for (std::size_t r = 0; r < nc; ++r) {
        g[static_cast<std::size_t>(p)] += pt.jac[r][static_cast<std::size_t>(p)] * gc[r];
        for (int q = 0; q < np; ++q)
          for (std::size_t s = 0; s < nc; ++s)
            a[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)] +=
                pt.jac[r][static_cast<std::size_t>(p)] * ac[r][s] * pt.jac[s][static_cast<std::size_t>(q)];
      }

    // the log likelihood of the point, then the routes
    double fv = 0.0, xl = 0.0;
    Outcome lo = capture([&] { loglike(estimates.parvec, np, fv, xl, LoglikeMode::Plain); });
    ASSERT_FALSE(lo.stopped) << lo.screen;
    EXPECT_NEAR(fv, m.m2logl(pt.cov), 1e-8);
    gradient_on_routes(g, kAllRoutes);
    for (int k = 1; k <= np; ++k)
      for (int l = k; l <= np; ++l) EXPECT_NEAR(ai(k, l), a[k - 1][l - 1], 1e-9 * (1.0 + std::fabs(a[k - 1][l - 1])));
    expect_same(program_ai(true), a, 1e-9);

    // sampling covariances of the components: the inverse of their own
    // information, 0.5 AI_cov, whatever the parameters
    Outcome so = capture([] { approxai_covs(); });
    ASSERT_FALSE(so.stopped) << so.screen;
    ASSERT_TRUE(runresults.serrors);
    MatRows half = ac;
    for (auto& row : half)
      for (double& x : row) x *= 0.5;
    double ld = 0.0;
    const MatRows hc = inverse(half, ld);
    for (std::size_t r = 0; r < nc; ++r)
      for (std::size_t q = 0; q < nc; ++q)
        EXPECT_NEAR(derivs.hess2(static_cast<int>(r) + 1, static_cast<int>(q) + 1), hc[r][q],
                    1e-7 * std::sqrt(hc[r][r] * hc[q][q]))
            << r + 1 << "," << q + 1;

    // the block's gradient against the program's own function
    for (int k = c.first_canon; k <= np; ++k) {
      const double h = 1e-5;
      Arr1<double> up = estimates.parvec, dn = estimates.parvec;
      up(k) += h;
      dn(k) -= h;
      double fu = 0.0, fd = 0.0;
      Outcome fo = capture([&] {
        loglike(up, np, fu, xl, LoglikeMode::Plain);
        loglike(dn, np, fd, xl, LoglikeMode::Plain);
      });
      ASSERT_FALSE(fo.stopped) << fo.screen;
      const double want = -0.5 * (fu - fd) / (2.0 * h);
      EXPECT_NEAR(g[static_cast<std::size_t>(k - 1)], want, 1e-5 * (1.0 + std::fabs(want))) << k;
    }

    // the dense route: the average information, then the stop
    TearDown();
    SetUp();
    c.set(true);
    for (int k = 1; k <= np; ++k) estimates.parvec(k) += c.shift[static_cast<std::size_t>(k - 1)];
    penalties.ptune = 0.0;
    Outcome d = prepare(kRoutes[0], [] {});
    ASSERT_FALSE(d.stopped) << d.screen;
    for (int k = 1; k <= np; ++k)
      for (int l = k; l <= np; ++l) EXPECT_NEAR(ai(k, l), a[k - 1][l - 1], 1e-9 * (1.0 + std::fabs(a[k - 1][l - 1])));
    Outcome o = evaluate(kRoutes[0]);
    EXPECT_TRUE(o.stopped);
    EXPECT_TRUE(o.shows("work in progress")) << o.screen;
  }
}

// The dense route's trace of two packed symmetric matrices is tr(Z dC).
TEST(DenseTrace, EqualsTheTraceOfTheProduct) {
  const int n = 4;
  double a[4][4], b[4][4];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      a[i][j] = a[j][i] = 1.0 + i + 0.5 * j;
      b[i][j] = b[j][i] = std::cos(i + 2.0 * j);
    }
  std::vector<double> pa, pb;
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) pa.push_back(a[i][j]), pb.push_back(b[i][j]);
  double t = 0.0;
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) t += a[i][k] * b[k][i];
  EXPECT_NEAR(dense_trace(n, pa.data(), pb.data()), t, 1e-12);
}

// Weighted records in the average information, from the solutions and from
// the residual sums, and in the first derivatives on every route (the dense
// one too), against the dense REML of each kind of weighting.
TEST_F(Derivatives, WeightedRecords) {
  struct Case {
    const char* name;
    std::function<void(bool)> set;  // on the dense route or not
    std::function<DenseModel()> dense;
    std::vector<double> th;
    double logw;  // log determinant of the residual weights (0: design weights)
  };
  double lw = 0.0, lbiv = 0.0, lrr = 0.0;
  for (double x : kWeights) lw += std::log(x);
  for (double x : kBivWeights) lbiv += std::log(x);
  for (int i = 0; i < 18; ++i) lrr += std::log(rr_weight(i));
  const Case cases[] = {
      {"residual weights", [this](bool dense) { ready(weighted_par("RESI"), weighted_data(), kPedigree, false, dense); },
       [] { return weighted_dense(false); }, {3.3, 0.37}, lw},
      {"design weights", [this](bool dense) { ready(weighted_par("DESIGN"), weighted_data(), kPedigree, false, dense); },
       [] { return weighted_dense(true); }, {3.3, 0.37}, 0.0},
      {"two traits, residual weights", [this](bool dense) { ready(biv_weighted_par(), biv_weighted_data(), kPedigree, false, dense); },
       biv_weighted_dense, {2.0, 0.5, 2.5, 1.0, 0.3, 1.5}, lbiv},
      {"random regression, residual weights", [this](bool dense) { ready(rr_weighted_par("RESI"), rr_weighted_data(), rr_ped(), false, dense); },
       [] { return rr_weighted_dense(false); }, {}, lrr},
      {"random regression, design weights", [this](bool dense) { ready(rr_weighted_par("DESIGN"), rr_weighted_data(), rr_ped(), false, dense); },
       [] { return rr_weighted_dense(true); }, {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.set(false);
    ASSERT_TRUE(options.weighted);
    std::vector<double> th = c.th;
    if (th.empty()) th = rr_start();
    const MatRows want = c.dense().average_information(th);
    expect_same(program_ai(false), want, 1e-9);
    expect_same(program_ai(true), want, 1e-9);
    // the evaluation's log determinant of the weights outlives both passes
    EXPECT_NEAR(weightedanal.detwts, c.logw, 1e-12);
    // the first derivatives on every route
    const std::vector<double> g = c.dense().gradient(th);
    gradient_on_routes(g, kAllRoutes);
    TearDown();
    SetUp();
    c.set(true);
    gradient_on_routes(g, {{true, true, "dense"}});
  }
}

// A sire model (the third pedigree column the maternal grandsire, path 1/4,
// and with "SIRE+MGD" a fourth, the maternal grand-dam, path 1/4): the
// residual sums weighted by the recursion give the average information
// of the working variables from the solutions, which rest on the
// relationship inverse the program builds for that model.
TEST_F(Derivatives, SireModelResidualSums) {
  std::string par = par_file("0.37", "3.3");
  par.replace(par.find("PEDIGREE p.ped"), 14, "PEDIGREE p.ped SIREMODEL");
  ready(par, kData, kPedigree);
  ASSERT_TRUE(options.siremodel);
  const MatRows standard = program_ai(false);
  expect_same(program_ai(true), standard, 1e-10);
  // the grandsire's path matters here: animal model sums differ
  options.siremodel = false;
  const MatRows wrong = program_ai(true);
  EXPECT_GT(std::fabs(wrong[1][1] - standard[1][1]), 1e-6 * std::fabs(standard[1][1]));

  // with maternal grand-dams (fourth column, path 1/4 as well)
  TearDown();
  SetUp();
  par.replace(par.find("SIREMODEL"), 9, "SIRE+MGD");
  ready(par, kData, "1 0 0 0\n2 0 0 0\n3 1 2 0\n4 1 0 2\n5 4 3 1\n6 5 2 3\n");
  ASSERT_TRUE(options.siremgd);
  const MatRows mgd = program_ai(false);
  expect_same(program_ai(true), mgd, 1e-10);
}

// The first derivatives of principal-component fits, whose parameters (the
// factor elements) enter the design, on every route and on the dense route,
// against the gradient of the dense REML with V from the back transform by
// central differences: two traits with the animal matrix at rank 1, and the
// random regressions at full rank, unweighted and with either kind of weights.
TEST_F(Derivatives, PrincipalComponentGradientOnEveryRoute) {
  struct Case {
    const char* name;
    std::function<void(bool)> set;  // on the dense route or not
    std::function<DenseModel()> base;
    std::function<MatRows(Arr1<double>)> v_at;
    int np;
  };
  // V of the weighted random-regression records: the residual part R (V
  // with the effects' factors zeroed) times the weights, or the effects'
  // part between the weights of the design.
  auto rr_weighted_v = [](bool design) {
    return [design](Arr1<double> t) {
      Arr1<double> t0 = t;
      for (int k = 1; k <= estimates.nparm; ++k)
        if (estimates.iparnos(1, k) != 0) t0(k) = 0.0;
      const MatRows r = rr_v_at(t0);
      MatRows v = rr_v_at(t);
      for (int i = 0; i < 18; ++i)
        for (int j = 0; j < 18; ++j) {
          const double g = v[i][j] - r[i][j];
          v[i][j] = design ? rr_weight(i) * rr_weight(j) * g + r[i][j] : g + (i == j ? rr_weight(i) * r[i][j] : 0.0);
        }
      return v;
    };
  };
  const Case cases[] = {
      {"two traits, animal at rank 1",
       [this](bool dense) { ready(biv_rank1_par(), biv_data(), kPedigree, false, dense); },
       biv_dense, biv_v_at, 5},
      {"random regressions at full rank",
       [&](bool dense) { ready(rr_pc_par(rr_par()), rr_data(), rr_ped(), false, dense); },
       [] { return rr_records_model(false); }, rr_v_at, 8},
      {"random regressions at full rank, residual weights",
       [&](bool dense) { ready(rr_pc_par(rr_weighted_par("RESI")), rr_weighted_data(), rr_ped(), false, dense); },
       [] { return rr_records_model(false); }, rr_weighted_v(false), 8},
      {"random regressions at full rank, design weights",
       [&](bool dense) { ready(rr_pc_par(rr_weighted_par("DESIGN")), rr_weighted_data(), rr_ped(), false, dense); },
       [] { return rr_records_model(true); }, rr_weighted_v(true), 8},
  };
  for (const Case& c : cases)
    for (bool dense : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dense ? ", dense" : ""));
      TearDown();
      SetUp();
      c.set(dense);
      ASSERT_TRUE(options.principal);
      const int np = estimates.nparm;
      ASSERT_EQ(np, c.np);
      Arr1<double> th;
      th.alloc("th", 1, np, 0.0);
      for (int k = 1; k <= np; ++k) th(k) = estimates.parvec(k);
      DenseModel m = c.base();
      auto m2logl = [&](const Arr1<double>& t) {
        m.vk = {c.v_at(t)};
        return m.m2logl({1.0});
      };
      std::vector<double> g(static_cast<std::size_t>(np));
      for (int k = 1; k <= np; ++k) {
        const double h = 1e-5 * std::max(1.0, std::fabs(th(k)));
        Arr1<double> a = th, b = th;
        a(k) += h;
        b(k) -= h;
        g[static_cast<std::size_t>(k - 1)] = -0.5 * (m2logl(a) - m2logl(b)) / (2.0 * h);
      }
      gradient_on_routes(g, dense ? std::vector<Route>{{true, true, "dense"}} : kAllRoutes);
    }
}

// With the residual sums, an effect whose relationship matrix is only known
// by a general inverse has no product with A by the pedigree: the run ends
// through the not-implemented report rather than with sums that leave A out
// (pseudo-fixed animals, whose A the recursion cannot give, have sums of
// their own).
TEST_F(Derivatives, ResidualSumsWithoutThePedigreeRecursionAreNotBuilt) {
  ready(par_file("1.0", "2.0"), kData, kPedigree);
  std::int32_t count = 0;
  const std::string gin = nrm_as_gin(count);
  ASSERT_FALSE(HasFailure());
  model.kovrnd(1) = "GIN";
  model.krandom(1) = "animal";
  testing_gin::write_held(1, gin);
  geninverse.nnginv.alloc("nnginv", 1, 1, count);
  options.superai = false;
  ASSERT_FALSE(prepare(kRoutes[0], [] {}).stopped);
  options.superai = true;
  Outcome o = prepare(kRoutes[0], [] {});
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.shows("work in progress")) << o.screen;

  // a relationship inverse with a pseudo-fixed animal is built: the sums
  // take the covariance of the levels given the fixed values, not the
  // recursion's A (whose D would change sign at the record -1)
  TearDown();
  SetUp();
  ready(par_file("1.0", "2.0") + "PSEUDOFIX\nanimal 1\nEND\n", kData, kPedigree);
  ASSERT_TRUE(options.pseudofix);
  options.superai = true;
  o = prepare(kRoutes[0], [] {});
  EXPECT_FALSE(o.stopped) << o.screen;
}

// Two traits with a social random regression: a record takes its own
// trait's coefficients of each pen mate (taking every trait's ran past the
// record's equation list), so the likelihood and the average information
// (every route) are the dense ones.
TEST_F(Derivatives, MultivariateSocialRandomRegression) {
  ready(mrr_soc_par(), mrr_soc_data(), rr_ped());
  ASSERT_TRUE(options.socialint);
  const Reference r = mrr_reference(true);
  ASSERT_NO_FATAL_FAILURE(expect_m2logl(r.m, r.th));
  const MatRows a = r.m.average_information(r.th);
  const int np = estimates.nparm;
  ASSERT_EQ(np, 23);
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Outcome o = prepare(route, [] {});
    ASSERT_FALSE(o.stopped) << o.screen;
    for (int k = 1; k <= np; ++k)
      for (int l = k; l <= np; ++l)
        EXPECT_NEAR(ai(k, l), a[k - 1][l - 1], 1e-7 * (1.0 + std::fabs(a[k - 1][l - 1]))) << k << "," << l;
  }

  // the same records with one data line per animal and age holding both
  // traits ("MODEL EQ"): each line joins its pen for every trait observed
  // on it, and each observation takes its own trait's effects
  TearDown();
  SetUp();
  std::string par = mrr_soc_par();
  const std::string old_data = "TR1\n  animal\n  soc 10\n  grp 2\n  pen 4\n  age 3\n  y1\nTR2\n  animal\n"
                               "  soc 10\n  grp 2\n  pen 4\n  age 3\n  y2\n";
  par.replace(par.find(old_data), old_data.size(), "  animal\n  soc 10\n  grp 2\n  pen 4\n  age 3\n  y1\n  y2\n");
  par.replace(par.find("MODEL\n"), 6, "MODEL EQ\n");
  par.replace(par.find("  TR y1 1\n  TR y2 2\n"), 20, "  TR y1 1 -99\n  TR y2 2 -99\n");
  std::string data;
  const std::vector<MrrRecord> rec = mrr_records();
  for (std::size_t i = 0; i < rec.size(); ++i) {
    if (rec[i].trait == 2) continue;  // joined to its trait-1 line below
    const MrrRecord& r = rec[i];
    std::string y2 = "-99";
    for (const MrrRecord& o : rec)
      if (o.trait == 2 && o.animal == r.animal && o.age == r.age) y2 = fmt::free_item(o.y);
    data += std::to_string(r.animal) + " " + std::to_string(r.animal) + " " + std::to_string(r.grp) + " " +
            std::to_string(mrr_pen(r.animal)) + " " + std::to_string(r.age) + " " + fmt::free_item(r.y) + " " + y2 +
            "\n";
  }
  ready(par, data, rr_ped());
  ASSERT_TRUE(options.equal_model);
  expect_m2logl(r.m, r.th);
}

}  // namespace zl::testing
