#include "em/pxem.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void pxem_setup() { zlm_notyet(); }

}  // namespace zl
