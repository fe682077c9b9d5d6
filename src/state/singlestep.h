// Settings of the single-step solver.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"

namespace zl {

struct SingleStep {
  std::string how_precond = "genoblock";

  // ---- general inverse codes -----------------------------------------------
  Arr1<std::int32_t> itvec;  // (level) 1 not genotyped, 2 genotyped
};

inline SingleStep singlestep;

}  // namespace zl
