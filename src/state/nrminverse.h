// Relationship inverses: inbreeding work sizes, diagonals and log determinants.
#pragma once

#include <cstdint>

namespace zl {

struct NrmInverse {
  int maxgen = 23;               // generations for the inbreeding work arrays
  std::int64_t mglen = 0;         // their size, 2^maxgen + 24
};

inline NrmInverse nrminverse;

}  // namespace zl
