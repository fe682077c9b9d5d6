// The EM step for the residual covariance parameters theta (linear in R):
//   T theta_new = q,  T(i,j) = sum over subjects tr(R^-1 dR_i R^-1 dR_j),
//                     q(i)   = sum over subjects tr(R^-1 dR_i R^-1 S),
// S = e e' + W C W' the expected sums of squares and products of the
// subject's residuals (C the inverse coefficient matrix, W the subject's
// design rows).  T is inverted by a generalised inverse: a parameter whose
// row is never pivoted gets 0.
#pragma once

#include <cstdint>
#include <vector>

#include "em/emaccess.h"
#include "mmm/rrchain.h"
#include "state/arrays.h"

namespace zl {

struct DataVecs;
struct DdVecs;
struct WcwNw;

// ---- kernels -------------------------------------------------------------------

// calc_symtrace: tr(A B) of two symmetric matrices of order n from their
// lower triangles (leading dimensions lda, ldb), skipping zeros of b.
double calc_symtrace(int n, const double* a, std::int64_t lda, const double* b, std::int64_t ldb);

// alloc_wcwnw: the work arrays of wcwnew for subjects of at most mobs
// records, records of at most me entries in their design rows, subjects
// whose design rows address at most mr rows, and nsrow rows.
void alloc_wcwnw(WcwNw& w, int mobs, std::int64_t me, std::int64_t mr, std::int64_t nsrow);

// Random-regression design rows: the number of positions of random
// position e of trait q that enter W, at (e-1) + (q-1) mrand (0 for the
// "PEQ" effect, whose equations are the residual's own); they follow
// dv.kkst(e, q), and for a social effect hold the group mates'
// coefficients.
struct RegBlocks {
  int mrand = 0;
  std::vector<int> count;
  int at(int e, int q) const { return count[static_cast<std::size_t>((e - 1) + (q - 1) * mrand)]; }
};
// reg_blocks: the blocks of the layout lay, as the assembly's design row
// reads them (RrEffect::npos).
RegBlocks reg_blocks(const RrLayout& lay);

// wcwnew: adds w_j' C w_i to w.wcw(j, i), j >= i, for the records of the
// current subject (its design rows from d and dv: covariables, fixed and
// random effects, the random ones by the blocks of rb in random-regression
// models, rb null otherwise; without rb also the genetic groups appended to
// jvec, with the shares after the last random block).  C is read within its kept pattern (elements
// outside it count as 0; packed: every element), gathered once among the
// subject's own rows; the work is proportional to the subject's rows,
// never to nsrow.
void wcwnew(const PatternMatrix& c, WcwNw& w, const DataVecs& d, const DdVecs& dv, const Arr1<std::int32_t>& ieqnew,
            const RegBlocks* rb = nullptr);

// trace_qr: T (lower triangle of trqr, np by np) from the residual
// derivative matrices of every trait combination, weighted by the number
// of its subjects (the units of residualvars, llrd2; combinations).
void trace_qr(int np, Arr2<double>& trqr);

// solve_resid: theta = ginv(T) q, T from the lower triangle of trqr;
// theta(i) = 0 for a parameter T cannot determine.
void solve_resid(int np, const Arr2<double>& trqr, const Arr1<double>& quadres, Arr1<double>& theta);

// ---- the round's steps (helpers of the EM driver) ---------------------------------

// em_residuals: one pass over the recoded data: per subject its residuals,
// S = e e' + W C W' (C: the inverse in the coefficient matrix store, sparse
// or packed) and quadres(i) += tr(S R^-1 dR_i R^-1), skipping residual
// components fixed at zero and parameters whose derivative is zero for the
// subject.  trqr is cleared; with residual matrices of the subjects' own
// (random regression, time-carrying repeated records) it receives T,
// subject by subject.  Weighted records: the design and residuals are those
// of the weighted records, and where the weights scale R^-1 to T R^-1 T
// instead, S is taken as T S T (the traces of T are unchanged by T).  The
// derivative matrices of the trait combinations must be those of the point
// (rinverse with derivatives).  The running sums of the assembly that the
// residual services add to are left as they were.  Stops through the
// residual services (singular own matrix, forms they do not handle).
void em_residuals(Arr1<double>& quadres, Arr2<double>& trqr);

// em_covarsres: T by trace_qr (unless em_residuals gathered it from the
// subjects' own matrices), the new residual parameters 1..np into
// estimates.parvec (a parameter held by FIXVAR keeps its value), one
// verbose line each.
void em_covarsres(int np, Arr2<double>& trqr, const Arr1<double>& quadres);

}  // namespace zl
