// Derivatives of the pooled likelihood: the first against central
// differences of the function value, the expected second against
// sum c tr(V^-1 D_t V^-1 D_u) formed here by dense algebra.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "parts/poolderivs.h"
#include "pool_fixture.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/itsum.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;

using testing::dense::Mat;
using testing::dense::inverse;

// Multiplies in two halves, (ab)(cd), and sums the diagonal. All four matrices must be square of
// the order of a, since n is taken from a alone.
double trace_prod4(const Mat& a, const Mat& b, const Mat& c, const Mat& d) {
  const std::size_t n = a.size();
  auto mul = [n](const Mat& x, const Mat& y) {
    Mat z(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k) z[i][j] += x[i][k] * y[k][j];
    return z;
  };
  const Mat m = mul(mul(a, b), mul(c, d));
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) t += m[i][i];
  return t;
}

// The helpers share global state: part_like reads plpool.part_derivs to decide on derivatives and
// leaves them in derivs, so a test must have read a pool before it calls any of them.
class PoolDerivsTest : public PoolTest {
 protected:
  // A point away from the estimates: the start vector, every free
  // parameter moved by a few per cent.
  static Arr1<double> moved_start() {
    Arr1<double> pv("pv", 1, estimates.nparm, 0.0);
    // The factor runs from 0.94 to 1.06 with t % 5, and the added 0, 0.01 or 0.02 also shifts a
    // start value of zero, which a factor alone would leave there. Parameter 1 becomes 0.97 v +
    // 0.01, parameter 4 becomes 1.06 v + 0.01. A fixed parameter keeps its value exactly.
    for (int t = 1; t <= estimates.nparm; ++t)
      pv(t) = estimates.parvec(t) * (estimates.notfixed(t) ? 1.0 + 0.03 * ((t % 5) - 2) : 1.0) + (estimates.notfixed(t) ? 0.01 * (t % 3) : 0.0);
    return pv;
  }
  static double f_at(Arr1<double> pv) {
    double f = 0.0, x = 0.0;
    // Derivatives stay off here because check_der1 still reads der1 of the centre point after
    // these calls.
    plpool.part_derivs = false;
    part_like(estimates.nparm, pv, f, x);
    return f;
  }
  // der1 against central differences, relative 1e-6 of the larger of the
  // derivative and the function value's scale.
  static void check_der1(const Arr1<double>& pv) {
    // part_like gets a copy, so pv remains the centre of the differences.
    Arr1<double> p = pv;
    double f = 0.0, x = 0.0;
    plpool.part_derivs = true;
    part_like(estimates.nparm, p, f, x);
    plpool.part_derivs = false;
    // A huge f would make the differences meaningless. ASSERT leaves only this helper, so the
    // calling test goes on with its next case.
    ASSERT_LT(f, 1e35);
    for (int t = 1; t <= estimates.nparm; ++t) {
      if (!estimates.notfixed(t)) {
        EXPECT_EQ(derivs.der1(t), 0.0) << t;
        continue;
      }
      // The step is relative for large parameters and absolute for small ones: 1e-4 at a value of
      // 10, 1e-5 at 0.3.
      const double h = 1e-5 * std::max(1.0, std::fabs(pv(t)));
      Arr1<double> a = pv, b = pv;
      a(t) += h;
      b(t) -= h;
      const double num = (f_at(a) - f_at(b)) / (2 * h);
      // The bound has a relative and an absolute part: a difference of 200 allows 2.1e-4, one
      // below 1 allows 1.1e-5.
      EXPECT_NEAR(derivs.der1(t), num, 1e-6 * std::max(std::fabs(num), 1.0) + 1e-5) << "parameter " << t;
    }
  }
};

// Runs the same check over several pseudo pedigrees, since each takes its own path through the
// likelihood. The last case must stay last: the checks after the loop read the state it leaves.
TEST_F(PoolDerivsTest, FirstDerivativesAreCentralDifferences) {
  struct Case {
    const char* what;
    std::string par, parts;
  };
  const std::vector<Case> cases = {
      {"half-sibs, three pairs", minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"),
       "2 1 2\n10 3 8\n4 1 3\n2 1 3\n10 2 6\n4 .5 2\n2 2 3 2\n8 1 6\n3 .8 2\n"},
      {"full-sibs with c", minimal(2, {"animal", "litter"}, "SINGLE parts.txt\nPSEUPED HFS 6 3 5\nDIRADD animal\nMATPE litter\n"),
       "2 1 2\n10 3 8\n4 1 3\n1 .2 1.5\n1 2\n11\n4.5\n1.2\n"},
      {"family7", minimal(2, {"animal", "litter"}, "SINGLE parts.txt\nPSEUPED F7M 5\nDIRADD animal\nMATPE litter\n"),
       "2 1 2\n10 3 8\n4 1 3\n1 .2 1.5\n"},
      {"an Original residual: traits 2 and 3 never together",
       minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS 8 5\nDIRADD animal\n"),
       "2 1 2\n10 3 8\n4 1 3\n2 1 3\n10 2 6\n4 .5 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The state is global, so each case clears it and sets the pool options again before reading;
    // otherwise the previous case's matrices would carry over.
    reset_state();
    pool_options();
    write_file("parts.txt", c.parts);
    RunResult r = read_pool(c.par);
    ASSERT_FALSE(r.stopped) << r.screen;
    check_der1(moved_start());
  }
  // the last case: the fixed residual covariance (2,3) has no derivatives
  EXPECT_EQ(estimates.para_form(0), ParForm::Original);
  // Parameters run down the columns of the lower triangle, (1,1) (2,1) (3,1) (2,2) (3,2) (3,3), so
  // number 5 of the residual is the pair (2,3). The loop below goes over its whole row of der2, on
  // both sides of the diagonal.
  EXPECT_EQ(estimates.notfixed(5), 0);
  for (int u = 1; u <= estimates.nparm; ++u) EXPECT_EQ(derivs.der2(ihmssf(5, u, estimates.nparm)), 0.0);
}

// der2 of half-sibs against the expected information formed here: per
// part and stratum c tr(V^-1 D_t V^-1 D_u), D from dSigma/dL(r,i) =
// e_r l_i' + l_i e_r' on the part's traits.
TEST_F(PoolDerivsTest, SecondDerivativesAreTheExpectedInformation) {
  // The weights at the ends of the header lines, 1 when left out, must agree with w below, and the
  // trait pairs with parts.
  write_file("parts.txt", "2 1 2\n10 3 8\n4 1 3\n2 1 3 0.5\n10 2 6\n4 .5 2\n2 2 3 2\n8 1 6\n3 .8 2\n");
  RunResult r = read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  Arr1<double> pv = moved_start();
  double f = 0.0, x = 0.0;
  plpool.part_derivs = true;
  part_like(estimates.nparm, pv, f, x);
  plpool.part_derivs = false;

  // the factors and matrices of the point
  const int np = estimates.nparm;  // 12: six per matrix
  Mat L[2], S[2];
  for (int k = 0; k < 2; ++k) {
    L[k] = S[k] = Mat(3, std::vector<double>(3, 0.0));
    // Matrix 0 is the residual and holds parameters 1 to 6, matrix 1 is animal and holds 7 to 12.
    // Each is filled down the columns of its factor, the elements being used as they stand.
    int t = 6 * k;
    for (int i = 0; i < 3; ++i)
      for (int j = i; j < 3; ++j) L[k][j][i] = pv(++t);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int l = 0; l < 3; ++l) S[k][i][j] += L[k][i][l] * L[k][j][l];
  }
  // dSigma of parameter t (1-based) on the traits of a part
  auto dsig = [&](int t, const std::vector<int>& tr) {
    // For t = 9, k is 1 and n starts at 6, so the walk ends at row 3, column 1 of the animal
    // factor. Setting r also ends the outer loop.
    const int k = (t - 1) / 6;
    int n = 6 * k, r = 0, col = 0;
    for (int i = 0; i < 3 && !r; ++i)
      for (int j = i; j < 3; ++j)
        if (++n == t) {
          r = j + 1;
          col = i;
          break;
        }
    Mat full(3, std::vector<double>(3, 0.0));
    for (int c = 0; c < 3; ++c) {
      // Both lines hit the diagonal element of row r, which therefore gets 2 L(r,col), as the
      // derivative of a square must. If trait r is not in the part, the submatrix is all zero and
      // the part adds nothing.
      full[r - 1][c] += L[k][c][col];
      full[c][r - 1] += L[k][c][col];
    }
    Mat sub(tr.size(), std::vector<double>(tr.size()));
    for (std::size_t a = 0; a < tr.size(); ++a)
      for (std::size_t b = 0; b < tr.size(); ++b) sub[a][b] = full[tr[a] - 1][tr[b] - 1];
    return std::pair{k, sub};
  };
  const std::vector<std::vector<int>> parts = {{1, 2}, {1, 3}, {2, 3}};
  const std::vector<double> w = {1.0, 0.5, 2.0};
  // Degrees of freedom for 10 sires with 4 progeny each: 10 * (4 - 1) = 30 within and 10 - 1 = 9
  // between sires.
  const double dfw = 30, dfb = 9, lpro = 4;
  for (int t = 1; t <= np; ++t)
    for (int u = t; u <= np; ++u) {
      double want = 0.0;
      for (std::size_t p = 0; p < parts.size(); ++p) {
        const auto& tr = parts[p];
        Mat e(2, std::vector<double>(2)), g(2, std::vector<double>(2));
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) e[a][b] = S[0][tr[a] - 1][tr[b] - 1], g[a][b] = S[1][tr[a] - 1][tr[b] - 1];
        const auto [kt, st] = dsig(t, tr);
        const auto [ku, su] = dsig(u, tr);
        for (int s = 0; s < 2; ++s) {
          // Half-sibs share a quarter of the genetic variance: the animal matrix enters V with
          // 0.75 within sires and with 0.75 + 0.25 * 4 = 1.75 between them. The residual enters
          // both with 1, so the derivatives below are scaled by the matrix their parameter belongs
          // to.
          const double ag = s == 0 ? 0.75 : 0.75 + 0.25 * lpro;
          Mat v(2, std::vector<double>(2)), dt(2, std::vector<double>(2)), du(2, std::vector<double>(2));
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
              v[a][b] = e[a][b] + ag * g[a][b];
              dt[a][b] = (kt == 0 ? 1.0 : ag) * st[a][b];
              du[a][b] = (ku == 0 ? 1.0 : ag) * su[a][b];
            }
          const Mat vi = inverse(v);
          // The multiplier is twice weight times degrees of freedom: 2 * 2 * 9 = 36 for the third
          // pair between sires.
          want += 2 * w[p] * (s == 0 ? dfw : dfb) * trace_prod4(vi, dt, vi, du);
        }
      }
      EXPECT_NEAR(derivs.der2(ihmssf(t, u, np)), want, 1e-9 * std::max(1.0, std::fabs(want))) << t << "," << u;
    }
}

// The derivative matrices of a 2 x 2 factor (l11, l21, l22).
TEST(PoolDer1sig, CholeskyTwoByTwo) {
  // Only the model fields needed for one unreduced Cholesky matrix of order 2 are set by hand; no
  // pool is read.
  reset_state();
  model.kkfit.alloc("kkfit", 0, 0, 2);
  model.diagonal.alloc("diagonal", 0, 0, 0);
  estimates.para_form.alloc("paraform", 0, 0, ParForm::Cholesky);
  estimates.index.alloc("index", 1, 2, 0, 0, 0);
  estimates.index(1, 0) = 1;
  estimates.index(2, 0) = 2;
  const double l11 = 1.5, l21 = -0.4, l22 = 0.7;
  const double chol[4] = {l11, l21, 0.0, l22};
  std::vector<double> ds(12, 0.0);
  int t = 0;
  // t is passed by reference and counts the parameters done, so it moves from 0 to 3. Each
  // parameter fills four elements of ds.
  get_der1sig(0, t, 2, chol, ds.data());
  EXPECT_EQ(t, 3);
  // These follow from Sigma = (l11^2, l11 l21; l11 l21, l21^2 + l22^2). Exact comparison works
  // because doubling a double does not round.
  const std::vector<std::vector<double>> want = {{2 * l11, l21, l21, 0}, {0, l11, l11, 2 * l21}, {0, 0, 0, 2 * l22}};
  for (int p = 0; p < 3; ++p)
    for (int e = 0; e < 4; ++e) EXPECT_EQ(ds[static_cast<std::size_t>(4 * p + e)], want[p][e]) << p << " " << e;
}

}  // namespace
}  // namespace zl
