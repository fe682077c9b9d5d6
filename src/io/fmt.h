// Fixed-format and free-format text output.
//
// Output layouts are given as edit descriptors (I8, F12.4, E14.6, G, A, nX,
// tab to a column) and as free-format lines.  Every writer renders its
// numbers through these functions, so a layout means the same thing in every
// file.  A number that does not fit its field is shown as a field of
// asterisks.  No caller-supplied text is ever used as a format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace zl::fmt {

// Iw.m: integer right-justified in w columns, at least m digits.
std::string I(std::int64_t v, int w, int m = 0);
// Fw.d: fixed point with d decimals.
std::string F(double v, int w, int d);
// Ew.d (Ee): 0.ddddE+xx, with e exponent digits.  With the default two, a
// three-digit exponent is written in full (0.ddddE-307); when the field
// has no room for it, after the optional leading zero, one digit of the
// mantissa at a time gives way.
std::string E(double v, int w, int d, int e = 2);
// ESw.d: scientific, one non-zero digit before the point (three-digit
// exponents as in E).
std::string ES(double v, int w, int d, int e = 2);
// Gw.d: F when the magnitude suits d significant digits, E otherwise.
std::string G(double v, int w, int d, int e = 2);
// G_append: appends Gw.d (two exponent digits) to out, the same text as G
// without its allocations; for files of one line per record.
void G_append(std::string& out, double v, int w, int d);
// The one writer of the numbers of result files, which users read with
// blanks as separators and the program reads back: a field of w columns
// that keeps a blank between its value and the text before it, so that no
// value joins the one before it, whatever its sign, exponent or size.
// A value with room for the blank is written as its descriptor writes it,
// the same text; one that would fill the field gives up mantissa digits
// (decimals of F) one at a time, its form and leading zero kept, and only
// where one digit does not fit either its optional leading zero; a value
// too wide even so is w - 1 asterisks after the blank.  A count is never
// cut: one without room is written in full after the blank, the field
// widened (a count has no bound its field knows).  Fields of fewer than
// two columns are written as their descriptors write them.
enum class Real { F, E, ES, G };
// The field after a value: its first column always blank.
std::string real_field(Real form, double v, int w, int d);
std::string count_field(std::int64_t v, int w);
// The field appended to line: it needs its blank only where the line does
// not already end in one; at the start of a line or after a blank the
// value fills its field as the descriptor writes it (a count that does not
// fit widened).  For files of one line per record the G form goes without
// allocations when the value has room.
void put_real(std::string& line, Real form, double v, int w, int d);
void put_count(std::string& line, std::int64_t v, int w);

// Aw: text right-justified in w columns, or its first w characters.
std::string A(std::string_view s, int w);
// Lw: T or F right-justified.
std::string L(bool v, int w);
// nX: n blanks.
std::string X(int n);

// Text padded with blanks (or cut) to exactly n characters, left-justified:
// a fixed-length character field.
std::string pad(std::string_view s, std::size_t n);
// Text without trailing blanks.
std::string_view trim(std::string_view s);
// Text without leading and trailing blanks.
std::string_view strip(std::string_view s);
// trim, as a string of its own.
std::string trimmed(std::string_view s);
// Text in double quotes as it is: a name in a message.
std::string quoted(std::string_view s);
// Text without trailing blanks in double quotes: a fixed-length name field
// in a message.
std::string quoted_trimmed(std::string_view s);

// A report line: one blank and the label, then the value from column col
// on (over the label's end when that reaches col).
std::string label_line(int col, std::string_view label, std::string_view value);

// A line of text with "=" in column col and the value after it.
std::string equals_line(int col, std::string_view text, std::string_view value);

// Builds one output line with a current column, as a formatted write does:
// items are appended at the current column, tab(c) moves to column c
// (counting from 1) and later items overwrite what stands there.
class Line {
 public:
  Line() = default;
  explicit Line(std::string_view s) : s_(s), pos_(s.size()) {}
  Line& operator<<(std::string_view t);
  Line& operator<<(const std::string& t) { return *this << std::string_view(t); }
  Line& operator<<(const char* t) { return *this << std::string_view(t); }
  Line& tab(int col);
  Line& x(int n) { return *this << X(n); }
  // put_real and put_count at the current column: a blank kept between the
  // value and the text left of it.
  Line& real(Real form, double v, int w, int d);
  Line& count(std::int64_t v, int w);
  const std::string& str() const { return s_; }
  operator const std::string&() const { return s_; }

 private:
  // the next field starts after a blank or at the start of the line
  bool room_before() const { return pos_ == 0 || pos_ > s_.size() || s_[pos_ - 1] == ' '; }

  std::string s_;
  std::size_t pos_ = 0;
};

// Free-format item rendering: texts as they are, integers in as many
// digits as they need, reals in a compact general form (up to 10
// significant digits), flags as T or F.
std::string free_item(std::string_view s);
std::string free_item(const std::string& s);
std::string free_item(const char* s);
std::string free_item(char c);
std::string free_item(bool v);
std::string free_item(double v);
std::string free_item(std::int64_t v);
inline std::string free_item(int v) { return free_item(static_cast<std::int64_t>(v)); }
inline std::string free_item(long long v) { return free_item(static_cast<std::int64_t>(v)); }
inline std::string free_item(unsigned v) { return free_item(static_cast<std::int64_t>(v)); }
inline std::string free_item(float v) { return free_item(static_cast<double>(v)); }
// Any text already formatted by a descriptor goes in as it is.

// A free-format (list-directed) line: one leading blank, then the items
// with one blank between any two.  Texts meant to stand together are
// joined by the caller before they are handed in.
template <class T, class... Ts>
std::string free(const T& first, const Ts&... rest) {
  std::string s(" ");
  s += free_item(first);
  ((s += ' ', s += free_item(rest)), ...);
  return s;
}

}  // namespace zl::fmt
