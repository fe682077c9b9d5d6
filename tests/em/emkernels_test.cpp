// EM round kernels on the six-animal model (residual 2, animal 1): the
// quadratic forms and traces of the animal effect, the residual update and
// the element look-ups, against a dense computation of the same round.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <set>
#include <vector>

#include "../mmm/mmm_fixture.h"
#include "gin_held.h"
#include "covariance/covpoint.h"
#include "covariance/residualvars.h"
#include "em/emaccess.h"
#include "em/emquads.h"
#include "em/emalgorithm.h"
#include "em/emresid.h"
#include "mmm/densecalc.h"
#include "state/maximise.h"
#include "mmm/buildmmm.h"
#include "mmm/setups.h"
#include "sparse/factorise.h"
#include "sparse/takahashi.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/mudmap.h"
#include "state/orders.h"
#include "state/model_record.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/wcwnw.h"

namespace zl::testing {

namespace {

using Mat = std::vector<std::vector<double>>;

// The dense round: C = W'W/se + blockdiag(0, A^-1/sa) (W = [X Z], order sex
// 1, 2, animals 1..6), its inverse, the solutions and residuals.
struct DenseRound {
  Mat ci, ai;
  std::vector<double> sol, e;
  double uau = 0, trac = 0, ee = 0, trwcw = 0;
};

DenseRound dense_round(double se, double sa) {
  const int sex[7] = {0, 1, 2, 1, 2, 1, 2};
  const double y[7] = {0, 10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
  Mat w(7, std::vector<double>(9, 0.0));
  for (int a = 1; a <= 6; ++a) {
    w[a][sex[a]] = 1.0;
    w[a][2 + a] = 1.0;
  }
  DenseRound r;
  r.ai = invert(nrm_dense(), 6);
  Mat c(9, std::vector<double>(9, 0.0));
  std::vector<double> rhs(9, 0.0);
  for (int i = 1; i <= 8; ++i) {
    for (int a = 1; a <= 6; ++a) rhs[i] += w[a][i] * y[a] / se;
    for (int j = 1; j <= 8; ++j)
      for (int a = 1; a <= 6; ++a) c[i][j] += w[a][i] * w[a][j] / se;
  }
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) c[2 + i][2 + j] += r.ai[i][j] / sa;
  r.ci = invert(c, 8);
  r.sol.assign(9, 0.0);
  for (int i = 1; i <= 8; ++i)
    for (int j = 1; j <= 8; ++j) r.sol[i] += r.ci[i][j] * rhs[j];
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) {
      r.uau += r.sol[2 + i] * r.ai[i][j] * r.sol[2 + j];
      r.trac += r.ai[i][j] * r.ci[2 + j][2 + i];
    }
  r.e.assign(7, 0.0);
  for (int a = 1; a <= 6; ++a) {
    double f = 0.0;
    for (int i = 1; i <= 8; ++i) f += w[a][i] * r.sol[i];
    r.e[a] = y[a] - f;
    r.ee += r.e[a] * r.e[a];
    for (int i = 1; i <= 8; ++i)
      for (int j = 1; j <= 8; ++j) r.trwcw += w[a][i] * r.ci[i][j] * w[a][j];
  }
  return r;
}

}  // namespace

class EmKernels : public MmmTest {
 protected:
  // Set-up stages, a pattern, the matrix of the starting point, its
  // factor and the sparse inverse with the solutions; the derivative
  // matrices of the residual for the point.
  void ready(const std::set<std::pair<int, int>>& holes = {}) {
    Outcome o = setup();
    ASSERT_FALSE(o.stopped) << o.screen;
    if (holes.empty())
      full_pattern();
    else
      pattern_without(holes);
    options.supernode = false;
    options.pxem = false;
    Outcome s = capture([] {
      setup4like();
      setup4mmm();
      point_inverses();
      ASSERT_FALSE(rinverse(decode_point(estimates.parvec, PointScope::Residual), 1).invalid());
      bool redo = true;
      build_mmm(redo);
      ASSERT_FALSE(redo);
    });
    ASSERT_FALSE(s.stopped) << s.screen;
    NodePartition part;
    Arr2<double> ttt2;
    auto& sp = sparse;
    Factor f{numbers.nsrow, sp.ixvec1, sp.ixvec2, sp.ixsub, sp.xspars, sp.dia, part, ttt2};
    FactSettings fs;
    fs.supernode = false;
    double detc = 0, ypy = 0;
    ASSERT_TRUE(factorise_mmm_core(f, fs, detc, ypy).ok());
    takaha_inverse(f, solutions.solns, {});
  }
  static int row_of(int ref) { return ref <= 2 ? sex_eq(ref) : animal_eq(ref - 2); }
};

// The starting point holds the covariances themselves, residual first.
TEST_F(EmKernels, ParameterVectorHoldsTheCovariances) {
  ready();
  ASSERT_EQ(estimates.nparm, 2);
  EXPECT_EQ(estimates.parvec(1), 2.0);
  EXPECT_EQ(estimates.parvec(2), 1.0);
}

// The sparse inverse read through get_lhselm is the dense inverse, in
// either order of the indices.
TEST_F(EmKernels, ElementLookUpReadsTheInverse) {
  ready();
  auto d = dense_round(2.0, 1.0);
  const PatternMatrix c = lhs_matrix();
  for (int i = 1; i <= 8; ++i)
    for (int j = 1; j <= 8; ++j)
      EXPECT_NEAR(get_lhselm(c, row_of(i), row_of(j)), d.ci[i][j], 1e-10) << i << " " << j;
  EXPECT_EQ(get_lhselm(c, 0, 3), 0.0);
  for (int i = 1; i <= 8; ++i) EXPECT_NEAR(solutions.solns(row_of(i)), d.sol[i], 1e-10);
}

// One round for the animal effect: quadratic form by the pedigree
// recursion and traces from the file's elements; (q + t)/6 is the value
// worked densely (0.8736350455).
TEST_F(EmKernels, AnimalQuadraticsAndTracesOfOneRound) {
  ready();
  auto d = dense_round(2.0, 1.0);
  Arr2<double> quads("quads", 1, 1, 1, 1, 0.0), traces("traces", 1, 1, 1, 1, 0.0);
  int iirand = 0;
  Outcome o = capture([&] {
    em_quadratics(1, iirand, quads);
    em_mmmtraces(1, iirand, traces);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(iirand, 1);
  EXPECT_NEAR(quads(1, 1), d.uau, 1e-10);
  EXPECT_NEAR(traces(1, 1), d.trac, 1e-10);
  EXPECT_NEAR((quads(1, 1) + traces(1, 1)) / 6, 0.8736350455, 1e-9);
  EXPECT_FALSE(runresults.approx_px);

  // the new value goes into the animal's place of the parameter vector
  int ibegin = estimates.nrparm;
  Outcome w = capture([&] { em_covariances(1, 6.0, ibegin, quads, traces, true); });
  ASSERT_FALSE(w.stopped) << w.screen;
  EXPECT_EQ(ibegin, 2);
  EXPECT_NEAR(estimates.parvec(2), 0.8736350455, 1e-9);
  EXPECT_EQ(estimates.parvec(1), 2.0);
}

// The residual update: (e'e + tr(W C W'))/6 = 1.054638369.
TEST_F(EmKernels, ResidualUpdateOfOneRound) {
  ready();
  auto d = dense_round(2.0, 1.0);
  const int np = estimates.nrparm;
  ASSERT_EQ(np, 1);
  Arr1<double> quadres("quadres", 1, np, 0.0);
  Arr2<double> trqr("trqr", 1, np, 1, np, 0.0);
  Outcome o = capture([&] {
    alloc_wcwnw(wcwnw, numbers.mobs, 40, 40, numbers.nsrow);
    em_residuals(quadres, trqr);
    em_covarsres(np, trqr, quadres);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  // q = tr(S)/se^2, T = n/se^2
  EXPECT_NEAR(quadres(1), (d.ee + d.trwcw) / 4.0, 1e-10);
  EXPECT_NEAR(trqr(1, 1), 6.0 / 4.0, 1e-12);
  EXPECT_NEAR(estimates.parvec(1), (d.ee + d.trwcw) / 6.0, 1e-10);
  EXPECT_NEAR(estimates.parvec(1), 1.054638369, 1e-9);
}

// A FIXVAR-held residual keeps its value.
TEST_F(EmKernels, HeldResidualKeepsItsValue) {
  ready();
  fixparameters.fixcovparm(1) = 1;
  Arr1<double> quadres("quadres", 1, 1, 0.0);
  Arr2<double> trqr("trqr", 1, 1, 1, 1, 0.0);
  Outcome o = capture([&] {
    alloc_wcwnw(wcwnw, numbers.mobs, 40, 40, numbers.nsrow);
    em_residuals(quadres, trqr);
    em_covarsres(1, trqr, quadres);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(estimates.parvec(1), 2.0);
}

// The same animal effect from a general inverse file holding A^-1 gives
// the same sums; elements held for the run that end early stop it naming
// their file.
TEST_F(EmKernels, GeneralInverseFileGivesTheSameSums) {
  ready();
  auto d = dense_round(2.0, 1.0);
  model.kovrnd(1) = "GIN";
  model.krandom(1) = "animal";
  std::ostringstream g;
  g << "-2.431662\n";
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= i; ++j)
      if (std::abs(d.ai[i][j]) > 1e-14) g << animal_level(j) << " " << animal_level(i) << " " << std::setprecision(17) << d.ai[i][j] << "\n";
  testing_gin::write_held(1, g.str());
  Arr2<double> quads("quads", 1, 1, 1, 1, 0.0), traces("traces", 1, 1, 1, 1, 0.0);
  int iirand = 0;
  Outcome o = capture([&] {
    em_quadratics(1, iirand, quads);
    em_mmmtraces(1, iirand, traces);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_NEAR(quads(1, 1), d.uau, 1e-10);
  EXPECT_NEAR(traces(1, 1), d.trac, 1e-10);

  testing_gin::cut_held(1, 40);
  Outcome bad = capture([&] { em_mmmtraces(1, iirand, traces); });
  EXPECT_TRUE(bad.stopped);
  EXPECT_TRUE(bad.shows("\"ginverse_animal.bin\"")) << bad.screen;
}

// ---- kernels on small matrices --------------------------------------------------------

namespace {

// A symmetric matrix of order n in a pattern that holds every element
// below the diagonal except the pairs in holes.
struct SmallPattern {
  Arr1<std::int64_t> x1, x2;
  Arr1<std::int32_t> sub;
  Arr1<double> dia, off;
  SmallPattern(const Mat& a, int n, const std::set<std::pair<int, int>>& holes) {
    x1.alloc("x1", 1, n + 1, 0);
    x2.alloc("x2", 1, n + 1, 0);
    std::vector<std::int32_t> s;
    std::vector<double> v;
    for (int j = 1; j <= n; ++j) {
      x1(j) = x2(j) = static_cast<std::int64_t>(s.size()) + 1;
      for (int i = j + 1; i <= n; ++i)
        if (!holes.count({i, j})) s.push_back(i), v.push_back(a[i][j]);
    }
    x1(n + 1) = x2(n + 1) = static_cast<std::int64_t>(s.size()) + 1;
    sub.alloc("sub", 1, std::max<std::int64_t>(1, s.size()), 0);
    off.alloc("off", 1, std::max<std::int64_t>(1, s.size()), 0.0);
    for (std::size_t k = 0; k < s.size(); ++k) sub(k + 1) = s[k], off(k + 1) = v[k];
    dia.alloc("dia", 1, n, 0.0);
    for (int i = 1; i <= n; ++i) dia(i) = a[i][i];
  }
  PatternMatrix view() const { return PatternMatrix{x1, x2, sub, dia, off}; }
};

// A symmetric 4 x 4 "inverse": an effect of two columns and two levels,
// rows level-major (level 1: rows 1, 2; level 2: rows 3, 4).
Mat small_c() {
  Mat c(5, std::vector<double>(5, 0.0));
  const double v[4][4] = {{4, 1, 0.5, 0.2}, {1, 3, 0.3, 0.7}, {0.5, 0.3, 5, 1.5}, {0.2, 0.7, 1.5, 2}};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) c[i][j] = v[i - 1][j - 1];
  return c;
}

}  // namespace

// tr(A^-1 C^ij) from the elements of A^-1 = [[2, -0.5], [-0.5, 1]] against
// the dense traces; for a diagonal structure only the (i, i) terms.
TEST(EmTraceKernels, TracesOfAGeneralInverseAgainstDenseSums) {
  Mat c = small_c();
  SmallPattern p(c, 4, {});
  Arr1<std::int32_t> ieqnew("ieqnew", 1, 4, 0);
  for (int e = 1; e <= 4; ++e) ieqnew(e) = e;
  const double a[3][3] = {{0, 0, 0}, {0, 2, -0.5}, {0, -0.5, 1}};
  for (bool diag : {false, true}) {
    EmEffect e{1, 2, 2, 0, diag, ieqnew, {}};
    double t[3] = {0, 0, 0};
    EXPECT_EQ(add2traces(t, p.view(), e, 1, 1, 2.0, nullptr), 0);
    EXPECT_EQ(add2traces(t, p.view(), e, 2, 1, -0.5, nullptr), 0);
    EXPECT_EQ(add2traces(t, p.view(), e, 2, 2, 1.0, nullptr), 0);
    int ij = 0;
    for (int i = 1; i <= 2; ++i)
      for (int j = i; j <= 2; ++j, ++ij) {
        double ref = 0.0;
        for (int l = 1; l <= 2; ++l)
          for (int m = 1; m <= 2; ++m) ref += a[l][m] * c[2 * (m - 1) + i][2 * (l - 1) + j];
        if (diag && i != j) ref = 0.0;
        EXPECT_NEAR(t[ij], ref, 1e-12) << diag << " " << i << " " << j;
      }
  }
}

// An element outside the kept pattern counts as 0, is counted and noted,
// and the other element of the pair is still used.
TEST(EmTraceKernels, MissingElementCountsZeroAndIsNoted) {
  Mat c = small_c();
  SmallPattern p(c, 4, {{4, 1}});  // C(level 2 col 2, level 1 col 1)
  Arr1<std::int32_t> ieqnew("ieqnew", 1, 4, 0);
  for (int e = 1; e <= 4; ++e) ieqnew(e) = e;
  EmEffect e{1, 2, 2, 0, false, ieqnew, {}};
  double t[3] = {0, 0, 0};
  std::vector<std::string> notes;
  EXPECT_EQ(add2traces(t, p.view(), e, 2, 1, 1.0, &notes), 1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("add2tr3b"), std::string::npos);
  // pair (1, 2): C(row(2,1), row(1,2)) + C(row(2,2), row(1,1)) = 0.3 + 0
  EXPECT_NEAR(t[1], 0.3, 1e-15);
  EXPECT_NEAR(t[0], 2 * 0.5, 1e-15);
  EXPECT_NEAR(t[2], 2 * 0.7, 1e-15);
}

// Quadratic forms of general-inverse elements against u' A^-1 u; the
// pedigree recursion against the dense inverse of a small pedigree
// (parents before offspring, one unknown dam).
TEST(EmQuadKernels, GeneralInverseAndPedigreeRecursion) {
  Arr1<std::int32_t> ieqnew("ieqnew", 1, 6, 0);
  EmEffect e{1, 2, 3, 0, false, ieqnew, {}};
  Arr2<double> uu("uu", 1, 2, 1, 3, 0.0);
  const double u[2][3] = {{0.3, -0.2, 0.5}, {1.1, 0.4, -0.7}};
  auto fill = [&] {
    for (int j = 1; j <= 2; ++j)
      for (int l = 1; l <= 3; ++l) uu(j, l) = u[j - 1][l - 1];
  };
  // pedigree: 1, 2 founders; 3 = 1 x unknown
  Mat amat(4, std::vector<double>(4, 0.0));
  amat[1][1] = amat[2][2] = amat[3][3] = 1.0;
  amat[1][3] = amat[3][1] = 0.5;
  Mat ai = invert(amat, 3);
  auto ref = [&](int i, int j) {
    double s = 0.0;
    for (int l = 1; l <= 3; ++l)
      for (int m = 1; m <= 3; ++m) s += u[i - 1][l - 1] * ai[l][m] * u[j - 1][m - 1];
    return s;
  };
  fill();
  double q[3] = {0, 0, 0};
  for (int l = 1; l <= 3; ++l)
    for (int m = 1; m <= l; ++m)
      if (ai[l][m] != 0.0) add2quads(q, e, l, m, ai[l][m], uu);
  EXPECT_NEAR(q[0], ref(1, 1), 1e-12);
  EXPECT_NEAR(q[1], ref(1, 2), 1e-12);
  EXPECT_NEAR(q[2], ref(2, 2), 1e-12);

  fill();
  const std::int32_t sire[3] = {0, 0, 1}, dam[3] = {0, 0, 0};
  const double w[3] = {1.0, 1.0, 1.0 / 0.75};
  double r[3] = {0, 0, 0};
  nrm_quads(r, e, uu, sire, dam, w, 0.5);
  EXPECT_NEAR(r[0], ref(1, 1), 1e-12);
  EXPECT_NEAR(r[1], ref(1, 2), 1e-12);
  EXPECT_NEAR(r[2], ref(2, 2), 1e-12);
}

// tr(A B) from lower triangles; the generalised inverse of T gives 0 to a
// parameter without information.
TEST(EmResidKernels, SymmetricTraceAndSingularSolve) {
  const double a[9] = {2, 1, 0.5, 0, 3, -1, 0, 0, 4};  // lower triangle by columns
  const double b[9] = {1, 0, 2, 0, 5, 0.5, 0, 0, -1};
  // full: A = [[2,1,.5],[1,3,-1],[.5,-1,4]], B = [[1,0,2],[0,5,.5],[2,.5,-1]]
  EXPECT_NEAR(calc_symtrace(3, a, 3, b, 3), 2 + 0 + 1 + 0 + 15 - 0.5 + 1 - 0.5 - 4, 1e-12);
  Arr2<double> t("t", 1, 2, 1, 2, 0.0);
  Arr1<double> q("q", 1, 2, 0.0), th("th", 1, 2, 9.0);
  t(1, 1) = 4.0;
  q(1) = 10.0;
  q(2) = 0.0;
  solve_resid(2, t, q, th);
  EXPECT_NEAR(th(1), 2.5, 1e-15);
  EXPECT_EQ(th(2), 0.0);
}

// The Z'HZ look-up: diagonal, a stored element either way round, an absent
// one (0, the store unchanged) and a bad index.
TEST(EmAccess, ZhzStoreLookUp) {
  reset_state();
  auto& px = px_lnklst;
  px.zdia.alloc("zdia", 1, 3, 0.0);
  px.zdia(2) = 7.0;
  px.jfirst.alloc("jfirst", 1, 4, 1);
  px.jvcol.alloc("jvcol", 1, 2, 0);
  px.zhz.alloc("zhz", 1, 2, 0.0);
  // row 1: none; row 2: none; row 3: columns 1, 2
  px.jfirst(1) = 1, px.jfirst(2) = 1, px.jfirst(3) = 1, px.jfirst(4) = 3;
  px.jvcol(1) = 1, px.jvcol(2) = 2;
  px.zhz(1) = 0.25, px.zhz(2) = -1.5;
  double x = -1;
  EXPECT_EQ(get_zhzelm(x, 2, 2), LlStatus::Ok);
  EXPECT_EQ(x, 7.0);
  EXPECT_EQ(get_zhzelm(x, 2, 3), LlStatus::Ok);
  EXPECT_EQ(x, -1.5);
  EXPECT_EQ(get_zhzelm(x, 3, 1), LlStatus::Ok);
  EXPECT_EQ(x, 0.25);
  EXPECT_EQ(get_zhzelm(x, 1, 2), LlStatus::Ok);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(get_zhzelm(x, 0, 2), LlStatus::BadIndex);
  reset_state();
}

// New covariances of one effect: (q + t)/n into the effect's block; a
// diagonal structure's block holds its variances only, so only they are
// written and the next block starts right after them; a parameter held by
// FIXVAR keeps its value.
TEST(EmCovariances, DiagonalBlocksAndHeldParameters) {
  reset_state();
  numbers.krand = 2;
  model.krfit.alloc("krfit", 0, 2, 2);
  model.kkfit.alloc("kkfit", 0, 2, 2);
  model.diagonal.alloc("diagonal", 0, 2, 0);
  model.diagonal(1) = 1;
  levels.rn_nlev.alloc("rn_nlev", 1, 2, 1, 1, 4);
  mudmap.rn_start.alloc("rn_start", 1, 2, 0);
  orders.ieqnew.alloc("ieqnew", 1, 16, 0);
  estimates.nnparm.alloc("nnparm", 0, 2, 0);
  estimates.nnparm(0) = 1;
  estimates.nnparm(1) = 2;  // variances only
  estimates.nnparm(2) = 3;
  estimates.parvec.alloc("parvec", 1, 6, -1.0);
  fixparameters.fixcovparm.alloc("fixcovparm", 1, 6, 0);
  fixparameters.fixcovparm(5) = 1;
  Arr2<double> quads("quads", 1, 3, 1, 2, 0.0), traces("traces", 1, 3, 1, 2, 0.0);
  for (int ij = 1; ij <= 3; ++ij)
    for (int k = 1; k <= 2; ++k) quads(ij, k) = 4.0 * (10 * k + ij), traces(ij, k) = 4.0;
  int ibegin = 1;
  Outcome o = capture([&] {
    em_covariances(1, 4.0, ibegin, quads, traces, true);
    EXPECT_EQ(ibegin, 3);
    em_covariances(2, 4.0, ibegin, quads, traces, true);
    EXPECT_EQ(ibegin, 6);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(estimates.parvec(1), -1.0);  // the residual's place
  EXPECT_EQ(estimates.parvec(2), 12.0);  // (1,1) of effect 1
  EXPECT_EQ(estimates.parvec(3), 14.0);  // (2,2) of effect 1, not (1,2)
  EXPECT_EQ(estimates.parvec(4), 22.0);  // effect 2 in its own block
  EXPECT_EQ(estimates.parvec(5), -1.0);  // held
  EXPECT_EQ(estimates.parvec(6), 24.0);
  reset_state();
}

// The packed store of the dense route: every element at its packed place
// in either order, the data right-hand side under column -1 of the
// data-only copy (0 under a negative column in pattern form), and the
// elements below the diagonal of a column up to a last row, zeros
// included.
TEST(EmAccess, PackedStoreLookUp) {
  const int n = 4;
  Mat a(n + 1, std::vector<double>(n + 1, 0.0));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = i == j ? 10.0 + i : (i + j == 5 ? 0.0 : 1.0 / (i + j));
  Arr1<double> packed("packed", 1, n * (n + 1) / 2, 0.0), rhs("rhs", 1, n, 0.0);
  int p = 0;
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) packed(++p) = a[i][j];
  for (int i = 1; i <= n; ++i) rhs(i) = 100.0 + i;
  Arr1<std::int64_t> x1, x2;
  Arr1<std::int32_t> sub;
  const PatternMatrix m{x1, x2, sub, rhs, packed, n};
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      EXPECT_EQ(get_lhselm(m, i, j), a[i][j]) << i << " " << j;
      EXPECT_EQ(get_lhs2elm(m, i, j), a[i][j]) << i << " " << j;
    }
  for (int i = 1; i <= n; ++i) EXPECT_EQ(get_lhs2elm(m, i, -1), 100.0 + i);
  EXPECT_EQ(get_lhselm(m, 0, 2), 0.0);
  std::vector<std::pair<std::int64_t, double>> seen;
  for_each_below(m, 2, 3, [&](std::int64_t y, double v) { seen.push_back({y, v}); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, double>>{{3, 0.0}}));
  seen.clear();
  for_each_below(m, 1, n, [&](std::int64_t y, double v) { seen.push_back({y, v}); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, double>>{{2, a[2][1]}, {3, a[3][1]}, {4, 0.0}}));

  // pattern form: a negative column is no element
  SmallPattern sp(a, n, {});
  EXPECT_EQ(get_lhs2elm(sp.view(), 2, -1), 0.0);
  EXPECT_EQ(get_lhs2elm(sp.view(), 3, 1), a[3][1]);
}

// Dense route: one round from the packed inverse that the round forms in
// place of the factor.  The inverse and solutions are the dense ones, every
// element counts in the traces and in W C W', the new covariances are those
// of the sparse route (1.054638369, 0.8736350455), and the inverse's
// diagonal goes to the prediction error variances.
TEST_F(EmKernels, DenseRouteRoundReadsThePackedInverse) {
  testing_files::write_file("zelmor.par", par_file());
  testing_files::write_file("p.ped", kPedigree);
  testing_files::write_file("d.dat", kData);
  double x0 = 0.0;
  Outcome o = capture([&] {
    options.dense_mme = true;
    options.emalgorithm = true;
    read_equations();
    setup4like();
    setupdense();
    alloc_resids();
    double f = 0.0;
    em_services().loglike(estimates.parvec, estimates.nparm, f, x0, LoglikeMode::Derivatives);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto d = dense_round(2.0, 1.0);
  auto row = [](int ref) { return orders.ieqnew(row_of(ref)); };

  // the inverse and the solutions of the starting point
  Outcome inv = capture([] { em_services().invert(); });
  ASSERT_FALSE(inv.stopped) << inv.screen;
  const PatternMatrix c = lhs_matrix();
  for (int i = 1; i <= 8; ++i) {
    EXPECT_NEAR(solutions.solns(row(i)), d.sol[static_cast<std::size_t>(i)], 1e-10) << i;
    for (int j = 1; j <= 8; ++j) EXPECT_NEAR(get_lhselm(c, row(i), row(j)), d.ci[i][j], 1e-10) << i << " " << j;
  }

  // one round of the driver: the new point and the error variances
  maximise.search_type = 5;
  Outcome r = capture([&] {
    int ncall = 0;
    em_algorithm(1, ncall, x0, 0.0);
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_NEAR(estimates.parvec(1), (d.ee + d.trwcw) / 6.0, 1e-10);
  EXPECT_NEAR(estimates.parvec(1), 1.054638369, 1e-8);
  EXPECT_NEAR(estimates.parvec(2), (d.uau + d.trac) / 6.0, 1e-10);
  EXPECT_NEAR(estimates.parvec(2), 0.8736350455, 1e-8);
  ASSERT_TRUE(solutions.solerrs.allocated());
  for (int i = 1; i <= 8; ++i) EXPECT_NEAR(solutions.solerrs(row(i)), d.ci[i][i], 1e-10) << i;
}

}  // namespace zl::testing
