// Terms of the current AI-REML iterate, printed in every iterate line.
#pragma once

#include <string>

namespace zl {

struct AiremlTerms {
  double prox = 0.0;    // 0.5 x slope of the Newton step
  double norm = 0.0;    // norm of the gradient
  double tau = 0.0;     // shift of the AI matrix
  double alpha = 1.0;   // step factor
  double pnorm = 0.0;   // relative norm of the parameter change
  double slope = 0.0;   // slope of the Newton step
  std::string myjacob;  // "newjacob" or "spsjacob": the Jacobian in use
};

inline AiremlTerms aireml_terms;

}  // namespace zl
