// The average information matrix of the REML log likelihood.
//
// For every covariance parameter t_k a working variable b_k = (dV/dt_k) P y,
// one value per record; then
//   AI(k,l) = b_k' P b_l = b_k' R^-1 b_l - z_k' z_l,  z_k = L^-1 W' R^-1 b_k,
// with W = [X Z] and C = L L' the factor of the coefficient matrix.  The
// first term and the right-hand sides W' R^-1 b_k come from one pass over the
// recoded data; the second from one forward solve of all right-hand-side
// columns with the factor, no inverse of C being formed.
#pragma once

#include <cstdint>

#include "sparse/factor.h"

namespace zl {

// ai_forward_solve: z = L_C^-1 b for np right-hand sides at once, L_C the
// first neqns-1 rows and columns of the factor in f.  brx holds rows
// 0..neqns of np values each (row r at brx + r*np, the parameter index
// contiguous); rows 1..neqns-1 are solved in place (row neqns receives
// updates that are no part of the result, row 0 is left alone).  Needs a
// positive diagonal; no failure path.
void ai_forward_solve(const Factor& f, double* brx, int np);

// ai_subtract_products: dypy2(k,l) -= sum over rows 1..mm of z(r,k) z(r,l)
// for k <= l, dypy2 half-stored of order np (element (k,l) at
// ihmssf(k,l,np)); the products by one dsyrk.
void ai_subtract_products(const double* brx, std::int64_t mm, int np, double* dypy2);

// average_info: derivs.dypy2 (the average information of -2 log L,
// half-stored) and derivs.devl2 = -0.5 dypy2, at the point whose matrix was
// just assembled and factorised with derivative matrices (residualvars:
// the inverses and units of the combinations, rdcoef, llrd2; randomvars td, td0, lltd, and tdcc, td0cc for the second matrix
// of a canonical pair of random regressions, whose working variables add
// into the columns of the shared block) and solutions (solutions.solns).  With
// options.superai the random-effect working variables come from the
// relationship-weighted residual sums (one more pass over the data and the
// relationship-inverse files' diagonal records; X-linked and
// dosage-compensated matrices through the sexes of their pedigree, which
// gen_inverses keeps for this form).  Weighted records as in
// the assembly.  The factor, the solutions and weightedanal.detwts are not
// changed; residualvars.detres is gathered anew (random regressions,
// time-carrying residuals).  Reads numbers, estimates, model, options,
// fixparameters, ddvecs, datavecs (through the recoded-data reader),
// orders, mudmap, levels, phimat, pedigreelist, weightedanal, sparse.
// Stops: "bmat: sigam PC - only implemented for both effects", "bmat2:
// sigam PC - need both effects fitted", "sigam 88", "super ai=F, principal
// =T???" (a reduced-rank random regression without the sums), a weight
// that scale_obs rejects, an unreadable relationship-inverse file;
// zlm_notyet for what is not built (a canonical block with reduced rank or
// beside effects outside its pair; general-inverse effects and genetic
// groups with the sums; genetic groups in random regressions).  On the dense route the
// factor is the packed densemme.zdense.
void average_info();

}  // namespace zl
