#include "mmm/blup.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void get_ebvs() { zlm_notyet(); }

}  // namespace zl
