// Settings of the matrix inversion run.
#pragma once

#include <string>

namespace zl {

struct Inversion {
  std::string invmode = "DXJ";
  std::string matmode = "FULL";
  double eigmin = 1e-6;
};

inline Inversion inversion;

}  // namespace zl
