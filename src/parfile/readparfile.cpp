#include "parfile/readparfile.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void read_parfile() { zlm_notyet(); }

}  // namespace zl
