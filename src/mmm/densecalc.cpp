#include "mmm/densecalc.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void setupdense() { zlm_notyet(); }

void denseblup() { zlm_notyet(); }

}  // namespace zl
