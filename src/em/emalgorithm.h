// The EM iteration driver: rounds of expectation-maximisation on the
// parameter vector (the covariance components themselves), plain or
// parameter-expanded (PX-EM), for search type 5 (EM as the whole
// estimation) and the warm-up rounds and bursts of search type 6.
#pragma once

#include <array>
#include <functional>

#include "likelihood/likelihood.h"
#include "state/arrays.h"

namespace zl {

// What a round needs of the likelihood evaluation and the iterate reports
// (the estimation driver binds its own routines).
struct EmServices {
  // loglike(parvec, nparm, fvalue, xlike, mode): Refresh: bring the factor
  // and solutions up to date for parvec (refactorising only for a new
  // point); Derivatives: evaluate afresh, xlike = log L (-1e36 invalid).
  std::function<void(Arr1<double>&, int, double&, double&, LoglikeMode)> loglike;
  // invert(): replaces the factor of the point last evaluated by the
  // elements of the inverse within its pattern (record sparse; on the dense
  // route the whole packed inverse in densemme.zdense) and puts the
  // solutions into solutions.solns.
  std::function<void()> invert;
  // print_iterate(round, xlike, xlpre, gradient norm, change norm,
  // expected increase, start times, skip).
  std::function<void(int, double, double, double, double, double, const std::array<double, 2>&, bool)> print_iterate;
  // norm_parchanges(n, pold, pnew, norm, converged).
  std::function<void(int, const Arr1<double>&, const Arr1<double>&, double&, bool&)> norm_parchanges;
};

// em_algorithm: at most mround rounds from estimates.parvec.  ncall (in and
// out) counts the iterates; xstart is log L at the start (out: the best
// point's with options.reconstruct); factor the gain below which type-6
// warm-up rounds stop.  Writes estimates.parvec, solutions.solns and
// solsave, maximise.converged (only to true) and cchanges,
// aireml_terms.prox and tau (0) and alpha (the average deviation of the
// expansion matrices of the last round), and lines in "Iterates".  An
// expanded round whose point lowers log L or is not valid is redone as
// plain EM (reported as an EM round) and expansion resumes in the next
// round; three such rounds in a row switch options.pxem off for good.  Reads and writes the records of
// the EM and PX-EM rounds; stops the run through the services it calls and
// for models it does not handle yet.  Uses the program's own services.
void em_algorithm(int mround, int& ncall, double& xstart, double factor);
// The same rounds with the services given (tests bind their own).
void em_algorithm(int mround, int& ncall, double& xstart, double factor, const EmServices& sv);

// em_services: the program's services: loglike, the sparse inverse of the
// factor held (supernodal or by columns, with options.supernode; dense
// route: solve and packed inverse, stopping with "error dpptrs" or "error
// dpptri"; the held factor is marked spent), print_iterate and the
// relative change norm.
EmServices em_services();

}  // namespace zl
