// The model description read from the parameter file.
#pragma once

#include <string>

namespace zl {

struct Model {
  int subset_type = 2;
  int anal_type = 0;
  std::string analysis;       // analysis type as given
  std::string runopline;      // run-option line of the parameter file (88 characters)
  std::string commentline;    // comment shown in output headers (75 characters)
};

inline Model model;

}  // namespace zl
