// Work of the EM residual update: the current subject's expected sums of
// squares and products of residuals e e' + W C W', and the elements of the
// inverse coefficient matrix C among the rows the subject addresses.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct WcwNw {
  int ioptcc = 1;                // storage of the gathered elements (1: half-stored cc)
  Arr2<double> wcw;              // (mobs, mobs): lower triangle of the subject's S
  Arr1<std::int32_t> nn;         // (mobs): entries of each record's design row
  Arr2<std::int64_t> iadd;       // (m, mobs): row of the ordered system of entry k
  Arr2<std::int32_t> jadd;       // (m, mobs): the same row as local row number
  Arr2<double> row;              // (m, mobs): multiplier of entry k
  Arr2<int> unity;               // (m, mobs): multiplier exactly 1
  Arr1<int> llall;               // (nsrow): row addressed by the subject
  Arr1<std::int32_t> mmall;      // (nsrow): local row number, 0 none
  Arr1<std::int64_t> iiall;      // (nsrow): row of each local row number
  Arr1<double> cc;               // half-stored C among the local rows
  Arr1<int> llcc;                // element of cc is held
  Arr1<double> wc;               // (nsrow): C times one design row
};

inline WcwNw wcwnw;

}  // namespace zl
