// Kernels of the iterative solvers over the row-compressed store of a
// symmetric coefficient matrix C: the product with a vector over a range
// of rows, the block-diagonal preconditioner M (set-up, apply, one block
// Gauss-Seidel sweep), and the two solvers, preconditioned conjugate
// gradients and block Gauss-Seidel with over-relaxation.
//
// Every kernel takes the store, the vectors and its range explicitly,
// touches no state record and writes no message: a product or a
// preconditioner over part of the rows adds only its own contributions,
// sums come back to the caller, and the solver drivers alone hold the
// iteration state.  That lets a later version split the equations among
// processes.  Vectors are indexed from 0 for equation 1 (x[e-1] belongs to
// equation e).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "state/px_lnklst.h"
#include "state/solveits.h"

namespace zl {

// ---- the store ---------------------------------------------------------------

// A symmetric matrix of n equations in row-compressed form: row r holds its
// elements (r, c) with c < r, columns ascending, at the 1-based positions
// first[r-1] .. first[r]-1 (col[p-1], val[p-1]); its diagonal is dia[r-1].
// Each off-diagonal element is stored once and acts for (r, c) and (c, r).
struct ZhzView {
  std::int64_t n = 0;
  const std::int64_t* first = nullptr;
  const std::int32_t* col = nullptr;
  const double* val = nullptr;
  const double* dia = nullptr;
};
// zhz_view: the compressed store px_lnklst (jfirst, jvcol, zhz, zdia) of
// n equations.
ZhzView zhz_view(const PxLnkLst& s, std::int64_t n);

// The vectors of a product may be interleaved: element e of x at
// x[(e-1) inc], of y at y[(e-1) inc].  Interleaving x and y (y = x + 1,
// inc 2) puts both in one cache line for each equation a row reaches, which
// halves the lines a product over a large pedigree fetches at random.

// mult_zhz_rows: adds to y the contributions of the diagonal and of the
// stored elements of rows r0..r1: y(r) += C(r, r) x(r) + sum C(r, c) x(c)
// and y(c) += C(r, c) x(r) for each stored (r, c).  Rows whose x(r) is 0
// only gather.  y is not cleared.  Returns the rows' share of x'Cx,
// sum x(r) (C(r, r) x(r) + 2 sum C(r, c) x(c)), so that the shares of a
// split add up to x'Cx.
double mult_zhz_rows(const ZhzView& c, const double* x, double* y, std::int64_t r0, std::int64_t r1,
                     std::int64_t inc = 1);
// mult_zhz: y = C x; returns x'Cx.
double mult_zhz(const ZhzView& c, const double* x, double* y, std::int64_t inc = 1);

// ---- the block-diagonal preconditioner -----------------------------------------

// A run of count consecutive blocks of size equations each, the first
// block starting after equation first.  couplings: the elements between
// equations of a block are kept (else only the diagonals).  effect: the
// random effect whose level blocks these are (0 for none), for the count
// of blocks without a dense inverse.
struct BlockRun {
  std::int64_t first = 0;
  std::int32_t size = 1;
  std::int64_t count = 1;
  bool couplings = true;
  int effect = 0;
};

// What a set-up pass met: blocks by number of coupled equations (mmm, index
// 0 for none), per random effect its level blocks without a dense inverse
// (mm, index the effect), and single-equation blocks whose diagonal is at
// most the operational zero in absolute value (equation, value).
struct BlockTally {
  std::vector<std::int64_t> mmm;
  std::vector<std::int64_t> mm;
  std::vector<std::pair<std::int64_t, double>> zero_diag;
};

// precond_begin: an empty preconditioner for n equations.
void precond_begin(std::int64_t n, BlockInverses& m);
// precond_add: sets up the blocks of run b from the store: for each block
// the reciprocals of its uncoupled diagonals (0 for a zero diagonal, whose
// residual is always 0) and the generalised inverse of its coupled part (a
// stored element counts as a coupling whatever its value); a
// single-equation block with |diagonal| <= zero gets reciprocal 0.
void precond_add(const ZhzView& c, const BlockRun& b, double zero, BlockInverses& m, BlockTally& t);
// precond_apply: z = M^-1 r for the equations e0..e1 (a range of whole
// blocks); returns r'z over them.  Residual elements of exactly 0 give 0.
double precond_apply(const BlockInverses& m, const double* r, double* z, std::int64_t e0, std::int64_t e1);

// gs_later: later(c) = sum over the stored elements (r, c) of rows r0..r1
// that lie beyond the block of c of C(r, c) x(r): the contribution of the
// equations after each block, at the values of x.  later is not cleared.
void gs_later(const ZhzView& c, const BlockInverses& m, const double* x, double* later, std::int64_t r0,
              std::int64_t r1);
// gs_sweep: one block Gauss-Seidel step over the blocks of equations e0..e1
// in order: each block solves C_bb s = rhs_b - later_b - (its couplings to
// the earlier equations at their new values) with its inverse, and x_b
// moves to x_b + relax (s - x_b) (to s when relax is exactly 1).
void gs_sweep(const ZhzView& c, const BlockInverses& m, const double* rhs, const double* later, double* x,
              double relax, std::int64_t e0, std::int64_t e1);

// ---- the solvers ---------------------------------------------------------------

struct IterControl {
  int maxiter = 50000;
  int prniter = 10;
  int pcg_reset = 75;
  int gs_reset1 = 120, gs_reset2 = 1000;
  double relax1 = 1.5, relax2 = 1.7;
  double c_conver = 1e-8;   // the step (change) of an iterate relative to the solutions
  double d_conver = 1e-16;  // conjugate gradients: p'p relative to x'x
};
// iter_control: the settings of record solveits.
IterControl iter_control(const SolveIts& s);

enum class IterStatus {
  Ok,         // converged: a test held
  MaxIter,    // no test held within maxiter iterates (iter = maxiter + 1)
  NotPosdef,  // conjugate gradients: p'Cp not positive or not finite while p'p >= d_conver
};
struct IterResult {
  IterStatus status = IterStatus::Ok;
  int iter = 0;
  double conver = 0.0, devsq = 0.0, solsq = 0.0;  // measures of the last test
};

// Progress of a solver: the iterate and its convergence measures.
using IterProgress = std::function<void(int iter, double conver, double devsq, double solsq)>;

// A product for the solvers: y = C x with the vectors interleaved by inc;
// returns x'Cx.
using Product = std::function<double(const double* x, double* y, std::int64_t inc)>;

// The convergence measures of both solvers are sums of squares of the
// equations weighted by the diagonal of C (v'Wv = sum C(i,i) v(i)^2), taken
// relative to the solutions'.  Changing the unit of a trait scales its
// equations' diagonals by the inverse square of the factor of their
// solutions, so the measures, and the iterate at which a test holds, do
// not depend on the units of the traits.  A criterion below 64 units of
// the last digit is taken as that figure: changes that small are rounding
// noise.

// precongrad: conjugate gradients for C x = rhs (n equations) preconditioned
// by M, from the x given.  weight: the diagonal of C (n values; nullptr
// weighs every equation 1).  product sets C p and returns p'Cp;
// precond(r, z) sets z = M^-1 r and returns r'z.  Work vectors: r and z of
// n (residual, preconditioned residual) and pw of 2n, the search direction
// p and its product w = C p interleaved (p(e) at pw[2(e-1)], w(e) at
// pw[2(e-1)+1]).  Stops when the step relative to x, conver = alpha
// sqrt(p'Wp / x'Wx), is below c_conver, or the search direction relative
// to x, p'Wp / x'Wx, is below d_conver; devsq and solsq report p'Wp and
// x'Wx.  The residual is recomputed from x every pcg_reset iterates.
// progress is called every prniter iterates that did not stop.  With n = 0
// it returns at once: no iterate, every measure 0.
IterResult precongrad(std::int64_t n, const double* rhs, double* x, const double* weight, const Product& product,
                      const std::function<double(const double*, double*)>& precond, const IterControl& ctl,
                      double* r, double* z, double* pw, const IterProgress& progress);

// gs_relax: the relaxation factor from iterate iter on, given the one in
// force before it (1 at the start; relax1 from gs_reset1, relax2 from
// gs_reset2).
double gs_relax(int iter, double omega, const IterControl& ctl);

// gausseidel: block Gauss-Seidel for C x = rhs over the blocks of m from the
// x given.  later, prev and change are work vectors of n.  Every 20th
// iterate it measures the change of x in that iterate, weighted by the
// diagonal of C: stops when conver = sqrt(change'W change / x'Wx) is below
// c_conver; devsq and solsq report the two sums.  progress is called at
// those iterates that are multiples of prniter, before the test.
IterResult gausseidel(const ZhzView& c, const BlockInverses& m, const double* rhs, double* x,
                      const IterControl& ctl, double* later, double* prev, double* change,
                      const IterProgress& progress);

}  // namespace zl
