// Sampling of covariance matrices.
#pragma once

namespace zl {

void sample_aimatrix();

}  // namespace zl
