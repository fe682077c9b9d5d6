// Settings, work vectors and block inverses of the iterative solvers.
#pragma once

#include <cstdint>
#include <vector>

#include "state/arrays.h"

namespace zl {

// A diagonal block of the coefficient matrix whose equations are coupled:
// equations first+1 .. first+size; ivec[ivec_at .. ivec_at+nn-1] the
// coupled ones (1..size, ascending); hinv[h_at ..] the inverse of their
// part of the block, half-stored (upper triangle row by row).
struct DenseBlock {
  std::int64_t first = 0;
  std::int32_t size = 0;
  std::int32_t nn = 0;
  std::int64_t ivec_at = 0;
  std::int64_t h_at = 0;
};

// The block-diagonal preconditioner M of the coefficient matrix, built
// once per solve.  Every equation belongs to one block of consecutive
// equations; an equation without a coupling inside its block is
// represented by the reciprocal of its diagonal, the coupled part of a
// block by a dense inverse.
struct BlockInverses {
  std::int64_t n = 0;              // equations
  Arr1<double> diainv;             // 1..n: 1/diagonal of an uncoupled equation, 0 for coupled ones
  Arr1<std::int32_t> blklim;       // 1..n: last equation of the block of each equation
  std::vector<DenseBlock> dense;   // blocks with couplings, ascending by first
  std::vector<std::int32_t> ivec;  // coupled equations of the dense blocks
  std::vector<double> hinv;        // inverses of their coupled parts
};

struct SolveIts {
  // ---- settings (run options and start values) -------------------------------
  int mblox = 500;            // a fixed effect with fewer levels is one block
  int maxiter = 50000;        // largest number of iterates
  int prniter = 10;           // a progress line every prniter iterates
  int pcg_reset = 75;         // conjugate gradients: residual recomputed every pcg_reset iterates
  int gs_reset1 = 120;        // Gauss-Seidel: iterate from which relax1 applies
  int gs_reset2 = 1000;       // ... and relax2
  double relax1 = 1.5;
  double relax2 = 1.7;
  double c_conver = 1e-8;     // change of the solutions in an iterate, relative to them
  double d_conver = 1e-16;    // conjugate gradients: p'p of the search direction relative to x'x
  bool gauss = false;         // block Gauss-Seidel instead of conjugate gradients
  bool diagsonly = false;     // random-effect blocks keep their diagonals only

  // ---- results of the last solve ------------------------------------------------
  int iter = 0;               // iterate at which the solver stopped (maxiter + 1: no convergence)
  double conver = 0.0, devsq = 0.0, solsq = 0.0;

  // ---- work vectors of the solvers (1..neqns) ------------------------------------
  // conjugate gradients: residual, preconditioned residual, and the search
  // direction with its product interleaved (2 neqns); Gauss-Seidel: the
  // contributions of later equations, the change, the previous solutions
  Arr1<double> adjold, adj2, prev;

  // ---- the preconditioner and its statistics ---------------------------------------
  BlockInverses blocks;
  Arr1<int> mm;               // 1..krand: level blocks of each random effect without a dense inverse
  Arr1<int> mmm;              // 0..2 mfit: blocks by number of coupled equations (0: none)
};

inline SolveIts solveits;

}  // namespace zl
