// Files of the matrix inversion run: the matrix file of (row, column,
// value) records, read in passes, and the output of inverse elements.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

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

// Rows up to this number are marked by the first pass when a record names
// them: the largest order of the dense store.
constexpr std::int64_t kNamedRows = 40000;

// The open matrix file with the counts of its first pass.
struct MatrixFile {
  std::string name;       // trimmed file name
  std::int64_t nrec = 0;  // records (blank lines are not records)
  std::int64_t mrow = 0;  // largest row number
  std::int64_t mcol = 0;  // largest column number
  std::int64_t nrow = 0;  // the order, max(mrow, mcol)
  // named[i] != 0: a record names row i, as its row or its column (rows
  // 1..min(nrow, kNamedRows))
  std::vector<char> named;

  // first_pass: reads row and column of every record to the end of the
  // file and sets the counts and marks (anything after the column is not
  // read).
  void first_pass();
  // first_empty_row: the smallest row of 1..nrow that no record names, 0
  // when every row is named; for nrow <= kNamedRows (the marks of the
  // first pass).
  std::int64_t first_empty_row() const;
  // rewind: positions the file at its first line for another pass.
  void rewind();
  // next: reads record k+1 of a pass (k records read before it in the
  // pass); with want_value its value as well.
  void next(std::int64_t k, bool want_value, MatrixRecord& rec);
  void close();
};

// first_empty_row: the smallest row of 1..n that none of the count
// elements (row[k], col[k]) names, 0 when every row is named.  Time and
// memory are of the count's size, not the order's: an order above twice
// the count leaves a row empty for certain, and the rows named are then
// sorted to find the first gap.
std::int64_t first_empty_row(std::int64_t n, const std::int32_t* row, const std::int32_t* col, std::size_t count);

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
