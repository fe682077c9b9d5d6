// Derivatives and the step of an AI-REML iterate.
#pragma once

#include <cstdint>
#include <vector>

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


  // ---- sampling covariances of the estimates (approxai_covs) ----------------
  Arr2<double> hess2;      // 1..nsigz by 1..nsigz: covariances of the entries of estimates.covvec
  // Position in covvec of element (i, j) of matrix m (0 the residual,
  // 1..krand the random effects, krand+1 the phenotypic matrix); 0 for
  // none.  Held flat: use cov2vec().
  Arr1<int> cov2vec_flat;
  int c2v_mfit = 0;        // extents of cov2vec_flat: rows, matrices 0..c2v_nmat-1
  int c2v_nmat = 0;
  // Directions in which the AI matrix gives no information (it is
  // singular there): nullload(p, k) is the component of the quantity at
  // position p of covvec along direction k, nullabs(p, k) the sum of the
  // sizes of the terms it was formed from (nnull directions; none when
  // the AI matrix is of full rank).  Read through separable().
  int nnull = 0;
  Arr2<double> nullload;   // 1..nsigz by 1..nnull
  Arr2<double> nullabs;    // 1..nsigz by 1..nnull
  // Components the AI matrix has no information on within rounding (their
  // rows zero at its scale), held by nothing, then the derived quantities
  // (positions past nsigs) formed from them: no estimates, with no
  // sampling error, no correlation or ratio and no place in p.
  std::vector<int> noinfo;

  int& cov2vec(int i, int j, int m) {
    std::int64_t k = (static_cast<std::int64_t>(m) * c2v_mfit + (j - 1)) * c2v_mfit + i;
    return cov2vec_flat(k);
  }

  // ---- likelihood set-up: the rest of the derivative arrays ----
  Arr1<double> devc;       // 1..nparm: trace of C^-1 dC plus the derivative of y'Py
  Arr1<double> dypy2;      // half-stored nparm: average information before scaling
  Arr1<int> fixpar;        // 1..nparm: parameter held fixed in the current step
};

inline Derivs derivs;

}  // namespace zl
