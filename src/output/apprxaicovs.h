// Approximate sampling covariances of the estimates: the inverse of the
// average information matrix on the covariance scale (or on the parameter
// scale carried over by the delta method), extended to the phenotypic
// covariances and the user-defined linear functions.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zl {

// approxai_covs: fills derivs.hess2 (nsigz by nsigz, replacing what an
// earlier call left) with the sampling covariances of all entries of
// estimates.covvec, and derivs.cov2vec with the position of every element
// of every matrix (krand+1 the phenotypic one); runresults.serrors says
// whether the sampling covariances could be had.  The AI matrix is
// inverted over the estimated parameters or components only
// (parameter_held, component_held): what is held has zero rows.  In a
// reduced-rank fit the parameters are the factor elements in the forms,
// log diagonals and pivot orders that "AvInfoParms" records after its
// elements: when these are not this run's (a --best run pivots anew), the
// elements are those of the best point (model.cov) in the file's orders,
// and the file's zero rows are what is held.  An AI file read is taken
// only when it belongs to the point of "BestPoint" (ai_tie: its log L,
// and the stamp that ends "AvInfoParms"); otherwise the screen and the
// log say why, and there are no sampling errors.
// Reads:  estimates (nparm, parvec, parlogs, para_form, logdiagonals,
//         index, nsigs, nsigz, notfixed), derivs.devl2, options (principal,
//         readaipars, randreg), model (cov among them), numbers,
//         residualvars, fixparameters.fixcovparm, usrdefcovs;
//         "AvInfoCovs" (with --readai), "AvInfoParms" and "BestPoint"
//         (with --readai, and in reduced-rank fits).
// Writes: derivs.hess2, derivs.cov2vec, runresults.serrors, estimates.mestep;
//         derivs.nnull, nullload and nullabs (what the AI matrix cannot
//         separate: of the components, or in a reduced-rank fit of the
//         parameters where it moves components; with any, the components
//         concerned are named on the screen and in the log);
//         "AvInfoCovs" (reduced-rank fits: the sampling covariances of the
//         components, titled so, in place of an information matrix).
// Stops:  a missing AI file that is to be read, a user-defined function
//         that names a position outside 1..nsigz.
void approxai_covs();

// The factor elements of a point, as the parameter vector holds them
// (from position 1): par, and logs where a parameter is the logarithm of
// its element.
struct FactorElements {
  std::vector<double> par;
  std::vector<int> logs;
};

// check_readai_files (stage, before the summary of a --best run): with
// --readai the AI matrix of "AvInfoCovs" is taken as that of the
// covariance components, in a reduced-rank fit that of "AvInfoParms" as
// that of factor elements.  The files of an analysis in the canonical
// decomposition hold it for the canonical parameters, whose
// transformation only the run that wrote them has: such files are
// refused, naming the form and where it was found.
// Reads:  options (readaipars, principal, penalize), penalties.no_canon,
//         estimates (para_form, nparm), model, numbers, filenames;
//         "BestPoint" and "AvInfoParms" (its forms, when it belongs to the
//         best point).
// Stops:  the canonical form asked for by the parameter file or named by
//         "AvInfoParms".
void check_readai_files();

// approxai_covs.dpartial: derivative of the product la lb of two factor
// elements of pt (l = exp(par) for a log parameter) with respect to
// parameter a.
double dpartial(const FactorElements& pt, int a, int b);

// clear_held: the rows and columns of the half-stored AI matrix ai (order
// n, as ihmssf stores it) whose parameter or component is held (not
// estimated: held(i) true) set to 0, so that its generalised inverse is
// the inverse of the block of the estimated ones, with zero rows for the
// others: what the model fixes has no sampling error, and takes none from
// the others.  Used with parameter_held or component_held.
void clear_held(std::vector<double>& ai, int n, bool (*held)(int));

// ---- what a singular AI matrix cannot separate -----------------------------

// ai_null_directions: the directions in which the half-stored AI matrix ai
// (order n, held rows cleared; not changed) gives no information.  The
// matrix is scaled to a unit diagonal (rows of zero diagonal take no part)
// and swept as its generalised inverse is, with the pivot limit zero; each
// row the sweep leaves out gives one direction: that row less its
// combination of the rows swept, u - B^-1 b, in the units of the
// parameters, with entries below 1e-4 of its largest set to 0 (rounding).
// A parameter with a non-zero entry in any direction cannot be told apart
// from the others of that direction: only their combinations are
// estimable.  With held (the predicate the rows were cleared with), a row
// of zero diagonal that is not held, an estimated quantity without any
// information, is a direction of its own (its unit vector).  Empty for a
// matrix of full rank.
std::vector<std::vector<double>> ai_null_directions(const std::vector<double>& ai, int n, double zero,
                                                    const std::function<bool(int)>& held = nullptr);

// carry_null_directions: the directions of no information of the
// parameters (pdirs, each over parameters 1..np, from
// ai_null_directions) carried to the components: v = J w, with jac(c)
// (entries 1..nc, entry 0 unused) listing (parameter, dc/dp) of component
// c at the point.  A term dc/dp w(p) counts where the derivative moves c
// by more than 1e-4 of cscale(c) (the geometric mean of the two variances
// of its row and column) per unit of p (punit(p): the standard deviation
// of the parameter's row for a factor element, 1 for a log diagonal; 0
// for a parameter without one); a smaller derivative is the first-order
// stillness of a component at a factor on the boundary, whose parameters
// alone the data cannot separate.  The direction moves c when the sum of
// its terms exceeds 1e-4 of the sum of their sizes (below that they
// cancel: a product of two elements that move in proportion).  The
// direction's own entries are taken as they are, in no common unit: a
// log diagonal of a variance near 0 moves by many units along a ridge on
// which the variance moves as much as the others.  Directions that move
// no component are left out; the others come back over components 1..nc,
// the entries of components they do not move 0.
std::vector<std::vector<double>> carry_null_directions(const std::vector<std::vector<double>>& pdirs,
                                                       const std::vector<std::vector<std::pair<int, double>>>& jac,
                                                       const std::vector<double>& punit,
                                                       const std::vector<double>& cscale);

// separable: whether the quantity with gradient g over positions of
// estimates.covvec (pairs of position and derivative) has a sampling error:
// its gradient is orthogonal, to 1e-4 of its terms, to every direction of
// derivs.nnull.  A component is separable when no direction moves it; the
// sum of two components that can only be told apart together is.
// Positions outside 1..nsigz take no part.
bool separable(const std::vector<std::pair<int, double>>& g);
inline bool separable(int p) { return separable({{p, 1.0}}); }
// inseparable_components: the components that are not separable, in
// order, each as "NAME (no.   p)"; those without any information
// (derivs.noinfo) are not among them.
std::vector<std::string> inseparable_components();

// no_information_components: the covariances whose row of the half-stored
// covariance-scale AI matrix ai (order n, components 1..n in list order,
// named by estimates.covnames, held rows cleared) carries no information
// within rounding: a diagonal below 1e-20 of the geometric mean of the
// diagonals of the two variances of its matrix, the scale of the
// information on a covariance of those two rows in any units (a row formed
// from rounding alone is some 1e-30 of it).  Held components (held(c)
// true) are not among them.
std::vector<int> no_information_components(const std::vector<double>& ai, int n,
                                           const std::function<bool(int)>& held);

// What the covariance-scale AI matrix of the components tells apart: the
// one decision on which component has a sampling error, taken by the
// summary of the estimates and by the sampling run (--sample) alike.
struct AiSeparation {
  std::vector<int> noinfo;                // components without any information
  std::vector<std::vector<double>> dirs;  // directions of no information (ai_null_directions)
  // apart: component c (1..n) has a sampling error: no direction of no
  // information moves it (a component without information is a direction
  // of its own, so it is not apart).
  bool apart(int c) const;
};

// separate_components: the AiSeparation of the half-stored covariance-scale
// AI matrix ai (order n, rows of held components, held(c) true, cleared),
// pivot limit zero of the sweep.  The rows of the components without
// information are cleared in ai, so that its generalised inverse gives
// them no sampling covariances.
AiSeparation separate_components(std::vector<double>& ai, int n, double zero, const std::function<bool(int)>& held);

// ai_no_information: no_information_components of the covariance-scale AI
// matrix of the estimation (derivs.devl2, held rows cleared); empty where
// it holds none (reduced-rank fits, the canonical form, no AI-REML
// iterate).
std::vector<int> ai_no_information();

// no_information_names: derivs.noinfo as "NAME (no.   p)".
std::vector<std::string> no_information_names();

}  // namespace zl
