#include "pedigree/nrminverse.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void gen_inverses() { zlm_notyet(); }

}  // namespace zl
