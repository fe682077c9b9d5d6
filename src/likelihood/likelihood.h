// The REML log likelihood of a parameter vector: covariance inverses,
// assembly and factorisation of the augmented mixed model matrix, the value
// -2 log L from log|C|, y'Py and the log determinants, and the bookkeeping
// the maximisers rely on (a cache of evaluated points, reuse of the
// factorisation held, the solutions and the best point with "BestPoint").
//
// xlike is log L without 2 pi terms, fvalue = -2 log L; an invalid point
// (unusable covariance matrices or coefficient matrix, or a value that is
// no finite number) is the value xlike = -1e36, fvalue = 1e36, not an
// error.
#pragma once

#include "state/arrays.h"

namespace zl {

// -2 log L of an invalid point.
constexpr double kBigLogL = 1e36;

// refused_point: xlike is the value loglike gives a point it refuses.  A
// valid log L can lie below it (a penalised log L at a start far off,
// -5e54), so a search tells a refused point by this, not by comparing its
// value with that of its current point.
inline bool refused_point(double xlike) { return xlike == -kBigLogL; }

// The factorisation held serves a point that lies within this of its own
// in every element (relative below 1, point_moved): the two agree to
// rounding.  The operational zero is too wide for it: where log L changes
// fast (a hair inside the bound of repeated records) it joined log|C| and
// y'Py of one point to the residual and random terms of another, a log L
// of neither.
constexpr double kSamePoint = 1e-12;

// What an evaluation is for.
enum class LoglikeMode {
  Derivatives,  // no cache look-up; derivative matrices are formed with the inverses
  Plain,        // plain evaluation, answered from the cache unless penalised
  Refresh,      // when the factorisation held is that of the point, its
                // value from it and nothing else done; otherwise as Plain
                // without cache look-up (-1e36: a point refused, no factor
                // held for it)
  ValueOnly,    // no back-solve and no bookkeeping; afterwards detres and
                // detran are zero and the held factor is spent (its log|C|
                // and y'Py with it)
};

// loglike: evaluates the point parvec (1..nparm) for mode.  The vector is
// decoded once (covariance/covpoint.h; parameters out of range are
// corrected in place) and the point goes to the inverses, the penalty and
// the check of a new best point.  Reads the model records, residualvars,
// randomvars, combinations, levels, randasfix, weightedanal, options,
// numbers; writes likelihoods, the factor of the route in use (the held
// factor over sparse, or the packed one, held_dense) with its terms,
// solutions.solns and solsave, estimates.xbest and parbest (in a penalised
// analysis also penalties.xlike_unpen, the model's log L there), "BestPoint",
// runresults.improved (true exactly when the point became the new best) and
// runresults.firstlogl, likelihoods.notfinite (true when the value was no
// finite number).  Stops the run when the structure needs a fourth
// re-ordering in one evaluation, and on the factorisation errors of
// factorise_mmm (factorise_dense on the dense route).
void loglike(Arr1<double>& parvec, int nparm, double& fvalue, double& xlike, LoglikeMode mode);

// loglike_as_given: loglike of the point parvec as it stands, the rule
// of --like1 and --valid (a positive definite matrix is that point,
// however near singular), for a point the run found and writes, whose
// value must be the one those runs give it from the file; the point a
// continuation started from (likelihoods.given) stays the one taken so.
void loglike_as_given(Arr1<double>& parvec, int nparm, double& fvalue, double& xlike, LoglikeMode mode);

// take_as_best: the point parvec (1..nparm), just evaluated by loglike
// in a mode that keeps its solutions, of log L xlike becomes the best
// point whatever the best log L so far: estimates.xbest and parbest,
// "BestPoint", solutions.solsave.  For a search that moves to a point of
// the same log L within rounding (a covariance log L does not depend on
// set to zero), whose results must be those of that point.
void take_as_best(const Arr1<double>& parvec, int nparm, double xlike);

struct RinvResult;

// Pieces of the bookkeeping over explicit arrays, for the tests.  The cache
// vector of a point is its residual covariance components varvec
// (1..nrparm) followed by its parameters parvec(nrparm+1..nparm).
namespace like_detail {

// lookup: the newest column of likesav (0..nparm, 1..nlogl) equal to the
// cache vector in every element, 0 when there is none.
int lookup(const Arr2<double>& likesav, int nlogl, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec,
           int nparm);

// moved: some element of the cache vector differs from current by more
// than zero (residual part tested first).
bool moved(const Arr1<double>& current, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm,
           double zero);

// set_current: copies the cache vector into current (1..nparm).
void set_current(Arr1<double>& current, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm);

// store: appends the point with log L xlike to the cache unless xlike
// equals xlast; a full cache (200 columns) first drops its 20 oldest.
void store(Arr2<double>& likesav, int& nlogl, double& xlast, double xlike, const Arr1<double>& varvec, int nrparm,
           const Arr1<double>& parvec, int nparm);

// show_invalid_residual: the screen lines of an evaluation refused for a
// residual matrix short of rank (write_rinverse), met by a search as often
// as its steps go too far: shown at the first of a run (counted in
// likelihoods.nrankdef) with a line that says later ones are not, and
// every time with options.details; other statuses show nothing.
void show_invalid_residual(const RinvResult& rst);
// show_invalid_own: the same for a subject's own residual matrix short of
// rank in the assembly (time-carrying repeated records: the first of the
// pass, residualvars.own_nobs > 0); nothing when there was none.
void show_invalid_own();

// show_not_finite: the screen lines of an evaluation refused because -2
// log L (fvalue, from log|C| detc and y'Py ypy) is no finite number:
// shown at the first of a run (counted in likelihoods.nnotfinite), later
// ones only with options.details.
void show_not_finite(double detc, double ypy, double fvalue);

}  // namespace like_detail

}  // namespace zl
