// Adjoints of the Cholesky factorisation of the augmented mixed model
// matrix by one reverse sweep over the factor: given the partial
// derivatives of a scalar function f with respect to the elements of L
// (the seed), the sweep gives the partial derivatives of f with respect to
// the elements of the lower triangle of M = L L', within the pattern of L.
// An off-diagonal element M(i,k) stands for both M(i,k) and M(k,i).
//
// Adjoint arrays, in the pattern of the factor: fdia(1..neqns) pairs with
// dia, foff(1..) with xspars (position p of foff is the element at
// position p of xspars).  On entry they hold the seed, on return the
// adjoints.  With the seed of autodiff_seeds, f = (log|C| + y'Py) / 2 and
// the sweep returns, C the coefficient matrix and s its solutions,
//   fdia(k) = (C^-1 + s s')(k,k) / 2 and fdia(neqns) = 1/2,
//   foff    = (C^-1 + s s')(i,k) at (i,k), i < neqns, and -s(k) at (neqns,k).
//
// Columns are taken from the last to the first; for column k, with every
// later column final (G the adjoints of M, S(a,b) = G(max,min) for a != b,
// S(a,a) = 2 G(a,a), R(k) the rows of column k):
//   H(i,k) = seed(i,k) - sum over b in R(k) of S(i,b) L(b,k),
//   G(i,k) = H(i,k) / L(k,k),
//   G(k,k) = (H(k,k) - sum over i in R(k) of L(i,k) G(i,k)) / (2 L(k,k)).
//
// Both forms read the factor and write only fdia and foff (the column form
// also releases the trailing dense block f.ttt2, as the factor is spent).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sparse/factor.h"
#include "sparse/takahashi.h"

namespace zl {

// Outcome of a sweep.  The kernels never stop the run.
enum class AdStatus {
  Ok,
  Shape,  // fdia is not 1..neqns, or foff shorter than the factor
  Pivot   // a diagonal element of the factor is not a positive number;
          // code = its row
};

struct AdResult {
  AdStatus status = AdStatus::Ok;
  std::int64_t code = 0;
  bool ok() const { return status == AdStatus::Ok; }
};

// autodiff_status_lines: the message lines of a failed sweep; Ok gives none.
std::vector<std::string> autodiff_status_lines(const AdResult& st);

// autodiff_seeds: the seed of (log|C| + y'Py) / 2: foff all 0, fdia(k) =
// 1/dia(k), fdia(neqns) = dia(neqns).  fdia is (re)allocated to 1..neqns
// and foff to 1..(number of off-diagonal entries, at least 1) when their
// bounds differ.  The diagonal must be positive (a complete factor).
void autodiff_seeds(const Factor& f, Arr1<double>& fdia, Arr1<double>& foff);

// autodiff_1: the column form, for the factor of the column route.  The
// trailing block of f.part.mmdense rows (clamped to 0..neqns) is swept
// first as one dense block, its factor read from f.ttt2 when that holds
// rows and columns neqns-mm+1..neqns, else gathered from dia/xspars (the
// same values); f.ttt2 is then released.  The other columns follow one by
// one.  Progress lines of a long sweep (PhaseProgress, kDerivPhase)
// unless talk.terse; the block's line with talk.verbose.
AdResult autodiff_1(Factor& f, Arr1<double>& fdia, Arr1<double>& foff, const KernelTalk& talk);

// autodiff_2: the supernodal form, for either factor.  Makes the partition
// afresh from the pattern (f.part) and walks the nodes from node 1 (the
// right-hand-side row) towards column 1.  The rows below a node enter
// through F21 = (seed21 - S22 L21) inv(L11): Dense gathers S22 into a
// block, `panel` columns at a time (kUpdatePanel, as the factorisation),
// and multiplies by dgemm, Sparse multiplies from the storage
// (the fallback when the block cannot be had).  Work blocks are kept in
// f.part.work.  A node of at least `inplace` columns with no rows below
// it (in_place_node) is swept in the storage by panels of `panel` columns,
// with work blocks of its rows by the panel.  Progress lines of a long
// sweep (PhaseProgress, kDerivPhase) unless talk.terse.
AdResult autodiff_2(Factor& f, Arr1<double>& fdia, Arr1<double>& foff, const KernelTalk& talk,
                    F21Form form = F21Form::Dense, std::int64_t panel = kUpdatePanel,
                    std::int64_t inplace = kInPlaceNode);

}  // namespace zl
