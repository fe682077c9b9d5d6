#include "covariance/variances.h"

#include "base/zlmroutines.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void covs2parvec(bool first, bool restart) { zlm_notyet(); }

void checkraw() { zlm_notyet(); }

}  // namespace zl
