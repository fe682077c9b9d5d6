// The downhill simplex search (Nelder and Mead) over the free parameters:
// maximises log L without derivatives by minimising -2 log L.
#pragma once

#include <functional>
#include <vector>

#include "likelihood/endprobe.h"
#include "likelihood/searchscale.h"
#include "state/arrays.h"

namespace zl {

// The function minimised: -2 log L of a parameter vector (1..nparm), 1e36
// for an invalid point; it may correct parameters in place.
using SimplexFunction = std::function<double(Arr1<double>& parvec)>;

// Settings of one search, all explicit.
struct SimplexControl {
  double step = 0.2;        // initial step, relative to each starting value
  int its = 1000;           // iterate limit: at most its + 1 iterates
  double conv = 1e-7;       // limit on the variance of the vertex values
  bool penalised = false;   // a degenerate simplex ends the search quietly
  double xbest = -5e35;     // log L of the best point so far, for the start line
  Arr2<double>* cchanges = nullptr;  // (3, 4) changes of the last iterates, rows shifted per iterate
  int tries = 4;            // evaluations of a starting vertex, its step halved after each invalid one
  bool quiet = false;       // no start, status and end lines
  // A variance below conv ends the search only after a restart from the
  // best vertex (a fresh polytope of the same steps, relative to it, each
  // vertex tried on both sides) whose own end lies no more than sqrt(conv)
  // below the best value before it; every restart counts its iterates within
  // its, and one it leaves no iterate for ends the search at its limit.
  // A restart whose vertices stay invalid leaves the end as it stands.
  bool confirm = false;
  // With confirm: the gain of a restart counts with the rate of the gain
  // of the restart before it (gain_left), so that restarts whose gains
  // shrink slowly do not end the search on a small one.
  bool resolve = false;
  // The coordinates in which the polytope lies and the sizes its steps
  // are shares of (searchscale.h); empty: the parameters themselves, each
  // step a share of the value (a value of 0 stays).
  SearchScales scales;
  // With confirm: the probe (endprobe.h) of a confirmed end at the
  // parameters of the best vertex, of log L xlike: both come back at the
  // better point it finds.  A step in a parameter's own scale sees what
  // the polytope cannot (a variance driven to its floor, where the
  // polytope collapses in its coordinate; a correlation at 1): one that
  // lowers -2 log L by more than sqrt(conv) restarts the search from
  // there, a smaller gain is kept as the end.  Empty: none.
  EndProbe probe;
};

enum class SimplexStatus {
  Ok,          // converged: the variance of the vertex values fell below conv
  IterLimit,   // the iterate limit ended the search
  NoPolytope,  // a vertex of the starting simplex stayed invalid
  Degenerate,  // no vertex other than the worst above the best (values in `values`); with one
               // free parameter: both ends of equal value
  QuietEnd,    // the same in a penalised search: fmin and xvec as the search left them
  Collapsed,   // the same after the first iterate (every vertex of one value): the simplex
               // cannot move, the best vertex is returned unconverged
};

struct SimplexResult {
  SimplexStatus status = SimplexStatus::IterLimit;
  int nround = 0;              // iterates run
  int restarts = 0;            // polytopes formed anew to confirm an end (confirm)
  int probe_steps = 0;         // of them, restarts from the better point of a probe (probe)
  double variance = 0.0;       // variance of the vertex values after the last iterate
  std::vector<double> values;  // vertex values of a degenerate simplex
  // NoPolytope: the parameter whose vertex stayed invalid, its starting
  // value, the size its steps are shares of and the last step tried (the
  // tries-th, each half the one before), the last two in the coordinate of
  // the search
  int iparm = 0;
  double start = 0.0, size = 0.0, step = 0.0;
};

// simplex_search: minimises f from xvec over the parameters not flagged in
// fixed (1..nparm, may be unallocated: all free).  Writes the start line
// (screen and log), a status line every 25th iterate, a line for each
// restart (c.confirm) and the end lines unless quiet;
// returns the best vertex in xvec and its value in fmin (Ok, IterLimit
// and Collapsed).  Never stops the run.
SimplexResult simplex_search(const SimplexFunction& f, const SimplexControl& c, const Arr1<int>& fixed, double& fmin,
                             Arr1<double>& xvec, int nparm);

// simplex: the search of the estimation driver on search_loglike with the
// settings of maximise, its end confirmed by restarts; sets
// maximise.converged (only when a confirmed variance test ended the
// search) and cchanges, says how the search ended (screen and "Iterates":
// "*** SIMPLEX has converged" with the restarts, or not converged, at its
// limit, collapsed, or on the bound of repeated records: bound_end_doubt), switches options.verbose on and lists every free
// parameter's old and new value.  A failed starting simplex and a
// degenerate one at the start (unpenalised) stop the run with their
// messages; the second says when no vertex moved log L (a step too small).
void simplex(double& fmin, Arr1<double>& xvec, int nparm);

}  // namespace zl
