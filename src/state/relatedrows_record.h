// Covariances of random effects that the data carry no information on:
// rows of an effect's matrix whose records fall on no pair of related
// levels (trait 1 recorded on one herd book, trait 2 on another), and the
// covariances the estimation holds at zero for that.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "state/arrays.h"

namespace zl {

struct RelatedRows {
  // ---- recoding pass -------------------------------------------------------
  // reached[k-1]: for random effect k whose rows are looked at, the rows of
  // its matrix that the records reach at each level, words[k-1] words a
  // level (bit r-1 of word (r-1)/64 for row r); empty for an effect not
  // looked at.  Released by the look at them (find_related_rows).
  std::vector<std::vector<std::uint64_t>> reached;
  std::vector<int> words;

  // ---- the look at them (find_related_rows) ----------------------------------
  // (ij, k), ij the position of (i, j) in the half-stored matrix of effect
  // k: 1 when some record of row i and some of row j fall on related levels
  // (the same level included), 0 when none do; -1 for an effect not looked
  // at.  Not allocated when no data were read.
  Arr2<int> linked;

  // ---- parameter vector (covs2parvec) ---------------------------------------
  // (ij, k): the covariance of rows i < j of random effect k is held at
  // zero, the data carrying no information on it.  Column 0 is unused (the
  // residual's are residualvars.fixres).
  Arr2<int> fixran;

  // ---- the search (hold_uninformed) -----------------------------------------
  // (k, i, j): covariances of rows i < j of random effect k whose row of the
  // average information matrix a search found 0 within rounding, the data
  // carrying no information on them though their records fall on related
  // levels; fixranvars holds them as it holds those of linked.  tried: the
  // ones it could not hold (log L moved when they were set to zero, or no
  // form of the matrix holds them), not looked at again.
  std::vector<std::array<int, 3>> aiheld;
  std::vector<std::array<int, 3>> tried;
};

inline RelatedRows relatedrows;

}  // namespace zl
