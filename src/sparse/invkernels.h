// The kernels of the sparse engine as the sparse method of the matrix
// inversion run calls them: fill-reducing order, symbolic factorisation,
// operation count and numeric column Cholesky on one pattern layout.
//
// Pattern of the factor L: the layout of the numeric kernels' Factor
// (sparse/factor.h), 1-based Arr1 arrays:
//  xlnz(1..n+1)   off-diagonal elements of column j at positions
//                 xlnz(j) .. xlnz(j+1)-1
//  xnzsub(1..n+1) the row of position xlnz(j) + t is nzsub(xnzsub(j) + t)
//  nzsub          row subscripts, ascending within a column, all above j
// The pattern is closed under elimination.
#pragma once

#include <cstdint>
#include <vector>

#include "state/arrays.h"

namespace zl::inverse_only_detail {

struct FactorPattern {
  std::int64_t n = 0;
  Arr1<std::int32_t> xlnz;
  Arr1<std::int32_t> xnzsub;
  Arr1<std::int32_t> nzsub;
  std::int64_t maxlnz() const { return xlnz(n + 1) - 1; }
};

// inv_order: a fill-reducing order of the graph of n nodes whose
// neighbours are adjncy[xadj[i] .. xadj[i+1]-1] (1-based, both directions,
// no self loops).  perm[r] is the node at new position r, invp[i] the new
// position of node i (both 1..n).  The graph is not changed.
void inv_order(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
               std::vector<std::int32_t>& perm, std::vector<std::int32_t>& invp);

// inv_symbolic: the pattern of L for the graph in the order perm/invp.
// False (f unusable) when L has more elements than 4-byte positions reach.
bool inv_symbolic(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
                  const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp, FactorPattern& f);

// inv_opscount: the operation count of the left-looking factorisation over
// the pattern: per column with c off-diagonal elements, c + c(c+1)/2.
double inv_opscount(const FactorPattern& f);

}  // namespace zl::inverse_only_detail
