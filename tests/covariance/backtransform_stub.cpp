// Stand-in for the back transform while the parameter-vector code is not
// part of this branch: it links the kernels; tests that need it are not
// compiled.
#include <stdexcept>

#include "covariance/variances.h"

namespace zl {

void parvec2covs(Arr1<double>&, int, int&, int, double*, bool&) { throw std::logic_error("no back transform"); }
void chol2resvar(int, double*) { throw std::logic_error("no back transform"); }

}  // namespace zl
