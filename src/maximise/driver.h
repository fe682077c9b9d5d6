// The schedule of a REML search: the legs (AI-REML, EM and PX-EM rounds,
// Powell's search, the simplex) a search type runs in turn, each from the
// best point the driver places for it, within one budget of evaluations.
//
// Reads and writes: estimates (parvec, parbest, xbest, covvec, unitsc,
// start_unitsc, logdiagonals, parlogs), maximise (the counts, criteria and
// converged), options (aireml, emalgorithm, pxem, continew: set for each
// leg), likelihoods.ncall (the evaluations), "BestPoint" and "Iterates".
#pragma once

#include <cstdint>
#include <string>

#include "maximise/aireml.h"
#include "maximise/searchbudget.h"

namespace zl {

// The start of a search as get_estimates evaluated it.
struct SearchStart {
  double xstart = 0.0;     // log L of the point a leg starts from (a leg placed at "BestPoint" rewrites it)
  double fvalue = 0.0;     // -2 log L of the start; of the end of the last derivative-free search
  bool its_given = false;  // a count of AI-REML iterates was asked for: that of the whole run
};

// run_search: the strategy of maximise.search_type (1-3, 5, 6, 8-10; any
// other runs no leg) from the start s, every leg run by the one leg
// runner from the point the driver places, within the run's budget.
// Leaves estimates.parvec where the last leg ended, maximise.converged
// and the options of the last leg in force (the final report reads them).
// Stops the run only where a leg's own faults do.
void run_search(SearchStart& s);

// What the final report needs of the searches.
//
// aireml_hooks: what the AI-REML loop asks of the likelihood, the
// derivatives and the reports.
AiremlHooks aireml_hooks();
// holds_beside_search: a search without an AI matrix of its own sees a
// covariance without information at a point it starts or ends at only
// (xlike the log L of that point, which must be the best).
bool holds_beside_search(double xlike);
// point_aimatrix: the AI matrix of the point just evaluated with
// derivatives, and what it shows held (xlike anew); with ai_final the
// matrix of the final estimates, written.
void point_aimatrix(double& xlike, bool ai_final, const std::string& when);

}  // namespace zl
