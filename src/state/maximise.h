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

inline Maximise maximise;

}  // namespace zl
