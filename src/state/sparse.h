// Factor storage of the augmented mixed model matrix.
#pragma once


namespace zl {

struct Sparse {
  double denseprop = 0.0;
  int mmdense = 0;
};

inline Sparse sparse;

}  // namespace zl
