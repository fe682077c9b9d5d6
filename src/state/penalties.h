// Penalised REML settings.
#pragma once

#include <string>

namespace zl {

struct Penalties {
  bool singlepen = false;
  bool no_canon = false;
  bool force_check = false;
  bool best2phen = false;
  bool modifyrg = true;
  int ipenlty = 0;
  int npenal = 0;
  double ptune = 0.0;
  std::string penchoice = "      ";
};

inline Penalties penalties;

}  // namespace zl
