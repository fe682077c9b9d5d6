#include "recode/equations.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void equation_nos() { zlm_notyet(); }

void new_eqnnos() { zlm_notyet(); }

}  // namespace zl
