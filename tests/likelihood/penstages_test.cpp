// Penalised REML stages: the penalty added to -2 log L for a parameter
// vector, its derivatives placed at the right parameters, the shrinkage
// target file and the conditioning of starting matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "../covariance/cov_fixture.h"
#include "covariance/covpoint.h"
#include "covariance/variances.h"
#include "likelihood/penstages.h"
#include "maximise/pentarget.h"
#include "state/derivs.h"
#include "state/filenames.h"
#include "state/penalties.h"
#include "state/randomvars_record.h"
#include "state/runresults.h"

namespace zl::testing {

namespace {

using V = std::vector<double>;

// 2 x 2 helpers, column-major (a, b, b, c) from the half-stored (a, b, c).
V full2(const V& h) { return {h[0], h[1], h[1], h[2]}; }
double det2(const V& s) { return s[0] * s[3] - s[1] * s[2]; }
V inv2(const V& s) {
  const double d = det2(s);
  return {s[3] / d, -s[1] / d, -s[2] / d, s[0] / d};
}
V mul2(const V& a, const V& b) {
  return {a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3], a[1] * b[2] + a[3] * b[3]};
}
double tr2(const V& a) { return a[0] + a[3]; }
V corr2(const V& s) {
  const double r = s[1] / std::sqrt(s[0] * s[3]);
  return {1, r, r, 1};
}

// The matrix penalty of S (order 2) towards W written out: penscale psi
// [ff ln|S| + tr(S^-1 W)] less its value at its minimum S = W/ff.
double matrix_pen(const V& s, const V& w, double psi, double penscale) {
  const double ff = (psi + 3) / psi;
  return penscale * psi * (ff * std::log(det2(s)) + tr2(mul2(inv2(s), w))) -
         penscale * psi * (ff * (std::log(det2(w)) - 2 * std::log(ff)) + 2 * ff);
}

class PenStages : public CovTest {
 protected:
  // Bivariate residual and genetic matrices, "Variance" form, both
  // penalised, target W.
  void bivariate(const std::string& choice, double psi, const V& target, const std::vector<Mat>& mats = kBivariate) {
    set_model(2, mats);
    aireml();
    RunResult r = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(r.stopped) << r.screen;
    ASSERT_EQ(estimates.para_form(1), ParForm::Variance);
    numbers.mfit = 2;
    penalties.penchoice = choice;
    penalties.pen_form = "LOGARITH";
    penalties.can_form = "LOGARITH";
    penalties.ptune = psi;
    penalties.iirndpen.alloc("iirndpen", 0, 1, 0);
    penalties.iirndpen(0) = 1;
    penalties.iirndpen(1) = 2;
    penalties.pentarget.alloc("pentarget", 1, 2, 1, 2, 0.0);
    for (int j = 1; j <= 2; ++j)
      for (int i = 1; i <= 2; ++i) penalties.pentarget(i, j) = target[static_cast<std::size_t>((i - 1) + (j - 1) * 2)];
    penalties.caneig.alloc("caneig", 1, 2, 0.0);
  }
};

const V kE = full2({40, 5, 30}), kG = full2({20, 3, 10}), kW = full2({50, 10, 40});

}  // namespace

TEST_F(PenStages, PenaltyValueOfEachKindAtTheParameterVector) {
  // COVARM and CORREL: both matrices against the target; CANEIG: the
  // eigenvalues of G relative to G + E, here from the 2 x 2 closed form
  const V p0 = {60, 8, 8, 40};
  const double a = det2(p0), b = -(kG[0] * p0[3] + kG[3] * p0[0] - 2 * kG[1] * p0[1]), c = det2(kG);
  const double l1 = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a), l2 = (-b - std::sqrt(b * b - 4 * a * c)) / (2 * a);
  const double mean = (std::log(l1) + std::log(l2)) / 2;
  const double spread = std::pow(std::log(l1) - mean, 2) + std::pow(std::log(l2) - mean, 2);
  const V rw = {1, 0.3, 0.3, 1};
  struct Case {
    std::string choice;
    V target;
    double expect;
  } cases[] = {
      {"COVARM", kW, matrix_pen(kE, kW, 5, 0.5) + matrix_pen(kG, kW, 5, 0.5)},
      {"CORREL", rw, matrix_pen(corr2(kE), rw, 5, 0.05) + matrix_pen(corr2(kG), rw, 5, 0.05)},
      {"CANEIG", kW, 0.5 * 5 * spread},
  };
  for (const auto& cs : cases) {
    bivariate(cs.choice, 5.0, cs.target);
    double f = 100.0;
    RunResult r = run([&] { add_penalty(decode_point(estimates.parvec), 2, f); });
    ASSERT_FALSE(r.stopped) << cs.choice << r.screen;
    EXPECT_NEAR(f - 100.0, cs.expect, 1e-9) << cs.choice;
    if (cs.choice == "COVARM") {
      EXPECT_NEAR(penalties.pensig(1, 2, 1), 3.0, 1e-12);
      EXPECT_NEAR(penalties.penprod(2, 2, 0), mul2(inv2(kE), kW)[3], 1e-12);
      EXPECT_NEAR(penalties.ffwish, 8.0 / 5.0, 1e-15);
      EXPECT_NEAR(penalties.penscale, 0.5, 1e-15);
    }
    if (cs.choice == "CORREL") {
      EXPECT_NEAR(penalties.pencorr(2, 1, 1), 3.0 / std::sqrt(200.0), 1e-12);
      EXPECT_NEAR(penalties.penss(1, 1, 0), 1 / std::sqrt(40.0), 1e-12);
      EXPECT_NEAR(penalties.penscale, 0.05, 1e-15);
    }
    if (cs.choice == "CANEIG") {
      EXPECT_NEAR(penalties.caneig(1), l1, 1e-9);
    }
  }

  // no tuning factor, no change at all
  bivariate("COVARM", 0.0, kW);
  penalties.penscale = -7;
  double f = 100.0;
  add_penalty(decode_point(estimates.parvec), 2, f);
  EXPECT_EQ(f, 100.0);
  EXPECT_EQ(penalties.penscale, -7);
}

TEST_F(PenStages, PenaltyBelowTheOrderAndStopWhenNegative) {
  // a factor below the order of the matrices has its penalty
  bivariate("COVARM", 1.5, kW);
  double f = 0.0;
  RunResult r = run([&] { add_penalty(decode_point(estimates.parvec), 2, f); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_NEAR(f, matrix_pen(kE, kW, 1.5, 0.5) + matrix_pen(kG, kW, 1.5, 0.5), 1e-9);
  // equal eigenvalues under CANEIG: no spread, no penalty, even below 1
  set_model(2, {{2, {10, 0, 10}}, {2, {10, 0, 10}}});
  aireml();
  run([] { covs2parvec(true, false); });
  penalties.penchoice = "CANEIG";
  penalties.pen_form = penalties.can_form = "LOGARITH";
  penalties.ptune = 0.5;
  penalties.caneig.alloc("caneig", 1, 2, 0.0);
  f = 0.0;
  r = run([&] { add_penalty(decode_point(estimates.parvec), 2, f); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_NEAR(f, 0.0, 1e-12);
  // a singular target lets the penalty fall below 0 (a variance far below
  // e/ffwish in its null direction): at the first evaluation (the start)
  // the run stops; at a trial point of a search the point is refused (the
  // value unchanged, the caution shown once), and the search goes on
  bivariate("COVARM", 2.0, {1, 0, 0, 0}, {{2, {0.5, 0, 0.01}}, {2, {0.5, 0, 0.01}}});
  ASSERT_TRUE(runresults.firstlogl);
  r = run([&] { add_penalty(decode_point(estimates.parvec), 2, f); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("Penalty on likelihood is negative COVARM")) << r.screen;
  EXPECT_NE(r.status, 0);
  runresults.firstlogl = false;
  for (const bool shown : {true, false}) {
    f = 7.0;
    bool taken = true;
    r = run([&] { taken = add_penalty(decode_point(estimates.parvec), 2, f); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_FALSE(taken);
    EXPECT_EQ(f, 7.0);
    EXPECT_EQ(r.shows("Penalty on likelihood is negative COVARM  KLDIV= F at a trial point"), shown) << r.screen;
    EXPECT_EQ(r.shows("such points count as invalid"), shown) << r.screen;
  }
}

// The derivative steps against central differences of the penalty the
// value step adds, with the derivative matrices of "Variance" parameters
// (unit matrices E_ij) set by hand where the inverse routines leave them.
TEST_F(PenStages, MatrixPenaltyDerivativesAtTheirParameters) {
  for (const std::string choice : {"COVARM", "CORREL"}) {
    bivariate(choice, 5.0, choice == "COVARM" ? kW : V{1, 0.3, 0.3, 1});
    const int nparm = estimates.nparm;
    ASSERT_EQ(nparm, 6);
    // parameter k: matrix, row, column
    const int mat[] = {0, 0, 0, 0, 1, 1, 1}, row[] = {0, 1, 1, 2, 1, 1, 2}, col[] = {0, 1, 2, 2, 1, 2, 2};
    const V start[2] = {kE, kG};
    // the stage's own value with components k and m2 moved (the vector
    // holds factors: it is built anew from the matrices)
    auto fn = [&](int k, double h, int m2, double h2) {
      V s[2] = {start[0], start[1]};
      for (auto [kk, hh] : {std::pair{k, h}, std::pair{m2, h2}}) {
        V& t = s[mat[kk]];
        t[static_cast<std::size_t>((row[kk] - 1) + (col[kk] - 1) * 2)] += hh;
        if (row[kk] != col[kk]) t[static_cast<std::size_t>((col[kk] - 1) + (row[kk] - 1) * 2)] += hh;
      }
      for (int r = 0; r < 2; ++r) {
        model.cov(1, r) = s[r][0];
        model.cov(2, r) = s[r][2];
        model.cov(3, r) = s[r][3];
      }
      EXPECT_FALSE(run([] { covs2parvec(false, false); }).stopped);
      double v = 0.0;
      add_penalty(decode_point(estimates.parvec), 2, v);
      return v;
    };
    double f = 0.0;
    add_penalty(decode_point(estimates.parvec), 2, f);
    randomvars.td0.alloc("td0", {1, 2, 1, 2, 1, nparm}, 0.0);
    residualvars.rd0.alloc("rd0", {1, 2, 1, 2, 1, nparm}, 0.0);
    penalties.td00.alloc("td00", {1, 2, 1, 2, 1, nparm}, 0.0);
    penalties.d1sinv.alloc("d1sinv", {1, 2, 1, 2, 1, nparm}, 0.0);
    for (int k = 1; k <= nparm; ++k) {
      auto& d0 = mat[k] == 0 ? residualvars.rd0 : randomvars.td0;
      d0(row[k], col[k], k) = d0(col[k], row[k], k) = 1.0;
      const V sinv = inv2(start[mat[k]]);
      for (int j = 1; j <= 2; ++j)
        for (int i = 1; i <= 2; ++i)
          for (int l = 1; l <= 2; ++l)
            penalties.td00(i, j, k) += sinv[static_cast<std::size_t>((i - 1) + (l - 1) * 2)] * d0(l, j, k);
    }
    derivs.dypy2.alloc("dypy2", 1, nparm * (nparm + 1) / 2, 0.0);
    derivs.devl1.alloc("devl1", 1, nparm, 0.0);
    add_pen4der2();  // under CORREL this rewrites td00 for the gradient
    add_pen4der1();
    const double h = 1e-5, h2 = 1e-4;
    for (int a = 1; a <= nparm; ++a) {
      const double g = (fn(a, h, a, 0) - fn(a, -h, a, 0)) / (2 * h);
      EXPECT_NEAR(derivs.devl1(a), g, 1e-6 * std::max(1.0, std::fabs(g))) << choice << " parameter " << a;
      for (int b = a; b <= nparm; ++b) {
        const double d2 = (fn(a, h2, b, h2) - fn(a, h2, b, -h2) - fn(a, -h2, b, h2) + fn(a, -h2, b, -h2)) / (4 * h2 * h2);
        EXPECT_NEAR(derivs.dypy2(ihmssf(a, b, nparm)), d2, 1e-4 * std::max(1.0, std::fabs(d2)))
            << choice << " pair " << a << " " << b;
      }
    }
  }
}

TEST_F(PenStages, TargetFileWrittenReadAndChecked) {
  set_model(2, kBivariate);
  penalties.penchoice = "COVARM";
  options.verbose = true;
  filenames.ptargetfile = "PenTargetTest";
  RunResult r = run(make_starget);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("Phenotypic covariance matrix written to \"PenTargetTest\""));
  EXPECT_EQ(numbers.mfit, 2);
  EXPECT_DOUBLE_EQ(penalties.pentarget(1, 2), 8.0);
  // read back: all values on one line by hand is the same target
  write_file("PenTargetTest", " 60 8\n 40\n");
  penalties.pentarget.alloc("pentarget", 1, 2, 1, 2, 0.0);
  r = run(get_pentarget);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_DOUBLE_EQ(penalties.pentarget(2, 1), 8.0);
  EXPECT_DOUBLE_EQ(penalties.pentarget(2, 2), 40.0);
  write_file("PenTargetTest", "60 8 40\n");
  r = run(get_pentarget);
  EXPECT_DOUBLE_EQ(penalties.pentarget(1, 1), 60.0);

  struct Bad {
    std::string file, choice, message;
  } bad[] = {
      {"", "COVARM", "Need file: \"PenTargetTest\" for shrinkage target"},
      {"1 2\n1\n", "COVARM", "Error: Negative eigenvalue(s) in shrinkage target matrix"},
      {"1.00001 0.3\n1\n", "CORREL", "shrinkage target is not a correlation matrix"},
      // a count other than the order needs is named with both counts, a
      // singular target as singular
      {"60 8\n", "COVARM", "Expecting to read 3 elements: the upper triangle, row by row, of a matrix of order 2"},
      {"60 8\n", "COVARM", "... the file holds 2 values"},
      {"60 8 40\n8 40\n", "COVARM", "... the file holds 5 values"},
      {"60 8 x\n", "COVARM", "... value no. 3 is no number: \"x\""},
      {"4 2\n1\n", "COVARM", "Error: shrinkage target matrix is singular"},
      {"1 1\n1\n", "CORREL", "Error: shrinkage target matrix is singular"},
  };
  for (const auto& b : bad) {
    std::filesystem::remove("PenTargetTest");
    if (!b.file.empty()) write_file("PenTargetTest", b.file);
    penalties.penchoice = b.choice;
    r = run(get_pentarget);
    EXPECT_TRUE(r.stopped) << b.message;
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.shows(b.message) || r.logs(b.message)) << b.message << "\n" << r.screen;
  }

  // a computed target is tested even without verbose output
  options.verbose = false;
  std::filesystem::remove("PenTargetTest");
  set_model(2, {{2, {1, 2, 1}}, {2, {1, 1, 1}}});
  penalties.penchoice = "COVARM";
  r = run(make_starget);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("Shrinkage target not positive definite!!!"));
  EXPECT_FALSE(std::filesystem::exists("PenTargetTest"));
  // matrices of unequal order
  set_model(2, {{2, {1, 0, 1}}, {1, {1}}});
  r = run(make_starget);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("-> found unequal size of covariance matrices"));
  std::filesystem::remove("PenTargetTest");
}

TEST_F(PenStages, StartingMatrixShrunkTowardsItsMeanEigenvalue) {
  // correlation 0.995: eigenvalues 1.995 and 0.005, factor 0.99/0.995
  const double r0 = 0.995;
  set_model(2, {{2, {6, 1, 8}}, {2, {30, r0 * 30, 30}}, {2, {4, 3.99 * 0.9999, 4}}});
  aireml();
  run([] { covs2parvec(true, false); });
  numbers.mfit = 2;
  penalties.iirndpen.alloc("iirndpen", 0, 2, 0);
  penalties.iirndpen(0) = penalties.iirndpen(1) = 1;
  RunResult r = run(check_rgstart);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("Matrix \"eff1\" modified - shrinkage factor ="));
  EXPECT_NEAR(model.cov(2, 1) / 30.0, 0.99, 1e-12);
  EXPECT_NEAR(model.cov(1, 1), 30.0, 1e-12);
  EXPECT_NEAR(model.cov(3, 1), 30.0, 1e-12);
  EXPECT_NEAR(model.cov(2, 2), 3.99 * 0.9999, 1e-15);  // not penalised: untouched
  EXPECT_NEAR(model.cov(2, 0), 1.0, 1e-15);            // the residual never
}

TEST_F(PenStages, PenalisedMatrixOfAnotherOrderIsNamed) {
  set_model(2, {{2, {6, 1, 8}}, {2, {30, 5, 30}}, {1, {4}}});
  penalties.penchoice = "COVARM";
  penalties.iirndpen.alloc("iirndpen", 0, 2, 0);
  penalties.iirndpen(1) = 1;
  penalties.iirndpen(2) = 2;
  RunResult r = run(check_penalty_orders);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("matrix \"eff2\" has order")) << r.screen;
}

}  // namespace zl::testing
