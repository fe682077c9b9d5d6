// Code tables and trait combinations: look-up of a data code in a sorted
// code table, the current subject's sorted list of equations, and the
// number of the subject's combination of traits and record counts.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

// code_of: the code of a data value, truncated toward zero (clamped to the
// 32-bit range; the first data pass has checked every code already).
inline std::int32_t code_of(double v) {
  if (!(v < 2147483647.0)) return v != v ? 0 : 2147483647;
  if (!(v > -2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// find_code: position of icode in the ascending table codes[0..nlev-1]
// (level 1 is codes[0]); 0 when absent, also for an empty table.  With
// pre-processed data the code is its own level.
std::int32_t find_code(std::int32_t icode, std::int64_t nlev, const std::int32_t* codes);
inline std::int32_t find_code(std::int32_t icode, std::int64_t nlev, const Arr1<std::int32_t>& codes) {
  return find_code(icode, nlev, nlev > 0 ? codes.data() : nullptr);
}

// control_level: the level of code icode of random-regression control
// variable i, its position in levels.mm_codes(i, 1); 0 when absent.  In a
// pre-processed data file the codes are running numbers from the table's
// first code: 1, or the start of an RRC range, whose records below it are
// left out.
std::int32_t control_level(std::int32_t icode, int i);

// not_found: reports icode missing from the table of effect ieff of trait
// iq (kk: 1 random effect, 2 fixed effect, 3 extra effect, 4 RR control
// variable) with the number of levels nlev, and ends the run.
[[noreturn]] void not_found(std::int64_t icode, int ieff, int iq, int kk, std::int64_t nlev);

// add_code: inserts equation icode into datavecs.jvec(1..nr), kept
// ascending, unless it is there; nr grows by one when it is inserted.  A
// full list ends the run ("  jvec too small").
void add_code(std::int32_t icode, std::int32_t& nr);

// new_code: replaces icode by its position in datavecs.jvec(1..nr); -9 (no
// equation) stays.  A code below 1 or absent from the list ends the run.
void new_code(std::int32_t& icode, std::int32_t nr);

// combination_no: the subject's combination of record counts per trait
// mark(1..nq) (numbered in order of first appearance, all nq counts
// compared), with the pair counts of traits; updates combinations.  whole:
// the subject could be taken record by record and is written whole only
// to be faster, so that a new combination of it takes the room beyond
// mxcombi (combination_room tells whether there is any).  More than
// mxcombi combinations of the other subjects stop the run, naming what
// makes the combinations and what to change.
void combination_no(std::int32_t& icombi, int nq, const Arr1<std::int32_t>& mark, bool whole = false);

// combination_room: combination_no can take a subject of the record counts
// mark(1..nq) written whole to be faster: its combination is known, or
// the room for such combinations is not used up.
bool combination_room(int nq, const Arr1<std::int32_t>& mark);

// residual_identity: the residual covariance matrix is fixed as a whole at
// an identity, so that every subject has combination 1.
bool residual_identity();

// get_kxx: coefficients random effect ii contributes at position i of
// trait iq's list: kxfit[ii], or the pair part's own order of fit.
int get_kxx(int ii, int i, int iq, const Arr1<int>& kxfit);

}  // namespace zl
