// Maximisation strategy: search type, iterate limits and convergence criteria.
#pragma once

#include "state/arrays.h"

namespace zl {

struct Maximise {
  int search_type = 6;  // 0 logL only, 1 AI-REML, 2 simplex, 3 Powell, 4 none, 5 (PX-)EM, 6 PX-EM then AI, 8-10 penalised
  int pxem_its = 3;
  int modify_chol = 2;
  bool aim_factor = false;
  double ff_aimfact = 1.0;
  double aiconv_like = 0.0005;
  double aiconv_norm = 0.0001;
  double emconv_like = 0.000001;
  int aireml_its = 0;
  int simplx_its = 0;
  double simplx_step = 0.2;
  double simplx_conv = 1e-7;
  int powell_its = 0;
  double powell_scale = 0.2;
  double powell_fdiff = 0.0001;
  double powell_conv = 0.5;
  int ncycle = 1;
  bool converged = false;  // the last search met its criterion
  bool fakeconv = false;   // every AI-REML step factor so far was at most 0.1
  // Rows the last three iterates (row 3 the newest); columns the change in
  // log L, the change of the parameter vector, the norm of the gradient and
  // the Newton decrement (or expected increase).
  Arr2<double> cchanges{"cchanges", 1, 3, 1, 4};
};

// The counts of iterates of the derivative-free searches where none is
// given: the simplex's, and Powell's as twice the parameters plus this.
// Their steps are shares of sizes from the data's variances of the rows
// (a random regression coefficient's through its basis function), which
// from starts far below them take more iterates than steps from the
// starting values did: the simplex 1,284 for 8 parameters of a random
// regression started at 0.001 of its values, Powell's search 39 for 16
// from a residual variance at 1e-7 of the raw variance, where 1,000 and
// the parameters plus 10 ended them 0.17 and 0.0155 below the maximum.
inline constexpr int kSimplexIterates = 2000;
inline constexpr int kPowellExtraIterates = 10;

inline Maximise maximise;

}  // namespace zl
