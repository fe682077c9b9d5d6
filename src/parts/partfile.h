// What the readers of part-results files (iterative summation and
// pooling) share: the matrix header line and the range of the values
// they take from the parts.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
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

// The two triangles of a matrix of a part-results file.  Its writer puts
// both from one value, in the shortest text that reads back to it, so
// they read back equal; a file made by other means and written to ten or
// more significant digits may differ in the last of them.  Values farther
// apart than this, relative to the element's scale (the larger of the two
// and the geometric mean of its row's and column's variances), are two
// elements, of which no reader may choose one.
constexpr double kPartSymmetryTol = 1e-9;

// An element whose two triangles differ: row i, column j (i < j), the
// value above the diagonal and the one below it.
struct Asymmetry {
  int i = 0;
  int j = 0;
  double upper = 0.0;
  double lower = 0.0;
};

// part_matrix_symmetric: checks the n x n matrix whose element (i, j),
// 1-based, is at(i, j) (values within kPartValueMax), row by row from the
// first; returns the first element beyond kPartSymmetryTol, none when the
// matrix is symmetric.  The elements within it are set to the mean of
// their two values in both triangles, so that every reader takes the same
// matrix.
template <class At>
std::optional<Asymmetry> part_matrix_symmetric(int n, At at);

// asymmetry_words: the message words for a, "row 1 column 2 holds 0.4,
// row 2 column 1 holds 0.9".
std::string asymmetry_words(const Asymmetry& a);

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

template <class At>
std::optional<Asymmetry> part_matrix_symmetric(int n, At at) {
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) {
      double& u = at(i, j);
      double& l = at(j, i);
      const double scale = std::max({std::fabs(u), std::fabs(l), std::sqrt(std::fabs(at(i, i) * at(j, j)))});
      if (!(std::fabs(u - l) <= kPartSymmetryTol * scale)) return Asymmetry{i, j, u, l};
      if (u != l) u = l = 0.5 * (u + l);
    }
  return std::nullopt;
}

}  // namespace zl
