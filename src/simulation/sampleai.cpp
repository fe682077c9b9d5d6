#include "simulation/sampleai.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void sample_aimatrix() { zlm_notyet(); }

}  // namespace zl
