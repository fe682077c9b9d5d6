// Relationship inverses: inbreeding work sizes, diagonals and log determinants.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct NrmInverse {
  int maxgen = 23;               // generations for the inbreeding work arrays
  std::int64_t mglen = 0;         // their size, 2^maxgen + 24

  // ---- pedigree core: inbreeding of every relationship matrix and the
  // matrix being built or reused.
  Arr2<double> inbreed;          // (animal, matrix) inbreeding coefficients
  Arr1<int> inbrset;             // (matrix) the coefficients are set
  Arr1<double> nrmdiag;          // per animal: Mendelian-sampling variance, then its reciprocal
  std::int32_t nnrm = 0;         // number of stored elements of the inverse
  double detl = 0.0;             // log determinant of the relationship matrix

  // ---- pre-processed pedigree ------------------------------------------------
  Arr1<double> ppdiag;           // (animal) Mendelian-sampling variances read with it
};

inline NrmInverse nrminverse;

}  // namespace zl
