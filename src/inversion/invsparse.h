// Method "SPA" of the matrix inversion run: the inverse elements within
// the pattern of the sparse Cholesky factor of a matrix read from a file;
// and, on the same order and pattern, the diagonal of the inverse of a
// matrix given in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "inversion/invfile.h"
#include "state/sparse.h"  // NodePartition::NodeWork

namespace zl {

// The elements of a symmetric matrix: row, column and value of each, in
// either triangle; an element given twice counts with its later value.
struct MatrixElements {
  std::vector<std::int32_t> row, col;
  std::vector<double> value;
};

// A run of elements: row, column and value of the k-th at row[k], col[k],
// value[k], k < n.
struct ElementRun {
  const std::int32_t* row = nullptr;
  const std::int32_t* col = nullptr;
  const double* value = nullptr;
  std::size_t n = 0;
};

// The elements of a symmetric matrix as a stream: each call hands every
// element to `take`, run by run, in the same order on every call (so
// that an element given twice counts with its later value each time).  A
// source need not hold the elements: it may read them from a file on
// every call, which is what lets a large matrix be inverted without a
// copy of its elements beside its factor.
using ElementSink = std::function<void(const ElementRun&)>;
using ElementSource = std::function<void(const ElementSink& take)>;

// source_of: the elements of el as one run; el must outlive the source.
ElementSource source_of(const MatrixElements& el);

// Storage a caller lends to inverse_diagonal, dead for the caller while
// the call lasts: whatever it holds is lost.  Its pages go back to the
// system until the call writes them (block_discard), so that the graph of
// the matrix does not lie beside it.  work: node kernels' work blocks,
// such as those the mixed model equations' kernels have grown: used as
// they are, grown only where a node needs more, and handed back so.
// values, when given: room for the factor's values (places 1..), taken
// when it has at least as many places as the factor; else the call has
// storage of its own for them.
struct LentStorage {
  NodePartition::NodeWork& work;
  Arr1<double>* values = nullptr;
};

// inverse_diagonal: diag[i-1] = element (i, i) of the inverse of the
// symmetric positive definite matrix of order n whose elements the source
// gives (row and column numbers 1..n), for i = 1..n.  The matrix is
// ordered and its factor's pattern found as by the sparse method of the
// inversion run, then factorised and inverted within that pattern by
// supernodes (dense blocks, as the mixed model matrix is), so that a dense
// part, such as the genotyped animals of a single-step inverse, costs what
// its factorisation does.  The source is walked five times (twice for
// each of the two graphs, once for the values) and its elements are never
// held: beside what it is lent the call holds the graph (8 bytes an
// element off the diagonal, in the room of what is lent while that is
// not resident), then the pattern.  Writes nothing to the
// screen.  Returns false, with diag empty, when the matrix is not
// positive definite or its factor needs more than 4-byte positions.
bool inverse_diagonal(std::int64_t n, const ElementSource& elements, LentStorage lent, std::vector<double>& diag);

}  // namespace zl

namespace zl::inverse_only_detail {

// Seconds of the phases of one sparse run (for the benchmark).
struct SparseTimes {
  double read = 0, order = 0, symbolic = 0, factor = 0, inverse = 0, output = 0;
};

// build_adj: the graph of the matrix of order n whose elements the source
// gives (walked twice: counts, then lists): every off-diagonal element
// given, in either triangle and however often, is one edge.  xadj[1..n+1]
// are the row starts in adjncy (index 0 of both unused); row i lists its
// neighbours ascending, so first those below i, then those above.  Needs
// room for the edges at both ends, repeats included, and nothing else of
// the elements' size.  Returns the number of elements given.
std::int64_t build_adj(std::int64_t n, const ElementSource& elements, std::vector<std::int64_t>& xadj,
                       std::vector<std::int32_t>& adjncy);

// sparse_run: reads the matrix of mf into the sparse store, orders it,
// factorises it, computes the inverse elements within the factor's pattern
// and writes them (lower triangle, row by row, each row ending with its
// diagonal) to the input name with ".inv" appended.  With times, the
// seconds of each phase are stored there.
void sparse_run(MatrixFile& mf, SparseTimes* times = nullptr);

}  // namespace zl::inverse_only_detail
