// Fill-reducing order of the coefficient matrix and its settings.
#pragma once

#include <array>

namespace zl {

struct Orders {
  int order_type = 0;  // 0 automatic, 1 MMD, 2 AMD, 3 METIS, -3 search over METIS options
  int iamdopt = 0;
  std::array<int, 8> metis_opts{};  // options array of the nested-dissection ordering
};

inline Orders orders;

}  // namespace zl
