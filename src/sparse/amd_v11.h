// Approximate minimum degree orderings of a symmetric pattern: amd (with
// aggressive absorption) and amdbar (without).
//
// Arrays are the caller's; every pointer addresses element 1 (a row i is
// at p[i-1]).  Rows and row numbers are 32-bit, positions in iw 64-bit.
// The graph: row i's neighbours are iw(pe(i) .. pe(i)+len(i)-1); the
// pattern is symmetric, without diagonal entries or duplicates, entries in
// 1..n; the lists lie in iw(1 .. pfree-1) and iw has iwlen positions.
// The order of entries within a list decides ties, so the same lists
// always give the same permutation.  Nothing is allocated; the input lists
// are consumed.
//
// Outputs:
//   last(k)  row placed in position k (the permutation, new -> old)
//   elen(i)  position of row i (the inverse permutation, old -> new)
//   pe(i)    assembly tree: -p (p a row placed after i) or 0 for a root
//   nv(i)    0 for a row eliminated with or merged into another; for a
//            pivot the size of its front (block rows plus its degree)
//   pfree    peak of the storage counter of the quotient graph
//   ncmpa    number of compactions of iw
// next, head, degree and w are work arrays of n entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sparse/sparse_status.h"

namespace zl {

// Called with the count of elimination steps every 50000 steps of a long
// run; the caller writes amd_progress_line(count) where it wants it.
using AmdProgress = std::function<void(std::int64_t nloop)>;

// amd: approximate minimum degree with aggressive absorption.  Returns
// BadInput when n < 0 or iwlen < pfree - 1 (nothing is touched then),
// otherwise Ok.
SparseStatus amd(std::int32_t n, std::int64_t* pe, std::int32_t* iw, std::int32_t* len, std::int64_t iwlen,
                 std::int64_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last, std::int32_t* head,
                 std::int32_t* elen, std::int32_t* degree, std::int64_t& ncmpa, std::int32_t* w,
                 const AmdProgress& progress = {});

// amdbar: the same without aggressive absorption; iovflo is the largest
// positive integer the marks may reach (the caller passes 2147483647).
SparseStatus amdbar(std::int32_t n, std::int64_t* pe, std::int32_t* iw, std::int32_t* len, std::int64_t iwlen,
                    std::int64_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last,
                    std::int32_t* head, std::int32_t* elen, std::int32_t* degree, std::int64_t& ncmpa,
                    std::int32_t* w, std::int32_t iovflo, const AmdProgress& progress = {});

// amd_progress_line: the screen line of the progress count.
std::string amd_progress_line(std::int64_t nloop);

}  // namespace zl
