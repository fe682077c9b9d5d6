// Small dense symmetric matrices: half-stored layout, storage conversions,
// traces, eigen-decomposition, inversion and generalised inverses.
//
// Layouts (all routines take plain pointers to the caller's storage and
// never check dimensions against it):
//  - half-stored matrix of order n: n(n+1)/2 values, the upper triangle row
//    by row, (1,1), (1,2), ..., (1,n), (2,2), ..., (n,n); this is also the
//    lower triangle column by column (LAPACK packed storage with "L").
//    The pointer addresses position 1: element (i,j) is p[ihmssf(i,j,n) - 1].
//  - full-stored matrix: column-major with leading dimension m (the declared
//    row count), order k <= m; the pointer addresses element (1,1), so
//    element (i,j) is p[(i-1) + (j-1)*m].  Pass arr.ptr(1, 1) of an Arr2
//    allocated with rows 1..m, and m.
//  - vectors: the pointer addresses element 1.
// Indices are 1-based as in the formulas; every position is 64-bit.
// Diagnostics go to the screen only.
#pragma once

#include <cstdint>
#include <vector>

namespace zl {

// ---- half-stored layout ---------------------------------------------------

// ihmssf: position (1-based) of element (i,j) of a half-stored matrix of
// order n; i and j in either order.
inline std::int64_t ihmssf(std::int64_t i, std::int64_t j, std::int64_t n) {
  std::int64_t k = i < j ? i : j;
  std::int64_t l = i < j ? j : i;
  return n * (k - 1) + l - k * (k - 1) / 2;
}

// ihmii: position of diagonal element i of a half-stored matrix of order n;
// ihmii(n, n) = n(n+1)/2 is the length of the vector.
inline std::int64_t ihmii(std::int64_t i, std::int64_t n) { return (i - 1) * n + i * (3 - i) / 2; }

// full2half: ww(1..kfit(kfit+1)/2) = the leading kfit x kfit block of the
// full matrix hh (leading dimension mfit), read from its lower triangle.
void full2half(const double* hh, double* ww, std::int64_t mfit, std::int64_t kfit);

// half2full: zeroes all mfit x mfit elements of hh, then fills its leading
// kfit x kfit block symmetrically from the half-stored ww.
void half2full(const double* ww, double* hh, std::int64_t mfit, std::int64_t kfit);

// vec2diag: zeroes all mfit x mfit elements of hh, then hh(i,i) = ww(i)
// for i = 1..kfit.
void vec2diag(const double* ww, double* hh, std::int64_t mfit, std::int64_t kfit);

// trace: sum of a(i,i), i = 1..n, of a full matrix with leading dimension m.
double trace(const double* a, std::int64_t m, std::int64_t n);

// two_trace: trace of the product a*b over the leading n x n blocks of two
// full matrices with leading dimension m: sum over i, j of a(i,j) b(j,i).
double two_trace(const double* a, const double* b, std::int64_t m, std::int64_t n);

// alloc_eig: makes eigendec.eig(1..mfit) and eigendec.vv(1..mfit, 1..mfit)
// available; kept with their contents when eig already has upper bound
// mfit, else reallocated (contents undefined).  A failed allocation ends
// the run with the stop text "alloc eig/vv".
void alloc_eig(std::int64_t mfit);

// ---- eigen-decomposition, inversion, generalised inverses ----------------

// What eigem says about its matrix.
enum class EigStatus {
  Ok,
  BadOrder,       // nq below 1
  NoConvergence,  // the rotations did not converge within kEigemSweeps sweeps
};
constexpr int kEigemSweeps = 500;
constexpr double kEigemAccuracy = 1e-6;

// eigem: eigen-decomposition of the half-stored symmetric matrix sig of
// order nq by cyclic Jacobi rotations.
//  sig    in:  half-stored, nq(nq+1)/2, not changed
//  eig    out: eig(1..nq), eigenvalues in descending order (ties: the
//              earlier diagonal position first)
//  zero   in:  not used
//  eigzer in:  eigenvalues strictly below it are counted in ineg
//  es     out: sum of the nq eigenvalues
//  iv     in:  leading dimension of vv, at least nq
//  vv     out: full (iv, nq); vv(1..nq, i) is the unit eigenvector of eig(i);
//              nothing outside the leading nq x nq block is written
//  nq     in:  order
//  ineg   out: number of eigenvalues below eigzer
// Writes nothing and keeps nothing between calls.  BadOrder for nq < 1 and
// NoConvergence (the outputs are then undefined) come back to the caller,
// which stops through eigem_stop.
[[nodiscard]] EigStatus eigem(const double* sig, double* eig, double zero, double eigzer, double& es,
                              std::int64_t iv, double* vv, std::int64_t nq, int& ineg);

// eigem_stop: the stop of a failed eigem: BadOrder shows "eigem : n =" with
// nq and stops; NoConvergence shows its three lines and stops with the text
// "numerical problems".
[[noreturn]] void eigem_stop(EigStatus st, std::int64_t nq);

// invvert: in-place inverse of the full n x n matrix a (leading dimension
// ia) by Gauss-Jordan elimination with row interchanges.  invlid returns
// true when a pivot below 1e-12 stopped it (a is then of no use; a screen
// line reports it); never stops the run.
void invvert(double* a, std::int64_t ia, std::int64_t n, bool& invlid);

// dxjxhf: in-place generalised inverse of the half-stored matrix a of
// order n by sweeping, pivoting on the largest absolute diagonal.
//  det   out: sum of ln|pivot| (never carries the sign)
//  zero  in:  pivot threshold; a largest remaining |pivot| not above it
//             ends the sweeps
//  nrank out: number of pivots taken
//  iopt  in:  print diagnostics on the screen
//  nneg  out: when given, the number of negative pivots taken (a matrix
//             of full rank is positive definite exactly when it is 0)
// Rows and columns never pivoted come back zero.  Never fails.
//  left  in:  optional, for a caller that may sweep on (see DxjSweeps)
//  beyond out: optional: the row whose pivot, the largest diagonal left,
//             is beyond the range of a double (infinite); the sweeps end
//             there and a is of no use.  0 when none.  Without it such a
//             pivot is taken as any other.
struct DxjSweeps;
void dxjxhf(double* a, double& det, double zero, int& nrank, std::int64_t n, bool iopt, int* nneg = nullptr,
            DxjSweeps* left = nullptr, std::int64_t* beyond = nullptr);

// What dxjxhf hands a caller that gives it `left` when it ends its sweeps
// below full rank (nrank < n), instead of finishing: d[1..n] the current
// diagonal, flag[i] the step that pivoted row i (0: never), nneg the
// negative pivots taken; a then holds the elements as the sweeps left
// them (not negated), so that the rows never pivoted hold their Schur
// complement.  The sweeps of dxjxhf and those of the matrix inversion
// run's ordered sweep leave one and the same state.  At full rank dxjxhf
// finishes as ever and left is not touched.
struct DxjSweeps {
  std::vector<double> d;
  std::vector<std::int64_t> flag;
  int nneg = 0;
};

// dxjxhf_finish: what dxjxhf does after its sweeps, for the state it left
// in s: the rows never pivoted zero, the others negated into the
// generalised inverse, and with iopt its closing screen lines
// (dxjxhf_report).
void dxjxhf_finish(double* a, const DxjSweeps& s, int nrank, std::int64_t n, bool iopt);

// dxjxhf_report: dxjxhf's closing screen lines for a matrix of order n
// inverted with rank nrank and nneg negative pivots: the rank when below
// n, the negative pivots, and a warning when their number is odd.
void dxjxhf_report(std::int64_t n, int nrank, int nneg);

// fdxjxhf: dxjxhf for the leading n x n block of the full matrix a (m, m);
// the whole m x m array is rewritten, zeros outside the leading block.
void fdxjxhf(double* a, double& det, double zero, int& nrank, std::int64_t n, std::int64_t m, bool iopt);

// ---- scaling to a unit diagonal ------------------------------------------

// unit_diagonal_scales: s(i) = |a(i,i)|^-1/2 of the half-stored matrix a of
// order n, 1 where the diagonal is 0, in s[0..n-1].  S A S (S = diag(s))
// has a diagonal of 1 (-1 where a(i,i) < 0, 0 in a row of no
// information): a tolerance on it is relative to each row's own size, so
// that a matrix whose rows are in other units (the information on a trait
// measured in other units) is judged as the same matrix.  S is regular,
// so S A S has the rank and the signs of the eigenvalues of A.
std::vector<double> unit_diagonal_scales(const double* a, std::int64_t n);

// scale_half: a(i,j) = s(i) a(i,j) s(j) over the half-stored matrix a of
// order n.  Applied to the inverse of S A S it gives the inverse of A.
void scale_half(double* a, std::int64_t n, const std::vector<double>& s);

// ginverse: in-place generalised inverse of the half-stored matrix sig of
// order n through its eigen-decomposition; eigenvalues below 100*zero are
// dropped.
//  eig   out: eig(1..n), eigenvalues in descending order, the first nrank
//             replaced by their reciprocals
//  det   out: sum of ln of the kept eigenvalues
//  nrank out: number of kept eigenvalues
//  opt   in:  print rank, det and eigenvalues on the screen
// The status is that of eigem (nothing else is done when it fails).
[[nodiscard]] EigStatus ginverse(double* sig, double* eig, double& det, double zero, int& nrank, std::int64_t n,
                                 bool opt);

}  // namespace zl
