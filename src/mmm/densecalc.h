// Dense route: the mixed model equations as one packed symmetric matrix
// (densemme.zdense) in the order of their numbering, with no fill-reducing
// ordering and no symbolic factorisation; its assembly from the same
// record chain as the sparse route, its packed Cholesky factorisation,
// solve and inverse (the dense BLUP run that uses them is in
// solvers/blup).
//
// Positions of the packed matrix are 64-bit; the packed routines take the
// order as a 4-byte integer, so the set-up refuses systems of more than
// kMaxDenseRows equations before it allocates anything.
#pragma once

#include <cstdint>

#include "mmm/fixedpivots.h"
#include "sparse/heldfactor.h"
#include "state/arrays.h"
#include "state/densemme.h"

namespace zl {

struct DataVecs;
struct MmmStore;
struct RecordChain;
struct RecordWork;

// Largest order whose packed length n(n+1)/2 fits a 4-byte signed integer.
constexpr std::int64_t kMaxDenseRows = 65535;

// ---- positions -------------------------------------------------------------

// ijdense_stop: the screen lines of an address that does not fit (order
// nrow), then the run ends through stopzelmor.
[[noreturn]] void ijdense_stop(std::int64_t nrow);

// ijdense: position (1-based) of element (irow, icol), in either order, of
// a symmetric matrix of order nrow in the packed store: the half-stored
// position, the upper triangle by rows = the lower triangle by columns.
// A position beyond the 4-byte range ends the run with the lines of
// ijdense_stop (the set-up refuses such orders first).
inline std::int64_t ijdense(std::int64_t irow, std::int64_t icol, std::int64_t nrow) {
  const std::int64_t k = irow < icol ? irow : icol, l = irow < icol ? icol : irow;
  const std::int64_t p = nrow * (k - 1) + l - k * (k - 1) / 2;
  if (p > 2147483647) [[unlikely]]
    ijdense_stop(nrow);
  return p;
}

// ---- kernels: insertion ----------------------------------------------------

// qhq2dense: adds the record matrix of the current subject (columns
// 1..nrgg of w.qhq, the appended genetic-group equations included) into the packed matrix of s and its right-hand side into
// s.xrhs.  not_both: each pair of levels once, from the column of the
// larger row (every caller passes true).  Rows 0 (equations not in the
// system) receive nothing.  The store must be dense (s.zdense set).
void qhq2dense(bool not_both, const RecordChain& rc, const DataVecs& d, const RecordWork& w, MmmStore& s);

// xhx2dense: assigns the covariable cross-products gathered in s.xhx
// (llim1 coefficients; the diagonal always, off-diagonal elements above
// numbers.zero in size) to their places in the packed matrix.  Nothing for
// llim1 <= 0.
void xhx2dense(int llim1, const RecordChain& rc, MmmStore& s);

// ---- kernels: factorisation ----------------------------------------------

// dense_factor: packed Cholesky factorisation L L' of a (order n, lower
// triangle by columns) in place.  Returns the LAPACK code: 0 done, k > 0
// the leading minor of order k is not positive definite.
int dense_factor(Arr1<double>& a, int n);
// dense_solve: solves (L L') x = b in place in x[0..n-1] with the factor of
// dense_factor.  Returns the LAPACK code (0 done).
int dense_solve(const Arr1<double>& a, int n, double* x);
// dense_invert: turns the factor of dense_factor into the packed inverse in
// place.  Returns the LAPACK code (0 done, k > 0 a zero diagonal of L).
int dense_invert(Arr1<double>& a, int n);
// dense_forward: solves L X = B in place with the factor of dense_factor,
// B of n rows with nc values each, a row's values contiguous (row r at
// b[(r-1) nc]), by columns of L (each one contiguous in the packed store).
void dense_forward(const Arr1<double>& a, int n, double* b, int nc);
// dense_logdet: log determinant of the factorised matrix, 2 sum ln L(i,i).
double dense_logdet(const Arr1<double>& a, int n);
// dense_ypy: y'Py = y'R^-1 y - sum sol(i) rhs(i), i = 1..n (arrays 1-based
// by pointer to their first element).
double dense_ypy(double yry, const double* sol, const double* rhs, int n);

// ---- the held packed factor -------------------------------------------------

// The dense route's factor: the packed matrix densemme.zdense with a state
// and terms of its own (densemme.held) and the point of the run
// (likelihoods.current, shared with the sparse route, of which only one
// is in use).  Its methods check their precondition as the sparse held
// factor's do (OutOfOrder with the state, nothing touched):
//
//   method     takes                      leaves
//   assembled  zdense of n(n+1)/2         Assembled
//   factorise  Assembled                  Factorised (log|C| kept), or Spent (Dpotrf, info)
//   solve      Factorised                 Factorised (y'Py kept), Dpptrs with info
//   invert     Factorised                 Inverted, or Spent (Dpotri, info)
//   hold, holds, spend: as FactorPoint
class DenseHeld : public FactorPoint {
 public:
  DenseHeld(DenseMme& dm, Arr1<double>& point, int n) : FactorPoint(dm.held, point), dm_(dm), n_(n) {}

  // assembled: zdense now holds the matrix.
  FactResult assembled();
  // factorise: the packed Cholesky factor in place (dense_factor) and
  // log|C| (dense_logdet).
  FactResult factorise();
  // solve: solns(1..n) = C^-1 rhs(1..n), solns(0) = 0, and y'Py = yry -
  // solns'rhs kept as the factor's term.
  FactResult solve(Arr1<double>& solns, const Arr1<double>& rhs, double yry);
  // invert: the packed inverse of C in place (dense_invert).
  FactResult invert();

 private:
  DenseMme& dm_;
  int n_;
};

// held_dense: the dense route's factor of the run (numbers.nsrow rows).
DenseHeld held_dense();

// ---- stages --------------------------------------------------------------

// setupdense: once per run, in place of the ordering set-up.  Numbers the
// full-rank system (orders.jeq, numbers.nsrow; no equation set aside as a
// skipped SNP), keeps it in the order of numbering (orders.ieqnew,
// ieqold), rewrites the recoded equation lists (new_eqnnos), and allocates
// densemme.zdense, sparse.xrhs, sparse.xhx (covariables only),
// sparse.dia(nsrow:nsrow), solutions.solns and solsave (0:nsrow), and
// solutions.solerrs for BLUP-only and EM runs (solserrors); clears
// residualvars.detres.  Stops before any allocation for genetic groups in
// random-regression models (zlm_notyet: their record chain places no group
// shares) and for more than kMaxDenseRows equations (the lines of
// ijdense_stop).
void setupdense();

// build_dense: assembles the matrix for the covariance inverses in force
// into densemme.zdense, the right-hand side into sparse.xrhs, y'R^-1 y into
// sparse.dia(nsrow) (not in solution-only runs), the covariable block
// through sparse.xhx, weightedanal.detwts, randomvars.detl; under PX-EM
// (not reduced rank) copies the data part into sparse.pxoff and pxdia.
// The dense factor is Assembled afterwards.
// Reads numbers, model, options, mudmap, orders, residualvars, randomvars,
// the recoded data file.  Stops with "error mmm_data" for an analysis type
// outside 1..4.
void build_dense();

// mmm_dense_muv: the record loop of univariate and multivariate models
// over the open recoded data (units 52, 53) into the dense store: the data
// part of the matrix (iparm 0) or of its derivative with respect to
// residual parameter iparm (zdense, xrhs, xhx zeroed by the caller).
void mmm_dense_muv(int iparm, RecordWork& w);
// mmm_dense_rreg: the same for random regression models (detres and
// trres1 cleared first with iparm 0).  Both rescale weighted records.
void mmm_dense_rreg(int iparm, RecordWork& w);

// mmm_dense_peds: adds the random-effect blocks to densemme.zdense and
// sets randomvars.detl (the block pass of the sparse route on the dense
// store; options other than IDE, NRM, SEX, GIN, PEQ stop with
// "DensePEDS: invalid covariance structure option ").
void mmm_dense_peds();

// watch_dense_pivots: the rows of the packed matrix (zdense, assembled)
// a dependency can sit in, with their diagonal (fixedpivots.h).
WatchedPivots watch_dense_pivots();
// stop_dense_dependency: after the packed factorisation with status st,
// the stop for a dependency at a watched row (dependency_stop): a pivot
// dpptrf rejected, or after a factorisation that succeeded one of at most
// kDependentPivot times its diagonal.  Nothing otherwise.
void stop_dense_dependency(const WatchedPivots& watch, const FactResult& st);

// factorise_dense: the dense counterpart of factorise_mmm for the
// likelihood: factorises the assembled zdense in place (held_dense), solves
// for solutions.solns (0 at index 0), and returns detc = log|C| and ypy,
// which the factor keeps as well.  A matrix dpptrf rejects is judged as on
// the sparse route (factor_failure): a trial point of a search is an
// invalid point (invalid = true, never set false here; detc and ypy keep
// their values, the factor is spent); at the first evaluation or with
// options.mmmposdef the run stops with "Error code in dense matrix
// factorisation" and "Mixed model matrix must be positive definite" (after
// the report of a dependency at a watched row).  A dependency at a pivot
// of rounding size (fixedpivots.h) stops at the first evaluation, later it
// is an invalid point.  A failed solve stops with "error dpptrs"; a matrix
// not assembled with the lines of an out-of-order use.
void factorise_dense(double& detc, double& ypy, bool& invalid);

// invert_dense: turns the factor left by factorise_dense into the packed
// inverse of the coefficient matrix, in place; a failure stops with
// "error dpptri" (a factor that is not held: the out-of-order lines).
void invert_dense();

// dense_errors: the standard errors of the solutions at the point the
// packed factor holds (left Factorised by factorise_dense): the factor
// turned into the inverse in place, its diagonal, the prediction error
// variances, into solutions.solerrs (allocated 1..nsrow when its size
// differs) and solutions.solserrors set.  An inverse that cannot be formed
// leaves solserrors false, writes two lines (screen and log) and returns
// false; the run goes on.  The factor is no longer held afterwards.
bool dense_errors();

// dense_solerrs: with solutions.solserrors (and solerrs allocated) the
// diagonal of the packed inverse in densemme.zdense into solutions.solerrs,
// rows 1 .. min(nsrow, its upper bound): the dense route's prediction
// error variances.
void dense_solerrs();

}  // namespace zl
