// Quadratic approximation of a profile likelihood.
#pragma once

namespace zl {

void quad_approx();

}  // namespace zl
