#include "solvers/snappy.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void snp_snappy() { zlm_notyet(); }

}  // namespace zl
