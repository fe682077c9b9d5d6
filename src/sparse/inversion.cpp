#include "sparse/inversion.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void inverse_only() { zlm_notyet(); }

}  // namespace zl
