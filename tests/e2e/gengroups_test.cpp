// Genetic groups whose shares come with the pedigree ("+GGRP"), fitted as
// the levels of a random effect: the runs against dense REML of
//   V = sigma_e^2 I + sigma_a^2 Z A Z' + sigma_g^2 (Z Q)(Z Q)',
// Q the group shares of each record's animal as the pedigree file gives
// them (integers over 1000).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"

namespace {

using zl_e2e::case_dir;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;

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
  EXPECT_NE(slurp(w / "stdout.txt").find("ZELMOR is work in progress"), std::string::npos);
}
