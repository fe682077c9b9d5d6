// Relative change of a parameter vector between two iterates, the
// convergence measure shared by the EM rounds and AI-REML.
#pragma once

#include "state/arrays.h"

namespace zl {

// norm_parchanges: norm = sqrt(sum (pold - pnew)^2 / sum pnew^2) over
// elements 1..n; left at -999 when sum pnew^2 is not above 1e-8.
// converged is set to true when |norm| < 1e-8 and never set to false.
void norm_parchanges(int n, const Arr1<double>& pold, const Arr1<double>& pnew, double& norm, bool& converged);

}  // namespace zl
