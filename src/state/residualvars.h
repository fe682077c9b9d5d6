// Residual covariance settings and repeated-records structure.
#pragma once

#include <array>
#include <string>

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
};

inline ResidualVars residualvars;

}  // namespace zl
