#include "pedigree/pedigrees.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void pedigree_list() { zlm_notyet(); }

void secateurs() { zlm_notyet(); }

}  // namespace zl
