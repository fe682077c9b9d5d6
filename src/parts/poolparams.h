// The parameter vector of pooling: per matrix (residual first) the
// elements of its Cholesky factor L (Sigma = L L') column by column, plain
// diagonals; for a diagonal structure the standard deviations; for the
// residual in the "Original" form (covariances fixed at zero) the elements
// of Sigma itself, upper triangle row by row.
#pragma once

#include "state/arrays.h"
#include "state/plpool.h"

namespace zl {

// set_pool_units: plpool.unit(i), i = 1..mfit, the unit of trait i: the
// power of two nearest to the standard deviation of its phenotypic
// variance in model.cov (its variances summed over the matrices), 1 when
// that lies in [1/8, 8] (unit_of).  So the floors of pooling follow the
// units of the part estimates, and unit-scale traits keep them absolute.
void set_pool_units();

// pool_unit: the unit of row i of a pooled matrix (1 before the units are
// set).
double pool_unit(int i);

// part_covs2parvec: parvec(1..nparm) from the matrices of model.cov.  A
// factor pivot below numbers.small (on the rows' units) is repaired as a
// later matrix's is (0.005 from -0.5 up; the report unless --terse).
// Reads: model.cov, kkfit, krfit, diagonal, estimates.para_form, index,
//        logdiagonals, numbers.small, zero, krand.
void part_covs2parvec(Arr1<double>& parvec);

// part_parvec2covs: matrix irand from the parameters after position
// ibegin of parvec: hh (lfit x lfit, zero outside the leading k x k block)
// receives Sigma, chol its factor L ("Cholesky") or zeros ("Original").
// A factor diagonal below numbers.small times its row's unit in absolute
// value is replaced, in parvec too, by that bound with its sign (+ for
// zero).  invalid is set (never cleared) when Sigma on the traits' units
// (U^-1 Sigma U^-1, U the diagonal of plpool.unit) has an eigenvalue below
// plpool.part_small; ibegin comes back after the matrix's parameters.
void part_parvec2covs(Arr1<double>& parvec, int irand, int& ibegin, int lfit, double* hh, double* chol,
                      bool& invalid);

// eigen_floor_ok: whether the symmetric matrix in the leading k x k block
// of a (leading dimension lda) has no eigenvalue below floor.  Decided by
// the pivots of the Cholesky factor of A - floor I; where a pivot lies
// within rounding of 0 the eigenvalues decide, so that an eigenvalue equal
// to the floor passes.  With unit (unit[0..k-1], may be null: all 1) the
// matrix taken is U^-1 A U^-1, U = diag(unit).  work holds k x k values.
// Never fails.
bool eigen_floor_ok(const double* a, int lda, int k, double floor, double* work, const double* unit = nullptr);

// pool_half_on_units: the leading k x k block of the full matrix s
// (leading dimension lda) half-stored into half on the traits' units,
// element (i, j) divided by pool_unit(i) pool_unit(j).
void pool_half_on_units(const double* s, int lda, int k, double* half);

// pool_held: the covariance of rows i < j of matrix k is held at zero: a
// residual covariance no part estimates (residualvars.fixres), or one of a
// random effect that every part holding both rows holds at zero
// (random_held).  False on the diagonal and for a diagonal structure.
bool pool_held(int k, int i, int j);

// pool_work: the evaluation's work storage, sized for the present mfit,
// mobs and number of matrices (allocates only when they grew).
PoolWork& pool_work();

}  // namespace zl
