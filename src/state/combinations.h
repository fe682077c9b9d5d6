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
  // Room beyond mxcombi for the combinations of subjects whose records
  // could each be taken as a subject of its own (all of one trait, a
  // diagonal residual matrix) and are written whole only to be faster:
  // such a combination never takes the room of one that a subject needs.
  int mxwhole = 0;
  std::int32_t nwhole = 0;          // combinations 1..ncombi that only such subjects have
  std::int32_t ncombi = 0;          // distinct combinations found so far
  Arr1<std::string> xcombi;         // (icombi) pattern text of each combination (record counts, for listings)
  Arr2<std::int32_t> nqcombi;       // (trait, icombi) record count of each trait
  Arr1<std::int32_t> nncombi;       // (icombi) subjects with each combination
  Arr1<char> whole_only;            // (icombi) only subjects written whole to be faster have it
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
