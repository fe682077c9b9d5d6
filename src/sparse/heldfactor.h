// The held factor: the factor storage of the augmented mixed model matrix,
// allocated and owned here, together with what it holds now, the point its
// factorisation belongs to and the two terms of the likelihood it gave.
// The storage is written by assembly, overwritten by the factor, then by
// the elements of the inverse (or by the derivative sweeps): each use
// moves the state on, so no caller marks by hand what the storage holds.
//
//   (none) --allocate--> Empty --assembled--> Assembled --factorise--> Factorised --invert--> Inverted
//   any state --spend--> Spent; a failed factorisation or inverse is Spent;
//   any state --release--> Empty (the values freed for a new pattern).
//
// Every method checks its own precondition and returns OutOfOrder (the
// state in code) without touching anything when it does not hold:
//
//   method             takes                           leaves
//   allocate           a pattern (any state)           Empty
//   release            any state                       Empty
//   assembled          storage of the pattern's size   Assembled
//   factorise          Assembled                       Factorised or Spent
//   hold               Factorised                      Factorised, point named
//   backsolve, forward Factorised                      Factorised
//   solve              Factorised                      Factorised
//   invert             Factorised                      Inverted or Spent
//   inverse_diagonal   Inverted                        Inverted
//   spend              any state                       Spent
//
// Only a Factorised storage that was factorised at (within zero of) a
// point can be reused for that point: holds() is the reuse test of the
// likelihood evaluation.  The dense route's packed factor has a state of
// its own with the same point and reuse test (FactorPoint below;
// held_dense in mmm/densecalc).
#pragma once

#include <cstdint>

#include "sparse/backsolve.h"
#include "sparse/factor.h"
#include "sparse/factorise.h"
#include "state/arrays.h"
#include "state/sparse.h"

namespace zl {

// point_moved: some element of the cache vector (varvec(1..nrparm), then
// parvec(nrparm+1..nparm)) differs from point by more than zero, times the
// larger magnitude of the two where that is below 1 (the residual part is
// tested first).
bool point_moved(const Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec,
                 int nparm, double zero);

// point_copy: the cache vector into point(1..nparm).
void point_copy(Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm);

// What a factor of either route shares: its state and terms (a FactorHold
// of a record) and the point of its factorisation.  It keeps nothing of
// its own, so every handle over the same records sees the same factor.
class FactorPoint {
 public:
  // hold: the record's state and terms; point: 1..nparm, the point of the
  // factorisation, all 0 when none is held (may be unallocated before the
  // likelihood set-up).
  FactorPoint(FactorHold& hold, Arr1<double>& point) : h_(hold), point_(point) {}

  FactorState state() const { return h_.state; }
  // The terms of the factorisation held (0 once it is spent).
  double logdet() const { return h_.logdet; }
  double ypy() const { return h_.ypy; }

  // hold: the factorisation is that of the point (varvec, parvec): point
  // = the cache vector.  Takes Factorised.
  FactResult hold(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm);
  // holds: the storage is Factorised and its point lies within zero of
  // the cache vector in every element.
  bool holds(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm, double zero) const;
  // spend: the storage no longer holds the factor of any point (another
  // use overwrites it, or the point was refused): Spent, the point and
  // the terms forgotten.  Any state.
  void spend();

 protected:
  // Ok when the state is s, else OutOfOrder with the state.
  FactResult expect(FactorState s) const;
  // The state moves to s; leaving Factorised forgets the point and terms.
  void move_to(FactorState s);

  FactorHold& h_;
  Arr1<double>& point_;
};

// The sparse route's factor over the record sparse.
class HeldFactor : public FactorPoint {
 public:
  // store: the factor storage with its pattern and state (the record
  // sparse); point as above; neqns: the rows.
  HeldFactor(Sparse& store, Arr1<double>& point, std::int64_t neqns)
      : FactorPoint(store.held, point), s_(store), neqns_(neqns) {}

  // The kernels' view of the storage (pattern, values, partition, dense
  // block).  It checks nothing: the derivative sweeps and the EM rounds
  // read and write the storage through it in the states they leave.
  Factor view() const;

  // allocate: the storage over the pattern in force, every value 0: xspars
  // (1..maxlnz), xhx (lim1 x lim1), dia and xrhs (1..neqns), in that order;
  // a failed allocation stops through zlm_noalloc with the array's name.
  // Takes a pattern of neqns rows (ixvec1 of neqns+1 pointers), else
  // OutOfOrder; leaves Empty.  The one place the storage is allocated.
  FactResult allocate(std::int64_t lim1);
  // release: the off-diagonal values freed before a new pattern is made
  // (the rest keeps its size); Empty.
  void release();
  // assembled: the values now hold the matrix; the point is forgotten.
  // Takes storage of the pattern's size (allocate after the last
  // release), else OutOfOrder.
  FactResult assembled();
  // factorise: the matrix into its factor by factorise_mmm_core; log|C|
  // and y'Py kept as the terms and into detc and ypy.  Ok: Factorised
  // (the caller names the point with hold); a failure: Spent, with the
  // kernel's status.  Takes Assembled.
  FactResult factorise(const FactSettings& s, double& detc, double& ypy);
  // invert: the solutions into solns and the elements of the inverse
  // within the pattern into the storage, supernodal (takainv_nodes) or by
  // columns (takaha_inverse).  Ok: Inverted; Dpotri (supernodal only):
  // Spent, the storage partly overwritten.  The point is forgotten either
  // way.  Takes Factorised.
  FactResult invert(Arr1<double>& solns, bool supernodal, const KernelTalk& talk);
  // inverse_diagonal: d(1..neqns) = the diagonal of the inverse; d must
  // hold at least 1..neqns.  Takes Inverted.
  FactResult inverse_diagonal(Arr1<double>& d) const;
  // diagonal: element r of the diagonal the storage holds now (the
  // factor's L(r,r) when Factorised); for messages.
  double diagonal(std::int64_t r) const { return s_.dia(r); }
  // backsolve: the solutions C^-1 r of the equations whose right-hand
  // sides the storage holds (mmm_backsolve): solns(0..neqns), solns(0) =
  // solns(neqns) = 0.  Takes Factorised; the factor stays.
  FactResult backsolve(Arr1<double>& solns) const;
  // forward: y = L_C^-1 b, L_C the equation rows (1..neqns-1) of the
  // factor held, for a right-hand side b that is not the one assembled
  // (mmm_forward; Columns or Supernodes give the same y up to rounding).
  // b(1..neqns-1) holds b on entry and y on return; other elements of b
  // stay.  Takes Factorised; the factor and its point stay, so several
  // right-hand sides can follow one factorisation.  Fails with Pivot (its
  // row in code, b partly overwritten) for a storage whose diagonal is not
  // a complete factor.
  FactResult forward(Arr1<double>& b, SolveRoute route) const;
  // forward over a span: L11 y = b with the leading span.last rows of the
  // factor held, b[r-1] for row r, pivots below span.zero refused (Pivot
  // with its row); as above otherwise.  The SNP absorption solves with the
  // base rows only.
  FactResult forward(double* b, SolveRoute route, const ForwardSpan& span) const;
  // solve: b = C^-1 b for a right-hand side b (b[r-1] row r, 1..neqns-1)
  // that is not the one assembled: forward then back substitution by
  // columns.  Takes Factorised; the factor and its point stay.  Fails with
  // Pivot as forward does.
  FactResult solve(double* b) const;

 private:
  Sparse& s_;
  std::int64_t neqns_;
};

}  // namespace zl
