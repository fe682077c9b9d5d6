#include "simulation/simulation.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void simulate_data() { zlm_notyet(); }

}  // namespace zl
