// The parameter vector: every covariance matrix of the model on its
// estimation scale, with names, forms, fixed components and the list of
// covariance components.
#pragma once

#include <string>
#include <vector>

namespace zl {

// covs2parvec: (re)builds the parameter vector from model.cov.
//  first   the set-up call: allocates the arrays, reads "BestPoint" in a
//          continuation run, takes the units of the rows from the point it
//          starts from (set_row_units) and writes "ListofCovs"
//  restart no effect
//  stored_point (not with first) model.cov holds a point the program
//          wrote and a later run read back (the records of a penalised
//          series, the point of "BestPoint" a continuation rebuilds before
//          any evaluation): each pivot is taken as the back transform that wrote
//          it took it, not raised to 0.005 as a point of the run's own
//          search is, so that the parameters are those of that point
// Reads:  model, numbers, options, fixparameters, residualvars,
//         combinations.pairs, relatedrows.linked and aiheld, usrdefcovs,
//         penalties.
// Writes: estimates (forms, counts, parvec and its bookkeeping),
//         numbers.mfit, fixparameters.fixcovparm/fixcovcomp,
//         residualvars.fixres and res_identity, relatedrows.fixran,
//         model.cov (fixed residual covariances and random-effect
//         covariances without information set to 0, fixranvars; the best
//         point of a continuation run; a start moved off the bound of
//         repeated records; a start mended or taken to its rank of fit,
//         mend_start_matrix); runresults.start_from_best (first call).
// Stops:  structures no later stage handles (not implemented), a PEQ
//         effect not of order nq, invalid starting matrices (in a run at
//         the starting values also one of higher rank than its
//         reduced-rank fit), a rebuild
//         whose number of parameters differs from the first call's, and
//         (first call) starting values that give an animal of the data a
//         residual matrix that is not positive definite under RPTCOV
//         INDESCR or TSELECT (check_repeat_start, which moves a start
//         within a hair of that bound off it, in model.cov), an SE+
//         function naming a component beyond the list.
void covs2parvec(bool first, bool restart, bool stored_point = false);

// rebuild_start_parvec: covs2parvec again from the matrices the first call
// took, before the search steps from them (a change of algorithm once
// the parameters are counted, the first cycle of EM rounds before
// AI-REML, the first analysis of a penalised series): a starting matrix
// by the rules of starting values, as the first call took it, so that a
// pivot kept there (one between 1e-6 and numbers.small under --norgmod)
// is kept and one repaired there (the PEQ matrix's) repaired alike, not
// raised to 0.005 as a point of the run's search is, and its repairs not
// said again; the point of "BestPoint" of a continuation as a point the
// program wrote.
// The parameters are then the first call's, in the forms now in force,
// and every route starts at one log L.
// Reads, writes and stops as covs2parvec (not first).
void rebuild_start_parvec();

// best_point_anew: the point of "BestPoint" in estimates.parvec as a point
// the program wrote (covs2parvec with stored_point: a pivot of its factor
// kept, not raised to a floor), in pivot orders and log diagonals chosen
// for it now, and estimates.parbest the same vector: estimates.parbest of
// an earlier phase of the search (Powell's, or AI-REML's before a restart
// chose its forms anew) would read as another point in these forms.
// model.cov takes the file's matrices.  False, nothing changed, where the
// file cannot be read.
bool best_point_anew();

// size_parvec: the arrays of a parameter vector of nparm parameters over
// matrices 0..krand of order up to mfit, steps residual steps: parvec,
// parnames, parlogs, notfixed, iparnos, jparnos (with its extents) and
// fixparameters.fixcovparm, each at its initial value.  What the forward
// transform (transform_covs) fills and the back transform reads; the
// sampler, which has no estimation set-up, sizes its vector here too.
void size_parvec(int nparm, int mfit, int krand, int steps);

// set_nparms: counts the parameters and components of every matrix;
// returns the number of parameters in m and estimates.nparm.
void set_nparms(int& m);

// list_matrices: the matrices in the order of the list of covariance
// components ("ListofCovs", estimates.covvec and covnames, the AI files,
// the samples of --sample) and of the parameter vector: the residual (all
// its steps), the PEQ effect when the model has one, then the other
// random effects in model order.  "BestPoint" holds them in model order.
std::vector<int> list_matrices();

// list_element: element (i, j), i <= j, of matrix irand is a component of
// the list: not an off-diagonal element of a diagonal matrix, and of the
// PEQ effect only where trait i or trait j has repeated records
// (peq_element; numbers.mxobs).
bool list_element(int irand, int i, int j);

// matrix_element: element (i, j) of matrix irand of model.cov (of the
// first residual step), rows 1..kkfit: model.cov holds a diagonal matrix
// (DIA) as its variances alone, whose covariances are 0.
double matrix_element(int irand, int i, int j);

// matrix_half: matrix irand of model.cov (of the first residual step)
// half-stored, the upper triangle row by row, its elements those of
// matrix_element.  With order above the matrix's own, the matrix is the
// leading block of one of that order, zeros elsewhere.
std::vector<double> matrix_half(int irand, int order = 0);

// matrix_components: the number of components matrix irand gives the list
// (the residual's of every residual step).
int matrix_components(int irand);

// component_position: the position in the list of element (i, j) of
// matrix irand (i and j in either order; of residual step `step`), 0 when
// the element is no component.
int component_position(int irand, int i, int j, int step = 1);

// write_covname: appends the component names of matrix irand (of residual
// step estimates.mestep) to estimates.covnames after position jbegin, and
// marks fixed components; jbegin comes back at the last name.
void write_covname(int irand, int& jbegin);

// fixresvars: residual covariances fixed at zero: those with a zero
// starting value and those that no pair of records of one subject shares
// (their starting value is set to zero): of traits never recorded on one
// subject, every one under RPTCOV ZEROALL, and under TSELECT those of
// traits never recorded at the same time.  Each residual step (a class of
// a random regression) by its own starting values, its flags in
// residualvars.fixres after those of the steps before it.  May turn the
// residual to "Original".
void fixresvars();

// held_residual_lines: one line per residual component that the
// estimation holds at zero (residualvars.fixres), naming it and saying why
// (an exactly-0 starting value, traits never recorded together, or no
// pair of records under the RPTCOV code; combining part estimates, no
// part holding both traits or every one holding it at zero); empty when
// none is held.  In random regression analyses class by class, each
// component named by its class, those the data hold no information on
// left out (they have lines of their own: residual_element_held).  With
// advice the lines name the traits and end with how to estimate such a
// covariance.
// Reads: residualvars.fixres and repeat_resids, model (kkfit, diagonal,
//        trait, rr_resteps, me_*), combinations.pairs and same_time,
//        options.randreg, plpool.partpairs (--pool).
std::vector<std::string> held_residual_lines(bool advice);

// held_residual_line: the line that names residual component (i, j) (of
// class `step` of a random regression; 0 elsewhere) as held at zero, and
// why.
std::string held_residual_line(int i, int j, const std::string& why, int step = 0);

// part_zero_reason: why a combination of part estimates (--itsum, --pool)
// holds a covariance of the pair of rows named by pair ("traits 1 and 2")
// at zero: every part analysis holding both holds it at zero (held), or no
// part analysis holds both.
std::string part_zero_reason(const std::string& pair, bool held);

// unshared_residual_lines: one line for each residual covariance that no
// pair of records of one subject shares (traits never recorded together,
// every one under RPTCOV ZEROALL, under TSELECT traits never recorded at
// one time), naming it and saying why; empty with one trait, a diagonal
// residual matrix and in random regression analyses.
// Reads: model (kkfit, diagonal), residualvars.repeat_resids,
//        combinations.pairs and same_time, numbers.nq, options.randreg.
std::vector<std::string> unshared_residual_lines();

// peq_covariances_out: under RPTCOV ZEROALL (as without a code) no records
// of different traits share the covariances of the PEQ effect: they take
// no part in the model and are held at zero.  False without a PEQ effect,
// with one trait and in random regression analyses.
bool peq_covariances_out();

// held_peq_lines: under RPTCOV ZEROALL the covariances of the PEQ effect
// take no part in the model: covs2parvec sets them to zero and holds them
// there (estimates.notfixed).  One line for each, naming it; empty
// otherwise.
std::vector<std::string> held_peq_lines();

// parameter_held: parameter p (1..nparm) is not estimated: fixed by the
// user (fixparameters.fixcovparm) or held at its starting value
// (estimates.notfixed 0, as a residual covariance started at exactly 0,
// the PEQ covariances under RPTCOV ZEROALL, the residual of a
// random-regression class that holds no record or of a trait without
// records in its class, or the factor element
// or covariance that holds a random-effect covariance without
// information at zero).
bool parameter_held(int p);

// component_held: row c of the average information matrix on the
// covariance scale (derivs.devl2, "AvInfoCovs") belongs to a component
// that is not estimated: one whose row a fixed parameter names
// (fixparameters.fixcovparm, as the AI matrix clears them), a covariance
// of a random effect held for want of information (relatedrows.fixran),
// a residual covariance held at zero (residualvars.fixres; never in the
// canonical decomposition, whose rows are no components), a covariance
// of the PEQ effect under RPTCOV ZEROALL, or in random regression
// analyses a residual component of a class that holds no record, of a
// trait without records in its class, or held at zero in it
// (residual_element_held).
bool component_held(int c);

// rr_residual_parameter_held: residual parameter k (1..nrparm1) of a
// random regression analysis belongs to a class without records, involves
// a trait without records in its class or holds a covariance held at zero
// there (residual_element_held): it keeps its value and is not estimated.
// False in other analyses.
bool rr_residual_parameter_held(int k);

// parameter_units: 0..nparm (entry 0 unused), the unit of each parameter
// from the units of its rows (estimates.unitsc, each raised to the unit of
// a tenth of the row's raw standard deviation, row_raw_sd, where that is
// larger): a Cholesky element that of its row, an "Original"
// covariance the product of its two rows' units, an element of the
// canonical transformation T ("CanonDec") the larger unit of its row in
// the pair's two matrices, a log diagonal, a canonical eigenvalue and every
// other form 1.  The Newton step, the pivot check and the gradient norm
// are taken on these units, so that multiplying a trait by f does not
// change the iterates.  of chooses the rows' units: Floored those, Point
// the rows' units alone, not raised (those of the point the run started or
// went on from), Start those of the parameter file's starting values
// (estimates.start_unitsc), not raised.
enum class RowUnits { Floored, Point, Start };
std::vector<double> parameter_units(int nparm, RowUnits of = RowUnits::Floored);

// set_row_units: the unit of every row of the matrices of model.cov
// (estimates.unitsc), the power of two nearest the standard deviation of
// its variance (unit_of), residual step by step: those of the point a run
// starts or goes on from, on which its steps and pivot floors are judged.
// Reads model.cov, kkfit, diagonal, rr_resteps.
void set_row_units();

// unit_of: the power of two nearest to the standard deviation sd, or 1
// when sd lies in [1/8, 8] (or is 0 or not a number): the scale that
// carries sd near 1 without changing any value's digits.
double unit_of(double sd);

}  // namespace zl
