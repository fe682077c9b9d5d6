// What a message says about a character that no text file of the program
// holds: the byte-order marks, UTF-8 sequences, lone bytes beyond ASCII and
// control characters, each with its bytes.  The longest line a text file
// may hold.
#include "io/textin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

// A line of exactly kMaxLine characters is read (with a line end, with
// "\r\n", or as the last line without one), and so is the line after it;
// one character more is refused as too long, and nothing after it is
// handed out.
TEST(TextFileLines, TheLongestLineIsReadOneMoreRefused) {
  const std::string full(TextFile::kMaxLine, 'x'), over(TextFile::kMaxLine + 1, 'x');
  const struct {
    const char* what;
    std::string text;
    std::vector<std::size_t> lengths;  // of the lines read before the end or the refusal
    bool refused;
  } cases[] = {
      {"full line, then another", full + "\n12\n", {TextFile::kMaxLine, 2}, false},
      {"full line with a carriage return", full + "\r\n12\n", {TextFile::kMaxLine + 1, 2}, false},
      {"full last line without a line end", "1\n" + full, {1, TextFile::kMaxLine}, false},
      {"one character more", "1\n" + over + "\n12\n", {1}, true},
      {"one character more, last line", over, {}, true},
      {"one more and a carriage return", over + "\r\n", {}, true},
  };
  for (const auto& c : cases) {
    const char* name = "textin_longest_line.txt";
    std::ofstream(name, std::ios::binary | std::ios::trunc) << c.text;
    TextFile f;
    ASSERT_TRUE(f.open(name)) << c.what;
    std::vector<std::size_t> got;
    std::string_view line;
    LineRead r;
    while ((r = f.next(line)) == LineRead::Ok) got.push_back(line.size());
    EXPECT_EQ(got, c.lengths) << c.what;
    EXPECT_EQ(r, c.refused ? LineRead::Error : LineRead::Eof) << c.what;
    EXPECT_EQ(f.line_too_long(), c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(f.next(line), LineRead::Error) << c.what;
      EXPECT_EQ(f.line_no(), static_cast<std::int64_t>(c.lengths.size())) << c.what;
    }
    f.close();
    std::remove(name);
  }
}

}  // namespace
}  // namespace zl
