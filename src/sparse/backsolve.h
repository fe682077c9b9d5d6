// Solutions of the mixed model equations from the factor of the augmented
// matrix, and the forward solve with its equation rows.
#pragma once

#include "sparse/factor.h"

namespace zl {

// mmm_backsolve: back-substitution L_C' b = z with the factor in f (L_C its
// equation rows, z the stored right-hand-side row), which gives the
// solutions b = C^-1 r.  solns is (re)allocated to 0 .. neqns when its
// bounds differ; on return solns(i), i < neqns, is the solution of row i
// of the ordered system, solns(0) = solns(neqns) = 0.  Requires the
// complete factor (positive diagonal); no failure path.
void mmm_backsolve(const Factor& f, Arr1<double>& solns);

// How a solve walks the factor: column by column as it is stored, or node
// by node of its supernode partition with dense blocks.
enum class SolveRoute { Columns, Supernodes };

// mmm_forward: forward substitution L_C y = b with the equation rows of the
// factor in f (L_C: rows and columns 1..neqns-1; the right-hand-side row
// neqns takes no part).  b(1..neqns-1) holds b on entry and y on return;
// b must hold at least 1..neqns-1 and its other elements stay as they
// are.  Columns and Supernodes give the same y up to rounding; Supernodes
// makes the partition of f's pattern afresh (f.part is not used), solves
// each node's diagonal block by dtrsm and updates the rows below it by
// one dgemm.  Pivot with its row when a diagonal element is not a
// positive number (no complete factor); b is then partly overwritten.
FactResult mmm_forward(const Factor& f, Arr1<double>& b, SolveRoute route);

}  // namespace zl
