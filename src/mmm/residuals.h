// Solutions of the mixed model equations from the factor of an evaluation,
// and the residuals of the current subject from them.
#pragma once

namespace zl {

// mmm_backsolve: the solutions of the ordered system from the factor held
// in sparse (as factorise_mmm leaves it) into solutions.solns (0 ..
// nsrow; solns(0) = solns(nsrow) = 0, so an equation outside the system,
// row 0, reads a zero solution).  Reads numbers.nsrow and sparse.  No
// failure path.
void mmm_backsolve();

// calc_residuals: replaces each observation of the current subject
// (datavecs.yvec) by its residual y - Xb - Zu from solutions.solns: the
// design positions of the record's fixed and random effects (with their
// multipliers in ddvecs; under random regression the blocks after kkst,
// social blocks only for the record's group mates), its genetic groups
// (the animal's group shares times the group solutions appended to jvec)
// and its covariable coefficients (equations through orders.ieqnew).
// Reads datavecs, ddvecs, numbers, model, socialeffects, geneticgroups,
// options, orders, solutions; changes nothing else.
void calc_residuals();

}  // namespace zl
