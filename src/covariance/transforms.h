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
// trait of the pair has repeated records (every pair in a run that read
// no data).  True for every other matrix.
bool peq_element(int irand, int i, int j);

// transform_covs: places matrix irand (the residual in step
// estimates.mestep) at positions ibegin+1.. of estimates.parvec and fills
// iparnos, jparnos, index, parnames, parlogs, notfixed and fixcovparm for
// them; ibegin comes back at its last parameter.  first says that the
// matrices are the user's starting values.
// Reads:  model.cov, kkfit, krfit, diagonal, estimates.para_form,
//         logdiagonals, reorder, fixparameters, numbers.small and zero.
// Stops:  a starting matrix whose pivot is below -0.0005, any matrix left
//         with a negative pivot (the factor would be half formed), and
//         partial fixing of a non-diagonal matrix (not implemented).
void transform_covs(int irand, int& ibegin, bool first);

// floored_diagonal: a plain (not log) factor diagonal x held off zero:
// below bound in absolute value it becomes bound with the sign of x (+ for
// either zero); otherwise x itself.  The one floor rule of the factor
// diagonals; the estimation (parvec2covs) and pooling (part_parvec2covs)
// pass their own bound on the row's unit.
double floored_diagonal(double x, double bound);

// parvec2covs: the parameters of matrix irand (residual step
// estimates.mestep) from position ibegin+1 of pvec turned into vv (full,
// lfit by lfit, column-major): the covariance factor F (Sigma = F F') in
// the "Variance" and "Cholesky" forms, Sigma itself in the "Original" form.
// Diagonal parameters out of range are corrected in pvec.  invalid is set
// (never cleared) for a point outside the admissible region, and ibegin is
// then left as it was; otherwise ibegin comes back at the last parameter.
// Allocates nothing once a matrix of the order has been seen.
void parvec2covs(Arr1<double>& pvec, int irand, int& ibegin, int lfit, double* vv, bool& invalid);

// chol2resvar: completes the residual matrix vv (lfit by lfit) of the
// current step returned by parvec2covs: Sigma = F F' in the Cholesky forms,
// then the residual covariances fixed at zero set to exactly zero.
void chol2resvar(int lfit, double* vv);

}  // namespace zl
