// The Z'HZ store of reduced-rank EM: the data part of the coefficient
// matrix of the full model (every level of random effect k with kkfit(k)
// equations), element by element in the linked-list store px_lnklst,
// indexed by full-model equation numbers (no ordering, no zero
// constraints).  After a value pass, summed over the subjects of
// "recoded4.bin" (R^-1 the subject's residual inverse, z_e the column of
// equation e of its full-model design, x_c the covariable values):
//   zrhs(e) = z_e' R^-1 y,  zdia(e) = z_e' R^-1 z_e,
//   element (e, f), e > f, both in one subject's list:  z_e' R^-1 z_f,
//   element (e, c), c a covariable equation (1..lim1):  z_e' R^-1 x_c.
// Products of two covariables, their right-hand sides, y'R^-1 y and every
// random-effect covariance block are not held.
//
// The structure pass gathers every element with a non-zero subject product
// (sorted and without repeats as it goes, in time n log n of the elements
// met whatever the length of a row, with nothing sized up front), and the
// store is then laid out as compressed rows holding exactly their
// elements: one integer and one double per element, no chain array.
#pragma once

#include <cstdint>

namespace zl {

// px_mmm_data: one pass over "recoded4.bin".  add false: the structure
// only (value arrays untouched); add true: zhz, zdia, zrhs are zeroed and
// the values added.  sorted false: the elements met are gathered for the
// structure (only while zhz_build_structure runs); sorted true: found in
// the compressed store, an absent one skipped.  Subject loop by analysis type: 1, 2 px_data_muv,
// 3, 4 px_data_rreg; any other stops with "error mmm_data_px".  The
// residual inverses are those of estimates.parvec.  Stops: "alloc qhq",
// "dvec2 for residual fixed & identity" (then zlm_notyet), the stores'
// index and recoded-file errors.
void px_mmm_data(bool add, bool sorted);

// zhz_build_structure: the structure pass, then the store in compressed
// rows: jfirst(1..nsrow2+1) row starts, jvcol(nrczhz) ascending columns
// within a row, no jnext; zdia/zrhs (nsrow2) and zhz (nrczhz) allocated
// (values 0).  Allocation failures report "JVFIRST", "PX-JVCOL", "PX-ZHZ"
// through zlm_noalloc, or stop with "pxem: alloc zdia".
void zhz_build_structure();

// zhz_place: the position of element (max(r, c), min(r, c)), r != c, in the
// compressed store by a binary search of the row's ascending columns; 0
// when absent or an index is below 1.
std::int64_t zhz_place(std::int64_t r, std::int64_t c);

// zhz_release: the store's arrays released (end of run or a new set-up).
void zhz_release();

}  // namespace zl
