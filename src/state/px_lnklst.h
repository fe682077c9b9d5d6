// Second row-linked store of a sparse symmetric matrix, filled element by
// element through locate-or-create (parameter expansion, iterative solvers).
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct PxLnkLst {
  Arr1<double> zhz;             // value at the position lnkloc returned
  Arr1<double> zrhs;            // right-hand side per row
  Arr1<double> zdia;            // diagonal per row
  Arr1<std::int32_t> jvcol;     // column of each element
  Arr1<std::int64_t> jfirst;    // row heads, then row starts
  Arr1<std::int64_t> jnext;     // links of the chain form
  std::int64_t nrczhz = 0;      // elements in use
  std::int64_t iplace = 0, jplace = 0, newplc = 0;  // shared work positions
  std::int64_t mzhz = 0;        // capacity estimate for the users' arrays
  std::int64_t ij8 = 0;         // work index of the iterative solvers
};

inline PxLnkLst px_lnklst;

}  // namespace zl
