// Inverses of the random-effect covariance matrices of the evaluated point,
// with their log determinants and derivative matrices.  Allocated by the
// set-ups that first need them (tests allocate them with the same shapes);
// filled on every evaluation.
#pragma once

#include "state/arrays.h"

namespace zl {

struct RandomVars {
  Arr3<double> sigs;      // mfit x mfit x krand: inverse (factor for reduced rank)
  Arr1<double> detran;    // krand: log determinant
  Arr1<double> detl;      // krand: log determinant of the relationship inverse
  // Derivative slots ngdstrt+1 .. ngdend.
  Arr3<double> td0;       // mfit x mfit x slots: derivative of the matrix (of F, reduced rank)
  Arr3<double> td;        // as td0: inverse times derivative
  Arr3<int> lltd;         // as td: |td| > 1e-14
  Arr1<double> trran1;    // slots: trace of td
  // The second matrix of a canonical pair of random regression.
  Arr3<double> td0cc;
  Arr3<double> tdcc;
  Arr1<double> trran1cc;
};

inline RandomVars randomvars;

}  // namespace zl
