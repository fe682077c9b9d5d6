// The readers of the numbers in option words (run/optword.h): a field is
// read in full and checked against its range, or the run stops naming the
// option, the text and the range.  A value read in part, or one that is no
// number at all, would run an analysis the user did not ask for.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "io/freeread.h"
#include "run/optword.h"

namespace zl::runoptions_detail {

namespace {

// A bound as a user writes it: 0, 1, 10, 2147483647; 1e-06 for a fraction.
std::string bound_text(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return fmt::free_item(v);
}

// The text of a field, without the blanks around it.
std::string field_text(const Word& wd, int i, int j) { return std::string(fmt::strip(wd.cols(i, j))); }

// A token that holds a number the type cannot take: digits beyond the
// 64-bit integers, or a real beyond the doubles (1e400).  Such a value is
// out of range, not unreadable.
bool beyond_whole(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
bool beyond_real(const std::string& t) {
  bool digit = false;
  std::string s = t;
  for (char& c : s) {
    digit = digit || std::isdigit(static_cast<unsigned char>(c));
    if (c == 'd' || c == 'D') c = 'e';
  }
  if (!digit) return false;  // "inf", "nan": words, not numbers
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isinf(x);
}

[[noreturn]] void stop_on_field(const Word& wd, const std::string& text, const char* fault, const std::string& expected) {
  errl_set(1, fmt::free("***** ERROR in run option \"" + wd.name + "\" : value \"" + text + "\" " + fault));
  errl_set(2, fmt::free("Option : \"" + wd.trimmed() + "\""));
  errl_set(3, fmt::free("... expected " + expected));
  int n = 3;
  if (!wd.source.empty()) errl_set(++n, fmt::free("... read from " + wd.source));
  write_errlines(1, n, true);
  throw Stop{1, ""};
}

}  // namespace

std::string range_text(const CountRange& r) {
  return std::string(r.what) + ", a whole number from " + std::to_string(r.lo) + " to " + std::to_string(r.hi);
}

std::string range_text(const RealRange& r) {
  std::string s = std::string(r.what) + ", a number ";
  if (!r.open_lo) return s + "from " + bound_text(r.lo) + " to " + bound_text(r.hi);
  s += "above " + bound_text(r.lo);
  if (r.hi < std::numeric_limits<double>::max()) s += " and at most " + bound_text(r.hi);
  return s;
}

void bad_value(const Word& wd, const std::string& text, const std::string& expected) {
  stop_on_field(wd, text, "cannot be read", expected);
}

void bad_range(const Word& wd, const std::string& text, const std::string& expected) {
  stop_on_field(wd, text, "out of range", expected);
}

bool count_field(const Word& wd, int i, int j, const CountRange& r, std::int64_t& v) {
  // check inputs: a blank field gives no value
  const std::string t = field_text(wd, i, j);
  if (t.empty()) return false;
  // compute: the whole text is one whole number within the range
  std::int64_t n = 0;
  if (!io::parse_int(t, n)) {
    if (beyond_whole(t)) bad_range(wd, t, range_text(r));
    bad_value(wd, t, range_text(r));
  }
  if (n < r.lo || n > r.hi) bad_range(wd, t, range_text(r));
  v = n;
  return true;
}

bool count_field(const Word& wd, int i, int j, const CountRange& r, int& v) {
  // the ranges of 4-byte fields lie within their type
  const CountRange within{r.what, std::max<std::int64_t>(r.lo, std::numeric_limits<int>::min()),
                          std::min<std::int64_t>(r.hi, std::numeric_limits<int>::max())};
  std::int64_t n = 0;
  if (!count_field(wd, i, j, within, n)) return false;
  v = static_cast<int>(n);
  return true;
}

bool real_field(const Word& wd, int i, int j, const RealRange& r, double& v) {
  const std::string t = field_text(wd, i, j);
  if (t.empty()) return false;
  double x = 0.0;
  // parse_real refuses nan, inf and values beyond the doubles; a value
  // below the smallest double reads as 0 and meets the range as 0
  if (!io::parse_real(t, x)) {
    if (beyond_real(t)) bad_range(wd, t, range_text(r));
    bad_value(wd, t, range_text(r));
  }
  if (x < r.lo || (r.open_lo && x == r.lo) || x > r.hi) bad_range(wd, t, range_text(r));
  v = x;
  return true;
}

}  // namespace zl::runoptions_detail
