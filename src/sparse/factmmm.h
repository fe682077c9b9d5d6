// The factorisation stage of every likelihood evaluation on the sparse
// route: the augmented mixed model matrix assembled in the record sparse
// is overwritten by its Cholesky factor, which yields log|C| and y'Py.
#pragma once

#include <cstdint>

#include "sparse/factor.h"

namespace zl {

// mmm_factor: the kernels' view of the factor storage in the record sparse
// (numbers.nsrow rows, the pattern, values, partition and dense block).
Factor mmm_factor();

// factorise_mmm: factorises the matrix held in sparse, supernodal with
// options.supernode, else by columns with the trailing dense block of the
// current pattern (sparse.mmdense), and sets
//   detc = log|C| = 2 * sum of ln L(i,i) over i < nsrow with L(i,i) > zero,
//   ypy  = L(nsrow,nsrow)^2.
// A pivot the column route rejects is an invalid point: invalid = true
// (never set false here), detc and ypy keep their values, and with
// options.details one message line says so.  With options.mmmposdef it is
// an error instead: the two error lines and a stop, completed at the first
// evaluation (options.firstlogl) by the dependency report (write_warnfix).
// A dense block that LAPACK rejects, on either route, stops the run with
// its code.  Reads numbers (nsrow, zero), options, and for the report
// orders, mudmap, levels and model.
void factorise_mmm(double& detc, double& ypy, bool& invalid);

// write_warnfix: expects lines 1 and 2 of errl to be filled; adds lines 3
// to 11, the report of the fixed-effect level whose equation is at factor
// row irow (lines 8 to 11 stay blank when the row is no fixed-effect
// level), writes lines 1 to 11 and stops the run.
[[noreturn]] void write_warnfix(std::int64_t irow);

}  // namespace zl
