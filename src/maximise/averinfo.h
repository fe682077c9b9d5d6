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

// What average_info refuses before its first pass over the data, from the
// model and the run options alone.
enum class AiRefusal {
  None,
  AnalysisType,            // not one of the analysis types 1 to 4
  NotBuilt,                // a canonical block beside other effects or of reduced rank; genetic
                           // groups in a random regression
  GroupsWithSums,          // genetic groups with the relationship-weighted sums (--super)
  ReducedRankWithoutSums,  // a reduced-rank random regression without the relationship-weighted sums
  PairOfTraitsReduced,     // a pair of random regressions of several traits, reduced rank
  PairOfTraits,            // the same of full rank
  WeightedPair,            // a pair of random regressions with design weights
};

// average_info_refusal: what average_info would refuse at once (None when
// it forms the matrix), for a caller that would rather do without it.
// Reads model.anal_type, numbers, options, estimates.para_form,
// geneticgroups, weightedanal.
AiRefusal average_info_refusal();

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
// Stops: what average_info_refusal names ("error avinfo", "super ai=F,
// principal =T???", "mrr-sigam-avinfo", "nq>1 for sigam randreg",
// "weighted design, sigam not done" and zlm_notyet for what is not
// built), "bmat: sigam PC - only implemented for both effects", "bmat2:
// sigam PC - need both effects fitted", "sigam 88", a weight that
// scale_obs rejects, an unreadable relationship-inverse file, zlm_notyet
// for the relationship-weighted sums of a general inverse, of an inverse
// with pseudo-fixed animals or of an X-linked matrix without the sexes.
// On the dense route the
// factor is the packed densemme.zdense.
void average_info();

}  // namespace zl
