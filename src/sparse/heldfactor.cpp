#include "sparse/heldfactor.h"

#include <algorithm>
#include <cmath>

#include "sparse/takahashi.h"

namespace zl {

bool point_moved(const Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec,
                 int nparm, double zero) {
  for (int j = 1; j <= nrparm; ++j)
    if (std::abs(varvec(j) - point(j)) > zero) return true;
  for (int j = nrparm + 1; j <= nparm; ++j)
    if (std::abs(parvec(j) - point(j)) > zero) return true;
  return false;
}

void point_copy(Arr1<double>& point, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm) {
  for (int j = 1; j <= nrparm; ++j) point(j) = varvec(j);
  for (int j = nrparm + 1; j <= nparm; ++j) point(j) = parvec(j);
}

Factor HeldFactor::view() const {
  return Factor{neqns_, s_.ixvec1, s_.ixvec2, s_.ixsub, s_.xspars, s_.dia, s_, s_.ttt2};
}

void HeldFactor::forget() {
  if (point_.allocated()) point_.fill(0.0);
}

void HeldFactor::assembled() {
  forget();
  s_.state = FactorState::Assembled;
}

FactResult HeldFactor::factorise(const FactSettings& s, double& detc, double& ypy) {
  Factor f = view();
  FactResult st = factorise_mmm_core(f, s, detc, ypy);
  if (st.ok()) {
    s_.state = FactorState::Factorised;
  } else {
    forget();
    s_.state = FactorState::Spent;
  }
  return st;
}

FactResult HeldFactor::invert(Arr1<double>& solns, bool supernodal, const KernelTalk& talk) {
  Factor f = view();
  FactResult st;
  if (supernodal)
    st = takainv_nodes(f, solns, talk);
  else
    takaha_inverse(f, solns, talk);
  forget();
  s_.state = st.ok() ? FactorState::Inverted : FactorState::Spent;
  return st;
}

void HeldFactor::inverse_diagonal(Arr1<double>& d) const {
  std::copy(s_.dia.data(), s_.dia.data() + neqns_, d.data());
}

void HeldFactor::backsolve(Arr1<double>& solns) const { mmm_backsolve(view(), solns); }

FactResult HeldFactor::forward(Arr1<double>& b, SolveRoute route) const { return mmm_forward(view(), b, route); }

FactResult HeldFactor::forward(double* b, SolveRoute route, const ForwardSpan& span) const {
  return mmm_forward(view(), b, route, span);
}

void HeldFactor::spend() {
  forget();
  s_.state = FactorState::Spent;
}

void HeldFactor::hold(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm) {
  point_copy(point_, varvec, nrparm, parvec, nparm);
  s_.state = FactorState::Factorised;
}

bool HeldFactor::holds(const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm,
                       double zero) const {
  return s_.state == FactorState::Factorised && !point_moved(point_, varvec, nrparm, parvec, nparm, zero);
}

}  // namespace zl
