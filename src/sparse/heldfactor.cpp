/*
 * Guards one factor storage by its state, so that a kernel runs only when the values it needs are
 * there. The usual path is allocate, assembled, factorise and hold; after that the solves may run
 * repeatedly, holds tells whether another point can reuse the factor, and invert ends that phase.
 * State, terms and point live in records passed in by reference. Every state change goes through
 * move_to, which clears the terms and the point unless the new state is Factorised.
 */
#include "sparse/heldfactor.h"

#include <algorithm>
#include <cmath>

#include "sparse/takahashi.h"

namespace zl {

bool point_moved(const Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec,
                 int nparm, double zero) {
  // Below 1 the tolerance is relative to the element: the elements of
  // traits in small units (1e-4, say) are themselves that small, and an
  // absolute one would take a point that moved by 1e-4 of itself for the
  // same point, and its value from the factor of another.
  auto moved = [zero](double a, double b) {
    // With zero = 1e-6, 1e-4 against 1.0001e-4 differs by 1e-8, above 1e-6 * 1.0001e-4, so it
    // moved; 250 against 250.0000005 differs by 5e-7, below 1e-6 * 1, so it did not. The strict >
    // makes two zeros equal.
    return std::abs(a - b) > zero * std::min(1.0, std::max(std::abs(a), std::abs(b)));
  };
  for (int j = 1; j <= nrparm; ++j)
    if (moved(varvec(j), point(j))) return true;
  // parvec is read at the same index as point, not from 1, so its first nrparm elements are not
  // compared.
  for (int j = nrparm + 1; j <= nparm; ++j)
    if (moved(parvec(j), point(j))) return true;
  return false;
}

void point_copy(Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm) {
  for (int j = 1; j <= nrparm; ++j) point(j) = varvec(j);
  for (int j = nrparm + 1; j <= nparm; ++j) point(j) = parvec(j);
}

// ---- the point and the state ------------------------------------------------------

FactResult FactorPoint::expect(FactorState s) const {
  FactResult st;
  if (h_.state != s) {
    st.status = FactStatus::OutOfOrder;
    st.code = static_cast<std::int64_t>(h_.state);
  }
  return st;
}

void FactorPoint::move_to(FactorState s) {
  // only a factor names a point and has terms
  if (s != FactorState::Factorised) {
    if (point_.allocated()) point_.fill(0.0);
    h_.logdet = h_.ypy = 0.0;
  }
  h_.state = s;
}

FactResult FactorPoint::hold(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm) {
  FactResult st = expect(FactorState::Factorised);
  if (st.ok()) point_copy(point_, varvec, nrparm, parvec, nparm);
  return st;
}

bool FactorPoint::holds(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm,
                        double zero) const {
  // The state is tested first, so a point that is zeroed or still unallocated in another state is
  // not read.
  return h_.state == FactorState::Factorised && !point_moved(point_, varvec, nrparm, parvec, nparm, zero);
}

void FactorPoint::spend() { move_to(FactorState::Spent); }

// ---- the sparse storage -------------------------------------------------------------

Factor HeldFactor::view() const {
  return Factor{neqns_, s_.ixvec1, s_.ixvec2, s_.ixsub, s_.xspars, s_.dia, s_, s_.ttt2};
}

FactResult HeldFactor::allocate(std::int64_t lim1) {
  // check inputs: the symbolic factorisation has fixed the pattern
  if (!s_.ixvec1.allocated() || s_.ixvec1.hi() < neqns_ + 1) {
    FactResult st{FactStatus::OutOfOrder, static_cast<std::int64_t>(h_.state), 0.0, 0.0, {}};
    return st;
  }

  // compute
  s_.xspars.alloc("XSPARS", 1, s_.maxlnz, 0.0);
  s_.xhx.alloc("XHX", 1, lim1, 1, lim1, 0.0);
  s_.dia.alloc("DIA", 1, neqns_, 0.0);
  s_.xrhs.alloc("XRHS", 1, neqns_, 0.0);
  move_to(FactorState::Empty);
  return {};
}

void HeldFactor::release() {
  s_.xspars.dealloc();
  move_to(FactorState::Empty);
}

FactResult HeldFactor::assembled() {
  // release frees xspars alone, so this size test refuses assembly until allocate has run again.
  if (!s_.xspars.allocated() || s_.xspars.size() < s_.maxlnz || s_.dia.size() < neqns_)
    return FactResult{FactStatus::OutOfOrder, static_cast<std::int64_t>(h_.state), 0.0, 0.0, {}};
  move_to(FactorState::Assembled);
  return {};
}

FactResult HeldFactor::factorise(const FactSettings& s, double& detc, double& ypy) {
  if (FactResult st = expect(FactorState::Assembled); !st.ok()) return st;
  Factor f = view();
  FactResult st = factorise_mmm_core(f, s, detc, ypy);
  if (!st.ok()) {
    move_to(FactorState::Spent);
    return st;
  }
  // The point is still all 0 from the move to Assembled and stays so until the caller calls hold.
  move_to(FactorState::Factorised);
  h_.logdet = detc;
  h_.ypy = ypy;
  return st;
}

FactResult HeldFactor::invert(Arr1<double>& solns, bool supernodal, const KernelTalk& talk) {
  if (FactResult st = expect(FactorState::Factorised); !st.ok()) return st;
  Factor f = view();
  FactResult st;
  if (supernodal)
    st = takainv_nodes(f, solns, talk);
  else
    takaha_inverse(f, solns, talk);
  // takaha_inverse reports no status, so on that route st keeps its default Ok and the state
  // becomes Inverted.
  move_to(st.ok() ? FactorState::Inverted : FactorState::Spent);
  return st;
}

FactResult HeldFactor::inverse_diagonal(Arr1<double>& d) const {
  if (FactResult st = expect(FactorState::Inverted); !st.ok()) return st;
  // The copy goes by raw pointer, so d(r) is the element of row r only when d starts at 1.
  std::copy(s_.dia.data(), s_.dia.data() + neqns_, d.data());
  return {};
}

FactResult HeldFactor::backsolve(Arr1<double>& solns) const {
  if (FactResult st = expect(FactorState::Factorised); !st.ok()) return st;
  mmm_backsolve(view(), solns);
  return {};
}

FactResult HeldFactor::forward(Arr1<double>& b, SolveRoute route) const {
  if (FactResult st = expect(FactorState::Factorised); !st.ok()) return st;
  return mmm_forward(view(), b, route);
}

FactResult HeldFactor::forward(double* b, SolveRoute route, const ForwardSpan& span) const {
  if (FactResult st = expect(FactorState::Factorised); !st.ok()) return st;
  return mmm_forward(view(), b, route, span);
}

FactResult HeldFactor::solve(double* b) const {
  if (FactResult st = expect(FactorState::Factorised); !st.ok()) return st;
  const Factor f = view();
  // b carries y from the forward to the backward pass, which fixes their order; a refused pivot
  // returns before the backward pass.
  if (FactResult st = mmm_forward(f, b, SolveRoute::Columns); !st.ok()) return st;
  mmm_backward(f, b);
  return {};
}

}  // namespace zl
