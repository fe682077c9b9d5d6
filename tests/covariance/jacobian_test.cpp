// Chain rule between the covariance and the Cholesky scales.  The Jacobian
// and the second-order terms are checked against central differences of
// the covariance components written out from the factor elements here, and
// the two walks against each other.
#include "covariance/jacobian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/reset.h"
#include "state/residualvars_record.h"

namespace zl {
namespace {

using Vec = std::vector<double>;

// One matrix of a test layout.
struct Mx {
  ParForm form = ParForm::Variance;
  int q, r;
  bool diag;
  bool logs;
  std::vector<int> piv;  // pivot order (rows at pivot positions 1..q)
};

// Lays out the matrices (residual first, then random effects 1..) as the
// parameter-vector code does: Cholesky elements column by column in pivot
// positions, covariances row by row for the other forms.
void layout(const std::vector<Mx>& ms, const Vec& values) {
  reset_state();
  const int krand = static_cast<int>(ms.size()) - 1;
  numbers.krand = krand;
  int mfit = 0, np = 0;
  for (const Mx& m : ms) {
    mfit = std::max(mfit, m.q);
    np += m.diag ? m.q : m.r * (2 * m.q - m.r + 1) / 2;
  }
  numbers.mfit = mfit;
  model.rr_resteps = 1;
  model.kkfit.alloc("kkfit", 0, krand);
  model.krfit.alloc("krfit", 0, krand);
  model.diagonal.alloc("diagonal", 0, krand);
  auto& es = estimates;
  es.nparm = np;
  es.para_form.alloc("para_form", 0, krand);
  es.logdiagonals.alloc("logdiag", 0, 7);
  es.index.alloc("index", 1, mfit, 0, krand);
  es.iparnos.alloc("iparnos", 1, 4, 1, np);
  es.jp_mfit = mfit;
  es.jp_nmat = krand + 1;
  es.jp_steps = 1;
  es.jparnos.alloc("jparnos", 1, mfit * mfit * (krand + 1), -999);
  es.parvec.alloc("parvec", 1, np);
  int p = 0;
  for (int k = 0; k <= krand; ++k) {
    const Mx& m = ms[k];
    model.kkfit(k) = m.q;
    model.krfit(k) = m.r;
    model.diagonal(k) = m.diag;
    es.para_form(k) = m.form;
    es.logdiagonals(k) = m.logs;
    for (int i = 1; i <= m.q; ++i) es.index(i, k) = m.piv.empty() ? i : m.piv[i - 1];
    const bool chol = m.form == ParForm::Variance || m.form == ParForm::Cholesky;
    for (int i = 1; i <= (m.diag || chol ? m.r : m.q); ++i)
      for (int j = i; j <= (m.diag ? i : m.q); ++j) {
        ++p;
        es.iparnos(1, p) = k;
        es.iparnos(2, p) = i;
        es.iparnos(3, p) = j;
        es.iparnos(4, p) = 1;
        if (chol && !m.diag) es.jparno(i, j, k, 1) = es.jparno(j, i, k, 1) = p;
        es.parvec(p) = values[static_cast<std::size_t>(p - 1)];
      }
  }
  derivs.devl1.alloc("devl1", 1, np);
  derivs.devl2.alloc("devl2", 1, ihmii(np, np));
}

// The covariance components at their positions, computed from the
// parameters x (1-based) of the layout above.
Vec components(const std::vector<Mx>& ms, const Vec& x) {
  Vec c(x.size(), 0.0);
  int o = 0;
  for (std::size_t k = 0; k < ms.size(); ++k) {
    const Mx& m = ms[k];
    const int n = m.diag ? m.q : m.r * (2 * m.q - m.r + 1) / 2;
    if (m.form != ParForm::Variance) {
      for (int p = o + 1; p <= o + n; ++p) c[p] = x[p];
    } else if (m.diag) {
      for (int i = 1; i <= m.q; ++i) c[o + i] = std::pow(m.logs ? std::exp(x[o + i]) : x[o + i], 2);
    } else {
      // F(row of pivot j, i) = L(j, i); Sigma = F F'
      Vec f(static_cast<std::size_t>(m.q * m.q), 0.0);
      int p = o;
      for (int i = 1; i <= m.r; ++i)
        for (int j = i; j <= m.q; ++j) {
          double v = x[++p];
          if (i == j && m.logs) v = std::exp(v);
          const int row = m.piv.empty() ? j : m.piv[j - 1];
          f[(row - 1) + (i - 1) * m.q] = v;
        }
      for (int s = 1; s <= m.q; ++s)
        for (int u = s; u <= m.q; ++u) {
          double v = 0;
          for (int i = 1; i <= m.q; ++i) v += f[(s - 1) + (i - 1) * m.q] * f[(u - 1) + (i - 1) * m.q];
          c[o + ihmssf(s, u, m.q)] = v;
        }
    }
    o += n;
  }
  return c;
}

Vec params() {
  Vec x(static_cast<std::size_t>(estimates.nparm) + 1);
  for (int p = 1; p <= estimates.nparm; ++p) x[p] = estimates.parvec(p);
  return x;
}

// Column c of J (times D): der1 for a unit gradient on component c.
Vec jacobian_column(int c, const std::string& mode) {
  derivs.devl1.fill(0.0);
  derivs.devl1(c) = 1.0;
  jacob_var2chol(estimates.parvec, false, mode);
  Vec col(static_cast<std::size_t>(estimates.nparm) + 1);
  for (int p = 1; p <= estimates.nparm; ++p) col[p] = derivs.der1(p);
  return col;
}

TEST(Jacobian, TwoByTwoVarianceMatrix) {
  const double l11 = 1.5, l21 = 0.4, l22 = 2.0;
  for (const std::string mode : {"newjacob", "spsjacob"}) {
    layout({{ParForm::Variance, 2, 2, false, false, {}}}, {l11, l21, l22});
    const Vec c1 = jacobian_column(1, mode), c2 = jacobian_column(2, mode), c3 = jacobian_column(3, mode);
    // rows (2 L11, L21, 0), (0, L11, 2 L21), (0, 0, 2 L22)
    EXPECT_EQ((Vec{0, 2 * l11, 0, 0}), c1) << mode;
    EXPECT_EQ((Vec{0, l21, l11, 0}), c2) << mode;
    EXPECT_EQ((Vec{0, 0, 2 * l21, 2 * l22}), c3) << mode;
    // pivot order (2, 1): the variance of row 2 (position 3) takes 2 L11
    layout({{ParForm::Variance, 2, 2, false, false, {2, 1}}}, {l11, l21, l22});
    EXPECT_DOUBLE_EQ(jacobian_column(3, mode)[1], 2 * l11) << mode;
    EXPECT_DOUBLE_EQ(jacobian_column(1, mode)[2], 2 * l21) << mode;
  }
}

TEST(Jacobian, OneVarianceOnTheLogScale) {
  const double l = 1.7, g = 0.3, m = 2.5;
  for (const std::string mode : {"newjacob", "spsjacob"}) {
    layout({{ParForm::Variance, 1, 1, false, true, {}}}, {std::log(l)});
    derivs.devl1(1) = g;
    derivs.devl2(1) = -m;
    jacob_var2chol(estimates.parvec, false, mode);
    EXPECT_NEAR(derivs.der1(1), 2 * l * l * g, 1e-12);
    EXPECT_NEAR(derivs.der2(1), 4 * std::pow(l, 4) * m, 1e-12);
    EXPECT_NEAR(estimates.parvec(1), std::log(l), 0.0);
  }
  jacob_var2chol(estimates.parvec, true, "spsjacob");
  EXPECT_NEAR(derivs.der2(1), 4 * std::pow(l, 4) * m - 4 * l * l * g, 1e-12);
  EXPECT_NEAR(derivs.der22(1), 2 * g, 1e-12);
  try {
    jacob_var2chol(estimates.parvec, true, "newjacob");
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.text, "spsjacob");
  }
}

TEST(Jacobian, WithoutVarianceMatricesTheDerivativesPassThrough) {
  layout({{ParForm::Original, 2, 2, false, false, {}}, {ParForm::Cholesky, 2, 2, false, true, {}}}, {4, 1, 2, 0.1, 0.2, 0.3});
  for (int p = 1; p <= 6; ++p) derivs.devl1(p) = p;
  for (int k = 1; k <= 21; ++k) derivs.devl2(k) = -k;
  jacob_var2chol(estimates.parvec, false, "newjacob");
  for (int p = 1; p <= 6; ++p) EXPECT_EQ(derivs.der1(p), p);
  for (int k = 1; k <= 21; ++k) EXPECT_EQ(derivs.der2(k), k);
}

// A mixed model: pivoted residual with log diagonals, a pivoted effect
// without, a diagonal effect with logs and a reduced-rank effect (whose
// parameters are their own scale).
const std::vector<Mx> kMixed = {
    {ParForm::Variance, 3, 3, false, true, {3, 1, 2}},
    {ParForm::Variance, 4, 4, false, false, {2, 4, 1, 3}},
    {ParForm::Variance, 2, 2, true, true, {}},
    {ParForm::Cholesky, 4, 2, false, false, {}},
};

Vec mixed_values() {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0.2, 1.5);
  Vec v(6 + 10 + 2 + 7);
  for (auto& x : v) x = u(gen);
  return v;
}


TEST(Jacobian, BothWalksMatchCentralDifferences) {
  layout(kMixed, mixed_values());
  const int np = estimates.nparm;
  const Vec x = params();
  const double h = 1e-6;
  for (int c = 1; c <= np; ++c) {
    const Vec a = jacobian_column(c, "newjacob"), b = jacobian_column(c, "spsjacob");
    for (int p = 1; p <= np; ++p) {
      Vec xp = x, xm = x;
      xp[p] += h;
      xm[p] -= h;
      const double fd = (components(kMixed, xp)[c] - components(kMixed, xm)[c]) / (2 * h);
      EXPECT_NEAR(a[p], fd, 1e-7) << "p " << p << " c " << c;
      EXPECT_EQ(a[p], b[p]) << "p " << p << " c " << c;
    }
  }
}

// der2 with second-order terms is minus the information mapped by the
// Jacobian plus the Hessian of g' sigma(theta); the Hessian is taken by
// central differences.
TEST(Jacobian, SecondOrderTermsMatchTheHessianOfTheMap) {
  layout(kMixed, mixed_values());
  const int np = estimates.nparm;
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> u(-1, 1);
  Vec g(static_cast<std::size_t>(np) + 1);
  for (int p = 1; p <= np; ++p) g[p] = u(gen);
  Vec a(static_cast<std::size_t>(ihmii(np, np)));
  for (auto& v : a) v = u(gen);

  // E = D J by columns, from the first-order call
  std::vector<Vec> e;
  for (int c = 1; c <= np; ++c) e.push_back(jacobian_column(c, "spsjacob"));
  for (int p = 1; p <= np; ++p) derivs.devl1(p) = g[p];
  for (std::size_t k = 0; k < a.size(); ++k) derivs.devl2(static_cast<int>(k) + 1) = a[k];
  jacob_var2chol(estimates.parvec, false, "newjacob");
  Vec plain(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) plain[k] = derivs.der2(static_cast<int>(k) + 1);
  jacob_var2chol(estimates.parvec, true, "spsjacob");

  const Vec x = params();
  auto f = [&](const Vec& y) {
    const Vec c = components(kMixed, y);
    double s = 0;
    for (int k = 1; k <= np; ++k) s += g[k] * c[k];
    return s;
  };
  const double h = 1e-4;
  for (int p = 1; p <= np; ++p)
    for (int q = p; q <= np; ++q) {
      double eae = 0;
      for (int c = 1; c <= np; ++c)
        for (int d = 1; d <= np; ++d) eae += e[c - 1][p] * a[ihmssf(c, d, np) - 1] * e[d - 1][q];
      Vec pp = x, pm = x, mp = x, mm = x;
      pp[p] += h, pp[q] += h;
      pm[p] += h, pm[q] -= h;
      mp[p] -= h, mp[q] += h;
      mm[p] -= h, mm[q] -= h;
      const double hess = (f(pp) - f(pm) - f(mp) + f(mm)) / (4 * h * h);
      const int k = static_cast<int>(ihmssf(p, q, np));
      EXPECT_NEAR(plain[k - 1], -eae, 1e-6) << p << "," << q;
      EXPECT_NEAR(derivs.der2(k), -(eae + hess), 1e-5) << p << "," << q;
    }
  // the parameters come back exactly
  for (int p = 1; p <= np; ++p) EXPECT_EQ(estimates.parvec(p), x[p]);
}

// The walk through iparnos must meet the matrix the layout puts there.
TEST(Jacobian, LayoutAndParameterRecordsMustAgree) {
  layout({{ParForm::Variance, 2, 2, false, false, {}}, {ParForm::Variance, 2, 2, false, false, {}}}, {1, 0.5, 1, 2, 0.3, 1});
  estimates.iparnos(1, 5) = 0;
  try {
    jacob_var2chol(estimates.parvec, false, "newjacob");
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.text, "err jacob");
  }
}

}  // namespace
}  // namespace zl
