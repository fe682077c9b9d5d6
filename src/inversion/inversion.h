// The matrix inversion run: one symmetric matrix read from a file of
// (row, column, value) records is inverted by one of five methods and its
// inverse written to the input name with ".inv" appended.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace zl {

// inverse_only: the whole run (stage).  Reads options (verbose),
// inversion (invmode, matmode, eigmin), filenames.invinfile and
// numbers.zero; writes the output files and returns (the run ends in
// run_stages), or stops the run on an error.
void inverse_only();

// dxjyhf: in-place generalised inverse of the half-stored matrix a of
// order n by the sweep operator, pivots taken in the prescribed order.
//  a      in/out: n(n+1)/2 values, upper triangle row by row; on return G
//         with A G A = A: the inverse of the rows swept, zero elsewhere
//  order  in: order[s-1] is the row pivoted at step s, a permutation of 1..n
//  det    out: sum of ln of the positive pivots; 0 when a negative pivot
//         was used (a three-line warning then goes to the screen and log)
//  zero   in: a pivot with |d| <= zero at its turn waits until the rows
//         after it are swept, and is swept then if it has become larger
//         (a zero diagonal is no dependency: [[0, 1], [1, 2]] has full
//         rank); two waiting rows whose element is above the zero while
//         both pivots are not are swept as one 2 x 2 block.  The rows left
//         depend on the rows swept, and come back zero.
//  nrank  out: the rows swept
//  ref    in, optional: ref[k-1] > 0, the scale of row k, which makes the
//         test of its pivot |d| <= zero * ref[k-1] (and of element (k, l)
//         zero * sqrt(ref[k-1] ref[l-1]))
// A step touches only the rows with a non-zero entry in the pivot column,
// so sparse rows pivoted first cost little.  Returns 0, or the row whose
// diagonal (after the rows swept before it) left the range of a double:
// the sweeps end there, and a, det and nrank are of no use.
std::int64_t dxjyhf(double* a, const std::int32_t* order, double& det, double zero, int& nrank, std::int64_t n,
                    const double* ref = nullptr);

// packed_cholesky: A = L L' in place for the symmetric matrix of order n
// held packed in ap (the lower triangle by columns: the half-stored
// layout), as LAPACK's dpptrf computes it, but with each pivot d compared
// with the operational zero: |d| <= zero marks a row that depends on the
// rows before it, whose column of L is set to 0 and left out, so that the
// rows after it are factorised on (for a positive semi-definite matrix the
// pivots kept are those of its rank).
//  rank      the pivots kept
//  negative  the column of the first pivot below -zero (or NaN), where the
//            factorisation stops (ap is then part done); 0 when none
//  ref       optional: ref[j-1] > 0, the scale of row j, which makes the
//            tests of its pivot d <= zero * ref[j-1] and d < -zero * ref[j-1]
// Never fails otherwise.
struct PackedCholesky {
  int rank = 0;
  int negative = 0;
};
PackedCholesky packed_cholesky(double* ap, int n, double zero, const double* ref = nullptr);

// row_scales: the scale of each row of a symmetric matrix from its
// diagonal (diag[i-1] the element (i, i)): |diag[i-1]|, or, for a row
// whose diagonal is 0 (or not finite), the largest finite |diag| of the
// matrix (1 when there is none).  Each pivot compared with the
// operational zero times its row's scale is judged in the matrix's own
// units, so that the rank found for c A is that of A, whatever c.
std::vector<double> row_scales(std::vector<double> diag);

// times_scales: x si sj for the scales si, sj of two rows; their product is
// taken first where it is a normal double, else x si first: rows whose
// diagonals lie far from 1 on the same side have scales whose product
// leaves the range of a double where x times both may not.
inline double times_scales(double x, double si, double sj) {
  const double s = si * sj;
  return std::isnormal(s) ? x * s : x * si * sj;
}

// rev_order: the pivot order of method "REV": rows 1..n by increasing
// noff[i-1] (off-diagonal non-zeros of row i).  Ties fall as in an
// insertion that appends a row whose count is not below the largest count
// placed so far, and otherwise puts it before every placed row of an equal
// or larger count.
std::vector<std::int32_t> rev_order(const std::vector<std::int32_t>& noff);

}  // namespace zl
