// Approximate minimum degree ordering with dense rows set aside: rows with
// more entries than 4/5 of the order are taken out, the rest is ordered by
// amdbar or amd, and the dense rows are placed last.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace zl
