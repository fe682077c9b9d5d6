// Newton step of an AI-REML iterate: the average information matrix of the
// free parameters is made safely positive definite (by one of five modes),
// the step is solved for, a too steep step is halved, and the proposal is
// formed, repaired where it leaves the admissible range, and evaluated.
#pragma once

#include <functional>
#include <vector>

#include "likelihood/likelihood.h"
#include "state/arrays.h"

namespace zl {

// Log L of a parameter vector (-1e36 for an invalid point), evaluated in
// the given mode of the likelihood evaluation.
using AiLogLike = std::function<double(Arr1<double>& parvec, LoglikeMode mode)>;
// Shows the old and new value of a parameter (verbose screen report).
using AiShowEstimate = std::function<void(int iparm, double pold, double pnew)>;
// May replace the step of modes 0 to 2 in derivs.newtsteps, derivs.hess
// holding the modified inverse of the free AI matrix on the parameter
// units; returns the slope of the step it leaves.
using AiStepHook = std::function<double(double slope)>;

// A shift of the AI matrix above this (or an eigenvalue below -100) marks
// it highly ill-conditioned: the Newton step says so and its step is
// dubious.
inline constexpr double kDubiousShift = 5000.0;

// lift_floored_variances: a variance of a diagonal (DIA) matrix is
// estimated as the log of its standard deviation, whose gradient and AI
// pivot vanish with the variance squared: near zero the shift of the AI
// matrix holds it there for good (a start at 0, floored at 2.3e-8, stayed
// there however far the maximum).  For such a variance whose log L rises
// with it and whose own Newton step on its own scale, g_v / AI_vv, would
// multiply it by more than 100, the step (derivs.newtsteps) becomes at
// least that step, v + g_v / AI_vv taken back to the log: the line search
// sees it as any other step.  Reads derivs.der1, der2 (parameter scale),
// estimates (parlogs, iparnos) and model.diagonal.
void lift_floored_variances(int nparm, const Arr1<double>& parvec);

// The Newton step where the floor of the units (parameter_units) lifted a
// row's unit above the units of the parameter file's start and of the
// point the run started or went on from, a variance started far below the
// raw variance and still there: on its own unit the shift of the AI
// matrix held the step of such a row, on the lifted one it takes none, and
// the AI matrix of a factor element near 0 is far from the curvature of
// log L there (the variance is its square): the Newton step sent a factor
// diagonal from 0.0173 to 19.9, and its line searches, crawl and fall-back
// cost 87 evaluations where the held steps took 14.  So such a step keeps
// within what the matrix's model reaches: a factor diagonal at most shrinks
// to kDiagonalShrink of itself and keeps its sign, and no such parameter
// moves by more than kReachUnits of its unit.
inline constexpr double kDiagonalShrink = 0.5;
inline constexpr double kReachUnits = 2.0;

// hold_step_in_reach: the step `steps` (1..nparm) from parvec held so,
// for the parameters whose unit (unit, 0..nparm) lies above their own
// unit (start, 0..nparm: eztimates passes the larger of those of the
// start and of the point); diagonal flags the factor diagonals
// (1..nparm held as [0..nparm-1]).  A diagonal's step is cut alone (one
// at exactly 0 keeps its step), the reach scales the whole step.  True
// where it changed the step.
bool hold_step_in_reach(const Arr1<double>& parvec, const std::vector<double>& unit, const std::vector<double>& start,
                        const std::vector<char>& diagonal, Arr1<double>& steps);

// ai_set_tau: the shift of modes 1 and 2 from the largest (lam1) and the
// smallest (lamn) eigenvalue of the AI matrix: a threshold x scaled from
// lam1 (at least 0.001, 0 for a well conditioned matrix with lamn > 1);
// tau = x when lamn < x, else 0.  zero is the operational zero.
double ai_set_tau(double lam1, double lamn, double zero);

// eskow_modchol: eskow_step on the free system of the record derivs
// (nparm2, hess, grad, vixpos) into derivs.newtsteps; the tolerance
// exponent is 0.5, or 0.6 with options.principal; tau returns the largest
// addition.
void eskow_modchol(double& tau);

// forsgren_parchol: forsgren_step on the same system; tau returns 0.  Writes
// the screen line "forsgren" with n and the columns factored.
void forsgren_parchol(double& tau);

// HeldBack: what an iterate's quadratic model of log L leaves to gain after
// the step it took.  The shift of the AI matrix (tau) shortens the Newton
// step most along the eigenvectors whose eigenvalues lie below it: along a
// ridge, or a factor diagonal near 0 whose gradient and AI pivot vanish
// with it, the step is then a sliver and gains a sliver, while the model
// still promises the gain left along those directions.  Filled by
// eztimates in modes 1 and 2 (the eigen-decomposition of the free AI
// matrix on the parameters' units), empty otherwise.
struct HeldBack {
  int n2 = 0;                  // free parameters (0: nothing recorded)
  std::vector<double> lambda;  // eigenvalues (0..n2-1)
  std::vector<double> grad;    // the gradient along each eigenvector
  std::vector<double> taken;   // the step of factor 1 along each eigenvector
  std::vector<double> vec;     // the eigenvectors, n2 x n2 by columns
  std::vector<int> param;      // the parameter of each free position
  std::vector<double> unit;    // 0..nparm: the unit of each parameter

  // left: the gain the model leaves after the step taken at factor alpha,
  // over the eigenvectors of positive eigenvalue (no top lies along the
  // others): the sum of (g_k - lambda_k alpha a_k)^2 / (2 lambda_k).
  double left(double alpha) const;
  // rest: the step (1..nparm, parameter scale) from the point the step at
  // factor alpha reached to the model's top along those eigenvectors.
  void rest(double alpha, Arr1<double>& step) const;
};

// eztimates: the Newton step of the current iterate from derivs (der1,
// der2, nparm2, fixpar, fixpos, vixpos) by maximise.modify_chol: 0 plain
// inverse (shifted only when of deficient rank), 1 eigenvalues raised to
// tau, 2 eigenvalues or a diagonal shift, 3 modified Cholesky, 4 partial
// Cholesky.  Writes derivs.newtsteps, hess (the modified inverse in modes
// 0-2), grad; tau, alpha (1) and slope = -(newtsteps . der1); parnew =
// parvec + newtsteps, repaired ("Original" residual matrix through
// modify_sigma, canonical eigenvalues by constrain_caneig), and its log L
// in xnew (loglike in the plain mode).  A deficient rank raises the shift
// by 5|smallest eigenvalue|, at least 0.001, until the matrix is of full
// rank.  An ill-conditioned matrix (smallest eigenvalue below -100 or
// shift above 5000) is reported with a pause, or in a penalised analysis
// given the partial Cholesky step.  With no free parameter the step is 0.
// The step of a row whose unit the floor lifted is held within reach
// (hold_step_in_reach).  adjust, when given, sees the step of modes 0 to 2
// before the proposal is formed (after the steepness guard).  False, with
// no step (parnew = parvec, slope 0, xnew untouched, nothing evaluated),
// where modes 0 to 2 cannot decompose the AI matrix; true otherwise.
// held, when given, records what the model leaves after the step (HeldBack;
// cleared where nothing is recorded).
[[nodiscard]] bool eztimates(int nparm, double& tau, double& alpha, double& slope, const Arr1<double>& parvec,
                             Arr1<double>& parnew, double& xnew, const AiLogLike& loglike, const AiShowEstimate& show,
                             const AiStepHook& adjust = {}, HeldBack* held = nullptr);

// constrain_caneig: clamps the canonical eigenvalue parameters of the first
// random effect (estimates.npreres + 1 .. + kkfit(1)) into
// [ceig_min + small/10, ceig_max - small/10] on the scale of
// penalties.can_form; nothing for "NO-CANON".
void constrain_caneig(double small, Arr1<double>& parvec);

}  // namespace zl
