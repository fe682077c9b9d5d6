// Element access of the EM rounds: single elements (i, j) of the matrices
// the rounds read, by rows of the ordered mixed model system, whatever
// their storage.  Each look-up is symmetric in its two indices and gives 0
// for an element the storage does not hold (callers take an exact 0 from
// the inverse to mean "outside the kept pattern").
#pragma once

#include <cstdint>

#include "sparse/linkedlist.h"
#include "state/arrays.h"

namespace zl {

// A symmetric matrix in the pattern of the Cholesky factor: the diagonal
// apart, the off-diagonal values by columns in the factor's places.
struct PatternMatrix {
  const Arr1<std::int64_t>& ixvec1;  // column pointers into off
  const Arr1<std::int64_t>& ixvec2;  // subscript pointers into ixsub
  const Arr1<std::int32_t>& ixsub;   // ascending row subscripts per column
  const Arr1<double>& dia;
  const Arr1<double>& off;
};

// lhs_matrix: the coefficient matrix store (during EM: the sparse inverse
// within the factor pattern), sparse.dia / sparse.xspars.
PatternMatrix lhs_matrix();
// lhs2_matrix: the data-only copy of parameter-expanded runs, sparse.pxdia /
// sparse.pxoff, in the same places.
PatternMatrix lhs2_matrix();

// pattern_place: the place in m.off of element (max(r,c), min(r,c)) by a
// binary search of the column's subscripts; 0 when the pattern lacks it,
// for r == c and for an index below 1.
std::int64_t pattern_place(const PatternMatrix& m, std::int64_t r, std::int64_t c);

// get_lhselm: element (irow, icol) of m; the diagonal never consults the
// pattern (dia(nsrow) included).  An index below 1 gives 0.
double get_lhselm(const PatternMatrix& m, std::int64_t irow, std::int64_t icol);

// get_lhs2elm: element of the data-only copy (m = lhs2_matrix()); a
// negative column gives 0 on the sparse route, and (irow, nsrow) the data
// right-hand side of equation irow.
inline double get_lhs2elm(const PatternMatrix& m, std::int64_t irow, std::int64_t icol) {
  return get_lhselm(m, irow, icol);
}

// get_zhzelm: element (irow, icol) of the compressed Z'HZ store
// (px_lnklst): zdia for the diagonal, else zhz at the place lnkloc finds
// (0 when absent; the store is never changed).  BadIndex for an
// off-diagonal request with an index below 1 (xx then 0).
LlStatus get_zhzelm(double& xx, std::int64_t irow, std::int64_t icol);

}  // namespace zl
