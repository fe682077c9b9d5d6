// Positive-definite repair of a covariance matrix that keeps its zero
// pattern.
#pragma once

namespace zl {

// What modify_sigma did.
struct SigmaRepair {
  bool changed = false;      // some eigenvalue was below the floor: ww was rebuilt
  bool below_floor = false;  // after the last rebuild some eigenvalue is still below it
  bool failed = false;       // the matrix could not be decomposed (ww may be rebuilt part way)
};

// modify_sigma: makes the half-stored symmetric matrix ww (order kfit) positive
// definite in place.  Eigenvalues below ssmall are raised to ssmall and the
// matrix is rebuilt from its eigenvectors, elements that are exactly zero
// staying zero; this is repeated while an eigenvalue is still below ssmall,
// at most three rebuilds in all.
//  zero   in:  tolerance handed to the eigen-decomposition
//  ssmall in:  eigenvalue floor
//  ww     in/out: the matrix; unchanged unless the result says changed
// Never writes or stops; the caller decides whether a remaining small
// eigenvalue, or a matrix that could not be decomposed (failed), matters.
// No allocation once a matrix of the order has been seen.
SigmaRepair modify_sigma(double zero, double ssmall, double* ww, int kfit);

}  // namespace zl
