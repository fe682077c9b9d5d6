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
  Arr1<std::int64_t> xlnz;
  Arr1<std::int64_t> xnzsub;
  Arr1<std::int32_t> nzsub;
  std::int64_t maxlnz() const { return xlnz(n + 1) - 1; }
};

// inv_order: a fill-reducing order of the graph of n nodes whose
// neighbours are adjncy[xadj[i] .. xadj[i+1]-1] (index 0 unused, both
// directions, no self loops): multiple minimum degree below 25000 nodes
// (nofsub then bounds the compressed subscripts of the factor, else 0),
// nested dissection otherwise.  perm[r] is the node at new position r,
// invp[i] the new position of node i (both 1..n).  The graph is not
// changed.  A kernel failure stops the run with a stop text.  With report
// the minimum degree order's two screen lines.
void inv_order(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
               std::vector<std::int32_t>& perm, std::vector<std::int32_t>& invp, std::int64_t& nofsub,
               bool report = true);

// inv_order_in_place: the same order as inv_order, computed in the lists
// of adjncy themselves, which it overwrites (xadj is kept): for a caller
// that can build the graph again more cheaply than it can hold a copy.
void inv_order_in_place(std::int64_t n, const std::vector<std::int64_t>& xadj, std::vector<std::int32_t>& adjncy,
                        std::vector<std::int32_t>& perm, std::vector<std::int32_t>& invp, std::int64_t& nofsub,
                        bool report = true);

// inv_symbolic: the pattern of L for the graph in the order perm/invp, the
// subscript array first sized maxsub and enlarged when the factorisation
// asks for more.  False (f unusable) when L or its subscripts need more
// than 4-byte positions reach, or the factorisation fails otherwise.
bool inv_symbolic(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
                  const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp, std::int64_t maxsub,
                  FactorPattern& f);

// inv_opscount: the operation count of the left-looking factorisation over
// the pattern (0 when it cannot be had).
double inv_opscount(const FactorPattern& f);

}  // namespace zl::inverse_only_detail
