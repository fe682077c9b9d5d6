// Parameter vector on the estimation scale, its forms and the best point.
#pragma once

#include "state/arrays.h"

namespace zl {

struct Estimates {
  bool reorder = true;
  Arr1<int> logdiagonals;  // 0..7: take logs of Cholesky diagonals (0 residual)
};

inline Estimates estimates;

}  // namespace zl
