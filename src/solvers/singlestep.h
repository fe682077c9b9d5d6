// The single-step run: the mixed model equations of a model whose one
// "GIN" effect carries genotyped and non-genotyped animals, solved once by
// preconditioned conjugate gradients for the covariance matrices of the
// parameter file.  The equations of the genotyped animals are renumbered
// into one range, and every coefficient among them is held in one dense
// half-stored block; everything else goes to the element-wise store of the
// iterative solution run (solvers/llmme), whose passes, product and block
// kernels this run shares.  With "genoblock" the dense block is factorised
// once by packed Cholesky and forms one block of the preconditioner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "solvers/itsolve.h"
#include "solvers/llmme.h"
#include "state/arrays.h"

namespace zl {

// ---- kernels ---------------------------------------------------------------------

// s1step_renumber: the new equation numbers of a random effect of q
// equations per level whose levels 1..nlev have the genotype status itvec
// (1 not genotyped, 2 genotyped; checked when the codes were read), the
// effect's equations following equation kkstart: the genotyped levels
// first, in level order, into kkstart+1 .. kkend (kkend = kkstart +
// kkeqns), then the others; each level's q equations together.  ieqnew
// (1..neqns) must hold the identity on entry; only the effect's entries
// change.  ieqkk(p), p = 1..kkeqns: the old number of the equation at
// position p of the dense range.  Returns kkeqns.
std::int64_t s1step_renumber(const Arr1<std::int32_t>& itvec, std::int64_t nlev, int q, std::int64_t kkstart,
                             Arr1<std::int32_t>& ieqnew, Arr1<std::int32_t>& ieqkk);

// s1mult_zhz: y = C x over the sparse store c and the dense block d (which
// holds every element among the equations of its range; c holds none of
// them, and zero diagonals there), the vectors interleaved by inc as for
// mult_zhz.  The dense block is read once, each element serving both
// triangles.  Returns x'Cx.
double s1mult_zhz(const ZhzView& c, const DenseRange& d, const double* x, double* y, std::int64_t inc = 1);

// s1_diagonal: the diagonal of C, from the store and, over the dense
// range, from the block (n = c.n values).
std::vector<double> s1_diagonal(const ZhzView& c, const DenseRange& d);

enum class S1Precond { diagonals, diagblock, genoblock };
// s1_precond: the setting of how_precond ("diagonals", "diagblock", else
// "genoblock").
S1Precond s1_precond(const std::string& how);

// s1diablox_setup: the preconditioner M of the single-step equations.
//   diagonals: 1/C(i,i) for every equation (diagonals of the dense range
//     from the block); a diagonal not above zero (or not a number) gets 0
//     and is listed in t.zero_diag.
//   diagblock: the blocks of runs (as precond_add sets them up); a level
//     whose equations lie in the dense range takes its q x q block from the
//     dense block, all its equations coupled.
//   genoblock: the same outside the dense range; the whole dense block is
//     one block, its Cholesky factor (dpptrf, lower triangle by columns,
//     which is the block's own layout) in chol (n(n+1)/2 values of d).
// Returns the dpptrf code: 0 done, k > 0 the leading minor of order k of
// the dense block is not positive definite.
int s1diablox_setup(const ZhzView& c, const DenseRange& d, const std::vector<BlockRun>& runs, S1Precond how,
                    double zero, BlockInverses& m, BlockTally& t, double* chol);

// s1diablox_apply: z = M^-1 r over all equations, returns r'z; with
// genoblock the dense range is solved with chol (dpptrs; its code in info,
// 0 done).  Residual elements of exactly 0 give 0 outside the dense range.
double s1diablox_apply(const BlockInverses& m, const DenseRange& d, const double* chol, S1Precond how,
                       const double* r, double* z, int& info);

// ---- stages ----------------------------------------------------------------------

// s1step_setup1: refuses genetic groups of another option than "IDE", a
// model with no or several "GIN" effects; counts the genotyped animals of
// the "GIN" effect (singlestep) and sets its number of levels (levels).
void s1step_setup1();

// s1step_setup2: the covariance inverses of the parameter vector, the dense
// range, the renumbering (orders.ieqnew, singlestep.ieqkk) and the dense
// block; a block beyond the 4-byte packed positions of LAPACK stops naming
// its order.
void s1step_setup2();

// s1step_pcg: solves the assembled equations (px_lnklst and the dense block
// of singlestep) by preconditioned conjugate gradients from zero, with the
// run's screen lines, and writes the solution files.  A dense block that
// is not positive definite under "genoblock", or p'Cp not positive, stops
// the run; no convergence within maxiter iterates is a warning.
void s1step_pcg();

// single_step: the run (after the relationship inverses).
void single_step();

}  // namespace zl
