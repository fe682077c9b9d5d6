// Solutions of the mixed model equations from the factor of the augmented
// matrix.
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

}  // namespace zl
