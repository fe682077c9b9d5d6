// Approximate minimum degree ordering with dense rows set aside: rows with
// more entries than 4/5 of the order are taken out, the rest is ordered by
// amdbar or amd, and the dense rows are placed last.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sparse/amd_v11.h"
#include "sparse/sparse_status.h"

namespace zl {

// Called once for each candidate row (more than t entries) with the row,
// its number of entries, the order nn and the threshold t; the caller
// writes amdpre_dense_line(...) where it wants it.
using DenseRowNote = std::function<void(std::int32_t row, std::int32_t len, std::int32_t nn, std::int32_t t)>;

// amdpre: arrays as for amd (amd_v11.h), of nn entries, plus mapping (nn,
// work).  The lists must be contiguous and in row order: row i's list ends
// at pe(i+1)-1, row nn's at pfree-1.
//   iopt 1: the remaining rows are ordered by amdbar (with iovflo);
//   iopt 2: by amd.
// Returns UnknownVariant for any other iopt (nothing is touched),
// BadInput for nn < 0 or iwlen < pfree - 1, otherwise Ok.  last and elen
// hold the permutation of all nn rows; pe, nv, pfree and ncmpa are those
// of the graph without the dense rows.
SparseStatus amdpre(int iopt, std::int32_t nn, std::int64_t* pe, std::int32_t* iw, std::int32_t* len,
                    std::int64_t iwlen, std::int64_t& pfree, std::int32_t* nv, std::int32_t* next,
                    std::int32_t* last, std::int32_t* head, std::int32_t* elen, std::int32_t* degree,
                    std::int64_t& ncmpa, std::int32_t* w, std::int32_t iovflo, std::int32_t* mapping,
                    const DenseRowNote& dense = {}, const AmdProgress& progress = {});

// amdpre_threshold: t, the most entries a row may have without being a
// candidate: the integer part of nn times the single-precision 0.8.
std::int32_t amdpre_threshold(std::int32_t nn);

// amdpre_dense_line: the screen line of one candidate row.
std::string amdpre_dense_line(std::int32_t row, std::int32_t len, std::int32_t nn, std::int32_t t);

// ---- nearly dense rows, for every minimum-degree ordering ------------------------
// A row joined to more than about 10·√n others (the level of a fixed
// effect that most records carry) makes every elimination step next to it
// update its long list, while it ends in the last dense block of the
// factor whatever its place.  Such rows are set aside before a minimum-
// degree ordering and placed after all the others, as the best minimum-
// degree codes do; the fill stays that of the rest of the order.

// dense_row_threshold: the most entries a row may have without being set
// aside: max(16, ⌊10·√n⌋).
std::int32_t dense_row_threshold(std::int32_t n);

// The rows of a graph that set_dense_aside kept and set aside.
struct DenseAside {
  std::vector<std::int32_t> keep;   // keep[k-1]: the input row of row k of the reduced graph
  std::vector<std::int32_t> dense;  // the rows set aside, ascending
};

// set_dense_aside: the graph of n rows whose lists are adj(xadj(i) ..
// xadj(i+1)-1) (1-based, contiguous, in row order, every edge at both
// ends) loses, in place, its rows with more than dense_row_threshold(n)
// entries: the other rows are renumbered 1..m in row order, their lists
// keep their order without the rows set aside, and xadj(1..m+1) describes
// the result.  Returns m (n when no row is set aside; the graph is then
// untouched).
std::int32_t set_dense_aside(std::int32_t n, std::int64_t* xadj, std::int32_t* adj, DenseAside& aside);

// place_dense_last: the order of the reduced graph of m rows, perm(1..m)
// (position -> row), becomes the order of the n input rows: the kept rows
// in that order, then the rows set aside in ascending order; invp(row) =
// position for every row.
void place_dense_last(std::int32_t n, std::int32_t m, const DenseAside& aside, std::int32_t* perm, std::int32_t* invp);

}  // namespace zl
