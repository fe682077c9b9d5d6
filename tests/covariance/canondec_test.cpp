// Canonical decomposition of a pair of covariance matrices.  Checked by
// rebuilding G = T L T' and E = T (I - L) T' and by a hand-worked pair.
#include "covariance/canondec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/reset.h"
#include "covariance/cov_fixture.h"
#include "covariance/variances.h"
#include "io/units.h"
#include "test_matrices.h"

namespace zl {
namespace {

using Vec = std::vector<double>;

class CanonDec : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    penalties.ceig_min = 1e-4;
    penalties.ceig_max = 0.9999;
  }
  // A canonical block of order m at the head of the parameter vector.
  static void block(int m, const std::string& can_form) {
    numbers.mfit = m;
    estimates.nparm = m + m * m;
    estimates.parvec.alloc("parvec", 1, estimates.nparm);
    estimates.parnames.alloc("parnames", 1, estimates.nparm);
    penalties.can_form = can_form;
    model.kkfit.alloc("kkfit", 0, 1, m);
    numbers.krand = 1;
  }
};

// Half-stored positive definite matrix of order m from a seed.
Vec random_pd(int m, unsigned seed) {
  const Vec f = testing_matrices::random_sym(m, seed, 0.3);
  Vec h(ihmii(m, m));
  full2half(f.data(), h.data(), m, m);
  return h;
}

// T diag(d) T' in half-stored form.
Vec tdt(const Vec& t, const Vec& d, int m) {
  Vec h(ihmii(m, m));
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j) {
      double s = 0;
      for (int k = 1; k <= m; ++k) s += t[(i - 1) + (k - 1) * m] * d[k - 1] * t[(j - 1) + (k - 1) * m];
      h[ihmssf(i, j, m) - 1] = s;
    }
  return h;
}

TEST_F(CanonDec, DecompositionRebuildsBothMatrices) {
  for (int m : {1, 2, 4}) {
    const Vec g = random_pd(m, 11u + m), e = random_pd(m, 23u + m);
    Vec t(static_cast<std::size_t>(m * m)), lam(m), one_minus(m);
    get_caneig(m, g.data(), e.data(), t.data(), lam.data());
    for (int i = 0; i < m; ++i) {
      one_minus[i] = 1 - lam[i];
      if (i > 0) {
        EXPECT_GE(lam[i - 1], lam[i]);
      }
    }
    const Vec g2 = tdt(t, lam, m), e2 = tdt(t, one_minus, m);
    for (std::size_t k = 0; k < g.size(); ++k) {
      // the eigen-decompositions converge to about 1e-8 relative
      EXPECT_NEAR(g2[k], g[k], 1e-7) << "order " << m;
      EXPECT_NEAR(e2[k], e[k], 1e-7) << "order " << m;
    }
  }
}

// Traits in units u: G and E become D G D and D E D (D = diag(u)).  The
// canonical eigenvalues stay, and T, unique but for the signs of its
// columns, becomes D T (its rows in the traits' units), signs and all.
// Matrices of order 1e-8 and below (traits in units 1e-4) have eigenvalues
// below the floor of 1e-6 on those of G + E, which made another P of them.
TEST_F(CanonDec, TraitsInOtherUnitsGiveTheRescaledTransformation) {
  for (int m : {2, 3}) {
    const Vec g = random_pd(m, 11u + m), e = random_pd(m, 23u + m);
    Vec t1(static_cast<std::size_t>(m * m)), lam1(m);
    get_caneig(m, g.data(), e.data(), t1.data(), lam1.data());
    for (int j = 0; j < m; ++j) EXPECT_GE(t1[j + j * m], 0.0) << "order " << m << ", column " << j + 1;
    const Vec units[] = {{1e-4, 1e-4, 1e-4}, {1e-6, 1e-6, 1e-6}, {1, 1e-3, 1e-5}, {1e3, 1, 1e-2}};
    for (const Vec& u : units) {
      Vec gu = g, eu = e;
      for (int i = 1; i <= m; ++i)
        for (int j = i; j <= m; ++j) {
          gu[ihmssf(i, j, m) - 1] *= u[i - 1] * u[j - 1];
          eu[ihmssf(i, j, m) - 1] *= u[i - 1] * u[j - 1];
        }
      Vec t(static_cast<std::size_t>(m * m)), lam(m);
      get_caneig(m, gu.data(), eu.data(), t.data(), lam.data());
      for (int i = 0; i < m; ++i) {
        EXPECT_NEAR(lam[i], lam1[i], 1e-10) << "order " << m << ", units " << u[0] << " " << u[1];
        double size = 0.0;
        for (int j = 0; j < m; ++j) size = std::max(size, std::fabs(t1[i + j * m]));
        for (int j = 0; j < m; ++j)
          EXPECT_NEAR(t[i + j * m] / u[i], t1[i + j * m], 1e-9 * size)
              << "order " << m << ", units " << u[0] << " " << u[1] << ", T(" << i + 1 << "," << j + 1 << ")";
      }
    }
  }
}

TEST_F(CanonDec, StartingBlockOnTheLogScale) {
  // G = I, E = diag(3, 1): P = diag(4, 2), eigenvalues 1/2 and 1/4
  block(2, "LOGARITH");
  model.cov.alloc("cov", 1, 3, 0, 1);
  const double e[] = {3, 0, 1}, g[] = {1, 0, 1};
  for (int k = 1; k <= 3; ++k) model.cov(k, 0) = e[k - 1], model.cov(k, 1) = g[k - 1];
  covs2canon();
  EXPECT_EQ(estimates.npreres, 0);
  EXPECT_NEAR(estimates.parvec(1), std::log(0.5), 1e-12);
  EXPECT_NEAR(estimates.parvec(2), std::log(0.25), 1e-12);
  EXPECT_EQ(estimates.parnames(1), "LEIG Q 1      ");
  EXPECT_EQ(estimates.parnames(4), "CTRA Q 1 2    ");
  // T T' = G + E: T = [[0, +-2], [+-sqrt 2, 0]]
  EXPECT_NEAR(estimates.parvec(3), 0.0, 1e-12);
  EXPECT_NEAR(std::fabs(estimates.parvec(4)), std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(std::fabs(estimates.parvec(5)), 2.0, 1e-12);
  EXPECT_NEAR(estimates.parvec(6), 0.0, 1e-12);
}

TEST_F(CanonDec, StartingEigenvaluesAreMovedOffTheBounds) {
  // E = 0: both eigenvalues 1, bounded to ceig_max; without that bound
  // they enter as 1 - 1.2e-4
  for (double cmax : {0.9999, 1.0}) {
    block(2, "ORIGINAL");
    penalties.ceig_max = cmax;
    model.cov.alloc("cov", 1, 3, 0, 1);
    model.cov(1, 1) = 2;
    model.cov(3, 1) = 1;
    covs2canon();
    const double want = cmax < 1 ? cmax : 1 - 1.2e-4;
    EXPECT_NEAR(estimates.parvec(1), want, 1e-12);
    EXPECT_NEAR(estimates.parvec(2), want, 1e-12);
    EXPECT_EQ(estimates.parnames(2), "CEIG Q 2      ");
  }
}

TEST_F(CanonDec, DecodedEigenvaluesAreClampedOrRejected) {
  struct Case {
    std::string form;
    double par;
    bool invalid;
    double lambda;  // after clamping
    double stored;  // parameter afterwards
  };
  const std::vector<Case> cases = {
      {"ORIGINAL", -0.05, true, 0.0, -0.05},
      {"ORIGINAL", 0.00005, false, 1e-4, 1e-4},
      {"ORIGINAL", 0.3, false, 0.3, 0.3},
      {"LOGISTIC", 30.0, false, 0.9999, std::log(0.9999 / (1 - 0.9999))},
      {"LOGARITH", std::log(0.2), false, 0.2, std::log(0.2)},
  };
  for (const Case& c : cases) {
    block(1, c.form);
    estimates.parvec(1) = c.par;
    estimates.parvec(2) = 1.5;
    double lg = -1, le = -1, t = -1;
    bool invalid = false;
    ::testing::internal::CaptureStdout();
    parvec2canon(c.form, estimates.parvec, penalties.caneig, &lg, &le, &t, invalid);
    const std::string screen = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(invalid, c.invalid) << c.form << " " << c.par;
    EXPECT_NEAR(penalties.caneig(1), c.lambda, 1e-12) << c.form;
    EXPECT_NEAR(estimates.parvec(1), c.stored, 1e-9) << c.form;
    if (c.invalid) {
      EXPECT_EQ(t, 0.0);
      EXPECT_NE(screen.find("invalid caneig"), std::string::npos);
    } else {
      EXPECT_NEAR(lg, c.lambda, 1e-12);
      EXPECT_NEAR(le, 1 - c.lambda, 1e-12);
      EXPECT_EQ(t, 1.5);
    }
  }
}

// The pair must exist and be of the largest order; the model is refused at
// set-up with a message naming the restriction.
TEST_F(CanonDec, ModelsWithoutAFullPairAreRefused) {
  struct Case {
    bool randreg;
    int krand;
    int k0, k1;
    std::string says;
  };
  const std::vector<Case> cases = {
      {true, 1, 1, 3, "two random effects"},
      {false, 1, 2, 3, "order"},
  };
  for (const Case& c : cases) {
    reset_state();
    options.randreg = c.randreg;
    numbers.krand = c.krand;
    numbers.mfit = 3;
    model.kkfit.alloc("kkfit", 0, 2);
    model.kkfit(0) = c.k0;
    model.kkfit(1) = c.k1;
    ::testing::internal::CaptureStdout();
    try {
      covs2canon();
      ADD_FAILURE() << "no stop";
    } catch (const Stop& s) {
      EXPECT_EQ(s.status, 1);
    }
    io::close_all_units();
    const std::string screen = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(screen.find(c.says), std::string::npos) << screen;
  }
}

// The parameter vector of a penalised run is the canonical block.
class CanonVector : public testing::CovTest {};

TEST_F(CanonVector, PenalisedRunHoldsTheCanonicalBlock) {
  set_model(1, {{1, {10}}, {1, {5}}});
  options.penalize = true;
  penalties.can_form = "LOGARITH";
  penalties.ceig_min = 1e-4;
  penalties.ceig_max = 0.9999;
  testing::RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.para_form(0), ParForm::CanonDec);
  EXPECT_EQ(estimates.para_form(1), ParForm::CanonDec);
  ASSERT_EQ(estimates.nparm, 2);
  EXPECT_NEAR(estimates.parvec(1), std::log(5.0 / 15.0), 1e-12);
  EXPECT_NEAR(std::fabs(estimates.parvec(2)), std::sqrt(15.0), 1e-12);
  EXPECT_EQ(estimates.parnames(1), "LEIG Q 1      ");
  EXPECT_EQ(estimates.parnames(2), "CTRA Q 1 1    ");
  EXPECT_EQ(estimates.ngdstrt, 0);
  EXPECT_EQ(estimates.nrdend, 2);
  // and back: the residual and the effect
  int ib = 0;
  EXPECT_NEAR(sigma_of(0, ib)[0], 10.0, 1e-10);
  EXPECT_NEAR(sigma_of(1, ib)[0], 5.0, 1e-10);
}

}  // namespace
}  // namespace zl
