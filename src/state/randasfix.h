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
  double psfixfact = 0.0;                // scale factor of the PSEUDOFIX block
  Arr1<std::string> psfixname;           // 1..399: random effect of each entry
  Arr1<int> psfixcode;                   // 1..399: its level code
  Arr1<int> psfixline;                   // 1..399: its line of the parameter file
  Arr1<int> nnpsfix;                     // 1..7: count per random effect
  int ggrand = -1;                       // random effect whose genetic groups are random
  int ggfit = 0;                         // order of its covariance matrix
  Arr1<double> covgg;                    // genetic-group covariance matrix, half-stored
  Arr2<double> siggg;                    // ggfit x ggfit
  Arr2<int> llziggg;                     // ggfit x ggfit

  // ---- marks of the relationship matrix being built ------------------------
  Arr1<int> asfixed;  // (0..nan) animal is pseudo-fixed
};

inline RandAsFix randasfix;

}  // namespace zl
