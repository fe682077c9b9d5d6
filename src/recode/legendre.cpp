#include "recode/legendre.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void setup_legendre(int n) { zlm_notyet(); }

}  // namespace zl
