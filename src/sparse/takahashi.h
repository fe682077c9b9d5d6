// Solutions and elements of the inverse of the coefficient matrix within
// the pattern of the factor, by the Takahashi recursion: a column version
// and a supernodal version with dense blocks.
//
// Both overwrite the factor in f in place (so the log determinant and y'Py
// must be taken before): dia(i), i < neqns, becomes Z(i,i) and the value at
// a position of column j in row r < neqns becomes Z(r,j), Z the inverse of
// the coefficient matrix (the augmented matrix without its last row); the
// values of row neqns and dia(neqns) are not part of the result.  solns
// (0 .. neqns) receives the solutions, solns(0) = solns(neqns) = 0.  The
// caller marks that no factorised point is held any more.
#pragma once

#include "sparse/factor.h"

namespace zl {

// chol2ldl: L into the unit lower factor and pivots, C = L1 D L1' (row
// neqns included): dia(j) = L(j,j)^2, column j divided by L(j,j).
void chol2ldl(Factor& f);

// backsol_ldl: solutions from the unit factor of chol2ldl.
void backsol_ldl(const Factor& f, Arr1<double>& solns);

// takaha_inverse: column version (the column route).  Needs a complete
// factor with a positive diagonal; makes no checks and cannot fail.
// Progress lines "SparseInv" every 5000 columns with talk.details, else
// those of a long sweep (PhaseProgress, kInversePhase) unless talk.terse.
void takaha_inverse(Factor& f, Arr1<double>& solns, const KernelTalk& talk);

// How the supernodal version forms F21 = Z22 L21 inv(L11): Dense gathers
// Z22 into a block, `panel` columns at a time, and multiplies by dsymm and
// dgemm; Sparse multiplies from the storage.  Dense falls back to Sparse when its block cannot be had.
enum class F21Form { Dense, Sparse };

// takainv_nodes: supernodal version.  Takes the solutions by mmm_backsolve
// first, makes the partition afresh from the pattern (f.part), and walks
// the nodes from node 1 (the right-hand-side row, which never enters a
// block; a node left without columns is skipped) towards column 1.
// Dpotri with its code when a diagonal block cannot be inverted
// (the storage is then partly overwritten).  A node of at least `inplace`
// columns with no rows below it but the right-hand-side row
// (in_place_node) is inverted in its storage by panels of `panel`
// columns, with work blocks of its rows by the panel; a node of more than
// two panels' columns forms its diagonal block's product by panels too.
FactResult takainv_nodes(Factor& f, Arr1<double>& solns, const KernelTalk& talk, F21Form form = F21Form::Dense,
                         std::int64_t panel = kUpdatePanel, std::int64_t inplace = kInPlaceNode);

}  // namespace zl
