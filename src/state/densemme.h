// The coefficient matrix of the mixed model equations on the dense route:
// one symmetric matrix of order numbers.nsrow (the full-rank system, not
// augmented) in packed storage, element (i, j) = (j, i) at position
// ijdense(i, j, nsrow), which is the lower triangle by columns as the
// packed Cholesky routines take it.  The right-hand side lives in
// sparse.xrhs(1:nsrow), y'R^-1 y in sparse.dia(nsrow).
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"
#include "state/sparse.h"  // FactorHold

namespace zl {

struct DenseMme {
  std::string how_factor = "dpptrf";  // "dpptrf" on the dense route; "direct" in the inversion run
  Arr1<double> zdense;                // 1..nssrow: the matrix; its factor or inverse after the solve
  std::int64_t nssrow = 0;            // elements of zdense, nsrow(nsrow+1)/2
  int nrhs = 1;                       // right-hand sides
  FactorHold held;                    // what zdense holds (see held_dense in mmm/densecalc.h)
};

inline DenseMme densemme;

}  // namespace zl
