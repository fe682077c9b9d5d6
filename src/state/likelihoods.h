// The likelihood evaluation's cache of points and its counters.
#pragma once

#include <limits>
#include <vector>

#include "state/arrays.h"

namespace zl {

struct Likelihoods {
  Arr1<double> current;    // 1..nparm: point of the factorisation held (of the route in use); all 0 = none
  Arr2<double> likesav;    // (0..nparm, 1..200): cached points, row 0 the log likelihood
  int nlogl = 0;           // points held in likesav
  int ncall = 0;           // evaluations with a new factorisation
  int nreuse = 0;          // evaluations that reused the factorisation held
  int nfactor = 0;         // factorisations of the mixed model matrix
  // log likelihood of the last point cached; none yet is NaN, which no log L equals
  double xlast = std::numeric_limits<double>::quiet_NaN();
  int nrankdef = 0;        // invalid points whose residual matrix is short of rank (the first is shown)
  int nnotfinite = 0;      // invalid points whose -2 log L is no finite number (the first is shown)
  int npenrefused = 0;     // invalid points whose penalty was refused, negative say (the first is shown)
  bool notfinite = false;  // the last evaluation was one of them
  // The point a continuation starts from, as a run wrote it to "BestPoint":
  // evaluated as it stands (InverseRule::AsGiven), however near singular a
  // positive definite matrix of it, wherever it is evaluated (the run that
  // wrote it judged it on the units of its own start).  take_given: the
  // next evaluation is of that point, and records it in given.
  bool take_given = false;
  std::vector<double> given;  // 1..nparm at [0..nparm-1]; empty: none
};

inline Likelihoods likelihoods;

}  // namespace zl
