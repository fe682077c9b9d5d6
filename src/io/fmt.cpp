#include "io/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zl::fmt {

namespace {

std::string stars(int w) { return std::string(w > 0 ? static_cast<std::size_t>(w) : 0, '*'); }

// Right-justifies s in w columns; asterisks when it does not fit.
std::string fit(const std::string& s, int w) {
  if (w <= 0) return s;
  if (static_cast<int>(s.size()) > w) return stars(w);
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

std::string nonfinite(double v, int w) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else {
    s = v < 0 ? "-Inf" : "Inf";
    if (w >= 9) s = v < 0 ? "-Infinity" : "Infinity";
  }
  return fit(s, w);
}

// Rounds the exact decimal digit string of a non-negative number (as glibc
// prints it, digits and one point) at the position keep characters in;
// ties go away from zero, as a hand calculation would.
std::string round_digits(const std::string& exact, std::size_t keep) {
  std::string r = exact.substr(0, keep);
  if (keep >= exact.size()) return r;
  char next = exact[keep] == '.' ? (keep + 1 < exact.size() ? exact[keep + 1] : '0') : exact[keep];
  if (next < '5') return r;
  int i = static_cast<int>(r.size()) - 1;
  for (; i >= 0; --i) {
    if (r[static_cast<std::size_t>(i)] == '.') continue;
    if (r[static_cast<std::size_t>(i)] == '9') {
      r[static_cast<std::size_t>(i)] = '0';
    } else {
      ++r[static_cast<std::size_t>(i)];
      break;
    }
  }
  if (i < 0) r.insert(0, "1");
  return r;
}

// Fixed-point digits of |v| with d decimals, as "123.456" (no sign); with
// d = 0 the point still ends the number.
std::string fixed_digits(double a, int d) {
  char buf[1100];
  int n = std::snprintf(buf, sizeof buf, "%.*f", d + 30, a);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::string(600, '9');
  std::string exact(buf, static_cast<std::size_t>(n));
  std::size_t point = exact.find('.');
  return round_digits(exact, point + 1 + static_cast<std::size_t>(d));
}

// Mantissa digits and decimal exponent so that |v| = 0.d1d2..dd * 10^exp,
// rounded to d digits.  Zero gives exp 0.
void decimal_split(double a, int d, std::string& digits, int& exp10) {
  if (a == 0.0 || d <= 0) {
    digits.assign(static_cast<std::size_t>(d > 0 ? d : 0), '0');
    exp10 = 0;
    return;
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*e", d + 30, a);
  std::string s(buf);
  auto epos = s.find('e');
  int e = std::atoi(s.c_str() + epos + 1);
  std::string mant;
  for (char c : s.substr(0, epos))
    if (c != '.') mant += c;
  std::string r = round_digits(mant, static_cast<std::size_t>(d));
  if (r.size() > static_cast<std::size_t>(d)) {  // 9.99.. rounded up to 10.0..
    r.resize(static_cast<std::size_t>(d));
    ++e;
  }
  digits = r;
  exp10 = e + 1;
}

std::string exponent_part(int ex, int e, bool scientific_default) {
  // With the default two exponent digits, a three-digit exponent keeps its
  // letter and takes a column more: without the letter ("0.75-307") no
  // other program reads the number.  The callers make the room.
  int ax = std::abs(ex);
  char sign = ex < 0 ? '-' : '+';
  std::string num = std::to_string(ax);
  if (scientific_default && e == 2) {
    if (ax <= 99) return std::string("E") + sign + (ax < 10 ? "0" : "") + num;
    if (ax <= 999) return std::string("E") + sign + num;
    return "";  // cannot be shown
  }
  if (static_cast<int>(num.size()) > e) return "";
  return std::string("E") + sign + std::string(static_cast<std::size_t>(e) - num.size(), '0') + num;
}

}  // namespace

std::string I(std::int64_t v, int w, int m) {
  unsigned long long a = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string digits = std::to_string(a);
  if (m > 0 && static_cast<int>(digits.size()) < m) digits.insert(0, static_cast<std::size_t>(m) - digits.size(), '0');
  return fit(v < 0 ? "-" + digits : digits, w);
}

std::string F(double v, int w, int d) {
  if (!std::isfinite(v)) return nonfinite(v, w);
  bool neg = std::signbit(v) && v != 0.0;
  std::string s = fixed_digits(std::fabs(v), d);
  std::string full = (neg ? "-" : "") + s;
  if (static_cast<int>(full.size()) > w && s.size() > 1 && s[0] == '0' && s[1] == '.') {
    // The optional leading zero goes first when room is short.
    full = (neg ? "-" : "") + s.substr(1);
  }
  return fit(full, w);
}

std::string E(double v, int w, int d, int e) {
  if (!std::isfinite(v)) return nonfinite(v, w);
  bool neg = std::signbit(v) && v != 0.0;
  std::string digits;
  int ex;
  decimal_split(std::fabs(v), d, digits, ex);
  std::string ep = exponent_part(ex, e, true);
  if (ep.empty()) return stars(w);
  std::string body = "." + digits + ep;
  std::string full = (neg ? "-" : "") + ("0" + body);
  if (static_cast<int>(full.size()) > w) full = (neg ? "-" : "") + body;
  // the column of a three-digit exponent's letter comes from the mantissa
  if (static_cast<int>(full.size()) > w && ep.size() == 5 && e == 2 && d > 1) return E(v, w, d - 1, e);
  return fit(full, w);
}

std::string ES(double v, int w, int d, int e) {
  if (!std::isfinite(v)) return nonfinite(v, w);
  bool neg = std::signbit(v) && v != 0.0;
  std::string digits;
  int ex;
  decimal_split(std::fabs(v), d + 1, digits, ex);
  if (v == 0.0) ex = 1;
  std::string ep = exponent_part(ex - 1, e, true);
  if (ep.empty()) return stars(w);
  std::string full = (neg ? "-" : "") + digits.substr(0, 1) + "." + digits.substr(1) + ep;
  if (static_cast<int>(full.size()) > w && ep.size() == 5 && e == 2 && d > 0) return ES(v, w, d - 1, e);
  return fit(full, w);
}

namespace {

// The decimals of the fixed-point form Gw.d takes for the finite v; -1
// when it takes the exponent form.  Zero has d - 1.
int g_decimals(double v, int d) {
  double a = std::fabs(v);
  if (a == 0.0) return d > 0 ? d - 1 : 0;
  // Magnitude after rounding to d significant digits decides the form.
  if (a < 0.1 - 0.5 * std::pow(10.0, -d - 1) || a >= std::pow(10.0, d) - 0.5) return -1;
  std::string digits;
  int k;
  decimal_split(a, d, digits, k);
  if (k < 0 || k > d) return -1;
  return d - k;
}

}  // namespace

std::string G(double v, int w, int d, int e) {
  if (!std::isfinite(v)) return nonfinite(v, w);
  int n = e + 2;  // blanks that stand in for the exponent
  const int decimals = g_decimals(v, d);
  if (decimals < 0) return E(v, w, d, e);
  return F(v, w - n, decimals) + X(n);
}

void G_append(std::string& out, double v, int w, int d) {
  // check inputs: the cases the fast path does not cover go the long way
  const double a = std::fabs(v);
  if (!std::isfinite(v) || a == 0.0 || d < 1 || d > 15 || w < 1) {
    out += G(v, w, d);
    return;
  }

  // set up: d + 3 significant digits, correctly rounded; from them the
  // rounding to d digits is exact unless the three extra digits are "500"
  // (the value may then lie on either side of the half)
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, d + 2);
  if (res.ec != std::errc() || res.ptr == buf + sizeof buf) {
    out += G(v, w, d);
    return;
  }
  *res.ptr = '\0';  // to_chars does not terminate, and the exponent is read with atoi
  char dig[24];
  dig[0] = buf[0];
  for (int k = 1; k < d + 3; ++k) dig[k] = buf[k + 1];
  const char* ep = buf + d + 5;  // after the "e"
  int e10 = std::atoi(ep);
  if (dig[d] == '5' && dig[d + 1] == '0' && dig[d + 2] == '0') {
    out += G(v, w, d);
    return;
  }
  if (dig[d] >= '5') {
    int k = d - 1;
    for (; k >= 0; --k) {
      if (dig[k] == '9') {
        dig[k] = '0';
      } else {
        ++dig[k];
        break;
      }
    }
    if (k < 0) {  // 9.99.. rounded up to 10.0..
      dig[0] = '1';
      for (int j = 1; j < d; ++j) dig[j] = '0';
      ++e10;
    }
  }
  const int exp10 = e10 + 1;  // |v| = 0.d1 d2 .. dd x 10^exp10

  // compute: the form G would choose, rendered as it renders it
  const bool neg = std::signbit(v);
  char line[64];
  int n = 0;
  auto emit = [&](int width) {
    if (n > width) {
      out.append(static_cast<std::size_t>(width > 0 ? width : 0), '*');
    } else {
      out.append(static_cast<std::size_t>(width - n), ' ');
      out.append(line, static_cast<std::size_t>(n));
    }
  };
  bool e_form = a < 0.1 - 0.5 * std::pow(10.0, -d - 1) || a >= std::pow(10.0, d) - 0.5 || exp10 < 0 || exp10 > d;
  if (e_form) {
    if (exp10 < -99 || exp10 > 99 || d + 8 > static_cast<int>(sizeof line)) {
      out += E(v, w, d);
      return;
    }
    bool lead = d + 6 + (neg ? 1 : 0) <= w;  // "0" before the point when it fits
    if (neg) line[n++] = '-';
    if (lead) line[n++] = '0';
    line[n++] = '.';
    for (int k = 0; k < d; ++k) line[n++] = dig[k];
    line[n++] = 'E';
    line[n++] = exp10 < 0 ? '-' : '+';
    int ax = exp10 < 0 ? -exp10 : exp10;
    line[n++] = static_cast<char>('0' + ax / 10);
    line[n++] = static_cast<char>('0' + ax % 10);
    emit(w);
    return;
  }
  // fixed point with d - exp10 decimals in w - 4 columns, then four blanks
  const int fw = w - 4;
  if (neg) line[n++] = '-';
  if (exp10 == 0) {
    if (d + 2 + (neg ? 1 : 0) <= fw) line[n++] = '0';  // the optional leading zero
    line[n++] = '.';
    for (int k = 0; k < d; ++k) line[n++] = dig[k];
  } else {
    for (int k = 0; k < exp10; ++k) line[n++] = dig[k];
    line[n++] = '.';
    for (int k = exp10; k < d; ++k) line[n++] = dig[k];
  }
  emit(fw);
  out.append(4, ' ');
}

namespace {

bool has_blank(const std::string& s) { return !s.empty() && s[0] == ' '; }

std::string descriptor(Real form, double v, int w, int d) {
  switch (form) {
    case Real::F: return F(v, w, d);
    case Real::E: return E(v, w, d);
    case Real::ES: return ES(v, w, d);
    case Real::G: break;
  }
  return G(v, w, d);
}

// The text of a value without padding: the descriptor in a field wide
// enough for every value it writes, its optional leading zero kept.
std::string unpadded(Real form, double v, int d) {
  constexpr int kRoomy = 64;
  const std::string s = form == Real::F ? F(v, kRoomy, d) : form == Real::ES ? ES(v, kRoomy, d) : E(v, kRoomy, d);
  return std::string(strip(s));
}

// F, E or ES in w columns after a blank: mantissa digits (decimals of F)
// give way one at a time, the leading zero kept while one digit fits;
// then the narrow field's own form, without its leading zero.
std::string spaced(Real form, double v, int w, int d) {
  const int least = form == Real::E ? 1 : 0;
  for (int k = d; k >= least; --k) {
    const std::string t = unpadded(form, v, k);
    if (static_cast<int>(t.size()) <= w - 1) return A(t, w);
  }
  for (int k = d; k >= least; --k) {
    const std::string s = descriptor(form, v, w - 1, k);
    if (s.find('*') == std::string::npos) return " " + s;
  }
  return " " + stars(w - 1);
}

// The field of a value: after a blank (or at the start of a line) the
// descriptor's text, a count that does not fit written in full; after
// other text the field that keeps its own blank.
std::string field_text(Real form, double v, int w, int d, bool room_before) {
  if (room_before) return descriptor(form, v, w, d);
  return real_field(form, v, w, d);
}

// The count appended to out as Iw when it has room for its blank (or
// needs none after a blank), else in full after a blank; without
// allocations, as files of one line per level call it.
void append_count(std::string& out, std::int64_t v, int w, bool room_before) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const int len = static_cast<int>(res.ptr - buf);
  if (len < w || (room_before && len <= w)) {
    out.append(static_cast<std::size_t>(w - len), ' ');
  } else if (!room_before) {
    out += ' ';
  }
  out.append(buf, static_cast<std::size_t>(len));
}

bool ends_in_blank(const std::string& line) { return line.empty() || line.back() == ' '; }

}  // namespace

std::string real_field(Real form, double v, int w, int d) {
  // check inputs: the common case, a value with room for its blank, is
  // the descriptor's own text
  std::string s = descriptor(form, v, w, d);
  if (w < 2 || has_blank(s)) return s;

  // compute: the field without its first column, the value giving way
  if (!std::isfinite(v)) return " " + nonfinite(v, w - 1);
  if (form != Real::G) return spaced(form, v, w, d);
  const int decimals = g_decimals(v, d);
  if (decimals < 0) return spaced(Real::E, v, w, d);
  return spaced(Real::F, v, w - 4, decimals) + X(4);
}

std::string count_field(std::int64_t v, int w) {
  std::string s;
  append_count(s, v, w, false);
  return s;
}

void put_real(std::string& line, Real form, double v, int w, int d) {
  const bool room = ends_in_blank(line);
  if (form == Real::G && w >= 2) {
    // the common case without allocations: the value has room
    const std::size_t at = line.size();
    G_append(line, v, w, d);
    if (room || (line.size() > at && line[at] == ' ')) return;
    line.resize(at);
  }
  line += field_text(form, v, w, d, room);
}

void put_count(std::string& line, std::int64_t v, int w) { append_count(line, v, w, ends_in_blank(line)); }

std::string A(std::string_view s, int w) {
  if (w <= 0) return std::string(s);
  if (static_cast<int>(s.size()) >= w) return std::string(s.substr(0, static_cast<std::size_t>(w)));
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + std::string(s);
}

std::string L(bool v, int w) { return A(v ? "T" : "F", w); }

std::string X(int n) { return std::string(n > 0 ? static_cast<std::size_t>(n) : 0, ' '); }

std::string pad(std::string_view s, std::size_t n) {
  std::string r(s.substr(0, std::min(n, s.size())));
  r.resize(n, ' ');
  return r;
}

std::string_view trim(std::string_view s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view strip(std::string_view s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return trim(s.substr(b));
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string quoted_trimmed(std::string_view s) { return quoted(trim(s)); }

std::string label_line(int col, std::string_view label, std::string_view value) {
  Line l;
  l << " " << label;
  l.tab(col) << value;
  return l.str();
}

std::string equals_line(int col, std::string_view text, std::string_view value) {
  Line l(text);
  l.tab(col) << "=" << value;
  return l.str();
}

Line& Line::operator<<(std::string_view t) {
  if (pos_ > s_.size()) s_.resize(pos_, ' ');
  if (pos_ + t.size() > s_.size()) s_.resize(pos_ + t.size(), ' ');
  s_.replace(pos_, t.size(), t);
  pos_ += t.size();
  return *this;
}

Line& Line::real(Real form, double v, int w, int d) { return *this << field_text(form, v, w, d, room_before()); }

Line& Line::count(std::int64_t v, int w) {
  std::string s;
  append_count(s, v, w, room_before());
  return *this << s;
}

Line& Line::tab(int col) {
  pos_ = col > 1 ? static_cast<std::size_t>(col - 1) : 0;
  return *this;
}

std::string free_item(std::string_view s) { return std::string(s); }
std::string free_item(const std::string& s) { return s; }
std::string free_item(const char* s) { return s; }
std::string free_item(char c) { return std::string(1, c); }
std::string free_item(bool v) { return v ? "T" : "F"; }
std::string free_item(std::int64_t v) { return std::to_string(v); }

std::string free_item(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10G", v);
  return buf;
}

}  // namespace zl::fmt
