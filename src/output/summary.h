// Model summary and the estimates summary: the full covariance matrices of
// the estimates, the phenotypic matrix, the block of one covariance matrix
// with its sampling errors, and the delta-method errors of derived
// quantities.
#pragma once

#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

void write_modelsum();

// write_estimates: the estimates summary of the best point: "SumEstimates.out"
// (or "BestSoFar.out" with --best), created anew, and, with dosage
// compensation or a social dilution factor, one line appended to
// "LogL4Quapprox.dat".  Components, parameters and derived quantities that
// a singular AI matrix cannot separate have their sampling errors left
// blank, and a WARNING before the first block names the components.
// Reads:  options, numbers, model, means, levels, estimates, derivs,
//         maximise, penalties (ptune, xlike_unpen), residualvars,
//         fixparameters, usrdefcovs, socialeffects, pedigreelist, datafile,
//         filenames; the best point file.
// Writes: estimates.covvec (best point, phenotypic block, user functions),
//         model.cov (the best point), derivs.hess2 and cov2vec (through
//         approxai_covs), residualvars.eevec (random regression).
// Stops:  --best without a readable best point; the stops of
//         approxai_covs and get_iq; a part-results file that cannot be
//         written (write_subset_ests, with renumbered trait codes).
void write_estimates();

// parameter_count_lines: " No. of parameters" with nparm, and, when
// fewer are estimated, "   ... not estimated" with the rest.
std::vector<std::string> parameter_count_lines(int nparm, int estimated);

// held_phenotypic_lines: one line for each phenotypic covariance (sigp,
// rows by trait) that is 0 and sums covariances among which a random
// effect's is held for want of information: no estimate either, it has no
// line with an error.
std::vector<std::string> held_phenotypic_lines(const Arr2<double>& sigp);

// ---- full covariance matrices ---------------------------------------------
// sig(1..mfit*mfit, 0..krand): column k is matrix k (0 the residual) in full,
// column-major with leading dimension mfit; sig_el addresses element (i, j).
inline double& sig_el(Arr2<double>& sig, int mfit, int i, int j, int k) {
  return sig(static_cast<std::int64_t>(j - 1) * mfit + i, k);
}
inline double sig_el(const Arr2<double>& sig, int mfit, int i, int j, int k) {
  return sig(static_cast<std::int64_t>(j - 1) * mfit + i, k);
}

// covvec2sig: sig (allocated by the caller, 1..mfit*mfit by 0..krand) from
// the half-stored matrices of model.cov; random regression residual classes
// go to residualvars.eevec instead of column 0.  A residual covariance
// held at zero (residualvars.fixres), and a covariance of the PEQ effect
// that no records of different traits share (RPTCOV ZEROALL or none),
// that holds a value other than zero is shown and set to zero in
// model.cov and in estimates.covvec.
void covvec2sig(Arr2<double>& sig);

// calc_phenvars: the phenotypic covariance matrix sigp (1..mfit by 1..mfit,
// rows by trait) summed from sig, its upper triangle appended to
// estimates.covvec after position nsigs; phenvar says whether it was formed
// (analysis types 1 and 2 only).
void calc_phenvars(const Arr2<double>& sig, bool& phenvar, Arr2<double>& sigp);

// get_iq: the trait of row ifit of matrix irand (0 the residual).  A trait
// outside 1..nq lists the trait table and stops ("err get_iq").
int get_iq(int irand, int ifit);

// write_covmat: the block of one covariance matrix on unit 3: the matrix,
// eigenvalues (rfit of them), correlations (with variance ratios on the
// diagonal when vratio) and, with runresults.serrors, each component with its
// sampling error and that of its correlation or ratio; the component lines
// also go to sumlines (indexed by position in estimates.covvec).
//  irand  0 residual, 1..krand random effect, krand+1 phenotypic matrix,
//         krand+2 the total of a factor-analytic pair
//  zig    the matrix, full mfit by mfit column-major
// A value that is not finite prints as "n/a"; nothing here stops the run
// except get_iq.
void write_covmat(int irand, int kfit, int rfit, const double* zig, const Arr2<double>& sigp, bool vratio,
                  Arr1<std::string>& sumlines);

// ---- delta-method sampling errors ------------------------------------------
// Each forms its sampling variance as a VarianceSum (variancesum.h): a
// variance within rounding of 0 relative to its terms, that of a quantity
// fixed by construction, is 0 and its error 0 on every processor.
// corr_se: error of the correlation x / sqrt(y z) of the components at
// positions ijpar, ipar, jpar of derivs.hess2, a held component taken as
// a constant; 0 when its variance is within rounding of 0 or nothing in
// it is estimated (or a held numerator is 0), -1 when the approximation
// fails (a negative variance, or every term 0 with an estimated
// numerator), NaN (no error) when the correlation moves along a direction
// that a singular AI matrix cannot separate (separable, apprxaicovs.h).
void corr_se(int ijpar, int ipar, int jpar, double x, double y, double z, double& se);
// hsq_se: error of the ratio x / y of the components at ipar and jpar,
// held components constants; 0, -1 and NaN as for corr_se.
void hsq_se(int ipar, int jpar, double x, double y, double& se);
// vratio_se: error of x / y from the given sampling (co)variances; 0 for a
// variance within rounding of 0, -1 when it fails (y = 0, a negative
// variance, every term 0).
double vratio_se(double x, double y, double vxx, double vxy, double vyy);
// correl_se: error of x / sqrt(y z) from the given sampling (co)variances;
// -1 for a zero denominator, the non-positive variance itself otherwise
// (0 within rounding).
double correl_se(double x, double y, double z, double vx, double vy, double vz, double vxy, double vxz,
                 double vyz);

}  // namespace zl
