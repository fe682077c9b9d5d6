// by_width: the width of a block of columns fixed at compile time where it
// is small, so that the loops of a kernel over the block's few columns
// unroll.  A block of a long set (a span of a large pedigree, level-major)
// holds only a few columns in its room, and a loop of a width known at
// run time then costs more in its set-up than in its sums, once per row.
// f is called once, with std::integral_constant<int, NB>: NB = nb for nb
// in 1..8, NB = 0 (the width known at run time alone) otherwise.  A kernel
// written for both takes the same operations in the same order on each
// column whatever NB, so its results do not depend on it.
#pragma once

#include <type_traits>

namespace zl {

template <class F>
void by_width(int nb, F&& f) {
  switch (nb) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 4: return f(std::integral_constant<int, 4>{});
    case 5: return f(std::integral_constant<int, 5>{});
    case 6: return f(std::integral_constant<int, 6>{});
    case 7: return f(std::integral_constant<int, 7>{});
    case 8: return f(std::integral_constant<int, 8>{});
    default: return f(std::integral_constant<int, 0>{});
  }
}

}  // namespace zl
