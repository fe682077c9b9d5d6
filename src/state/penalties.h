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

  // ---- from the parameter file reader --------------------------------------
  bool kulleib = false;          // Kullback-Leibler form of the matrix penalty
  bool limitlogl = false;        // stop a series when log L falls by penliklim
  bool lrange_set = false;       // range of canonical eigenvalues given
  bool splitpen = false;         // penalty split into two blocks of traits
  bool no_unpen = true;          // no unpenalised maximum yet
  bool read_pentarget = true;    // shrinkage target read from a file
  double penliklim = 1000.0;
};

inline Penalties penalties;

}  // namespace zl
