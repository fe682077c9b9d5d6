// Terms of the current AI-REML iterate, shared by the iteration loop, its
// Newton step, the iterate reports and the EM rounds (which fill alpha,
// prox and tau for their own report lines).
#pragma once

#include <string>

namespace zl {

struct AiremlTerms {
  double prox = 0.0;   // expected increase of log L of the step: half the slope
  double norm = 0.0;   // Euclidean norm of the gradient on the parameter scale
  double tau = 0.0;    // shift of the average information matrix
  double alpha = 1.0;  // step factor (EM: mean deviation of the expansion matrices from I)
  double pnorm = 0.0;  // relative norm of the last accepted parameter change
  double slope = 0.0;  // directional derivative of -log L along the Newton step
  double tau0 = 0.0;   // not used
  std::string myjacob = "newjacob";  // mode of the Jacobian: "newjacob" or "spsjacob"
};

inline AiremlTerms aireml_terms;

}  // namespace zl
