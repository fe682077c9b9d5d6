#include "pedigree/reducepeds.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void reducepeds() { zlm_notyet(); }

}  // namespace zl
