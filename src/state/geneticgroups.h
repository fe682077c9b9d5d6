// Genetic groups.
#pragma once

#include <string>

namespace zl {

struct GeneticGroups {
  bool ggrpeds = false;
  bool gengroups = false;
  int gkrand = -1;
  int krndggrp = -1;
  std::string rr_ggroups = "XXXXX";
};

inline GeneticGroups geneticgroups;

}  // namespace zl
