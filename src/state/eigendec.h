// Shared eigen-decomposition work arrays: the eigenvalues and eigenvectors
// of the last decomposition made with them, sized by alloc_eig.
#pragma once

#include "state/arrays.h"

namespace zl {

struct EigenDec {
  Arr1<double> eig;  // eig(1..mfit): eigenvalues, largest first
  Arr2<double> vv;   // vv(1..mfit, 1..mfit): column i is the eigenvector of eig(i)
  double es = 0.0;   // sum of the eigenvalues of the last decomposition
  int ineg = 0;      // eigenvalues below the threshold given to the last decomposition
};

inline EigenDec eigendec;

}  // namespace zl
