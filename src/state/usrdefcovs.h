// User-defined functions of the covariance components (SE+ block).
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct UsrDefCovs {
  // ---- from the parameter file reader --------------------------------------
  int naddsigs = 0;                 // linear functions (SUM lines)
  int naddgps = 0;                  // ratios and correlations (VRA and COR lines)
  Arr1<std::string> addcovname{"addcovnm", 1, 40};    // names (14 characters)
  Arr2<int> icovadd{"icovadd", 0, 33, 1, 40};          // row 0 the count, then component numbers
  Arr2<double> fcovadd{"fcovadd", 1, 33, 1, 40};       // coefficients
  Arr1<std::string> addgpname{"addgpnam", 1, 120};    // names (14 characters)
  Arr2<int> igpadd{"igpadd", 1, 4, 1, 120};            // 1 ratio / 2 correlation, then components
};

inline UsrDefCovs usrdefcovs;

}  // namespace zl
