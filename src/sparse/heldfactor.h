// The held factor: the factor storage of the augmented mixed model matrix
// together with what it holds now and the point its factorisation belongs
// to.  The storage is written by assembly, overwritten by the factor, then
// by the elements of the inverse (or by the derivative sweeps): each use
// moves the state on, so no caller marks by hand that the factor is spent.
//
//   Empty --assembled--> Assembled --factorise--> Factorised --invert--> Inverted
//   any state --spend--> Spent; a failed factorisation or inverse is Spent.
//
// Only a Factorised storage that was factorised at (within zero of) a
// point can be reused for that point: holds() is the reuse test of the
// likelihood evaluation.  The same state and point serve the dense route,
// whose factor lives in its packed store.
#pragma once

#include <cstdint>

#include "sparse/backsolve.h"
#include "sparse/factor.h"
#include "sparse/factorise.h"
#include "state/arrays.h"
#include "state/sparse.h"

namespace zl {

// point_moved: some element of the cache vector (varvec(1..nrparm), then
// parvec(nrparm+1..nparm)) differs from point by more than zero (the
// residual part is tested first).
bool point_moved(const Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec,
                 int nparm, double zero);

// point_copy: the cache vector into point(1..nparm).
void point_copy(Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm);

// The object over its storage and point; it keeps nothing of its own, so
// every handle over the same records sees the same held factor.
class HeldFactor {
 public:
  // store: the factor storage with its state (the record sparse); point:
  // 1..nparm, the point of the factorisation, all 0 when none is held
  // (may be unallocated before the likelihood set-up); neqns: the rows.
  HeldFactor(Sparse& store, Arr1<double>& point, std::int64_t neqns) : s_(store), point_(point), neqns_(neqns) {}

  FactorState state() const { return s_.state; }
  // The kernels' view of the storage (pattern, values, partition, dense
  // block).
  Factor view() const;

  // assembled: the values now hold the matrix; the point is forgotten.
  void assembled();
  // factorise: the matrix into its factor by factorise_mmm_core (log|C|
  // into detc, y'Py into ypy).  Ok: Factorised (the caller names the
  // point with hold); a failure: Spent, with the kernel's status.
  FactResult factorise(const FactSettings& s, double& detc, double& ypy);
  // invert: the solutions into solns and the elements of the inverse
  // within the pattern into the storage, supernodal (takainv_nodes) or by
  // columns (takaha_inverse).  Ok: Inverted; Dpotri (supernodal only):
  // Spent, the storage partly overwritten.  The point is forgotten either
  // way.  Expects a Factorised storage.
  FactResult invert(Arr1<double>& solns, bool supernodal, const KernelTalk& talk);
  // inverse_diagonal: d(1..neqns) = the diagonal of the inverse; d must
  // hold at least 1..neqns.  Expects Inverted.
  void inverse_diagonal(Arr1<double>& d) const;
  // backsolve: the solutions C^-1 r of the equations whose right-hand
  // sides the storage holds (mmm_backsolve): solns(0..neqns), solns(0) =
  // solns(neqns) = 0.  Expects Factorised; the factor stays.
  void backsolve(Arr1<double>& solns) const;
  // forward: y = L_C^-1 b, L_C the equation rows (1..neqns-1) of the
  // factor held, for a right-hand side b that is not the one assembled
  // (mmm_forward; Columns or Supernodes give the same y up to rounding).
  // b(1..neqns-1) holds b on entry and y on return; other elements of b
  // stay.  Expects Factorised (the caller checks state()); the factor and
  // its point stay, so several right-hand sides can follow one
  // factorisation.  Fails only with Pivot (its row in code, b partly
  // overwritten) for a storage whose diagonal is not a complete factor.
  FactResult forward(Arr1<double>& b, SolveRoute route) const;
  // forward over a span: L11 y = b with the leading span.last rows of the
  // factor held, b[r-1] for row r, pivots below span.zero refused (Pivot
  // with its row); as above otherwise.  The SNP absorption solves with the
  // base rows only.
  FactResult forward(double* b, SolveRoute route, const ForwardSpan& span) const;
  // spend: the storage no longer holds the factor of any point (another
  // use overwrites it, or the point was refused); the point is forgotten.
  void spend();

  // hold: the factorisation is that of the point (varvec, parvec):
  // Factorised, point = the cache vector.
  void hold(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm);
  // holds: the storage is Factorised and its point lies within zero of
  // the cache vector in every element.
  bool holds(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm, double zero) const;

 private:
  void forget();

  Sparse& s_;
  Arr1<double>& point_;
  std::int64_t neqns_;
};

}  // namespace zl
