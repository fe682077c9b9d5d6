// Derivatives and the step of an AI-REML iterate.
#pragma once

#include "state/arrays.h"

namespace zl {

struct Derivs {
  // ---- the reduced Newton system of one iterate ----
  int nparm2 = 0;          // free parameters of the current iterate
  Arr1<double> hess;       // average information of the free parameters, half-stored of order nparm2
  Arr1<double> grad;       // gradient of the log likelihood for the free parameters (1..nparm2)
  Arr1<int> vixpos;        // vixpos(i): number of the i-th free parameter in the full parameter vector
  Arr1<int> fixpos;        // inverse map: free position of each parameter of the full vector
  Arr1<double> newtsteps;  // step of every parameter (0 for those not free)
};

inline Derivs derivs;

}  // namespace zl
