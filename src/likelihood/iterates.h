// Iterate reports of the iterative searches: the screen line and the line
// appended to "Iterates" for every accepted iterate, the old and new value
// of a parameter, and the developer files ("AIiterates", "EMrounds",
// "Estimates", with the developer switch -xj).
#pragma once

#include <array>
#include <string>

namespace zl {

// print_iterate: reports iterate iround with log L xlike (xlpre at its
// start), the gradient norm dnorm, the relative parameter change pnorm and
// prox; ti0 holds the CPU time and the clock count at the start of the
// iterate; skippx (PX rounds) goes to "EMrounds" only.  The label follows
// options.emalgorithm and options.pxem; alpha and tau come from
// aireml_terms, the evaluation count from likelihoods.ncall and the
// modification of the AI matrix from maximise.modify_chol.  Records the
// time in times.  The screen line is left out with options.terse.
void print_iterate(int iround, double xlike, double xlpre, double dnorm, double pnorm, double prox,
                   const std::array<double, 2>& ti0, bool skippx);

// print_estimates: with options.verbose, the line of parameter iparm with
// its old and new value (nothing when both are 0); it also goes to output
// unit iun when iun > 0.
void print_estimates(int iparm, int iun, double pold, double pnew);

// iterate_line: the line of "Iterates" ("AI", "EM" or "PX" in tag).
std::string iterate_line(const std::string& tag, int iround, double xlike, double dd, double dnorm, double pnorm,
                         double prox, double alpha, double cpu, double wall, int ncall, double tau, int modify_chol);

}  // namespace zl
