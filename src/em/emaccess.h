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
// apart, the off-diagonal values by columns in the factor's places.  On the
// dense route (packed > 0) off is the whole matrix of that order, packed
// (lower triangle by columns, positions of ijdense), and dia the data
// right-hand side (data-only copy) or unused; the pattern arrays are not
// read.
struct PatternMatrix {
  const Arr1<std::int64_t>& ixvec1;  // column pointers into off
  const Arr1<std::int64_t>& ixvec2;  // subscript pointers into ixsub
  const Arr1<std::int32_t>& ixsub;   // ascending row subscripts per column
  const Arr1<double>& dia;
  const Arr1<double>& off;
  std::int64_t packed = 0;           // order of the packed matrix; 0: pattern form
};

// lhs_matrix: the coefficient matrix store (during EM: the sparse inverse
// within the factor pattern, sparse.dia / sparse.xspars; on the dense route
// the packed inverse densemme.zdense).
PatternMatrix lhs_matrix();
// lhs2_matrix: the data-only copy of parameter-expanded runs, sparse.pxdia /
// sparse.pxoff, in the same places (dense route: pxoff packed, pxdia the
// data right-hand side).
PatternMatrix lhs2_matrix();

// last_equation_row: the last row of the ordered system that is an
// equation: nsrow - 1 on the sparse route (row nsrow is the right-hand
// side), nsrow on the dense route.
std::int64_t last_equation_row();

// for_each_below: f(y, value) for every held element (y, x) of m with
// x < y <= last, in ascending y (pattern form: the column's places; packed:
// every row, zeros included).
template <class F>
void for_each_below(const PatternMatrix& m, std::int64_t x, std::int64_t last, F f) {
  if (m.packed > 0) {
    const std::int64_t n = m.packed, top = last < n ? last : n;
    const std::int64_t p0 = n * (x - 1) - x * (x - 1) / 2;  // place of (y, x) is p0 + y
    for (std::int64_t y = x + 1; y <= top; ++y) f(y, m.off(p0 + y));
    return;
  }
  const std::int64_t p0 = m.ixvec1(x), p1 = m.ixvec1(x + 1), s0 = m.ixvec2(x);
  for (std::int64_t p = p0; p < p1; ++p) {
    const std::int64_t y = m.ixsub(s0 + (p - p0));
    if (y > last) continue;
    f(y, m.off(p));
  }
}

// pattern_place: the place in m.off of element (max(r,c), min(r,c)) by a
// binary search of the column's subscripts; 0 when the pattern lacks it,
// for r == c and for an index below 1.
std::int64_t pattern_place(const PatternMatrix& m, std::int64_t r, std::int64_t c);

// get_lhselm: element (irow, icol) of m; the diagonal never consults the
// pattern (dia(nsrow) included).  An index below 1 gives 0.  Packed: the
// element at its packed place.
double get_lhselm(const PatternMatrix& m, std::int64_t irow, std::int64_t icol);

// get_lhs2elm: element of the data-only copy (m = lhs2_matrix()); a
// negative column gives 0 on the sparse route, and (irow, nsrow) the data
// right-hand side of equation irow; on the dense route (irow, -1) gives it.
inline double get_lhs2elm(const PatternMatrix& m, std::int64_t irow, std::int64_t icol) {
  if (icol < 0 && m.packed > 0) return irow >= 1 && irow <= m.dia.hi() ? m.dia(irow) : 0.0;
  return get_lhselm(m, irow, icol);
}
// data_rhs_col: the column under which get_lhs2elm gives the data
// right-hand side: nsrow on the sparse route, -1 on the dense route.
std::int64_t data_rhs_col();

// get_zhzelm: element (irow, icol) of the compressed Z'HZ store
// (px_lnklst): zdia for the diagonal, else zhz at the place lnkloc finds
// (0 when absent; the store is never changed).  BadIndex for an
// off-diagonal request with an index below 1 (xx then 0).
LlStatus get_zhzelm(double& xx, std::int64_t irow, std::int64_t icol);

}  // namespace zl
