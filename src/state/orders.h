// Fill-reducing order of the coefficient matrix and its settings.
#pragma once

#include <array>
#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct Orders {
  Arr1<std::int32_t> ieqnew;  // 1..neqns: row of each equation in the ordered system, 0 left out
  Arr1<std::int32_t> ivperm;  // 1..nsrow: node (number before the ordering) at each row
  Arr1<std::int32_t> invprm;  // 1..nsrow: row of each node
  int order_type = 0;  // 0 automatic, 1 MMD, 2 AMD, 3 METIS, -3 search over METIS options
  int iamdopt = 0;
  std::array<int, 8> metis_opts{};  // options array of the nested-dissection ordering
};

inline Orders orders;

}  // namespace zl
