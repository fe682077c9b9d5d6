// Per random effect: size and log determinant of its relationship matrix or general inverse.
#pragma once

#include <cstdint>

#include "io/binfile.h"
#include "state/arrays.h"

namespace zl {

struct GenInverse {
  Arr1<std::int32_t> nnginv;  // (random effect) stored elements of its inverse, 0 = none
  Arr1<double> detginv;       // (random effect) log determinant of its matrix
  // (random effect) digest of the bytes of its general inverse text as
  // its check read it (gin_text_sum); all zero: not read in this run
  Arr1<io::Digest> textsum;
};

inline GenInverse geninverse;

}  // namespace zl
