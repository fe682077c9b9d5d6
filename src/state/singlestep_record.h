// Settings and the dense block of the single-step run: the genotyped
// animals of the "GIN" effect, their equations renumbered into one range,
// and every coefficient among them held in one half-stored dense block.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"

namespace zl {

struct SingleStep {
  std::string how_precond = "genoblock";  // "genoblock", "diagblock" or "diagonals"

  // ---- general inverse codes -----------------------------------------------
  Arr1<std::int32_t> itvec;  // (level) 1 not genotyped, 2 genotyped

  // ---- the animals of the "GIN" effect ----------------------------------------
  int krndgin = -1;                       // the random effect with option "GIN"
  std::int64_t nan_type[2] = {0, 0};      // levels with status 1 and 2
  std::int32_t nanim11 = 0;               // non-genotyped animals
  std::int32_t nanim22 = 0;               // genotyped animals

  // ---- the dense range: equations kkstart+1 .. kkend --------------------------
  std::int64_t kkstart = 0;
  std::int64_t kkeqns = 0;                // krfit(krndgin) * nanim22
  std::int64_t kkend = 0;
  Arr1<std::int32_t> ieqkk;               // 1..kkeqns: equation number before the renumbering
  Arr1<double> zhzden;                    // kkeqns(kkeqns+1)/2: the block, upper triangle by rows
  Arr1<double> zhzchol;                   // its Cholesky factor ("genoblock")
};

inline SingleStep singlestep;

}  // namespace zl
