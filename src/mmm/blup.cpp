#include "mmm/blup.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void get_ebvs() { zlm_notyet(); }

}  // namespace zl
