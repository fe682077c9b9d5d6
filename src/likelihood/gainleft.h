// What a search whose gains shrink at a linear rate still has to gain.
#pragma once

#include <cmath>
#include <limits>

namespace zl {

// The share of its size below which log L (or -2 log L) does not tell two
// points apart: the rounding of the sums and log determinants it is
// formed of, which varies with the BLAS kernel in the last digits.
inline constexpr double kGainResolution = 1e-11;

// gain_left: from the gain of the last iterate (or round, or restart) and
// of the one before it, what is left to gain where the gains go on
// shrinking at their last rate r = last / before: last / (1 - r), the sum
// of the geometric series from the last gain on.  A small gain says
// nothing by itself where the gains shrink slowly (EM near a bound gains
// 1e-7 a round with 0.3 still to go).  Returns:
//  - last (at least 0) where it is no more than resolution (the rounding
//    of log L: nothing that can be told is left) or where no gain before
//    it is known (before not above 0);
//  - +infinity where the gains do not shrink (last >= before): no bound.
// Both gains are of one measure (log L, or -2 log L).
inline double gain_left(double last, double before, double resolution) {
  if (!(last > resolution)) return last > 0.0 ? last : 0.0;
  if (!(before > 0.0)) return last;
  if (!(last < before)) return std::numeric_limits<double>::infinity();
  return last / (1.0 - last / before);
}

}  // namespace zl
