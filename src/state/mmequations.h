// Numbers of equations and the equations fixed at zero.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct MmEquations {
  // ---- from the parameter file reader (ZEROUT block) -----------------------
  int naddzer = 0;                  // levels of fixed effects set to zero
  Arr1<std::string> addzername;     // 1..499: the fixed effect of each entry
  Arr2<int> iaddzer;                // 1..2 x 1..499: level code and trait

  // ---- equation numbering ----------------------------------------------------
  int neqns = 0;                    // equations of the mixed model
};

inline MmEquations mmequations;

}  // namespace zl
