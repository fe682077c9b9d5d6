// Fixed symbols of the parameter file and fixed limits.
#pragma once

#include <cstdint>

namespace zl {

struct Parameters {
  char cmtsymbol = '#';   // comment
  char contsymbol = '+';  // continuation
  char intactsym = '*';   // interaction
  std::int32_t maxzhzits = 2147483637;  // capacity limit of the sparse store
};

inline Parameters parameters;

}  // namespace zl
