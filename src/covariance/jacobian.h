// Chain rule between the covariance scale, on which the derivatives of the
// log likelihood are formed for "Variance" matrices, and the parameter
// scale (elements of their Cholesky factors, diagonals optionally logged).
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

// jacob_var2chol: at the point parvec (1..nparm, read only),
// derivs.der1 = D J devl1 and derivs.der2 = D J M J' D
// (M = -devl2, half-stored), J the Jacobian of the covariance components
// with respect to the plain factor elements, D the plain values of
// log-scale diagonals (1 elsewhere).  With add_der22 the second-order terms
// of the map, H, are kept in derivs.der22 and der2 becomes
// D (J M J' - H) D - diag(der1) over the log-scale diagonals.
// jacmode: "newjacob" (walks the parameters through estimates.iparnos) or
// "spsjacob" (walks the element pairs through a table of row offsets);
// both give the same J and D.  Without any "Variance" matrix der1 = devl1
// and der2 = -devl2.  Ends the run with "err jacob" when the layout and
// iparnos disagree, with "spsjacob" for second-order terms in the other
// mode.
void jacob_var2chol(const Arr1<double>& parvec, bool add_der22, const std::string& jacmode);

}  // namespace zl
