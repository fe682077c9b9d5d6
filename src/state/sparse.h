// Factor storage of the augmented mixed model matrix.
//
// The lower triangle of the Cholesky factor L by columns, diagonal apart,
// row subscripts compressed (rows are factor rows, from 1; row nsrow is
// the right-hand-side row):
//   ixvec1(1..nsrow+1)  column pointers: the off-diagonal non-zeros of
//                       column j are at positions ixvec1(j)..ixvec1(j+1)-1
//   ixvec2(1..nsrow+1)  subscript pointers: the row of position
//                       ixvec1(j) + t is ixsub(ixvec2(j) + t)
//   ixsub(1..maxsub)    row subscripts, ascending within a column; a
//                       column may point into the list of another
// Positions are 64-bit, so a factor of more than 2^31 non-zeros never
// wraps; row numbers are 32-bit.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct Sparse {
  double denseprop = 0.0;
  int mmdense = 0;

  // ---- symbolic factor (ordering driver) ------------------------------------
  Arr1<std::int64_t> ixvec1;  // column pointers of L
  Arr1<std::int64_t> ixvec2;  // subscript pointers
  Arr1<std::int32_t> ixsub;   // compressed row subscripts
  std::int64_t maxlnz = 0;    // off-diagonal non-zeros of L = ixvec1(nsrow) - 1
  std::int64_t maxsub = 0;    // subscripts in use = ixvec2(nsrow)

  // ---- structure builder ------------------------------------------------------
  // (row, 1): row has an element in the right-hand-side row; (j, d), d >= 2:
  // the d-th dense row has an element in column j.  Lives within one build.
  Arr2<char> llxrhs;
};

inline Sparse sparse;

}  // namespace zl
