#include "inversion/invfile.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "data/datareader.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/options.h"

namespace zl::inverse_only_detail {

namespace {

constexpr std::int64_t kMaxIndex = 2147483647;

// read_error: the record after the k read so far in this pass cannot be read.
[[noreturn]] void read_error(const std::string& name, std::int64_t k) {
  errl_set(1, fmt::free("ERROR - Reading from file: " + fmt::quoted(name)));
  errl_set(2, fmt::free("        no. of records read so far =", k));
  write_errlines(1, 2, true);
  throw Stop{1, ""};  // not reached
}

// next_line: the next line that holds an item; false at the end of the file.
bool next_line(const std::string& name, std::int64_t k, io::FreeItems& items) {
  std::string_view line;
  for (;;) {
    LineRead r = next_input_line(kMatIn, line);
    if (r == LineRead::Eof) return false;
    if (r == LineRead::Error) read_error(name, k);
    items = io::FreeItems(line);
    io::FreeItems probe = items;
    std::string_view tok;
    if (probe.next(tok)) return true;
  }
}

bool read_index(io::FreeItems& items, std::int64_t& v) {
  std::string_view tok;
  return items.next(tok) && io::parse_int(tok, v) && v >= 1 && v <= kMaxIndex;
}

// parse_record: row, column and, with want_value, the value of one record.
bool parse_record(io::FreeItems& items, bool want_value, MatrixRecord& rec) {
  if (!read_index(items, rec.row) || !read_index(items, rec.col)) return false;
  if (!want_value) return true;
  std::string_view tok;
  return items.next(tok) && io::parse_real(tok, rec.value);
}

}  // namespace

MatrixFile open_matrix_file(const std::string& name) {
  if (!open_input(kMatIn, name)) {
    errl_set(1, fmt::free("INVERSE - Failed to open input file: " + fmt::quoted(name)));
    write_errlines(1, 1, true);
  }
  MatrixFile mf;
  mf.name = name;
  return mf;
}

void MatrixFile::first_pass() {
  // set up
  nrec = mrow = mcol = 0;
  named.assign(1, 0);
  io::FreeItems items("");
  MatrixRecord rec;
  auto mark = [this](std::int64_t i) {
    if (i > kNamedRows) return;
    if (i >= static_cast<std::int64_t>(named.size())) named.resize(static_cast<std::size_t>(i) + 1, 0);
    named[static_cast<std::size_t>(i)] = 1;
  };
  // compute
  while (next_line(name, nrec, items)) {
    if (!parse_record(items, false, rec)) read_error(name, nrec);
    ++nrec;
    if (options.verbose && nrec % 50000 == 0) io::screen(fmt::free("Reading matrix: at element", nrec));
    mrow = std::max(mrow, rec.row);
    mcol = std::max(mcol, rec.col);
    mark(rec.row);
    mark(rec.col);
  }
  nrow = std::max(mrow, mcol);
}

std::int64_t MatrixFile::first_empty_row() const {
  for (std::int64_t i = 1; i <= std::min(nrow, kNamedRows); ++i)
    if (i >= static_cast<std::int64_t>(named.size()) || named[static_cast<std::size_t>(i)] == 0) return i;
  return 0;
}

std::int64_t first_empty_row(std::int64_t n, const std::int32_t* row, const std::int32_t* col, std::size_t count) {
  // compute: an order within twice the count, marks by row
  if (n <= 0) return 0;
  if (n <= 2 * static_cast<std::int64_t>(count)) {
    std::vector<char> seen(static_cast<std::size_t>(n) + 1, 0);
    for (std::size_t k = 0; k < count; ++k) {
      seen[static_cast<std::size_t>(row[k])] = 1;
      seen[static_cast<std::size_t>(col[k])] = 1;
    }
    for (std::int64_t i = 1; i <= n; ++i)
      if (seen[static_cast<std::size_t>(i)] == 0) return i;
    return 0;
  }
  // compute: an order beyond, the rows named sorted, the first gap (there
  // is one: they are fewer than the rows)
  std::vector<std::int32_t> rows;
  rows.reserve(2 * count);
  rows.insert(rows.end(), row, row + count);
  rows.insert(rows.end(), col, col + count);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::int64_t want = 1;
  for (std::int32_t r : rows) {
    if (r != want) break;
    ++want;
  }
  return want;
}

void MatrixFile::rewind() {
  if (!rewind_input(kMatIn)) read_error(name, 0);
}

void MatrixFile::next(std::int64_t k, bool want_value, MatrixRecord& rec) {
  io::FreeItems items("");
  // A file cut short since the first pass cannot be read either.
  if (!next_line(name, k, items) || !parse_record(items, want_value, rec)) read_error(name, k);
}

void MatrixFile::close() { close_input(kMatIn); }

void open_output(const std::string& ff) {
  io::open_unit(kMatOut, ff, io::Mode::Write);
}

void write_element(std::int64_t i, std::int64_t j, double v) {
  // two integers of at most 20 characters and a shortest double of at
  // most 24, each after one blank
  char buf[80];
  char* p = buf;
  buf[0] = ' ';
  p = std::to_chars(buf + 1, buf + 22, i).ptr;
  *p = ' ';
  p = std::to_chars(p + 1, p + 22, j).ptr;
  *p = ' ';
  p = std::to_chars(p + 1, p + 32, v).ptr;
  io::write_line(kMatOut, std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

std::int64_t write_half(const double* a, std::int64_t n, bool report_zero) {
  std::int64_t count = 0, nzdiag = 0;
  const double* ai = a;  // element (i, i) of row i
  for (std::int64_t i = 1; i <= n; ++i) {
    for (std::int64_t j = i; j <= n; ++j) {
      double v = ai[j - i];
      if (v != 0.0) {
        write_element(i, j, v);
        ++count;
      } else if (j == i && report_zero) {
        ++nzdiag;
        io::screen(fmt::free(" zero diagonal - row", nzdiag, i, v));
      }
    }
    ai += n - i + 1;
  }
  return count;
}

}  // namespace zl::inverse_only_detail
