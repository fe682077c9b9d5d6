// Random effects fitted as fixed.
#pragma once

#include "state/arrays.h"

namespace zl {

struct RandAsFix {
  bool ggmatrix = false;

  // ---- from the parameter file reader --------------------------------------
  Arr1<int> psfixrand;     // 1..mrand
  int npsfix = 0;          // pseudo-fixed levels
};

inline RandAsFix randasfix;

}  // namespace zl
