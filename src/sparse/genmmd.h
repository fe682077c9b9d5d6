// Multiple minimum degree ordering of a symmetric graph (Liu's algorithm,
// with multiple elimination, supernodes and external degrees).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sparse/sparse_status.h"

namespace zl {

// Called every 5000 elimination steps with the step count, the node being
// eliminated and the current minimum degree (an isolated node has degree
// 1 in this counting); the caller writes genmmd_progress_line(...).
using GenmmdProgress = std::function<void(std::int64_t mmdcal, std::int32_t node, std::int32_t mdeg)>;

// ggenmmd: fill-reducing permutation of the graph of nsrow nodes whose
// neighbours are kvcol(kfirst(v) .. kfirst(v+1)-1) (pointers address
// element 1; every edge listed at both ends; no self-loops; kvcol has
// mkvcol entries).  kvcol is overwritten (it holds the quotient graph);
// kfirst is not changed.
//   invprm(node) = new position; ivperm(position) = node
//   idelta       tolerance of multiple elimination (0: every node of the
//                current minimum degree before an update; < 0: single)
//   ibig         the largest marker value (2147483647)
//   nofsub       count of compressed subscripts of the factor (its bound)
// Returns Ok (nothing done for nsrow <= 0), BadInput when the lists do
// not fit in mkvcol, NoMemory when the four work arrays cannot be had.
SparseStatus ggenmmd(std::int32_t nsrow, const std::int64_t* kfirst, std::int32_t* kvcol, std::int32_t* invprm,
                     std::int32_t* ivperm, std::int32_t idelta, std::int32_t ibig, std::int64_t& nofsub,
                     std::int64_t mkvcol, const GenmmdProgress& progress = {});

namespace detail {
// ggenmmd_rows_below: ggenmmd with the count of unnumbered nodes below
// which external degrees are read from bit rows instead of the element
// lists given (ggenmmd's own choice is a few thousand; 0 never; no rows
// with idelta below -1).  Every value gives the same order: the tests
// compare them.
SparseStatus ggenmmd_rows_below(std::int32_t rows_below, std::int32_t nsrow, const std::int64_t* kfirst,
                                std::int32_t* kvcol, std::int32_t* invprm, std::int32_t* ivperm, std::int32_t idelta,
                                std::int32_t ibig, std::int64_t& nofsub, std::int64_t mkvcol,
                                const GenmmdProgress& progress = {});
}  // namespace detail

// genmmd_progress_line: the screen line of the progress report.
std::string genmmd_progress_line(std::int64_t mmdcal, std::int32_t node, std::int32_t mdeg);

}  // namespace zl
