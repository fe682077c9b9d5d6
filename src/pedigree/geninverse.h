// User-supplied general inverses of covariance structures: the files
// "NAME.gin" (first line the log determinant, then one element of the
// lower triangle per line: column, row, value) and "NAME.codes" (per level
// its row number and code, with genotype status and group shares where
// the run needs them).
#pragma once

namespace zl {

// check_ginverse: checks the general inverse file of random effect irand
// element by element and reports its statistics; stores its log
// determinant and number of elements (detginv, nnginv); fixes the number
// of levels of the effect with their codes (rn_nlev, rn_codes), genotype
// status (itvec) and group shares (gprops_all).  Every fault stops the run.
void check_ginverse(int irand);

}  // namespace zl
