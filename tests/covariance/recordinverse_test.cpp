// The inverse of a record-level residual matrix by its structure, held
// against the dense route (get_sigres, then the pivoted factorisation or
// the sweeps of invert_residual) on combinations of every RPTCOV code, and
// its unit products against -R^-1 U R^-1 multiplied out.
#include "covariance/recordinverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "covariance/combiresid.h"
#include "covariance/residualvars.h"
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

// The structured inverse, its log determinant and its unit products
// against the dense route; returns whether the structure served.
bool compare(const std::string& what, const std::vector<int>& mark, const Vec& sige, const Vec& sigr,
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
  Vec h(d.inv.size(), -7.0);
  record_inverse_half(ri, h.data());
  double big = 0.0;
  for (double x : d.inv) big = std::max(big, std::fabs(x));
  for (std::size_t k = 0; k < h.size() && k < static_cast<std::size_t>(ihmii(n, n)); ++k)
    EXPECT_NEAR(h[k], d.inv[k], tol * big) << what << " element " << k;
  EXPECT_NEAR(ri.logdet, d.det, tol * std::max(1.0, std::fabs(d.det))) << what;
  // the callers' route: the structure from kStructuredRecords records on
  Vec work(h.size(), -7.0);
  double det = 0.0;
  int nrank = -1, nneg = -1;
  EXPECT_EQ(residual_inverse(n, nq, nq, mark.data(), sige.data(), sigr.data(), kZz, work.data(), det, nrank, nneg),
            n >= kStructuredRecords)
      << what;
  EXPECT_EQ(nrank, n) << what;
  EXPECT_EQ(nneg, 0) << what;
  EXPECT_NEAR(det, d.det, tol * std::max(1.0, std::fabs(d.det))) << what;
  for (std::size_t k = 0; k < static_cast<std::size_t>(ihmii(n, n)); ++k)
    EXPECT_NEAR(work[k], d.inv[k], tol * big) << what << " element " << k;

  // -R^-1 U R^-1 of each trait's records, and of the aligned records of
  // two traits, multiplied out from the dense inverse
  std::vector<int> off(static_cast<std::size_t>(nq) + 1, 0);
  for (int t = 0; t < nq; ++t) off[t + 1] = off[t] + mark[t];
  std::vector<std::pair<int, int>> units;
  for (int a = 0; a < nq; ++a) {
    units.push_back({a, -1});
    if (ri.groups == ResidualGroups::Aligned)
      for (int b = a + 1; b < nq; ++b) units.push_back({a, b});
  }
  for (const auto& [a, b] : units) {
    Vec u(h.size(), -7.0);
    if (!record_unit_product(ri, a, b, u.data())) {
      EXPECT_FALSE(ri.one_per_trait) << what;
      continue;
    }
    std::vector<std::pair<int, int>> pairs;  // the unit's record pairs, one way
    if (b < 0)
      for (int k = 0; k < mark[a]; ++k) pairs.push_back({off[a] + k, off[a] + k});
    else
      for (int k = 0; k < std::min(mark[a], mark[b]); ++k) pairs.push_back({off[a] + k, off[b] + k});
    double ubig = 0.0;
    Vec want(u.size(), 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        double s = 0.0;
        for (const auto& [x, y] : pairs) {
          s += at(d.inv, n, i, x) * at(d.inv, n, y, j);
          if (x != y) s += at(d.inv, n, i, y) * at(d.inv, n, x, j);
        }
        want[static_cast<std::size_t>(ihmssf(j + 1, i + 1, n) - 1)] = -s;
        ubig = std::max(ubig, std::fabs(s));
      }
    for (std::size_t k = 0; k < static_cast<std::size_t>(ihmii(n, n)); ++k)
      EXPECT_NEAR(u[k], want[k], tol * ubig) << what << " unit " << a << "," << b << " element " << k;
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
        EXPECT_TRUE(compare(what, mark, sige, sigr));
      }
}

// Near the bound of INDESCR (3 and 2 records, variances 30: r12**2 below
// 150) the structure serves while the matrix keeps clear of singular; on
// the bound and beyond it leaves the matrix to the dense route, whose
// rank, pivots and swept matrix residual_inverse hands on unchanged.
TEST_F(RecordInverseTest, LeavesSingularAndIndefiniteMatricesToTheDenseRoute) {
  residualvars.repeat_resids = "INDESCR";
  const std::vector<int> mark = {3, 2};
  const Vec none(4, 0.0);
  const double bound = std::sqrt(150.0);
  // (a matrix of condition 1e6, whose dense inverse keeps some ten digits)
  EXPECT_TRUE(compare("inside", mark, {30, bound * (1 - 1e-6), bound * (1 - 1e-6), 30}, none, 1e-9));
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
    const Dense d = dense_route(mark, c.sige, none);
    EXPECT_TRUE(d.nrank < 5 || d.nneg > 0) << c.what;
    Vec work(15, -7.0);
    double det = 0.0;
    int nrank = -1, nneg = -1;
    EXPECT_FALSE(residual_inverse(5, 2, 2, mark.data(), c.sige.data(), none.data(), kZz, work.data(), det, nrank, nneg));
    EXPECT_EQ(nrank, d.nrank) << c.what;
    EXPECT_EQ(nneg, d.nneg) << c.what;
    EXPECT_EQ(det, d.det) << c.what;
    EXPECT_EQ(work, d.inv) << c.what;
  }
}

}  // namespace
}  // namespace zl
