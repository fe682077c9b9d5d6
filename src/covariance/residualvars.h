// Residual covariances of the evaluated point: record-level matrices of
// repeated records, the inverse of every combination of recorded traits
// with its log determinant, and their derivative matrices.
//
// rinverse is a kernel of the likelihood: it takes the decoded point,
// fills residualvars and returns a status; it writes nothing and never
// stops the run on a point.  write_rinverse turns a rank-deficient status
// into its screen lines.
#pragma once

#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

struct CovPoint;

// What a covariance kernel says about the point it was given.
enum class CovStatus {
  Ok,
  Invalid,        // a covariance matrix is not positive definite
  RankDeficient,  // a combination's residual matrix is of lower rank, or a
                  // random-effect matrix too near singular to invert
};

// Status of rinverse; for a rank-deficient combination, what its message
// needs.
struct RinvResult {
  CovStatus status = CovStatus::Ok;
  int icombi = 0;                // the rank-deficient combination
  int nobs = 0;                  // its records
  int nrank = 0;                 // rank found
  std::vector<int> counts;       // records of each trait
  std::vector<double> work;      // half-stored matrix as left by the inversion
  bool invalid() const { return status != CovStatus::Ok; }
};

// get_sigres: the half-stored covariance matrix (order nobs, upper triangle
// row by row) of the records of one subject or combination, ordered trait
// by trait, mark(iq) records of trait iq, from the trait-level residual
// matrix sige and the PEQ matrix sigr (both kk x kk, leading dimension kk).
// How records of different traits are correlated follows
// residualvars.repeat_resids; "TSELECT" compares residualvars.iitime.
// sigres needs nobs(nobs+1)/2 places.  mark points at the count of trait 1.
void get_sigres(int nobs, int mobs, int nq, int kk, const int* mark, const double* sige, const double* sigr,
                double* sigres);

// get_wwrdr: the derivative of the record-level matrix of a combination
// (records nqcomb(iq) per trait) from the derivative hh (kfit x kfit) of the
// trait-level residual matrix (irand 0) or of the PEQ matrix (irand > 0).
// ww is full, order and leading dimension mobs, all of it written.  Ends the
// run with "get_wwrdr" when kfit is not the number of traits.
void get_wwrdr(int icombi, int irand, int kfit, int nobs, int mobs, const int* nqcomb, const double* hh,
               double* ww);

// rinverse: residual matrices of the point pt, which holds the residual
// side (PointScope::Residual or wider; the canonical decomposition of a
// "CanonDec" residual).  Fills sige, sigr, varvecres and, per combination,
// eei and detres (multivariate analyses), or eevec and qqemat (random
// regression); with derivatives >= 1 also the derivative matrices of a
// valid point.  Returns Invalid for a residual or PEQ matrix that is not
// positive definite, RankDeficient (with what the message needs) for a
// combination of lower rank.  Ends the run with "rinverse" for an unknown
// analysis type.
RinvResult rinverse(const CovPoint& pt, int derivatives);

// write_rinverse: the screen lines of a rank-deficient combination; other
// statuses write nothing.
void write_rinverse(const RinvResult& st);

// ---- starting values and repeated records (RPTCOV INDESCR, TSELECT) -------

struct RepeatPattern;

// What the starting values of a RPTCOV INDESCR or TSELECT analysis give
// the patterns of repeated records of the data.
struct RepeatBound {
  bool ok = true;              // every pattern has a positive definite matrix
  int pattern = -1;            // the pattern that fails worst (index)
  int ti = 0, tj = 0;          // its pair of traits that fails alone; 0 when
                               // only the matrix of all its traits fails
  int cls = 0;                 // the time class of that pair (index in the
                               // pattern's classes; 0 under INDESCR)
  bool apart = false;          // the pair's bound is that of the residual
                               // alone: times alike cancel the PEQ terms
  double lhs = 0.0, rhs = 0.0; // that pair's B_ij^2 and B_ii B_jj (below)
  double peq = 0.0;            // the PEQ covariance in its B_ij
  double least = 0.0;          // the least eigenvalue of its matrices scaled
                               // by the diagonal of B (below -1e299: not found)
  double scale = 0.0;          // the share of every residual covariance r_ij
                               // that fits every pattern, taken down to 4
                               // significant digits; 0 when none is found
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
// times of equal counts (residualvars.cpp, BoundTerms).  The terms come
// from the builder of the likelihood's record-level matrices (get_sigres).
// B is judged scaled by its diagonal, a pivot not above zero failing.  Of
// the patterns that fail, the one with the least eigenvalue is reported,
// with the pair of one of its classes of largest B_ij^2 / (B_ii B_jj) when
// that is not below 1, its least eigenvalue, and the largest share f of
// the residual covariances (r_ij taken f r_ij, PEQ terms as they are) with
// which every pattern's matrix is positive definite.  Writes nothing.
RepeatBound repeat_bound(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr,
                         double zero);

// check_repeat_start: under RPTCOV INDESCR or TSELECT with several
// traits, stops the run when the starting values give a subject of the
// data (residualvars.rpt_patterns, or rpt_times under TSELECT, from the
// first data pass) a residual matrix that is not positive definite,
// naming the residual matrix, the subject by its code with its records
// (and their time), and the bound.  sige and sigr are the trait-level
// matrices the run uses (nq x nq); the form without them takes those of
// model.cov, the PEQ matrix placed as the likelihood places it (no PEQ
// variance for traits without repeated records).  Does nothing when the
// residual matrix itself is not positive definite: the check of the
// starting matrices reports that.
void check_repeat_start();
void check_repeat_start(const double* sige, const double* sigr);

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

// residual_class_empty: residual class (step) m of a random regression
// analysis holds no record: no value of its control variable in the data
// falls in it (model.me_nlevels, counted by the first data pass).  Its
// matrix keeps its starting values and is not estimated.  False outside
// random regression analyses and in runs that read no data.
bool residual_class_empty(int m);

}  // namespace zl
