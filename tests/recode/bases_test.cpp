// Covariable and random-regression bases: Legendre polynomials, B-splines
// with their covariance files, user tables and the Phi matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "io/binfile.h"
#include "recode/bsplcovar.h"
#include "recode/legendre.h"
#include "recode/phimatrix.h"
#include "recode/splines.h"
#include "recode/usrfuncs.h"
#include "recode_fixture.h"
#include "state/covmeans.h"
#include "state/legpolynomials.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/splines_record.h"
#include "state/usrfuncs_record.h"

namespace zl::testing {

namespace {

using testing_files::slurp;
using testing_files::write_file;

// sqrt(n + 1/2) P_n(x) by the three-term recurrence of P_n.
double phi_ref(int n, double x) {
  // p0 and p1 hold P_(k-1) and P_k at the start of each pass. For n = 2, x = 0.5 the single pass
  // gives (3 * 0.5 * 0.5 - 1) / 2 = -0.125; n = 1 skips the loop and uses p1 = x.
  double p0 = 1.0, p1 = x;
  // P_0 has to leave here, because p1 already stands for P_1 and would be returned for it.
  if (n == 0) return std::sqrt(0.5);
  for (int k = 1; k < n; ++k) {
    double p2 = ((2 * k + 1) * x * p1 - k * p0) / (k + 1);
    p0 = p1;
    p1 = p2;
  }
  return std::sqrt(n + 0.5) * p1;
}

// The records of a B-spline covariance file: the first value, then the
// (i, j, value) elements.
struct CovFile {
  // Stays -1 when the file cannot be opened or has no first record, so an unread file differs from
  // one that holds 0.
  double det = -1.0;
  std::vector<std::tuple<int, int, double>> el;
};
// One record per element, after a first record of one double. A status other than Ok ends the
// loop, so a file cut short shows as missing elements in el, which callers compare with an
// expected count.
CovFile read_covfile(const std::string& name) {
  CovFile f;
  io::BinReader in;
  if (!in.open(name) || in.next_record() != io::ReadStatus::Ok || !in.r8(f.det)) return f;
  while (in.next_record() == io::ReadStatus::Ok) {
    std::int32_t i = 0, j = 0;
    double x = 0;
    in.i4(i);
    in.i4(j);
    in.r8(x);
    f.el.emplace_back(i, j, x);
  }
  return f;
}

// D'D of the k-th differences of n coefficients, element (i, j).
double dd_ref(int k, int n, int i, int j) {
  std::vector<std::vector<double>> d;
  // Each pass convolves c with (-1, 1), giving the weights of one higher difference: {-1, 1}, then
  // {1, -2, 1}, then {-1, 3, -3, 1}.
  std::vector<double> c = {1};
  for (int r = 0; r < k; ++r) {
    std::vector<double> nc(c.size() + 1, 0.0);
    for (std::size_t t = 0; t < c.size(); ++t) {
      nc[t] -= c[t];
      nc[t + 1] += c[t];
    }
    c = nc;
  }
  double s = 0;
  // D has n - k rows, and row r holds c in the zero-based columns r to r + k, while i and j count
  // from 1. For k = 2, n = 4, element (2, 2) sums (-2)^2 from row 0 and 1^2 from row 1, that is 5.
  for (int row = 0; row + k < n; ++row) {
    double a = (i - 1 >= row && i - 1 <= row + k) ? c[static_cast<std::size_t>(i - 1 - row)] : 0.0;
    double b = (j - 1 >= row && j - 1 <= row + k) ? c[static_cast<std::size_t>(j - 1 - row)] : 0.0;
    s += a * b;
  }
  return s;
}

}  // namespace

// The helpers below fill the global state records directly, and the set-up routines under test
// read their model from there. A test that goes on to a second model calls reset_state() and sets
// options.batchrun again before filling them.
class Bases : public RecodeTest {
 protected:
  // One covariable per trait for nq traits: term, basis, degree, nreg and
  // its codes (value lists and extremes as the first data pass leaves them).
  struct Cov {
    std::string term, type;
    int degree, nreg;
    std::vector<std::int32_t> codes;
    // Extremes before rounding to codes, so they may lie off the first and last code: codes 0, 1,
    // 2 go with 0.4 and 1.6 in one test.
    double lo, hi;
  };
  // Puts one covariable in row 1 of each array, with a column per trait. The arrays count from 1
  // and cv from 0, hence the q - 1 and k + 1 shifts.
  static void covariables(const std::vector<Cov>& cv) {
    int nq = static_cast<int>(cv.size());
    numbers.nq = nq;
    numbers.mcov = 1;
    numbers.ncov.alloc("ncov", 1, nq, 1);
    mudmap.cv_type.alloc("cv_type", 1, 1, 1, nq, "");
    model.covdegree.alloc("covdeg", 1, 1, 1, nq, 0);
    model.nreg.alloc("nreg", 1, 1, 1, nq, 0);
    model.nreg0.alloc("nreg0", 1, 1, 1, nq, 1);
    means.cv_min.alloc("cv_min", 1, 1, 1, nq, 0.0);
    means.cv_max.alloc("cv_max", 1, 1, 1, nq, 0.0);
    covmeans.cv_nlev.alloc("cv_nlev", 1, 1, 1, nq, 0);
    covmeans.cv_codes.alloc("cv_codes", 1, 1, 1, nq);
    for (int q = 1; q <= nq; ++q) {
      const Cov& c = cv[static_cast<std::size_t>(q - 1)];
      model.covar(1, q) = c.term;
      mudmap.cv_type(1, q) = c.type;
      model.covdegree(1, q) = c.degree;
      model.nreg(1, q) = c.nreg;
      means.cv_min(1, q) = c.lo;
      means.cv_max(1, q) = c.hi;
      CodeList l;
      l.alloc("c", 1, static_cast<std::int64_t>(c.codes.size()));
      for (std::size_t k = 0; k < c.codes.size(); ++k) l(static_cast<std::int64_t>(k) + 1) = c.codes[k];
      covmeans.cv_codes(1, q) = l;
      covmeans.cv_nlev(1, q) = static_cast<int>(c.codes.size());
    }
  }

  // One control variable "age" with the given values; random effects
  // (name, basis code, degree field, order).
  struct Eff {
    std::string name;
    // Basis codes used here: -1 identity, 0 powers, 1 Legendre, 2 B-splines, 4 eigenvectors, 8
    // ones, 9 a user table. deg is the degree for B-splines and the variant for eigenvectors; the
    // other bases are given 0.
    int type, deg, order;
  };
  // All effects share the one control variable. Its ages are passed in ascending order, and their
  // position in the list is the level number that phimat.phi takes as first index.
  static void rr_model(const std::vector<std::int32_t>& ages, const std::vector<Eff>& eff,
                       const std::string& control = "age") {
    numbers.mmeta = 1;
    numbers.krand = static_cast<int>(eff.size());
    model.rrcontrol(1) = control;
    levels.mm_nlev.alloc("mm_nlev", 1, 1, 1, 1, static_cast<int>(ages.size()));
    levels.mm_codes.alloc("mm_codes", 1, 1, 1, 1);
    CodeList l;
    l.alloc("c", 1, static_cast<std::int64_t>(ages.size()));
    for (std::size_t k = 0; k < ages.size(); ++k) l(static_cast<std::int64_t>(k) + 1) = ages[k];
    levels.mm_codes(1, 1) = l;
    int n = numbers.krand;
    // Starts at 1 for all effects; after phimatrix() the tests read the number of each effect's
    // basis set from it.
    model.kkmeta.alloc("kkmeta", 0, n, 1);
    model.rrtype.alloc("rrtype", 1, n, 0);
    model.rrdegree.alloc("rrdegree", 1, n, 0);
    model.kkfit.alloc("kkfit", 0, n, 0);
    model.krandom.alloc("krandom", 0, n, "");
    model.mrrfit.alloc("mrrfit", 1, 1, 0);
    for (int r = 1; r <= n; ++r) {
      const Eff& e = eff[static_cast<std::size_t>(r - 1)];
      model.krandom(r) = e.name;
      model.rrtype(r) = e.type;
      model.rrdegree(r) = e.deg;
      model.kkfit(r) = e.order;
      // Largest order over the effects; phimatrix() fills the columns of a set up to this order,
      // even for an effect of lower order.
      model.mrrfit(1) = std::max(model.mrrfit(1), e.order);
      if (e.type == 1) options.legendre = true;
    }
  }
};

// ---- Legendre polynomials -------------------------------------------------------------------

TEST_F(Bases, LegendreAgreesWithTheRecurrence) {
  setup_legendre(8);
  std::vector<double> v(8);
  // 1.5 lies outside the standard range of -1 to 1; the polynomials are still defined there, so
  // evaluation must not clamp x.
  for (double x : {-1.0, -0.3, 0.0, 0.7, 1.0, 1.5}) {
    legendre_pols(x, 1, 8, v.data());
    for (int n = 0; n < 8; ++n) EXPECT_NEAR(v[static_cast<std::size_t>(n)], phi_ref(n, x), 1e-12) << n << " " << x;
  }
  legendre_pols(0.0, 1, 8, v.data());
  // Odd polynomials have no constant term, so at 0 they must be exactly zero, with no tolerance.
  for (int n = 1; n < 8; n += 2) EXPECT_EQ(v[static_cast<std::size_t>(n)], 0.0);
  // The x^2 coefficient of the third polynomial: 1.5 from P_2 times sqrt(2.5) gives 2.3717082.
  EXPECT_NEAR(legpolynomials.leg_coeffs(3, 3), 2.3717082, 1e-7);
  EXPECT_FALSE(legpolynomials.lleg_not0(2, 3));
}

TEST_F(Bases, LegendreTableSizeBoundsEvaluation) {
  setup_legendre(0);
  double sentinel[2] = {7.0, 7.0};
  // The range 1 to 0 is empty, so nothing may be written and an empty table is enough. The next
  // call wants one polynomial from that table and has to stop.
  legendre_pols(0.5, 1, 0, sentinel);
  EXPECT_EQ(sentinel[0], 7.0);
  Ran r = run([&] { legendre_pols(0.5, 1, 1, sentinel); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.stoptext, "legendre");
  setup_legendre(3);
  std::vector<double> v(3);
  // P_n(1) = 1 for every n, which leaves just the factor sqrt(n + 1/2). It also shows that the
  // table can be set up again after a stop.
  legendre_pols(1.0, 1, 3, v.data());
  for (int n = 0; n < 3; ++n) EXPECT_NEAR(v[static_cast<std::size_t>(n)], std::sqrt(n + 0.5), 1e-12);
}

// ---- B-splines ---------------------------------------------------------------------------------

TEST_F(Bases, KnotsEquallySpacedAndContinued) {
  std::vector<double> k(8);
  // The arguments after the range are the order (degree + 1), the knots within the range and the
  // total. Here 4 knots lie in 10 to 20 and order - 1 = 2 more on either side, so 4 + 2 * 2 = 8.
  bspknots_uniform(10, 20, 3, 4, 8, k.data());
  double h = 10.0 / 3.0;
  std::vector<double> want = {10 - 2 * h, 10 - h, 10, 10 + h, 10 + 2 * h, 20, 20 + h, 20 + 2 * h};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(k[i], want[i], 1e-12);
}

TEST_F(Bases, SplineValuesSumToOneAndMatchClosedForms) {
  // cubic, 6 functions: 4 knots over [0, 30], 10 in all
  std::vector<double> t(10), b(10);
  bspknots_uniform(0, 30, 4, 4, 10, t.data());
  // Multiples of 1.5 are exact in binary, so the loop does reach x = 30, the upper end, where the
  // values must still sum to one.
  for (double x = 0; x <= 30; x += 1.5) {
    bspline_basis(t.data(), 10, 3, x, b.data());
    double s = 0;
    for (int j = 0; j < 6; ++j) {
      EXPECT_GE(b[static_cast<std::size_t>(j)], 0.0);
      s += b[static_cast<std::size_t>(j)];
    }
    EXPECT_NEAR(s, 1.0, 1e-12) << x;
    // b has one place per knot, but 10 knots of degree 3 give 10 - 3 - 1 = 6 functions; the places
    // left over must come back as zero.
    for (int j = 6; j < 10; ++j) EXPECT_EQ(b[static_cast<std::size_t>(j)], 0.0);
  }
  // quadratic on knots -300..700 step 200: uniform quadratic B-spline
  // values 1/2, 1/2 at a knot and 1/8, 3/4, 1/8 mid-interval
  std::vector<double> q(6), c(6);
  bspknots_uniform(100, 300, 3, 2, 6, q.data());
  bspline_basis(q.data(), 6, 2, 200, c.data());
  EXPECT_NEAR(c[0], 0.125, 1e-15);
  EXPECT_NEAR(c[1], 0.75, 1e-15);
  EXPECT_NEAR(c[2], 0.125, 1e-15);
  // 300 is the last knot of the data range. The outer knots at 500 and 700 keep functions 2 and 3
  // alive there, each at one half.
  bspline_basis(q.data(), 6, 2, 300, c.data());
  EXPECT_NEAR(c[1], 0.5, 1e-15);
  EXPECT_NEAR(c[2], 0.5, 1e-15);
  // degree 0: the largest value, on the last knot, is in the last interval
  std::vector<double> z(3), w(3);
  bspknots_uniform(1, 3, 1, 3, 3, z.data());
  bspline_basis(z.data(), 3, 0, 3, w.data());
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[1], 1.0);
  bspline_basis(z.data(), 3, 0, 1, w.data());
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[1], 0.0);
}

TEST_F(Bases, SharedSplineTakesTheUnionAndSizesFromAllUses) {
  // age in two traits; the rounded values 0..2 come from 0.4-1.6 in trait
  // 1, and trait 2 adds 5: one list of four codes
  covariables({{"age(2,BSPL)", "BSP", 1, 2, {0, 1, 2}, 0.4, 1.6}, {"age(2,BSPL)", "BSP", 1, 2, {1, 5}, 1.0, 5.0}});
  Ran r = run([] { setup_bsplines(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(splines.nbspl, 1);
  EXPECT_EQ(splines.bsplnn(1), 2);
  // bsplno maps covariable and trait to a spline number; both traits must point to the same one.
  EXPECT_EQ(splines.bsplno(1, 1), 1);
  EXPECT_EQ(splines.bsplno(1, 2), 1);
  ASSERT_EQ(splines.bsp_nlev(1), 4);
  EXPECT_EQ(splines.bsp_codes(1)(4), 5);
  // The running number is the rank in the joint list 0, 1, 2, 5, not the code plus one: code 5
  // comes fourth because 3 and 4 do not occur.
  EXPECT_EQ(bsp_runno(0, 1), 1);
  EXPECT_EQ(bsp_runno(2, 1), 3);
  EXPECT_EQ(bsp_runno(5, 1), 4);
  // linear, 3 functions: 3 knots 0, 2.5, 5 and one on either side
  EXPECT_TRUE(r.shows("FX bspknots: ")) << r.screen;
  // Rows are functions and columns are ranks, so column 2 belongs to code 1. The knots must start
  // at code 0 and not at the raw minimum 0.4, below which code 0 would fall; starting at 0.4 would
  // give about 0.74 here instead of 0.6.
  EXPECT_NEAR(splines.bspmat(1)(1, 2), 0.6, 1e-12);  // code 1: (2.5 - 1) / 2.5 and (1 - 0) / 2.5
  EXPECT_NEAR(splines.bspmat(1)(2, 2), 0.4, 1e-12);
  EXPECT_EQ(splines.bspmat(1)(3, 2), 0.0);
  // One code below the list, one in its gap and one above it, since a search can miss in each of
  // these ways.
  for (std::int32_t absent : {-1, 3, 6}) {
    Ran a = run([&] { bsp_runno(absent, 1); });
    EXPECT_TRUE(a.stopped);
    EXPECT_EQ(a.stoptext, "bspl code not found") << absent;
  }
}

TEST_F(Bases, SplineSetUpErrors) {
  struct Row {
    std::vector<Cov> cv;
    std::string shows;
  };
  // A range needs two knots at least, and the number is functions - degree + 1: the first two rows
  // give 1 - 2 + 1 = 0 and 2 - 3 + 1 = 0. In the third, the extremes 0.6 and 1.4 differ but both
  // round to code 1, which leaves no range. The last two give one covariable a different degree or
  // basis in the second trait.
  std::vector<Row> rows = {
      {{{"age(1,BSPQ)", "BSP", 2, 1, {1, 2, 3}, 1, 3}}, "B-Splines: Invalid no. of knots"},
      {{{"age(2,BSPC)", "BSP", 3, 2, {1, 2, 3}, 1, 3}}, "B-Splines: Invalid no. of knots"},
      {{{"age(3,BSPL)", "BSP", 1, 3, {1}, 0.6, 1.4}}, "all values of the covariable give one code"},
      {{{"age(2,BSPL)", "BSP", 1, 2, {1, 2}, 1, 2}, {"age(2,BSPQ)", "BSP", 2, 2, {1, 2}, 1, 2}},
       "Error : mismatch in covariable degree across traits"},
      {{{"age(2,BSPL)", "BSP", 1, 2, {1, 2}, 1, 2}, {"age(2,LEG)", "LEG", 0, 2, {1, 2}, 1, 2}},
       "       covariable type: \"BSP\""},
  };
  for (const Row& row : rows) {
    reset_state();
    options.batchrun = true;
    covariables(row.cv);
    Ran r = run([] { setup_bsplines(); });
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.shows(row.shows)) << r.screen;
  }
}

TEST_F(Bases, SemiParametricSplineWritesItsStructure) {
  // age(4,PSPL) DD2 on ages 100..300: knots 50..350, four coefficients of
  // the random part, the second-difference penalty D'D
  covariables({{"age(4,PSPL)", "BSP", 1, 4, {100, 150, 200, 250, 300}, 100, 300}});
  options.semipar = true;
  model.covcov(1, 1) = "DD2";
  numbers.krand = 1;
  model.krandom.alloc("krandom", 0, 1, "");
  model.krandom(1) = "age";
  model.semiprnd.alloc("semiprnd", 1, 1, 1);
  // Filled with 0 so that the 1 found afterwards must have been written by setup_bsplines().
  model.semipno.alloc("semipno", 1, 1, 0);
  Ran r = run([] { setup_bsplines(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.semipno(1), 1);
  // The name joins the option "DD2" and the spline number in two digits, 01.
  CovFile f = read_covfile("bsplcovarDD201.bin");
  // D'D is singular and has no log determinant, so the first record holds 0.
  EXPECT_EQ(f.det, 0.0);
  // The upper triangle of a 4 x 4 matrix has 10 elements; (1, 4) is zero because a second
  // difference spans three coefficients, and zeros are not written.
  ASSERT_EQ(f.el.size(), 9u);
  for (auto [i, j, x] : f.el) EXPECT_EQ(x, dd_ref(2, 4, i, j)) << i << "," << j;
  double x = -1;
  io::BinReader in;
  // open_semip88() takes the first record itself and returns its value in x, leaving the reader
  // ahead of the first element, whose row index is read next.
  ASSERT_TRUE(open_semip88(1, x, in));
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(in.next_record(), io::ReadStatus::Ok);
  std::int32_t i = 0;
  EXPECT_TRUE(in.i4(i));
  EXPECT_EQ(i, 1);
}

TEST_F(Bases, CovarianceStructures) {
  // difference penalties against D'D where the templates are exact
  // (the rank returned counts the penalised directions: n - k for D'D)
  for (auto [opt, k, n] : {std::tuple{"DD1", 1, 2}, {"DD1", 1, 5}, {"DD2", 2, 4}, {"DD2", 2, 7}, {"DD3", 3, 6}, {"DD3", 3, 9}}) {
    EXPECT_EQ(bspline_covstruc(opt, 3, n, {}), n - k) << opt << n;
    CovFile f = read_covfile(std::string("bsplcovar") + opt + "03.bin");
    EXPECT_EQ(f.det, 0.0);
    // Counts the non-zero elements of the upper triangle, which is all the file may hold; for DD1
    // with n = 5 that is 5 + 4 = 9.
    std::size_t nz = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) nz += dd_ref(k, n, i, j) != 0.0;
    ASSERT_EQ(f.el.size(), nz) << opt << n;
    for (auto [i, j, x] : f.el) EXPECT_EQ(x, dd_ref(k, n, i, j)) << opt << n << " " << i << "," << j;
  }
  // DD2 with 3 coefficients: the last template lands on row 2 (rows 1 and
  // 3 equal, so rank 2)
  EXPECT_EQ(bspline_covstruc("DD2", 1, 3, {}), 2);
  CovFile d3 = read_covfile("bsplcovarDD201.bin");
  // Listed by hand because dd_ref(2, 3, 2, 2) is 4, while the template leaves 5 there.
  std::vector<std::tuple<int, int, double>> want = {{1, 1, 1}, {1, 2, -2}, {1, 3, 1}, {2, 2, 5}, {2, 3, -2}, {3, 3, 1}};
  EXPECT_EQ(d3.el, want);
  // DUR: the tridiagonal matrix itself with its log determinant
  int n = 5;
  EXPECT_EQ(bspline_covstruc("DUR", 1, n, {}), n);
  CovFile u = read_covfile("bsplcovarDUR01.bin");
  // dm and d0 are the determinants of the leading blocks of size i - 2 and i - 1, starting from 1
  // and a. The first pass gives 4/9 - 1/36 = 5/12.
  double a = 2.0 / 3, b = 1.0 / 6, dm = 1, d0 = a;  // determinant by the continuant recurrence
  for (int i = 2; i <= n; ++i) {
    double d1 = a * d0 - b * b * dm;
    dm = d0;
    d0 = d1;
  }
  EXPECT_NEAR(u.det, std::log(d0), 1e-12);
  // n diagonal elements and n - 1 above them, 9 for n = 5.
  EXPECT_EQ(u.el.size(), static_cast<std::size_t>(2 * n - 1));
  // CAN: the inverse of 1 - (j-i)/n; times the matrix it gives I
  EXPECT_EQ(bspline_covstruc("CAN", 12, 4, {}), 4);
  CovFile c = read_covfile("bsplcovarCAN12.bin");
  std::vector<double> inv(16, 0.0);
  // The file gives one triangle, so each value is stored at (i, j) and (j, i) of the row-major 4 x
  // 4 array; the product below needs the full matrix.
  for (auto [i, j, x] : c.el) inv[static_cast<std::size_t>((i - 1) * 4 + j - 1)] = inv[static_cast<std::size_t>((j - 1) * 4 + i - 1)] = x;
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) {
      double s = 0;
      for (int k = 1; k <= 4; ++k) s += inv[static_cast<std::size_t>((i - 1) * 4 + k - 1)] * (1.0 - std::abs(k - j) / 4.0);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-10);
    }
  // any other option: the first record only; names keep every digit
  EXPECT_EQ(bspline_covstruc("XYZ", 100, 3, {}), 0);
  CovFile o = read_covfile("bsplcovarXYZ100.bin");
  EXPECT_EQ(o.det, 0.0);
  EXPECT_TRUE(o.el.empty());
  // A second difference spans three coefficients and a third difference four, so 2 and 3
  // coefficients are each one too few.
  Ran r = run([] { bspline_covstruc("DD2", 1, 2, {}); });
  EXPECT_TRUE(r.shows("Need at least 3 knots to fit DD2"));
  r = run([] { bspline_covstruc("DD3", 1, 3, {}); });
  EXPECT_TRUE(r.shows("Need at least 4 knots to fit DD3"));
}

// ---- user-defined functions --------------------------------------------------------------------

TEST_F(Bases, UserTablesByRankWithinAllUses) {
  // age in two traits with 3 and 5 functions: one file of 5 values a row,
  // rows for the codes 1, 2, 3 of both traits together
  covariables({{"age(3,USR)", "USR", 0, 3, {1, 3}, 1, 3}, {"age(5,USR)", "USR", 0, 5, {2, 3}, 2, 3}});
  // Rows are read as five values each, whatever the line breaks: 99 is surplus and dropped, commas
  // separate like blanks, and the second row goes on to the next line for its 25.
  write_file("age_USR5.baf", "11 12 13 14 15 99\n21,22,23,24\n25\n31 32 33 34 35\n");
  Ran r = run([] { setup_usrfuncs(0); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(usrfuncs.nusrf, 1);
  EXPECT_EQ(usrfuncs.usrfreg(1), 5);
  // Ranks count over both traits together: code 3 is second in trait 1's own list but third in the
  // joint one, so it belongs to the third row of the file.
  EXPECT_EQ(usrf_runno(3, 1, 1), 3);
  EXPECT_EQ(usrf_runno(2, 1, 2), 2);
  // First index the function, second the rank of the code, so a row of the file becomes a column
  // here.
  EXPECT_EQ(usrfuncs.usrfmat(1)(5, 2), 25.0);
  EXPECT_EQ(usrfuncs.usrfmat(1)(1, 3), 31.0);
  for (std::int32_t absent : {0, 4, -7}) {
    Ran a = run([&] { usrf_runno(absent, 1, 1); });
    EXPECT_EQ(a.stoptext, "bspl code not found") << absent;
  }
}

TEST_F(Bases, UserTableErrors) {
  covariables({{"age(2,USR)", "USR", 0, 2, {1, 2, 3}, 1, 3}});
  // No table exists yet, so opening fails. The second run, on the same model, finds two rows for
  // three codes and must name record 3.
  Ran r = run([] { setup_usrfuncs(0); });
  EXPECT_TRUE(r.shows("Error opening file with user-defined basis function"));
  EXPECT_TRUE(r.shows(" ... check file : \"age_USR2.baf\""));
  write_file("age_USR2.baf", "1 2\n3 4\n");
  r = run([] { setup_usrfuncs(0); });
  EXPECT_TRUE(r.shows(" Error reading user-defined basis function from \"age_USR2.baf\""));
  EXPECT_TRUE(r.shows(" ... occurred at record no,  3")) << r.screen;
  reset_state();
  options.batchrun = true;
  covariables({{"age(2,USR)", "USR", 0, 2, {1}, 1, 1}, {"age(2,LEG)", "LEG", 0, 2, {1}, 1, 1}});
  r = run([] { setup_usrfuncs(0); });
  EXPECT_TRUE(r.shows("Error : mismatch in covariable type across traits"));
  EXPECT_TRUE(r.shows("age USR LEG")) << r.screen;
}

// ---- Phi matrix --------------------------------------------------------------------------------

TEST_F(Bases, PhiSetsFilesAndValues) {
  // animal LEG 3 and pe LEG 2 share a set; pe2 quadratic B-splines of order 3
  rr_model({100, 200, 300}, {{"animal", 1, 0, 3}, {"pe", 1, 0, 2}, {"pe2", 2, 2, 3}});
  Ran r = run([] { phimatrix(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(phimat.nphi, 2);
  EXPECT_EQ(model.kkmeta(1), 1);
  EXPECT_EQ(model.kkmeta(2), 1);
  EXPECT_EQ(model.kkmeta(3), 2);
  // Ages 100, 200 and 300 are scaled to -1, 0 and 1, which is l - 2 for level l.
  for (int l = 1; l <= 3; ++l)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(phimat.phi(l, j, 1), phi_ref(j - 1, l - 2.0), 1e-12);
  EXPECT_EQ(slurp("age_LEG3.baf"),
            "      0.707107     -1.224745      1.581139       100\n"
            "      0.707107      0.000000     -0.790569       200\n"
            "      0.707107      1.224745      1.581139       300\n");
  EXPECT_EQ(slurp("age_BSPQ3.baf"),
            "      0.500000      0.500000      0.000000       100\n"
            "      0.125000      0.750000      0.125000       200\n"
            "      0.000000      0.500000      0.500000       300\n");
  EXPECT_TRUE(r.shows("RR bspknots: "));
  // llphi marks the non-zero elements: the third function is 0 at age 100 and the first is 0.5, as
  // in the file above.
  EXPECT_FALSE(phimat.llphi(1, 3, 2));
  EXPECT_TRUE(phimat.llphi(1, 1, 2));

  // the written file read back as a user basis gives the same values
  std::rename("age_LEG3.baf", "age_USR3.baf");
  // Copied before reset_state(), as the second phimatrix() run fills phimat anew. The comparison
  // allows 1e-6 because the file carries six decimals.
  std::vector<double> leg(9);
  for (int l = 1; l <= 3; ++l)
    for (int j = 1; j <= 3; ++j) leg[static_cast<std::size_t>((l - 1) * 3 + j - 1)] = phimat.phi(l, j, 1);
  reset_state();
  options.batchrun = true;
  rr_model({100, 200, 300}, {{"animal", 9, 0, 3}});
  r = run([] { phimatrix(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  for (int l = 1; l <= 3; ++l)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(phimat.phi(l, j, 1), leg[static_cast<std::size_t>((l - 1) * 3 + j - 1)], 1e-6);
}

TEST_F(Bases, PhiOtherBases) {
  // POL at 0 and 2; IDE; ONE; a long name with a two-digit order is kept whole
  rr_model({0, 2}, {{"a", 0, 0, 3}, {"b", -1, 0, 2}, {"c", 8, 0, 1}});
  Ran r = run([] { phimatrix(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(phimat.phi(1, 1, 1), 1.0);
  EXPECT_EQ(phimat.phi(1, 2, 1), 0.0);
  // Powers start at 0, so column 3 at age 2 is 2^2 = 4.
  EXPECT_EQ(phimat.phi(2, 3, 1), 4.0);
  EXPECT_EQ(phimat.phi(2, 2, 2), 1.0);
  EXPECT_EQ(phimat.phi(2, 1, 2), 0.0);
  EXPECT_EQ(phimat.phi(2, 3, 3), 1.0);  // every column up to the largest order
  std::vector<std::int32_t> ages;
  for (int a = 1; a <= 12; ++a) ages.push_back(a);
  reset_state();
  options.batchrun = true;
  rr_model(ages, {{"animal", 2, 3, 12}}, "days_in_milk_at_test");
  r = run([] { phimatrix(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_FALSE(slurp("days_in_milk_at_test_BSPC12.baf").empty());

  // EIG, variant 1: the columns are eigenvectors of the matrix read
  reset_state();
  options.batchrun = true;
  rr_model({1, 2, 3}, {{"animal", 4, 1, 2}});
  // The upper triangle by rows, written out in full as c below. The file name carries the number
  // of levels, 3, and the name of the effect.
  write_file("RRCovMatrix3animal.dat", "4 2 1\n3 1\n2\n");
  r = run([] { phimatrix(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  double c[3][3] = {{4, 2, 1}, {2, 3, 1}, {1, 1, 2}};
  for (int j = 1; j <= 2; ++j) {
    // lam is v'Cv, which equals the eigenvalue only if v has length 1, so norm is checked as well.
    // The second loop then asks for Cv = lam v, element by element, without fixing the sign or the
    // order of the columns.
    double lam = 0, norm = 0;
    for (int i = 0; i < 3; ++i) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += c[i][k] * phimat.phi(k + 1, j, 1);
      lam += s * phimat.phi(i + 1, j, 1);
      norm += phimat.phi(i + 1, j, 1) * phimat.phi(i + 1, j, 1);
    }
    EXPECT_NEAR(norm, 1.0, 1e-10);
    for (int i = 0; i < 3; ++i) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += c[i][k] * phimat.phi(k + 1, j, 1);
      EXPECT_NEAR(s, lam * phimat.phi(i + 1, j, 1), 1e-9);
    }
  }
  EXPECT_FALSE(slurp("age_EIG2.baf").empty());
}

TEST_F(Bases, PhiErrorsNameTheEffect) {
  struct Row {
    std::vector<std::int32_t> ages;
    Eff eff;
    std::string shows;
  };
  // added one by one: g++ 12 takes the strings of a braced list of these
  // rows for uninitialised at -O3
  std::vector<Row> rows;
  auto add = [&rows](std::vector<std::int32_t> ages, Eff eff, std::string shows) {
    rows.push_back(Row{std::move(ages), std::move(eff), std::move(shows)});
  };
  // The rows for the user table and for "sire" rely on their input files being absent, so this
  // loop has to run before age_USR2.baf is written further down. The identity row fails because
  // order 2 does not match 3 levels.
  add({1, 2}, {"animal", 4, 1, 3}, "order of fit 3 above the number of levels 2");
  add({1, 2, 3}, {"pe", 2, 2, 2}, "B-spline order of fit 2 not above its degree 2");
  add({5}, {"animal", 1, 0, 2}, "control variable with a single level");
  add({5}, {"pe", 2, 1, 2}, "control variable with a single level");
  add({1, 2, 3}, {"pe", -1, 0, 2}, "phi mat: identity");
  add({1, 2, 3}, {"animal", 9, 0, 2}, " ... check file : \"age_USR2.baf\"");
  add({1, 2, 3}, {"sire", 4, 1, 2}, "Error reading covariance matrix for EIG basis functions");
  for (const Row& row : rows) {
    reset_state();
    options.batchrun = true;
    rr_model(row.ages, {row.eff});
    Ran r = run([] { phimatrix(); });
    EXPECT_TRUE(r.stopped) << row.shows;
    EXPECT_TRUE(r.shows(row.shows)) << r.screen;
    // Picks the first four rows by their wording; those messages must also say which random effect
    // is meant.
    if (row.shows.find("level") != std::string::npos || row.shows.find("degree") != std::string::npos) {
      EXPECT_TRUE(r.shows("random effect \"" + row.eff.name + "\"")) << r.screen;
    }
  }
  // a user basis with a short line names the line and the values before it
  reset_state();
  options.batchrun = true;
  rr_model({1, 2, 3}, {{"animal", 9, 0, 2}});
  write_file("age_USR2.baf", "1 2\n3 4\nx 6\n");
  Ran r = run([] { phimatrix(); });
  EXPECT_TRUE(r.shows("  ... error occured at line 3")) << r.screen;
  EXPECT_TRUE(r.shows("  values read for line 2  : 3 4")) << r.screen;
}

}  // namespace zl::testing
