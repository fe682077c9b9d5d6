#include "data/data.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void data_scan1st() { zlm_notyet(); }

}  // namespace zl
