// Residual covariances of the evaluated point: record-level matrices of
// repeated records, the inverse of every combination of recorded traits
// with its log determinant, and their derivative matrices.
//
// rinverse is a kernel of the likelihood: it takes the decoded point,
// fills residualvars and returns a status; it writes nothing and never
// stops the run on a point.  write_rinverse turns a rank-deficient status
// into its screen lines.  The record-level matrices (get_sigres,
// get_wwrdr) are in recordmatrices.cpp with the pairing rule they share
// with the bound of repeated records (repeatbound.h).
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
// statuses write nothing.  Where the largest variance of its records lies
// within 100 times the tolerance of the inverse (0.01 times
// numbers.zero), two more lines name that scale and what to do (records
// in units so small: a residual variance of 1e-11 is rank 0 to it).
// Reads residualvars.sige and sigr, the point's matrices.
void write_rinverse(const RinvResult& st);

// residual_fixed_identity: the residual matrix is an identity held fixed
// (FIXVAR of a matrix whose starting values are the identity): R^-1 is
// the identity, which rinverse forms without sige.  False while the
// records it reads are not set.  Reads fixparameters (fixedrand,
// fix_ivarno), model.identity.
bool residual_fixed_identity();

// lone_record_rank: the residual matrices of the records of one trait
// alone, at the point whose matrices rinverse formed: one record of each
// trait, two where a subject holds repeated records of it
// (numbers.mxobs: a PEQ matrix joins them), and in random regression
// analyses one record of each trait in each residual class that holds
// records of it.  A run that reads no data (--best) can judge these
// alone, and they decide for every combination of the data: a variance
// at or near zero leaves each matrix that holds the record singular.
// Returns the first of them of lower rank as rinverse reports a
// combination (with icombi the residual class of a random regression,
// else 0; the rank as the record passes judge it: 0.01 numbers.zero for
// the combinations, numbers.zero for a record of a random regression),
// else a status Ok.  Reads residualvars (sige, sigr, peq_model; eevec),
// numbers (nq, mxobs, zero), model.
RinvResult lone_record_rank();

// residual_class_empty: residual class (step) m of a random regression
// analysis holds no record: no value of its control variable in the data
// falls in it (model.me_nlevels, counted by the first data pass).  Its
// matrix keeps its starting values and is not estimated.  False outside
// random regression analyses and in runs that read no data.
bool residual_class_empty(int m);

// residual_trait_unrecorded: class m of a random regression analysis
// holds records, but none of trait q (model.me_ntrait): the trait's
// residual variance in it keeps its starting value, its covariances are
// held at zero; none is estimated.  False wherever the counts are unknown.
bool residual_trait_unrecorded(int m, int q);

// residual_pair_unshared: class m of a random regression analysis holds
// records of traits i != j, but no subject has records of both at one
// value of the control variable in it (model.me_npair): their residual
// covariance there links no records and is held at zero.  False wherever
// the counts are unknown.
bool residual_pair_unshared(int m, int i, int j);

// residual_start_zero: in a random regression analysis the residual
// covariance of traits i != j in class m started at exactly 0 (or is one
// no pair of records of a subject shares), and is held at zero there
// (residualvars.fixres, class m's flags after those of the classes
// before it, set by fixresvars).  False in other analyses and before the
// flags are set.
bool residual_start_zero(int m, int i, int j);

// residual_element_held: the residual covariance of traits i and j in
// class m is not estimated: it holds no information from the data (the
// class is empty, one of the two traits has no record in it, or no
// subject has records of both at one value: residual_pair_unshared), or
// it is held at its starting value of 0 (residual_start_zero).
bool residual_element_held(int m, int i, int j);

}  // namespace zl
