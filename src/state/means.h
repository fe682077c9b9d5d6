// Counts, means, standard deviations, minima and maxima of the traits,
// covariables and control variables from the first data pass.
//
// During the pass the _xbar fields hold sums and the _var fields sums of
// squares; afterwards they hold means and standard deviations (the _var
// arrays hold standard deviations, not variances).  Minima start at 1e12
// and maxima at -1e12, so a variable never seen keeps these values.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct Means {
  Arr1<std::int64_t> nrec;      // 1..nq: usable records of each trait
  Arr1<std::int64_t> nrecskip;  // 1..nq: records skipped by the reader (first pass only)
  bool countskip = false;       // the reader counts skipped records into nrecskip (during the first pass)
  Arr1<double> tr_xbar;         // 1..nq
  Arr1<double> tr_var;
  Arr1<double> tr_min;
  Arr1<double> tr_max;
  // Covariable i of trait q: (i, q), mcov by nq.
  Arr2<std::int64_t> cv_nrec;
  Arr2<double> cv_xbar;
  Arr2<double> cv_var;
  Arr2<double> cv_min;
  Arr2<double> cv_max;
  // Control variable i of trait q (random regression): (i, q), mmeta by nq.
  Arr2<std::int64_t> mm_nrec;
  Arr2<double> mm_xbar;
  Arr2<double> mm_var;
  Arr2<double> mm_min;
  Arr2<double> mm_max;
};

inline Means means;

}  // namespace zl
