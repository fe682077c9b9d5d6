// B-spline covariables: one B-spline per distinct covariable name with the
// basis "BSP", tabulated at every distinct integer code of the covariable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "state/arrays.h"
#include "state/levels.h"

namespace zl {

struct Splines {
  int nbspl = 0;                  // number of B-splines
  Arr1<int> bspldeg;              // 1..nbspl: degree (0 to 3)
  Arr1<int> bsplreg;              // 1..nbspl: number of basis functions, |nreg| + 1
  Arr1<std::string> bsplcov;      // 1..nbspl: covariance option (semi-parametric runs)
  Arr2<int> bsplno;               // mcov by nq: B-spline of covariable i of trait q, 0 none
  Arr1<int> bsplnn;               // 1..nbspl: (covariable, trait) pairs using the B-spline
  Arr1<int> bsplncoef;            // 1..nbspl: coefficients of its random part (semi-parametric runs)
  Arr1<int> bsplrank;             // 1..nbspl: rank of its structure matrix (semi-parametric runs)
  // (covariable, trait) pairs of each B-spline in the order met, bsplnn(s) of them
  std::vector<std::vector<std::pair<int, int>>> bsplmap;
  Arr1<int> bsp_nlev;             // 1..nbspl: distinct codes of the B-spline's covariable
  Arr1<CodeList> bsp_codes;       // 1..nbspl: those codes ascending, bsp_codes(s)(1..bsp_nlev(s))
  Arr1<Arr2<double>> bspmat;      // 1..nbspl: bspmat(s)(k, v) = function k at code v, knots by codes
};

inline Splines splines;

}  // namespace zl
