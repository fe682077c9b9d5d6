#include "mmm/buildmmm.h"

#include <algorithm>

#include "state/numbers.h"

namespace zl {

void dpositions() {
  numbers.meff = 0;
  for (int q = 1; q <= numbers.nq; ++q) numbers.meff = std::max(numbers.meff, numbers.neff(q));
}

}  // namespace zl
