// Penalised REML inside the likelihood and the AI-REML steps: the penalty
// value added to -2 log L, its first derivatives added to the gradient and
// its second derivatives added to the average information.  Each takes the
// settings and matrices from the records, calls the kernels of
// likelihood/penalty and turns a bad status into the run's stop.
#pragma once

#include "state/arrays.h"

namespace zl {

struct CovPoint;

// add_penalty: adds the penalty P of the decoded point (every matrix, or
// its canonical decomposition) to fvalue (-2 log L so far), mfit the order
// of the first random effect's matrix.  Nothing at all when
// penalties.ptune is 0.
// Reads:  penalties (settings, pentarget), estimates.para_form,
//         model.kkfit, numbers, options.
// Writes: penalties.penvalue (P, 0 when psi is 0), penscale, ffwish,
//         caneig (CANEIG), pensig, pencorr, penss, pensiginv, penprod,
//         penfac (COVARM, CORREL).
// Returns false, fvalue unchanged, for a point the penalty refuses: a
// negative penalty, or a zero variance under CORREL, at a trial point of
// a search (a point after the first evaluation of the run); the search
// takes such a point as invalid.
// Stops:  the same faults at the first evaluation (the starting values,
//         or the point of a --like1 run), and the faults of the settings.
bool add_penalty(const CovPoint& point, int mfit, double& fvalue);

// add_pen4der1: adds the first derivatives of the penalty to
// derivs.devl1 (still on the -2 log L scale), from what the evaluation of
// the current point left.  Nothing when penalties.ptune is 0.
// Reads:  penalties, estimates.npreres, model, numbers, options.details.
// Writes: derivs.devl1.
// Stops:  the combinations of forms that have no terms (not implemented).
void add_pen4der1();

// add_pen4der2: adds the second derivatives of the penalty to the
// half-stored average information derivs.dypy2 (-2 log L scale).  Under
// CORREL it first rewrites penalties.td00 (R^-1 dR) and d1sinv, which the
// first derivatives of the same iterate then use.
// Reads:  penalties, randomvars.td0, residualvars.rd0, estimates.iparnos,
//         para_form, logdiagonals, nparm, npreres, numbers.
// Writes: derivs.dypy2; penalties.td00, d1sinv (CORREL).
// Stops:  Cholesky factors with log diagonals and unknown matrix forms.
void add_pen4der2();

// penalty_acts_on: whether the penalty in force acts on the covariance
// matrix of random effect k (0 the residual): under CANEIG the first
// random effect's matrix and the one its canonical eigenvalues are taken
// against (the residual's, or in random regression the second random
// effect's); under COVARM and CORREL each matrix the penalty line names,
// never the residual in random regression; none under SPLIT (which adds
// nothing), with a tuning factor of 0, or for k outside 0..krand.
// Reads: penalties (ptune, penchoice, splitpen, iirndpen), options.randreg,
//        numbers.krand.
bool penalty_acts_on(int k);

// check_penalty_orders: set-up check of a COVARM or CORREL analysis: every
// penalised matrix must be of the order of the first random effect's,
// since the target and all penalty work are; stops naming the matrix.
// Reads: penalties.penchoice, iirndpen, model.kkfit, numbers.krand,
//        options.randreg.
void check_penalty_orders();

}  // namespace zl
