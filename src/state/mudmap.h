// Where the model terms stand in the data file: column and trait of every
// term and the first equation number of every effect.
//
// Column numbers are positions 1..ndatcol(q) in the column list of trait q
// of the DATA block; -9 marks the genetic-group effect (no data column) and
// a subject column of -1 means none.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"

namespace zl {

struct MudMap {
  // ---- sized by the parameter file reader ----------------------------------
  Arr1<int> trno_pos;  // 1..nq

  // ---- model mapping ---------------------------------------------------------
  Arr1<int> tr_dcolno;          // 1..nq: column of the trait's values
  Arr1<int> tr_trno;            // 1..nq: trait whose column list held the name
  Arr1<int> subject;            // 1..nq: column of the subject identity, -1 none
  Arr2<int> fx_dcolno;          // mfix by nq: column of fixed effect i (of A for A*B)
  Arr2<int> fx_trno;
  Arr2<int> fx_dcolno2;         // mfix by nq: column of B for an interaction A*B, else 0
  Arr2<int> fx_interact;        // mfix by nq: fixed effect i is an interaction
  Arr2<int> cv_dcolno;          // mcov by nq: column of covariable i
  Arr2<int> cv_trno;
  Arr2<int> cv_nested;          // mcov by nq: regression nested within an effect
  Arr2<int> cv_nestcolno;       // mcov by nq: column of that effect, 0 none
  Arr2<int> cv_nesteffno;       // mcov by nq: +j fixed effect j, -j extra effect j, 0 none
  Arr2<std::string> cv_type;    // mcov by nq: "POL", "LEG", "BSP" or "USR"
  Arr2<int> miss_iq;            // mrand by nq: random effect i has no covariance matrix
  Arr2<int> rn_dcolno;          // mrand by nq: column of random effect i, -9 genetic groups
  Arr2<int> rn_trno;
  Arr2<int> ex_dcolno;          // mext by nq: column of extra effect i
  Arr2<int> ex_trno;
  Arr1<int> peq_dcolno;         // 1..nq: time variable of repeated records ("TSELECT")
  Arr1<int> sg_dcolno;          // 1..nq: social-group code
  Arr2<int> mm_dcolno;          // mmeta by nq: column of RR control variable j
  Arr2<int> mm_trno;

  // ---- equation numbering ------------------------------------------------------
  Arr2<std::int32_t> cv_start;  // mcov by nq: equations before covariable i's first coefficient, -1 not numbered
  Arr2<std::int32_t> fx_start;  // mfix by nq: equation of level 0 of fixed effect i
  Arr1<std::int32_t> rn_start;  // 1..krand: equations before level 1 of random effect k
  std::int32_t cv_start11 = -9; // running count at the first covariable numbered
};

inline MudMap mudmap;

}  // namespace zl
