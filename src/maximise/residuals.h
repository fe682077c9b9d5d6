// Residuals of the current subject from the solutions of the mixed model
// equations.
#pragma once

namespace zl {

// calc_residuals: replaces datavecs.yvec(1..nobs) of the subject just read
// by y - Xb - Zu, the fitted values from solutions.solns through the
// subject's equation list (jvec, rows of the ordered system), its design
// positions and multipliers (ddvecs dd, lldd, l1dd of the current
// subject) and its covariable values (equations through orders.ieqnew).
// Equations not in the system read the zero solution solns(0).  Reads
// numbers, model, ddvecs, orders, solutions, socialeffects, options;
// changes nothing but yvec.  No failure path.
void calc_residuals();

}  // namespace zl
