// Helpers the solution and residual writers share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zl {

// The solution of equation e (ordinary numbering) for output: its row r of
// the ordered system (orders.ieqnew, 0 when it is not in the system), the
// solution solsave(r) (0 for row 0), the prediction error variance
// solerrs(r) (0 for row 0 or without solserrors) and the standard error
// shown: the root of a positive variance, the variance itself otherwise.
struct EqnSolution {
  std::int64_t row = 0;
  double u = 0.0;
  double v = 0.0;
  double se = 0.0;
};
EqnSolution eqn_solution(std::int64_t e);

// nearest_int: the nearest integer, halves away from zero.
std::int64_t nearest_int(double x);

// curve_file_name: "Curve_" + covariable i of trait q, "_" + the trait
// name when there are several traits, ".dat"; built in full.
std::string curve_file_name(int i, int q);

// sscp_lines: the SS/CP section of "SumEstimates.out" for the nq x nq
// matrix s (row-major; row t holds S(t, 1..t)).
std::vector<std::string> sscp_lines(const std::vector<double>& s, int nq);
// ss_screen_lines: the screen lines "SS residuals" with the diagonal of s.
std::vector<std::string> ss_screen_lines(const std::vector<double>& s, int nq);

}  // namespace zl
