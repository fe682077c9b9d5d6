// Settings of the iterative solvers.
#pragma once


namespace zl {

struct SolveIts {
  bool diagsonly = false;
  bool gauss = false;
  double c_conver = 1e-8;
};

inline SolveIts solveits;

}  // namespace zl
