// Residual covariance inverses per trait combination and their derivative
// matrices.  Inverses and determinants are worked by hand; derivative
// matrices are checked against central differences of the kernel's own
// results at neighbouring points.
#include "covariance/residualvars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/canondec.h"
#include "covariance/combiresid.h"
#include "covariance/covpoint.h"
#include "covariance/inverse_fixture.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "state/likelihoods.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {
namespace {

using namespace testing_inverse;

const Vec kR = {4, 1, 1, 2};  // [[4,1],[1,2]]

// The four combinations: trait 1, trait 2, one of each, two of trait 1 and
// one of trait 2.
const std::vector<std::vector<int>> kCombos = {{1, 0}, {0, 1}, {1, 1}, {2, 1}};

RinvResult residual_inverse(int derivatives = 0) { return rinverse(decode_point(estimates.parvec, PointScope::Residual), derivatives); }

TEST(Rinverse, InversesAndDeterminantsOfEveryCombination) {
  setup_model(2, {{ParForm::Variance, 2, kR}}, kCombos);
  alloc_evaluation_arrays();
  const RinvResult st = residual_inverse();
  ASSERT_EQ(st.status, CovStatus::Ok);
  auto& rv = residualvars;
  EXPECT_NEAR(rv.eei(1, 1, 1), 0.25, 1e-14);
  EXPECT_NEAR(rv.eei(1, 1, 2), 0.5, 1e-14);
  const double want[2][2] = {{2.0 / 7, -1.0 / 7}, {-1.0 / 7, 4.0 / 7}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(rv.eei(i, j, 3), want[i - 1][j - 1], 1e-14);
  EXPECT_NEAR(rv.detres(1), std::log(4.0), 1e-14);
  EXPECT_NEAR(rv.detres(2), std::log(2.0), 1e-14);
  EXPECT_NEAR(rv.detres(3), 1.9459101, 1e-7);
  // each combination's matrix is of the order of its own records
  const int orders[] = {1, 1, 2, 3};
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(rv.eei.order(c), orders[c - 1]);
  // the components of the point
  EXPECT_NEAR(rv.varvecres(1), 4, 1e-14);
  EXPECT_NEAR(rv.varvecres(2), 1, 1e-14);
  EXPECT_NEAR(rv.varvecres(3), 2, 1e-14);
}

TEST(Rinverse, RepeatedRecordOptionsChangeTheDeterminant) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"XXXXXXX", 3.1780538}, {"ALIGNED", 3.3322045}, {"ZEROALL", std::log(32.0)}};
  for (const auto& [opt, det] : cases) {
    setup_model(2, {{ParForm::Variance, 2, kR}}, kCombos);
    alloc_evaluation_arrays();
    residualvars.repeat_resids = opt;
    ASSERT_EQ(residual_inverse().status, CovStatus::Ok);
    EXPECT_NEAR(residualvars.detres(4), det, 1e-7) << opt;
  }
}

TEST(Rinverse, RankDeficientCombinationIsReportedNotStopped) {
  setup_model(2, {{ParForm::Variance, 2, {1, 1, 1, 2}}}, kCombos);
  alloc_evaluation_arrays();
  const RinvResult st = residual_inverse();
  ASSERT_EQ(st.status, CovStatus::RankDeficient);
  EXPECT_TRUE(st.invalid());
  EXPECT_EQ(st.icombi, 4);
  EXPECT_EQ(st.nobs, 3);
  EXPECT_EQ(st.nrank, 2);
  ::testing::internal::CaptureStdout();
  write_rinverse(st);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("***** ERROR : Residual covariance matrix not of full rank"), std::string::npos);
  EXPECT_NE(out.find("      Dimension   = 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      Rank        = 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      Combination = 2 1\n"), std::string::npos) << out;
}

// The likelihood evaluation shows such a point's block at the first of a
// run only, with a line that says so; a search meets it as often as its
// steps go too far (once a block per evaluation, millions of times).
// With -d every time.
TEST(Rinverse, RankDeficientPointShownOnceByTheEvaluation) {
  setup_model(2, {{ParForm::Variance, 2, {1, 1, 1, 2}}}, kCombos);
  alloc_evaluation_arrays();
  const RinvResult st = residual_inverse();
  ASSERT_EQ(st.status, CovStatus::RankDeficient);
  likelihoods.nrankdef = 0;
  options.details = false;
  const std::string block = "***** ERROR : Residual covariance matrix not of full rank";
  for (int k = 1; k <= 3; ++k) {
    ::testing::internal::CaptureStdout();
    like_detail::show_invalid_residual(st);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (k == 1) {
      EXPECT_NE(out.find(block), std::string::npos) << out;
      EXPECT_NE(out.find("later ones are not shown"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "") << k;
    }
  }
  EXPECT_EQ(likelihoods.nrankdef, 3);
  options.details = true;
  ::testing::internal::CaptureStdout();
  like_detail::show_invalid_residual(st);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(block), std::string::npos);
  options.details = false;
}

// Sound form: a negative pivot makes the point invalid without a message.
TEST(Rinverse, IndefiniteResidualMatrixIsAnInvalidPoint) {
  setup_model(2, {{ParForm::Original, 2, {1, 0, 0, -1}, true}}, {{1, 1}});
  alloc_evaluation_arrays();
  ::testing::internal::CaptureStdout();
  const RinvResult st = residual_inverse(1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(st.status, CovStatus::Invalid);
  EXPECT_EQ(out, "");
}

// Sound form: the identity shortcut needs every component fixed.
TEST(Rinverse, PartlyFixedDiagonalResidualFollowsItsFreeVariance) {
  setup_model(2, {{ParForm::Variance, 2, {1, 0, 0, 1}, true}}, kCombos);
  alloc_evaluation_arrays();
  fixparameters.fixedrand(0) = 1;
  fixparameters.fix_ivarno(0, 0) = 1;  // one variance fixed
  fixparameters.fix_ivarno(1, 0) = 1;
  ASSERT_EQ(residual_inverse().status, CovStatus::Ok);
  EXPECT_EQ(model.identity(0), 1);  // the point is the identity
  estimates.parvec(2) = std::sqrt(3.0);
  ASSERT_EQ(residual_inverse().status, CovStatus::Ok);
  EXPECT_NEAR(residualvars.eei(1, 1, 2), 1.0 / 3, 1e-14);
  EXPECT_NEAR(residualvars.detres(2), std::log(3.0), 1e-14);
  EXPECT_NEAR(residualvars.varvecres(2), 3.0, 1e-14);

  // wholly fixed at the identity: no matrix is formed from the parameters
  fixparameters.fix_ivarno(0, 0) = -99;
  estimates.parvec(2) = std::nan("");
  ASSERT_EQ(residual_inverse().status, CovStatus::Ok);
  for (int c = 1; c <= 4; ++c) {
    EXPECT_EQ(residualvars.detres(c), 0.0);
    for (int i = 1; i <= residualvars.eei.order(c); ++i) EXPECT_EQ(residualvars.eei(i, i, c), 1.0);
  }
  EXPECT_EQ(residualvars.varvecres(2), 1.0);
}

TEST(Rinverse, UnknownAnalysisTypeStops) {
  setup_model(2, {{ParForm::Variance, 2, kR}}, kCombos);
  alloc_evaluation_arrays();
  model.anal_type = 5;
  expect_stop([] { residual_inverse(); }, "rinverse");
}

// ---- derivative matrices ------------------------------------------------------

// Residual matrix and inverse of every combination at the point parvec:
// R from the record-level rule (get_sigres), R^-1 and log|R| as rinverse
// formed them, all full, of the combination's order.
struct Point {
  Vec sige, sigr;
  std::vector<Vec> r, eei;
  std::vector<double> det;
};

int order_of(int c) { return residualvars.eei.order(c); }

Point point_at(const Arr1<double>& p) {
  Arr1<double> x = p;
  EXPECT_EQ(rinverse(decode_point(x, PointScope::Residual), 0).status, CovStatus::Ok);
  Point pt;
  const int kk = model.kkfit(0), nq = numbers.nq;
  for (int j = 1; j <= kk; ++j)
    for (int i = 1; i <= kk; ++i) {
      pt.sige.push_back(residualvars.sige(i, j));
      pt.sigr.push_back(residualvars.sigr(i, j));
    }
  for (int c = 1; c <= combinations.ncombi; ++c) {
    const int n = order_of(c);
    Vec e, r;
    std::vector<double> half(static_cast<std::size_t>(n) * (n + 1) / 2);
    get_sigres(n, n, nq, kk, combinations.nqcombi.ptr(1, c), residualvars.sige.data(), residualvars.sigr.data(),
               half.data());
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        e.push_back(residualvars.eei(i, j, c));
        r.push_back(half[static_cast<std::size_t>(ihmssf(i, j, n) - 1)]);
      }
    pt.eei.push_back(e);
    pt.r.push_back(r);
    pt.det.push_back(residualvars.detres(c));
  }
  return pt;
}

// Every product the record passes take from a combination's units, at the
// point parvec with derivatives, against central differences of R, R^-1
// and log|R| at neighbouring points: -R^-1 dR R^-1 (combination_rdr),
// dR x, tr(S (-R^-1 dR R^-1)), tr(R^-1 dR_i R^-1 dR_j) and tr(R^-1 dR).
void check_derivatives(const std::string& what, const Vec& sigma, const Vec& peq = {}) {
  alloc_evaluation_arrays();
  const Arr1<double> start = estimates.parvec;
  ASSERT_EQ(residual_inverse(1).status, CovStatus::Ok) << what;
  const int kk = model.kkfit(0), nc = combinations.ncombi, np = estimates.nrdend;
  auto& rv = residualvars;

  // the products of the point, before the neighbours overwrite it
  const auto rd0 = rv.rd0;
  const auto trres1 = rv.trres1;
  const auto llrdr = rv.llrdr;
  std::vector<std::vector<Vec>> rdr(nc), drx(nc);
  std::vector<Vec> rinv(nc), s(nc), x(nc), tt(nc);
  std::vector<std::vector<double>> str(nc);
  for (int c = 1; c <= nc; ++c) {
    const int n = order_of(c);
    const auto k = static_cast<std::size_t>(c - 1);
    rinv[k].assign(static_cast<std::size_t>(n) * n, 0.0);
    combination_rinv(rv, c, n, rinv[k].data(), n);
    for (int i = 1; i <= n; ++i) {
      x[k].push_back(std::sin(1.0 + i));
      for (int j = 1; j <= n; ++j) s[k].push_back(1.0 / (i + j) + (i == j));
    }
    combination_dr_traces(rv, c, np, tt[k]);
    for (int p = 1; p <= np; ++p) {
      Vec m(static_cast<std::size_t>(n) * n), y(static_cast<std::size_t>(n));
      combination_rdr(rv, c, p, m.data(), n);
      combination_dr_times(rv, c, p, x[k].data(), y.data());
      rdr[k].push_back(m);
      drx[k].push_back(y);
      str[k].push_back(combination_rdr_trace(rv, c, p, s[k].data(), n));
    }
  }

  // the neighbours
  const double h = 1e-6;
  std::vector<std::vector<Vec>> dr(nc);
  for (int p = 1; p <= np; ++p) {
    // a PEQ matrix's parameters follow the residual matrix's
    const int nres = estimates.nrparm1;
    const auto [xa, xb] = p <= nres || peq.empty() ? neighbours(0, 0, p, h, sigma) : neighbours(1, nres, p, h, peq);
    const Point a = point_at(xa), b = point_at(xb);
    for (int j = 1; j <= kk; ++j)
      for (int i = 1; i <= kk; ++i) {
        const std::size_t k = static_cast<std::size_t>((i - 1) + (j - 1) * kk);
        const double fd = p <= nres || peq.empty() ? (a.sige[k] - b.sige[k]) / (2 * h) : (a.sigr[k] - b.sigr[k]) / (2 * h);
        EXPECT_NEAR(rd0(i, j, p), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << what << " rd0 p " << p;
      }
    for (int c = 1; c <= nc; ++c) {
      const auto ck = static_cast<std::size_t>(c - 1);
      const int n = order_of(c);
      Vec d(static_cast<std::size_t>(n) * n);
      double st = 0.0;
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          const std::size_t k = static_cast<std::size_t>(i + j * n);
          const double fd = (a.eei[ck][k] - b.eei[ck][k]) / (2 * h);
          EXPECT_NEAR(rdr[ck][static_cast<std::size_t>(p - 1)][k], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
              << what << " rdr p " << p << " c " << c;
          st += s[ck][k] * fd;
          d[k] = (a.r[ck][k] - b.r[ck][k]) / (2 * h);
        }
      EXPECT_NEAR(str[ck][static_cast<std::size_t>(p - 1)], st, 1e-6 * std::max(1.0, std::fabs(st))) << what;
      for (int i = 0; i < n; ++i) {
        double y = 0.0;
        for (int j = 0; j < n; ++j) y += d[static_cast<std::size_t>(i + j * n)] * x[ck][static_cast<std::size_t>(j)];
        EXPECT_NEAR(drx[ck][static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(i)], y, 1e-6 * std::max(1.0, std::fabs(y)))
            << what << " dR x p " << p << " c " << c;
      }
      const double fdet = (a.det[ck] - b.det[ck]) / (2 * h);
      EXPECT_NEAR(trres1(p, c), fdet, 1e-6 * std::max(1.0, std::fabs(fdet))) << what << " trres1 p " << p;
      if (!llrdr(c, p)) {
        EXPECT_EQ(trres1(p, c), 0.0);
      }
      dr[ck].push_back(d);
    }
  }

  // tr(R^-1 dR_i R^-1 dR_j) from the differences of R
  for (int c = 1; c <= nc; ++c) {
    const auto ck = static_cast<std::size_t>(c - 1);
    const int n = order_of(c);
    std::vector<Vec> g;  // R^-1 dR_p
    for (int p = 1; p <= np; ++p) {
      Vec m(static_cast<std::size_t>(n) * n, 0.0);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          for (int l = 0; l < n; ++l)
            m[static_cast<std::size_t>(i + j * n)] +=
                rinv[ck][static_cast<std::size_t>(i + l * n)] * dr[ck][static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(l + j * n)];
      g.push_back(m);
    }
    for (int i = 1; i <= np; ++i)
      for (int j = 1; j <= np; ++j) {
        double t = 0.0;
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b)
            t += g[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(a + b * n)] *
                 g[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(b + a * n)];
        EXPECT_NEAR(tt[ck][static_cast<std::size_t>((i - 1) + (j - 1) * np)], t, 1e-6 * std::max(1.0, std::fabs(t)))
            << what << " traces " << i << " " << j << " c " << c;
      }
  }
  estimates.parvec = start;
}

TEST(Rinverse, DerivativeMatricesMatchCentralDifferences) {
  const std::vector<std::vector<int>> combos = {{1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}};
  const Vec s3 = {4, 1, 0.5, 1, 3, -0.7, 0.5, -0.7, 2};
  struct Case {
    ParForm form;
    bool logs;
  };
  for (const Case& c : std::vector<Case>{{ParForm::Variance, false}, {ParForm::Variance, true}, {ParForm::Original, false},
                                         {ParForm::Cholesky, false}, {ParForm::Cholesky, true}}) {
    setup_model(3, {{c.form, 3, s3, false, c.logs}}, combos);
    check_derivatives(par_form_name(c.form) + std::string(c.logs ? " logs" : ""), s3);
  }
  // a diagonal residual: one unit derivative per trait
  setup_model(3, {{ParForm::Variance, 3, {4, 0, 0, 0, 3, 0, 0, 0, 2}, true}}, combos);
  check_derivatives("diagonal", {4, 0, 0, 0, 3, 0, 0, 0, 2});
  EXPECT_EQ(residualvars.rd0(2, 2, 2), 1.0);
  // a combination of trait 1 alone does not depend on the other variances
  EXPECT_FALSE(residualvars.llrdr(1, 2));
  EXPECT_TRUE(residualvars.llrdr(1, 1));
}

// Repeated records: every option for the residuals of records of
// different traits, and a PEQ effect beside the residual, in combinations
// of several records of a trait.
TEST(Rinverse, RepeatedRecordDerivativesMatchCentralDifferences) {
  const std::vector<std::vector<int>> combos = {{2, 1, 0}, {1, 2, 2}, {3, 0, 1}, {0, 2, 0}, {1, 1, 1}};
  const Vec s3 = {4, 1, 0.5, 1, 3, -0.7, 0.5, -0.7, 2};
  for (const char* opt : {"XXXXXXX", "INDESCR", "ALIGNED", "ZEROALL"})
    for (const ParForm form : {ParForm::Variance, ParForm::Cholesky}) {
      setup_model(3, {{form, 3, s3}}, combos);
      residualvars.repeat_resids = opt;
      check_derivatives(std::string(opt) + " " + par_form_name(form), s3);
    }
  // combinations of many records, inverted by their structure: residual
  // covariances within the bound of INDESCR for 9 and 8 records
  const std::vector<std::vector<int>> many = {{9, 8, 3}, {1, 16, 2}, {2, 1, 0}};
  const Vec small3 = {4, 0.05, 0.02, 0.05, 3, -0.03, 0.02, -0.03, 2};
  for (const char* opt : {"XXXXXXX", "INDESCR", "ALIGNED", "ZEROALL"})
    for (const ParForm form : {ParForm::Variance, ParForm::Cholesky}) {
      setup_model(3, {{form, 3, small3}}, many);
      residualvars.repeat_resids = opt;
      check_derivatives(std::string("many records ") + opt + " " + par_form_name(form), small3);
    }
  // the PEQ matrix's units: all pairs of records of a trait, and of two
  // traits but under the default option and ZEROALL; the combinations of
  // many records by their structure
  const Vec peq = {1, 0.3, 0.3, 1.5};
  const Vec small2 = {4, 0.05, 0.05, 2};
  for (const char* opt : {"XXXXXXX", "INDESCR", "ALIGNED", "ZEROALL"})
    for (const bool large : {false, true}) {
      setup_model(2, {{ParForm::Original, 2, large ? small2 : kR}, {ParForm::Original, 2, peq}},
                  large ? std::vector<std::vector<int>>{{12, 9}, {3, 14}, {2, 1}}
                        : std::vector<std::vector<int>>{{2, 1}, {1, 3}, {2, 0}, {1, 1}});
      model.kovrnd(1) = "PEQ";
      model.kqrun.alloc("kqrun", 1, 4, 0, 1);
      model.kqrun(1, 1) = 1;
      model.kqrun(2, 1) = 2;
      residualvars.peq_model = true;
      residualvars.krndpeq = 1;
      residualvars.repeat_resids = opt;
      numbers.nq_repeats = 2;
      estimates.nrderivs = estimates.nrdend = estimates.nparm;
      estimates.ngdstrt = estimates.ngdend = estimates.nparm;
      estimates.nrparm = estimates.nparm;
      check_derivatives(std::string("PEQ ") + opt + (large ? " many records" : ""), large ? small2 : kR, peq);
    }
}

TEST(Rinverse, CanonicalResidualDerivativesMatchCentralDifferences) {
  for (const std::string cf : {"ORIGINAL", "LOGARITH", "LOGISTIC"}) {
    setup_model(2, {{ParForm::CanonDec, 2, kR}, {ParForm::CanonDec, 2, {1, 0.2, 0.2, 1.5}}}, {{1, 0}, {1, 1}});
    penalties.can_form = cf;
    penalties.ceig_min = 1e-4;
    penalties.ceig_max = 0.9999;
    estimates.nrderivs = estimates.nrdend = estimates.nparm;
    estimates.ngdstrt = 0;
    estimates.npreres = 0;
    model.cov.alloc("cov", 1, 3, 0, 1);
    const double e[] = {4, 1, 2}, g[] = {1, 0.2, 1.5};
    for (int k = 1; k <= 3; ++k) model.cov(k, 0) = e[k - 1], model.cov(k, 1) = g[k - 1];
    estimates.parnames.alloc("parnames", 1, estimates.nparm);
    covs2canon();
    check_derivatives("CanonDec " + cf, kR);
  }
}

// Sound form: derivatives are not formed for an invalid point.
TEST(Rinverse, NoDerivativesForAnInvalidPoint) {
  setup_model(2, {{ParForm::Original, 2, {1, 0, 0, -1}, true}}, {{1, 1}});
  alloc_evaluation_arrays();
  residualvars.rd0.fill(7.0);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(residual_inverse(1).invalid());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(residualvars.rd0(1, 1, 1), 7.0);
}

// ---- random regression and the PEQ effect --------------------------------------

// Two traits, two residual steps in the "Cholesky" form, and a PEQ effect
// on which only trait 1 has repeated records: its parameters are the
// factor elements (1,1) and (2,1).
void random_regression_with_peq() {
  setup_model(2, {{ParForm::Cholesky, 2, {4, 1, 1, 2}}, {ParForm::Cholesky, 2, {1, 0.5, 0.5, 1}}});
  model.anal_type = 3;
  model.rr_resteps = 2;
  model.kovrnd(1) = "PEQ";
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  numbers.mxobs(1) = 2;
  numbers.nq_repeats = 1;
  auto& es = estimates;
  es.index.alloc("index", 1, 4, 0, 1);
  for (int r = 1; r <= 4; ++r) es.index(r, 0) = (r - 1) % 2 + 1;
  es.index(1, 1) = 1;
  es.index(2, 1) = 2;
  // step 1: [[4,1],[1,2]], step 2: [[9,3],[3,5]]; PEQ factor column (1, 0.5)
  const double par[] = {2, 0.5, std::sqrt(1.75), 3, 1, 2, 1, 0.5};
  es.nparm = 8;
  es.nrparm1 = 6;
  es.nrparm = 8;
  es.nrderivs = es.nrdend = 3;
  es.parvec.alloc("parvec", 1, 8);
  es.parlogs.alloc("parlogs", 1, 8);
  for (int p = 1; p <= 8; ++p) es.parvec(p) = par[p - 1];
  residualvars.varvecres.alloc("varvecr", 1, 8, -5.0);
  residualvars.eevec.alloc("eevec", 1, 3, 1, 2);
  residualvars.qqemat.alloc("qqemat", {1, 2, 1, 2, 1, 3, 1, 2});
}

TEST(Rinverse, RandomRegressionStepsAndThePeqComponents) {
  random_regression_with_peq();
  ASSERT_EQ(residual_inverse(1).status, CovStatus::Ok);
  auto& rv = residualvars;
  const double want[] = {4, 1, 2, 9, 3, 5};
  for (int k = 1; k <= 6; ++k) EXPECT_NEAR(rv.varvecres(k), want[k - 1], 1e-12) << k;
  EXPECT_NEAR(rv.eevec(2, 2), 3, 1e-12);
  EXPECT_NEAR(rv.sige(1, 1), 9, 1e-12);  // the last step
  // the PEQ components that are parameters, and nothing beyond them
  EXPECT_NEAR(rv.sigr(1, 1), 1, 1e-12);
  EXPECT_NEAR(rv.sigr(1, 2), 0.5, 1e-12);
  EXPECT_NEAR(rv.varvecres(7), 1, 1e-12);
  EXPECT_NEAR(rv.varvecres(8), 0.5, 1e-12);
}

// Under RRCRPT0 the point is refused where the records of an animal at
// one value of the control variable have a residual matrix that is none:
// 3 records of trait 1 and 2 of trait 2 need r12^2 < r11 r22 / 6, which
// step 1 keeps (1 < 4 * 2 / 6) and step 2 does not (9 > 9 * 5 / 6).
TEST(Rinverse, RandomRegressionRecordsAtOneValueInTheirClass) {
  for (int cls : {1, 2}) {
    random_regression_with_peq();
    residualvars.rr_levels = {{{3, 2}, 31, 120, cls}};
    EXPECT_EQ(residual_inverse(1).status, cls == 1 ? CovStatus::Ok : CovStatus::Invalid) << cls;
  }
}

TEST(Rinverse, RandomRegressionStepDerivativesMatchCentralDifferences) {
  for (bool logs : {false, true}) {
    random_regression_with_peq();
    estimates.logdiagonals(0) = logs;
    if (logs)
      for (int p : {1, 3, 4, 6}) estimates.parvec(p) = std::log(estimates.parvec(p));
    ASSERT_EQ(residual_inverse(1).status, CovStatus::Ok);
    const auto qq = residualvars.qqemat;
    const Arr1<double> start = estimates.parvec;
    const double h = 1e-6;
    for (int step = 1; step <= 2; ++step)
      for (int k = 1; k <= 3; ++k) {
        Arr1<double> a = start, b = start;
        a((step - 1) * 3 + k) += h;
        b((step - 1) * 3 + k) -= h;
        estimates.parvec = a;
        residual_inverse(0);
        const Arr2<double> ea = residualvars.eevec;
        estimates.parvec = b;
        residual_inverse(0);
        const Arr2<double> eb = residualvars.eevec;
        int ij = 0;
        for (int i = 1; i <= 2; ++i)
          for (int j = i; j <= 2; ++j) {
            ++ij;
            const double fd = (ea(ij, step) - eb(ij, step)) / (2 * h);
            EXPECT_NEAR(qq(i, j, k, step), fd, 1e-6 * std::max(1.0, std::fabs(fd)))
                << "logs " << logs << " step " << step << " parameter " << k;
            EXPECT_EQ(qq(i, j, k, step), qq(j, i, k, step));
          }
      }
    estimates.parvec = start;
  }
}

// A multivariate model with a PEQ effect: traits without repeated records
// get no PEQ variance; the PEQ parameters follow the residual's in the
// derivative matrices.
TEST(Rinverse, PeqEffectInMultivariateAnalyses) {
  const Vec peq = {1, 0.5, 0.5, 2};
  setup_model(2, {{ParForm::Variance, 2, kR}, {ParForm::Variance, 2, peq}}, {{2, 1}, {1, 1}});
  model.kovrnd(1) = "PEQ";
  model.kqrun.alloc("kqrun", 1, 4, 0, 1);
  model.kqrun(1, 1) = 1;
  model.kqrun(2, 1) = 2;
  residualvars.peq_model = true;
  residualvars.krndpeq = 1;
  residualvars.repeat_resids = "INDESCR";
  numbers.nq_repeats = 1;
  // the PEQ parameters: factor column 1 only
  estimates.nparm = estimates.nrparm = 5;
  estimates.nrderivs = estimates.nrdend = 5;
  estimates.ngdstrt = estimates.ngdend = 5;
  alloc_evaluation_arrays();
  ASSERT_EQ(residual_inverse(1).status, CovStatus::Ok);
  auto& rv = residualvars;
  EXPECT_NEAR(rv.sigr(1, 1), 1, 1e-12);
  EXPECT_NEAR(rv.sigr(1, 2), 0.5, 1e-12);
  EXPECT_EQ(rv.sigr(2, 2), 0.0);
  EXPECT_NEAR(rv.varvecres(4), 1, 1e-12);
  EXPECT_NEAR(rv.varvecres(5), 0.5, 1e-12);
  // records t1, t1, t2 under "INDESCR": [[5, 1, 1.5], [1, 5, 1.5], [1.5, 1.5, 2]]
  const double det = 5 * (10 - 2.25) - 1 * (2 - 2.25) + 1.5 * (1.5 - 7.5);
  EXPECT_NEAR(rv.detres(1), std::log(det), 1e-12);
  // derivative of the PEQ variance: ones on the trait-1 block
  EXPECT_EQ(rv.rd0(1, 1, 4), 1.0);
  EXPECT_EQ(rv.rd0(1, 2, 5), 1.0);
  EXPECT_EQ(rv.rd0(2, 2, 5), 0.0);
  EXPECT_TRUE(rv.llrdr(1, 4));
  // d(R^-1) = -R^-1 dR R^-1 with dR the record-level ones of the PEQ variance
  const double dr[3][3] = {{1, 1, 0}, {1, 1, 0}, {0, 0, 0}};
  Vec rdr(9);
  combination_rdr(rv, 1, 4, rdr.data(), 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double s = 0;
      for (int a = 1; a <= 3; ++a)
        for (int b = 1; b <= 3; ++b) s += rv.eei(i, a, 1) * dr[a - 1][b - 1] * rv.eei(b, j, 1);
      EXPECT_NEAR(rdr[static_cast<std::size_t>((i - 1) + (j - 1) * 3)], -s, 1e-12);
    }
}

TEST(Rinverse, PenaltyProductsOfTheResidualMatrix) {
  const Vec s3 = {4, 1, 0.5, 1, 3, -0.7, 0.5, -0.7, 2};
  for (const ParForm form : {ParForm::Variance, ParForm::Original, ParForm::Cholesky}) {
    setup_model(3, {{form, 3, s3}}, {{1, 1, 1}});
    options.penalize = true;
    alloc_evaluation_arrays();
    ASSERT_EQ(residual_inverse(1).status, CovStatus::Ok);
    Vec sinv = s3;
    double det = 0;
    int rank = 0;
    fdxjxhf(sinv.data(), det, 1e-12, rank, 3, 3, false);
    for (int p = 1; p <= 6; ++p)
      for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i) {
          double want = 0;
          for (int m = 1; m <= 3; ++m) want += sinv[(i - 1) + (m - 1) * 3] * residualvars.rd0(m, j, p);
          EXPECT_NEAR(penalties.td00(i, j, p), want, 1e-9) << par_form_name(form) << " " << p;
        }
  }
}

// Residual matrices that depend on the time of each record are inverted by
// the assembly: only the trait-level derivatives are formed here.
TEST(Rinverse, TimeDependentResidualsLeaveTheCombinationsAlone) {
  setup_model(2, {{ParForm::Variance, 2, kR}}, kCombos);
  options.carry_tvar = true;
  alloc_evaluation_arrays();
  residualvars.eei.fill(7.0);
  residualvars.detres.fill(7.0);
  ASSERT_EQ(residual_inverse(1).status, CovStatus::Ok);
  EXPECT_EQ(residualvars.eei(1, 1, 1), 7.0);
  EXPECT_EQ(residualvars.detres(4), 7.0);
  EXPECT_EQ(residualvars.rd0(1, 2, 2), 1.0);
  EXPECT_TRUE(residualvars.rdunits.empty());  // no products of combinations
  EXPECT_EQ(residualvars.rdr.size(), 0);
}

}  // namespace
}  // namespace zl
