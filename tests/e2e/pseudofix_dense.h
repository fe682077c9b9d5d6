// PSEUDOFIX against dense algebra of the model it fits, for the end-to-end
// tests: the values a_f of the levels treated as fixed are fixed
// parameters, and the other levels' prior is their distribution given them,
//   a_o = K a_f + u,  K = A_of A_ff^-1,  u ~ N(0, s2a C),  C = A_oo - K A_fo,
// with A the relationship matrix of all levels (animal model, or the sire
// model's A of sire, maternal grandsire and grand-dam).  So
//   y = X b + (Z_f + Z_o K) a_f + Z_o u + e:
// REML with the fixed columns [X, Z_f + Z_o K] and V = s2e I + s2a Z_o C
// Z_o', and BLUP from the mixed model equations in (b, a_f, u): a_o = u +
// K a_f, its error variance [K I] W^-1 [K I]' (W^-1 the equations'
// inverse), its accuracy the root of 1 - Var(u^ - u) / (s2a C_ii) (the
// deviation u from the mean given a_f: W^-1 at u), 0 for a fixed level.
// With the PSEUDOFIX factor k each a_f has the prior N(0, s2a / k) instead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "dense_reml.h"

// A named namespace: the unity build joins these helpers with those of
// other tests.
namespace pseudofix_e2e {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

// The inverse of a symmetric positive definite matrix of order n.
inline Mat spd_inverse(Mat a, int n) {
  EXPECT_EQ(zl::lapack::dpotrf('L', n, a.data(), n), 0);
  zl::lapack::dpotri('L', n, a.data(), n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[i + static_cast<std::size_t>(j) * n] = a[j + static_cast<std::size_t>(i) * n];
  return a;
}

// A of levels 1..N (index l-1) by the tabular method: each level's value
// the sum of its ancestors' with their coefficients (one ancestor met
// twice once with the sum) plus a Mendelian term of variance var(l, A).
template <class Coefs, class Var>
inline Mat tabular(int N, Coefs coefs, Var var) {
  Mat a(static_cast<std::size_t>(N) * N, 0.0);
  auto at = [&](int i, int j) -> double& { return a[(i - 1) + static_cast<std::size_t>(j - 1) * N]; };
  for (int i = 1; i <= N; ++i) {
    const std::map<int, double> c = coefs(i);
    for (int j = 1; j < i; ++j) {
      double x = 0;
      for (auto [p, w] : c) x += w * at(p, j);
      at(i, j) = at(j, i) = x;
    }
    double x = 0;
    for (auto [p, w] : c)
      for (auto [q, v] : c) x += w * v * at(p, q);
    at(i, i) = x + var(i, c, a);
  }
  return a;
}

// The animal model's A of a pedigree file (animal sire dam, 1..N in order).
inline Mat animal_nrm(const fs::path& ped, int& N) {
  const Rows p = rows_of(ped);
  N = static_cast<int>(p.size());
  return tabular(
      N,
      [&](int i) {
        std::map<int, double> c;
        for (int k = 1; k <= 2; ++k)
          if (p[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k)] > 0)
            c[static_cast<int>(p[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k)])] += 0.5;
        return c;
      },
      [&](int, const std::map<int, double>& c, const Mat& a) {
        double d = 1;
        for (auto [q, w] : c) d -= 0.5 * w * a[(q - 1) + static_cast<std::size_t>(q - 1) * N];
        return d;
      });
}

// The sire model's A of a sire pedigree (bull sire mgs [mgd], 1..N):
// 1/2, 1/4 and 1/4, its Mendelian variance 1 less the squared
// coefficients (ancestors taken as unrelated and not inbred).
inline Mat sire_nrm(const fs::path& ped, bool mgd, int& N) {
  const Rows p = rows_of(ped);
  N = static_cast<int>(p.size());
  const double coef[] = {0, 0.5, 0.25, 0.25};
  return tabular(
      N,
      [&](int i) {
        std::map<int, double> c;
        for (int k = 1; k <= (mgd ? 3 : 2); ++k)
          if (p[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k)] > 0)
            c[static_cast<int>(p[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k)])] += coef[k];
        return c;
      },
      [](int, const std::map<int, double>& c, const Mat&) {
        double d = 1;
        for (auto [q, w] : c) d -= w * w;
        return d;
      });
}

// The model given the fixed levels' values.
struct Given {
  int N = 0;
  Mat A;
  std::vector<int> fixed, other;  // levels (0-based), ascending
  Mat K, C;                       // no x nf, no x no
  int n = 0, p = 0;               // records, fixed-effect columns
  std::vector<double> y;
  Mat X;                   // n x p
  std::vector<int> level;  // each record's level (0-based)

  int nf() const { return static_cast<int>(fixed.size()); }
  int no() const { return static_cast<int>(other.size()); }
  // where level l stands among the others (-1: fixed)
  int oat(int l) const {
    const auto it = std::lower_bound(other.begin(), other.end(), l);
    return it != other.end() && *it == l ? static_cast<int>(it - other.begin()) : -1;
  }
  double k(int a, int f) const { return K[static_cast<std::size_t>(a) + static_cast<std::size_t>(f) * no()]; }
  double c(int a, int b) const { return C[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * no()]; }
  // the design column of fixed level f (index) at record r: Z_f + Z_o K
  double wf(int r, int f) const {
    const int l = level[static_cast<std::size_t>(r)], a = oat(l);
    return a >= 0 ? k(a, f) : (l == fixed[static_cast<std::size_t>(f)] ? 1.0 : 0.0);
  }
};

// Sets K and C from A and the fixed levels.
inline void condition(Given& g, const std::vector<int>& fixed_ids) {
  for (int id : fixed_ids) g.fixed.push_back(id - 1);
  std::sort(g.fixed.begin(), g.fixed.end());
  for (int l = 0; l < g.N; ++l)
    if (!std::binary_search(g.fixed.begin(), g.fixed.end(), l)) g.other.push_back(l);
  const int nf = g.nf(), no = g.no();
  auto a = [&](int i, int j) { return g.A[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * g.N]; };
  Mat aff(static_cast<std::size_t>(nf) * nf);
  for (int i = 0; i < nf; ++i)
    for (int j = 0; j < nf; ++j) aff[i + static_cast<std::size_t>(j) * nf] = a(g.fixed[i], g.fixed[j]);
  const Mat affi = nf > 0 ? spd_inverse(aff, nf) : Mat();
  g.K.assign(static_cast<std::size_t>(no) * nf, 0.0);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < nf; ++j)
      for (int q = 0; q < nf; ++q)
        g.K[i + static_cast<std::size_t>(j) * no] += a(g.other[i], g.fixed[q]) * affi[q + static_cast<std::size_t>(j) * nf];
  g.C.assign(static_cast<std::size_t>(no) * no, 0.0);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j) {
      double x = a(g.other[i], g.other[j]);
      for (int q = 0; q < nf; ++q) x -= g.k(i, q) * a(g.fixed[q], g.other[j]);
      g.C[i + static_cast<std::size_t>(j) * no] = x;
    }
}

// Records "level class y" (class 1..p, every class its column of X).
inline void set_records(Given& g, const Rows& recs, int p) {
  g.n = static_cast<int>(recs.size());
  g.p = p;
  g.X.assign(static_cast<std::size_t>(g.n) * p, 0.0);
  for (int r = 0; r < g.n; ++r) {
    g.level.push_back(static_cast<int>(recs[static_cast<std::size_t>(r)][0]) - 1);
    g.X[r + static_cast<std::size_t>(recs[static_cast<std::size_t>(r)][1] - 1) * g.n] = 1;
    g.y.push_back(recs[static_cast<std::size_t>(r)][2]);
  }
}

// REML of the model: theta = (s2e, s2a).
inline DenseReml reml(const Given& g) {
  DenseReml d;
  d.n = g.n;
  d.p = g.p + g.nf();
  d.y = g.y;
  d.X = g.X;
  for (int f = 0; f < g.nf(); ++f)
    for (int r = 0; r < g.n; ++r) d.X.push_back(g.wf(r, f));
  Mat zcz(static_cast<std::size_t>(g.n) * g.n, 0.0);
  for (int r = 0; r < g.n; ++r)
    for (int s = 0; s < g.n; ++s) {
      const int a = g.oat(g.level[static_cast<std::size_t>(r)]), b = g.oat(g.level[static_cast<std::size_t>(s)]);
      if (a >= 0 && b >= 0) zcz[r + static_cast<std::size_t>(s) * g.n] = g.c(a, b);
    }
  d.K = {zl_e2e::identity(g.n), zcz};
  return d;
}

// Solution, standard error and accuracy of every level.
struct Level {
  double sol = 0, se = 0, acc = 0;
};

inline std::vector<Level> blup(const Given& g, double s2e, double s2a) {
  // set up: unknowns b (p), a_f (nf), u (no); W the design, P the prior
  const int nf = g.nf(), no = g.no(), m = g.p + nf + no;
  Mat W(static_cast<std::size_t>(g.n) * m, 0.0);
  auto w = [&](int r, int c) -> double& { return W[r + static_cast<std::size_t>(c) * g.n]; };
  for (int r = 0; r < g.n; ++r) {
    for (int c = 0; c < g.p; ++c) w(r, c) = g.X[r + static_cast<std::size_t>(c) * g.n];
    for (int f = 0; f < nf; ++f) w(r, g.p + f) = g.wf(r, f);
    const int a = g.oat(g.level[static_cast<std::size_t>(r)]);
    if (a >= 0) w(r, g.p + nf + a) = 1;
  }
  const Mat ci = spd_inverse(g.C, no);
  Mat lhs(static_cast<std::size_t>(m) * m, 0.0);
  std::vector<double> rhs(static_cast<std::size_t>(m), 0.0), sol(static_cast<std::size_t>(m), 0.0);
  for (int i = 0; i < m; ++i) {
    for (int r = 0; r < g.n; ++r) rhs[i] += w(r, i) * g.y[r] / s2e;
    for (int j = 0; j < m; ++j) {
      double x = 0;
      for (int r = 0; r < g.n; ++r) x += w(r, i) * w(r, j);
      lhs[i + static_cast<std::size_t>(j) * m] = x / s2e;
    }
  }
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      lhs[(g.p + nf + i) + static_cast<std::size_t>(g.p + nf + j) * m] += ci[i + static_cast<std::size_t>(j) * no] / s2a;
  const Mat inv = spd_inverse(lhs, m);
  auto v = [&](int i, int j) { return inv[i + static_cast<std::size_t>(j) * m]; };
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) sol[i] += v(i, j) * rhs[j];

  // compute: a_o = u + K a_f and its error through [K I]
  std::vector<Level> out(static_cast<std::size_t>(g.N));
  for (int f = 0; f < nf; ++f) {
    Level& l = out[static_cast<std::size_t>(g.fixed[f])];
    l.sol = sol[g.p + f];
    l.se = std::sqrt(v(g.p + f, g.p + f));
  }
  for (int a = 0; a < no; ++a) {
    std::vector<double> t(static_cast<std::size_t>(m), 0.0);  // [0 K_a e_a]
    for (int f = 0; f < nf; ++f) t[g.p + f] = g.k(a, f);
    t[g.p + nf + a] = 1;
    double s = 0, pev = 0;
    for (int i = 0; i < m; ++i) {
      s += t[i] * sol[i];
      for (int j = 0; j < m; ++j) pev += t[i] * v(i, j) * t[j];
    }
    // the accuracy: of u, the deviation from the mean given a_f, whose
    // prior variance is s2a C_aa
    const double pew = v(g.p + nf + a, g.p + nf + a);
    Level& l = out[static_cast<std::size_t>(g.other[a])];
    l.sol = s;
    l.se = std::sqrt(pev);
    l.acc = std::sqrt(std::max(0.0, 1 - pew / (s2a * g.c(a, a))));
  }
  return out;
}

// The lines of "RnSoln_NAME.dat" against the dense levels, by identity;
// counts the levels whose accuracy is above 0 and below the one relative
// to their whole-pedigree diagonal would be.
inline void expect_solutions(const fs::path& file, const Given& g, const std::vector<Level>& want, int* moved = nullptr) {
  const auto lines = zl::testing_files::file_lines(file.string());
  ASSERT_EQ(static_cast<int>(lines.size()), 1 + g.N) << file;
  for (int k = 1; k <= g.N; ++k) {
    std::istringstream in(lines[static_cast<std::size_t>(k)]);
    long run = 0, id = 0, tr = 0;
    double sol = 0, se = 0, acc = 0;
    ASSERT_TRUE(in >> run >> id >> tr >> sol >> se >> acc) << lines[static_cast<std::size_t>(k)];
    const Level& l = want[static_cast<std::size_t>(id - 1)];
    EXPECT_NEAR(sol, l.sol, 2e-5 * std::max(1.0, std::fabs(l.sol))) << "level " << id;
    EXPECT_NEAR(se, l.se, 2e-5 * l.se) << "level " << id;
    EXPECT_NEAR(acc, l.acc, 6e-4) << "level " << id;
    const double whole = g.A[static_cast<std::size_t>(id - 1) * (g.N + 1)];
    if (moved && g.oat(static_cast<int>(id - 1)) >= 0 && l.acc > 0 && whole > g.c(g.oat(static_cast<int>(id - 1)), g.oat(static_cast<int>(id - 1))) + 0.05)
      ++*moved;
  }
}

// log L of "LogLikeOnly" of a run.
inline double logl_of(const fs::path& w) {
  double l = std::nan("");
  std::ifstream(w / "LogLikeOnly") >> l;
  return l;
}

// A fresh copy of case `name` in folder `folder`.
inline fs::path copy_case(const std::string& name, const std::string& folder) {
  const fs::path w = fs::current_path() / folder;
  zl::testing_cases::copy_cases(w, name);
  return w;
}

// Runs the program in w on the parameter file text par with args.
inline void run(const fs::path& w, const std::string& par, const std::string& args) {
  std::string screen;
  ASSERT_EQ(zl_e2e::run_par_text(w, par, args, screen), 0) << screen;
}

// A REML run of par in w ends at the maximum of the dense model d
// (maximised from start): its log L and estimates.
inline void expect_reml_maximum(const fs::path& w, const std::string& par, DenseReml& d, const std::vector<double>& start) {
  run(w, par, "");
  const std::vector<double> th = d.maximise(start);
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), th.size());
  EXPECT_NEAR(logl, d.logl, 1e-5 * std::fabs(d.logl));
  for (std::size_t k = 0; k < th.size(); ++k) EXPECT_NEAR(best[k], th[k], 5e-3 * th[k]) << k;
}

// log L at the start by the runs of each route in routes (""; the direct
// route "--dense"; Quaas's and Meuwissen's inverse builders).
inline const std::vector<std::string> kAnimalRoutes = {"", "--dense", "--quaas", "--meuwissen"};

inline void expect_routes(const fs::path& w, const std::string& par, double want, const std::vector<std::string>& routes) {
  for (const std::string& r : routes) {
    SCOPED_TRACE(r);
    run(w, par, "--like1 " + r);
    EXPECT_NEAR(logl_of(w), want, 1e-8 * std::fabs(want));
  }
}

}  // namespace pseudofix_e2e
