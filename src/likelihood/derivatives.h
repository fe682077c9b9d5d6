// First derivatives of the REML log likelihood with respect to every
// parameter: the matrix part (d log|C| + d y'Py) as the trace of each
// derivative of the augmented mixed model matrix against a second matrix
// of the same pattern, plus the trace terms of the covariance matrices.
//
// With -2 log L = log|C| + y'Py + sum_c n_c log|R_c| + sum_r q_r log|S_r|
// + constants,
//   dlogL/dt = -0.5 (d log|C|/dt + d y'Py/dt + sum_c n_c tr(R_c^-1 dR_c)
//                    + sum_r q_r tr(S_r^-1 dS_r)).
// Three weighting matrices: the adjoints of the factorisation ("audiff",
// the default; they carry the y'Py part), the sparse inverse ("invert",
// run option --old2; der1_ypy adds the y'Py part) and the dense inverse of
// the dense route (traces by dense_trace).
#pragma once

#include <cstdint>

#include "sparse/factor.h"

namespace zl {

// trace_adjoints: sum_i dia(i) fdia(i) + sum_k xspars(k) foff(k) over the
// whole store (right-hand-side row included); the derivative matrix in
// dia/xspars, the adjoints in fdia/foff.  Zero entries of xspars are passed
// over.  Half the derivative of log|C| + y'Py.
double trace_adjoints(const Factor& f, const Arr1<double>& fdia, const Arr1<double>& foff);

// trace_inverse: tr(C^-1 dC) from the inverse elements z (zdia, zoff, the
// pattern of f) and dC in f: the diagonal and the off-diagonal places of
// rows and columns below neqns, off-diagonals counted twice.
double trace_inverse(const Factor& f, const Arr1<double>& zdia, const Arr1<double>& zoff);

// dense_trace: tr(Z dC) for two symmetric matrices of order n packed by
// columns (lower triangle, n(n+1)/2 elements): 2 sum(all) - sum(diagonal).
double dense_trace(std::int64_t n, const double* dc, const double* z);

// mmm_peds_der1: adds to the store of the record sparse, for parameter
// ijpar of random effect irand, the derivative of its random-effect blocks:
// a(i,j) times -S^-1 dS S^-1 for every element of the effect's
// relationship-type inverse.  Reads randomvars (sigs, td0, td0cc), model,
// levels, mudmap, orders, options and the effect's inverse file.  A file
// that cannot be opened, is short or unreadable, or an element without a
// place, stops the run naming it.
void mmm_peds_der1(int irand, int ijpar);

// der1_ypy: adds d y'Py/dt to derivs.devc from the solutions of the point:
// e'(dR^-1)e per subject for the residual parameters and
// -tr(dS W A^-1 W'), W = S^-1 U, for the random-effect parameters (for a
// canonical block, both matrices of its pair add to every parameter of the
// block).  Reads
// the recoded data (units 52, 53, open), solutions, randomvars,
// residualvars, model, levels, orders and each effect's inverse file.
void der1_ypy();

// derivatives_mmm: derivs.devc and derivs.devl1 (the derivatives of log L
// on the covariance scale) at the point whose augmented matrix was just
// assembled and factorised, with the covariance inverses and derivative
// matrices of that point.  A canonical block ("CanonDec") gets for each
// parameter the derivative of the data part when the residual is in the
// pair and the random-effect blocks of both matrices of the pair.
// Overwrites the factor storage with derivative matrices: the held factor
// is spent.  Reads options, numbers, estimates, model,
// fixparameters, combinations, levels, randasfix, residualvars,
// randomvars, the recoded data and the inverse files.
// Stops: a failed sweep or sparse inverse; zlm_notyet for what is not built
// (time-carrying repeats on the inverse and dense routes; the canonical
// form on the dense route, with reduced rank or beside effects outside its
// pair).  On the dense route (after
// factorise_dense) the weights are the packed inverse of the coefficient
// matrix and der1_ypy adds the y'Py part.
void derivatives_mmm();

}  // namespace zl
