// Covariances of random effects that only the average information matrix
// shows to carry no information (their records fall on related levels, so
// the look at the data before the search keeps them): held at zero by the
// search from the point where it shows it, as those the data show are.
#pragma once

#include <string>

#include "maximise/newton.h"

namespace zl {

// hold_uninformed: at the point estimates.parvec, of log L xlike, whose
// average information matrix on the covariance scale (derivs.devl2) was
// just formed.  The covariances of random effects whose row of it is 0
// within rounding (ai_no_information), that a form of their matrix can
// hold (random_holdable) and that were not refused before, are set to
// zero where their matrix stays positive definite (otherwise they are
// looked at again at the next point) and held there for the rest of the
// run through the marks of the covariances the data show without
// information (relatedrows.aiheld, which fixranvars reads): the
// parameter vector is rebuilt (covs2parvec) and evaluated with f.  Where
// log L is unchanged within rounding (the covariance takes no part in
// it), the held point becomes the best (take_as_best: "BestPoint" with
// its "#held" lines), xlike its log L, and a line on the screen and in
// the log names each, with when ("from iterate 3 on") after "held at
// zero".  Where log L moves, or no form of the matrix holds them
// (--forchol), the point is restored and they are refused
// (relatedrows.tried), left to the WARNING of the summary.  Nothing is
// done at a point that is not the best so far (the next iterate looks
// again), in a reduced-rank or penalised analysis, or where the
// parameters are not the components (ai_no_information).  Returns true
// when the point was evaluated again: its factor and derivative matrices
// are new, and the caller forms its AI matrix and gradient again.  Reads
// derivs, estimates, model, numbers, options, maximise.aiconv_like;
// writes relatedrows, model.cov, estimates (parvec and its bookkeeping,
// xbest, parbest).
bool hold_uninformed(double& xlike, const std::string& when, const AiLogLike& f);

namespace aiholds_detail {
// unchanged_logl: log L x1 of the held point is that of the point x0
// within what its rounding and the run's criterion (criterion, the gain in
// log L that ends AI-REML) leave unresolved.
bool unchanged_logl(double x0, double x1, double criterion);
}  // namespace aiholds_detail

}  // namespace zl
