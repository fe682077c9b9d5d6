#include "output/writesolns.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void write_fixsolns() { zlm_notyet(); }

void write_randsolns() { zlm_notyet(); }

void write_residuals() { zlm_notyet(); }

}  // namespace zl
