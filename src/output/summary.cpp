#include "output/summary.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void write_estimates() { zlm_notyet(); }

}  // namespace zl
