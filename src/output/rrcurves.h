// Covariance functions of random-regression analyses: the variances of
// every random effect, of the residual and of the phenotype at each
// recorded value of the control variable, their ratios, and the
// correlations between a few selected values and all others, with
// approximate sampling errors.
#pragma once

#include "state/arrays.h"

namespace zl {

// rrcovar: covariance function of random effect jrand between levels iage
// and jage: sum over j, k = 1..kfit of phi(iage, j, jmeta) phi(jage, k,
// jmeta) sig(k1+j, k1+k, jrand) (sig as the estimates summary holds it).
double rrcovar(int iage, int jage, int jrand, int jmeta, int kfit, int k1, const Arr2<double>& sig);

// approx_rrscovar: approximate sampling covariance (from derivs.hess2) of
// F1, the value of matrix jrand1 (0 the residual) between levels iage and
// jage of trait iq1, and F2, that of jrand2 between kage and mage of iq2.
double approx_rrscovar(int jrand1, int jrand2, int iage, int jage, int kage, int mage, int iq1, int iq2);

// rrvariances: writes "RanRegVariances.dat", "RanRegVarRatios.dat" (one
// control variable) and "RanRegCorrels.dat" from the covariance matrices
// sig (mfit*mfit by 0..krand).  A column per random effect: the matrix of
// a correlated pair gives its two effects a column each (from its own
// blocks), and the phenotype adds them as it adds separate effects.  Reads model, phimat, levels, residualvars
// (eevec), derivs (hess2, cov2vec) with runresults.serrors, numbers.
void rrvariances(const Arr2<double>& sig);

}  // namespace zl
