// Univariate model variants users fit every day, each against dense REML of
// V = sum_k theta_k K_k with X the full-rank design the program fits:
// sire models (with and without maternal grand-dams), an animal model with
// inbreeding, X-linked relationships (with dosage compensation), direct and
// maternal genetic effects with their covariance, repeated records with a
// permanent environment (and ignored zero covariables) or a B-spline
// covariable, a user-supplied general inverse, fixed-effect interactions
// with nested and Legendre covariables and dependent fixed effects,
// weighted records with two random effects, and a random regression with
// design weights (at full and at reduced rank).  For each: "--like1", the gradient of the first iterate
// ("-d"), the AI-REML maximum with its average information; for several,
// the BLUP solutions, their standard errors and the residuals.
//
// The program centres the observations on their mean and polynomial
// covariables on theirs; with the levels of a fixed effect in X these
// shifts leave log L unchanged, so X holds the same centred values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_reml.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::DenseReml;
using zl_e2e::identity;
using zl_e2e::legendre;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;

using Rows = std::vector<std::vector<double>>;

// Relationship matrix of animals 1..N from A = P A P' + D, parents before
// offspring: row i of P holds the coefficients of the animal's ancestors,
// d(i) its Mendelian-sampling variance; d gets the matrix so far, since
// the variance may depend on an ancestor's inbreeding.
template <class Dfun>
Mat ldl_relationship(int N, const std::vector<std::vector<std::pair<int, double>>>& P, Dfun d) {
  Mat a(static_cast<std::size_t>(N) * N, 0.0);
  auto at = [&](int i, int j) -> double& { return a[(i - 1) + static_cast<std::size_t>(j - 1) * N]; };
  for (int i = 1; i <= N; ++i) {
    for (int j = 1; j < i; ++j) {
      double v = 0;
      for (auto [k, c] : P[i]) v += c * at(k, j);
      at(i, j) = at(j, i) = v;
    }
    double v = d(i, a);
    for (auto [k, c] : P[i])
      for (auto [l, e] : P[i]) v += c * e * at(k, l);
    at(i, i) = v;
  }
  return a;
}

// Appends the column to X unless it lies in the span of the columns kept so
// far (Gram-Schmidt against an orthonormal copy): dependent fixed-effect
// levels are dropped in order.
struct Design {
  int n = 0;
  Mat X;
  std::vector<std::vector<double>> q;  // orthonormal basis of X's columns
  void add(const std::vector<double>& c) {
    std::vector<double> r = c;
    double c2 = 0;
    for (double x : c) c2 += x * x;
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& b : q) {
        double dot = 0;
        for (int i = 0; i < n; ++i) dot += b[i] * r[i];
        for (int i = 0; i < n; ++i) r[i] -= dot * b[i];
      }
    double r2 = 0;
    for (double x : r) r2 += x * x;
    if (r2 <= 1e-18 * std::max(c2, 1.0)) return;
    for (double& x : r) x /= std::sqrt(r2);
    q.push_back(r);
    X.insert(X.end(), c.begin(), c.end());
  }
  void add_levels(const Rows& recs, int col, double weight_col = -1) {
    std::map<int, int> lev;
    for (const auto& r : recs) lev.emplace(static_cast<int>(r[col]), 0);
    for (auto& [code, dummy] : lev) {
      std::vector<double> c(n, 0.0);
      for (int i = 0; i < n; ++i)
        if (static_cast<int>(recs[i][col]) == code) c[i] = weight_col < 0 ? 1.0 : recs[i][static_cast<int>(weight_col)];
      add(c);
    }
  }
  int p() const { return static_cast<int>(q.size()); }
};

double mean_of(const Rows& recs, int col) {
  double s = 0;
  for (const auto& r : recs) s += r[col];
  return s / static_cast<double>(recs.size());
}


// (w_i w_j G(l_i, l_j)) for the records' levels l (1-based) of G (order N).
Mat zgz(const Mat& G, int N, const std::vector<int>& lev, const std::vector<double>& w = {}) {
  const int n = static_cast<int>(lev.size());
  Mat K(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      K[i + static_cast<std::size_t>(j) * n] = (w.empty() ? 1.0 : w[i] * w[j]) *
                                               G[(lev[i] - 1) + static_cast<std::size_t>(lev[j] - 1) * N];
  return K;
}

DenseReml finish(const Design& x, std::vector<double> y, std::vector<Mat> K) {
  DenseReml d;
  d.n = x.n;
  d.p = x.p();
  d.X = x.X;
  d.y = std::move(y);
  d.K = std::move(K);
  return d;
}

std::vector<double> centred(const Rows& recs, int col) {
  const double m = mean_of(recs, col);
  std::vector<double> y;
  for (const auto& r : recs) y.push_back(r[col] - m);
  return y;
}

// ---- the models; K in the program's order: residual, then the random
// effects in the order of their VARIANCE blocks ----

// Sire model: a sire's value is 1/2 its sire's plus 1/4 its maternal
// grandsire's (and with grand-dams, "SIRE+MGD", 1/4 the maternal
// grand-dam's); d by which of them are known (ancestors unrelated).
DenseReml sire_model(bool mgd = false, Mat* Aout = nullptr, std::vector<int>* levout = nullptr) {
  const auto dir = case_dir("design_sire");
  const Rows ped = rows_of(dir / (mgd ? "pmgd.ped" : "p.ped")), recs = rows_of(dir / "d.dat");  // sire herd y
  const int N = static_cast<int>(ped.size());
  std::vector<std::vector<std::pair<int, double>>> P(N + 1);
  std::vector<double> dv(N + 1);
  for (int i = 1; i <= N; ++i) {
    const int s = static_cast<int>(ped[i - 1][1]), g = static_cast<int>(ped[i - 1][2]);
    if (s) P[i].push_back({s, 0.5});
    if (g) P[i].push_back({g, 0.25});
    dv[i] = 1.0 - (s ? 0.25 : 0.0) - (g ? 1.0 / 16 : 0.0);
    if (mgd && ped[i - 1][3] > 0) {
      P[i].push_back({static_cast<int>(ped[i - 1][3]), 0.25});
      dv[i] -= 1.0 / 16;
    }
  }
  const Mat A = ldl_relationship(N, P, [&](int i, const Mat&) { return dv[i]; });
  Design x;
  x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 1);
  std::vector<int> lev;
  for (const auto& r : recs) lev.push_back(static_cast<int>(r[0]));
  if (Aout) *Aout = A;
  if (levout) *levout = lev;
  return finish(x, centred(recs, 2), {identity(x.n), zgz(A, N, lev)});
}

// Animal model, inbred animals: the tabular numerator relationship matrix.
DenseReml inbred_model() {
  const auto dir = case_dir("design_inbred");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  const Rows recs = rows_of(dir / "d.dat");  // animal herd sex y
  Design x;
  x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 1);
  x.add_levels(recs, 2);
  std::vector<int> lev;
  for (const auto& r : recs) lev.push_back(static_cast<int>(r[0]));
  return finish(x, centred(recs, 3), {identity(x.n), zgz(A, N, lev)});
}

// Direct and maternal genetic effects with covariance matrix [[a, c], [c,
// m]] and a maternal permanent environment: parameters residual, a, c, m,
// mpe; the covariance enters V as Za A Zm' + Zm A Za'.  Records with the
// missing-value code -99 are left out.  A is that of the whole pedigree
// file; with A and the records' animals and dams when asked.
DenseReml maternal_model(const std::string& name = "design_maternal", Mat* Aout = nullptr,
                         std::vector<int>* anout = nullptr, std::vector<int>* dmout = nullptr) {
  const auto dir = case_dir(name);
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  Rows recs;  // animal dam mpe herd y
  for (const auto& r : rows_of(dir / "d.dat"))
    if (r[4] != -99) recs.push_back(r);
  Design x;
  const int n = x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 3);
  std::vector<int> an, dm;
  int ndam = 0;
  for (const auto& r : recs) {
    an.push_back(static_cast<int>(r[0]));
    dm.push_back(static_cast<int>(r[1]));
    ndam = std::max(ndam, dm.back());
  }
  Mat C(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      C[i + static_cast<std::size_t>(j) * n] = A[(an[i] - 1) + static_cast<std::size_t>(dm[j] - 1) * N] +
                                               A[(dm[i] - 1) + static_cast<std::size_t>(an[j] - 1) * N];
  if (Aout) *Aout = A;
  if (anout) *anout = an;
  if (dmout) *dmout = dm;
  return finish(x, centred(recs, 4),
                {identity(n), zgz(A, N, an), C, zgz(A, N, dm), zgz(identity(ndam), ndam, dm)});
}

// Direct and maternal genetic effects without a covariance, both on the
// relationship matrix of the whole pedigree file (records animal dam herd
// y): parameters residual, direct, maternal.
DenseReml shared_matrix_model() {
  const auto dir = case_dir("design_shared_matrix");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  const Rows recs = rows_of(dir / "d.dat");
  Design x;
  x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 2);
  std::vector<int> an, dm;
  for (const auto& r : recs) {
    an.push_back(static_cast<int>(r[0]));
    dm.push_back(static_cast<int>(r[1]));
  }
  return finish(x, centred(recs, 3), {identity(x.n), zgz(A, N, an), zgz(A, N, dm)});
}

// Repeated records (animal pe herd age y): animal NRM and the animal's
// permanent environment, herd and a linear regression on age.
DenseReml repeat_model() {
  const auto dir = case_dir("design_repeat");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  const Rows recs = rows_of(dir / "d.dat");
  Design x;
  const int n = x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 2);
  const double abar = mean_of(recs, 3);
  std::vector<double> c(n);
  for (int i = 0; i < n; ++i) c[i] = recs[i][3] - abar;
  x.add(c);
  std::vector<int> an;
  for (const auto& r : recs) an.push_back(static_cast<int>(r[0]));
  return finish(x, centred(recs, 4), {identity(n), zgz(A, N, an), zgz(identity(N), N, an)});
}

// B-spline functions of degree deg with nknot equally spaced knots from lo
// to hi, the spacing continued deg knots beyond each end; Cox-de Boor at x
// (intervals closed on the left).  nknot + deg - 1 functions.
std::vector<double> bsplines(double x, double lo, double hi, int nknot, int deg) {
  const double h = (hi - lo) / (nknot - 1);
  std::vector<double> t;
  for (int k = -deg; k < nknot + deg; ++k) t.push_back(lo + k * h);
  const int m = static_cast<int>(t.size());
  std::vector<double> b(m - 1, 0.0);
  for (int j = 0; j + 1 < m; ++j) b[j] = t[j] <= x && x < t[j + 1] ? 1.0 : 0.0;
  for (int d = 1; d <= deg; ++d)
    for (int j = 0; j + d + 1 < m; ++j)
      b[j] = (x - t[j]) / (t[j + d] - t[j]) * b[j] + (t[j + d + 1] - x) / (t[j + d + 1] - t[j + 1]) * b[j + 1];
  b.resize(nknot + deg - 1);
  return b;
}

// The repeated records with age as a cubic B-spline, "age(4,BSPC)": five
// functions on three knots over the ages' range, the first left out with
// the intercept.
DenseReml bspline_model() {
  const auto dir = case_dir("design_bspline");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  const Rows recs = rows_of(dir / "d.dat");  // animal pe herd age y
  Design x;
  const int n = x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 2);
  double lo = 1e300, hi = -1e300;
  for (const auto& r : recs) lo = std::min(lo, r[3]), hi = std::max(hi, r[3]);
  std::vector<std::vector<double>> cols(4, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    const std::vector<double> b = bsplines(recs[i][3], lo, hi, 3, 3);
    for (int k = 0; k < 4; ++k) cols[k][i] = b[k + 1];
  }
  for (const auto& c : cols) x.add(c);
  EXPECT_EQ(x.p(), 7);
  std::vector<int> an;
  for (const auto& r : recs) an.push_back(static_cast<int>(r[0]));
  return finish(x, centred(recs, 4), {identity(n), zgz(A, N, an), zgz(identity(N), N, an)});
}

// X-linked matrix: a female takes her sire's X whole (coefficient 1) and
// half her dam's; a male only half his dam's.  Mendelian-sampling
// variances by the table of the X-linked rules, F_t = X(t,t) - 1.
Mat xlinked_matrix(const Rows& ped) {
  const int N = static_cast<int>(ped.size());
  std::vector<std::vector<std::pair<int, double>>> P(N + 1);
  for (int i = 1; i <= N; ++i) {
    const int s = static_cast<int>(ped[i - 1][1]), t = static_cast<int>(ped[i - 1][2]);
    const bool female = ped[i - 1][3] == 2;
    if (s && female) P[i].push_back({s, 1.0});
    if (t) P[i].push_back({t, 0.5});
  }
  return ldl_relationship(N, P, [&](int i, const Mat& a) {
    const int s = static_cast<int>(ped[i - 1][1]), t = static_cast<int>(ped[i - 1][2]);
    const bool female = ped[i - 1][3] == 2;
    const double ft = t ? a[(t - 1) + static_cast<std::size_t>(t - 1) * N] - 1.0 : 0.0;
    if (!t) return s ? 0.5 : (female ? 1.0 : 0.5);
    if (!female || s) return 0.25 * (1 - ft);
    return 0.25 * (3 - ft);
  });
}

// With dosage compensation (factor gamma) a male's row and column of the
// X-linked matrix are multiplied by gamma.
DenseReml xlinked_model(double gamma = 1.0) {
  const auto dir = case_dir("design_xlinked");
  const Rows ped = rows_of(dir / "p.ped"), recs = rows_of(dir / "d.dat");  // animal xanim sex y
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  Mat Xl = xlinked_matrix(ped);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j)
      Xl[i + static_cast<std::size_t>(j) * N] *= (ped[i][3] == 1 ? gamma : 1.0) * (ped[j][3] == 1 ? gamma : 1.0);
  Design x;
  x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 2);
  std::vector<int> lev;
  for (const auto& r : recs) lev.push_back(static_cast<int>(r[0]));
  return finish(x, centred(recs, 3), {identity(x.n), zgz(A, N, lev), zgz(Xl, N, lev)});
}

// General inverse: the file's lower triangle, inverted here; records find
// their level through the codes file.
DenseReml gin_model(Mat* Gout = nullptr, std::vector<int>* levout = nullptr, std::map<int, int>* codeout = nullptr) {
  const auto dir = case_dir("design_gin");
  const Rows gin = rows_of(dir / "animal.gin"), codes = rows_of(dir / "animal.codes"),
             recs = rows_of(dir / "d.dat");  // code sex y
  int N = 0;
  for (std::size_t k = 1; k < gin.size(); ++k) N = std::max(N, static_cast<int>(gin[k][1]));
  Mat G(static_cast<std::size_t>(N) * N, 0.0);
  for (std::size_t k = 1; k < gin.size(); ++k) {
    const int c = static_cast<int>(gin[k][0]) - 1, r = static_cast<int>(gin[k][1]) - 1;
    G[r + static_cast<std::size_t>(c) * N] = G[c + static_cast<std::size_t>(r) * N] = gin[k][2];
  }
  EXPECT_EQ(zl::lapack::dpotrf('L', N, G.data(), N), 0);
  EXPECT_EQ(zl::lapack::dpotri('L', N, G.data(), N), 0);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < j; ++i) G[i + static_cast<std::size_t>(j) * N] = G[j + static_cast<std::size_t>(i) * N];
  std::map<int, int> level;
  for (const auto& c : codes) level[static_cast<int>(c[1])] = static_cast<int>(c[0]);
  Design x;
  x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 1);
  std::vector<int> lev;
  for (const auto& r : recs) lev.push_back(level.at(static_cast<int>(r[0])));
  if (Gout) *Gout = G;
  if (levout) *levout = lev;
  if (codeout)
    for (const auto& c : codes) (*codeout)[static_cast<int>(c[0])] = static_cast<int>(c[1]);
  return finish(x, centred(recs, 2), {identity(x.n), zgz(G, N, lev)});
}


// herd + sex + herd*sex + pen (pens within herds) + sex*age(2) + wt(3,LEG):
// the main effects and one pen per herd are dependent and drop out.
DenseReml fixed_model(std::vector<int>* animals = nullptr, Mat* Aout = nullptr, int* Nout = nullptr) {
  const auto dir = case_dir("design_fixed");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  const Rows recs = rows_of(dir / "d.dat");  // animal herd pen sex age wt y
  Design x;
  const int n = x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 1);
  x.add_levels(recs, 3);
  for (int h = 1; h <= 3; ++h)
    for (int s = 1; s <= 2; ++s) {
      std::vector<double> c(n, 0.0);
      for (int i = 0; i < n; ++i) c[i] = recs[i][1] == h && recs[i][3] == s ? 1.0 : 0.0;
      x.add(c);
    }
  x.add_levels(recs, 2);
  const double abar = mean_of(recs, 4);
  for (int s = 1; s <= 2; ++s)
    for (int pw = 1; pw <= 2; ++pw) {
      std::vector<double> c(n, 0.0);
      for (int i = 0; i < n; ++i) c[i] = recs[i][3] == s ? std::pow(recs[i][4] - abar, pw) : 0.0;
      x.add(c);
    }
  double lo = 1e300, hi = -1e300;
  for (const auto& r : recs) lo = std::min(lo, r[5]), hi = std::max(hi, r[5]);
  for (int pw = 1; pw <= 3; ++pw) {
    std::vector<double> c(n);
    for (int i = 0; i < n; ++i) c[i] = legendre(pw, -1 + 2 * (recs[i][5] - lo) / (hi - lo));
    x.add(c);
  }
  EXPECT_EQ(x.p(), 6 + 3 + 4 + 3);
  std::vector<int> lev;
  for (const auto& r : recs) lev.push_back(static_cast<int>(r[0]));
  if (animals) *animals = lev;
  if (Aout) *Aout = A;
  if (Nout) *Nout = N;
  return finish(x, centred(recs, 6), {identity(n), zgz(A, N, lev)});
}

// Weighted records (animal litter sex age w y), animal NRM and litter
// random: "RESI" scales the residual variance of a record by its weight;
// "DESIGN" multiplies the record's design coefficients, covariable values
// included, by the weight, and the observation stays as read.
DenseReml weighted_model(bool design, fs::path dir = {}) {
  if (dir.empty()) dir = case_dir(design ? "design_wdesign" : "design_wresi");
  int N = 0;
  const Mat A = zl_e2e::nrm(dir / "p.ped", N);
  const Rows recs = rows_of(dir / "d.dat");
  Design x;
  const int n = x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 2, design ? 4 : -1);
  const double abar = mean_of(recs, 3);
  std::vector<double> c(n), w(n, 1.0), y(n);
  for (int i = 0; i < n; ++i) {
    if (design) w[i] = recs[i][4];
    c[i] = w[i] * (recs[i][3] - abar);
    y[i] = recs[i][5];
  }
  x.add(c);
  std::vector<int> lev, lit;
  int nlit = 0;
  for (const auto& r : recs) {
    lev.push_back(static_cast<int>(r[0]));
    lit.push_back(static_cast<int>(r[1]));
    nlit = std::max(nlit, lit.back());
  }
  Mat R = identity(n);
  if (!design)
    for (int i = 0; i < n; ++i) R[i + static_cast<std::size_t>(i) * n] = recs[i][4];
  const std::vector<double> noweights;
  return finish(x, design ? y : centred(recs, 5),
                {R, zgz(A, N, lev, design ? w : noweights), zgz(identity(nlit), nlit, lit, design ? w : noweights)});
}

// Random regression with design weights (id herd age w y): herd fixed, the
// individual's intercept and slope (Legendre, order 2, ages 100..300 onto
// [-1, 1]) random with covariance matrix [[g11, g12], [g12, g22]]: record
// i's design row is w_i times (herd, phi(age_i)), its observation as read.
// Parameters residual, g11, g12, g22.
DenseReml rr_weighted_model() {
  const Rows recs = rows_of(case_dir("design_rr_wdesign") / "d.dat");
  Design x;
  const int n = x.n = static_cast<int>(recs.size());
  x.add_levels(recs, 1, 3);
  std::vector<double> y(n), z0(n), z1(n);
  for (int i = 0; i < n; ++i) {
    const double w = recs[i][3], t = (recs[i][2] - 200.0) / 100.0;
    z0[i] = w * std::sqrt(0.5);
    z1[i] = w * std::sqrt(1.5) * t;
    y[i] = recs[i][4];
  }
  auto block = [&](const std::vector<double>& a, const std::vector<double>& b) {
    Mat K(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (recs[i][0] == recs[j][0])
          K[i + static_cast<std::size_t>(j) * n] = a == b ? a[i] * a[j] : a[i] * b[j] + b[i] * a[j];
    return K;
  };
  return finish(x, y, {identity(n), block(z0, z0), block(z0, z1), block(z1, z1)});
}

// P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 at theta; when asked, also the
// GLS estimates b = (X'V^-1 X)^-1 X'V^-1 y and their covariance matrix.
Mat p_matrix(const DenseReml& d, const std::vector<double>& th, std::vector<double>* b = nullptr, Mat* covb = nullptr) {
  const int n = d.n, p = d.p;
  Mat V(static_cast<std::size_t>(n) * n, 0.0);
  for (std::size_t k = 0; k < d.K.size(); ++k)
    for (std::size_t i = 0; i < V.size(); ++i) V[i] += th[k] * d.K[k][i];
  auto sym_inverse = [](Mat& a, int m) {
    EXPECT_EQ(zl::lapack::dpotrf('L', m, a.data(), m), 0);
    EXPECT_EQ(zl::lapack::dpotri('L', m, a.data(), m), 0);
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < j; ++i) a[i + static_cast<std::size_t>(j) * m] = a[j + static_cast<std::size_t>(i) * m];
  };
  sym_inverse(V, n);
  Mat W(static_cast<std::size_t>(n) * p, 0.0), M(static_cast<std::size_t>(p) * p, 0.0);
  for (int c = 0; c < p; ++c)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        W[i + static_cast<std::size_t>(c) * n] += V[i + static_cast<std::size_t>(j) * n] * d.X[j + static_cast<std::size_t>(c) * n];
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      for (int i = 0; i < n; ++i)
        M[a + static_cast<std::size_t>(b) * p] += d.X[i + static_cast<std::size_t>(a) * n] * W[i + static_cast<std::size_t>(b) * n];
  sym_inverse(M, p);
  if (b) {
    std::vector<double> wy(p, 0.0);
    for (int c = 0; c < p; ++c)
      for (int i = 0; i < n; ++i) wy[c] += W[i + static_cast<std::size_t>(c) * n] * d.y[i];
    b->assign(p, 0.0);
    for (int a = 0; a < p; ++a)
      for (int c = 0; c < p; ++c) (*b)[a] += M[a + static_cast<std::size_t>(c) * p] * wy[c];
  }
  if (covb) *covb = M;
  Mat P = V;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      const double m = M[a + static_cast<std::size_t>(b) * p];
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          P[i + static_cast<std::size_t>(j) * n] -= W[i + static_cast<std::size_t>(a) * n] * m * W[j + static_cast<std::size_t>(b) * n];
    }
  return P;
}

// "--blup" solutions of one random effect with structure G (order N) and
// variance sg, records at levels lev: u = sg G Z'P y, and the standard
// error sqrt(sg G_ii - sg^2 (G Z'P Z G)_ii), for every level of the file
// (its "Original ID" the level's code: code(level)).
template <class Code>
void check_blup(const std::string& name, const std::string& effect, const DenseReml& d0, const std::vector<double>& th,
                int k, const Mat& G, int N, const std::vector<int>& lev, Code code) {
  SCOPED_TRACE(name);
  DenseReml d = d0;
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval(th, &g, &ai));
  const Mat P = p_matrix(d, th);
  const fs::path w = fs::current_path() / (name + "-blup");
  ASSERT_EQ(run_case_files(name, w, "--batch --blup run"), 0) << slurp(w / "stdout.txt");
  // GZ' (N x n)
  Mat GZ(static_cast<std::size_t>(N) * d.n);
  for (int i = 0; i < d.n; ++i)
    for (int a = 0; a < N; ++a) GZ[a + static_cast<std::size_t>(i) * N] = G[a + static_cast<std::size_t>(lev[i] - 1) * N];
  std::map<int, int> level_of;
  for (int a = 1; a <= N; ++a) level_of[code(a)] = a;
  int count = 0;
  for (const auto& r : rows_of(w / ("RnSoln_" + effect + ".dat"))) {
    if (r.size() < 5) continue;
    ASSERT_EQ(level_of.count(static_cast<int>(r[1])), 1u) << r[1];
    const int a = level_of[static_cast<int>(r[1])] - 1;
    double u = 0, q = 0;
    std::vector<double> pzg(d.n, 0.0);
    for (int j = 0; j < d.n; ++j) {
      u += GZ[a + static_cast<std::size_t>(j) * N] * d.Py[j];
      for (int i = 0; i < d.n; ++i) pzg[i] += P[i + static_cast<std::size_t>(j) * d.n] * GZ[a + static_cast<std::size_t>(j) * N];
    }
    for (int i = 0; i < d.n; ++i) q += GZ[a + static_cast<std::size_t>(i) * N] * pzg[i];
    u *= th[k];
    const double se = std::sqrt(th[k] * G[a + static_cast<std::size_t>(a) * N] - th[k] * th[k] * q);
    EXPECT_NEAR(r[3], u, 1e-5 * std::max(std::fabs(u), 0.1)) << "level " << a + 1;
    EXPECT_NEAR(r[4], se, 1e-5 * se) << "level " << a + 1;
    ++count;
  }
  EXPECT_EQ(count, N);
}

// ---- the runs ----

double like1(const std::string& name, const std::string& par = "run") {
  const fs::path w = fs::current_path() / (name + "-like1");
  EXPECT_EQ(run_case_files(name, w, "--batch --like1 " + par), 0) << slurp(w / "stdout.txt");
  std::ifstream in(w / "LogLikeOnly");
  double l = std::nan("");
  in >> l;
  return l;
}

// d log L of each parameter from "-d --aireml1" (last number of the lines
// before "Norm of gradient vector").
std::vector<double> gradient(const std::string& name, int m) {
  const fs::path w = fs::current_path() / (name + "-grad");
  EXPECT_EQ(run_case_files(name, w, "--batch -d --aireml1 run"), 0) << slurp(w / "stdout.txt");
  std::vector<std::string> lines;
  std::istringstream out(slurp(w / "stdout.txt"));
  for (std::string l; std::getline(out, l);) {
    if (l.find("Norm of gradient vector") != std::string::npos) break;
    lines.push_back(l);
  }
  std::vector<double> g;
  if (lines.size() < static_cast<std::size_t>(m)) return g;
  for (int k = 1; k <= m; ++k) {
    std::istringstream ls(lines[lines.size() - m - 1 + k]);
    int i = 0;
    double tr, mat, dl;
    if (!(ls >> i >> tr >> mat >> dl) || i != k) return {};
    g.push_back(dl);
  }
  return g;
}

void check_maximum(const std::string& name, DenseReml d, const std::vector<double>& start, const std::string& args);

// --like1 and the first gradient at the starting values, the AI-REML
// maximum and the average information at the program's best point.
void check_reml(const std::string& name, DenseReml d, const std::vector<double>& start) {
  SCOPED_TRACE(name);
  const int m = static_cast<int>(start.size());
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval(start, &g, &ai));
  const double l0 = d.logl;
  EXPECT_NEAR(like1(name), l0, 1e-8 * std::fabs(l0));
  const std::vector<double> pg = gradient(name, m);
  ASSERT_EQ(pg.size(), start.size());
  for (int k = 0; k < m; ++k) EXPECT_NEAR(pg[k], g[k], 1e-7 * std::max(1.0, std::fabs(g[k]))) << "parameter " << k + 1;
  check_maximum(name, d, start, "--batch run");
}

// The AI-REML maximum of the run with args and the average information at
// the program's best point.
void check_maximum(const std::string& name, DenseReml d, const std::vector<double>& start, const std::string& args) {
  SCOPED_TRACE(args);
  const int m = static_cast<int>(start.size());
  std::vector<double> g;
  Mat ai;
  const std::vector<double> th = d.maximise(start);
  const double lmax = d.logl;
  const fs::path w = fs::current_path() / (name + "-aireml");
  ASSERT_EQ(run_case_files(name, w, args), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), start.size());
  EXPECT_NEAR(logl, lmax, 1e-4);
  for (int k = 0; k < m; ++k) EXPECT_NEAR(best[k], th[k], 2e-2 * std::max(1.0, th[k])) << "parameter " << k + 1;
  ASSERT_TRUE(d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, d.logl, 1e-8 * std::fabs(d.logl));
  std::ifstream in(w / "AvInfoCovs");
  double lfile = 0, amax = 0;
  in >> lfile;
  for (double x : ai) amax = std::max(amax, std::fabs(x));
  int count = 0;
  for (int i, j; in >> i >> j; ++count) {
    double x;
    in >> x;
    ASSERT_TRUE(i >= 1 && j >= i && j <= m) << i << " " << j;
    EXPECT_NEAR(x, ai[(i - 1) + static_cast<std::size_t>(j - 1) * m], 1e-7 * amax) << i << " " << j;
  }
  EXPECT_EQ(count, m * (m + 1) / 2);
}

}  // namespace

TEST(DesignReml, SireModel) {
  check_reml("design_sire", sire_model(), {8.0, 1.0});
  DenseReml d = sire_model(true);
  ASSERT_TRUE(d.eval({8.0, 1.0}, nullptr, nullptr));
  EXPECT_NEAR(like1("design_sire", "mgd"), d.logl, 1e-8 * std::fabs(d.logl));
}

// The same model under other identities (five-digit numbers with gaps,
// pedigree and data lines shuffled) has the same log L.
TEST(DesignReml, AnimalModelWithInbreeding) {
  DenseReml d = inbred_model();
  check_reml("design_inbred", d, {3.0, 2.0});
  ASSERT_TRUE(d.eval({3.0, 2.0}, nullptr, nullptr));
  EXPECT_NEAR(like1("design_inbred_ids"), d.logl, 1e-8 * std::fabs(d.logl));
}

TEST(DesignReml, XLinkedRelationships) {
  check_reml("design_xlinked", xlinked_model(), {3.0, 1.5, 0.8});
  DenseReml d = xlinked_model(2.0);
  ASSERT_TRUE(d.eval({3.0, 1.5, 0.8}, nullptr, nullptr));
  EXPECT_NEAR(like1("design_xlinked", "dosage"), d.logl, 1e-8 * std::fabs(d.logl));
  // the average information from the relationship-weighted residual sums
  // (the dosage-compensated model has its maximum outside the parameter
  // space, at a negative X-linked variance)
  check_maximum("design_xlinked", xlinked_model(), {3.0, 1.5, 0.8}, "--batch --super run");
}

TEST(DesignReml, MaternalEffectsWithMissingRecords) {
  check_reml("design_maternal", maternal_model(), {2.5, 3.0, -0.5, 1.5, 0.6});
}

// The maternal effect shares the relationship matrix of the direct one
// (named alike after its first character, diagonal covariance matrix).
// The dams of the first generation are founders with one calf and no
// record: pruned by the records of the direct effect alone, they would be
// missing from the matrix.  Pruned (the default) and with --noprune, log L
// at the starting values and the AI-REML maximum with its point are those
// of dense REML.  (A diagonal matrix makes the run estimate on the scale
// of the Cholesky factors, whose gradient and information the covariance
// scale of check_reml does not hold.)
TEST(DesignReml, SharedMatrixKeepsTheDamsOfTheMaternalEffect) {
  const std::vector<double> start = {2.5, 3.0, 1.5};
  DenseReml d = shared_matrix_model();
  ASSERT_TRUE(d.eval(start, nullptr, nullptr));
  const double l0 = d.logl;
  const std::vector<double> th = d.maximise(start);
  const double lmax = d.logl;
  for (const std::string route : {"", "--noprune "}) {
    SCOPED_TRACE("route " + route);
    EXPECT_NEAR(like1("design_shared_matrix", route + "run"), l0, 1e-8 * std::fabs(l0));
    const fs::path w = fs::current_path() / "design-shared";
    ASSERT_EQ(run_case_files("design_shared_matrix", w, "--batch --aireml100,1e-12 " + route + "run"), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), th.size());
    EXPECT_NEAR(logl, lmax, 1e-6 * std::fabs(lmax));
    for (std::size_t k = 0; k < th.size(); ++k) EXPECT_NEAR(best[k], th[k], 1e-4 * (th[0] + th[1] + th[2])) << k;
    DenseReml at = shared_matrix_model();
    ASSERT_TRUE(at.eval(best, nullptr, nullptr));
    EXPECT_NEAR(logl, at.logl, 1e-8 * std::fabs(at.logl));
  }
}

// Embryo transfer: ten foster dams with both parents in the pedigree file,
// no record and no calf of their own, carry every fourth calf of the second
// generation in the dam and mpe columns; fifteen animals of the file have
// no link to the data, so the pedigree is reduced.  The foster dams keep
// their parents: log L at the starting values, the AI-REML maximum and
// the BLUP of every animal (direct and maternal, the foster dams among
// them) are those of dense REML with A of the whole file, pruned or not,
// and no foster dam is reported as lacking a line.
TEST(DesignReml, FosterDamsKeepTheirPedigreeLines) {
  Mat A;
  std::vector<int> an, dm;
  const DenseReml d0 = maternal_model("design_foster", &A, &an, &dm);
  const int N = static_cast<int>(std::sqrt(static_cast<double>(A.size())));
  const std::vector<double> start = {2.5, 3.0, -0.5, 1.5, 0.6};
  DenseReml d = d0;
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval(start, &g, &ai));
  const double l0 = d.logl;
  // BLUP of animal j (1-based): direct a A Za'Py + c A Zm'Py, maternal
  // c A Za'Py + m A Zm'Py
  std::vector<double> za(N, 0.0), zm(N, 0.0);
  for (int i = 0; i < d.n; ++i) {
    za[an[i] - 1] += d.Py[i];
    zm[dm[i] - 1] += d.Py[i];
  }
  auto blup = [&](int j, int tr) {
    double sa = 0, sm = 0;
    for (int k = 0; k < N; ++k) {
      sa += A[(j - 1) + static_cast<std::size_t>(k) * N] * za[k];
      sm += A[(j - 1) + static_cast<std::size_t>(k) * N] * zm[k];
    }
    return tr == 1 ? start[1] * sa + start[2] * sm : start[2] * sa + start[3] * sm;
  };
  // the animals linked to the data: those of its records and their ancestors
  const Rows ped = rows_of(case_dir("design_foster") / "p.ped");
  std::vector<char> linked(N + 1, 0);
  for (int i = 0; i < d.n; ++i) linked[an[i]] = linked[dm[i]] = 1;
  for (int j = N; j >= 1; --j)
    if (linked[j])
      for (int c : {1, 2}) linked[static_cast<int>(ped[j - 1][c])] = 1;
  const int nlinked = static_cast<int>(std::count(linked.begin() + 1, linked.end(), 1));
  DenseReml dm_ = d0;
  const std::vector<double> th = dm_.maximise(start);
  const double lmax = dm_.logl;

  for (const std::string route : {"", "--noprune "}) {
    SCOPED_TRACE("route " + route);
    const fs::path w = fs::current_path() / "design-foster";
    ASSERT_EQ(run_case_files("design_foster", w, "--batch --like1 " + route + "run"), 0) << slurp(w / "stdout.txt");
    const std::string screen = slurp(w / "stdout.txt");
    EXPECT_NE(screen.find("Found redundant animals in pedigree"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("no line in pedigree file"), std::string::npos) << screen;
    double l = std::nan("");
    std::ifstream(w / "LogLikeOnly") >> l;
    EXPECT_NEAR(l, l0, 1e-8 * std::fabs(l0));

    ASSERT_EQ(run_case_files("design_foster", w, "--batch --aireml100,1e-12 " + route + "run"), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), th.size());
    EXPECT_NEAR(logl, lmax, 1e-6 * std::fabs(lmax));
    // each component relative to the sum of the variances: the search
    // stops where log L no longer tells points apart, which leaves a small
    // component of little information (mpe) some 1e-6 of itself away
    const double sum = th[0] + th[1] + th[3] + th[4];
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(best[k], th[k], 1e-6 * sum) << "parameter " << k + 1;
    DenseReml at = d0;
    ASSERT_TRUE(at.eval(best, nullptr, nullptr));
    EXPECT_NEAR(logl, at.logl, 1e-8 * std::fabs(at.logl));

    ASSERT_EQ(run_case_files("design_foster", w, "--batch --blup " + route + "run"), 0) << slurp(w / "stdout.txt");
    int id = 0, count = 0, fosters = 0;
    for (const auto& r : rows_of(w / "RnSoln_animal+dam.dat")) {
      if (r.size() == 7) id = static_cast<int>(r[1]);
      if (r.size() != 7 && r.size() != 5) continue;
      const bool first = r.size() == 7;  // the level's first line holds its code and inbreeding
      const int tr = static_cast<int>(r[first ? 2 : 1]);
      const double u = blup(id, tr), sol = r[first ? 3 : 2];
      EXPECT_NEAR(sol, u, 1e-5 * std::max(std::fabs(u), 0.1)) << "animal " << id << " trait " << tr;
      ++count;
      if (id >= 441 && id <= 450 && tr == 2) ++fosters;
    }
    EXPECT_EQ(count, 2 * nlinked);
    EXPECT_EQ(fosters, 10);
  }
}

// The same records with extra ones of age 0 under "COVZER age(1) IGN"
// (one model for all traits: the reader hands such records on) give the
// same log L: every pass leaves them out, as the first data scan does.
TEST(DesignReml, RepeatedRecordsWithPermanentEnvironment) {
  DenseReml d = repeat_model();
  check_reml("design_repeat", d, {1.5, 2.0, 1.0});
  ASSERT_TRUE(d.eval({1.5, 2.0, 1.0}, nullptr, nullptr));
  EXPECT_NEAR(like1("design_covzer"), d.logl, 1e-8 * std::fabs(d.logl));
}

TEST(DesignReml, BsplineCovariable) { check_reml("design_bspline", bspline_model(), {1.5, 2.0, 1.0}); }

TEST(DesignReml, GeneralInverse) { check_reml("design_gin", gin_model(), {1.5, 1.2}); }

TEST(DesignReml, InteractionsNestedAndLegendreCovariablesDependencies) {
  check_reml("design_fixed", fixed_model(), {3.0, 2.0});
}

TEST(DesignReml, ResidualWeightsTwoRandomEffects) {
  check_reml("design_wresi", weighted_model(false), {3.0, 1.5, 0.5});
}

TEST(DesignReml, DesignWeightsTwoRandomEffects) {
  check_reml("design_wdesign", weighted_model(true), {3.0, 1.5, 0.5});
}

// The range of design weights: the record on line 3 of design_wdesign
// weighted w.  Weights from -1e4 to 1e4, 0 included (the record out of
// the design), give the dense log L; beyond it the run stops as the data
// are read, naming the line and the weight (1e5 put log L off by 6e-4,
// 1e160 gave a log L that was no number, with exit status 0).
TEST(DesignReml, DesignWeightsInAndOutOfTheirRange) {
  const std::string text = slurp(case_dir("design_wdesign") / "d.dat");
  struct Row {
    const char* w;      // the weight of line 3
    const char* shown;  // as the stop shows it; "" when the run takes it
  };
  for (const Row& row : {Row{"1e4", ""}, Row{"-1e4", ""}, Row{"0", ""}, Row{"1.0001e4", "10001"},
                         Row{"-2e4", "-20000"}, Row{"1e160", "1e+160"}}) {
    SCOPED_TRACE(row.w);
    const fs::path w = fs::current_path() / "design-weight-range";
    fs::remove_all(w);
    fs::create_directories(w);
    for (const char* f : {"p.ped", "run.par"}) fs::copy(case_dir("design_wdesign") / f, w / f);
    // animal litter sex age w y: the fifth word of the third line
    std::istringstream in(text);
    std::ostringstream data;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (++n == 3) {
        std::istringstream words(line);
        std::vector<std::string> v{std::istream_iterator<std::string>(words), {}};
        v.at(4) = row.w;
        line = v[0] + " " + v[1] + " " + v[2] + " " + v[3] + " " + v[4] + " " + v[5];
      }
      data << line << "\n";
    }
    std::ofstream(w / "d.dat") << data.str();
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --like1 run > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    const std::string out = slurp(w / "stdout.txt");
    if (*row.shown) {
      EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1) << out;
      for (const std::string& said :
           {std::string(" ***** ERROR : weight beyond 1e4 in size - cannot weigh the design of the record"),
            "Data file \"d.dat\", line 3: weight " + std::string(row.shown) + " in column \"w\" of a record of trait 1",
            std::string("every weight must lie from -1e4 to 1e4")})
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
      EXPECT_FALSE(fs::exists(w / "LogLikeOnly"));
      continue;
    }
    ASSERT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 0) << out;
    DenseReml d = weighted_model(true, w);
    ASSERT_TRUE(d.eval({3.0, 1.5, 0.5}, nullptr, nullptr));
    std::ifstream res(w / "LogLikeOnly");
    double logl = 0;
    ASSERT_TRUE(res >> logl);
    EXPECT_NEAR(logl, d.logl, 1e-7 * std::fabs(d.logl));
  }
}

TEST(DesignReml, DesignWeightsInARandomRegression) {
  check_reml("design_rr_wdesign", rr_weighted_model(), {2.5, 3.0, 0.5, 1.0});
}

// The same random regression with its covariance matrix at rank 1, G =
// l l': EM and PX-EM work on the full model's store of the data part, and
// each ends at a point whose log L is the dense one and where the dense
// gradient of log L in (residual, l) vanishes.
TEST(DesignReml, DesignWeightsInAReducedRankRandomRegression) {
  DenseReml d = rr_weighted_model();
  for (const char* alg : {"--emalg5000,1e-10", "--pxem5000,1e-10"}) {
    SCOPED_TRACE(alg);
    const fs::path w = fs::current_path() / "design-rr-pc";
    ASSERT_EQ(run_case_files("design_rr_wdesign", w, std::string("--batch ") + alg + " pc"), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> th = best_point(w, logl);
    ASSERT_EQ(th.size(), 4u);
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(d.eval(th, &g, &ai));
    EXPECT_NEAR(logl, d.logl, 1e-8 * std::fabs(d.logl));
    const double l1 = std::sqrt(th[1]), l2 = th[2] / l1;
    EXPECT_NEAR(th[3], l2 * l2, 1e-6 * th[3]);  // rank 1
    // d g11/d l1 = 2 l1, d g12/d l1 = l2, d g12/d l2 = l1, d g22/d l2 = 2 l2
    EXPECT_NEAR(g[0], 0.0, 1e-3);
    EXPECT_NEAR(2 * l1 * g[1] + l2 * g[2], 0.0, 1e-3);
    EXPECT_NEAR(l1 * g[2] + 2 * l2 * g[3], 0.0, 1e-3);
  }
}

// BLUP only: animal solutions u = sigma_a^2 A Z' P y for every animal of
// the pedigree, and residuals y - Xb - Zu = sigma_e^2 P y, which carry the
// estimable fixed part Xb whatever dependent levels were zeroed; with
// design weights the residuals are y - W(Xb + Zu), with residual weights
// they are sigma_e^2 diag(w) P y.
TEST(DesignReml, BlupSolutionsAreTheDenseOnes) {
  std::vector<int> lev;
  Mat A;
  int N = 0;
  DenseReml d = fixed_model(&lev, &A, &N);
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval({3.0, 2.0}, &g, &ai));
  const fs::path w = fs::current_path() / "design-blup";
  ASSERT_EQ(run_case_files("design_fixed", w, "--batch --blup run"), 0) << slurp(w / "stdout.txt");
  std::vector<double> zpy(N, 0.0);
  for (int i = 0; i < d.n; ++i) zpy[lev[i] - 1] += d.Py[i];
  const Rows sol = rows_of(w / "RnSoln_animal.dat");  // header line has no numbers
  int count = 0;
  for (const auto& r : sol) {
    if (r.size() < 4) continue;
    const int id = static_cast<int>(r[1]);
    double u = 0;
    for (int j = 0; j < N; ++j) u += 2.0 * A[(id - 1) + static_cast<std::size_t>(j) * N] * zpy[j];
    EXPECT_NEAR(r[3], u, 1e-5 * std::max(std::fabs(u), 0.1)) << "animal " << id;
    ++count;
  }
  EXPECT_GT(count, 100);
  // the covariables' coefficients are estimable: the last 7 columns of X,
  // in the order of "FixSolutions.out" (sex 1 then 2 of sex*age(2), then
  // the Legendre orders)
  std::vector<double> b;
  Mat covb;
  p_matrix(d, {3.0, 2.0}, &b, &covb);
  std::istringstream fix(slurp(w / "FixSolutions.out"));
  int ncov = 0;
  for (std::string l; std::getline(fix, l);) {
    const bool nested = l.find("sex*age(2)") != std::string::npos, leg = l.find("wt(3,LEG)") != std::string::npos;
    if (!nested && !leg) continue;
    std::istringstream ls(l.substr(l.find(')') + 1));
    std::vector<double> v;
    for (double x; ls >> x;) v.push_back(x);
    ASSERT_EQ(v.size(), nested ? 4u : 3u) << l;
    ASSERT_LT(ncov, 7);
    const int c = d.p - 7 + ncov++;
    const double sol = v[v.size() - 2], se = v.back();
    EXPECT_NEAR(sol, b[c], 1e-5 * std::fabs(b[c])) << l;
    const double want_se = std::sqrt(covb[c + static_cast<std::size_t>(c) * d.p]);
    EXPECT_NEAR(se, want_se, 1e-5 * want_se) << l;
  }
  EXPECT_EQ(ncov, 7);

  const Rows res = rows_of(w / "Residuals.dat");
  ASSERT_EQ(res.size(), static_cast<std::size_t>(d.n));
  for (int i = 0; i < d.n; ++i) {
    const double e = 3.0 * d.Py[i];
    EXPECT_NEAR(res[i][0], e, 1e-5 * std::max(std::fabs(e), 0.1)) << "record " << i + 1;
  }

  // residual weights: e = sigma_e^2 diag(w) P y
  for (const bool design : {true, false}) {
    DenseReml dw = weighted_model(design);
    ASSERT_TRUE(dw.eval({3.0, 1.5, 0.5}, &g, &ai));
    const std::string name = design ? "design_wdesign" : "design_wresi";
    const Rows recs = rows_of(case_dir(name) / "d.dat");
    for (const char* route : {"", "--dense "}) {
      SCOPED_TRACE(name + " " + route);
      const fs::path ww = fs::current_path() / "design-blup-weights";
      ASSERT_EQ(run_case_files(name, ww, std::string("--batch --blup ") + route + "run"), 0) << slurp(ww / "stdout.txt");
      const Rows rw = rows_of(ww / "Residuals.dat");
      ASSERT_EQ(rw.size(), static_cast<std::size_t>(dw.n));
      for (int i = 0; i < dw.n; ++i) {
        const double e = 3.0 * (design ? 1.0 : recs[i][4]) * dw.Py[i];
        EXPECT_NEAR(rw[i][0], e, 1e-5 * std::max(std::fabs(e), 0.1)) << "record " << i + 1;
      }
    }
  }
}

// BLUP of a sire model and of a general inverse whose codes file names the
// levels, ten of them without records: solutions and standard errors.
TEST(DesignReml, BlupSolutionsAndErrorsOfSiresAndGeneralInverse) {
  Mat A, G;
  std::vector<int> lev;
  DenseReml ds = sire_model(false, &A, &lev);
  check_blup("design_sire", "sire", ds, {8.0, 1.0}, 1, A, static_cast<int>(std::sqrt(A.size())), lev,
             [](int a) { return a; });
  std::map<int, int> codes;
  DenseReml dg = gin_model(&G, &lev, &codes);
  check_blup("design_gin", "animal", dg, {1.5, 1.2}, 1, G, static_cast<int>(std::sqrt(G.size())), lev,
             [&](int a) { return codes.at(a); });
}
