// Equations of one effect treated as a dense block of the coefficient matrix.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"

namespace zl {

struct DenseAdjac {
  // ---- from the parameter file reader --------------------------------------
  bool dense_adjacency = false;
  std::string dense_name;  // the effect

  // ---- structure builder -----------------------------------------------------
  Arr1<std::int32_t> idense_nos;  // (1) = -nsrow; (2..nxrhs): row of each dense equation
  Arr1<std::int32_t> idense_seq;  // 1..nsrow: column of the row in llxrhs (2..nxrhs), 0 not dense
};

inline DenseAdjac denseadjac;

}  // namespace zl
