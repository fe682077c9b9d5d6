// Newton step of an AI-REML iterate from a modified Cholesky factorisation
// of the average information matrix, for when that matrix is not safely
// positive definite.
//
// eskow_step and forsgren_step take the system of the free parameters
// explicitly (NewtonSystem) and write the step of each free parameter into
// its place among all parameters (the other places are zeroed).  Before
// scattering, a single element of the step that exceeds 25 times every
// other one is damped to 0.8 of itself.  Neither writes nor stops; their
// status says how the matrix was treated.
//
// modchl and solve take plain pointers: a is full (ndim, n), column-major,
// pointer at element (1,1), element (i,j) at a[(i-1) + (j-1)*ndim]; only its
// lower triangle and diagonal are used.  p points at p(1); p(k) is the row
// (1-based, in the unpermuted matrix) taken as k-th pivot.  Vectors point
// at element 1.
#pragma once

#include <cstdint>

namespace zl {

// The Newton system of the free parameters of an iterate.
struct NewtonSystem {
  std::int64_t n = 0;           // free parameters
  const double* hess = nullptr;  // half-stored matrix of order n (element 1 first)
  const double* grad = nullptr;  // gradient, grad[0..n-1]
  const int* vixpos = nullptr;   // vixpos[i]: parameter number (1-based) of free position i+1
  double* steps = nullptr;       // steps of all parameters, steps[0..nsteps-1]
  std::int64_t nsteps = 0;
};

// How a Newton-step kernel treated the matrix.
enum class ModcholStatus {
  Ok,
  Shifted,  // eskow_step: the matrix was not safely positive definite; tau > 0 was added
  Partial,  // forsgren_step: the factor stopped at column nfact + 1, identity for the rest
};

// eskow_step: step by the revised Schnabel-Eskow modified Cholesky
// factorisation M + E = L L' (symmetric pivoting).  tau: in, the tolerance
// exponent; out, the largest amount added to a diagonal element (0, and
// Ok, when M is safely positive definite).
ModcholStatus eskow_step(const NewtonSystem& sys, double& tau);

// forsgren_step: step by a partial Cholesky factorisation with diagonal
// pivoting that stops at the first pivot small against its row (or not
// positive) and takes the identity for the rest of the factor; nfact
// returns the columns factored (Partial when fewer than n).
ModcholStatus forsgren_step(const NewtonSystem& sys, std::int64_t& nfact);

// modchl: on entry a holds the symmetric matrix (lower triangle) and mxadd
// the tolerance exponent; on return the lower triangle of a holds L with
// L L' = P'AP + diag(E) (P the pivot order p) and mxadd = E(n), the
// largest addition.  Every pivot of L is positive.
void modchl(std::int64_t ndim, std::int64_t n, double* a, int* p, double& mxadd);

// solve: x = (P L L' P')^{-1} b, with L in the lower triangle of a and the
// pivot order p from modchl; x is in the unpermuted order.
void solve(std::int64_t ndim, std::int64_t n, const double* a, const int* p, double* x, const double* b);

}  // namespace zl
