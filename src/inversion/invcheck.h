// The check of a sweep's generalised inverse in the matrix inversion run,
// made without a second copy of the matrix: products of the matrix with a
// fixed probe are taken before the sweep overwrites it, and its rows are
// read again from the file only where the sweep left rows out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inversion/invfile.h"

namespace zl::inverse_only_detail {

// An element whose value a later record of the file replaced (the dense
// store keeps the last value given): a reading of the file that sums its
// records takes it back out.
struct Superseded {
  std::int64_t row = 0;
  std::int64_t col = 0;
  double value = 0.0;
};

// What the check keeps of the matrix A (order n) before the sweep: the
// probe v (entries of either sign, sizes 0.5 to 1, the same on every run),
// A v, |A| |v| (|.| element by element) and the scale of each row
// (row_scales of the diagonal), against which the sweeps judge pivots.
struct InverseProbe {
  std::vector<double> v, av, absav, ref;
};

// probe_matrix: the probe of the half-stored a of order n.  Two products
// of O(n^2), no copy of a.
InverseProbe probe_matrix(const double* a, std::int64_t n);

// The verdict on an inverse: the row where the residual is furthest above
// what rounding and the rank decisions allow, its residual and its scale.
struct InverseVerdict {
  bool pass = true;
  bool full_rank = true;         // the residual is G A v - v, else A G A v - A v
  std::int64_t row = 0;          // the worst row, 0 when every row passes
  double residual = 0.0;         // |residual| of that row
  double scale = 0.0;            // |G| |A| |v| (or |A| |G| |A| |v|) of that row
};

// judge_inverse: whether g (half-stored, order n) is a generalised inverse
// of the matrix of the probe p, row by row, relative to the size of each
// row's terms, so that neither the matrix's units nor its condition decide:
//  - no row of g zero (the sweep took every row): G A v = v, each row i
//    within tol (|G| |A| |v|)_i; this holds for the inverse up to the
//    rounding of the products, and then A G A = A as well;
//  - rows of g zero (left out as dependent): A G A v = A v, each row i
//    within tol (|A| |G| |A| |v|)_i, and for a row left out also within
//    10 zero sqrt(ref_i) sum over the rows j left out of sqrt(ref_j) |v_j|,
//    the size of the Schur complement the sweeps take for zero.  The
//    products with A come from one more reading of the file mf (its
//    records summed, the superseded values taken back out); a record that
//    cannot be read stops the run as in the passes before.
// A residual or scale that is not a finite number fails.
InverseVerdict judge_inverse(const MatrixFile& mf, const InverseProbe& p, const std::vector<Superseded>& sup,
                             const double* g, std::int64_t n, double tol, double zero);

// check_sweep_inverse: judge_inverse with tol max(1e-6, 10 zero); an
// inverse that fails stops the run before anything is written, naming the
// file, the method (its option how), the row and the measure.
void check_sweep_inverse(const MatrixFile& mf, const std::string& how, const InverseProbe& p,
                         const std::vector<Superseded>& sup, const double* g, std::int64_t n, double zero);

}  // namespace zl::inverse_only_detail
