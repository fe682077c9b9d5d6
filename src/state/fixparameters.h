// Covariance components kept fixed at their starting values.
#pragma once

#include "state/arrays.h"

namespace zl {

struct FixParameters {
  // ---- from the parameter file reader --------------------------------------
  Arr1<int> fixedrand;   // 0..mrand: matrix k is fixed wholly or in part
  // Rows 0..largest order, columns 0..krand: row 0 is -99 when the whole
  // matrix is fixed, else the number of fixed variances; row i > 0 is the
  // position of variance i in the list of its FIXVAR line, 0 when free.
  Arr2<int> fix_ivarno;

  // ---- parameter vector (covs2parvec) ---------------------------------------
  Arr1<int> fixcovparm;  // 1..nparm: parameter kept fixed
  Arr1<int> fixcovcomp;  // 1..nsigz: component marked fixed in output
};

inline FixParameters fixparameters;

// Parameter ipar is kept fixed (false when no parameter is).
inline bool fixed_parameter(int ipar) { return flag_set(fixparameters.fixcovparm, ipar); }

}  // namespace zl
