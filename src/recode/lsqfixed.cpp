#include "recode/lsqfixed.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void lsq_fixed() { zlm_notyet(); }

}  // namespace zl
