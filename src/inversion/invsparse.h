// Method "SPA" of the matrix inversion run: the inverse elements within
// the pattern of the sparse Cholesky factor of a matrix read from a file;
// and, on the same order and pattern, the diagonal of the inverse of a
// matrix given in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "inversion/invfile.h"

namespace zl {

// The elements of a symmetric matrix: row, column and value of each, in
// either triangle; an element given twice counts with its later value.
struct MatrixElements {
  std::vector<std::int32_t> row, col;
  std::vector<double> value;
};

// inverse_diagonal: diag[i-1] = element (i, i) of the inverse of the
// symmetric positive definite matrix of order n given by el (row and
// column numbers 1..n), for i = 1..n.  The matrix is ordered and its
// factor's pattern found as by the sparse method of the inversion run,
// then factorised and inverted within that pattern by supernodes (dense
// blocks, as the mixed model matrix is), so that a dense part, such as
// the genotyped animals of a single-step inverse, costs what its
// factorisation does.  el is consumed: its storage goes once its values
// are in the factor's, before the factorisation's own work is had.
// Writes nothing to the screen.  Returns false, with diag empty, when the
// matrix is not positive definite or its factor needs more than 4-byte
// positions.
bool inverse_diagonal(std::int64_t n, MatrixElements el, std::vector<double>& diag);

}  // namespace zl

namespace zl::inverse_only_detail {

// Seconds of the phases of one sparse run (for the benchmark).
struct SparseTimes {
  double read = 0, order = 0, symbolic = 0, factor = 0, inverse = 0, output = 0;
};

// build_adj: the graph of the matrix of order n given by el: every
// off-diagonal element given, in either triangle and however often, is one
// edge.  xadj[1..n+1] are the row starts in adjncy (index 0 of both
// unused); row i lists its neighbours ascending, so first those below i,
// then those above.  Needs room for the edges at both ends, repeats
// included, and nothing else of the elements' size.
void build_adj(std::int64_t n, const MatrixElements& el, std::vector<std::int64_t>& xadj,
               std::vector<std::int32_t>& adjncy);

// sparse_run: reads the matrix of mf into the sparse store, orders it,
// factorises it, computes the inverse elements within the factor's pattern
// and writes them (lower triangle, row by row, each row ending with its
// diagonal) to the input name with ".inv" appended.  With times, the
// seconds of each phase are stored there.
void sparse_run(MatrixFile& mf, SparseTimes* times = nullptr);

}  // namespace zl::inverse_only_detail
