// A set of integer codes collected one value at a time, handed out at the
// end as an ascending list without repeats.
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

}  // namespace zl
