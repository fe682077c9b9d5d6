// The searches of pooling: Fisher scoring with step halving, Powell's
// conjugate directions and the simplex, all minimising the pooled
// function value of part_like (which keeps the best point), and the
// eigenvalue floor that keeps a vector usable between them.
#pragma once

#include "state/arrays.h"

namespace zl {

// part_mscore: at most mround scoring iterates from parvec: the step
// hess^-1 grad over the free parameters (generalised inverse, so a
// singular information steps in the estimable directions only), halved
// until the function value falls (factors 1 .. 1/256); the iterates end
// at a change below 1e-5 or when no factor helps.  Returns the last
// accepted point, its fvalue and xlike = -0.5 fvalue.  Prints nothing.
// Reads:  derivs (free parameters), plpool; writes derivs.der1, der2
//         (rescaled: gradient and information of log L), grad, hess (its
//         inverse), plpool.part_derivs (false on return when mround >= 1).
void part_mscore(int mround, int nparm, Arr1<double>& parvec, double& fvalue, double& xlike);

// constrain: every matrix of ppvec with an eigenvalue below part_small (on
// the traits' units, plpool.unit) gets the eigenvalues below 1.001
// part_small raised to that value; a
// covariance held at zero (pool_held) that is not zero is set back to zero.
// When anything changed, the matrices go to model.cov and ppvec is built
// anew; otherwise ppvec is left bit for bit.  opt has no effect.
void constrain(Arr1<double>& ppvec, bool opt);

// part_powell: Powell's search (escale 0.2, changes below 1e-4 or 0.2 % of
// the parameters end it; mxround cycles, nparm + 10 below 1) on the
// working vector of ones, parameter i = xvec(i) at entry times coordinate
// i.  Starts from -2 estimates.xbest when a valid point was evaluated
// since it was reset, else evaluates xvec (an invalid one: return at once,
// fmin and xvec without result).  Returns the final point and its value.
void part_powell(double& fmin, Arr1<double>& xvec, int nparm, int mxround);

// part_simplex: the simplex search (step 0.2, 500 iterates, variance
// 1e-7; a starting vertex tried 10 times with its step halved) from xvec;
// returns the best vertex.  A starting vertex that stays invalid returns
// at once without result; a polytope whose vertices but the worst all
// have the best value stops the run with "SIMPLEX: Invalid polytope"
// (penalised: returns).  One free parameter is a segment searched to its
// minimum.  Writes maximise.simplx_*, converged.
void part_simplex(double& fmin, Arr1<double>& xvec, int nparm);

}  // namespace zl
