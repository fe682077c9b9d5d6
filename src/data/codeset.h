// Sets of integer codes collected one value at a time, handed out at the
// end as an ascending list without repeats: CodeSet for codes of any
// value, RunningCodes for the running numbers of a pre-processed file.
//
// Codes met in ascending order (the usual case for sorted data) are
// appended; a code that comes out of order is looked up by bisection and,
// when new, kept aside in a hash set until the list is finished.  So every
// value costs O(log n) at most, whatever the order of arrival, and the list
// comes out the same as an insertion into a sorted list would give.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "state/arrays.h"

namespace zl {

class CodeSet {
 public:
  // insert: adds code c; true when it was not held before.
  bool insert(std::int32_t c) {
    if (sorted_.empty() || c > sorted_.back()) {
      sorted_.push_back(c);
      return true;
    }
    if (c == sorted_.back() || std::binary_search(sorted_.begin(), sorted_.end(), c)) return false;
    // Every code kept aside is below the largest appended code, so a code
    // above it can never be in this set.
    return pending_.insert(c).second;
  }

  // Number of distinct codes held.
  std::int64_t size() const { return static_cast<std::int64_t>(sorted_.size() + pending_.size()); }

  // finish: the codes in ascending order as out(1..size()); the set is
  // left empty.
  void finish(Arr1<std::int32_t>& out, const char* name) {
    if (!pending_.empty()) {
      std::vector<std::int32_t> late(pending_.begin(), pending_.end());
      std::sort(late.begin(), late.end());
      std::size_t mid = sorted_.size();
      sorted_.insert(sorted_.end(), late.begin(), late.end());
      std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(mid), sorted_.end());
    }
    out.alloc(name, 1, static_cast<std::int64_t>(sorted_.size()));
    std::copy(sorted_.begin(), sorted_.end(), out.data());
    std::vector<std::int32_t>().swap(sorted_);
    std::unordered_set<std::int32_t>().swap(pending_);
  }

 private:
  std::vector<std::int32_t> sorted_;
  std::unordered_set<std::int32_t> pending_;
};

// RunningCodes: codes that are running numbers from a first number
// (1, or the start of a range of codes kept) met in any order.  A mark per
// number tells a code met before at once, so nothing is searched or
// sorted; the caller bounds the codes (a code k takes k marks) and keeps
// them at the first number or above.  When no number from the first to
// the largest is missing, the list handed out, first..largest, is the
// list of the codes met.
class RunningCodes {
 public:
  explicit RunningCodes(std::int32_t first = 1) : first_(first) {}

  // insert: adds code c (the first number or above); true when it was not
  // held before.
  bool insert(std::int32_t c) {
    const auto k = static_cast<std::size_t>(c);
    if (k >= seen_.size()) seen_.resize(std::max(k + 1, 2 * seen_.size()), 0);
    if (seen_[k]) return false;
    seen_[k] = 1;
    ++n_;
    largest_ = std::max(largest_, c);
    return true;
  }

  // Number of distinct codes held, the first number and the largest code
  // held (0 for none).
  std::int64_t size() const { return n_; }
  std::int32_t first() const { return first_; }
  std::int32_t largest() const { return largest_; }
  // levels_up_to: the levels that code c stands for with the numbers of
  // the list below it (c - first + 1); levels: those of the largest code.
  std::int64_t levels_up_to(std::int32_t c) const { return static_cast<std::int64_t>(c) - first_ + 1; }
  std::int64_t levels() const { return largest_ >= first_ ? levels_up_to(largest_) : 0; }

  // first_missing: the smallest number from the first to the largest code
  // that was not met; 0 when none is missing.
  std::int32_t first_missing() const {
    for (std::int32_t k = first_; k < largest_; ++k)
      if (!seen_[static_cast<std::size_t>(k)]) return k;
    return 0;
  }

  // finish: the numbers first..largest() as out(1..levels()); the set is
  // left empty.
  void finish(Arr1<std::int32_t>& out, const char* name) {
    const std::int64_t n = levels();
    out.alloc(name, 1, n);
    for (std::int64_t k = 1; k <= n; ++k) out(k) = static_cast<std::int32_t>(first_ + k - 1);
    std::vector<char>().swap(seen_);
    n_ = 0;
    largest_ = 0;
  }

 private:
  std::vector<char> seen_;
  std::int64_t n_ = 0;
  std::int32_t first_ = 1;
  std::int32_t largest_ = 0;
};

}  // namespace zl
