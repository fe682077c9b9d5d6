#include "data/checkdata.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void chkdata_sorted() { zlm_notyet(); }

}  // namespace zl
