// Newton step of an AI-REML iterate from a modified Cholesky factorisation
// of the average information matrix, for when that matrix is not safely
// positive definite.
//
// eskow_modchol and forsgren_parchol work on the record derivs: they read
// nparm2 (order n), hess (half-stored of order n), grad (1..n) and
// vixpos (1..n), and write newtsteps (zeroed over its whole length, then
// newtsteps(vixpos(i)) = step(i)).  Before scattering, a single element of
// the step that exceeds 25 times every other one is damped to 0.8 of
// itself.  Neither routine stops the run.
//
// modchl and solve take plain pointers: a is full (ndim, n), column-major,
// pointer at element (1,1), element (i,j) at a[(i-1) + (j-1)*ndim]; only its
// lower triangle and diagonal are used.  p points at p(1); p(k) is the row
// (1-based, in the unpermuted matrix) taken as k-th pivot.  Vectors point
// at element 1.
#pragma once

#include <cstdint>

namespace zl {

// eskow_modchol: step by the revised Schnabel-Eskow modified Cholesky
// factorisation M + E = L L' (symmetric pivoting); tau returns the largest
// amount added to a diagonal element (0 when M is safely positive
// definite).  The tolerance exponent is 0.5, or 0.6 with
// options.principal.
void eskow_modchol(double& tau);

// forsgren_parchol: step by a partial Cholesky factorisation with diagonal
// pivoting that stops at the first pivot small against its row (or not
// positive) and takes the identity for the rest of the factor; tau returns
// 0.  Writes the screen line "forsgren" with n and the columns factored.
void forsgren_parchol(double& tau);

// modchl: on entry a holds the symmetric matrix (lower triangle) and mxadd
// the tolerance exponent; on return the lower triangle of a holds L with
// L L' = P'AP + diag(E) (P the pivot order p) and mxadd = E(n), the
// largest addition.  Every pivot of L is positive.
void modchl(std::int64_t ndim, std::int64_t n, double* a, int* p, double& mxadd);

// solve: x = (P L L' P')^{-1} b, with L in the lower triangle of a and the
// pivot order p from modchl; x is in the unpermuted order.
void solve(std::int64_t ndim, std::int64_t n, const double* a, const int* p, double* x, const double* b);

}  // namespace zl
