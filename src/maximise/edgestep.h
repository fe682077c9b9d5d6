// AI-REML at the bound that RPTCOV INDESCR or TSELECT sets the residual
// covariances.
//
// Under RPTCOV INDESCR an animal with n_i records of trait i and n_j of
// trait j has a residual matrix that is positive definite only while the
// covariances keep a bound (r_ij^2 < r_ii r_jj / (n_i n_j) without a PEQ
// effect); under TSELECT the same holds for the records taken at one time
// (n_i and n_j of one time class).  The likelihood itself goes on smoothly past it, so a Newton
// step often leaves it.  Three things keep the search working there:
//  - the margin of a point (repeat_margins: the least eigenvalue of each
//    pattern's matrix of terms scaled to a unit diagonal) is kept above a
//    barrier.  Nearer the bound the residual inverses grow like one over
//    the margin, and the first derivatives, differences of such terms,
//    lose their digits (at a margin of 1e-7 the gradient is wrong in its
//    first digit), so that points there give steps that lead nowhere;
//  - a Newton step that would leave the bound, or come nearer to it than a
//    share of the margin it has, is replaced by the step of the same
//    quadratic model under the linearised bound: the model's best point
//    at that share of the margin (at a floor just above the barrier once
//    the point is there), which moves along the bound where the Newton
//    step is blocked by it.  Along a curved bound the model takes the
//    bound's curvature as well (the Hessian of the Lagrangian), without
//    which the steps along it shrink long before the maximum;
//  - a point already within the barrier (a start, a continuation) is
//    first moved off the bound.
#pragma once

#include <vector>

#include "state/arrays.h"

namespace zl {

// The margins of the search: trial points below the barrier count as
// invalid; a step keeps at least share of its point's margin, and never
// less than the floor.
constexpr double kEdgeBarrier = 1e-5;
constexpr double kEdgeFloor = 2e-5;
constexpr double kEdgeShare = 0.1;
// A converged point with a margin below this, whose last step the bound
// held back, is reported as a maximum on the bound.
constexpr double kEdgeNear = 1e-3;

// edge_margin: the least margin of the point parvec (repeat_margins);
// 1 when no bound applies or the point's residual side is not valid (the
// likelihood judges such a point).
double edge_margin(const Arr1<double>& parvec);

// edge_restore: a point nearer the bound than near (by default
// kEdgeBarrier: a start, or a point an earlier run or an EM round left
// there), where the derivatives cannot be trusted, is moved past floor (by
// default kEdgeFloor) by the shortest change of the residual and PEQ
// parameters (on their units) under the linearised bound, up to five
// times.  Returns whether parvec was moved.
bool edge_restore(Arr1<double>& parvec, const std::vector<double>& unit, double near = kEdgeBarrier,
                  double floor = kEdgeFloor);

// What edge_step did to the Newton step.
struct EdgeStep {
  bool taken = false;    // the step was replaced by the step under the bound
  bool outward = false;  // a pattern holds the step back while the
                         // gradient points out of its bound
  double gain = 0.0;     // the gain in log L the quadratic model promises
                         // for the step taken (never below 0)
  // The step under the linearised bound promised a loss, so the model of
  // the bound does not hold over the step: a shorter step was taken in its
  // place, that of the model with its matrix taken 1/share times (or the
  // Newton step cut to share of its length where the bound keeps it).  Its
  // gain tells nothing of what is left to gain at the point: left holds
  // that, the gain of the model's best step under the bound as linearised
  // at the point (at least 0, and near 0 only at a maximum under it).
  bool cut = false;
  double share = 1.0;
  double left = 0.0;
};

// edge_step: after the Newton step of an iterate whose free AI matrix was
// inverted (derivs.hess holds the modified inverse of the free system on
// the parameter units unit, derivs.newtsteps the step from parvec,
// derivs.der1 the gradient), replaces derivs.newtsteps by the step under
// the linearised bound when the Newton step would leave some pattern less
// than kEdgeShare of its margin (at least kEdgeFloor).  The margins'
// derivatives are taken by central differences over the residual and PEQ
// parameters; the target of a pattern is corrected (up to five times) by
// what the linearisation missed at the step, so that the step ends at it.
// Where a bound holds the step back, the step is formed once more with
// H - sum_p mu_p d2 m_p in place of the AI matrix H (mu_p the multipliers,
// the second derivatives by central differences; not for a step the
// steepness guard halved, nor where that matrix is not positive
// definite).  A step whose model gain comes out below 0 (the linearised
// bound far off the bound over a long step: d = 0 would do better) is
// replaced by a shorter one (cut, share): the step of the model with its
// matrix taken 2, 4, 8 ... times under the linearised bound, the first
// whose margins keep their targets and whose gain on the model is not
// below 0, else the Newton step cut to where every margin keeps its
// target.  Nothing is changed when no bound applies.
EdgeStep edge_step(int nparm, const Arr1<double>& parvec, const std::vector<double>& unit);

}  // namespace zl
