#include "covariance/modsigma.h"

#include <cstddef>
#include <vector>

#include "dense/xjroutines.h"

namespace zl {

SigmaRepair modify_sigma(double zero, double ssmall, double* ww, int kfit) {
  // set up: work kept between calls, since the back transform repairs the
  // residual matrix on every evaluation
  static std::vector<double> eig, vv;
  const std::size_t n = static_cast<std::size_t>(kfit);
  if (eig.size() < n) eig.resize(n);
  if (vv.size() < n * n) vv.resize(n * n);
  SigmaRepair res;
  double es = 0.0;
  int ineg = 0;
  auto V = [&](int i, int k) { return vv[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(k - 1) * n]; };

  // compute: decompose, raise the small eigenvalues, rebuild on the zero
  // pattern; the restored zeros can push an eigenvalue below the floor
  // again, so the pattern and the floor are let settle over a few rounds
  if (eigem(ww, eig.data(), zero, ssmall, es, kfit, vv.data(), kfit, ineg) != EigStatus::Ok) {
    res.failed = true;
    return res;
  }
  int tries = 0;
  do {
    for (std::size_t k = 0; k < n; ++k)
      if (eig[k] < ssmall) {
        eig[k] = ssmall;
        res.changed = true;
      }
    if (!res.changed) return res;
    std::size_t ij = 0;
    for (int i = 1; i <= kfit; ++i)
      for (int j = i; j <= kfit; ++j, ++ij) {
        if (ww[ij] == 0.0) continue;
        double x = 0.0;
        for (int k = 1; k <= kfit; ++k) x += V(j, k) * V(i, k) * eig[static_cast<std::size_t>(k - 1)];
        ww[ij] = x;
      }
    if (eigem(ww, eig.data(), zero, ssmall, es, kfit, vv.data(), kfit, ineg) != EigStatus::Ok) {
      res.failed = true;
      return res;
    }
    ++tries;
  } while (ineg > 0 && tries < 3);

  // write
  res.below_floor = ineg > 0;
  return res;
}

}  // namespace zl
