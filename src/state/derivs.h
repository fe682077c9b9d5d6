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

  // ---- derivatives on the covariance and on the parameter scale ----
  Arr1<double> devl1;      // 1..nparm: gradient, covariance scale for "Variance" matrices
  Arr1<double> devl2;      // half-stored nparm: minus the average information, same scale
  Arr1<double> der1;       // 1..nparm: gradient on the parameter scale
  Arr1<double> der2;       // half-stored nparm: average information on the parameter scale
  Arr1<double> der22;      // half-stored nparm: second-order terms of the map to covariances

  // ---- likelihood set-up: the rest of the derivative arrays ----
  Arr1<double> devc;       // 1..nparm: trace of C^-1 dC plus the derivative of y'Py
  Arr1<double> dypy2;      // half-stored nparm: average information before scaling
  Arr1<int> fixpar;        // 1..nparm: parameter held fixed in the current step
};

inline Derivs derivs;

}  // namespace zl
