// The bound of repeated records under RPTCOV INDESCR and TSELECT: the
// residual matrix of a subject with repeated records is positive definite
// only within a bound on the residual covariances.  The starting values
// are checked against it (check_repeat_start) and the search judges its
// points by their margins to it (repeat_margins), pattern by pattern of
// the first data pass, on terms from the pairing rule of the likelihood's
// record-level matrices (get_sigres).
#pragma once

#include <vector>

#include "state/arrays.h"

namespace zl {

struct RepeatPattern;

// The barrier of a start: a start inside the bound whose least margin (the
// least eigenvalue of a pattern's matrices of terms scaled to a unit
// diagonal, see repeat_bound) is below it is moved off the bound to it.
// Nearer the bound the residual inverses of the records are too near
// singular to be taken for a covariance matrix's.
constexpr double kRepeatBarrier = 1e-8;

// What the starting values of a RPTCOV INDESCR or TSELECT analysis give
// the patterns of repeated records of the data.
struct RepeatBound {
  bool ok = true;              // every pattern has a positive definite matrix
                               // (least eigenvalue above 0)
  int pattern = -1;            // the pattern of least margin (index; -1: none)
  int ti = 0, tj = 0;          // its pair of traits that fails alone; 0 when
                               // only the matrix of all its traits fails
  int cls = 0;                 // the time class of that pair (index in the
                               // pattern's classes; 0 under INDESCR)
  bool apart = false;          // the pair's bound is that of the residual
                               // alone: times alike cancel the PEQ terms
  double lhs = 0.0, rhs = 0.0; // that pair's B_ij^2 and B_ii B_jj (below)
  double peq = 0.0;            // the PEQ covariance in its B_ij
  double least = 0.0;          // the least eigenvalue of its matrices scaled
                               // by the diagonal of B (below -1e299: a
                               // diagonal term of B not above zero)
  double scale = 0.0;          // not ok: the share of every residual
                               // covariance r_ij that fits every pattern,
                               // taken down to 4 significant digits; 0 when
                               // none is found
  double shrink = 0.0;         // ok with least below kRepeatBarrier: the
                               // largest share with which every pattern's
                               // margin is kRepeatBarrier or more; 0 when
                               // none is found
};

// repeat_bound: judges the residual matrices that the RPTCOV code in force
// gives the subjects of each pattern pats from the trait-level residual and
// PEQ matrices sige and sigr (nq x nq, column-major, leading dimension nq).
// Records of traits i and j that share the residual covariance (under
// INDESCR all of a subject, under TSELECT those taken at one time: a
// pattern's classes) form blocks like this: with n_i records of trait i a
// block's matrix is r_ii I + p_ii J within trait i and (r_ij + p_ij) J
// between traits i and j (J all ones): on the vectors that sum to zero
// within a trait it is r_ii, on the sums S B S with S = diag(sqrt(n_i))
// and, over the traits present,
//     B_ii = r_ii / n_i + p_ii,   B_ij = r_ij + p_ij.
// So with r_ii > 0 the matrix is positive definite exactly when B is (no
// PEQ effect, two traits: r_ij^2 < r_ii r_jj / (n_i n_j)).  Under TSELECT
// the PEQ covariances, shared by records at different times, join the
// classes of a subject into one B over (time, trait), reduced over the
// times of equal counts (repeatbound.cpp, BoundTerms).  The terms come
// from the builder of the likelihood's record-level matrices (get_sigres).
// B is judged scaled by its diagonal, by its least eigenvalue (a diagonal
// term not above zero failing).  The pattern of least margin is reported;
// when it fails (margin not above zero) with the pair of one of its
// classes of largest B_ij^2 / (B_ii B_jj) when that is not below 1, and
// the largest share f of the residual covariances (r_ij taken f r_ij, PEQ
// terms as they are) with which every pattern's matrix is positive
// definite; when it lies within kRepeatBarrier, the largest share that
// keeps every margin at kRepeatBarrier.  zero is the pivot limit of the
// share's test.  Writes nothing.
RepeatBound repeat_bound(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr,
                         double zero);

// repeat_bound_applies: whether the bound judges the starting values:
// RPTCOV INDESCR or TSELECT with several traits outside random
// regression, and patterns of repeated records in the data.
bool repeat_bound_applies();

// check_repeat_start: under RPTCOV INDESCR or TSELECT with several
// traits, stops the run when the starting values give a subject of the
// data (residualvars.rpt_patterns, or rpt_times under TSELECT, from the
// first data pass) a residual matrix that is not positive definite (on
// the bound or beyond it, or with a residual variance of a trait it has
// records of not above numbers.zero), naming the residual matrix, the
// subject by its code with its records (and their time), and the bound
// or the variance.  The form
// without arguments judges the starting values of model.cov, the PEQ
// matrix placed as the likelihood places it (no PEQ variance for traits
// without repeated records); a start inside the bound but within
// kRepeatBarrier of it (a "BestPoint" a search left on the bound, say) is
// moved off it: every residual covariance of model.cov is taken the share
// RepeatBound::shrink, with screen and log lines that say so (not in a
// run that only reports the best point).  Returns whether model.cov was
// moved.  The form with sige and sigr (nq x nq, the simulation's
// matrices) only stops.  Both judge singular matrices too (which the
// transform would go on with, a pivot raised or taken as it stands): the
// caller has the matrices that are no covariance matrix refused first
// (the analysis by the check of the starting matrices, the simulation by
// that of the matrices it draws from).
bool check_repeat_start();
void check_repeat_start(const double* sige, const double* sigr);

// Random regressions of several traits under RRCRPT0: records of one
// trait of an animal at one value of the residual's control variable are
// independent, each with the variance of its class, and records of two
// traits there share the class's covariance, so the subject's matrix at
// that value (r_ii I within trait i, r_ij J between traits i and j) is
// positive definite only within the bound of INDESCR without a PEQ
// matrix, r_ij**2 < r_ii r_jj / (n_i n_j) for two traits.  The patterns of
// such records are those of the first data pass (residualvars.rr_levels).
//
// rr_level_failing: the first pattern (index) whose matrix the class
// matrices ee (half-stored, element (i, j) at ihmssf(i, j, nq), column the
// class) make one the record chain cannot invert: swept as it sweeps it,
// of lower rank or with a negative pivot; -1 when none (at once when
// there are no patterns).  A few sweeps of small matrices: the residual
// inverses judge every point of the search by it.
int rr_level_failing(const Arr2<double>& ee);

// check_rr_level_start: stops the run when the starting values of
// model.cov give the records of an animal at one value a residual matrix
// that rr_level_failing refuses, naming the data file, the animal, the
// value and its class, the records per trait, and the bound with the
// range of the covariance (or the share of the class's covariances) that
// fits, or the class's variance that is not above numbers.zero; a
// continuation names "BestPoint".  Every class is judged, a singular one
// too: the caller has the classes that are no covariance matrix refused
// first (the analysis by the check of the starting matrices, the
// simulation by that of the matrices it draws from).  Nothing without
// patterns or with a diagonal residual matrix.  The analysis calls it
// before the starting values are transformed, the simulation before the
// seeds are taken.
void check_rr_level_start();

// repeat_margins: under RPTCOV INDESCR or TSELECT with several traits, the
// margin of the point parvec to the bound of every pattern of the bound
// (residualvars.rpt_patterns, or rpt_times under TSELECT): the least
// eigenvalue of the pattern's matrices of terms (see repeat_bound) scaled
// by the diagonal of B, in (0, 1) inside the bound, 0 on it and below 0
// beyond it (-1 for a diagonal term not above zero).  The point is decoded
// from a copy of parvec without writing any record.  Empty when no bound
// applies, or when the residual or PEQ matrix of the point is not valid.
// A few small eigen-decompositions: a search may judge every trial point
// by it.  only, when not empty, names the patterns (indices) whose margins
// come back, in its order.
std::vector<double> repeat_margins(const Arr1<double>& parvec, const std::vector<int>& only = {});

}  // namespace zl
