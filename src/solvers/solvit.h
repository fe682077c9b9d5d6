// Iterative solution of the mixed model equations.
#pragma once

namespace zl {

void solvit_mme();

}  // namespace zl
