// Least-squares check of the fixed effects.
#pragma once

namespace zl {

void lsq_fixed();

}  // namespace zl
