// Normalised Legendre polynomials: the coefficient table that every
// evaluation reads.
#pragma once

#include "state/arrays.h"

namespace zl {

struct LegPolynomials {
  int kleg_max = 0;         // polynomials held (orders 0..kleg_max-1)
  Arr1<double> avec;        // 1..kleg_max: powers 1, x, x^2, ... of the last value evaluated
  Arr2<double> leg_coeffs;  // (p+1, n+1): coefficient of x^p in the polynomial of order n
  Arr2<int> lleg_not0;      // same shape: the coefficient is not zero
};

inline LegPolynomials legpolynomials;

}  // namespace zl
