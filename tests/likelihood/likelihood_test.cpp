// The likelihood evaluation on the six-animal model: -2 log L against a
// dense computation of ln|V| + ln|X'V^-1 X| + y'Py with V = sa A + se I,
// and the bookkeeping (cache, reuse of the factorisation, the flags -1 and
// -2, the best point, invalid points); the cache pieces on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "../mmm/mmm_fixture.h"
#include "covariance/covpoint.h"
#include "likelihood/likelihood.h"
#include "mmm/factmmm.h"
#include "mmm/setups.h"
#include "state/likelihoods.h"
#include "state/orders.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl::testing {

namespace {

using MatRows = std::vector<std::vector<double>>;

// -2 log L (no 2 pi) of the six animals by dense algebra, apart from the
// program: V = sa A + se I, X the two sex columns.
double dense_m2logl(double sa, double se) {
  const int sex[7] = {0, 1, 2, 1, 2, 1, 2};
  const double y[7] = {0, 10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
  MatRows a = nrm_dense(), v(7, std::vector<double>(7, 0.0));
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) v[i][j] = sa * a[i][j] + (i == j ? se : 0.0);
  double ldv = 0.0;
  MatRows vi = invert(v, 6, &ldv);
  // X'V^-1 X (2 x 2), X'V^-1 y, y'V^-1 y
  double xvx[3][3] = {}, xvy[3] = {}, yvy = 0.0;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) {
      xvx[sex[i]][sex[j]] += vi[i][j];
      xvy[sex[i]] += vi[i][j] * y[j];
      yvy += y[i] * vi[i][j] * y[j];
    }
  const double det = xvx[1][1] * xvx[2][2] - xvx[1][2] * xvx[2][1];
  const double b1 = (xvx[2][2] * xvy[1] - xvx[1][2] * xvy[2]) / det;
  const double b2 = (xvx[1][1] * xvy[2] - xvx[2][1] * xvy[1]) / det;
  const double ypy = yvy - b1 * xvy[1] - b2 * xvy[2];
  return ldv + std::log(det) + ypy;
}

}  // namespace

class LogLike : public MmmTest {
 protected:
  // Set-up stages on the derivative-free route (parameters are the
  // Cholesky factors: residual first, then the animal), the full pattern
  // on the column route and the work arrays.
  void ready(const std::set<std::pair<int, int>>& holes = {}) {
    options.emalgorithm = false;
    options.pxem = false;
    Outcome o = setup();
    ASSERT_FALSE(o.stopped) << o.screen;
    ASSERT_EQ(estimates.nparm, 2);
    ASSERT_EQ(estimates.para_form(0), ParForm::Variance);
    if (holes.empty()) {
      full_pattern();
    } else {
      // the set-up's own ordering, so that a re-ordering has what it needs;
      // then a pattern with holes in that order
      Outcome e = capture([] { order_equations(); });
      ASSERT_FALSE(e.stopped) << e.screen;
      pattern_without(holes);
    }
    options.supernode = false;
    Outcome s = capture([] {
      setup4like();
      setup4mmm();
    });
    ASSERT_FALSE(s.stopped) << s.screen;
  }
  // Evaluates (sa, se) in mode d; the value comes back in fv.
  static Outcome eval(double sa, double se, LoglikeMode d, double& fv, double& xl) {
    estimates.parvec(1) = std::sqrt(se);
    estimates.parvec(2) = std::sqrt(sa);
    return capture([&] { loglike(estimates.parvec, 2, fv, xl, d); });
  }
  struct Counts {
    int ncall, nreuse, nfactor, nlogl;
    bool operator==(const Counts& o) const {
      return ncall == o.ncall && nreuse == o.nreuse && nfactor == o.nfactor && nlogl == o.nlogl;
    }
  };
  static Counts counts() {
    const auto& l = likelihoods;
    return {l.ncall, l.nreuse, l.nfactor, l.nlogl};
  }
};

// The value agrees with the dense computation at several points, on a
// fresh factorisation each time, and xlike is -fvalue/2.
TEST_F(LogLike, AgreesWithTheDenseLikelihood) {
  ready();
  struct Pt {
    double sa, se;
  };
  for (Pt p : {Pt{1.0, 2.0}, Pt{0.5, 3.0}, Pt{2.5, 0.7}, Pt{0.01, 1.0}}) {
    double fv = 0.0, xl = 0.0;
    Outcome o = eval(p.sa, p.se, LoglikeMode::Derivatives, fv, xl);
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_NEAR(fv, dense_m2logl(p.sa, p.se), 1e-9) << p.sa << " " << p.se;
    EXPECT_DOUBLE_EQ(xl, -0.5 * fv);
  }
  // the figure at the starting point, with ln|A| = ln(45/512)
  double fv = 0.0, xl = 0.0;
  eval(1.0, 2.0, LoglikeMode::Plain, fv, xl);
  EXPECT_NEAR(xl, -3.201480, 1e-6);
  EXPECT_NEAR(randomvars.detl(1), std::log(45.0 / 512.0), 1e-12);
  EXPECT_EQ(likelihoods.nfactor, 4);  // the last call came from the cache
}

// Cache, reuse, the flags -1 and -2, and the best point.
TEST_F(LogLike, BookkeepingOfTheEvaluations) {
  ready();
  std::filesystem::remove("BestPoint");
  double fv = 0.0, xl = 0.0, f1 = 0.0, x1 = 0.0;

  // first evaluation: factorised, cached, the new best point with its
  // file; the developer's line in "logL.dat" (I5, F22.6, I6)
  std::filesystem::remove("logL.dat");
  options.voran = true;
  ASSERT_FALSE(eval(1.0, 2.0, LoglikeMode::Plain, f1, x1).stopped);
  options.voran = false;
  EXPECT_EQ(testing_files::slurp("logL.dat").substr(0, 27), "    1             -3.201480");
  EXPECT_TRUE((counts() == Counts{1, 0, 1, 1}));
  EXPECT_TRUE(runresults.improved);
  EXPECT_EQ(estimates.xbest, x1);
  EXPECT_TRUE(std::filesystem::exists("BestPoint"));
  const double sol3 = solutions.solsave(3);
  EXPECT_NE(sol3, 0.0);

  // the same again with 0: from the cache, nothing counted
  options.verbose = true;
  Outcome o = eval(1.0, 2.0, LoglikeMode::Plain, fv, xl);
  options.verbose = false;
  EXPECT_EQ(fv, f1);
  EXPECT_TRUE(o.shows("logl found")) << o.screen;
  EXPECT_TRUE((counts() == Counts{1, 0, 1, 1}));
  EXPECT_FALSE(runresults.improved);

  // with 1: no look-up, the factorisation is reused; the equal value is
  // not cached twice and not a new best
  eval(1.0, 2.0, LoglikeMode::Derivatives, fv, xl);
  EXPECT_EQ(fv, f1);
  EXPECT_TRUE((counts() == Counts{1, 1, 1, 1}));
  EXPECT_FALSE(runresults.improved);

  // -1 at the point held: its value from the factor held, nothing
  // evaluated or counted (-1e36 is left for a point refused, which EM
  // rounds must tell from one held)
  eval(1.0, 2.0, LoglikeMode::Refresh, fv, xl);
  EXPECT_EQ(fv, f1);
  EXPECT_EQ(xl, -0.5 * f1);
  EXPECT_TRUE((counts() == Counts{1, 1, 1, 1}));

  // a move by the rounding tolerance reuses, a larger one factorises (the
  // operational zero is no such tolerance)
  estimates.parvec(1) = std::sqrt(2.0);
  estimates.parvec(2) = 1.0 + 0.5 * kSamePoint;
  capture([&] { loglike(estimates.parvec, 2, fv, xl, LoglikeMode::Plain); });
  EXPECT_EQ(likelihoods.nreuse, 2);
  EXPECT_EQ(likelihoods.nfactor, 1);
  estimates.parvec(2) = 1.0 + numbers.zero;
  capture([&] { loglike(estimates.parvec, 2, fv, xl, LoglikeMode::Plain); });
  EXPECT_EQ(likelihoods.nfactor, 2);
  EXPECT_EQ(likelihoods.ncall, 2);

  // -2: the right value, then no terms and no point held; no bookkeeping
  const Counts before = counts();
  const double best = estimates.xbest;
  ASSERT_FALSE(eval(0.8, 1.2, LoglikeMode::ValueOnly, fv, xl).stopped);
  EXPECT_NEAR(fv, dense_m2logl(0.8, 1.2), 1e-9);
  ASSERT_GT(xl, best);  // better than the best, yet not recorded
  EXPECT_EQ(estimates.xbest, best);
  EXPECT_EQ(held_factor().logdet(), 0.0);
  EXPECT_EQ(held_factor().ypy(), 0.0);
  EXPECT_EQ(residualvars.detres(1), 0.0);
  EXPECT_EQ(randomvars.detran(1), 0.0);
  EXPECT_EQ(likelihoods.current(1), 0.0);
  EXPECT_EQ(likelihoods.current(2), 0.0);
  EXPECT_EQ(likelihoods.ncall, before.ncall);
  EXPECT_EQ(likelihoods.nlogl, before.nlogl);
  EXPECT_EQ(likelihoods.nfactor, before.nfactor + 1);
  // ... so the next evaluation of that point factorises again
  const double f2 = fv;
  eval(0.8, 1.2, LoglikeMode::Derivatives, fv, xl);
  EXPECT_EQ(likelihoods.nfactor, before.nfactor + 2);
  EXPECT_NEAR(fv, f2, 1e-12);
  EXPECT_TRUE(runresults.improved);
  EXPECT_NE(solutions.solsave(3), sol3);

  // strictly better only: a point as good as the best is not taken
  const double x2 = xl;
  eval(0.9, 1.1, LoglikeMode::ValueOnly, fv, xl);
  estimates.xbest = xl;
  const double keep = estimates.parbest(2);
  eval(0.9, 1.1, LoglikeMode::Derivatives, fv, xl);
  EXPECT_FALSE(runresults.improved);
  EXPECT_EQ(estimates.parbest(2), keep);
  EXPECT_NE(x2, xl);
}

// A point whose covariance matrix is not positive definite is the invalid
// value, and nothing is counted, cached or stored.
TEST_F(LogLike, InvalidPointIsAValue) {
  ready();
  double fv = 0.0, xl = 0.0;
  eval(1.0, 2.0, LoglikeMode::Plain, fv, xl);
  const Counts before = counts();
  const double best = estimates.xbest;
  estimates.parvec(1) = std::sqrt(2.0);
  estimates.parvec(2) = 0.0;  // a zero factor: the animal variance is 0
  Outcome o = capture([&] { loglike(estimates.parvec, 2, fv, xl, LoglikeMode::Plain); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(fv, kBigLogL);
  EXPECT_EQ(xl, -kBigLogL);
  EXPECT_FALSE(runresults.improved);
  EXPECT_TRUE(counts() == before);
  EXPECT_EQ(estimates.xbest, best);
}

// A point whose -2 log L is no finite number (a parameter that is no
// number, as a search step may give) is the invalid value, named once on
// the screen; nothing is counted, cached or stored, and the factor that
// gave it is held for no point, so the next evaluation factorises anew.
TEST_F(LogLike, ValueThatIsNoNumberIsInvalid) {
  ready();
  double fv = 0.0, xl = 0.0;
  eval(1.0, 2.0, LoglikeMode::Plain, fv, xl);
  const Counts before = counts();
  const double best = estimates.xbest;
  for (int p : {2, 1}) {
    estimates.parvec(1) = std::sqrt(2.0);
    estimates.parvec(2) = 1.0;
    estimates.parvec(p) = std::nan("");
    Outcome o = capture([&] { loglike(estimates.parvec, 2, fv, xl, LoglikeMode::Derivatives); });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_EQ(fv, kBigLogL);
    EXPECT_EQ(xl, -kBigLogL);
    EXPECT_TRUE(likelihoods.notfinite);
    EXPECT_EQ(o.shows("-2 log L at this point is not a finite number"), p == 2) << o.screen;
    EXPECT_FALSE(runresults.improved);
    EXPECT_EQ(likelihoods.ncall, before.ncall);
    EXPECT_EQ(likelihoods.nlogl, before.nlogl);
    EXPECT_EQ(estimates.xbest, best);
    EXPECT_EQ(held_factor().logdet(), 0.0);
  }
  const int nfactor = likelihoods.nfactor;
  eval(0.8, 1.2, LoglikeMode::Derivatives, fv, xl);
  EXPECT_FALSE(likelihoods.notfinite);
  EXPECT_NEAR(fv, dense_m2logl(0.8, 1.2), 1e-9);
  EXPECT_EQ(likelihoods.nfactor, nfactor + 1);
}

// A structure without a place for an element of the matrix is built
// again (structure, order, symbolic factor, recoded lists) within the
// evaluation, which then gives the right value.
TEST_F(LogLike, MissingPlaceIsReorderedWithinTheEvaluation) {
  ready({{9, 1}});  // right-hand side of sex 1 (row 9 is the right-hand-side row)
  ASSERT_EQ(numbers.nsrow, 9);
  const std::int64_t before = sparse.maxlnz;
  double fv = 0.0, xl = 0.0;
  Outcome o = eval(1.0, 2.0, LoglikeMode::Derivatives, fv, xl);
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_NEAR(fv, dense_m2logl(1.0, 2.0), 1e-9);
  EXPECT_EQ(likelihoods.nfactor, 1);
  EXPECT_EQ(sparse.xspars.size(), sparse.maxlnz);
  EXPECT_NE(sparse.maxlnz, before);
}

// The cache pieces: exact look-up newest first, the tolerance of the
// reuse test, and the drop of the 20 oldest points of a full cache.
TEST(LikeCache, LookupMoveAndDrop) {
  using namespace like_detail;
  const int nparm = 3, nrparm = 1;
  Arr2<double> sav("likesav", 0, nparm, 1, 200, 0.0);
  Arr1<double> var("var", 1, nrparm, 0.0), par("par", 1, nparm, 0.0);
  int nlogl = 0;
  double xlast = -5e35;
  for (int k = 1; k <= 200; ++k) {
    var(1) = k;  // residual part from the covariances, not the parameters
    par(2) = 0.5;
    par(3) = k % 2;
    store(sav, nlogl, xlast, -static_cast<double>(k), var, nrparm, par, nparm);
  }
  EXPECT_EQ(nlogl, 200);
  // an equal log likelihood right after is not stored again
  store(sav, nlogl, xlast, -200.0, var, nrparm, par, nparm);
  EXPECT_EQ(nlogl, 180);  // the full cache dropped 20 all the same
  var(1) = 201;
  store(sav, nlogl, xlast, -201.0, var, nrparm, par, nparm);
  EXPECT_EQ(nlogl, 181);
  EXPECT_EQ(sav(0, 1), -21.0);  // the oldest left is the 21st
  EXPECT_EQ(sav(0, 181), -201.0);

  var(1) = 150;
  par(3) = 0.0;
  EXPECT_EQ(lookup(sav, nlogl, var, nrparm, par, nparm), 130);
  par(3) = 1e-300;  // exact equality only
  EXPECT_EQ(lookup(sav, nlogl, var, nrparm, par, nparm), 0);
  var(1) = 5;  // dropped
  par(3) = 1.0;
  EXPECT_EQ(lookup(sav, nlogl, var, nrparm, par, nparm), 0);

  Arr1<double> cur("cur", 1, nparm, 0.0);
  var(1) = 2.0;
  par(2) = 1.0;
  par(3) = 0.0;
  set_current(cur, var, nrparm, par, nparm);
  EXPECT_FALSE(moved(cur, var, nrparm, par, nparm, 1e-8));
  par(2) = 1.0 + 1e-8;
  EXPECT_FALSE(moved(cur, var, nrparm, par, nparm, 1e-8));
  par(2) = 1.0 + 2e-8;
  EXPECT_TRUE(moved(cur, var, nrparm, par, nparm, 1e-8));
  par(2) = 1.0;
  var(1) = 2.0 - 2e-8;
  EXPECT_TRUE(moved(cur, var, nrparm, par, nparm, 1e-8));
  // below 1 the tolerance is relative: an element of a trait in units
  // 1e-4 that moved by 1e-6 of itself has moved, one at 0 stays put
  var(1) = 2.0;
  par(2) = 1e-4;
  set_current(cur, var, nrparm, par, nparm);
  par(2) = 1e-4 * (1 + 1e-6);
  EXPECT_TRUE(moved(cur, var, nrparm, par, nparm, 1e-8));
  par(2) = 1e-4 * (1 + 0.5e-8);
  EXPECT_FALSE(moved(cur, var, nrparm, par, nparm, 1e-8));
  par(2) = 1e-4;
  EXPECT_FALSE(moved(cur, var, nrparm, par, nparm, 1e-8));
}

}  // namespace zl::testing

