// Parameter vector on the estimation scale, its forms and the best point.
#pragma once

#include "state/arrays.h"

namespace zl {

struct Estimates {
  bool reorder = true;
  Arr1<int> logdiagonals;  // 0..7: take logs of Cholesky diagonals (0 residual)

  // ---- sized by the parameter file reader ----------------------------------
  Arr1<int> change2logs;   // 0..mrand

  // ---- read by the option reconciliation after set-up ----------------------
  int nparm = 0;           // parameters of the parameter vector
};

inline Estimates estimates;

}  // namespace zl
