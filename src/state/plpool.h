// Pooling of part estimates by penalised likelihood.
#pragma once


namespace zl {

struct PlPool {
  bool pseuped_set = false;
  double part_small = 1e-4;
};

inline PlPool plpool;

}  // namespace zl
