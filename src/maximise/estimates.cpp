#include "maximise/estimates.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void get_estimates() { zlm_notyet(); }

void validation() { zlm_notyet(); }

}  // namespace zl
