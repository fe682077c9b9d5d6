// Counts and sizes of the analysis, and the numerical tolerances.
#pragma once

#include <cstdint>

namespace zl {

struct Numbers {
  std::int32_t ibig = 2147483647;  // largest identity or code
  double zero = 1e-8;              // operational zero
  double eigzer = 1e-6;            // eigenvalues below this count as zero
  double small = 1e-4;
  int isweet = 0;                  // block size of the "sweet" iterative solver
  int nq = 0;                      // number of traits
  int krand = 0;                   // number of random effects
  int mrand = 0;                   // room for covariance matrices (0..mrand)

  // ---- pedigree core
  std::int32_t nanim = 0;          // animals in the pedigree list
};

inline Numbers numbers;

}  // namespace zl
