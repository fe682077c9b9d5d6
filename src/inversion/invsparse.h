// Method "SPA" of the matrix inversion run: the inverse elements within
// the pattern of the sparse Cholesky factor of a matrix read from a file.
#pragma once

#include "inversion/invfile.h"

namespace zl::inverse_only_detail {

// Seconds of the phases of one sparse run (for the benchmark).
struct SparseTimes {
  double read = 0, order = 0, symbolic = 0, factor = 0, inverse = 0, output = 0;
};

// sparse_run: reads the matrix of mf into the sparse store, orders it,
// factorises it, computes the inverse elements within the factor's pattern
// and writes them (lower triangle, row by row, each row ending with its
// diagonal) to the input name with ".inv" appended.  With times, the
// seconds of each phase are stored there.
void sparse_run(MatrixFile& mf, SparseTimes* times = nullptr);

}  // namespace zl::inverse_only_detail
