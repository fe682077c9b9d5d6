// What the POOL block of the parameter file leaves for the pooling run
// besides the records it fills: the coefficient matrices of the pseudo
// family designs.
#pragma once

namespace zl {

// set_pseucov: plpool.nff = nfam (nfam + 1) / 2 and plpool.pseucov
// (1..nff, 0..krand) with every column the half-stored identity of order
// plpool.nfam: members independent, each with the same covariance matrix.
// Reads: plpool.nfam, numbers.krand.
void set_pseucov();

// check_pseucov: every coefficient matrix of a random effect (columns
// 1..krand of plpool.pseucov) must have no eigenvalue below -eigzer:
// positive semi-definite matrices pass.  Otherwise the eigenvalues go to
// the screen and the run stops with "Invalid: Pseudo family covariance
// matrix" naming the effect and its smallest eigenvalue.
void check_pseucov();

}  // namespace zl
