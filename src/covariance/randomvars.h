// Random-effect covariance matrices of the evaluated point: inverses with
// their log determinants, and derivative matrices when first derivatives
// are wanted.
//
// g_inverse is a kernel of the likelihood: the decoded point in, a status
// out; it writes nothing and never stops the run on a point.
#pragma once

#include "covariance/residualvars.h"
#include <vector>

#include "state/arrays.h"

namespace zl {

struct CovPoint;

// g_inverse: for every random effect but the PEQ effect, randomvars.sigs
// (generalised inverse of the covariance matrix, or the covariance factor
// in the "Cholesky" form) and detran (log determinant over the retained
// eigenvalues; 0 for "Cholesky").  The random part of a B-spline
// covariable, whose equations are its own coefficients, holds the inverse
// and its log determinant in the "Cholesky" form too (with the derivative
// matrices of the "Variance" form), unless fitted at reduced rank; a
// full-rank factor of it without an inverse is Invalid.  With
// derivatives >= 1 also td0, td, lltd, trran1 (and the twins of a
// canonical pair) and, penalised, penalties.td00.  pt holds the random effects (PointScope::Random or
// wider) and the canonical decomposition of a "CanonDec" effect.  Returns
// Invalid as soon as an effect's parameters give no valid matrix (that
// effect and the later ones then keep zero slices).  Returns
// RankDeficient, with every slice filled, when a full-rank "Variance"
// matrix, or a "CanonDec" one, is so near singular that its generalised inverse drops an
// eigenvalue: no point of a search, but usable where only the structure
// is wanted (BLUP and iterative solutions of given values, and the point
// of "BestPoint" a continuation starts from, take AsGiven).  With rule AsGiven such a matrix,
// when positive definite, has its full inverse and log determinant (from
// the Cholesky factorisation of the matrix) and the status is Ok.  Ends
// the run with "ginverse" for an unknown analysis type.
enum class InverseRule {
  Search,   // the points of a search: the region the searches keep to
  AsGiven,  // a point evaluated as it stands (--like1, --valid): a
            // positive definite matrix is that point, however near singular
};
CovStatus g_inverse(const CovPoint& pt, int derivatives, InverseRule rule = InverseRule::Search);

// factor_inverse: Sigma = L L' of a covariance factor L (k rows, its
// first kr columns, leading dimension ldl), and the inverse of Sigma into
// the leading k x k block of inv (leading dimension ldi; the rest of inv
// is left as it is) with logdet = log|Sigma|.  Returns false, with inv and
// logdet unchanged, when Sigma has no inverse: kr < k, or a pivot of its
// Cholesky factorisation is not positive.
bool factor_inverse(const double* l, int ldl, int k, int kr, double* inv, int ldi, double& logdet);

// factor_gram: for random effect irand held as its covariance factor L in
// randomvars.sigs (the "Cholesky" form: k = kkfit rows, kr = krfit
// columns), logdet = log|L'L| and, when wanted, gram_inv (kr x kr, column
// major) = (L'L)^-1.  L'L is the Jacobian, level by level, between the
// principal-component equations z (u = L z) and the effect's own scale:
// log|L'L| = log|Sigma| over its kr non-zero eigenvalues.  Returns false
// when L'L is not positive definite (a column of L that is zero or
// dependent on the others).
bool factor_gram(int irand, double& logdet, std::vector<double>* gram_inv = nullptr);

// factor_gram_slope: d log|L'L| / d theta_p = 2 tr((L'L)^-1 L' dL) for the
// parameter p of effect irand, from its derivative matrix dL in
// randomvars.td0 (slot p, formed by g_inverse with the derivatives) and
// gram_inv from factor_gram.
double factor_gram_slope(int irand, int p, const std::vector<double>& gram_inv);

// acc_matmul: c = a b over the leading n1 x n3 and n3 x n2 blocks (a, b, c
// square with leading dimensions na, nb, nc); every element of c is
// cleared first and a product of magnitude up to 1e-14 stays exactly 0.
// Zero factors are skipped and unit factors add without multiplying.
// Ends the run with "accmul na" or "accmul nb" when a leading dimension is
// smaller than its extents.
void acc_matmul(const double* a, const double* b, double* c, int n1, int n2, int n3, int na, int nb, int nc);

}  // namespace zl
