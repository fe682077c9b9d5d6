#include "recode/legendre.h"

#include <cmath>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/legpolynomials.h"
#include "state/options.h"

namespace zl {

double factrl(int n) {
  double f = 1.0;
  for (int i = 2; i <= n; ++i) f *= i;
  return f;
}

double binfac(int n, int m) {
  if (m == 0 || m == n) return 1.0;
  return factrl(n) / (factrl(n - m) * factrl(m));
}

void setup_legendre(int kk) {
  // set up: a new table replaces the old one
  auto& lp = legpolynomials;
  if (kk < 0) kk = 0;
  lp.avec.alloc("avec", 1, kk, 0.0);
  lp.leg_coeffs.alloc("legcoeff", 1, kk, 1, kk, 0.0);
  lp.lleg_not0.alloc("llegnot0", 1, kk, 1, kk, 0);
  lp.kleg_max = kk;

  // compute: coefficient of x^(n-2m) in sqrt(n+1/2) P_n from the explicit sum
  for (int n = 0; n < kk; ++n) {
    double c = std::sqrt(n + 0.5) / std::pow(2.0, n);
    for (int m = n / 2; m >= 0; --m) {
      double sign = (m % 2 == 0) ? 1.0 : -1.0;
      lp.leg_coeffs(n + 1 - 2 * m, n + 1) = c * sign * binfac(n, m) * binfac(2 * n - 2 * m, n);
    }
  }
  for (int j = 1; j <= kk; ++j)
    for (int i = 1; i <= kk; ++i) lp.lleg_not0(i, j) = lp.leg_coeffs(i, j) != 0.0;

  // write
  if (options.details) io::screen(fmt::free("END setup_legendre"));
}

void legendre_pols(double xx, int /*kk0*/, int kk, double* xvec) {
  // check inputs
  auto& lp = legpolynomials;
  if (kk < 1) return;
  if (kk > lp.kleg_max) zlm_stop("legendre");

  // compute: powers by repeated multiplication, then the non-zero terms of
  // each polynomial in increasing power
  lp.avec(1) = 1.0;
  for (int i = 2; i <= kk; ++i) lp.avec(i) = xx * lp.avec(i - 1);
  for (int i = 1; i <= kk; ++i) {
    double s = lp.leg_coeffs(1, i);
    for (int j = 2; j <= i; ++j)
      if (lp.lleg_not0(j, i)) s += lp.leg_coeffs(j, i) * lp.avec(j);
    xvec[i - 1] = s;
  }
}

}  // namespace zl
