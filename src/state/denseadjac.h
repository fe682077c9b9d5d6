// Equations of one effect treated as a dense block of the coefficient matrix.
#pragma once

#include <string>

namespace zl {

struct DenseAdjac {
  // ---- from the parameter file reader --------------------------------------
  bool dense_adjacency = false;
  std::string dense_name;  // the effect
};

inline DenseAdjac denseadjac;

}  // namespace zl
