// Covariance matrices and the parameter vector.
#pragma once

#include "state/arrays.h"

namespace zl {

void covs2parvec(bool first, bool restart);
void checkraw();

// Back transform of one matrix's parameters (see the parameter-vector
// code); vv is lfit x lfit.
void parvec2covs(Arr1<double>& parvec, int irand, int& ibegin, int lfit, double* vv, bool& invalid);
void chol2resvar(int lfit, double* vv);

}  // namespace zl
