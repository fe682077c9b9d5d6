#include "run/tweaks.h"

#include "run/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void tweak_options() { zlm_notyet(); }

void tweak_more() { zlm_notyet(); }

}  // namespace zl
