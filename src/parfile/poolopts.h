// What the POOL block of the parameter file leaves for the pooling run
// besides the records it fills: the coefficient matrices of the pseudo
// family designs.
#pragma once

#include <string>

namespace zl {

// check_pool_memory: stops with a message naming what (e.g. "pseudo
// family size 50000") and both sizes when bytes exceed the machine's
// memory; called before the storage of that size is made.
void check_pool_memory(const std::string& what, double bytes);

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
