// CPU time and clock counts of the run.
#pragma once

#include <array>
#include <cstdint>

namespace zl {

struct Times {
  double prev = 0.0;             // CPU seconds at the last timing call
  std::int64_t rate = 1000;      // clock ticks per second
  std::int64_t iprev = 0;        // clock count at the last timing call
  std::int64_t itstrt = 0;       // clock count at the start of the run
  std::array<double, 2> tt0{};   // CPU seconds and clock count at the start (per iterate later)
  std::array<double, 2> tt00{};  // start of the run; run totals after the normal end
};

inline Times times;

// The version date printed in every output-file header.
constexpr int kVersionYear = 2013, kVersionMonth = 11, kVersionDay = 19;

}  // namespace zl
