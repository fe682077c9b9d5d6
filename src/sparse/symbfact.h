// Symbolic factorisation of a symmetric matrix in a given order, into the
// compressed column storage of its Cholesky factor, and the operation
// count of the numeric factorisation on that storage.
//
// Factor storage (n rows, arrays indexed from 1; pointers address element
// 1).  Positions are 64-bit, row numbers 32-bit:
//   xlnz(n+1)    column pointers: the off-diagonal non-zeros of column j
//                are at positions xlnz(j) .. xlnz(j+1)-1; xlnz(1) = 1
//   xnzsub(n+1)  subscript pointers: the row of the entry at position
//                xlnz(j) + t is nzsub(xnzsub(j) + t), t = 0, 1, ...
//   nzsub(maxsub) row subscripts, ascending within a column; a column
//                whose rows equal the tail of a stored list points into it
//   maxlnz       off-diagonal non-zeros = xlnz(n) - 1
//   maxsub       subscripts in use = xnzsub(n)
// The last column has no entries: xlnz(n+1) = xlnz(n), xnzsub(n+1) =
// xnzsub(n).  xnzsub(j) of an empty column may hold any value.
#pragma once

#include <cstdint>
#include <string>

#include "sparse/sparse_status.h"
#include "state/arrays.h"

namespace zl {

// ssmbfct: the factor storage of the matrix whose graph is xadj/adjncy
// (node v's neighbours adjncy(xadj(v) .. xadj(v+1)-1), numbered before the
// ordering, symmetric; self-loops are ignored) in the order perm (new ->
// old) with inverse invp (old -> new).
//   maxsub  in: length of nzsub; out: subscripts used
//   nzend   out: the subscript position needed when the call fails
// Returns Ok; TooFewSubscripts when nzsub is too short (xlnz, xnzsub,
// maxlnz and maxsub are then incomplete; nzend and the length passed in
// make the caller's line, ssmbfct_nzend_line); NoMemory when its five
// work arrays of n entries cannot be had; BadInput for n < 0.  Time: one
// step per neighbour listed and per subscript merged or stored, and a sort
// of the rows a column adds to the longest structure it merges, so that a
// dense block of n rows costs in proportion to its n^2 neighbours, not n^3.
SparseStatus ssmbfct(std::int32_t neqns, const std::int64_t* xadj, const std::int32_t* adjncy,
                     const std::int32_t* perm, const std::int32_t* invp, std::int64_t* xlnz, std::int64_t& maxlnz,
                     std::int64_t* xnzsub, std::int32_t* nzsub, std::int64_t& maxsub, std::int64_t& nzend);

// ssmbfct_room: ssmbfct into nzsub, whose length on entry is only an
// estimate: while the subscripts do not fit, nzsub is enlarged (to twice
// its length, at least to the position the failed call needed, at most to
// maxlen) and the call repeated.  The inputs are not changed by a failed
// call, so the result is the one a large enough array gives at once.
// nzsub keeps its final length; maxsub is the number in use.  Returns the
// status of the last call (TooFewSubscripts only when maxlen itself is
// too short; nzend then the position needed).
SparseStatus ssmbfct_room(std::int32_t neqns, const std::int64_t* xadj, const std::int32_t* adjncy,
                          const std::int32_t* perm, const std::int32_t* invp, std::int64_t* xlnz,
                          std::int64_t& maxlnz, std::int64_t* xnzsub, Arr1<std::int32_t>& nzsub,
                          std::int64_t maxlen, std::int64_t& maxsub, std::int64_t& nzend);

// ssmbfct_nzend_line: the screen line of a subscript array that is too
// short: the position needed and the length given.
std::string ssmbfct_nzend_line(std::int64_t nzend, std::int64_t maxsub);

// opscount: operations of the left-looking column factorisation on the
// storage above: for every column its off-diagonal count, and for every
// non-zero L(j,k) one plus the non-zeros of column k below row j.
// Returns Ok, or NoMemory when its two work arrays cannot be had (nnops
// is then 0).
SparseStatus opscount(std::int32_t neqns, const std::int64_t* xlnz, const std::int64_t* xnzsub,
                      const std::int32_t* nzsub, double& nnops);

}  // namespace zl
