#include "io/freeread.h"

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zl::io {

namespace {

// short_int: [b, e) as a whole number of 1 to 18 digits after an optional
// '-', the common token, read without from_chars (no 18 digits overflow
// 64 bits).  False for any other token, which from_chars then reads; v is
// set only on success.
inline bool short_int(const char* b, const char* e, std::int64_t& v) {
  const bool neg = b < e && *b == '-';
  b += neg;
  if (e - b < 1 || e - b > 18) return false;
  std::int64_t w = 0;
  for (; b < e; ++b) {
    const auto d = static_cast<unsigned char>(*b - '0');
    if (d > 9) return false;
    w = w * 10 + d;
  }
  v = neg ? -w : w;
  return true;
}

inline bool is_d(char c) { return (c | 0x20) == 'd'; }

}  // namespace

bool parse_int(std::string_view tok, std::int64_t& v) {
  if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
  if (tok.empty()) return false;
  if (short_int(tok.data(), tok.data() + tok.size(), v)) return true;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  return ec == std::errc() && p == tok.data() + tok.size();
}

bool parse_int(std::string_view tok, int& v) {
  std::int64_t w;
  if (!parse_int(tok, w) || w < INT_MIN || w > INT_MAX) return false;
  v = static_cast<int>(w);
  return true;
}

bool parse_real(std::string_view tok, double& v) {
  if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
  if (tok.empty() || tok.size() > 120) return false;
  const char* b = tok.data();
  const char* e = tok.data() + tok.size();
  // from_chars knows neither the D exponent nor a sign after '+'; only a
  // token with a D is copied, with an e in its place
  bool has_d = false;
  for (char c : tok) has_d |= is_d(c);
  char buf[128];
  if (has_d) {
    std::size_t n = 0;
    for (char c : tok) buf[n++] = is_d(c) ? 'e' : c;
    b = buf;
    e = buf + n;
  }
  if (*b == '-' && e - b > 1 && b[1] == '+') return false;
  auto [p, ec] = std::from_chars(b, e, v, std::chars_format::general);
  if (p != e) return false;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    double probe = std::strtod(std::string(b, e).c_str(), nullptr);
    if (std::isinf(probe)) return false;
    v = probe;
    return true;
  }
  // "nan" and "inf" are words to from_chars, never values of a user's file.
  return ec == std::errc() && std::isfinite(v);
}

// ---- the items of an element line, parsed as they are walked --------------------

namespace {

// next_item: p moved past the separators before the next item; false when
// the line ends first.
inline bool next_item(const char*& p, const char* end) {
  while (p < end && is_separator(*p)) ++p;
  return p < end;
}

// item_end: the end of the item that starts at b.
inline const char* item_end(const char* b, const char* end) {
  while (b < end && !is_separator(*b)) ++b;
  return b;
}

// leading_digits: the number of digits that start the 8 bytes w (read
// from the line on a little-endian machine) and, when there are any,
// their value.  The bytes are tested and the digits summed side by side in
// one word, so that a number costs no branch per digit.
inline int leading_digits(std::uint64_t w, std::uint64_t& value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  // a byte is a digit when w ^ '0' is below 10: its top bit marks the rest
  const std::uint64_t x = w ^ (kOnes * '0');
  const std::uint64_t other = (((x & (kOnes * 0x7F)) + kOnes * 0x76) | x) & (kOnes * 0x80);
  const int n = other ? std::countr_zero(other) / 8 : 8;
  if (n == 0) return 0;
  // the n digits at the top of the word, leading zeros below them
  std::uint64_t v = (x & (kOnes * 0x0F)) << (64 - 8 * n);
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
  v = (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
  value = v;
  return n;
}

// element_int: the next item from p as parse_int reads it, p left after
// it.  An item of 1 to 7 digits with 8 bytes of the line to look at is
// read by leading_digits straight from where it starts (the position of
// the next item then waits on no test of a sign); any other item is
// walked and read by parse_int.
inline bool element_int(const char*& p, const char* end, std::int64_t& v) {
  if (!next_item(p, end)) return false;
  if (std::endian::native == std::endian::little && end - p >= 8 && static_cast<unsigned char>(*p - '0') <= 9) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t m = 0;
    const int n = leading_digits(w, m);
    if (n <= 7 && is_separator(p[n])) {
      v = static_cast<std::int64_t>(m);
      p += n;
      return true;
    }
  }
  const char* b = p;
  p = item_end(p, end);
  return parse_int(std::string_view(b, static_cast<std::size_t>(p - b)), v);
}

// element_real: the next item from p as parse_real reads it, p left after
// it.  from_chars finds the end of a plain number itself; only an item it
// does not take whole up to a separator (a D exponent, a leading '+', a
// word, a number out of range) is walked and read by parse_real.
inline bool element_real(const char*& p, const char* end, double& v) {
  if (!next_item(p, end)) return false;
  const char* b = p;
  if (*b != '+' && !(*b == '-' && end - b > 1 && b[1] == '+')) {
    auto [q, ec] = std::from_chars(b, end, v, std::chars_format::general);
    if (ec == std::errc() && q - b <= 120 && (q == end || is_separator(*q)) && std::isfinite(v)) {
      p = q;
      return true;
    }
  }
  p = item_end(b, end);
  return parse_real(std::string_view(b, static_cast<std::size_t>(p - b)), v);
}

}  // namespace

bool read_int(std::string_view s, int& v) {
  FreeItems it(s);
  std::string_view tok;
  return it.next(tok) && parse_int(tok, v);
}

bool read_int(std::string_view s, std::int64_t& v) {
  FreeItems it(s);
  std::string_view tok;
  return it.next(tok) && parse_int(tok, v);
}

bool read_real(std::string_view s, double& v) {
  FreeItems it(s);
  std::string_view tok;
  return it.next(tok) && parse_real(tok, v);
}

bool read_element(std::string_view s, std::int64_t& col, std::int64_t& row, double& x) {
  const char* p = s.data();
  const char* const end = p + s.size();
  return element_int(p, end, col) && element_int(p, end, row) && element_real(p, end, x);
}

}  // namespace zl::io
