// Simulation and sampling settings.
#pragma once

#include <string>

#include "io/userfmt.h"

namespace zl {

struct Simulation {
  bool seeds_set = false;
  int nrepsim = 1;
  bool truncate = false;
  bool appendd = false;
  bool fudgeai = false;

  // ---- from the parameter file reader --------------------------------------
  std::string simfmt;            // output format of simulated records, as given
  io::UserFormat simfmt_layout;  // ... parsed and checked
  std::string rr_aimat;          // random effect whose matrix is sampled
};

inline Simulation simulation;

}  // namespace zl
