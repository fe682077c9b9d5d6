// The message buffer: 125 lines of 120 characters, filled from line 1 by a
// reporting stage and handed to write_errlines.
#pragma once

#include <array>
#include <string>

namespace zl {

constexpr int kErrLines = 125;
constexpr int kErrWidth = 120;

struct ErrorLines {
  // errl[1..125]; element 0 is unused so that line numbers read as written.
  std::array<std::string, kErrLines + 1> errl;
};

inline ErrorLines errorlines;

}  // namespace zl
