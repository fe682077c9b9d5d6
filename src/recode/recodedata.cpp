#include "recode/recodedata.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void data_recode() { zlm_notyet(); }

}  // namespace zl
