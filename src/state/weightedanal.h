// Weighted analyses.
#pragma once

#include <string>

namespace zl {

struct WeightedAnal {
  bool prescale = false;
  bool useweights = false;
  bool scale2 = false;
  std::string weigh_type = "XXXXXX";
};

inline WeightedAnal weightedanal;

}  // namespace zl
