// Backtracking line search of AI-REML: moves back along a Newton step that
// did not raise log L until the point satisfies a sufficient-decrease
// condition on -log L, by quadratic and then cubic interpolation, with
// invalid points shrunk by fixed factors and at most six cubic steps.
#pragma once

#include <functional>

#include "state/arrays.h"

namespace zl {

// Log L of a trial point (-1e36 when invalid).
using LineFunction = std::function<double(Arr1<double>& x)>;

// Settings of a search: step factor bounds (ll, uu), the sufficient-decrease
// constant and the relative step tolerance (machine precision ^ 2/3).
struct LineSettings {
  double uu = 0.5;
  double ll = 0.1;
  double alpha = 1e-4;
  double steptl = 0.0;
  bool details = false;  // screen lines of every trial
};

// linesrch_init: sets the record linesearch (alpha, ll, uu, steptl).
void linesrch_init();
// The settings of the record, with options.details.
LineSettings line_settings();

// line_search: xlik1 is log L at xvec0 + lambda * steps (already
// evaluated); returns in xvec1, xlik1 and lambda the point accepted, or the
// last one tried with fail set.  steps is shortened in place to
// stpmax = max(900 |xvec0|, 1000) when longer; stpmax is returned.  slope is
// the derivative of -log L along steps.  A step factor that is not a finite
// number (an interpolation without curvature) ends the search as failed;
// a cubic without cubic term takes the minimum of its quadratic; a trial
// point that stays invalid while the step factor shrinks below the
// smallest one (steptl over the relative step length) fails as well.  The
// line "line search failed" goes to the screen on failure.
void line_search(const LineFunction& f, const LineSettings& s, int nparm, double xlik0, double& xlik1,
                 double& lambda, const Arr1<double>& xvec0, Arr1<double>& xvec1, Arr1<double>& steps, double slope,
                 bool& fail, double& stpmax);

}  // namespace zl
