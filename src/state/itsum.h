// Iterative summation of part estimates.
#pragma once


namespace zl {

struct ItSum {
  double itsum_diafact = 1.0;
};

inline ItSum itsum;

}  // namespace zl
