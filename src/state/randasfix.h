// Random effects fitted as fixed.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct RandAsFix {
  bool ggmatrix = false;

  // ---- from the parameter file reader --------------------------------------
  Arr1<int> psfixrand;     // 1..mrand
  int npsfix = 0;          // pseudo-fixed levels
  Arr1<std::string> psfixname;           // 1..399: random effect of each entry
};

inline RandAsFix randasfix;

}  // namespace zl
