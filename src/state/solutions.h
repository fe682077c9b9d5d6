// Solutions of the mixed model equations and the equations fixed at zero.
#pragma once

#include "state/arrays.h"

namespace zl {

struct Solutions {
  // ---- least-squares check of the fixed effects --------------------------------
  Arr1<int> setzero;   // row (mean rows from below 1) of the fixed part: fixed at zero
};

inline Solutions solutions;

}  // namespace zl
