// The option word as the option sources and the option table see it, and
// the readers of the numbers an option takes: shared by run/runoptions.cpp
// (the sources), run/optiontable.cpp (the defaults and the interpreter)
// and run/optvalues.cpp (the readers).
#pragma once

#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "run/runoptions.h"

namespace zl::runoptions_detail {

// arg_word: command-line argument i (1-based), stripped; empty beyond them.
std::string arg_word(int i);

// The option word being interpreted: 40 characters, blank-padded.
struct Word {
  std::string w;
  int tl = 0;          // trimmed length
  std::string name;    // the option's name as the word begins with it
  std::string source;  // where the word was read ("" when not told), for messages
  explicit Word(const std::string& s) : w(fmt::pad(s, kOptWordLen)), tl(static_cast<int>(fmt::trim(w).size())) {}
  char col(int k) const { return k >= 1 && k <= kOptWordLen ? w[static_cast<std::size_t>(k - 1)] : ' '; }
  std::string cols(int i, int j) const { return columns(w, i, j); }
  std::string trimmed() const { return std::string(fmt::trim(w)); }
};

// ---- the numbers an option takes ------------------------------------------
// Each numeric field of an option has a range: what the field is, in the
// words of a message, and its bounds.  A field is read in full: the whole
// text between its columns is one number of its kind within its range, or
// the run stops naming the option, the text and the range.

// A whole number from lo to hi.
struct CountRange {
  const char* what;
  std::int64_t lo, hi;
};
// A number from lo (above lo when open_lo) to hi.
struct RealRange {
  const char* what;
  double lo, hi;
  bool open_lo = false;
};

// "the number of iterates, a whole number from 1 to 2147483647" and the like.
std::string range_text(const CountRange& r);
std::string range_text(const RealRange& r);

// Stops the run: the text of a field is no number of the kind expected
// (bad_value), or a number outside its range (bad_range).  The message
// names the option, the word, the text, what the field takes and, when
// known, where the word was read.
[[noreturn]] void bad_value(const Word& wd, const std::string& text, const std::string& expected);
[[noreturn]] void bad_range(const Word& wd, const std::string& text, const std::string& expected);

// The field in columns i..j of the word.  False, and v untouched, when the
// columns are blank (the value is not given); otherwise v is the number read
// in full and checked against r, or the run stops.
bool count_field(const Word& wd, int i, int j, const CountRange& r, std::int64_t& v);
bool count_field(const Word& wd, int i, int j, const CountRange& r, int& v);
bool real_field(const Word& wd, int i, int j, const RealRange& r, double& v);

}  // namespace zl::runoptions_detail
