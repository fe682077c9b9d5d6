// Genetic groups whose shares come with the pedigree ("+GGRP") or a codes
// file, fitted as the levels of a random effect: the runs against dense
// REML of
//   V = sigma_e^2 I + sigma_a^2 Z A Z' + sigma_g^2 (Z Q)(Z Q)',
// Q the group shares of each record's animal as the files give them
// (integers over 1000), and the BLUP runs against the dense mixed model
// equations with the group columns Z Q.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "case_edits.h"
#include "dense_reml.h"
#include "test_files.h"

namespace {

using zl_e2e::case_dir;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::quoted_values;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

const char* const kLikeGengroupsCase = "like_gengroups";

// The case's model (animal sex y; sex fixed) with K = {I, ZAZ', ZQQ'Z'}.
DenseReml case_model() {
  const auto dir = case_dir(kLikeGengroupsCase);
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  const auto ped = rows_of(dir / "p.ped");
  const auto recs = rows_of(dir / "d.dat");
  DenseReml d;
  d.n = static_cast<int>(recs.size());
  d.p = 2;
  const std::size_t n = static_cast<std::size_t>(d.n);
  d.X.assign(n * 2, 0.0);
  Mat I(n * n, 0.0), Ar = I, G = I;
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(recs[i][2]);
    d.X[i + static_cast<std::size_t>(recs[i][1] - 1) * n] = 1;
    I[i + i * n] = 1;
    const int ai = static_cast<int>(recs[i][0]);
    for (std::size_t j = 0; j < n; ++j) {
      const int aj = static_cast<int>(recs[j][0]);
      Ar[i + j * n] = A[(ai - 1) + static_cast<std::size_t>(aj - 1) * N];
      double q = 0;
      for (int g = 3; g <= 4; ++g) q += ped[ai - 1][g] * ped[aj - 1][g] / 1e6;
      G[i + j * n] = q;
    }
  }
  d.K = {I, Ar, G};
  return d;
}

// The number after "text" on the screen output.
double screen_value(const std::string& out, const std::string& text) {
  const auto p = out.find(text);
  if (p == std::string::npos) {
    ADD_FAILURE() << "no \"" << text << "\" in\n" << out;
    return std::nan("");
  }
  return std::strtod(out.c_str() + p + text.size(), nullptr);
}

// ---- dense mixed model equations ----

// The inverse of a symmetric positive definite matrix of order n.
Mat inverse_of(Mat a, int n) {
  EXPECT_EQ(zl::lapack::dpotrf('L', n, a.data(), n), 0);
  zl::lapack::dpotri('L', n, a.data(), n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[i + static_cast<std::size_t>(j) * n] = a[j + static_cast<std::size_t>(i) * n];
  return a;
}

// C s = W'y / s2e with C = W'W / s2e + P: W the n x m design of all the
// unknowns (fixed, random, groups), P the inverses of the random
// effects' covariance matrices in their blocks (0 for the fixed effects).
// The solutions s and prediction error variances diag(C^-1).
struct DenseMme {
  int n = 0, m = 0;
  Mat W, P;
  std::vector<double> y, sol, pev;
  double s2e = 1;
  double& w(int r, int c) { return W[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n]; }
  double& p(int a, int b) { return P[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * m]; }
  void start(int records, int unknowns) {
    n = records;
    m = unknowns;
    W.assign(static_cast<std::size_t>(n) * m, 0.0);
    P.assign(static_cast<std::size_t>(m) * m, 0.0);
  }
  // P's block of an effect of k coefficients per level at unknown `at`:
  // G0^-1 (k x k) times the structure inverse si (N x N), coefficients of
  // one kind together
  void block(int at, int N, const Mat& si, const Mat& g0inv, int k) {
    for (int a = 0; a < k; ++a)
      for (int b = 0; b < k; ++b)
        for (int i = 0; i < N; ++i)
          for (int j = 0; j < N; ++j)
            p(at + a * N + i, at + b * N + j) +=
                g0inv[static_cast<std::size_t>(a + b * k)] * si[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * N];
  }
  void solve() {
    Mat C = P;
    std::vector<double> r(static_cast<std::size_t>(m), 0.0);
    for (int a = 0; a < m; ++a) {
      for (int i = 0; i < n; ++i) r[static_cast<std::size_t>(a)] += w(i, a) * y[static_cast<std::size_t>(i)] / s2e;
      for (int b = 0; b < m; ++b) {
        double x = 0;
        for (int i = 0; i < n; ++i) x += w(i, a) * w(i, b);
        C[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * m] += x / s2e;
      }
    }
    const Mat Ci = inverse_of(C, m);
    sol.assign(static_cast<std::size_t>(m), 0.0);
    pev.assign(static_cast<std::size_t>(m), 0.0);
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b < m; ++b) sol[static_cast<std::size_t>(a)] += Ci[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * m] * r[static_cast<std::size_t>(b)];
      pev[static_cast<std::size_t>(a)] = Ci[static_cast<std::size_t>(a) + static_cast<std::size_t>(a) * m];
    }
  }
};

// A group model of the files of a case: records "animal [dam] sex y" (sex
// 1 or 2, both levels fitted, no mean), animals 1..N; unknowns the two
// sexes, the animals (with a direct-maternal pair their direct, then
// their maternal values) and the groups.  The shares of each animal come
// from the pedigree (animal sire dam shares) or from a codes file (level
// code [status] shares); the structure of the animals is A^-1 of the
// pedigree or the case's general inverse.
struct GroupModel {
  int N = 0, ng = 3, k = 1;  // animals, groups, coefficients per animal
  Mat Ainv;
  std::vector<double> fdiag;  // each animal's diagonal of its relationship matrix (1 + F)
  std::vector<std::vector<double>> share;  // per animal, over the scale
  Mat g0;                                  // k x k covariance of the animal effect
  double s2g = 0;
  DenseMme mme;
  int animal(int id, int coef) const { return 2 + coef * N + id - 1; }
  int group(int g) const { return 2 + k * N + g; }
};

void set_shares_from(GroupModel& gm, const Rows& rows, int first) {
  gm.share.assign(static_cast<std::size_t>(gm.N), std::vector<double>(static_cast<std::size_t>(gm.ng), 0.0));
  for (const auto& r : rows)
    for (int g = 0; g < gm.ng; ++g)
      gm.share[static_cast<std::size_t>(r[0] - 1)][static_cast<std::size_t>(g)] = r[static_cast<std::size_t>(first + g)] / 1000;
}

// The animals' structure from the pedigree file: A, its inverse and 1 + F.
void set_pedigree(GroupModel& gm, const fs::path& ped) {
  const Mat A = nrm(ped, gm.N);
  gm.Ainv = inverse_of(A, gm.N);
  for (int i = 0; i < gm.N; ++i) gm.fdiag.push_back(A[static_cast<std::size_t>(i) * (gm.N + 1)]);
  set_shares_from(gm, rows_of(ped), 3);
}

// The animals' structure from a general inverse file (log determinant,
// then column row value), no inbreeding known.
void set_general_inverse(GroupModel& gm, const fs::path& gin, const fs::path& codes, int first_share) {
  Rows el = rows_of(gin);
  el.erase(el.begin());
  gm.N = 0;
  for (const auto& e : el) gm.N = std::max(gm.N, static_cast<int>(e[1]));
  gm.Ainv.assign(static_cast<std::size_t>(gm.N) * gm.N, 0.0);
  for (const auto& e : el) {
    const auto c = static_cast<std::size_t>(e[0] - 1), r = static_cast<std::size_t>(e[1] - 1);
    gm.Ainv[r + c * gm.N] = gm.Ainv[c + r * gm.N] = e[2];
  }
  // accuracies are relative to the diagonal of the matrix the file inverts
  const Mat G = inverse_of(gm.Ainv, gm.N);
  gm.fdiag.clear();
  for (int i = 0; i < gm.N; ++i) gm.fdiag.push_back(G[static_cast<std::size_t>(i) * (gm.N + 1)]);
  set_shares_from(gm, rows_of(codes), first_share);
}

// The equations at the covariances g0 (animal, or direct-maternal pair
// when records carry a dam), s2g (groups) and s2e.
void set_equations(GroupModel& gm, const Rows& recs, bool maternal, const Mat& g0, double s2g, double s2e) {
  gm.k = maternal ? 2 : 1;
  gm.g0 = g0;
  gm.s2g = s2g;
  DenseMme& d = gm.mme;
  d.start(static_cast<int>(recs.size()), 2 + gm.k * gm.N + gm.ng);
  d.s2e = s2e;
  for (int r = 0; r < d.n; ++r) {
    const auto& rec = recs[static_cast<std::size_t>(r)];
    const int id = static_cast<int>(rec[0]);
    d.y.push_back(rec.back());
    d.w(r, static_cast<int>(rec[rec.size() - 2]) - 1) = 1;
    d.w(r, gm.animal(id, 0)) = 1;
    if (maternal) d.w(r, gm.animal(static_cast<int>(rec[1]), 1)) = 1;
    for (int g = 0; g < gm.ng; ++g) d.w(r, gm.group(g)) = gm.share[static_cast<std::size_t>(id - 1)][static_cast<std::size_t>(g)];
  }
  d.block(2, gm.N, gm.Ainv, inverse_of(g0, gm.k), gm.k);
  for (int g = 0; g < gm.ng; ++g) d.p(gm.group(g), gm.group(g)) = 1 / s2g;
  d.solve();
}

// One solution line against the dense equations: solution, standard error
// and accuracy sqrt(1 - PEV / (rel sigma^2)) as the program writes them
// (6 significant digits, the accuracy to 3 decimals).
void expect_line(const GroupModel& gm, int unknown, double rel, double sigma2, double sol, double se, double acc,
                 const std::string& what) {
  const double u = gm.mme.sol[static_cast<std::size_t>(unknown)], v = gm.mme.pev[static_cast<std::size_t>(unknown)];
  EXPECT_NEAR(sol, u, 2e-5 * std::max(std::fabs(u), 1e-3)) << what;
  EXPECT_NEAR(se, std::sqrt(v), 2e-5 * std::sqrt(v)) << what;
  double r = 1 - v / (rel * sigma2);
  if (r > 0) r = std::sqrt(r);
  EXPECT_NEAR(acc, r, 6e-4) << what;
}

// The solution files of a BLUP run in w against the dense equations: the
// groups ("RnSoln_ggrp.dat"), the animals ("RnSoln_NAME.dat"; with a pair,
// the direct line of an animal followed by its maternal line) and the two
// sexes ("FixSolutions.out").  Every animal of the file is one of the
// pedigree's; those the run leaves out have no records nor relatives with
// records.
void expect_blup(const GroupModel& gm, const fs::path& w, const std::string& animal_file) {
  int groups = 0;
  for (const auto& r : rows_of(w / "RnSoln_ggrp.dat")) {
    ASSERT_EQ(r.size(), 6u);
    const int g = static_cast<int>(r[1]);
    ASSERT_TRUE(g >= 1 && g <= gm.ng);
    expect_line(gm, gm.group(g - 1), 1, gm.s2g, r[3], r[4], r[5], "group " + std::to_string(g));
    ++groups;
  }
  EXPECT_EQ(groups, gm.ng);
  int animals = 0, id = 0;
  for (const auto& r : rows_of(w / animal_file)) {
    // the first line of an animal holds its identity (and, with a
    // pedigree, its inbreeding)
    const bool first = gm.k == 1 || r.size() == 7;
    ASSERT_TRUE(r.size() == 6 || r.size() == 7 || (!first && r.size() == 5)) << r.size();
    if (first) id = static_cast<int>(r[1]);
    ASSERT_TRUE(id >= 1 && id <= gm.N) << id;
    const int t = static_cast<int>(r[first ? 2 : 1]);
    const std::size_t at = first ? 3 : 2;
    expect_line(gm, gm.animal(id, t - 1), gm.fdiag[static_cast<std::size_t>(id - 1)],
                gm.g0[static_cast<std::size_t>((t - 1) * (gm.k + 1))], r[at], r[at + 1], r[at + 2],
                "animal " + std::to_string(id) + " coefficient " + std::to_string(t));
    animals += first;
  }
  EXPECT_GT(animals, 0);
  // the sexes: the program's solutions are on the trait's deviations from
  // its mean, so their difference is compared
  std::vector<double> sex;
  std::ifstream in(w / "FixSolutions.out");
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::string effect, name;
    double code = 0, level = 0, sol = 0, se = 0;
    if (!(ls >> effect >> name >> code >> level >> sol >> se) || name != "sex") continue;
    ASSERT_EQ(level, static_cast<double>(sex.size() + 1));
    EXPECT_NEAR(se, std::sqrt(gm.mme.pev[static_cast<std::size_t>(level - 1)]), 2e-5 * se) << "sex " << level;
    sex.push_back(sol);
  }
  ASSERT_EQ(sex.size(), 2u);
  const double u = gm.mme.sol[0] - gm.mme.sol[1];
  EXPECT_NEAR(sex[0] - sex[1], u, 2e-5 * std::max(std::fabs(u), 1.0));
}

}  // namespace

// Ordering, assembly and factorisation place the group equations alike
// (sparse routes, and the packed dense matrix with group columns in its
// record matrix), and the shares follow the animals when pruning renumbers
// them.
TEST(GeneticGroups, LikeOnlyIsTheDenseLogLikelihood) {
  DenseReml d = case_model();
  ASSERT_TRUE(d.eval({0.5, 0.3, 0.5}, nullptr, nullptr));
  for (const char* route : {"", "--old ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "gengroups-like1";
    ASSERT_EQ(run_case_files(kLikeGengroupsCase, w, std::string("--like1 --batch ") + route + "run"), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(screen_value(slurp(w / "stdout.txt"), "Single log L evaluation:"), d.logl, 1e-8);
  }
}

// BLUP residuals e = y - Xb - Zu - ZQg are sigma_e^2 P y; "Residuals.dat"
// holds them in its first column (6 significant digits).
TEST(GeneticGroups, BlupResidualsTakeOffTheGroupTerms) {
  DenseReml d = case_model();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval({0.5, 0.3, 0.5}, &g, &ai));
  for (const char* route : {"", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "gengroups-blup";
    ASSERT_EQ(run_case_files(kLikeGengroupsCase, w, std::string("--blup --batch ") + route + "run"), 0) << slurp(w / "stdout.txt");
    const auto res = rows_of(w / "Residuals.dat");
    ASSERT_EQ(res.size(), static_cast<std::size_t>(d.n));
    double ss = 0;
    for (int i = 0; i < d.n; ++i) {
      const double e = 0.5 * d.Py[static_cast<std::size_t>(i)];
      EXPECT_NEAR(res[static_cast<std::size_t>(i)][0], e, 1e-5 * std::max(std::fabs(e), 0.1)) << "record " << i + 1;
      ss += e * e;
    }
    EXPECT_NEAR(screen_value(slurp(w / "stdout.txt"), "SS residuals"), ss, 1e-5 * ss);
  }
}

// The first derivatives of the first iterate ("-d": per parameter the
// trace term, the matrix term and d log L, residual, animal, groups) on
// every route (factor adjoints, sparse inverse of both code paths, the
// packed dense matrix): the group terms enter the residuals of y'Py.
TEST(GeneticGroups, FirstDerivativesAreTheDenseGradient) {
  DenseReml d = case_model();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval({0.5, 0.3, 0.5}, &g, &ai));
  for (const char* route : {"", "--old ", "--old2 ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "gengroups-der1";
    ASSERT_EQ(run_case_files(kLikeGengroupsCase, w, std::string("--batch -d --aireml1 ") + route + "run"), 0)
        << slurp(w / "stdout.txt");
    std::vector<std::string> lines;
    std::istringstream in(slurp(w / "stdout.txt"));
    for (std::string l; std::getline(in, l);) {
      if (l.find("Norm of gradient vector") != std::string::npos) break;
      lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 3u);
    for (int k = 1; k <= 3; ++k) {
      std::istringstream ls(lines[lines.size() - 4 + static_cast<std::size_t>(k)]);
      int i = 0;
      double tr, mat, dl;
      ASSERT_TRUE(ls >> i >> tr >> mat >> dl) << lines[lines.size() - 4 + static_cast<std::size_t>(k)];
      EXPECT_EQ(i, k);
      EXPECT_NEAR(dl, g[static_cast<std::size_t>(k - 1)], 1e-8) << k;
    }
  }
}

// One EM round is the step theta_k + 2 theta_k^2 g_k / N_k from the dense
// gradient g (N: 6 records, 8 animals after pruning, 2 groups); the
// residual update takes W C W' over the group equations too, so its
// value is the residual one of this step.
TEST(GeneticGroups, OneEmRoundIsTheDenseEmStep) {
  DenseReml d = case_model();
  const std::vector<double> th{0.5, 0.3, 0.5}, levels{6, 8, 2};
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval(th, &g, &ai));
  std::vector<double> want(3);
  for (std::size_t k = 0; k < 3; ++k) want[k] = th[k] + 2 * th[k] * th[k] * g[k] / levels[k];
  ASSERT_TRUE(d.eval(want, nullptr, nullptr));
  for (const char* route : {"", "--old ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "gengroups-em";
    ASSERT_EQ(run_case_files(kLikeGengroupsCase, w, std::string("--batch --emalg1 ") + route + "run"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = zl_e2e::best_point(w, logl);
    ASSERT_EQ(best.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(best[k], want[k], 1e-9) << k;
    EXPECT_NEAR(logl, d.logl, 1e-9);
  }
}

// The average information after one AI-REML iterate ("AvInfoCovs": log L,
// then i j AI(i, j) on the covariance scale at the best point) is the dense
// one at the point of "BestPoint": the group effect's working variables
// come through the shares, and every parameter's right-hand sides cover the
// group equations.
TEST(GeneticGroups, AverageInformationIsTheDenseOne) {
  for (const char* route : {"", "--old ", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "gengroups-ai";
    ASSERT_EQ(run_case_files(kLikeGengroupsCase, w, std::string("--batch --aireml1 ") + route + "run"), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = zl_e2e::best_point(w, logl);
    ASSERT_EQ(best.size(), 3u);
    DenseReml d = case_model();
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(d.eval(best, &g, &ai));
    EXPECT_NEAR(logl, d.logl, 1e-8);
    std::ifstream in(w / "AvInfoCovs");
    double lfile = 0;
    in >> lfile;
    EXPECT_NEAR(lfile, logl, 1e-8);
    int count = 0;
    for (int i, j; in >> i >> j; ++count) {
      double x;
      in >> x;
      ASSERT_TRUE(i >= 1 && j >= i && j <= 3) << i << " " << j;
      EXPECT_NEAR(x, ai[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * 3], 1e-8) << i << " " << j;
    }
    EXPECT_EQ(count, 6);
  }
  // the relationship-weighted sums ("--super") have no place for the shares
  const fs::path w = fs::current_path() / "gengroups-super";
  EXPECT_EQ(run_case_files(kLikeGengroupsCase, w, "--batch --aireml1 --super run"), 1);
  const std::string screen = slurp(w / "stdout.txt");
  EXPECT_NE(screen.find(" Genetic groups: SPECIAL GENGROUPS ggrp with run option \"--super\" - not available"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("ZELMOR is work in progress"), std::string::npos) << screen;
}

// ---- the mixed model equations of group models, solved densely ----

namespace {

// The dense REML model of a group case's files (records "animal sex y",
// shares in the pedigree): K = {I, ZAZ', ZQQ'Z'}, X the two sexes.
DenseReml group_reml(const GroupModel& gm, const Rows& recs) {
  DenseReml d;
  d.n = static_cast<int>(recs.size());
  d.p = 2;
  const auto n = static_cast<std::size_t>(d.n);
  d.X.assign(n * 2, 0.0);
  Mat I(n * n, 0.0), ZAZ = I, ZQQZ = I;
  const Mat A = inverse_of(gm.Ainv, gm.N);
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(recs[i].back());
    d.X[i + static_cast<std::size_t>(recs[i][recs[i].size() - 2] - 1) * n] = 1;
    I[i + i * n] = 1;
    const auto a = static_cast<std::size_t>(recs[i][0] - 1);
    for (std::size_t j = 0; j < n; ++j) {
      const auto b = static_cast<std::size_t>(recs[j][0] - 1);
      ZAZ[i + j * n] = A[a + b * static_cast<std::size_t>(gm.N)];
      double q = 0;
      for (int g = 0; g < gm.ng; ++g) q += gm.share[a][static_cast<std::size_t>(g)] * gm.share[b][static_cast<std::size_t>(g)];
      ZQQZ[i + j * n] = q;
    }
  }
  d.K = {I, ZAZ, ZQQZ};
  return d;
}

}  // namespace

// Three groups of an animal model (the worked model of the manual), at the
// variances of its parameter file (animal 30, groups 40, residual 50): the
// group, animal and fixed solutions of --blup with their standard errors
// and accuracies are those of the dense equations, on the sparse and the
// dense route.
TEST(GeneticGroups, AnimalModelBlupIsTheDenseMme) {
  GroupModel gm;
  set_pedigree(gm, case_dir("manual_gengroups") / "groups.ped");
  set_equations(gm, rows_of(case_dir("manual_gengroups") / "groups.dat"), false, {30.0}, 40.0, 50.0);
  for (const char* route : {"", "--dense "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "gengroups-blup-animal";
    ASSERT_EQ(run_case_files("manual_gengroups", w, std::string("--blup --batch ") + route + "groups"), 0)
        << slurp(w / "stdout.txt");
    expect_blup(gm, w, "RnSoln_animal.dat");
  }
}

// A direct-maternal pair (calf+dam) with groups: the groups go with the
// calf's shares, also when a calf has several records; the values the
// cases quote for the groups are the dense ones.
TEST(GeneticGroups, DirectMaternalPairBlupIsTheDenseMme) {
  struct Case {
    const char* name;
    Mat g0;
    double s2g, s2e;
  };
  for (const Case& c : {Case{"gengroups_maternal", {9.0, -1.0, -1.0, 4.0}, 20.0, 12.0},
                        Case{"gengroups_maternal_repeat", {1.0, 0.2, 0.2, 0.5}, 2.0, 1.5}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = case_dir(c.name);
    const fs::path ped = fs::exists(dir / "wean.ped") ? dir / "wean.ped" : dir / "p.ped";
    GroupModel gm;
    set_pedigree(gm, ped);
    set_equations(gm, rows_of(dir / "wean.dat"), true, c.g0, c.s2g, c.s2e);
    for (const char* route : {"", "--dense "}) {
      SCOPED_TRACE(route);
      const fs::path w = fs::current_path() / "gengroups-blup-maternal";
      ASSERT_EQ(run_case_files(c.name, w, std::string("--blup --batch ") + route + "wean"), 0) << slurp(w / "stdout.txt");
      expect_blup(gm, w, "RnSoln_calf+dam.dat");
    }
    const auto quoted = quoted_values(c.name, "RnSoln_ggrp.dat");
    EXPECT_EQ(quoted.size(), 3u);
    for (const auto& [at, v] : quoted) {
      ASSERT_EQ(at.second, 4);
      const double u = gm.mme.sol[static_cast<std::size_t>(gm.group(at.first - 2))];
      std::printf("  %s: group %d dense solution %.6g\n", c.name, at.first - 1, u);
      EXPECT_NEAR(v, u, 1e-5 * std::max(std::fabs(u), 1e-3)) << "line " << at.first;
    }
  }
}

// Shares from the codes file of a general inverse, in both layouts: "level
// code shares" for BLUP (the dense equations, errors and accuracies with
// the case's inverse) and "level code status shares" for the single-step
// solution (the same solutions).
TEST(GeneticGroups, CodesFileSharesGiveTheDenseMme) {
  const fs::path dir = case_dir("gengroups_codes_layout");
  GroupModel gm;
  set_general_inverse(gm, dir / "animal.gin", dir / "animal.codes", 3);
  set_equations(gm, rows_of(dir / "wean.dat"), false, {1.0}, 2.0, 1.5);

  // the single-step layout, as the case has it
  const fs::path w = fs::current_path() / "gengroups-codes";
  ASSERT_EQ(run_case_files("gengroups_codes_layout", w, "--s1step --batch run"), 0) << slurp(w / "stdout.txt");
  int n = 0;
  for (const auto& [file, first] : {std::pair<std::string, int>{"RnSoln_ggrp.dat", 0}, {"RnSoln_animal.dat", 1}})
    for (const auto& r : rows_of(w / file)) {
      ASSERT_GE(r.size(), 4u);
      const double u = gm.mme.sol[static_cast<std::size_t>(first ? gm.animal(static_cast<int>(r[1]), 0) : gm.group(static_cast<int>(r[1]) - 1))];
      EXPECT_NEAR(r[3], u, 1e-4 * std::max(std::fabs(u), 1.0)) << file << " level " << r[1];
      ++n;
    }
  EXPECT_EQ(n, 3 + gm.N);

  // the layout of runs without --s1step: the status column left out
  std::string codes;
  for (const auto& r : rows_of(dir / "animal.codes")) {
    codes += std::to_string(static_cast<int>(r[0])) + " " + std::to_string(static_cast<int>(r[1]));
    for (std::size_t c = 3; c < r.size(); ++c) codes += " " + std::to_string(static_cast<int>(r[c]));
    codes += "\n";
  }
  std::ofstream(w / "animal.codes") << codes;
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --blup --batch run > stdout.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
  expect_blup(gm, w, "RnSoln_animal.dat");
}

// The group variance held at 1000 by FIXVAR with --dare: the estimates of
// the residual and animal variances are the dense REML maximum over those
// two with the group variance held.
TEST(GeneticGroups, HeldGroupVarianceWithDareIsTheDenseMaximum) {
  const fs::path dir = case_dir("gengroups_fixvar_held");
  GroupModel gm;
  set_pedigree(gm, dir / "p.ped");
  DenseReml d = group_reml(gm, rows_of(dir / "wean.dat"));
  // AI Newton steps on the two free components, halved while log L falls
  std::vector<double> th{1.5, 1.0, 1000.0};
  for (int it = 0; it < 100; ++it) {
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(d.eval(th, &g, &ai));
    const double l0 = d.logl, det = ai[0] * ai[4] - ai[1] * ai[3];
    const double s0 = (ai[4] * g[0] - ai[3] * g[1]) / det, s1 = (ai[0] * g[1] - ai[1] * g[0]) / det;
    double step = 1;
    std::vector<double> t = th;
    for (int h = 0; h < 30; ++h, step *= 0.5) {
      t = {th[0] + step * s0, th[1] + step * s1, th[2]};
      if (t[0] > 0 && t[1] > 0 && d.eval(t, nullptr, nullptr) && d.logl >= l0 - 1e-12) break;
    }
    const double change = std::fabs(t[0] - th[0]) + std::fabs(t[1] - th[1]);
    th = t;
    if (change < 1e-10) break;
  }
  ASSERT_TRUE(d.eval(th, nullptr, nullptr));
  const fs::path w = fs::current_path() / "gengroups-dare";
  ASSERT_EQ(run_case_files("gengroups_fixvar_held", w, "--batch --dare run"), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  const std::vector<double> best = zl_e2e::best_point(w, logl);
  ASSERT_EQ(best.size(), 3u);
  EXPECT_NEAR(logl, d.logl, 1e-4);
  EXPECT_NEAR(best[0], th[0], 1e-3 * th[0]);
  EXPECT_NEAR(best[1], th[1], 1e-3 * th[1]);
  EXPECT_EQ(best[2], 1000.0);
}

// The same shares of animal 9 in the codes file of a general inverse and in
// the pedigree file ("+GGRP 3"): taken by both, or refused by both with the
// same message naming the file and the record (a codes file, which may
// hold a genotype status, adds a word on it).  One line a case; a message
// is what follows "record 9 : ", empty where the shares are taken.
TEST(GeneticGroups, CodesAndPedigreeFilesCheckSharesAlike) {
  struct Case {
    std::string shares, message;
  };
  const std::vector<Case> cases = {
      {"500 0 500", ""},
      {"0 0 1000", ""},
      {"-500 1500 0", "genetic-group share no. 1 is negative: -500"},
      {"500 -500 1000", "genetic-group share no. 2 is negative: -500"},
      {"1500 -500 0", "genetic-group share no. 1 is above the scale 1000: 1500"},
      {"2147483647 -2147482647 0", "genetic-group share no. 1 is above the scale 1000: 2147483647"},
      {"1000.0 0 0", "genetic-group share no. 1 is not written as a whole number: \"1000.0\""},
      {"1e3 0 0", "genetic-group share no. 1 is not written as a whole number: \"1e3\""},
      {"500.5 0 499.5", "genetic-group share no. 1 is not written as a whole number: \"500.5\""},
      {"500 0 499", "the genetic-group shares add up to 999, not to the scale 1000"},
      {"1000 0 0 0", "the line holds 4 genetic-group shares, 3 expected"},
      {"1000 0", "the line holds 2 genetic-group shares, 3 expected"},
  };
  // the two runs: files of a case with animal 9's line replaced
  struct Form {
    const char* name;  // the case the files come from
    const char* file;  // the file of the shares
    std::string line9;  // animal 9's line before its shares
    const char* shown;  // the file as the message names it
  };
  const Form forms[] = {{"gengroups_codes_sum", "animal.codes", "9 9 ", "Codes file \"animal.codes\""},
                        {"gengroups_shares_negative", "p.ped", "9 3 4 ", "Pedigree file \"p.ped\""}};
  for (const Form& f : forms)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.file) + ": " + c.shares);
      const fs::path w = fs::current_path() / "gengroups-shares";
      fs::remove_all(w);
      fs::create_directories(w);
      for (const auto& e : fs::directory_iterator(case_dir(f.name))) fs::copy(e.path(), w / e.path().filename());
      // every other line of the file as a good one: level/animal 6 of the
      // pedigree case has a negative share of its own
      std::string text;
      std::istringstream in(slurp(w / f.file));
      int rec = 0;
      for (std::string l; std::getline(in, l);) {
        ++rec;
        if (rec == 9) l = f.line9 + c.shares;
        if (rec == 6) l = std::string(f.file) == "p.ped" ? "6 0 0 0 0 1000" : "6 6 0 0 1000";
        text += l + "\n";
      }
      std::ofstream(w / f.file) << text;
      const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --blup --batch run > stdout.txt 2>&1 < /dev/null";
      const int rc = std::system(cmd.c_str());
      const std::string screen = slurp(w / "stdout.txt");
      ASSERT_TRUE(WIFEXITED(rc)) << screen;
      EXPECT_EQ(WEXITSTATUS(rc), c.message.empty() ? 0 : 1) << screen;
      if (c.message.empty()) continue;
      EXPECT_NE(screen.find(std::string(" ") + f.shown + ", record 9 : " + c.message), std::string::npos) << screen;
      EXPECT_NE(screen.find(" ... an animal has 3 shares, whole numbers from 0 to the scale, "
                            "here 1000, that add up to it"),
                std::string::npos)
          << screen;
      EXPECT_EQ(screen.find("give it a line of its own"), std::string::npos) << screen;
    }
}

// ---- the forms the groups do not take ----

namespace gengroups_limits {

// Each row: a case folder copied, files written in place of its own (or
// added), edits of its files, and the first line of the stop.  Every
// refused form stops at the model check, before the data are read, with
// exit status 1 and the limit named.
struct LimitRow {
  std::string name, folder;
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  std::vector<zl::testing_cases::Edit> edits;
  std::string first_line;
};

// The lines of a data file of the case, each with one more value: the
// last one times 0.5 plus 3 (a second trait on the same line).
std::string with_second_trait(const std::string& folder, const std::string& file) {
  std::string out;
  for (const std::string& l : zl::testing_files::file_lines((case_dir(folder) / file).string())) {
    const auto at = l.find_last_of(' ');
    out += l + " " + std::to_string(std::strtod(l.c_str() + at + 1, nullptr) * 0.5 + 3) + "\n";
  }
  return out;
}

std::vector<LimitRow> limit_rows() {
  // the manual's group model of two traits on one line (MODEL EQ): the
  // group matrix of both traits, or of one
  const std::string muv_eq =
      "ANALYSIS MUV 2\nDATA groups2.dat\n  animal\n  sex 2\n  weight\n  girth\nEND\n"
      "PEDIGREE groups.ped +GGRP 3\nMODEL EQ\n  FIX sex\n  RAN animal NRM\n  RAN ggrp IDE\n"
      "  TRAIT weight 1\n  TRAIT girth 2\nEND\nVARIANCE animal 2\n  30 5 20\nVARIANCE ggrp 2\n  40 5 30\n"
      "VARIANCE residual 2\n  50 5 40\nSPECIAL\n  GENGROUPS ggrp 3\nEND\n";
  const std::string muv_eq_one = [&] {
    std::string t = muv_eq;
    t.replace(t.find("VARIANCE ggrp 2\n  40 5 30"), 25, "VARIANCE ggrp 1\n  40");
    return t;
  }();
  // shares from the codes file of a general inverse, no pedigree
  const std::string codes =
      "ANALYSIS MUV 2\nDATA wean2.dat\n  animal 802\n  dam\n  sex 2\n  wwt\n  wwt2\nEND\n"
      "MODEL EQ\n  FIX sex\n  RAN animal GIN\n  RAN ggrp IDE\n  SUB animal\n  TRAIT wwt 1\n  TRAIT wwt2 2\nEND\n"
      "VARIANCE animal 2\n  1 0.1 1\nVARIANCE ggrp 2\n  2 0.1 2\nVARIANCE residual 2\n  1.5 0.1 1.5\n"
      "SPECIAL\n  GENGROUPS ggrp 3\nEND\n";
  const std::string two = "Genetic groups: SPECIAL GENGROUPS ggrp in an analysis of 2 traits - not available";
  return {
      {"MUV 2, MODEL EQ, group matrix of both traits", "manual_gengroups",
       {{"groups.par", muv_eq}, {"groups2.dat", with_second_trait("manual_gengroups", "groups.dat")}}, {}, two},
      {"MUV 2, MODEL EQ, group matrix of order 1", "manual_gengroups",
       {{"groups.par", muv_eq_one}, {"groups2.dat", with_second_trait("manual_gengroups", "groups.dat")}}, {}, two},
      // fitted for trait 1 only: the records of trait 2 took the group
      // values as well, which the run did not say
      {"MUV 2, group effect of trait 1 only", "gengroups_two_traits", {},
       {{"run.par", "RAN ggrp IDE", "RAN ggrp IDE 1"}, {"run.par", "VARIANCE ggrp 2\n  0.5 0.1 0.6", "VARIANCE ggrp 1\n  0.5"}},
       two},
      {"MUV 2, shares in the codes file", "gengroups_codes_layout",
       {{"run.par", codes}, {"wean2.dat", with_second_trait("gengroups_codes_layout", "wean.dat")}}, {}, two},
      {"MRR 2", "manual_mrr", {},
       {{"measures.par", "PEDIGREE growth.ped", "PEDIGREE growth.ped +GGRP 2"},
        {"measures.par", "  TRAIT weight 1", "  RAN ggrp(1,ONE) IDE\n  TRAIT weight 1"},
        {"measures.par", "VARIANCE residual 2 HOM\n  15  2\n      5",
         "VARIANCE ggrp 2\n  3 0 3\nVARIANCE residual 2 HOM\n  15  2\n      5\nSPECIAL\n  GENGROUPS ggrp 2\nEND"}},
       "Genetic groups: SPECIAL GENGROUPS ggrp in a random regression of 2 traits - not available"},
  };
}

}  // namespace gengroups_limits

// Genetic groups take one equation per group: one trait, no random
// regression.  Several traits (MODEL EQ or not, shares in the pedigree or
// the codes file) and random regressions stop at the model check with the
// limit named, before the data are read (the one-trait random regression
// and the two-trait group matrix without MODEL EQ are the cases
// gengroups_rr and gengroups_two_traits).
TEST(GeneticGroups, SeveralTraitsAndRandomRegressionsStopNamingTheLimit) {
  for (const auto& row : gengroups_limits::limit_rows()) {
    SCOPED_TRACE(row.name);
    const fs::path w = fs::current_path() / "gengroups-limits";
    zl::testing_cases::copy_cases(w, row.folder);
    for (const auto& [file, text] : row.files) std::ofstream(w / file, std::ios::trunc) << text;
    std::string text;
    for (const auto& e : row.edits) ASSERT_NE(zl::testing_cases::apply_edit(w, e, text), std::string::npos) << e.from;
    std::string par;
    for (const auto& e : fs::directory_iterator(w))
      if (e.path().extension() == ".par") par = e.path().stem().string();
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + par + " > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    const std::string screen = slurp(w / "stdout.txt");
    ASSERT_TRUE(WIFEXITED(rc)) << screen;
    EXPECT_EQ(WEXITSTATUS(rc), 1) << screen;
    EXPECT_NE(screen.find(" " + row.first_line + "\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  ... genetic groups take one equation per group: one trait, no random regression"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("fully tested or has not been implemented"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("No. of records in total"), std::string::npos) << screen;
    EXPECT_NE(slurp(w / "ZELMOR.log").find(row.first_line), std::string::npos);
  }
}

// ANALYSIS MUV of one trait is the analysis of one trait: its log L at the
// starting values is the dense one of the groups model.
TEST(GeneticGroups, OneTraitOfMuvKeepsTheGroups) {
  DenseReml d = case_model();
  ASSERT_TRUE(d.eval({0.5, 0.3, 0.5}, nullptr, nullptr));
  const fs::path w = fs::current_path() / "gengroups-muv1";
  zl::testing_cases::copy_cases(w, kLikeGengroupsCase);
  std::string text;
  ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "ANALYSIS UNI", "ANALYSIS MUV 1"}, text), std::string::npos);
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --like1 --batch run > stdout.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
  EXPECT_NEAR(screen_value(slurp(w / "stdout.txt"), "Single log L evaluation:"), d.logl, 1e-8);
}
