#include "solvers/singlestep.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void single_step() { zlm_notyet(); }

}  // namespace zl
