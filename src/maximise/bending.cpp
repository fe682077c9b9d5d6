#include "maximise/bending.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void bending() { zlm_notyet(); }

}  // namespace zl
