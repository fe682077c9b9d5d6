// Text input: every text file the program reads is read through here.
//
// A TextFile reads its file in large blocks and hands out lines as views
// into the block, so reading a line allocates nothing.  A file that several
// routines read in turn is opened on an input unit (the numbers are in the
// unit table of units.h): the caller picks the unit, opens the file, passes
// the unit on and closes it; the readers never close a file themselves.
// Items (numbers and codes separated by blanks, tabs or one comma) are
// walked over line ends by next_item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/freeread.h"

namespace zl {

// Result of reading one line.
enum class LineRead { Ok, Eof, Error };

class TextFile {
 public:
  TextFile() = default;
  ~TextFile() { close(); }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // open: opens an existing regular file for reading (closing what was
  // open); false when it cannot be opened or is a directory.
  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  void close();
  // The last Error came from a line longer than kMaxLine.
  bool line_too_long() const { return long_; }
  // rewind: back to the first line; false when that fails.
  bool rewind();
  // Number of the line last handed out by next (1 for the first line of
  // the file; 0 before any): messages name the line at fault with it.
  std::int64_t line_no() const { return line_no_; }
  // Whether the line last handed out ended with a line end.  Every line a
  // writer of the program writes does: a last line without one is a file
  // cut while it was written.
  bool line_ended() const { return ended_; }

  // The longest line read: a file without line ends (or with a line
  // longer than this) is not a text file of the program, and reading it
  // as one line would take memory without bound.
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;

  // next: the next line without its line end ("\n"; a "\r" before it
  // stays).  The view stays valid until the next read.  A last line
  // without a line end is a line.  A line of up to kMaxLine characters
  // (not counting a "\r" before its "\n") is read; a longer one is an
  // Error (line_too_long() then says so, and every later call returns
  // Error), as is a failed read.
  LineRead next(std::string_view& line) {
    if (long_) return LineRead::Error;
    for (;;) {
      const char* b = buf_.get() + beg_;
      std::size_t avail = end_ - beg_;
      if (const void* nl = avail ? std::memchr(b, '\n', avail) : nullptr) {
        auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
        if (len > kMaxLine && !(len == kMaxLine + 1 && b[kMaxLine] == '\r')) return too_long();
        line = std::string_view(b, len);
        beg_ += len + 1;
        ++line_no_;
        ended_ = true;
        return LineRead::Ok;
      }
      if (eof_) {
        if (avail == 0) return LineRead::Eof;
        if (avail > kMaxLine) return too_long();
        line = std::string_view(b, avail);
        beg_ = end_;
        ++line_no_;
        ended_ = false;
        return LineRead::Ok;
      }
      if (err_) return LineRead::Error;
      fill();
    }
  }

 private:
  // A line of kMaxLine characters, its "\r" and its "\n" fit in a block,
  // so a block that fills without a line end holds a line too long.
  static constexpr std::size_t kBlock = kMaxLine + 2;

  LineRead too_long() {
    err_ = long_ = true;
    return LineRead::Error;
  }

  void reset() {
    beg_ = end_ = 0;
    eof_ = err_ = long_ = false;
    ended_ = true;
    line_no_ = 0;
  }
  // Keeps the unfinished line at the front of the block and reads on after
  // it; an unfinished line that fills the whole block is too long.
  void fill();

  int fd_ = -1;
  std::unique_ptr<char[]> buf_;  // kBlock bytes, left uninitialised: only read bytes are looked at
  std::size_t beg_ = 0, end_ = 0;
  bool eof_ = false, err_ = false, long_ = false, ended_ = true;
  std::int64_t line_no_ = 0;
};

// ---- input units ---------------------------------------------------------------

// open_input: opens path on unit iun (closing what was open there); false
// when it cannot be opened, the unit is then closed.
bool open_input(int iun, const std::string& path);
bool input_open(int iun);
void close_input(int iun);
// Closes every input unit (end of a run, and reset_state).
void close_all_inputs();
// The file open on unit iun; nullptr when none is.
TextFile* input_file(int iun);
// next_input_line: the next line of unit iun (Error when none is open).
LineRead next_input_line(int iun, std::string_view& line);
// input_reals: n free-format reals from the next lines of unit iun on, over
// line ends; the rest of the last line is passed over.  lines counts the
// lines read.  False at the end of the file, on a read error or on a token
// that is not a finite real (v then holds what was read before it).
bool input_reals(int iun, int n, double* v, int& lines);
// read_reals: input_reals that says why it stopped: End when the file ends
// (or cannot be read) first, NotANumber on a token that is not a finite
// real; got counts the values read.
enum class RealsRead { Ok, End, NotANumber };
RealsRead read_reals(int iun, int n, double* v, int& got, int& lines);
// rewind_input: positions unit iun at its first line.
bool rewind_input(int iun);

// A line of blanks, tabs and carriage returns only.
bool blank_line(std::string_view s);
// odd_char_at: position of the first byte of s that no text file of the
// program holds: a byte beyond ASCII, or a control character other than a
// tab or a carriage return; npos when there is none.  Such a byte shows
// as nothing or as garbage in a message that quotes the line.
std::size_t odd_char_at(std::string_view s);
// odd_char: what the character at byte p of s is, for a message: "a
// byte-order mark (bytes EF BB BF, which most editors do not show)", "a
// non-ASCII character (bytes C2 A0)", "a control character (byte 0C)";
// empty for a printable ASCII character.
std::string odd_char(std::string_view s, std::size_t p);

// skip_nonblank_lines: rewinds unit iun and reads past its first n
// non-blank lines (header lines; blank lines are not counted).  False when
// the unit cannot be rewound or ends first.
bool skip_nonblank_lines(int iun, int n);

// ---- items ---------------------------------------------------------------------

// Position within the current line.  Items are separated by blanks or by
// one comma; a comma with no item before it on its line (two commas in a
// row, or one at the start of a line) would stand for an empty item, which
// the files read this way do not use, so it is an error.
struct ItemCursor {
  std::string_view s;
  std::size_t p = 0;
  bool comma_ok = false;
};

enum class ItemRead { Item, Eof, Bad };

namespace textin_detail {

enum class Tok { Item, End, Bad };

inline Tok next_token(ItemCursor& c, std::string_view& tok) {
  const std::size_t n = c.s.size();
  for (;;) {
    while (c.p < n && (c.s[c.p] == ' ' || c.s[c.p] == '\t' || c.s[c.p] == '\r')) ++c.p;
    if (c.p >= n) return Tok::End;
    if (c.s[c.p] == ',') {
      if (!c.comma_ok) return Tok::Bad;
      c.comma_ok = false;
      ++c.p;
      continue;
    }
    std::size_t b = c.p;
    while (c.p < n && !io::is_separator(c.s[c.p])) ++c.p;
    tok = c.s.substr(b, c.p - b);
    c.comma_ok = true;
    return Tok::Item;
  }
}

}  // namespace textin_detail

// next_item: the next item of f after cursor c, reading on over line ends
// (a blank line holds no items and is passed over).  Eof when the file
// ends first; Bad for an empty item or a failed read.
inline ItemRead next_item(TextFile& f, ItemCursor& c, std::string_view& tok) {
  using textin_detail::Tok;
  for (;;) {
    Tok t = textin_detail::next_token(c, tok);
    if (t == Tok::Item) return ItemRead::Item;
    if (t == Tok::Bad) return ItemRead::Bad;
    std::string_view line;
    LineRead r = f.next(line);
    if (r == LineRead::Eof) return ItemRead::Eof;
    if (r == LineRead::Error) return ItemRead::Bad;
    c = ItemCursor{line};
  }
}

// read_ints: reads n integers from unit iun, starting on a new line and
// going on over line ends; the rest of the last line is passed over.  Eof
// when the file ends first, Error for an item that is not an integer.
LineRead read_ints(int iun, int n, std::int64_t* v);

}  // namespace zl
