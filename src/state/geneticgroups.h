// Genetic groups.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct GeneticGroups {
  bool ggrpeds = false;
  bool gengroups = false;
  int gkrand = -1;
  int krndggrp = -1;
  std::string rr_ggroups = "XXXXX";

  // ---- from the parameter file reader --------------------------------------
  int nggroups = 0;        // number of genetic groups
  int ggrpcols = 0;        // share columns named on the PEDIGREE line ("+GGRP n")
  double ggscale = 1000.0; // divisor of the group proportions

  // ---- pedigree stages -----------------------------------------------------
  Arr2<double> gprops_all; // (group, animal or level) shares, -1.0 where none are known
  int gganim = 0;          // animal of the subject being recoded
};

inline GeneticGroups geneticgroups;

}  // namespace zl
