// Iterative summation of part estimates.
#pragma once

namespace zl {

void itsumcovmat();

}  // namespace zl
