// PSEUDOFIX in a reduced-rank fit (ANALYSIS MUV PC 2, the genetic matrix
// at rank 1) against dense algebra of the model it fits: a fixed animal's
// value lies in the space of the fitted component, a_f = v c_f (v the unit
// vector of that space, Sigma = s v v'), so its fixed columns
// Z (v (x) [K; I]) turn with the factor, and the other animals' deviations
// have the covariance Sigma (x) C.  log L is
// that of REML with those columns (no constant): every search (AI-REML,
// the default and after EM rounds asked for, Powell's and the simplex)
// ends at its maximum.  The relationship-weighted average information that
// AI-REML takes there is checked at full rank against that of the
// solutions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pseudofix_dense.h"

namespace pseudofix_e2e {

namespace {

// The manual's two traits (fat missing on some records) at reduced rank,
// animal 55 (a record of weight only, no progeny) fixed.
std::string pc_rank_one_par(const std::vector<double>& res, const std::vector<double>& gen) {
  auto three = [](const std::vector<double>& v) {
    char text[96];
    std::snprintf(text, sizeof text, "%.17g %.17g %.17g\n", v[0], v[1], v[2]);
    return std::string(text);
  };
  return "ANALYSIS MUV PC 2\nDATA growth.dat\n  animal\n  herd 5\n  weight\n  fat\nEND\nPEDIGREE growth.ped\nMODEL EQ\n"
         "  FIX herd\n  RAN animal NRM\n  TRAIT weight 1 -9\n  TRAIT fat 2 -9\nEND\nVARIANCE animal 2 1\n  " +
         three(gen) + "VARIANCE residual 2\n  " + three(res) + "PSEUDOFIX\n  animal 55\nEND\n";
}

// log L of the dense model at (residual r11 r12 r22, genetic g11 g12 g22
// of rank 1): the rows the records' present traits, X the herds by trait
// and a column v_q K(animal, f) (1 at the fixed animal) for the fixed
// value's component, V = R + Sigma (x) Z_o C Z_o'.
double pc_dense_logl(const fs::path& w, const std::vector<double>& res, const std::vector<double>& gen) {
  Given g;
  g.A = animal_nrm(w / "growth.ped", g.N);
  condition(g, {55});
  const Rows recs = rows_of(w / "growth.dat");
  struct Row {
    int rec, trait;
  };
  std::vector<Row> rows;
  for (int r = 0; r < static_cast<int>(recs.size()); ++r) {
    g.level.push_back(static_cast<int>(recs[static_cast<std::size_t>(r)][0]) - 1);
    for (int q = 0; q < 2; ++q)
      if (recs[static_cast<std::size_t>(r)][static_cast<std::size_t>(2 + q)] != -9) rows.push_back({r, q});
  }
  // the unit vector of the rank-1 matrix's space
  const double l1 = std::sqrt(gen[0]), l2 = gen[1] / l1, len = std::hypot(l1, l2);
  const double l[2] = {l1 / len, l2 / len}, sig[2][2] = {{gen[0], gen[1]}, {gen[1], gen[2]}};
  const double rr[2][2] = {{res[0], res[1]}, {res[1], res[2]}};
  DenseReml d;
  const int n = static_cast<int>(rows.size());
  d.n = n;
  d.p = 10 + g.nf();
  d.X.assign(static_cast<std::size_t>(n) * d.p, 0.0);
  Mat v(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    const Row a = rows[static_cast<std::size_t>(i)];
    const auto& rec = recs[static_cast<std::size_t>(a.rec)];
    d.y.push_back(rec[static_cast<std::size_t>(2 + a.trait)]);
    d.X[static_cast<std::size_t>(i) + static_cast<std::size_t>(2 * (static_cast<int>(rec[1]) - 1) + a.trait) * n] = 1;
    for (int f = 0; f < g.nf(); ++f)
      d.X[static_cast<std::size_t>(i) + static_cast<std::size_t>(10 + f) * n] = l[a.trait] * g.wf(a.rec, f);
    for (int j = 0; j < n; ++j) {
      const Row b = rows[static_cast<std::size_t>(j)];
      double x = a.rec == b.rec ? rr[a.trait][b.trait] : 0.0;
      const int oa = g.oat(g.level[static_cast<std::size_t>(a.rec)]), ob = g.oat(g.level[static_cast<std::size_t>(b.rec)]);
      if (oa >= 0 && ob >= 0) x += sig[a.trait][b.trait] * g.c(oa, ob);
      v[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n] = x;
    }
  }
  d.K = {v};
  EXPECT_TRUE(d.eval({1.0}, nullptr, nullptr));
  return d.logl;
}

// "AvInfoCovs" of a run: its values after the log L, in the file's order.
std::vector<double> pc_ai_values(const fs::path& w) {
  std::ifstream in(w / "AvInfoCovs");
  double logl = 0, i = 0, j = 0, v = 0;
  in >> logl;
  std::vector<double> out;
  while (in >> i >> j >> v) out.push_back(v);
  return out;
}

}  // namespace

// The relationship-weighted average information ("--super") with fixed
// levels stopped ("work in progress"); at full rank it is the matrix of the
// solutions' working variables, with and without a PSEUDOFIX factor, of an
// animal and a sire model: one AI-REML iterate from the start moves both to
// one point and ends with one matrix.
TEST(PseudoFixedRoutes, RelationshipWeightedInformationIsTheSolutionsOne) {
  struct Case {
    const char* name;
    std::string par;
  };
  const fs::path w = copy_case("manual_bivariate figures_sire_accuracy", "pseudofix-super");
  std::string two = pc_rank_one_par({35.0, 3.0, 6.0}, {15.0, 2.0, 3.0});
  two.replace(two.find("MUV PC 2"), 8, "MUV 2");
  two.replace(two.find("VARIANCE animal 2 1"), 19, "VARIANCE animal 2");
  two.replace(two.find("  animal 55"), 11, "  animal 6\n  animal 3\n  animal 55");
  std::string factor = two;
  factor.replace(factor.find("PSEUDOFIX\n"), 10, "PSEUDOFIX 0.5\n");
  const Case cases[] = {{"two traits", two}, {"a factor", factor}, {"sire model", slurp(w / "fixed.par")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(w, c.par, "--aireml1");
    double l0 = 0, l1 = 0;
    const std::vector<double> p0 = best_point(w, l0), a0 = pc_ai_values(w);
    run(w, c.par, "--aireml1 --super");
    const std::vector<double> p1 = best_point(w, l1), a1 = pc_ai_values(w);
    EXPECT_NEAR(l1, l0, 1e-9 * std::fabs(l0));
    ASSERT_EQ(p1.size(), p0.size());
    for (std::size_t k = 0; k < p0.size(); ++k) EXPECT_NEAR(p1[k], p0[k], 1e-8 * std::fabs(p0[k])) << k;
    ASSERT_EQ(a1.size(), a0.size());
    ASSERT_FALSE(a0.empty());
    for (std::size_t k = 0; k < a0.size(); ++k) EXPECT_NEAR(a1[k], a0[k], 1e-7 * std::max(1e-2, std::fabs(a0[k]))) << k;
  }
}

// The default search stopped after its first iterate ("work in progress"):
// the average information had no covariance of the animals given the
// fixed one.  Now each search ends at one maximum; log L there is the dense
// model's, which no step along a parameter of the factor or the residual
// matrix raises; --like1 agrees with the dense model at the start too.
TEST(PseudoFixedRoutes, ReducedRankEverySearchEndsAtTheDenseMaximum) {
  const fs::path w = copy_case("manual_bivariate", "pseudofix-pc-rank1");
  const std::vector<double> res0 = {35.0, 3.0, 6.0}, gen0 = {15.0, 3.0, 0.6};
  const std::string par = pc_rank_one_par(res0, gen0);
  run(w, par, "--like1");
  const double start = pc_dense_logl(w, res0, gen0);
  EXPECT_NEAR(logl_of(w), start, 1e-9 * std::fabs(start));

  // Powell's search first: the maximum the others must reach
  run(w, par, "--powell");
  double want = 0;
  const std::vector<double> ref = best_point(w, want);
  ASSERT_EQ(ref.size(), 6u);
  for (const char* route : {"", "--aireml30,1e-9", "--emai3", "--pxai3", "--simplex"}) {
    SCOPED_TRACE(route);
    run(w, par, route);
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 6u);
    EXPECT_NEAR(logl, want, 2e-4);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(best[k], ref[k], 0.02 * std::max(1.0, std::fabs(ref[k]))) << k;
    if (std::string(route) == "--aireml30,1e-9") {
      // the point and its log L: the dense model's, and its maximum
      const std::vector<double> res(best.begin(), best.begin() + 3), gen(best.begin() + 3, best.end());
      const std::vector<double> rank1 = {gen[0], gen[1], gen[1] * gen[1] / gen[0]};
      const double at = pc_dense_logl(w, res, rank1);
      EXPECT_NEAR(logl, at, 1e-8 * std::fabs(at));
      run(w, pc_rank_one_par(res, rank1), "--like1");
      EXPECT_NEAR(logl_of(w), at, 1e-8 * std::fabs(at));
      const double l1 = std::sqrt(rank1[0]), l2 = rank1[1] / l1;
      for (int k = 0; k < 5; ++k)
        for (double h : {-0.01, 0.01}) {
          std::vector<double> r = res;
          double a = l1, b = l2;
          if (k < 3) r[static_cast<std::size_t>(k)] += h * std::max(1.0, std::fabs(r[static_cast<std::size_t>(k)]));
          if (k == 3) a += h * a;
          if (k == 4) b += h * std::max(1.0, std::fabs(b));
          EXPECT_LT(pc_dense_logl(w, r, {a * a, a * b, b * b}), at) << k << " " << h;
        }
    }
  }
}

// A random regression at rank 1 with two fixed animals: AI-REML (whose
// working variables take the fixed values' means through the factor's
// loadings at each record's age) ends where Powell's search does.
TEST(PseudoFixedRoutes, ReducedRankRandomRegressionReachesPowellsMaximum) {
  const fs::path w = copy_case("aireml_rr_pc_full_rank", "pseudofix-rr-pc-rank1");
  const std::string par =
      "ANALYSIS RR PC\nDATA d.dat\n  animal\n  pe 80\n  grp 2\n  age 8\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  RRC age\n"
      "  FIX grp\n  RAN animal(2,LEG) NRM\n  TRAIT y\nEND\nVARIANCE animal 2 1\n  2 0.5 0.125\n"
      "VARIANCE residual 1 HOM\n  3\nPSEUDOFIX\n  animal 1\n  animal 19\nEND\n";
  run(w, par, "--powell");
  double want = 0, logl = 0;
  const std::vector<double> ref = best_point(w, want);
  run(w, par, "--aireml60,1e-9");
  const std::vector<double> best = best_point(w, logl);
  EXPECT_NEAR(logl, want, 1e-5);
  ASSERT_EQ(best.size(), ref.size());
  for (std::size_t k = 0; k < ref.size(); ++k) EXPECT_NEAR(best[k], ref[k], 1e-3 * std::max(1.0, std::fabs(ref[k]))) << k;
}

}  // namespace pseudofix_e2e
