#include "recode/lsqfixed.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void lsq_fixed() { zlm_notyet(); }

}  // namespace zl
