#include "dense/modchol.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "dense/xjroutines.h"

namespace zl {

namespace {

// Column-major view of a full matrix with 1-based indices.
struct Full {
  double* a;
  std::int64_t ld;
  double& operator()(std::int64_t i, std::int64_t j) const { return a[(i - 1) + (j - 1) * ld]; }
};

// Both triangles of the n x n work matrix from the half-stored hess.
std::vector<double> hess_to_full(const double* hess, std::int64_t n) {
  std::vector<double> w(static_cast<std::size_t>(n * n));
  if (n > 0) half2full(hess, w.data(), n, n);
  return w;
}

// Interchange of pivot rows and columns j < m, on the lower triangle only.
void swap_pivots(Full A, std::int64_t n, int* p, std::int64_t j, std::int64_t m) {
  for (std::int64_t k = 1; k < j; ++k) std::swap(A(j, k), A(m, k));
  for (std::int64_t i = j + 1; i < m; ++i) std::swap(A(i, j), A(m, i));
  for (std::int64_t i = m + 1; i <= n; ++i) std::swap(A(i, j), A(i, m));
  std::swap(A(j, j), A(m, m));
  std::swap(p[j - 1], p[m - 1]);
}

// Cholesky update of column j; the caller has made A(j,j) positive.
void chol_column(Full A, std::int64_t n, std::int64_t j) {
  A(j, j) = std::sqrt(A(j, j));
  const double piv = A(j, j);
  for (std::int64_t i = j + 1; i <= n; ++i) A(i, j) /= piv;
  for (std::int64_t k = j + 1; k <= n; ++k) {
    const double akj = A(k, j);
    if (akj == 0.0) continue;
    for (std::int64_t i = k; i <= n; ++i) A(i, k) -= A(i, j) * akj;
  }
}

// Damps a lone outlying element of the step, then scatters the step of
// the free parameters into the system's steps.
void damp_and_scatter(std::vector<double>& x, const NewtonSystem& sys) {
  const std::size_t n = x.size();
  if (n > 0) {
    std::size_t istar = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (std::fabs(x[i]) > std::fabs(x[istar])) istar = i;
    double other = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (i != istar) other = std::max(other, std::fabs(x[i]));
    if (std::fabs(x[istar]) > 25.0 * other) x[istar] *= 0.8;
  }
  std::fill(sys.steps, sys.steps + sys.nsteps, 0.0);
  for (std::size_t i = 0; i < n; ++i) sys.steps[sys.vixpos[i] - 1] = x[i];
}

}  // namespace

// ---- solve ------------------------------------------------------------------

void solve(std::int64_t ndim, std::int64_t n, const double* a, const int* p, double* x, const double* b) {
  if (n < 1) return;
  // set up
  Full L{const_cast<double*>(a), ndim};
  std::vector<double> y(static_cast<std::size_t>(n + 1));
  // compute: forward with L, backward with L'
  for (std::int64_t i = 1; i <= n; ++i) {
    double s = b[p[i - 1] - 1];
    for (std::int64_t k = 1; k < i; ++k) s -= L(i, k) * y[k];
    y[i] = s / L(i, i);
  }
  for (std::int64_t i = n; i >= 1; --i) {
    double s = y[i];
    for (std::int64_t k = i + 1; k <= n; ++k) s -= L(k, i) * y[k];
    y[i] = s / L(i, i);
  }
  // write
  for (std::int64_t i = 1; i <= n; ++i) x[p[i - 1] - 1] = y[i];
}

// ---- revised modified Cholesky factorisation ------------------------------

void modchl(std::int64_t ndim, std::int64_t n, double* a, int* p, double& mxadd) {
  if (n < 1) {
    mxadd = 0.0;
    return;
  }
  Full A{a, ndim};

  // set up
  double t = 1.0;
  while (1.0 + t != 1.0) t *= 0.5;
  const double eps = 2.0 * t;
  const double tau1 = std::pow(eps, mxadd);
  const double tau2 = tau1;
  bool phase1 = true;
  double delta = 0.0;
  std::vector<double> g(static_cast<std::size_t>(n + 1), 0.0), e(static_cast<std::size_t>(n + 1), 0.0);
  for (std::int64_t i = 1; i <= n; ++i) p[i - 1] = static_cast<int>(i);
  double gamma = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) {
    gamma = std::max(gamma, std::fabs(A(i, i)));
    if (A(i, i) < 0.0) phase1 = false;
  }
  double taugam = tau1 * gamma;
  if (taugam < 1e-4) taugam = 5.0 * taugam;
  // An all-zero diagonal leaves no scale for the floor of the pivots; tau2
  // itself serves, so a zero column gets tau2 added instead of a zero pivot.
  const double gamma_floor = gamma > 0.0 ? gamma : 1.0;
  if (gamma == 0.0) taugam = tau2;

  auto gerschgorin = [&](std::int64_t j) {
    for (std::int64_t i = j; i <= n; ++i) {
      double s = 0.0;
      for (std::int64_t k = j; k < i; ++k) s += std::fabs(A(i, k));
      for (std::int64_t k = i + 1; k <= n; ++k) s += std::fabs(A(k, i));
      g[i] = s - A(i, i);
    }
  };
  if (!phase1) gerschgorin(1);

  // compute
  if (n == 1) {
    const double d1 = tau2 * std::fabs(A(1, 1)) - A(1, 1);
    if (d1 > 0.0) e[1] = d1;
    if (A(1, 1) == 0.0) e[1] = tau2;
    A(1, 1) = std::sqrt(A(1, 1) + e[1]);
  }
  for (std::int64_t j = 1; j <= n - 1; ++j) {
    if (phase1) {
      std::int64_t imax = j;
      for (std::int64_t i = j + 1; i <= n; ++i)
        if (A(i, i) > A(imax, imax)) imax = i;
      if (imax != j) swap_pivots(A, n, p, j, imax);
      if (A(j, j) <= 0.0) {
        phase1 = false;
      } else {
        double dmin = A(j + 1, j + 1) - A(j + 1, j) * A(j + 1, j) / A(j, j);
        for (std::int64_t i = j + 2; i <= n; ++i) dmin = std::min(dmin, A(i, i) - A(i, j) * A(i, j) / A(j, j));
        if (dmin < taugam) phase1 = false;
      }
      if (phase1) {
        chol_column(A, n, j);
        if (j == n - 1) A(n, n) = std::sqrt(A(n, n));
        continue;
      }
      gerschgorin(j);
    }

    // phase 2
    if (j == n - 1) {
      // final 2 x 2 step on the trailing block
      const double aa = A(n - 1, n - 1), bb = A(n, n - 1), cc = A(n, n);
      const double t1 = aa + cc, t2 = aa - cc, t3 = std::sqrt(t2 * t2 + 4.0 * bb * bb);
      const double l1 = 0.5 * (t1 - t3), l2 = 0.5 * (t1 + t3);
      const double lhi = std::max(l1, l2), llo = std::min(l1, l2);
      const double d1 = tau2 * std::max((lhi - llo) / (1.0 - tau2), gamma_floor) - llo;
      delta = std::max(d1, std::max(0.0, delta));
      if (delta > 0.0) {
        A(n - 1, n - 1) += delta;
        A(n, n) += delta;
        e[n - 1] = e[n] = delta;
      }
      A(n - 1, n - 1) = std::sqrt(A(n - 1, n - 1));
      A(n, n - 1) /= A(n - 1, n - 1);
      A(n, n) = std::sqrt(A(n, n) - A(n, n - 1) * A(n, n - 1));
      break;
    }
    std::int64_t imin = j;
    for (std::int64_t i = j + 1; i <= n; ++i)
      if (g[i] < g[imin]) imin = i;
    if (imin != j) {
      swap_pivots(A, n, p, j, imin);
      std::swap(g[j], g[imin]);
    }
    double nu = 0.0;
    for (std::int64_t i = j + 1; i <= n; ++i) nu += std::fabs(A(i, j));
    const double d1 = std::max(0.0, std::max(nu, taugam) - A(j, j));
    delta = std::max(d1, delta);
    e[j] = delta;
    A(j, j) += delta;
    if (A(j, j) != nu) {
      const double r = nu / A(j, j) - 1.0;
      for (std::int64_t i = j + 1; i <= n; ++i) g[i] += std::fabs(A(i, j)) * r;
    }
    chol_column(A, n, j);
  }

  // write: delta never decreases, so E(n) is the largest addition
  mxadd = e[n];
}

// ---- the two Newton-step kernels -----------------------------------------

ModcholStatus eskow_step(const NewtonSystem& sys, double& tau) {
  // set up
  const std::int64_t n = sys.n;
  std::vector<double> a = hess_to_full(sys.hess, n);
  std::vector<int> p(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  std::vector<double> x(static_cast<std::size_t>(n));

  // compute
  modchl(n, n, a.data(), p.data(), tau);
  if (n > 0) solve(n, n, a.data(), p.data(), x.data(), sys.grad);

  // write
  damp_and_scatter(x, sys);
  return tau > 0.0 ? ModcholStatus::Shifted : ModcholStatus::Ok;
}

ModcholStatus forsgren_step(const NewtonSystem& sys, std::int64_t& nfact) {
  // set up
  const std::int64_t n = sys.n;
  std::vector<double> a = hess_to_full(sys.hess, n);
  std::vector<int> p(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  for (std::int64_t i = 1; i <= n; ++i) p[i - 1] = static_cast<int>(i);
  std::vector<double> x(static_cast<std::size_t>(n));
  Full A{a.data(), n};
  nfact = 0;

  // compute
  for (std::int64_t j = 1; j <= n; ++j) {
    std::int64_t m = j;
    for (std::int64_t i = j + 1; i <= n; ++i)
      if (A(i, i) > A(m, m)) m = i;
    const double d = A(m, m);
    double o = 0.0;
    for (std::int64_t i = j; i < m; ++i) o = std::max(o, std::fabs(A(m, i)));
    for (std::int64_t i = m + 1; i <= n; ++i) o = std::max(o, std::fabs(A(i, m)));
    // A pivot that is not positive cannot be factored at all, even when
    // its row is zero: the rest of the factor is the identity then too.
    if (d < 0.998 * o || d <= 0.0) {
      for (std::int64_t i = j; i <= n; ++i) {
        A(i, i) = 1.0;
        for (std::int64_t k = i + 1; k <= n; ++k) A(k, i) = 0.0;
      }
      break;
    }
    if (m != j) swap_pivots(A, n, p.data(), j, m);
    chol_column(A, n, j);
    nfact = j;
  }
  if (n > 0) solve(n, n, a.data(), p.data(), x.data(), sys.grad);

  // write
  damp_and_scatter(x, sys);
  return nfact < n ? ModcholStatus::Partial : ModcholStatus::Ok;
}

}  // namespace zl
