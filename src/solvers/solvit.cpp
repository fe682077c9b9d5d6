#include "solvers/solvit.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void solvit_mme() { zlm_notyet(); }

}  // namespace zl
