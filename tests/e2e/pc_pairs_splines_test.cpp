// Reduced-rank (principal component) models against dense algebra:
//  - a correlated pair of effects (direct and maternal genetic, "animal+dam")
//    solved iteratively in its paired form ("--ampair"), and
//  - a penalised B-spline covariable whose random part is fitted beside a
//    reduced-rank animal effect, by BLUP on the direct route ("--blup"), by
//    the iterative solver ("--solvit") and by REML.
// The references are built here from the data and pedigree files: BLUP as
// Cov(u, y) V^-1 (y - X b) with b the GLS estimate, REML by a dense
// maximisation of log L over the reduced-rank parameterisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dense_reml.h"

namespace pc_pairs_splines {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::Dd2;
using zl_e2e::dd2_parts;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;

double& at(Mat& m, int n, int i, int j) { return m[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n]; }
double at(const Mat& m, int n, int i, int j) { return m[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n]; }

// The first r columns of the Cholesky factor (no pivoting) of the k x k
// matrix s given as the upper triangle row by row.
Mat factor(const std::vector<double>& half, int k, int r) {
  Mat s(static_cast<std::size_t>(k) * k, 0.0), l(static_cast<std::size_t>(k) * r, 0.0);
  int p = 0;
  for (int i = 0; i < k; ++i)
    for (int j = i; j < k; ++j) at(s, k, i, j) = at(s, k, j, i) = half[p++];
  for (int c = 0; c < r; ++c) {
    double d = at(s, k, c, c);
    for (int m = 0; m < c; ++m) d -= at(l, k, c, m) * at(l, k, c, m);
    at(l, k, c, c) = std::sqrt(d);
    for (int i = c + 1; i < k; ++i) {
      double x = at(s, k, i, c);
      for (int m = 0; m < c; ++m) x -= at(l, k, i, m) * at(l, k, c, m);
      at(l, k, i, c) = x / at(l, k, c, c);
    }
  }
  return l;
}

// GLS: b = (X'V^-1X)^-1 X'V^-1 y and w = V^-1 (y - X b).
struct Gls {
  std::vector<double> b, w;
};

// Solves V z = rhs in place for nr right-hand sides with the Cholesky factor
// of V in fv (lower triangle).
void chol_solve(const Mat& fv, int n, double* rhs, int nr) {
  const char l = 'L', nt = 'N', tr = 'T', side = 'L';
  const double one = 1.0;
  dtrsm_(&side, &l, &nt, &nt, &n, &nr, &one, fv.data(), &n, rhs, &n, 1, 1, 1, 1);
  dtrsm_(&side, &l, &tr, &nt, &n, &nr, &one, fv.data(), &n, rhs, &n, 1, 1, 1, 1);
}

Gls gls(Mat V, const Mat& X, const std::vector<double>& y, int n, int p) {
  EXPECT_EQ(zl::lapack::dpotrf('L', n, V.data(), n), 0);
  Mat vx = X;
  std::vector<double> vy = y;
  chol_solve(V, n, vx.data(), p);
  chol_solve(V, n, vy.data(), 1);
  Mat m(static_cast<std::size_t>(p) * p, 0.0);
  std::vector<double> xy(p, 0.0);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j)
      for (int r = 0; r < n; ++r) at(m, p, i, j) += at(X, n, r, i) * at(vx, n, r, j);
    for (int r = 0; r < n; ++r) xy[i] += at(X, n, r, i) * vy[r];
  }
  EXPECT_EQ(zl::lapack::dpotrf('L', p, m.data(), p), 0);
  Gls g;
  g.b = xy;
  chol_solve(m, p, g.b.data(), 1);
  g.w = vy;
  for (int r = 0; r < n; ++r)
    for (int i = 0; i < p; ++i) g.w[r] -= at(vx, n, r, i) * g.b[i];
  return g;
}

// "MMEEqNos+Solns.dat": per equation its number, the trait (or "PC" and the
// component), the effect (or covariable), the code (nesting level), the
// level (coefficient), the right-hand side and the solution.  Keyed by
// effect, code and trait or component; a covariable "name(...)" by its
// name, coefficient and trait.  traits: the traits' names.
using Key = std::tuple<std::string, long, int>;
struct MmeLine {
  Key key;
  double rhs = 0, sol = 0;
};
std::vector<MmeLine> mme_lines(const fs::path& f, const std::vector<std::string>& traits) {
  std::vector<MmeLine> out;
  std::ifstream in(f);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::vector<std::string> t;
    for (std::string w; ls >> w;) t.push_back(w);
    if (t.size() < 7) continue;
    const std::size_t n = t.size();
    MmeLine m;
    m.rhs = std::stod(t[n - 2]);
    m.sol = std::stod(t[n - 1]);
    std::string eff = t[n - 5];
    if (t[1] == "PC") {
      m.key = {eff, std::stol(t[n - 4]), std::stoi(t[2])};
    } else {
      const int q = static_cast<int>(std::find(traits.begin(), traits.end(), t[1]) - traits.begin()) + 1;
      const auto paren = eff.find('(');
      if (paren != std::string::npos)
        m.key = {eff.substr(0, paren), std::stol(t[n - 3]), q};
      else
        m.key = {eff, std::stol(t[n - 4]), q};
    }
    out.push_back(m);
  }
  return out;
}

// The iterative solutions of "MMEEqNos+Solns.dat", and (solved) the
// solutions of the equations of "MMECoeffMatrix.dat" with its right-hand
// sides, solved densely.
std::map<Key, double> iterative_solutions(const std::vector<MmeLine>& lines) {
  std::map<Key, double> out;
  for (const MmeLine& m : lines) out[m.key] = m.sol;
  return out;
}

std::map<Key, double> solved_equations(const fs::path& dir, const std::vector<MmeLine>& lines) {
  const int n = static_cast<int>(lines.size());
  Mat c(static_cast<std::size_t>(n) * n, 0.0);
  std::ifstream in(dir / "MMECoeffMatrix.dat");
  int r = 0, k = 0;
  double v = 0;
  while (in >> r >> k >> v) at(c, n, r - 1, k - 1) = at(c, n, k - 1, r - 1) = v;
  // an equation without coefficients (a level nothing reaches) stays 0
  std::vector<int> keep;
  for (int i = 0; i < n; ++i)
    if (at(c, n, i, i) != 0.0) keep.push_back(i);
  const int m = static_cast<int>(keep.size());
  Mat ck(static_cast<std::size_t>(m) * m);
  std::vector<double> x(m);
  for (int j = 0; j < m; ++j) {
    x[j] = lines[static_cast<std::size_t>(keep[j])].rhs;
    for (int i = 0; i < m; ++i) at(ck, m, i, j) = at(c, n, keep[i], keep[j]);
  }
  EXPECT_EQ(zl::lapack::dpotrf('L', m, ck.data(), m), 0);
  chol_solve(ck, m, x.data(), 1);
  std::map<Key, double> out;
  for (const MmeLine& l : lines) out[l.key] = 0.0;
  for (int j = 0; j < m; ++j) out[lines[static_cast<std::size_t>(keep[j])].key] = x[j];
  return out;
}

// Fixed effects "sex" as the difference of its two levels within each
// trait: the iterative solver takes the records as deviations from their
// trait's mean, which moves both levels alike.
std::map<Key, double> sex_contrasts(std::map<Key, double> s) {
  for (int t = 1; t <= 2; ++t) {
    const auto a = s.find({"sex", 1, t}), b = s.find({"sex", 2, t});
    if (a == s.end() || b == s.end()) continue;
    s[{"sex-difference", 0, t}] = b->second - a->second;
    s.erase({"sex", 1, t});
    s.erase({"sex", 2, t});
  }
  return s;
}

// Solutions against references: each within rel of its own size, or of
// the root mean square of its effect's solutions for one near zero.
void expect_solutions(const std::map<Key, double>& got, const std::map<Key, double>& want, double rel,
                      const std::string& what) {
  std::map<std::string, std::pair<double, int>> ss;
  for (const auto& [k, v] : want) {
    ss[std::get<0>(k)].first += v * v;
    ++ss[std::get<0>(k)].second;
  }
  int count = 0;
  for (const auto& [k, v] : want) {
    const auto it = got.find(k);
    ASSERT_NE(it, got.end()) << what << ": no solution for " << std::get<0>(k) << " " << std::get<1>(k) << " "
                             << std::get<2>(k);
    const auto& [sum, m] = ss[std::get<0>(k)];
    const double tol = rel * std::max(std::fabs(v), std::sqrt(sum / m));
    EXPECT_NEAR(it->second, v, tol) << what << ": " << std::get<0>(k) << " " << std::get<1>(k) << " " << std::get<2>(k);
    ++count;
  }
  EXPECT_GT(count, 0);
}

double max_difference(const std::map<Key, double>& a, const std::map<Key, double>& b) {
  double d = 0;
  for (const auto& [k, v] : b) {
    const auto it = a.find(k);
    if (it != a.end()) d = std::max(d, std::fabs(it->second - v));
  }
  return d;
}

// ---- direct and maternal effects in their paired form ----------------------------

// Lines: animal dam mpe sex y1 y2.  The pair's matrix (order 4: direct
// traits 1 and 2, then maternal traits 1 and 2) has rank 3 and is fitted
// with 3 components: the program's factor L (pivoted Cholesky, here in the
// natural order as the pivots fall) loads a record of trait t with row
// arow(t) for its animal and row mrow(t) for its dam; mpe (dam's permanent
// environment, rank 2 of 2) with the rows of its own factor.  Keys of the
// expected solutions as the program names the equations.
std::map<Key, double> paired_reference(bool paired_rows) {
  const fs::path dir = case_dir("solvit_ampair_pc");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  const Mat L = factor({4, 1, -1, 1, 2.5, 0.5, -0.5, 1.5, 0, 0.75}, 4, 3);
  const Mat Lp = factor({2, 0.5, 1.5}, 2, 2);
  const double re[2][2] = {{5, 1.5}, {1.5, 4}};
  auto arow = [&](int t) { return paired_rows ? 2 * t : t; };  // t 0-based
  auto mrow = [&](int t) { return paired_rows ? 2 * t + 1 : 2 + t; };
  struct O {
    int line, t, a, d, m, sex;
    double y;
  };
  std::vector<O> obs;
  int line = 0;
  for (const auto& r : rows_of(dir / "d.dat")) {
    for (int t = 0; t < 2; ++t)
      if (r[4 + t] != -99)
        obs.push_back({line, t, static_cast<int>(r[0]) - 1, static_cast<int>(r[1]) - 1, static_cast<int>(r[2]),
                       static_cast<int>(r[3]) - 1, r[4 + t]});
    ++line;
  }
  const int n = static_cast<int>(obs.size()), p = 4;
  auto g = [&](int x, int y) {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += at(L, 4, x, k) * at(L, 4, y, k);
    return s;
  };
  Mat V(static_cast<std::size_t>(n) * n, 0.0), X(static_cast<std::size_t>(n) * p, 0.0);
  std::vector<double> y(n);
  for (int r = 0; r < n; ++r) {
    const O& o = obs[r];
    y[r] = o.y;
    at(X, n, r, 2 * o.t + o.sex) = 1;
    for (int s = 0; s < n; ++s) {
      const O& q = obs[s];
      double v = g(arow(o.t), arow(q.t)) * at(A, N, o.a, q.a) + g(arow(o.t), mrow(q.t)) * at(A, N, o.a, q.d) +
                 g(mrow(o.t), arow(q.t)) * at(A, N, o.d, q.a) + g(mrow(o.t), mrow(q.t)) * at(A, N, o.d, q.d);
      if (o.m == q.m) v += at(Lp, 2, o.t, 0) * at(Lp, 2, q.t, 0) + at(Lp, 2, o.t, 1) * at(Lp, 2, q.t, 1);
      if (o.line == q.line) v += re[o.t][q.t];
      at(V, n, r, s) = v;
    }
  }
  const Gls e = gls(V, X, y, n, p);

  // the components: c_k(i) = sum_r Cov(c_k(i), y_r) w_r
  std::map<Key, double> want;
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 2; ++s) want[{"sex", s + 1, t + 1}] = e.b[static_cast<std::size_t>(2 * t + s)];
  for (int k = 0; k < 3; ++k) {
    std::vector<double> gk(N, 0.0);
    for (int r = 0; r < n; ++r) {
      gk[obs[r].a] += at(L, 4, arow(obs[r].t), k) * e.w[r];
      gk[obs[r].d] += at(L, 4, mrow(obs[r].t), k) * e.w[r];
    }
    for (int i = 0; i < N; ++i) {
      double c = 0;
      for (int j = 0; j < N; ++j) c += at(A, N, i, j) * gk[j];
      want[{"animal+dam", i + 1, k + 1}] = c;
    }
  }
  for (int k = 0; k < 2; ++k) {
    std::map<int, double> c;
    for (int r = 0; r < n; ++r) c[obs[r].m] += at(Lp, 2, obs[r].t, k) * e.w[r];
    for (const auto& [m, v] : c) want[{"mpe", m, k + 1}] = v;
  }
  return want;
}

// The pair's records load the components with the rows of the pair's
// matrix as the parameter file gives it, whatever the layout of the
// iteratively solved equations: "--ampair" solves the same model as
// "--solvit", and its solutions are the dense BLUP of that model, not of
// one whose matrix has the paired layout's rows (traits alternating
// between the two effects).
TEST(ReducedRankBranches, PairedFormOfDirectAndMaternalEffectsIsTheDenseBlup) {
  const std::map<Key, double> want = paired_reference(false);
  const std::map<Key, double> other = paired_reference(true);
  ASSERT_GT(max_difference(want, other), 1e-2) << "the two readings of the rows must give different models";
  for (const std::string opts : {"--ampair --mmeout", "--mmeout"}) {
    const fs::path w = fs::current_path() / "pc-ampair";
    ASSERT_EQ(run_case_files("solvit_ampair_pc", w, "--batch --dare " + opts + " run"), 0) << slurp(w / "stdout.txt");
    const std::vector<MmeLine> lines = mme_lines(w / "MMEEqNos+Solns.dat", {"y1", "y2"});
    ASSERT_EQ(lines.size(), 4u + 100 * 2 + 392 * 3);
    // the equations as written (coefficients to 10, right-hand sides to 7
    // significant digits), and the solver's solutions to its stopping rule
    expect_solutions(sex_contrasts(solved_equations(w, lines)), sex_contrasts(want), 2e-6, opts + " equations");
    expect_solutions(sex_contrasts(iterative_solutions(lines)), sex_contrasts(want), 1e-5, opts + " solutions");
  }
}

// ---- a B-spline covariable beside a reduced-rank animal effect ------------------

// Lines: animal sex age y z (z missing as -99).  Per trait sex and the
// spline "COV age(8,PSPL) DD2" (linear B-splines on the knots 75, 100, ...,
// 325; its coefficients are the hats centred at 125 to 300), animal NRM,
// residuals of a line correlated; the spline's random part has the 2 x 2
// matrix Sigma_s, G_s = Sigma_s (x) K^+, its unpenalised directions B F
// are fixed.  V = sum theta_k K_k over the elements (1,1), (1,2), (2,2) of
// the residual, animal and spline matrices; the animal matrix of rank 1 is
// l l'.  The program's log L is the dense one less 2 x 1/2 log det M.
struct PspModel {
  DenseReml d;
  double constant = 0;
  Dd2 dd;
  Mat A;
  int N = 0;
  struct Obs {
    int line, animal, sex, trait;
    double age, y;
  };
  std::vector<Obs> obs;
  double proj(double t, int v) const {  // (B basis_v)(t)
    double s = 0;
    for (int c = 0; c < dd.nc; ++c) s += std::max(0.0, 1.0 - std::fabs(t - (125.0 + 25.0 * c)) / 25.0) * dd.basis[v][c];
    return s;
  }
};

PspModel psp_model() {
  PspModel m;
  const fs::path dir = case_dir("psp_pc_two_traits");
  m.A = nrm(dir / "p.ped", m.N);
  int line = 0;
  for (const auto& r : rows_of(dir / "d.dat")) {
    ++line;
    for (int q = 1; q <= 2; ++q)
      if (r[2 + q] != -99) m.obs.push_back({line, static_cast<int>(r[0]), static_cast<int>(r[1]), q, r[2], r[2 + q]});
  }
  const int n = m.d.n = static_cast<int>(m.obs.size());
  m.dd = dd2_parts(8);
  m.constant = 2 * m.dd.half_logdet;
  m.d.p = 8;  // per trait: sex 1, sex 2, B F
  m.d.X.assign(static_cast<std::size_t>(n) * 8, 0.0);
  for (int i = 0; i < n; ++i) {
    const PspModel::Obs& o = m.obs[static_cast<std::size_t>(i)];
    m.d.y.push_back(o.y);
    const int c0 = 4 * (o.trait - 1);
    m.d.X[i + static_cast<std::size_t>(c0 + o.sex - 1) * n] = 1;
    for (int f = 0; f < 2; ++f) m.d.X[i + static_cast<std::size_t>(c0 + 2 + f) * n] = m.proj(o.age, f);
  }
  for (int kind = 0; kind < 3; ++kind)
    for (int r = 1; r <= 2; ++r)
      for (int c = r; c <= 2; ++c) {
        Mat v(static_cast<std::size_t>(n) * n, 0.0);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) {
            const PspModel::Obs &a = m.obs[static_cast<std::size_t>(i)], &b = m.obs[static_cast<std::size_t>(j)];
            if (!((a.trait == r && b.trait == c) || (a.trait == c && b.trait == r))) continue;
            double x = 0;
            if (kind == 0) {
              x = a.line == b.line ? 1.0 : 0.0;
            } else if (kind == 1) {
              x = at(m.A, m.N, a.animal - 1, b.animal - 1);
            } else {
              for (int p = 0; p < 6; ++p)
                for (int q = 0; q < 6; ++q) x += m.proj(a.age, 2 + p) * m.dd.mi(p, q) * m.proj(b.age, 2 + q);
            }
            v[i + static_cast<std::size_t>(j) * n] = x;
          }
        m.d.K.push_back(v);
      }
  return m;
}

// The parameters of the reduced-rank model (residual 3, animal loadings
// l1 l2, spline 3) as the elements of the three matrices.
std::vector<double> psp_theta(const std::vector<double>& f) {
  return {f[0], f[1], f[2], f[3] * f[3], f[3] * f[4], f[4] * f[4], f[5], f[6], f[7]};
}

// The BLUP of the model at theta: the program's names and numbers of the
// equations (the spline's coefficients 1 to 8 as "age" of each trait, the
// sexes, the animal's one component "animal"), with the transformed animal
// solutions l c under "animal-tr".
std::map<Key, double> psp_blup(PspModel& m, const std::vector<double>& th) {
  const int n = m.d.n;
  Mat V(static_cast<std::size_t>(n) * n, 0.0);
  for (std::size_t k = 0; k < m.d.K.size(); ++k)
    for (std::size_t i = 0; i < V.size(); ++i) V[i] += th[k] * m.d.K[k][i];
  const Gls e = gls(V, m.d.X, m.d.y, n, m.d.p);
  const double l[2] = {std::sqrt(th[3]), th[4] / std::sqrt(th[3])};
  const double ss[2][2] = {{th[6], th[7]}, {th[7], th[8]}};
  std::map<Key, double> want;
  for (int t = 0; t < 2; ++t) {
    for (int s = 0; s < 2; ++s) want[{"sex", s + 1, t + 1}] = e.b[static_cast<std::size_t>(4 * t + s)];
    // coefficient c: F beta + U u, u_p = sum_r Sigma_s(t, t_r) (Mi B' w)_p
    std::vector<double> u(6, 0.0);
    for (int p = 0; p < 6; ++p)
      for (int r = 0; r < n; ++r) {
        const PspModel::Obs& o = m.obs[static_cast<std::size_t>(r)];
        double x = 0;
        for (int q = 0; q < 6; ++q) x += m.dd.mi(p, q) * m.proj(o.age, 2 + q);
        u[static_cast<std::size_t>(p)] += ss[t][o.trait - 1] * x * e.w[static_cast<std::size_t>(r)];
      }
    for (int c = 0; c < 8; ++c) {
      double b = 0;
      for (int f = 0; f < 2; ++f) b += m.dd.basis[f][c] * e.b[static_cast<std::size_t>(4 * t + 2 + f)];
      for (int p = 0; p < 6; ++p) b += m.dd.basis[2 + p][c] * u[static_cast<std::size_t>(p)];
      want[{"age", c + 1, t + 1}] = b;
    }
  }
  std::vector<double> g(m.N, 0.0);
  for (int r = 0; r < n; ++r) {
    const PspModel::Obs& o = m.obs[static_cast<std::size_t>(r)];
    g[static_cast<std::size_t>(o.animal - 1)] += l[o.trait - 1] * e.w[static_cast<std::size_t>(r)];
  }
  for (int i = 0; i < m.N; ++i) {
    double c = 0;
    for (int j = 0; j < m.N; ++j) c += at(m.A, m.N, i, j) * g[static_cast<std::size_t>(j)];
    want[{"animal", i + 1, 1}] = c;
    for (int t = 0; t < 2; ++t) want[{"animal-tr", i + 1, t + 1}] = l[t] * c;
  }
  return want;
}

// The solutions files of a run on the direct route: "FixSolutions.out"
// (covariable coefficients and fixed effects per trait), "RnSoln_animal.dat"
// and "RnSoln_animal-tr.dat" (level, code, component or trait, solution).
std::map<Key, double> solution_files(const fs::path& w) {
  std::map<Key, double> out;
  std::ifstream in(w / "FixSolutions.out");
  int trait = 0;
  bool cov = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::vector<std::string> t;
    for (std::string x; ls >> x;) t.push_back(x);
    if (line.find("for trait no.") != std::string::npos) {
      trait = std::stoi(*(std::find(t.begin(), t.end(), "no.") + 1));
      cov = line.find("Covariables") != std::string::npos;
      continue;
    }
    if (t.size() < 5 || t[0] != "1") continue;
    if (cov) out[{"age", std::stol(t[2]), trait}] = std::stod(t[3]);
    else if (t.size() >= 6) out[{"sex", std::stol(t[2]), trait}] = std::stod(t[4]);
  }
  for (const std::string f : {"RnSoln_animal.dat", "RnSoln_animal-tr.dat"}) {
    std::ifstream rn(w / f);
    std::string head;
    std::getline(rn, head);
    long code = 0;
    for (std::string line; std::getline(rn, line);) {
      std::istringstream ls(line);
      std::vector<std::string> t;
      for (std::string x; ls >> x;) t.push_back(x);
      // a level's first line has its number and code, the next ones not
      const bool first = t.size() >= 5;
      if (first) code = std::stol(t[1]);
      const std::size_t o = first ? 2 : 1;
      if (t.size() < o + 2) continue;
      out[{f == "RnSoln_animal.dat" ? "animal" : "animal-tr", code, std::stoi(t[o])}] = std::stod(t[o + 1]);
    }
  }
  return out;
}

// The spline's random part enters the equations with the inverse of its
// own covariance matrix, not with the factor that the reduced-rank
// analysis keeps of it: log L of "--like1" is the dense one, and the BLUP
// of the direct route ("--blup") and of the iterative solver ("--solvit")
// are the dense BLUP.  The solutions files print six significant digits,
// "MMEEqNos+Solns.dat" seven.
TEST(ReducedRankBranches, SplineBesideReducedRankEffectIsTheDenseBlup) {
  PspModel m = psp_model();
  const std::vector<double> th = psp_theta({3, 0.5, 2, std::sqrt(2.0), 0.5 / std::sqrt(2.0), 0.5, 0.1, 0.3});
  ASSERT_TRUE(m.d.eval(th, nullptr, nullptr));
  const double logl = m.d.logl - m.constant;
  const std::map<Key, double> want = psp_blup(m, th);
  const fs::path w = fs::current_path() / "pc-psp";

  ASSERT_EQ(run_case_files("psp_pc_two_traits", w, "--batch --like1 psp"), 0) << slurp(w / "stdout.txt");
  std::ifstream lin(w / "LogLikeOnly");
  double l1 = 0;
  ASSERT_TRUE(lin >> l1);
  EXPECT_NEAR(l1, logl, 1e-8);

  ASSERT_EQ(run_case_files("psp_pc_two_traits", w, "--batch --blup psp"), 0) << slurp(w / "stdout.txt");
  const std::map<Key, double> direct = sex_contrasts(solution_files(w));
  for (const auto& [k, v] : sex_contrasts(want)) {
    const auto it = direct.find(k);
    ASSERT_NE(it, direct.end()) << std::get<0>(k) << " " << std::get<1>(k) << " " << std::get<2>(k);
    EXPECT_NEAR(it->second, v, 1e-5 * std::max(std::fabs(v), 1e-2)) << std::get<0>(k) << " " << std::get<1>(k);
  }

  ASSERT_EQ(run_case_files("psp_pc_two_traits", w, "--batch --mmeout psp"), 0) << slurp(w / "stdout.txt");
  const std::vector<MmeLine> lines = mme_lines(w / "MMEEqNos+Solns.dat", {"y", "z"});
  ASSERT_EQ(lines.size(), 16u + 4 + 90);
  std::map<Key, double> want_mme;
  for (const auto& [k, v] : want)
    if (std::get<0>(k) != "animal-tr") want_mme[k] = v;
  want_mme = sex_contrasts(want_mme);
  expect_solutions(sex_contrasts(solved_equations(w, lines)), want_mme, 2e-6, "--mmeout equations");
  expect_solutions(sex_contrasts(iterative_solutions(lines)), want_mme, 1e-5, "--mmeout solutions");
}

// A reduced-rank animal matrix and a full-rank spline matrix: AI-REML
// reaches the maximum of a dense maximisation of log L over the residual
// matrix, the animal loadings and the spline's matrix (by either route of
// the first derivatives), and the program's log L at that maximum is the
// dense one.  The EM steps of a reduced-rank analysis do not cover the
// spline's matrix: an EM search stops before the first evaluation.
TEST(ReducedRankBranches, SplineBesideReducedRankEffectReachesTheDenseRemlMaximum) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs to convergence: checked build only";
  PspModel m = psp_model();
  std::vector<double> f{3, 0.5, 2, std::sqrt(2.0), 0.5 / std::sqrt(2.0), 0.5, 0.1, 0.3};
  // AI steps on f: gradient J'g and information J'AI J of the elements
  for (int it = 0; it < 300; ++it) {
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(m.d.eval(psp_theta(f), &g, &ai));
    const double l0 = m.d.logl;
    Mat J(9 * 8, 0.0);
    auto j = [&](int r, int c) -> double& { return J[static_cast<std::size_t>(r + 9 * c)]; };
    for (int k : {0, 1, 2}) j(k, k) = 1;
    for (int k : {6, 7, 8}) j(k, k - 1) = 1;
    j(3, 3) = 2 * f[3];
    j(4, 3) = f[4];
    j(4, 4) = f[3];
    j(5, 4) = 2 * f[4];
    std::vector<double> gf(8, 0.0);
    Mat af(64, 0.0);
    for (int a = 0; a < 8; ++a) {
      for (int r = 0; r < 9; ++r) gf[a] += j(r, a) * g[r];
      for (int b = 0; b < 8; ++b)
        for (int r = 0; r < 9; ++r)
          for (int s = 0; s < 9; ++s) af[a + 8 * b] += j(r, a) * ai[r + 9 * static_cast<std::size_t>(s)] * j(s, b);
    }
    ASSERT_EQ(zl::lapack::dpotrf('L', 8, af.data(), 8), 0);
    std::vector<double> d = gf;
    chol_solve(af, 8, d.data(), 1);
    double step = 1, change = 0;
    for (int h = 0; h < 30; ++h, step *= 0.5) {
      std::vector<double> t = f;
      for (int k = 0; k < 8; ++k) t[k] += step * d[k];
      if (m.d.eval(psp_theta(t), nullptr, nullptr) && m.d.logl >= l0 - 1e-12) {
        for (int k = 0; k < 8; ++k) change = std::max(change, std::fabs(t[k] - f[k]) / std::max(std::fabs(t[k]), 1.0));
        f = t;
        break;
      }
    }
    if (change < 1e-10) break;
  }
  const std::vector<double> th = psp_theta(f);
  ASSERT_TRUE(m.d.eval(th, nullptr, nullptr));

  const fs::path w = fs::current_path() / "pc-psp-reml";
  EXPECT_EQ(run_case_files("psp_pc_two_traits", w, "--batch --emalg psp"), 1);
  const std::string out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("no EM steps for it: use AI-REML"), std::string::npos) << out;
  EXPECT_EQ(out.find("log L ="), std::string::npos) << out;
  for (const std::string route : {"", "--old "}) {
    ASSERT_EQ(run_case_files("psp_pc_two_traits", w, "--batch " + route + "--aireml50,1e-12 psp"), 0)
        << slurp(w / "stdout.txt");
    EXPECT_NE(slurp(w / "stdout.txt").find("*** AIREML has converged"), std::string::npos) << route;
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 9u);
    EXPECT_NEAR(logl, m.d.logl - m.constant, 1e-7) << route;
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(best[k], th[k], 1e-5 * std::fabs(th[k])) << route << k;
  }

  // log L of the program at the dense maximum is the dense one
  std::string par;
  {
    std::ifstream in(case_dir("psp_pc_two_traits") / "psp.par");
    for (std::string l; std::getline(in, l) && l.rfind("VARIANCE", 0) != 0;) par += l + "\n";
  }
  auto three = [&](int k) {
    std::ostringstream o;
    o.precision(17);
    o << "  " << th[k] << " " << th[k + 1] << " " << th[k + 2] << "\n";
    return o.str();
  };
  par += "VARIANCE animal 2 1\n" + three(3) + "VARIANCE age 2 2\n" + three(6) + "VARIANCE residual 2\n" + three(0);
  std::ofstream(w / "max.par") << par;
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --like1 max > stdout.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
  std::ifstream lin(w / "LogLikeOnly");
  double l1 = 0;
  ASSERT_TRUE(lin >> l1);
  EXPECT_NEAR(l1, m.d.logl - m.constant, 1e-8);
}

}  // namespace pc_pairs_splines
