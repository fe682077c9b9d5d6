// Random effects fitted as fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

struct RandAsFix {
  bool ggmatrix = false;

  // ---- from the parameter file reader --------------------------------------
  Arr1<int> psfixrand;     // 1..mrand
  int npsfix = 0;          // pseudo-fixed levels
  double psfixfact = 0.0;                // scale factor of the PSEUDOFIX block
  Arr1<std::string> psfixname;           // 1..399: random effect of each entry
  Arr1<int> psfixcode;                   // 1..399: its level code
  Arr1<int> psfixline;                   // 1..399: its line of the parameter file
  Arr1<int> nnpsfix;                     // 1..7: count per random effect
  int ggrand = -1;                       // random effect whose genetic groups are random
  int ggfit = 0;                         // order of its covariance matrix
  Arr1<double> covgg;                    // genetic-group covariance matrix, half-stored
  Arr2<double> siggg;                    // ggfit x ggfit
  Arr2<int> llziggg;                     // ggfit x ggfit

  // ---- marks of the relationship matrix being built ------------------------
  Arr1<int> asfixed;  // (0..nan) animal is pseudo-fixed

  // ---- for the least-squares check: each level's coefficients K(l, f) on
  // the fixed values (a fixed level's own 1) of every effect with fixed
  // levels, as products with the effect's pedigree rather than stored (K
  // is dense: every level related to a fixed one has a coefficient on it),
  // and the line of each fixed level for the messages
  struct FixedRows {
    int irand = 0;
    std::int64_t levels = 0;  // n, the effect's levels
    // the span: the levels (ascending) whose coefficients may differ from
    // 0, the fixed levels' relatives; every other level's row of K is 0.
    // Both products hold the span's levels alone, level-major: span[j]
    // at row j, its nb values from j nb on.
    std::vector<std::int32_t> span;
    // columns(f0, nb, out): out (s by nb, s the span's size) = K(span, f0
    // + b)
    std::function<void(int f0, int nb, std::vector<double>& out)> columns;
    // products(w, nb, out): out (fixed levels by nb, column b at b m) =
    // K(span, :)' w for the nb columns of w (s by nb), which it overwrites
    std::function<void(double* w, int nb, std::vector<double>& out)> products;
    std::vector<std::string> line;
  };
  std::vector<FixedRows> fixedrows;
};

inline RandAsFix randasfix;

}  // namespace zl
