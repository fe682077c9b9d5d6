// Genetic groups whose shares come with the pedigree ("+GGRP"), fitted as
// the levels of a random effect: the runs against dense REML of
//   V = sigma_e^2 I + sigma_a^2 Z A Z' + sigma_g^2 (Z Q)(Z Q)',
// Q the group shares of each record's animal as the pedigree file gives
// them (integers over 1000).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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

const char* const kCase = "like_gengroups";

// The case's model (animal sex y; sex fixed) with K = {I, ZAZ', ZQQ'Z'}.
DenseReml case_model() {
  const auto dir = case_dir(kCase);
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

// Ordering, assembly and factorisation place the group equations alike,
// and the shares follow the animals when pruning renumbers them.
TEST(GeneticGroups, LikeOnlyIsTheDenseLogLikelihood) {
  DenseReml d = case_model();
  ASSERT_TRUE(d.eval({0.5, 0.3, 0.5}, nullptr, nullptr));
  for (const char* route : {"", "--old "}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "gengroups-like1";
    ASSERT_EQ(run_case_files(kCase, w, std::string("--like1 --batch ") + route + "run"), 0) << slurp(w / "stdout.txt");
    EXPECT_NEAR(screen_value(slurp(w / "stdout.txt"), "Single log L evaluation:"), d.logl, 1e-8);
  }
}
