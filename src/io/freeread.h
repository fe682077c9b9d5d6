// Free-format input: numbers and names read from lines with blanks, tabs or
// commas between them.
//
// The parsers are strict: a token that is not wholly a number is a failure
// the caller reports, never a silent zero.  They use std::from_chars and
// allocate nothing, because the data reader runs them millions of times.
#pragma once

#include <cstdint>
#include <string_view>

namespace zl::io {

inline bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r'; }

// Walks the items of one line.  next() returns false when no item is left.
class FreeItems {
 public:
  explicit FreeItems(std::string_view line) : s_(line) {}
  bool next(std::string_view& item) {
    while (p_ < s_.size() && is_separator(s_[p_])) ++p_;
    if (p_ >= s_.size()) return false;
    std::size_t b = p_;
    while (p_ < s_.size() && !is_separator(s_[p_])) ++p_;
    item = s_.substr(b, p_ - b);
    return true;
  }
  // Column (from 1) where the last item returned ends.
  std::size_t position() const { return p_; }
  std::string_view rest() const { return s_.substr(p_); }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

// The largest magnitude of a value taken from a file of results or of
// matrix elements (an element of an average information matrix or of a
// general inverse): no analysis reaches it in any unit, and the products
// of a few such values that the readers' algebra forms stay finite.
constexpr double kLargestValue = 1e100;

// parse_int: whole token as a signed integer (an optional '+' allowed).
bool parse_int(std::string_view tok, std::int64_t& v);
bool parse_int(std::string_view tok, int& v);
// parse_real: whole token as a finite real; accepts '+', a leading or
// trailing point, and D or d as the exponent letter ("nan", "inf" and
// numbers beyond the range of a double are failures).
bool parse_real(std::string_view tok, double& v);

// Reads the first item of s as an integer / real; false when s holds no
// item or the item is not a number.
bool read_int(std::string_view s, int& v);
bool read_int(std::string_view s, std::int64_t& v);
bool read_real(std::string_view s, double& v);
// read_element: the first three items of s as a column, a row and a value
// (a line of matrix elements), with parse_int and parse_real's rules:
// false when s holds fewer than three items or one of them is not such a
// number.  Items after the third are not looked at.
bool read_element(std::string_view s, std::int64_t& col, std::int64_t& row, double& x);

}  // namespace zl::io
