// Files of the matrix inversion run: the matrix file of (row, column,
// value) records, read in passes, and the output of inverse elements.
#pragma once

#include <cstdint>
#include <string>

#include "io/units.h"

namespace zl::inverse_only_detail {

constexpr int kMatIn = io::kMatrixIn;     // the matrix file
constexpr int kMatOut = io::kInverseOut;  // the ".inv" and ".new" files

// One record of the matrix file.
struct MatrixRecord {
  std::int64_t row = 0;
  std::int64_t col = 0;
  double value = 0.0;
};

// The open matrix file with the counts of its first pass.
struct MatrixFile {
  std::string name;       // trimmed file name
  std::int64_t nrec = 0;  // records (blank lines are not records)
  std::int64_t mrow = 0;  // largest row number
  std::int64_t mcol = 0;  // largest column number
  std::int64_t nrow = 0;  // the order, max(mrow, mcol)

  // first_pass: reads row and column of every record to the end of the
  // file and sets the counts (anything after the column is not read).
  void first_pass();
  // rewind: positions the file at its first line for another pass.
  void rewind();
  // next: reads record k+1 of a pass (k records read before it in the
  // pass); with want_value its value as well.
  void next(std::int64_t k, bool want_value, MatrixRecord& rec);
  void close();
};

// open_matrix_file: opens the named file on kMatIn; a file that cannot be
// opened stops the run with "INVERSE - Failed to open input file: ".
// Reading: a record whose row or column is not an integer from 1 to
// 2147483647, or whose value (when asked for) is not a number, stops the
// run with "ERROR - Reading from file: " and the count of records read so
// far in the pass.
MatrixFile open_matrix_file(const std::string& name);

// open_output: opens ff for writing on kMatOut, replacing an existing
// file; a file that cannot be created stops the run with a message that
// names it.
void open_output(const std::string& ff);

// write_element: one output line on kMatOut: row, column and the value in
// full double precision (the shortest form that reads back exactly).
void write_element(std::int64_t i, std::int64_t j, double v);

// write_half: the non-zero elements of the half-stored a of order n on
// kMatOut, row by row (row <= column); returns their number.  With
// report_zero a zero diagonal element is shown on the screen with a
// running count instead.
std::int64_t write_half(const double* a, std::int64_t n, bool report_zero);

}  // namespace zl::inverse_only_detail
