#include "data/model.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void model2mudmap() { zlm_notyet(); }

}  // namespace zl
