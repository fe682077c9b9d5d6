// Mapping of the model onto the data file columns.
#pragma once

#include <cstdint>

namespace zl {

void model2mudmap();

// levels_allowed: the number of levels the DATA block allows an effect,
// the number given its column: kind 3 control variable i and kind 5
// distinct random effect i, each pooled over traits (the largest number
// given to its columns); kind 4 fixed effect i of trait q (an interaction
// the product of the numbers of its two columns), 6 extra effect i of
// trait q, 8 the time variable of trait q.  0 when none is given.  Both
// first passes hold every effect to it.  Read after model2mudmap.
std::int64_t levels_allowed(int kind, int i, int q);

}  // namespace zl
