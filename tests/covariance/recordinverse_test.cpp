// The inverse of a record-level residual matrix by its structure, held
// against the dense route (get_sigres, then the pivoted factorisation or
// the sweeps of invert_residual) on combinations of every RPTCOV code, and
// its derivative products (-R^-1 dR R^-1, R^-1 dR, tr(R^-1 dR), dR x)
// against those multiplied out from the dense inverse and get_wwrdr's dR.
#include "covariance/recordinverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "covariance/combiresid.h"
#include "covariance/residualvars.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "state/numbers.h"
#include "state/reset.h"
#include "state/residualvars_record.h"

namespace zl {
namespace {

using Vec = std::vector<double>;
constexpr double kZz = 1e-10;

// A few random numbers in [0, 1), the same on every machine.
struct Lcg {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// A random positive definite matrix of order q: L L' with L unit lower
// triangular (its elements below the diagonal scaled by corr), then each
// trait's scale, of variance v / 2 to 3 v / 2.
Vec random_cov(Lcg& g, int q, double v, double corr) {
  Vec l(static_cast<std::size_t>(q) * q, 0.0), c(l.size(), 0.0), s(static_cast<std::size_t>(q));
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) l[i + j * q] = i == j ? 1.0 : corr * (2.0 * g.next() - 1.0);
  for (int i = 0; i < q; ++i) s[i] = std::sqrt(v * (0.5 + g.next()));
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) {
      for (int k = 0; k < q; ++k) c[i + j * q] += l[i + k * q] * l[j + k * q];
      c[i + j * q] *= s[i] * s[j];
    }
  return c;
}

int records(const std::vector<int>& mark) {
  int n = 0;
  for (int m : mark) n += m;
  return n;
}

// The dense route: R half-stored, then its inverse as invert_residual
// leaves it.
struct Dense {
  Vec r, inv;
  double det = 0.0;
  int nrank = 0, nneg = 0;
};

Dense dense_route(const std::vector<int>& mark, const Vec& sige, const Vec& sigr) {
  const int nq = static_cast<int>(mark.size()), n = records(mark);
  Dense d;
  d.r.assign(static_cast<std::size_t>(ihmii(std::max(n, 1), std::max(n, 1))), 0.0);
  get_sigres(n, n, nq, nq, mark.data(), sige.data(), sigr.data(), d.r.data());
  d.inv = d.r;
  invert_residual(d.inv.data(), n, kZz, d.det, d.nrank, d.nneg);
  return d;
}

double at(const Vec& h, int n, int i, int j) { return h[static_cast<std::size_t>(ihmssf(i + 1, j + 1, n) - 1)]; }

// A random symmetric trait-level derivative (order q) with some zeros.
Vec random_derivative(Lcg& g, int q) {
  Vec h(static_cast<std::size_t>(q) * q, 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i)
      if (g.next() < 0.7) h[i + j * q] = h[j + i * q] = 2.0 * g.next() - 1.0;
  return h;
}

double big_of(const Vec& v) {
  double b = 0.0;
  for (double x : v) b = std::max(b, std::fabs(x));
  return b;
}

// The derivative products of the structure for the trait-level
// derivative hh of the residual (irand 0) or PEQ matrix (irand 1) against
// those multiplied out from the dense inverse and get_wwrdr's dR.
void compare_derivative(const std::string& what, const RecordInverse& ri, const Dense& d, const std::vector<int>& mark,
                        int irand, const Vec& hh, double tol) {
  // the dense products
  const int nq = static_cast<int>(mark.size()), n = ri.n;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  Vec dr(nn), rinv(nn), left(nn, 0.0), prod(nn, 0.0);
  get_wwrdr(1, irand, nq, n, n, mark.data(), hh.data(), dr.data());
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) rinv[i + j * n] = at(d.inv, n, i, j);
  lapack::dgemm('N', 'N', n, n, n, 1.0, rinv.data(), n, dr.data(), n, 0.0, left.data(), n);
  lapack::dgemm('N', 'N', n, n, n, -1.0, left.data(), n, rinv.data(), n, 0.0, prod.data(), n);
  double trace = 0.0;
  for (int i = 0; i < n; ++i) trace += left[i + i * n];
  const bool reaches = std::any_of(dr.begin(), dr.end(), [](double x) { return x != 0.0; });
  const std::string w = what + (irand ? " PEQ derivative" : " residual derivative");

  // the structure's
  const RecordDerivative rd = record_derivative(nq, irand, hh.data(), nq);
  EXPECT_EQ(derivative_reaches(ri, rd), reaches) << w;
  EXPECT_NEAR(derivative_trace(ri, rd), trace, tol * std::max(1.0, big_of(left) * n)) << w;
  Vec half(static_cast<std::size_t>(ihmii(n, n)), -7.0), full(nn, -7.0);
  form_half(ri, derivative_product(ri, rd), half.data());
  double off = 0.0;  // the largest difference
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) off = std::max(off, std::fabs(at(half, n, i, j) - prod[i + j * n]));
  EXPECT_LE(off, tol * big_of(prod)) << w << ": -R^-1 dR R^-1";
  form_full(ri, derivative_left(ri, rd), full.data(), n);
  off = 0.0;
  for (std::size_t k = 0; k < nn; ++k) off = std::max(off, std::fabs(full[k] - left[k]));
  EXPECT_LE(off, tol * big_of(left)) << w << ": R^-1 dR";
  Vec x(static_cast<std::size_t>(n)), y(x.size(), -7.0), v(x.size(), 0.0);
  for (int i = 0; i < n; ++i) x[i] = std::sin(1.0 + i);
  derivative_times(ri, rd, x.data(), y.data());
  lapack::dgemm('N', 'N', n, 1, n, 1.0, dr.data(), n, x.data(), n, 0.0, v.data(), n);
  off = 0.0;
  for (int i = 0; i < n; ++i) off = std::max(off, std::fabs(y[i] - v[i]));
  EXPECT_LE(off, 1e-12 * std::max(1.0, big_of(dr) * n)) << w << ": dR x";
}

// The structured inverse, its log determinant and its derivative products
// against the dense route; returns whether the structure served.
bool compare(const std::string& what, const std::vector<int>& mark, const Vec& sige, const Vec& sigr, Lcg& g,
             double tol = 1e-10) {
  const int nq = static_cast<int>(mark.size()), n = records(mark);
  const Dense d = dense_route(mark, sige, sigr);
  RecordInverse ri;
  const bool ok = record_inverse(nq, nq, mark.data(), sige.data(), sigr.data(), kZz, ri);
  // the structure serves a positive definite matrix and no other
  EXPECT_EQ(ok, d.nrank == n && d.nneg == 0) << what << ": rank " << d.nrank << " of " << n << ", " << d.nneg
                                             << " negative pivots";
  if (!ok) return false;
  EXPECT_EQ(ri.n, n) << what;
  Vec h(d.inv.size(), -7.0), f(static_cast<std::size_t>(n) * n, -7.0);
  record_inverse_half(ri, h.data());
  form_full(ri, inverse_form(ri), f.data(), n);
  double off = 0.0;  // the largest difference of either form
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double want = at(d.inv, n, i, j);
      off = std::max(off, std::fabs(f[i + j * n] - want));
      if (i >= j) off = std::max(off, std::fabs(at(h, n, i, j) - want));
    }
  EXPECT_LE(off, tol * big_of(d.inv)) << what << ": R^-1";
  EXPECT_NEAR(ri.logdet, d.det, tol * std::max(1.0, std::fabs(d.det))) << what;
  // the callers' route: the structure from kStructuredRecords records on
  RecordInverse rs;
  EXPECT_EQ(structured_inverse(n, nq, nq, mark.data(), sige.data(), sigr.data(), kZz, rs), n >= kStructuredRecords)
      << what;

  // derivatives of either matrix, and of the units of one element
  numbers.nq = nq;
  for (int irand : {0, 1}) compare_derivative(what, ri, d, mark, irand, random_derivative(g, nq), tol);
  for (int a = 0; a < nq; ++a)
    for (int b = a; b < nq; ++b) {
      Vec unit(static_cast<std::size_t>(nq) * nq, 0.0);
      unit[a + b * nq] = unit[b + a * nq] = 1.0;
      compare_derivative(what + " unit " + std::to_string(a) + "," + std::to_string(b), ri, d, mark, 0, unit, tol);
    }
  return true;
}

class RecordInverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    residualvars.iitime.alloc("iitime", 1, 200);
  }
  void TearDown() override { reset_state(); }
};

// Every code, with and without a PEQ matrix (whose block of traits without
// repeated records is zero, so that it may be indefinite), on missing
// traits, one record, few and many records, and TSELECT's time classes
// with several records of a trait at one time.
TEST_F(RecordInverseTest, AgreesWithTheDenseRouteUnderEveryCode) {
  const std::vector<std::vector<int>> marks = {{1, 0, 0}, {0, 1, 1}, {1, 1, 1}, {3, 2, 0},
                                               {5, 3, 4}, {2, 7, 1}, {40, 37, 1}};
  Lcg g{2026};
  for (const std::string opt : {"XXXXXXX", "INDESCR", "ALIGNED", "ZEROALL", "TSELECT"})
    for (const bool peq : {false, true})
      for (const std::vector<int>& mark : marks) {
        const int n = records(mark);
        residualvars.repeat_resids = opt;
        for (int x = 1; x <= n; ++x) residualvars.iitime(x) = 1 + static_cast<int>(3.0 * g.next());
        // INDESCR, TSELECT and the default option share the residual
        // covariances among many records: small enough for their bound
        const bool all = opt != "ALIGNED" && opt != "ZEROALL";
        const Vec sige = random_cov(g, 3, 20.0 + 10.0 * g.next(), all ? 0.8 / n : 0.8);
        Vec sigr(9, 0.0);
        if (peq) {
          sigr = random_cov(g, 3, 3.0, 0.8);
          sigr[2 + 2 * 3] = 0.0;  // trait 3 without repeated records
        }
        const std::string what = opt + (peq ? " PEQ " : " ") + std::to_string(mark[0]) + "," +
                                 std::to_string(mark[1]) + "," + std::to_string(mark[2]);
        EXPECT_TRUE(compare(what, mark, sige, sigr, g));
      }
}

// Near the bound of INDESCR (3 and 2 records, variances 30: r12**2 below
// 150) the structure serves while the matrix keeps clear of singular; on
// the bound and beyond it leaves the matrix to the dense route.
TEST_F(RecordInverseTest, LeavesSingularAndIndefiniteMatricesToTheDenseRoute) {
  residualvars.repeat_resids = "INDESCR";
  const std::vector<int> mark = {3, 2};
  const Vec none(4, 0.0);
  const double bound = std::sqrt(150.0);
  // (a matrix of condition 1e6, whose dense inverse keeps some ten digits
  // and its products some eight)
  Lcg g{7};
  EXPECT_TRUE(compare("inside", mark, {30, bound * (1 - 1e-6), bound * (1 - 1e-6), 30}, none, g, 1e-7));
  struct Case {
    const char* what;
    Vec sige;
  };
  const std::vector<Case> cases = {{"on the bound", {30, bound, bound, 30}},
                                   {"beyond", {30, 13, 13, 30}},
                                   {"no residual variance", {0, 0, 0, 30}},
                                   {"negative variance", {-1, 0, 0, 30}}};
  for (const Case& c : cases) {
    RecordInverse ri;
    EXPECT_FALSE(record_inverse(2, 2, mark.data(), c.sige.data(), none.data(), kZz, ri)) << c.what;
    EXPECT_FALSE(structured_inverse(5, 2, 2, mark.data(), c.sige.data(), none.data(), kZz, ri)) << c.what;
    const Dense d = dense_route(mark, c.sige, none);
    EXPECT_TRUE(d.nrank < 5 || d.nneg > 0) << c.what;
  }
}

}  // namespace
}  // namespace zl
