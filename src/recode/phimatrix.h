// Values of the basis functions of random regressions at the levels of
// their control variables.
#pragma once

namespace zl {

void phimatrix();

}  // namespace zl
