// SNP effects and regression.
#pragma once

#include "state/arrays.h"

namespace zl {

struct SnpAnalyses {
  Arr2<int> qtleff{"qtleff", 1, 42, 1, 10};  // traits x SNP effects
  int nqtl = 0;

  // ---- from the parameter file reader --------------------------------------
  bool qtlname = false;          // SNP input lines begin with a name
};

inline SnpAnalyses snp_analyses;

}  // namespace zl
