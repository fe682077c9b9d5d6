#include "simulation/quapprox.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void quad_approx() { zlm_notyet(); }

}  // namespace zl
