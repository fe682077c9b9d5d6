// The check of an inverse in the matrix inversion run, made without a
// second copy of the matrix: products of the matrix with a fixed probe are
// taken before the method overwrites it, and its rows are read again from
// the file only where a sweep left rows out.  Beside it the stops of an
// inverse that a double cannot hold and of a matrix with an empty row.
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

// A real kept as m 2^e, m a double with 0.5 <= |m| < 1 (or 0, or not a
// finite number, with e 0): a sum of the check whose terms lie beyond the
// range of a double, or below its normal numbers, kept on a scale of its
// own.
struct Wide {
  double m = 0.0;
  std::int64_t e = 0;
  Wide() = default;
  Wide(double x);  // NOLINT: a double is a Wide on the scale 2^0
};

// What the check keeps of the matrix A (order n) before the method: the
// probe v (entries of either sign, sizes 0.5 to 1, the same on every run),
// A v, |A| |v| (|.| element by element) and the scale of each row
// (row_scales of the diagonal), against which the sweeps judge pivots.
// Where a row of A v or |A| |v| lies beyond the range of a double (or
// below its normal numbers), both are kept row by row on scales of their
// own in wav and wabsav, which are empty otherwise.
struct InverseProbe {
  std::vector<double> v, av, absav, ref;
  std::vector<Wide> wav, wabsav;
};

// probe_matrix: the probe of the half-stored a of order n.  Two products
// of O(n^2), no copy of a; the rows once more on their own scales where a
// double does not hold them.
InverseProbe probe_matrix(const double* a, std::int64_t n);

// The verdict on an inverse: the row where the residual is furthest above
// what rounding and the rank decisions allow, its residual and its
// allowance (as text: either may lie beyond the range of a double).
struct InverseVerdict {
  bool pass = true;
  bool full_rank = true;  // the residual is G A v - v, else A G A v - A v
  bool finite = true;     // the worst row's residual and allowance are numbers
  std::int64_t row = 0;   // the worst row, 0 when every row passes
  std::string residual;   // |residual| of that row
  std::string scale;      // its allowance: tol |G| |A| |v| (or tol |A| |G| |A| |v| + ...)
};

// judge_inverse: whether g (half-stored, order n) is a generalised inverse
// of the matrix of the probe p, row by row, relative to the size of each
// row's terms, so that neither the matrix's units nor its condition decide:
//  - no row of g zero (the method took every row), or not dependent (a
//    method of full rank): G A v = v, each row i within tol (|G| |A| |v|)_i;
//    this holds for the inverse up to the rounding of the products, and
//    then A G A = A as well;
//  - rows of g zero (left out as dependent by a sweep): A G A v = A v,
//    each row i within tol (|A| |G| |A| |v|)_i, and for a row left out also
//    within 10 zero sqrt(ref_i) sum over the rows j left out of
//    sqrt(ref_j) |v_j|, the size of the Schur complement the sweeps take
//    for zero.  The products with A come from one more reading of the
//    file mf (its records summed, the superseded values taken back out); a
//    record that cannot be read stops the run as in the passes before.
// The sums are taken in doubles, and again row by row on scales of their
// own where a double does not hold them, so that the check itself never
// overflows.  A residual or allowance that is not a number fails.
InverseVerdict judge_inverse(const MatrixFile& mf, const InverseProbe& p, const std::vector<Superseded>& sup,
                             const double* g, std::int64_t n, double tol, double zero, bool dependent);

// check_inverse: judge_inverse with tol max(1e-6, 10 zero); an inverse
// that fails stops the run before anything is written, naming the file,
// the method (its option how), the row and the measure.
void check_inverse(const MatrixFile& mf, const std::string& how, const InverseProbe& p,
                   const std::vector<Superseded>& sup, const double* g, std::int64_t n, double zero, bool dependent);

// An element (row <= col) of a symmetric matrix; row 0: none.
struct ElementAt {
  std::int64_t row = 0;
  std::int64_t col = 0;
};

// first_not_finite: the first element (i, j), i <= j, row by row, of the
// half-stored a of order n that is not a finite number; so its row is the
// first that holds one.
ElementAt first_not_finite(const double* a, std::int64_t n);

// What a method found beyond the range of a double.
enum class Beyond {
  Element,  // an element of the inverse
  Raised,   // an element of the matrix with its eigenvalues raised ("EIG")
  Sweep,    // a diagonal of the sweep, after the rows swept before it
  Scaled,   // an element of the matrix scaled to a unit diagonal for the method
  LogDet,   // the log determinant
};

// stop_beyond: stops the run, nothing written: the inverse of mf by how is
// not representable in double precision; at names the row (and for an
// element its column), what the value there.
[[noreturn]] void stop_beyond(const MatrixFile& mf, const std::string& how, Beyond what, ElementAt at);

// stop_empty_row: stops the run, nothing written: row of mf holds no
// element, so the matrix is singular, and the method how inverts a
// positive definite matrix only.
[[noreturn]] void stop_empty_row(const MatrixFile& mf, const std::string& how, std::int64_t row);

}  // namespace zl::inverse_only_detail
