// Normalised Legendre polynomials.
#pragma once

namespace zl {

// setup_legendre: the coefficient table of the polynomials of orders
// 0..n-1 (not built yet: the run stops as work in progress).
void setup_legendre(int n);

}  // namespace zl
