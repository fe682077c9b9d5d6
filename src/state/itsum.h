// The list of part-results files that a combination run (iterative
// summation or pooling) reads, and the settings of iterative summation.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct ItSum {
  // ---- the list of parts, filled by get_filenames ------------------------------
  // Part p (1..nfiles) is the p-th line of the list whose file exists; its
  // weight travels with its name, never with its line number in the list.
  int nfiles = 0;               // parts
  Arr1<std::string> fnames;     // 1..nfiles: file name of each part
  Arr1<double> weights;         // 1..nfiles: weight of each part (1.0 unless the list gives one)

  // ---- iterative summation -----------------------------------------------------
  int nsubsets = 0;             // parts holding the covariance matrix being combined
  double itsum_diafact = 1.0;   // factor on random-effect variances in "PDMatrix.dat" (--itsumN: 1 + N/100)
};

inline ItSum itsum;

}  // namespace zl
