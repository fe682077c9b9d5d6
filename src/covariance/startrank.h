// The rank of a starting matrix against the rank its effect is fitted at:
// a reduced-rank fit (PC) takes a start of higher rank to its rank by the
// first columns of the start's pivoted Cholesky factor.
#pragma once

#include <vector>

namespace zl {

// matrix_rank: the rank of the half-stored symmetric matrix half (order
// kk): the number of eigenvalues of the matrix scaled to a unit diagonal
// (each row and column by the root of its diagonal's magnitude, a row of
// zero diagonal as it is) whose magnitude exceeds numbers.eigzer times the
// largest, so that the units of the traits do not decide it.  A negative
// eigenvalue counts too: such a matrix is of no rank below its order that
// a factor could give.
int matrix_rank(const std::vector<double>& half, int kk);

// check_start_rank: the starting matrix start (half-stored, order
// model.kkfit(irand)) of random effect irand, fitted at rank kr =
// model.krfit(irand), against the factor its forward transform took from
// it: factor holds the matrix as cholesky left it (the slot of (t_j, t_i),
// t = order, holding L(j, i) for the first kr columns; L(i, i) as its
// logarithm with logdiag), whose first kr columns give the matrix of rank
// kr the run uses.  When the start's rank (matrix_rank) exceeds kr:
//  - a run at the starting values (--blup, --like1, the iterative
//    solutions, --snap, and --simul, which draws its data through that
//    factor), which would give results for a matrix other than the one
//    given, stops naming the effect, the start's rank, the rank of fit and
//    that matrix;
//  - a search starts from that matrix, and the screen and the log say so,
//    with the matrix;
//  - a set-up run (--setup) and a validation run (--valid), which use no
//    starting values, say nothing.
// Reads:  model (krandom, kkfit, krfit), options (simulonly, bluponly,
//         loglikeonly, solvitonly, snipit, setup_only, validateonly), numbers.eigzer,
//         residualvars.krndpeq and numbers.mxobs (peq_element).
// Stops:  a run at the starting values, as above.
void check_start_rank(int irand, const std::vector<double>& start, const std::vector<double>& factor,
                      const int* order, bool logdiag);

}  // namespace zl
