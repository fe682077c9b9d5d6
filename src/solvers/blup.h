// BLUP-only runs on the sparse and the dense route, and the solutions with
// their prediction error variances at a factorised point.
#pragma once

namespace zl {

// get_ebvs (stage): solves the mixed model equations once at the
// covariance matrices of estimates.parvec, writes the solution and
// residual files.  Reads estimates, the recoded data and
// the factor storage; writes residualvars, randomvars, sparse, solutions.
// Stops when a covariance matrix is not positive definite ("Invalid
// residual/random covariance matrix for BLUP") or the factorisation fails
// ("Error in factorisation of MMM ").
void get_ebvs();

// check_blup_variances (stage): the covariance matrices of a BLUP run at
// given variances (model.cov) hold no negative variance, which would give
// solutions that are not numbers; one stops the run naming its VARIANCE
// block.
void check_blup_variances();

// build_mmm_complete (stage): build_mmm at the covariance inverses in
// force; an element without a place in the factor pattern re-orders the
// equations (redo_eqnorders, new_eqnnos, xspars sized anew) and assembles
// again, at most three times, then stops with "Tried too many times to
// re-order equations".  Writes sparse, orders, the recoded equation lists.
void build_mmm_complete();

// solve_and_invert (stage): after factorise_mmm, the solutions into
// solutions.solns and solsave and, when solserrors is set, the diagonal of
// the inverse of the coefficient matrix into solerrs (both by row of the
// ordered system), by invert_mmm: the held factor is inverted (the sparse
// inverse overwrites it).  A diagonal block of the supernodal inverse that
// cannot be inverted stops the run.
void solve_and_invert();

// denseblup: the dense BLUP run (--dense --blup) and the solution-only run
// (--solve): solves the equations once at the parameter vector of the
// set-up, with standard errors from the diagonal of the inverse when
// solutions.solserrors, writes the fixed and random solutions and the
// residuals.
void denseblup();

}  // namespace zl
