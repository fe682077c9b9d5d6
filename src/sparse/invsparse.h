// Method "SPA" of the matrix inversion run: the inverse elements within
// the pattern of the sparse Cholesky factor of a matrix read from a file.
#pragma once

#include "sparse/invfile.h"

namespace zl::inverse_only_detail {

// sparse_run: reads the matrix of mf into the sparse store, orders it,
// factorises it, computes the inverse elements within the factor's pattern
// and writes them (lower triangle, row by row, each row ending with its
// diagonal) to the input name with ".inv" appended.
void sparse_run(MatrixFile& mf);

}  // namespace zl::inverse_only_detail
