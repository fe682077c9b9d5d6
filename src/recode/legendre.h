// Normalised Legendre polynomials phi_n(x) = sqrt(n + 1/2) P_n(x), so that
// the integral of phi_n^2 over [-1, 1] is 1.  Callers map their variable
// onto [-1, 1] themselves; any value is evaluated.
#pragma once

namespace zl {

// setup_legendre: the coefficient table of the polynomials of orders 0 to
// kk-1 into legpolynomials, replacing any earlier table.  kk = 0 leaves an
// empty table.  With --details it ends with the screen line "END
// setup_legendre".
void setup_legendre(int kk);

// legendre_pols: xvec[n] = phi_n(xx) for the orders n = 0..kk-1 (elements
// beyond untouched).  kk0 is not used.  Nothing happens for
// kk < 1; kk above the table's size stops the run with "legendre".
void legendre_pols(double xx, int kk0, int kk, double* xvec);

// binfac: the binomial coefficient C(n, m) from factorial quotients.
double binfac(int n, int m);
// factrl: n! as a double (0! = 1).
double factrl(int n);

}  // namespace zl
