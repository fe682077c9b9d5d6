// What the readers of part-results files (iterative summation and
// pooling) share: the matrix header line and the range of the values
// they take from the parts.
#pragma once

#include <string>
#include <string_view>

namespace zl {

// The largest magnitude of an estimate or a weight taken from a part: no
// analysis gives such a value in any unit, and squares and products of up
// to three such values, which the combination forms, stay finite.
constexpr double kPartValueMax = 1e100;

// part_value_ok: v is finite and within kPartValueMax in magnitude.
bool part_value_ok(double v);

// part_value_range: the words a message gives for the range, "the limit
// is +-1e+100".
std::string part_value_range();

// A matrix header of a part-results file: the matrix number, its order of
// fit and its name.
struct BlockHeader {
  int k = 0;
  int kfit = 0;
  std::string name;
};

// read_block_header: the header in s.  As written, it is a fixed layout:
// k in columns 1-4, kfit in 5-8 and the name in 13-32 (trailing blanks
// cut); with blank_zero a blank number field reads as 0.  A line that
// holds a tab (an edited file) is read as items instead: k, kfit and the
// name, the tabs taken as blanks.  False when a number cannot be read.
bool read_block_header(std::string_view s, bool blank_zero, BlockHeader& h);

}  // namespace zl
