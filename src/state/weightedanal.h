// Weighted analyses.
#pragma once

#include <string>

namespace zl {

struct WeightedAnal {
  bool prescale = false;
  bool useweights = false;
  bool scale2 = false;
  std::string weigh_type = "XXXXXX";

  // ---- from the parameter file reader --------------------------------------
  std::string weightname;        // data column of the weights
  std::string weightname2;       // data column of the inbreeding of the dam
  bool mace = false;             // MACE style weights
  std::string macevar;
  bool sirdam = false;           // sire and dam model with scaled residuals
  std::string sirevar;
  std::string damvar;
};

inline WeightedAnal weightedanal;

}  // namespace zl
