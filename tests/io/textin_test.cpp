// What a message says about a character that no text file of the program
// holds: the byte-order marks, UTF-8 sequences, lone bytes beyond ASCII and
// control characters, each with its bytes.
#include "io/textin.h"

#include <gtest/gtest.h>

#include <string>

namespace zl {
namespace {

TEST(OddChar, SaysWhatTheCharacterIs) {
  const struct {
    std::string text;
    std::size_t at;  // npos: nothing odd
    const char* says;
  } cases[] = {
      {"\xEF\xBB\xBF# comment", 0, "a byte-order mark (bytes EF BB BF, which most editors do not show)"},
      {"\xFF\xFE#", 0, "a UTF-16 byte-order mark (bytes FF FE): the file is no plain text file"},
      {"12\xC2\xA0"
       "3",
       2, "a non-ASCII character (bytes C2 A0)"},
      {"x\xE2\x80\x93y", 1, "a non-ASCII character (bytes E2 80 93)"},
      // Latin-1 text: a byte that starts no UTF-8 sequence, and a lead byte
      // whose sequence is cut
      {"caf\xE9", 3, "a non-ASCII character (byte E9)"},
      {"\xC3", 0, "a non-ASCII character (byte C3)"},
      {"1\x0C"
       "2",
       1, "a control character (byte 0C)"},
      {"1\t2 3\r", std::string::npos, ""},
      {"ANALYSIS UNI", std::string::npos, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(odd_char_at(c.text), c.at) << c.says;
    EXPECT_EQ(odd_char(c.text, c.at == std::string::npos ? 0 : c.at), c.says) << c.says;
  }
}

}  // namespace
}  // namespace zl
