// Random effects fitted as fixed.
#pragma once


namespace zl {

struct RandAsFix {
  bool ggmatrix = false;
};

inline RandAsFix randasfix;

}  // namespace zl
