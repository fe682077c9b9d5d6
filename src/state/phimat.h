// Basis functions of the random regressions at every level of their
// control variables, one basis set per distinct (control variable, basis,
// degree); after the set-up kkmeta(irand) of model holds an effect's set.
#pragma once

#include <cstdint>
#include <vector>

#include "state/arrays.h"

namespace zl {

struct PhiMat {
  int nphi = 0;               // number of basis sets
  Arr2<int> kkphi;            // 4 by krand: control variable, basis code, degree field, creating effect
  std::int64_t mlev = 0;      // L: most levels of a control variable
  std::int64_t mfun = 0;      // K: largest order of fit
  std::vector<double> phiv;   // phi(l, j, s), L by K by nphi, column-major
  std::vector<char> llphiv;   // the matching value is not zero

  // Value of basis function j of set s at level l of its control variable.
  double& phi(std::int64_t l, std::int64_t j, std::int64_t s) { return phiv[at(l, j, s)]; }
  double phi(std::int64_t l, std::int64_t j, std::int64_t s) const { return phiv[at(l, j, s)]; }
  bool llphi(std::int64_t l, std::int64_t j, std::int64_t s) const { return llphiv[at(l, j, s)] != 0; }

  std::size_t at(std::int64_t l, std::int64_t j, std::int64_t s) const {
#ifdef ZL_CHECK_BOUNDS
    if (l < 1 || l > mlev) detail::array_out_of_bounds("phi", l, 1, mlev);
    if (j < 1 || j > mfun) detail::array_out_of_bounds("phi", j, 1, mfun);
    if (s < 1 || s > nphi) detail::array_out_of_bounds("phi", s, 1, nphi);
#endif
    return static_cast<std::size_t>((l - 1) + mlev * ((j - 1) + mfun * (s - 1)));
  }
};

inline PhiMat phimat;

}  // namespace zl
