// User-defined functions of the covariance components (SE+ block).
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct UsrDefCovs {
  // ---- from the parameter file reader --------------------------------------
  int naddsigs = 0;                 // linear functions (SUM lines)
  int naddgps = 0;                  // ratios and correlations (VRA and COR lines)
};

inline UsrDefCovs usrdefcovs;

}  // namespace zl
