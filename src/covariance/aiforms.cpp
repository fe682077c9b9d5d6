#include "covariance/aiforms.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "base/zlmroutines.h"
#include "covariance/cholesky.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "state/model_record.h"

namespace zl {

namespace {

constexpr int kFormEntriesPerLine = 40;  // pivot entries on one line of the file
constexpr std::string_view kStampTag = "point=";
constexpr int kStampDigits = 16;
constexpr std::size_t kStampTail = 4096;    // bytes read from the end of a file at a time for its stamp
constexpr std::size_t kStampScan = 1 << 16;  // more than the two last lines of an AI file hold
// An AI file's log L has ten significant digits: two values that agree to
// half a unit of the tenth (a little more, for the binary form) are one.
constexpr int kLogLDigits = 10;
constexpr double kRoundingSlack = 1.000001;

// Up to want integer items of items appended to order; false at an item
// that is no integer.
bool append_entries(io::FreeItems& items, int want, std::vector<int>& order) {
  std::string_view field;
  for (int k = 0; k < want && items.next(field); ++k) {
    int v = 0;
    if (!io::parse_int(field, v)) return false;
    order.push_back(v);
  }
  return true;
}

}  // namespace

bool parse_form_line(std::string_view line, int want, ParForm& form, bool& logs, std::vector<int>& order) {
  // check inputs: the form and the flag
  std::string s(line);
  std::replace(s.begin(), s.end(), '\t', ' ');
  if (!par_form_of(fmt::strip(columns(s, 1, 8)), form)) return false;
  io::FreeItems items(std::string_view(s).substr(std::min<std::size_t>(s.size(), 8)));
  std::string_view flag;
  if (!items.next(flag)) return false;
  if (flag[0] == '.') flag.remove_prefix(1);
  if (flag.empty()) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(flag[0])));
  if (c != 'T' && c != 'F') return false;
  logs = c == 'T';

  // compute: the pivot entries
  return append_entries(items, want, order);
}

bool read_ai_forms(int iun, int krand, int nval, AiForms& f) {
  f.form.assign(static_cast<std::size_t>(krand) + 1, ParForm::Variance);
  f.logs.assign(static_cast<std::size_t>(krand) + 1, 0);
  f.order.assign(static_cast<std::size_t>(krand) + 1, {});
  for (int m = 0; m <= krand; ++m) {
    auto& order = f.order[static_cast<std::size_t>(m)];
    std::string_view line;
    bool logs = false;
    if (next_input_line(iun, line) != LineRead::Ok ||
        !parse_form_line(line, std::min(nval, kFormEntriesPerLine), f.form[static_cast<std::size_t>(m)], logs, order))
      return false;
    f.logs[static_cast<std::size_t>(m)] = logs;
    // the entries beyond the first 40 continue on lines of their own
    while (static_cast<int>(order.size()) < nval) {
      const std::size_t had = order.size();
      if (next_input_line(iun, line) != LineRead::Ok) return false;
      io::FreeItems items(line);
      if (!append_entries(items, std::min(nval - static_cast<int>(had), kFormEntriesPerLine), order) || order.size() == had)
        return false;
    }
    if (static_cast<int>(order.size()) != nval) return false;
  }
  return true;
}

bool pivot_order_sound(const int* order, int kk) {
  std::vector<char> seen(static_cast<std::size_t>(std::max(kk, 0)) + 1, 0);
  for (int r = 0; r < kk; ++r) {
    const int t = order[r];
    if (t < 1 || t > kk || seen[static_cast<std::size_t>(t)]) return false;
    seen[static_cast<std::size_t>(t)] = 1;
  }
  return true;
}

std::string ai_matrix_label(int m) {
  if (m == 0) return "the residual matrix";
  const auto& k = model.krandom;
  if (k.allocated() && m >= k.lo() && m <= k.hi()) return "the matrix of \"" + fmt::trimmed(k(m)) + "\"";
  return "matrix no. " + std::to_string(m);
}

bool same_forms(const AiForms& f, int krand, int nval) {
  const auto& e = estimates;
  for (int m = 0; m <= krand; ++m) {
    const auto k = static_cast<std::size_t>(m);
    if (f.form[k] != e.para_form(m) || (f.logs[k] != 0) != (e.logdiagonals(m) != 0)) return false;
    for (int r = 1; r <= nval; ++r)
      if (f.order[k][static_cast<std::size_t>(r - 1)] != e.index(r, m)) return false;
  }
  return true;
}

bool factor_elements(const double* half, int kk, int kr, bool diagonal, const int* order, bool logs,
                     std::vector<double>& out) {
  // set up: a copy to factorise in the given order, without a new one
  std::vector<double> ww(half, half + static_cast<std::size_t>(kk) * (kk + 1) / 2);
  std::vector<int> piv(order, order + kk);
  CholSettings s;
  s.reorder = false;
  s.neworder = false;
  int ld = 0;

  // compute: a pivot that is not positive would be repaired, and the
  // factor would be that of another matrix
  const CholReport rep = cholesky(ww.data(), std::numeric_limits<double>::min(), kk, kr, -1, piv.data(), ld, s);
  if (rep.invalid || rep.pivmod) return false;

  // write: the parameters in the order of the parameter vector
  out.clear();
  for (int i = 1; i <= kr; ++i)
    for (int j = i; j <= (diagonal ? i : kk); ++j) {
      const double x = ww[static_cast<std::size_t>(ihmssf(piv[static_cast<std::size_t>(i - 1)], piv[static_cast<std::size_t>(j - 1)], kk) - 1)];
      out.push_back(i == j && logs ? std::log(x) : x);
    }
  return true;
}

std::string point_stamp(std::uint64_t sum) {
  char hex[kStampDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(sum));
  return std::string(kStampTag) + hex;
}

namespace {

// last_lines: the last line of the file name that is not blank (last) and
// the one that is not blank before it (before; "" when there is none),
// read from the end of the file in blocks: the tail of an AI file is short,
// and reading its matrix again would cost a pass.  A last line beyond
// kStampScan bytes is no line an AI file holds: last is then cut to its
// end.  False when the file cannot be read.
bool last_lines(const std::string& name, std::string& last, std::string& before) {
  // set up
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  long pos = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) pos = std::ftell(f);
  if (pos < 0) {
    std::fclose(f);
    return false;
  }

  // compute: blocks from the end until two lines are whole
  std::string tail;
  std::vector<std::string_view> lines;
  char buf[kStampTail];
  for (;;) {
    const long n = std::min<long>(pos, static_cast<long>(sizeof buf));
    pos -= n;
    if (n > 0 && (std::fseek(f, pos, SEEK_SET) != 0 || std::fread(buf, 1, static_cast<std::size_t>(n), f) != static_cast<std::size_t>(n))) {
      std::fclose(f);
      return false;
    }
    tail.insert(0, buf, static_cast<std::size_t>(n));
    // the lines that are not blank, last first; the first of the tail is
    // whole only at the start of the file
    lines.clear();
    std::string_view t(tail);
    while (!t.empty()) {
      const std::size_t nl = t.find_last_of('\n');
      const std::string_view line = nl == std::string_view::npos ? t : t.substr(nl + 1);
      if (nl != std::string_view::npos || pos == 0)
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
      t = nl == std::string_view::npos ? std::string_view() : t.substr(0, nl);
    }
    if (pos == 0 || lines.size() >= 2 || tail.size() > kStampScan) break;
  }
  std::fclose(f);
  last.clear();
  before.clear();
  if (!lines.empty()) {
    last = lines[0];
  } else if (pos > 0) {
    last = tail;  // one line longer than any of an AI file
  }
  if (lines.size() >= 2) before = lines[1];
  return true;
}

// The stamp line exactly as it is written (a line end of "\r\n" aside):
// "point=" and 16 lower-case hexadecimal digits, their value in sum.
bool written_stamp(std::string_view line, std::uint64_t& sum) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() != kStampTag.size() + kStampDigits || line.substr(0, kStampTag.size()) != kStampTag) return false;
  sum = 0;
  for (const char c : line.substr(kStampTag.size())) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    sum = sum * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}

// A line an AI file holds before its stamp: a form line, or numbers (log
// L and a count, an element, the pivot entries that continue a form line).
bool ai_content_line(std::string_view line) {
  ParForm form = ParForm::Variance;
  bool logs = false;
  std::vector<int> order;
  if (parse_form_line(line, kFormEntriesPerLine, form, logs, order)) return true;
  io::FreeItems items(line);
  std::string_view tok;
  double x = 0.0;
  bool any = false;
  while (items.next(tok)) {
    if (!io::parse_real(tok, x)) return false;
    any = true;
  }
  return any;
}

}  // namespace

AiStamp ai_file_stamp(const std::string& name) {
  // set up
  AiStamp st;
  std::string last, before;
  if (!last_lines(name, last, before) || last.empty()) return st;

  // compute: the written stamp after the lines of the file; a file of an
  // earlier version ends with those lines; any other last line, or a
  // stamp after one that is neither, is a stamp changed since it was
  // written, which ties the file to no point
  std::uint64_t sum = 0;
  if (written_stamp(last, sum)) {
    st.present = true;
    st.readable = before.empty() || ai_content_line(before);
    st.sum = sum;
    return st;
  }
  st.present = !ai_content_line(last);
  return st;
}

AiTie ai_tie(double file_logl, const AiStamp& stamp, double best_logl, bool have_sum, std::uint64_t best_sum) {
  // check inputs: the log L, to the rounding of the file's digits
  const double mag = std::max(std::fabs(file_logl), std::fabs(best_logl));
  if (mag > 0.0) {
    const double unit = std::pow(10.0, std::floor(std::log10(mag)) - (kLogLDigits - 1));
    if (!(std::fabs(file_logl - best_logl) <= 0.5 * unit * kRoundingSlack)) return AiTie::OtherLogL;
  }

  // compute: the stamp, which tells apart points that the log L cannot
  if (!stamp.present) return AiTie::Same;
  return stamp.readable && have_sum && stamp.sum == best_sum ? AiTie::Same : AiTie::OtherPoint;
}

int ai_tie_lines(AiTie tie, const std::string& name, const std::string& best, const std::string& stamps, int first) {
  int l = first;
  const std::string f = "\"" + name + "\"", b = "\"" + best + "\"";
  if (tie == AiTie::OtherLogL) {
    errl_set(l++, fmt::free(f + " holds the AI matrix of another point than " + b + ": a run stopped"));
    errl_set(l++, fmt::free("  between writing the two leaves the AI files of the iterate before"));
  } else {
    errl_set(l++, fmt::free(f + " was written beside another point than that of " + b + ": their log L"));
    errl_set(l++, fmt::free("  agree, but the stamp \"" + std::string(kStampTag) + "\" that ends \"" + stamps +
                            "\" is not the checksum of " + b));
  }
  errl_set(l, fmt::free("  One more iterate (run options -c --aireml1) writes " + b + " and the AI files anew"));
  return l;
}

}  // namespace zl
