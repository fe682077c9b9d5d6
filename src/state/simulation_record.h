// Simulation and sampling settings.
#pragma once

#include <cstdint>
#include <string>

#include "io/userfmt.h"

namespace zl {

struct Simulation {
  bool seeds_set = false;        // the seeds of this run have been taken
  std::int32_t iseed1 = 0;       // seed pair of the run; after setup_randnos
  std::int32_t iseed2 = 0;       // ... the pair left in "RandomSeeds"
  int nrepsim = 1;               // data sets to simulate, or samples to draw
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
