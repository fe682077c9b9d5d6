// A sampling variance formed as a sum of terms: the delta-method variance
// of a ratio or a correlation, the variance of a covariance function's
// value or of a linear function of the components.
#pragma once

#include <cfloat>
#include <cmath>

namespace zl {

// VarianceSum: adds the terms of a sampling variance and keeps the sum of
// their magnitudes, which bounds the rounding the sum carries.
//
// Where the quantity is fixed by construction (the correlation of an
// effect with a single basis function between two of its values is 1) the
// terms cancel, and what is left is a rounding residue of either sign that
// differs from one BLAS kernel to the next: a tiny error on one processor,
// a negative variance ("fail") on another.  value() calls a sum within
// rounding of 0 relative to its terms 0, so that the error is 0 on every
// processor; a sum below that stays negative, a failed approximation.
//
// The bound, 100 units of rounding of the terms' magnitudes, covers the
// rounding of a few tens of products of rounded factors and of inputs
// formed the same way; a true variance that small cannot be told from the
// rounding of its terms, and its root is below 2e-7 of the root of their
// size.
class VarianceSum {
 public:
  VarianceSum& add(double term) {
    sum_ += term;
    size_ += std::fabs(term);
    return *this;
  }
  // a part formed the same way (a variance or covariance of its own):
  // its terms count as terms of this sum
  VarianceSum& add(const VarianceSum& part, double factor = 1.0) {
    sum_ += factor * part.sum_;
    size_ += std::fabs(factor) * part.size_;
    return *this;
  }
  // the sum as added, for a covariance (no sign to settle)
  double raw() const { return sum_; }
  // the sum, 0 within rounding of 0
  double value() const { return std::fabs(sum_) <= kRounding * size_ ? 0.0 : sum_; }
  // every term was exactly 0: nothing the quantity depends on varies
  bool no_terms() const { return size_ == 0.0; }

 private:
  static constexpr double kRounding = 100.0 * DBL_EPSILON;
  double sum_ = 0.0, size_ = 0.0;
};

}  // namespace zl
