#include "parts/splits.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void split_analyses() { zlm_notyet(); }

}  // namespace zl
