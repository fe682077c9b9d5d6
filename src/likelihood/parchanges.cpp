/*
 * Scales the step between two iterates by the size of the newer one.
 */
#include "likelihood/parchanges.h"

#include <cmath>

namespace zl {

void norm_parchanges(int n, const Arr1<double>& pold, const Arr1<double>& pnew, double& norm, bool& converged) {
  norm = -999.0;
  double s1 = 0.0, s2 = 0.0;
  for (int i = 1; i <= n; ++i) {
    double d = pold(i) - pnew(i);
    s1 += d * d;
    s2 += pnew(i) * pnew(i);
  }
  if (s2 > 1e-8) norm = std::sqrt(s1 / s2);
  // The -999 left by a near-zero pnew fails this test, leaving converged untouched.
  if (std::fabs(norm) < 1e-8) converged = true;
}

}  // namespace zl
