// Covariance matrices and the parameter vector.
#pragma once

namespace zl {

void covs2parvec(bool first, bool restart);
void checkraw();

}  // namespace zl
