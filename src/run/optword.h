// The option word as the option sources and the option table see it:
// shared by run/runoptions.cpp (the sources) and run/optiontable.cpp (the
// defaults and the interpreter).
#pragma once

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
  int tl = 0;        // trimmed length
  std::string name;  // the option's name as the word begins with it
  explicit Word(const std::string& s) : w(fmt::pad(s, kOptWordLen)), tl(static_cast<int>(fmt::trim(w).size())) {}
  char col(int k) const { return k >= 1 && k <= kOptWordLen ? w[static_cast<std::size_t>(k - 1)] : ' '; }
  std::string cols(int i, int j) const { return columns(w, i, j); }
  std::string trimmed() const { return std::string(fmt::trim(w)); }
};

}  // namespace zl::runoptions_detail
