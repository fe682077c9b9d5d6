#include "io/freeread.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zl::io {

bool parse_int(std::string_view tok, std::int64_t& v) {
  if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
  if (tok.empty()) return false;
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
  // from_chars knows neither the D exponent nor a sign after '+'.
  char buf[128];
  std::size_t n = 0;
  bool fixed = false;
  for (char c : tok) {
    if (c == 'd' || c == 'D') {
      c = 'e';
      fixed = true;
    }
    buf[n++] = c;
  }
  const char* b = fixed ? buf : tok.data();
  const char* e = fixed ? buf + n : tok.data() + tok.size();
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

}  // namespace zl::io
