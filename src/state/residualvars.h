// Residual covariance settings and repeated-records structure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "state/arrays.h"

namespace zl {

struct ResidualVars {
  bool peq_model = false;
  bool res_identity = false;
  bool repeat_set = false;
  bool repeat_rr0 = false;
  std::string repeat_resids = "XXXXXXX";

  // ---- from the parameter file reader --------------------------------------
  int krndpeq = -99;
  std::string repeat_time;        // time variable of TSELECT
  std::array<std::string, 4> rpt_options{"INDESCR", "ALIGNED", "ZEROALL", "TSELECT"};

  // ---- recoding ----------------------------------------------------------------
  Arr1<std::int32_t> iitime;      // 1..mobs: time code of each record of the current subject

  // ---- parameter vector (covs2parvec) ---------------------------------------
  // Residual covariances fixed at zero, by position within one step's
  // half-stored residual matrix (the same positions repeat in every step).
  Arr1<int> fixres;
};

inline ResidualVars residualvars;

}  // namespace zl
