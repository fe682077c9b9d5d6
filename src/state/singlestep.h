// Settings of the single-step solver.
#pragma once

#include <string>

namespace zl {

struct SingleStep {
  std::string how_precond = "genoblock";
};

inline SingleStep singlestep;

}  // namespace zl
