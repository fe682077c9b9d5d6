#include "mmm/setups.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void setup4like() { zlm_notyet(); }

void setup4mmm() { zlm_notyet(); }

void alloc_resids() { zlm_notyet(); }

}  // namespace zl
