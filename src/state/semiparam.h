// Semi-parametric covariables: penalised B-spline regressions whose
// coefficients are random.
#pragma once

#include "state/arrays.h"

namespace zl {

struct SemiParam {
  // ---- model mapping ---------------------------------------------------------
  Arr2<int> cv_nranno;    // mcov by nq: matrix of the random part of covariable i, 0 none
  Arr2<int> cv_miss_iq;   // mcov by nq: covariable i has no random part
};

inline SemiParam semiparam;

}  // namespace zl
