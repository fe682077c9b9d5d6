// Where the model terms stand in the data file: column and trait of every
// term and the first equation number of every effect.
#pragma once

#include "state/arrays.h"

namespace zl {

struct MudMap {
  // ---- sized by the parameter file reader ----------------------------------
  Arr1<int> trno_pos;  // 1..nq
};

inline MudMap mudmap;

}  // namespace zl
