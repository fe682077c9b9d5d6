// Simulation and sampling settings.
#pragma once


namespace zl {

struct Simulation {
  bool seeds_set = false;
  int nrepsim = 1;
  bool truncate = false;
  bool appendd = false;
  bool fudgeai = false;
};

inline Simulation simulation;

}  // namespace zl
