// The iterative solution run: the mixed model equations for the covariance
// matrices of the parameter file, assembled element by element in
// px_lnklst (solvers/llmme) and solved by preconditioned conjugate
// gradients or block Gauss-Seidel (solvers/itsolve) without a
// factorisation; then the solution files, or with "--mmeout" the
// equations and their solutions (solvers/mmefiles).
#pragma once

#include <vector>

#include "solvers/itsolve.h"
#include "solvers/llmme.h"

namespace zl {

// check_sweet: the model "--sweet n" can take: a reduced-rank analysis
// (each random effect's equations principal components of unit variance,
// as the pairs' equations are), the first 2n random effects of every trait
// the pairs' effects in order, each with a matrix of its own; each pair two
// "NRM" effects, which an iterative solution fits on the one relationship
// matrix of the whole pedigree; every other effect "IDE" or "PEQ" (another
// one would have no place among the equations and files); not on the
// dense route, whose assembly knows no pairs.  That the second effect of a
// pair holds the first's code in every record is checked as the records
// are gathered.
// Reads numbers, model, options; stops with a message naming the option
// and what it needs.
void check_sweet();

// setup_solvit: the residual and random-effect inverses of the parameter
// vector (residualvars, randomvars), the genetic-group covariance inverse
// when it is given (ggenmatinv), the per-record multiplier arrays
// (dpositions) and the identity map of equations to rows (orders.ieqnew).
// An invalid covariance matrix stops the run with its message.
void setup_solvit();
// solver_setup: the same for the run named run ("SOLVIT", "S1STEP") in its
// messages; group_inverse: with the genetic-group covariance inverse.
void solver_setup(const char* run, bool group_inverse);

// ggenmatinv: randasfix.siggg = the inverse of the genetic groups'
// covariance matrix covgg (transformed by the effect's factor in a
// reduced-rank fit), with its flags llziggg; its rows on the screen.  A
// matrix not of full rank stops the run.
void ggenmatinv();

// model_block_runs: the blocks of the preconditioner in the order of the
// equations: covariables (per nesting level), fixed effects (one block
// below mblox levels, else one per level), random effects per level
// ("IDE" first; the pairs of --sweet), trait means.  diagsonly: random-
// effect blocks keep only their diagonals.  Reads numbers, model, levels,
// mudmap, mmequations, options, solveits; stops when the blocks do not
// cover the equations 1..neqns exactly.
std::vector<BlockRun> model_block_runs(bool diagsonly);

// solvit_equations: the equations of the model in the element-wise store
// px_lnklst (after setup_solvit): the structure pass over the recoded data
// and the random-effect files with its capacity check, "MaxNonZeros" and
// the counts on the screen, the store laid out in compressed rows, the
// value pass (with the dumps of units 701 and 702), the right-hand side
// in zrhs and the equations fixed at zero cleared.  Stops when the
// equations have more elements than a capacity given in "MaxNonZeros" (by
// this route or without a route) or at the keyboard ('"lnkloc" :
// dimensions exceeded !!').
void solvit_equations();
// llmme_equations: the same, the coefficients among the equations of dense
// going to its block (filled here; its share of non-zero elements on the
// screen when the range is not empty); dumps: write the dumps of units 701
// and 702.
void llmme_equations(const DenseRange& dense, bool dumps);

// solvit_solve: the preconditioner (solveits.blocks, mm, mmm) and the
// solver of the run (gauss: block Gauss-Seidel; else conjugate gradients)
// from zero start values; solutions.solns the solutions, solveits the
// iterate and the convergence measures; the screen lines of the solver.  A
// coefficient matrix that is not positive definite stops the run; no
// convergence within maxiter iterates is a warning.
void solvit_solve();

// solvit_mme: the run (stage 13); returns when the files are written.  Reads what equation
// numbering, recoding and the parameter vector left; writes px_lnklst,
// solveits, solutions, "MaxNonZeros", the dumps of units 701 and 702, and
// the solution files or the equation files of --mmeout.  First (after
// the covariance inverses), a value PSEUDOFIX fixes that is confounded
// with the fixed effects stops the run (lsq_fixed_values, the records'
// multipliers its design in a random regression or reduced-rank fit),
// naming its line.
void solvit_mme();

}  // namespace zl
