// The model description read from the parameter file.
#pragma once

#include "state/arrays.h"

#include <string>

namespace zl {

struct Model {
  int subset_type = 2;
  int anal_type = 0;
  std::string analysis;       // analysis type as given
  std::string runopline;      // run-option line of the parameter file (88 characters)
  std::string commentline;    // comment shown in output headers (75 characters)

  // ---- pedigree core: per random effect k = 1..krand (set by the
  // parameter file reader).
  Arr1<std::string> krandom;  // name (20 characters)
  Arr1<std::string> kovrnd;   // covariance option ("IDE", "NRM", "SEX", "GIN", ...)
};

inline Model model;

}  // namespace zl
