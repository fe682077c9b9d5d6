// Transforms of one covariance matrix between its starting values and the
// parameter vector on the estimation scale, and back.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

// Matrix letter of matrix irand in names: Z the residual, A the first random
// effect, B the second, ...
char matrix_letter(int irand);

// Name of a parameter or component: a four-letter tag, a blank, the matrix
// letter, i and j in two characters each and, when step > 0, the residual
// step; padded to 14 characters.
std::string cov_name(const char* tag, int irand, int i, int j, int step = 0);

// Whether factor element (i, j) of the PEQ effect is a parameter: some
// trait of the pair has repeated records (numbers.mxobs: counted from the
// data, or taken from "BestPoint" by a run without data; every pair when
// neither gives them).  True for every other matrix.
bool peq_element(int irand, int i, int j);

// What the matrices in model.cov are to the forward transform: how its
// factorisation takes their pivots and pivot orders.
enum class CovOrigin {
  Later,  // matrices of the run (after EM rounds, from the best point
          // within a run): small pivots raised to 0.005, with a report
  Start,  // the user's starting values: small pivots repaired or refused
          // with the report on starting values (a rebuild of them before
          // any evaluation takes them alike, its repairs not reported again)
  // The point of "BestPoint" read by a continuation or --best: a point the
  // program wrote, each pivot taken as the back transform of the run that
  // wrote it took its factor diagonal (held at 1.5 numbers.small, without
  // a report), a pivot order chosen anew.
  Stored,
  // ... factorised in the pivot order estimates.index holds for the
  // matrix, with the log diagonals estimates.logdiagonals says: the form
  // that run recorded, so that the parameters are that run's.  A residual
  // whose fixed zero covariances need the natural order and gets another
  // is pivoted anew.
  StoredForm,
};

// transform_covs: places matrix irand (the residual in step
// estimates.mestep) at positions ibegin+1.. of estimates.parvec and fills
// iparnos, jparnos, index, parnames, parlogs, notfixed and fixcovparm for
// them; ibegin comes back at its last parameter.  origin says what the
// matrices are (first: the user's starting values, else Later).
// report_repairs false: small pivots repaired are not reported, for a
// caller that takes the values from a factorisation of its own and
// reports that one.
// Reads:  model.cov, kkfit, krfit, diagonal, estimates.para_form,
//         logdiagonals, reorder, fixparameters, numbers.small and zero.
// Stops:  a starting (or stored) matrix whose pivot is below -0.0005 (a
//         reduced-rank start as it stands, before its first columns are
//         taken), any matrix left with a negative pivot (the factor would
//         be half formed), partial fixing of a non-diagonal matrix (not
//         implemented).  A start of higher rank than its reduced-rank fit
//         has been taken to that rank, and mended there, in model.cov by
//         the check of starting values (mend_start_matrix) before it comes
//         here.
void transform_covs(int irand, int& ibegin, CovOrigin origin, bool report_repairs = true);
inline void transform_covs(int irand, int& ibegin, bool first, bool report_repairs = true) {
  transform_covs(irand, ibegin, first ? CovOrigin::Start : CovOrigin::Later, report_repairs);
}

// check_start_matrix: the test transform_covs makes of a starting matrix
// (origin Start, or a stored point; the residual in step
// estimates.mestep), for a form that takes the matrices apart otherwise
// (the canonical decomposition, which would bound the eigenvalues of a
// matrix that is no covariance matrix and start elsewhere without a
// word), and for a check that must hear it first (the residual classes
// under RRCRPT0).  Leaves every record as it was.
// Reads:  model.cov, kkfit, diagonal, estimates.unitsc, numbers.small.
// Stops:  a pivot of the matrix below -0.0005 (its units squared), with
//         the report that names the matrix.
void check_start_matrix(int irand, CovOrigin origin = CovOrigin::Start);

// floored_diagonal: a plain (not log) factor diagonal x held off zero:
// below bound in absolute value it becomes bound with the sign of x (+ for
// either zero); otherwise x itself.  The one floor rule of the factor
// diagonals; parvec2covs applies it with the bound of its rules (the
// estimation's or pooling's) on the row's unit.
double floored_diagonal(double x, double bound);

// The rules by which a matrix's parameters become the matrix.  The
// estimation's rules are decode_rules_estimation(); pooling passes its own.
struct DecodeRules {
  // which forms hold a factor: false, "Variance" and "Cholesky" (and
  // "CanonDec" its decomposition); true, "Cholesky" only, every other form
  // Sigma's own elements
  bool cholesky_only = false;
  // log diagonals where estimates.logdiagonals asks for them
  bool log_diagonals = true;
  // factor elements of the PEQ effect that are no parameter are skipped
  bool peq_skip = true;
  // estimates.change2logs and estimates.parlogs are written
  bool write_logs = true;
  // the floor of a plain factor diagonal, times its row's unit
  double floor = 0.0;
  // the unit of a factor row: nullptr, estimates.unitsc of the step (1
  // when not allocated); else this function of the row
  double (*row_unit)(int row) = nullptr;
  // "Original": judged (on the rows' units, the residual after its repair,
  // by its eigenvalues) and its index rows set; false, taken as given
  bool judge_original = true;
  // a point evaluated as it stands (a run at given values, the point of
  // "BestPoint" a continuation starts from): an "Original" matrix is
  // judged positive definite only, as the factor forms take the pivots of
  // such a point, not by the margins of a search's trial points, so that
  // every route that can evaluate the point starts from it
  bool as_given = false;
  // ibegin advances past the parameters of an invalid matrix too
  bool advance_invalid = false;
  // the matrix is printed under --details
  bool print_details = true;
};

// decode_rules_estimation: the estimation's rules; the floor is 1.5
// numbers.small (1e-10 in a sampling-only run that does not truncate).
DecodeRules decode_rules_estimation();

// parvec2covs: the parameters of matrix irand (the residual in step
// estimates.mestep; any other matrix in its own rows, whatever that step)
// from position ibegin+1 of pvec turned into vv (full,
// lfit by lfit, column-major): the covariance factor F (Sigma = F F') in
// the "Variance" and "Cholesky" forms, Sigma itself in the "Original" form.
// Diagonal parameters out of range are corrected in pvec.  invalid is set
// (never cleared) for a point outside the admissible region, and ibegin is
// then left as it was (unless rules.advance_invalid); otherwise ibegin comes
// back at the last parameter.  Allocates nothing once a matrix of the order
// has been seen.  rules: see DecodeRules (the estimation's by default).
void parvec2covs(Arr1<double>& pvec, int irand, int& ibegin, int lfit, double* vv, bool& invalid);
void parvec2covs(Arr1<double>& pvec, int irand, int& ibegin, int lfit, double* vv, bool& invalid,
                 const DecodeRules& rules);

// chol2resvar: completes the residual matrix vv (lfit by lfit) of residual
// step `step` (a class of a random regression; 1 elsewhere) returned by
// parvec2covs: Sigma = F F' in the Cholesky forms, then the residual
// covariances that step holds at zero (residualvars.fixres) set to
// exactly zero.
void chol2resvar(int lfit, double* vv, int step = 1);

}  // namespace zl
