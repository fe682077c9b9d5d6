// Parameter expansion of the EM rounds (full rank): each random effect's
// vector of level i is written as A_k times a vector of coefficients, and
// A_k is estimated by least squares of the data on the predicted
// coefficients with the expected second moments of the E-step
//   S(x, y) = s(x) s(y) + C(x, y)   (s the solutions, C the inverse).
// New covariance matrix A_k Sigma_EM A_k', solutions rescaled by A_k.
//
// The data part D of the coefficient matrix is the records-only copy kept
// in sparse.pxdia / pxoff (same pattern as the factor).  Every sum over
// pairs of equations walks the stored non-zeros of the rows of the
// effects (and of the fixed part), never all pairs of levels.
//
// Reduced rank (options.principal): level i of effect k holds m = krfit(k)
// principal-component scores s, its vector is Lambda_k s with Lambda_k the
// q x m loadings (lower trapezoidal in the pivot order), estimated by the
// same least squares; D is the Z'HZ store of the full model (zhzstore.h)
// in the full-model numbering.  New matrix Lambda V Lambda' with V the EM
// estimate of the scores' covariance (pxempc.alpha) while expanding, else
// Lambda Lambda'; it goes into the parameter vector as its Cholesky factor
// of rank m in the effect's pivot order.
#pragma once

#include <cstdint>
#include <vector>

#include "state/arrays.h"

namespace zl {

// Who owns each row of the ordered system: random effect (0 none, -1 the
// fixed part: covariables, fixed-effect levels, trait means), its level and
// its design position (pivot position of its column).
struct PxRows {
  Arr1<std::int32_t> effect;
  Arr1<std::int32_t> level;
  Arr1<std::int32_t> pos;
  std::vector<std::int64_t> rows;  // rows owned by an effect or the fixed part, ascending
  // Reduced rank: the rows are those of the full model (1..nsrow2), and a
  // fixed-part row's ordered row is fxrow.
  Arr1<std::int32_t> fxrow;
};

// collect_fxnos: pxempc.ieqfx = the rows of the fixed-part equations that
// are in the ordered system (every equation outside the random effects'
// ranges), nnfx their count; clears redo_fxnos.  Reduced rank: the
// fixed-effect levels and mean of each trait, then the covariable
// coefficients, with ieqfx2 the same equations in the full-model numbering.
void collect_fxnos();

// px_rows: the owners of the rows (from rn_start, ieqnew, estimates.index
// and pxempc.ieqfx; reduced rank: of the full-model rows from rn_start2 and
// ieqfx2).
void px_rows(PxRows& r);

// set_noacross2: pxempc.noacross(k): no non-zero of the data part links
// two different levels of effect k (true for a single random effect).
// Reduced rank: no element of the Z'HZ store links them, whatever its value.
void set_noacross2(const PxRows& r);

// pxem_lhs: pxempc.pxlhs = the left-hand side of effect k alone (kk > 0),
// or of all effects jointly with the blocks between them (kk = 0, the
// joint route).  Sets runresults.approx_px when a second moment lacks its
// inverse element.
void pxem_lhs(int kk, const PxRows& r);
inline void pxem_lhs_all(const PxRows& r) { pxem_lhs(0, r); }

// pxem_rhs: the entries of pxempc.pxrhs of effect k: data right-hand sides
// times the solutions, less the fixed-part terms.
void pxem_rhs(int k, const PxRows& r);

// check_alpha: adds the squared deviation of alpha(1..nfit, 1..nfit) from
// the identity to aalpha; a root mean squared deviation above 1.5 resets
// alpha to the identity (screen lines with verbose, unless approx_px).
void check_alpha(int nfit, double& aalpha);

// pxem_solve: solves the equations of effect k (per-effect route): alpha =
// the expansion matrix; without skip_px (and with options.pxem) it is
// checked against the identity into aalpha; the new matrix alpha hh alpha'
// goes into the parameter vector after ibegin (held parameters keep their
// values), ibegin advanced.  Returns false, effect k's parameters
// untouched, when the left-hand side is singular (the point has no round;
// the caller restores the blocks of the effects before k).
// Reduced rank: the loadings; alpha (the scores' covariance) is checked,
// and the new matrix is stored as its factor (see above).
[[nodiscard]] bool pxem_solve(int k, int& ibegin, bool skip_px, double& aalpha);

// pxem_solve_all: the joint route: solves for all expansion matrices;
// expanding, each effect gets alpha (q+t)/n alpha' and its alpha is kept in
// alphas for the rescaling; not expanding, each effect gets the plain EM
// matrix (q+t)/n and no rescaling (alphas(k) left empty).  Wholly fixed
// effects and the "PEQ" effect are passed over, ibegin advanced past their
// blocks.  Sets alphopt when the average deviation is below 1e-4.
// Reduced rank: the loadings of every effect; expanding (options.pxem),
// alpha = (q+t)/n of the scores, checked, its diagonal below 1e-5 taken as
// 1, the new matrix's diagonal raised to 1e-6; else Lambda Lambda'.
// Returns false, the parameters untouched, when the joint left-hand side
// is singular (the point has no round).
[[nodiscard]] bool pxem_solve_all(int mmparm, bool expanding, int& ibegin, const Arr2<double>& quads,
                    const Arr2<double>& traces, bool& alphopt, double& aalpha,
                    std::vector<std::vector<double>>& alphas);

// pxem_update: rescales the solutions of effect k level by level with the
// q x q matrix a (column-major); solsave receives the solutions before.
void pxem_update(int k, const double* a);

// pxem_scale_inverse: the inverse of the coefficient matrix in its store
// becomes T C T', T block diagonal with the expansion matrix alphas(k)
// (q x q, column-major, trait order as in pxem_update) on each level of
// effect k, the identity where alphas(k) is empty and on every other row:
// the second moments of the rescaled effects, so that the residual
// covariances of the same round are the maximum at the new expansion.
// Only the places the store holds are written (the closure of a level's
// coefficients keeps each pair of levels' block whole); a place that a
// rescaled block lacks sets runresults.approx_px.  Full rank only.
void pxem_scale_inverse(const PxRows& r, const std::vector<std::vector<double>>& alphas);

// wholly_fixed: every component of matrix k is held (FIXVAR "all").
bool wholly_fixed(int k);

}  // namespace zl
