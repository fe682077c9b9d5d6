#include "data/data_preproc.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void data_preproc() { zlm_notyet(); }

}  // namespace zl
