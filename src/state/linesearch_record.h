// Constants of the backtracking line search of an AI-REML run.
#pragma once

namespace zl {

struct LineSearch {
  double stpmax = 0.0;   // largest Euclidean length of a step, set per search
  double uu = 0.5;       // a new step factor is at most uu times the last one
  double ll = 0.1;       // ... and at least ll times it
  double alpha = 1e-4;   // constant of the sufficient-decrease condition
  double steptl = 0.0;   // relative step tolerance, eps^(2/3)
};

inline LineSearch linesearch;

}  // namespace zl
