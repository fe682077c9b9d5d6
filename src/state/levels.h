// The code lists of the first data pass: for every effect the distinct
// codes met in the data in ascending order; the level of a code is its
// position in its list.
//
// Each list is an array of its own (indexed from 1), sized by the codes it
// holds: fx_codes(i, q)(j) is code j of fixed effect i of trait q.  Lists of
// random effects and control variables are pooled over traits (index 1 as
// the second subscript).  Genetic random effects (NRM, SEX) have no list:
// their levels are the animals of their relationship matrix.
//
// The capacities (_maxlev) come from the model mapping: the largest
// declared maximum number of levels of each kind of effect; a list may
// grow up to the capacity of its kind.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

using CodeList = Arr1<std::int32_t>;

struct Levels {
  // ---- the largest number of levels the DATA block gives an effect of each
  // kind, set by the model mapping (ex_maxlev above 0: the model has extra
  // effects); each effect is held to its own column's number
  // (levels_allowed in data/model.h) ----------------------------------------
  std::int64_t ex_maxlev = 0;   // extra effects
  std::int64_t tv_maxlev = 0;   // time variable of repeated records
  std::int64_t rn_maxlev = 0;   // random effects without a relationship matrix

  // ---- code lists of the first data pass -------------------------------------
  Arr2<int> fx_nlev;            // mfix by nq
  Arr2<CodeList> fx_codes;
  Arr2<int> rn_nlev;            // krand by 1
  Arr2<CodeList> rn_codes;
  Arr2<int> ex_nlev;            // mext by nq (only with extra effects)
  Arr2<CodeList> ex_codes;
  Arr2<int> mm_nlev;            // mmeta by 1 (random regression)
  Arr2<CodeList> mm_codes;
  Arr2<int> tv_nlev;            // 1 by nq (time variable carried)
  Arr2<CodeList> tv_codes;
};

inline Levels levels;

}  // namespace zl
