#include "parfile/parreader.h"

#include <algorithm>

#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"

namespace zl::parfile {

std::string_view first_word(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find(' ', b);
  return s.substr(b, e == std::string_view::npos ? e : e - b);
}

std::string cut(std::string_view s, std::size_t n) {
  return std::string(fmt::trim(s.substr(0, std::min(n, s.size()))));
}

std::string upper(std::string_view s) {
  std::string u(s);
  capitalise(u, static_cast<int>(u.size()));
  return u;
}

bool same_name(std::string_view a, std::string_view b) { return fmt::trim(a) == fmt::trim(b); }

std::size_t line_columns(std::string_view record) {
  if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
  const std::size_t last = record.find_last_not_of(" \t");
  return last == std::string_view::npos ? 0 : last + 1;
}

ParReader::ParReader() : pline(kLineLen, ' ') {}

bool ParReader::open(const std::string& path) {
  recno_ = line_no_ = 0;
  path_ = std::string(fmt::trim(path));
  return in_.open(path);
}

void ParReader::close() {
  in_.close();
}

std::string ParReader::columns_of(std::string_view s, int i, int j) {
  std::string r;
  for (int k = std::max(i, 1); k <= j; ++k)
    r += k <= static_cast<int>(s.size()) ? s[static_cast<std::size_t>(k - 1)] : ' ';
  return r;
}

char ParReader::c(int k) const {
  return k >= 1 && k <= static_cast<int>(pline.size()) ? pline[static_cast<std::size_t>(k - 1)] : ' ';
}

int ParReader::tl() const { return static_cast<int>(fmt::trim(pline).size()); }

std::string ParReader::message_line() const { return fmt::free(std::string(fmt::trim(pline))); }

std::string ParReader::item() const { return has_item() ? cols(i1, i2 - 1) : std::string(); }

void ParReader::set_line(std::string_view s) { pline = fmt::pad(s, kLineLen); }

void ParReader::left_adjust() { pline = fmt::pad(fmt::strip(pline), kLineLen); }

int ParReader::get_pline() {
  // compute: the next significant record
  skip = true;
  std::string rec;
  while (skip) {
    std::string_view got;
    LineRead got_r = in_.next(got);
    if (got_r == LineRead::Error) {
      // A line without its end within a megabyte is no line of this file.
      pline.assign(kLineLen, ' ');
      line_no_ = recno_ + 1;
      rdpar_err("Line " + std::to_string(recno_ + 1) + " of the file " +
                (in_.line_too_long() ? "goes beyond column 88 !" : "cannot be read !"));
    }
    if (got_r != LineRead::Ok) return 1;
    rec.assign(got);
    ++recno_;
    if (!rec.empty() && rec.back() == '\r') rec.pop_back();
    // Editors and users' files put tabs between fields, as the data file
    // may have them: a tab is a blank, one column for one, so every block
    // splits items and counts columns alike for both.
    std::replace(rec.begin(), rec.end(), '\t', ' ');
    skip = (!rec.empty() && rec[0] == parameters.cmtsymbol) || fmt::trim(rec).empty();
  }
  // A cut line could turn a number into a smaller one unnoticed, so text
  // beyond the last column is an error, not something to drop.
  line_no_ = recno_;
  if (line_columns(rec) > static_cast<std::size_t>(kLineLen)) {
    pline = std::string(fmt::strip(rec));
    rdpar_err("Line " + std::to_string(recno_) + " of the file goes beyond column 88 !");
  }
  pline = fmt::pad(fmt::strip(rec), kLineLen);
  ++nline;
  if (options.verbose) io::screen(" **" + std::string(fmt::trim(pline)) + "**");

  // write: case of the keyword
  if (capital) {
    capitalise(pline, 3);
  } else if (blockmode && (c(1) == 'E' || c(1) == 'e') && (c(2) == 'N' || c(2) == 'n') &&
             (c(3) == 'D' || c(3) == 'd')) {
    capitalise(pline, 3);
  }
  return 0;
}

void ParReader::last_char(int a, int& b) const {
  int n = tl();
  for (int k = std::max(a, 1); k <= n; ++k)
    if (c(k) == ' ') {
      b = k - 1;
      return;
    }
  b = n;
}

void ParReader::first_char(int a, int& b) const {
  int n = tl();
  if (a > n) {
    b = a;
    return;
  }
  for (int k = std::max(a, 1); k <= n; ++k)
    if (c(k) != ' ') {
      b = k;
      return;
    }
  b = n + 1;
}

void ParReader::next_var(int& a, int& b) const {
  if (b > kLineLen) {
    a = b = kPastEnd;
    return;
  }
  b = std::max(b, 1);
  while (b <= kLineLen && c(b) != ' ') ++b;
  a = b;
  while (a <= kLineLen && c(a) == ' ') ++a;
  if (a > kLineLen) {
    a = b = kPastEnd;
    return;
  }
  b = a;
  while (b <= kLineLen && c(b) != ' ') ++b;
}

void ParReader::end_var(int a, int& b) const {
  for (int k = std::max(a, 1); k <= kLineLen; ++k)
    if (c(k) == ' ') {
      b = k;
      return;
    }
  b = kPastEnd;
}

void ParReader::end_char(int a, int& b) const {
  int n = tl();
  for (int k = n; k >= std::max(a, 1); --k)
    if (c(k) == parameters.cmtsymbol) {
      b = k;
      return;
    }
  b = n;
}

int ParReader::find_char(char ch) const {
  // A trailing comment may hold any character ("FIX herd  # (herd-year)"),
  // so the scan ends where a word beginning with the comment mark begins.
  int n = tl();
  for (int k = 4; k <= n; ++k) {
    if (c(k) == parameters.cmtsymbol && c(k - 1) == ' ') return 0;
    if (c(k) == ch) return k;
  }
  return 0;
}

void ParReader::next_digit(int& a, int& b, int& v) {
  next_var(a, b);
  if (a > kLineLen) rdpar_err("Missing number !");
  if (!is_digit(c(a))) rdpar_err("Expect digit !");
  if (!io::parse_int(cols(a, b - 1), v)) rdpar_err(kParseErr);
}

void ParReader::first_item() {
  first_char(1, i1);
  if (i1 > tl()) {
    i1 = i2 = kPastEnd;
    return;
  }
  end_var(i1, i2);
}

void ParReader::item_no(int n) {
  first_item();
  for (int k = 2; k <= n; ++k) next_var();
}

void ParReader::value_item() {
  if (at_end() || c(i1) == parameters.contsymbol) conti_line();
}

void ParReader::conti_line() {
  if (get_pline() != 0) rdpar_err("Reading continuation line failed !");
  first_item();
}

int ParReader::int_of(std::string_view s, std::string_view err) {
  int v = 0;
  if (!io::parse_int(first_word(s), v)) rdpar_err(err);
  return v;
}

double ParReader::real_of(std::string_view s, std::string_view err) {
  double v = 0.0;
  if (!io::parse_real(first_word(s), v)) rdpar_err(err);
  return v;
}

int ParReader::count_of(std::string_view s, std::string_view err, std::string_view what, std::int64_t lo,
                        std::int64_t hi, std::string_view why) {
  // check inputs: the whole of the first word is the number
  std::int64_t v = 0;
  const std::string_view w = first_word(s);
  if (w.empty() || !io::parse_int(w, v)) rdpar_err(err);
  if (v >= lo && v <= hi) return static_cast<int>(v);

  // write: the line, the number and the limits
  errl_set(1, fmt::free("***** ERROR reading parameter file : line " + std::to_string(record_no()) + ": " +
                        std::string(what) + " " + std::to_string(v) + " is outside " + std::to_string(lo) + " to " +
                        std::to_string(hi)));
  int n = 1;
  if (!why.empty()) errl_set(++n, fmt::free(" ... " + std::string(why)));
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

int ParReader::next_count(std::string_view what, std::int64_t lo, std::int64_t hi, std::string_view why) {
  next_var();
  if (!has_item()) rdpar_err("Missing number !");
  if (!is_digit(c(i1))) rdpar_err("Expect digit !");
  return count_of(item(), kParseErr, what, lo, hi, why);
}

std::string ParReader::file_name() {
  std::string name(fmt::trim(item()));
  if (name.size() <= static_cast<std::size_t>(kFileLen)) return name;
  rdpar_err("line " + std::to_string(record_no()) + ": file name \"" + name + "\" has " +
            std::to_string(name.size()) + " characters, more than the " + std::to_string(kFileLen) +
            " a file name may have");
}

std::string ParReader::at_line(std::string_view what) const {
  return "line " + std::to_string(record_no()) + ": " + std::string(what);
}

void ParReader::unplaced(std::string_view word, std::string_view where, std::string_view hint) {
  errl_set(1, fmt::free("***** ERROR reading parameter file : " +
                        at_line("cannot place \"" + std::string(word) + "\" " + std::string(where))));
  int n = 1;
  if (!hint.empty()) errl_set(++n, fmt::free(" ... " + std::string(hint)));
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

void ParReader::line_ends(std::string_view where, std::string_view hint) {
  next_var();
  if (!at_end()) unplaced(item(), where, hint);
}

bool ParReader::at_end() const { return !has_item() || c(i1) == parameters.cmtsymbol; }

std::vector<std::string> ParReader::place() const {
  // compute: the line as the reader holds it, then where it stands
  std::vector<std::string> lines;
  if (print_curline && tl() > 0) {
    lines.push_back(fmt::free("Current line : \"" + std::string(fmt::trim(pline)) + "\""));
    // A byte-order mark (or another character beyond ASCII) in front of a
    // keyword makes a line that looks right fail: say what is there.
    std::string odd = odd_char(pline, 0);
    if (!odd.empty()) lines.push_back(fmt::free("  ... the line begins with " + odd));
  }
  if (path_.empty()) return lines;
  if (!print_curline)
    lines.push_back(fmt::free("  ... in the parameter file \"" + path_ + "\", read to its end"));
  else if (line_no_ > 0)
    lines.push_back(fmt::free("  ... line " + std::to_string(line_no_) + " of the parameter file \"" + path_ + "\""));
  return lines;
}

void ParReader::rdpar_err(std::string_view err) {
  errl_set(1, fmt::free("***** ERROR reading parameter file : " + std::string(err)));
  write_errlines(1, 1, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

}  // namespace zl::parfile
