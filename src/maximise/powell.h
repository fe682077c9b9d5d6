// Powell's conjugate-direction search: maximises the log likelihood
// without derivatives by line minimisations of -2 log L along a set of
// directions that is renewed from the total move of each iterate.
#pragma once

#include <functional>
#include <string>

#include "state/arrays.h"

namespace zl {

// The function minimised: -2 log L of a parameter vector (1..nparm), 1e36
// for an invalid point.  It may correct parameters out of range in place,
// as the likelihood evaluation does.
using PowellFunction = std::function<double(Arr1<double>& parvec)>;

// Settings of one search, all explicit.
struct PowellControl {
  double xconv = 0.5;      // limit on the largest relative parameter change, in percent
  double escale = 0.2;     // step scale of the scaled parameters (all start at 1)
  double flevel = 0.0001;  // limit on the change of -2 log L over an iterate
  double zero = 1e-8;      // operational zero
  double xbest = -5e35;    // log L of the best point so far: a valid one spares the first evaluation
  bool penalised = false;  // penalised evaluation (tuning factor above 0): tolerant line searches
  bool pooling = false;    // pooling run: a degenerate triple is left to the caller
  // Keeps parameters in range after every scaling back (the canonical
  // eigenvalues of a penalised analysis); may be empty.
  std::function<void(Arr1<double>&)> clamp;
  // Shows the best point so far when a line search gives up; may be empty.
  std::function<void()> show_best;
};

enum class PowellStatus {
  Ok,            // the search ran its iterates
  InvalidStart,  // no valid best point and the starting point is invalid
  BadTriple,     // a degenerate triple in a line search (message lines in errl)
};

// powell: minimises f from xvec (1..nparm) over the parameters flagged in
// notfixed (1..nparm); the others never move.  Returns the point in xvec
// (after clamp), its function value in fmin and iconv = 1 when the last
// iterate met a convergence criterion.  mxround < 1 allows nparm + 10
// iterates.  Every iterate is reported on the screen and appended to
// "directions" (one line per line search) and "Iterates"; the log receives
// the starting line.  Never stops the run: the caller turns a status other
// than Ok into its stop.
PowellStatus powell(const PowellFunction& f, const PowellControl& ctl, const Arr1<int>& notfixed, double& fmin,
                    Arr1<double>& xvec, int nparm, int mxround, int& iconv);

// powell_control: the settings of the records (maximise.powell_*,
// numbers.zero, estimates.xbest, penalties, options.poolcovs).
PowellControl powell_control();

// powell_stop: the stop of a search that did not end with Ok: the
// invalid starting point with x(1), nparm, x(nparm) of the scaled vector
// (all 1 at the start), or the lines of a degenerate triple in errl.
[[noreturn]] void powell_stop(PowellStatus st, int nparm);

// ipsmin: position of the smallest of vec(1..n) among those strictly below
// big (the first of equal ones); 0 when there is none.
int ipsmin(const double* vec, double big, int n);

// How a point that cannot be placed into a triple is dealt with.
enum class TriordPolicy {
  Stop,      // the message lines are left in errl for the caller's stop
  Caution,   // penalised: the lines are written, a caution follows, ftry = big
  Pool,      // pooling: return at once, lines left in errl unwritten
};

// triord: inserts the point (zz, ftry) into the triple zvec (ascending) /
// fvec (1..3 as [0..2]) that brackets a minimum; an end may hold the
// placeholder value big.  Returns false when the ends are equal (the triple
// is unchanged and errl(1..4) describe it); with the Caution policy the
// lines are written, ftry becomes big and lfail is set.
bool triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail, TriordPolicy policy);
// triord with the policy of the run (options.poolcovs, options.penalize,
// else the lines are written and the run stops).
void triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail);

}  // namespace zl
