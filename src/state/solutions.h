// Solutions of the mixed model equations and the equations fixed at zero.
#pragma once

#include "state/arrays.h"

namespace zl {

struct Solutions {
  // ---- least-squares check of the fixed effects --------------------------------
  Arr1<int> setzero;   // row (mean rows from below 1) of the fixed part: fixed at zero

  // ---- the mixed model equations (assembly set-up) ---------------------------
  Arr1<double> solns;    // 0..nsrow: solutions by row of the ordered matrix (0 and nsrow hold 0)
  Arr1<double> solsave;  // 0..nsrow: solutions of the best or last point
  Arr1<double> solerrs;  // 1..nsrow: diagonal of the inverse of the coefficient matrix
  bool solserrors = false;  // solerrs is allocated
  // 1..nsrow, or none: under PSEUDOFIX, the error variance of each level's
  // deviation from its mean given the fixed levels' values (solerrs where
  // no fixed level is related), which the accuracies take
  Arr1<double> solerrw;
};

inline Solutions solutions;

}  // namespace zl
