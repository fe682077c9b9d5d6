#include "recode/phimatrix.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void phimatrix() { zlm_notyet(); }

}  // namespace zl
