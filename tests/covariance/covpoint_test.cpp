// One decoded point of the parameter vector: the matrices against the
// starting matrices they were built from, the order and extent of the
// decode (what an invalid matrix leaves alone, what each scope covers),
// and the canonical block as its later uses see it.
#include "covariance/covpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cov_fixture.h"
#include "covariance/canondec.h"
#include "covariance/repeatbound.h"
#include "covariance/variances.h"
#include "state/penalties.h"
#include "state/simulation_record.h"

namespace zl::testing {

namespace {

using V = std::vector<double>;

// Sigma (kk x kk, column-major) of matrix irand of the point.
V sigma_at(const CovPoint& pt, int irand, int kk) {
  const double* m = pt.matrix(irand);
  const ParForm f = estimates.para_form(irand);
  const bool factor = f == ParForm::Variance || f == ParForm::Cholesky;
  V s(static_cast<std::size_t>(kk) * kk);
  for (int j = 0; j < kk; ++j)
    for (int i = 0; i < kk; ++i) {
      double x = 0.0;
      if (factor)
        for (int k = 0; k < kk; ++k) x += m[i + k * pt.ld] * m[j + k * pt.ld];
      else
        x = m[i + j * pt.ld];
      s[static_cast<std::size_t>(i + j * kk)] = x;
    }
  return s;
}

// The starting matrix irand of the fixture, full (column-major).
V start_at(int irand) {
  const int kk = model.kkfit(irand);
  V s(static_cast<std::size_t>(kk) * kk, 0.0);
  for (int i = 1; i <= kk; ++i)
    for (int j = 1; j <= kk; ++j) {
      if (model.diagonal(irand) && i != j) continue;
      s[static_cast<std::size_t>((i - 1) + (j - 1) * kk)] =
          model.cov(model.diagonal(irand) ? i : ihmssf(std::min(i, j), std::max(i, j), kk), irand);
    }
  return s;
}

}  // namespace

class Point : public CovTest {
 protected:
  // Residual of two traits, an effect of order three and a diagonal one;
  // the largest order is three.
  void three_matrices(bool chol) {
    set_model(2, {{2, {40, 5, 30}}, {3, {20, 3, 1, 10, 2, 8}}, {1, {4}, true}});
    model.kovrnd.alloc("kovrnd", 1, 2, "NRM");
    if (chol) aireml();
    RunResult r = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(r.stopped) << r.screen;
  }
};

TEST_F(Point, EveryMatrixAtTheLargestOrder) {
  for (bool chol : {true, false}) {
    three_matrices(chol);
    const CovPoint pt = decode_point(estimates.parvec);
    ASSERT_EQ(pt.ld, 3);
    for (int irand = 0; irand <= 2; ++irand) {
      ASSERT_EQ(pt.state(irand), MatrixState::Valid) << irand;
      const int kk = model.kkfit(irand);
      const V s = sigma_at(pt, irand, kk), want = start_at(irand);
      for (std::size_t k = 0; k < s.size(); ++k) EXPECT_NEAR(s[k], want[k], 1e-12) << chol << " " << irand;
      // nothing outside the matrix's own order
      const double* m = pt.matrix(irand);
      for (int j = 0; j < pt.ld; ++j)
        for (int i = 0; i < pt.ld; ++i) {
          if (i >= kk || j >= kk) {
            EXPECT_EQ(m[i + j * pt.ld], 0.0);
          }
        }
    }
    // a copy of smaller order is the leading block
    V vv(4, -1.0);
    pt.copy(1, 1, 2, vv.data());
    const double* m = pt.matrix(1);
    EXPECT_EQ(vv, (V{m[0], m[1], m[3], m[4]}));
  }
}

TEST_F(Point, ScopesDecodeTheirSideOnce) {
  three_matrices(true);
  CovPoint pt = decode_point(estimates.parvec, PointScope::Residual);
  EXPECT_EQ(pt.state(0), MatrixState::Valid);
  EXPECT_EQ(pt.state(1), MatrixState::Missing);
  EXPECT_THROW(pt.matrix(1), std::logic_error);
  // a side already decoded is not decoded again: a parameter changed now
  // reaches only the side decoded after it
  const V residual(pt.matrix(0), pt.matrix(0) + 9);
  estimates.parvec(1) *= 2.0;
  estimates.parvec(estimates.nparm) *= 2.0;
  extend_point(estimates.parvec, pt, PointScope::All);
  EXPECT_EQ(V(pt.matrix(0), pt.matrix(0) + 9), residual);
  ASSERT_EQ(pt.state(2), MatrixState::Valid);
  EXPECT_NEAR(sigma_at(pt, 2, 1)[0], 16.0, 1e-12);  // the diagonal effect's variance 4, its factor doubled
}

// A matrix that is not valid ends the decode: the matrices after it are
// not decoded, and their parameters are not corrected in the vector.
TEST_F(Point, InvalidMatrixLeavesTheRestAlone) {
  set_model(1, {{1, {10}}, {1, {4}}, {1, {5}}});
  model.kovrnd.alloc("kovrnd", 1, 2, "NRM");
  aireml();
  estimates.logdiagonals.alloc("logdiag", 0, 7, 1);
  options.nologdiags = false;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(estimates.nparm, 3);
  // a sampling run with truncation refuses a log diagonal above 21, and a
  // log diagonal far below the floor is raised when decoded
  options.aisample_only = simulation.truncate = true;
  estimates.parvec(2) = 25.0;
  estimates.parvec(3) = -50.0;
  CovPoint pt = decode_point(estimates.parvec);
  EXPECT_EQ(pt.state(0), MatrixState::Valid);
  EXPECT_EQ(pt.state(1), MatrixState::Invalid);
  EXPECT_EQ(pt.state(2), MatrixState::Missing);
  EXPECT_EQ(estimates.parvec(3), -50.0);
  // an invalid residual side leaves the random effects alone altogether
  estimates.parvec(1) = 25.0;
  estimates.parvec(2) = 1.0;
  pt = decode_point(estimates.parvec, PointScope::Inverses);
  EXPECT_EQ(pt.state(0), MatrixState::Invalid);
  EXPECT_EQ(pt.state(1), MatrixState::Missing);
  EXPECT_EQ(estimates.parvec(3), -50.0);
  // the random effects alone: the floor is applied
  options.aisample_only = simulation.truncate = false;
  pt = decode_point(estimates.parvec, PointScope::Random);
  EXPECT_EQ(pt.state(2), MatrixState::Valid);
  EXPECT_GT(estimates.parvec(3), -50.0);
  EXPECT_EQ(pt.matrix(2)[0], std::exp(estimates.parvec(3)));
}

// The decode of a single matrix, as callers that keep going past an
// invalid matrix use it: an invalid matrix leaves the position where it
// was, a valid one moves it past its parameters.
TEST_F(Point, SingleMatrixKeepsItsPositionWhenInvalid) {
  set_model(1, {{1, {10}}, {1, {4}}, {1, {5}}});
  model.kovrnd.alloc("kovrnd", 1, 2, "NRM");
  aireml();
  estimates.logdiagonals.alloc("logdiag", 0, 7, 1);
  options.nologdiags = false;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  options.aisample_only = simulation.truncate = true;
  estimates.parvec(2) = 25.0;
  estimates.parvec(3) = 0.5;
  V m(1, -1.0);
  int ibegin = 1;
  EXPECT_EQ(decode_matrix(estimates.parvec, 1, ibegin, 2, m), MatrixState::Invalid);
  EXPECT_EQ(ibegin, 1);
  EXPECT_EQ(m.size(), 4U);
  ibegin = 2;
  ASSERT_EQ(decode_matrix(estimates.parvec, 2, ibegin, 2, m), MatrixState::Valid);
  EXPECT_EQ(ibegin, 3);
  EXPECT_DOUBLE_EQ(m[0], std::exp(0.5));
  EXPECT_EQ((V{m[1], m[2], m[3]}), (V{0.0, 0.0, 0.0}));
}

// A residual fixed at the identity has inverses that read nothing of the
// point: the residual side leaves its PEQ matrix out, the penalty's scope
// takes it.
TEST_F(Point, PeqMatrixBesideAnIdentityResidual) {
  set_model(1, {{1, {1}}, {1, {0.5}}});
  model.kovrnd.alloc("kovrnd", 1, 1, "PEQ");
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  numbers.mxobs(1) = 2;  // repeated records: the PEQ variance is a parameter
  estimates.nrparm1 = 1;
  estimates.nrparm = 2;
  for (bool fixed : {false, true}) {
    fixparameters.fixedrand(0) = fixed;
    model.identity(0) = fixed;
    fixparameters.fix_ivarno(0, 0) = fixed ? -1 : 0;
    CovPoint pt = decode_point(estimates.parvec, PointScope::Residual);
    EXPECT_EQ(pt.state(1), fixed ? MatrixState::Missing : MatrixState::Valid) << fixed;
    extend_point(estimates.parvec, pt, PointScope::Random);
    EXPECT_EQ(pt.state(1), fixed ? MatrixState::Missing : MatrixState::Valid) << fixed;
    extend_point(estimates.parvec, pt, PointScope::All);
    ASSERT_EQ(pt.state(1), MatrixState::Valid) << fixed;
    EXPECT_NEAR(sigma_at(pt, 1, 1)[0], 0.5, 1e-12);
  }
}

// The margins of a point to the bound of RPTCOV INDESCR, pattern by
// pattern.  With n1 and n2 records and no PEQ effect the matrix of terms
// scaled to a unit diagonal has r12 / sqrt(r11 r22 / (n1 n2)) off the
// diagonal, its least eigenvalue one less the size of that: negative
// beyond the bound.  With a PEQ matrix p the terms are r_ii / n_i + p_ii
// and r_ij + p_ij.  The point is read from a copy: the vector and the
// flags of a switch to log diagonals stay as they were.
TEST_F(Point, RepeatMarginsPerPattern) {
  for (double r12 : {5.0, -5.0, 12.0}) {
    SCOPED_TRACE(r12);
    residualvars.rpt_patterns.clear();  // 12 is no start: a point the search reads
    set_model(2, {{2, {30, r12, 20}}, {2, {20, 3, 10}}});
    model.kovrnd.alloc("kovrnd", 1, 1, "NRM");
    aireml();
    RunResult r = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(r.stopped) << r.screen;
    residualvars.repeat_resids = "INDESCR";
    residualvars.rpt_patterns = {{{3, 3}, 1, {}}, {{2, 1}, 2, {}}};
    const Arr1<double> before = estimates.parvec;
    const std::vector<double> m = repeat_margins(estimates.parvec);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NEAR(m[0], 1 - std::fabs(r12) / std::sqrt(30.0 * 20 / 9), 1e-12);
    EXPECT_NEAR(m[1], 1 - std::fabs(r12) / std::sqrt(30.0 * 20 / 2), 1e-12);
    for (int i = 1; i <= estimates.nparm; ++i) EXPECT_EQ(estimates.parvec(i), before(i));
    for (int k = 0; k <= numbers.mrand; ++k) EXPECT_EQ(estimates.change2logs(k), 0);
    const std::vector<double> one = repeat_margins(estimates.parvec, {1});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], m[1]);
  }
  residualvars.repeat_resids = "ALIGNED";
  EXPECT_TRUE(repeat_margins(estimates.parvec).empty());

  // residual 4 1 / 2, PEQ 0.5 0.3 / 0.2 and 3 + 2 records: the terms
  // 4/3 + 0.5, 1.3, 2/2 + 0.2 scaled have 1.3 / sqrt(2.2) off the diagonal
  set_model(2, {{2, {4, 1, 2}}, {2, {0.5, 0.3, 0.2}}});
  model.kovrnd.alloc("kovrnd", 1, 1, "PEQ");
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  numbers.mxobs(1) = numbers.mxobs(2) = 3;
  numbers.nq_repeats = 2;
  estimates.nrparm1 = 3;
  estimates.nrparm = 6;
  residualvars.repeat_resids = "INDESCR";
  residualvars.rpt_patterns = {{{3, 2}, 1, {}}};
  const std::vector<double> m = repeat_margins(estimates.parvec);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NEAR(m[0], 1 - 1.3 / std::sqrt(2.2), 1e-12);
}

// The first decode of a canonical block moves an eigenvalue just beyond
// its bound onto it and writes it back; the residual takes the moved
// eigenvalue, every later use the one the vector now gives.
TEST_F(Point, CanonicalBlockAsItsLaterUsesSeeIt) {
  set_model(1, {{1, {10}}, {1, {5}}});
  model.kovrnd.alloc("kovrnd", 1, 1, "NRM");
  options.penalize = true;
  penalties.can_form = "LOGARITH";
  penalties.ceig_min = 1e-4;
  penalties.ceig_max = 0.9999;
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(estimates.para_form(0), ParForm::CanonDec);
  const double t = estimates.parvec(2);
  // just below the lower bound; on the log scale the bound itself does not
  // come back exactly
  estimates.parvec(1) = std::log(0.99995e-4);
  const double later = std::exp(std::log(1e-4));
  ASSERT_NE(later, 1e-4);
  CovPoint pt;
  r = run([&] { pt = decode_point(estimates.parvec); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("override"));
  EXPECT_EQ(estimates.parvec(1), std::log(1e-4));
  ASSERT_TRUE(pt.canon.decoded);
  EXPECT_EQ(pt.canon.caneig[0], later);
  EXPECT_EQ(pt.canon.lambe[0], 1.0 - later);
  EXPECT_EQ(pt.canon.tt[0], t);
  EXPECT_EQ(penalties.caneig(1), later);
  EXPECT_EQ(pt.matrix(0)[0], t * (1.0 - 1e-4) * t);
  EXPECT_EQ(pt.matrix(1)[0], t * later * t);
}

}  // namespace zl::testing
