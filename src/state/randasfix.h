// Random effects fitted as fixed.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"


namespace zl {

struct RandAsFix {
  bool ggmatrix = false;

  // ---- pedigree core: pseudo-fixed codes (PSEUDOFIX block, set by the
  // parameter file reader and the model mapping) and their marks.
  int npsfix = 0;                       // number of codes (at most 399)
  Arr1<std::string> psfixname;          // (code) name of its random effect
  Arr1<std::int32_t> psfixcode;         // (code) identity as in the pedigree file
  double psfixfact = 0.0;               // diagonal given to a pseudo-fixed animal
  Arr1<int> psfixrand;                  // (random effect) has pseudo-fixed codes
  Arr1<int> asfixed;                    // (0..nan) animal of the matrix being built is pseudo-fixed
  Arr1<std::int32_t> nnpsfix;           // (random effect) number of pseudo-fixed animals
};

inline RandAsFix randasfix;

}  // namespace zl
