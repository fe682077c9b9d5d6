// Row-linked store of a sparse symmetric matrix built element by element
// (one triangle by rows), with diagonal where a user keeps it apart.
// Positions and capacities are 64-bit: stores of the mixed model matrix can
// hold hundreds of millions of elements.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"

namespace zl {

struct LinkedList {
  Arr1<double> zhz;             // value of each element
  double zrhs = 0.0;            // declared right-hand side (unused)
  Arr1<double> dia;             // diagonal per row (least-squares check)
  Arr1<std::int64_t> ifirst;    // row heads (chain form) or row starts (compressed)
  Arr1<std::int64_t> inext;     // links of the chain form, 0 = end of row
  Arr1<std::int32_t> ivcol;     // column of each element
  std::string lnktxt = "LNKZHZ";  // label of the current user (6 characters)
  std::int64_t nrczhz = 0;      // elements in use
  std::int64_t lmxcol = 0;      // capacity of structure-only merges
  std::int64_t lmx1st = 0;      // length of ifirst
};

inline LinkedList linked_list;

}  // namespace zl
