// Trait combinations: the distinct patterns of record counts per trait over
// the subjects, numbered in order of first appearance, and which traits are
// recorded together.  Allocated and cleared by the recoding pass.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "state/arrays.h"

namespace zl {

struct Combinations {
  int mxcombi = 999;                // capacity: 999, or 1 with a residual fixed at an identity
  std::int32_t ncombi = 0;          // distinct combinations found so far
  Arr1<std::string> xcombi;         // (icombi) pattern text of each combination (record counts, for listings)
  Arr2<std::int32_t> nqcombi;       // (trait, icombi) record count of each trait
  Arr1<std::int32_t> nncombi;       // (icombi) subjects with each combination
  Arr2<std::int32_t> pairs;         // (j, i), j > i: subjects recorded on both traits;
                                    // (i, j): sum over them of the smaller record count
  Arr2<std::int64_t> same_time;     // (i, j), i < j, RPTCOV TSELECT only: pairs of records of
                                    // traits i and j of one subject taken at the same time
  // Combination of each pattern of record counts (all nq counts as raw
  // bytes), so that finding a subject's combination is one hash look-up.
  std::unordered_map<std::string, std::int32_t> index;
};

inline Combinations combinations;

}  // namespace zl
