// The pooled estimates of each run of the pooling series in
// "PoolEstimates.out", and the copies of the best point per run.
#pragma once

#include <string>

namespace zl {

// frobenius: the Frobenius norm of a - b for two full symmetric matrices
// of leading dimension mfit, from their diagonals and lower triangles.
double frobenius(const double* a, const double* b, int mfit);

// pool_copy_name: the name of the copy of the best point for run itune:
// the best point file's name and "_unpen" (run 0), or "_t" and the tuning
// factor in general form with six significant digits (0.5 "0.500000", 10
// "10.0000", 0.05 "0.500000E-01").
std::string pool_copy_name(int itune);

// part_writestims: the estimates of run itune (0 unpenalised, else the
// position of its tuning factor): the best point read back from
// "PoolBestPoint", each matrix with its eigenvalues below part_small (on
// the traits' units, plpool.unit) raised to it (plpool.sig), a matrix whose
// smallest eigenvalue on the units lies below twice part_small named as
// held at the floor (screen and its block), kept for the side-by-side
// tables (zig, eigall: the eigenvalues of the matrices themselves; the
// distances to the unpenalised run in fnorm, fnormp), its section of
// "PoolEstimates.out" (with the footer when there is no penalised series)
// and, in a series, the copy of the best point.
// Reads:  "PoolBestPoint", model, numbers, estimates, penalties, plpool.
// Writes: plpool.sig, zig, eigall, fnorm, fnormp; model.cov,
//         estimates.covvec; the files.
// Stops:  "PoolBestPoint" that cannot be read.
void part_writestims(int itune);

}  // namespace zl
