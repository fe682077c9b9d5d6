/*
 * Reads text files through a block buffer and keeps the open ones in a table indexed by unit
 * number. Callers name a unit; input_file turns it into a TextFile or null, and the line, real and
 * integer readers all go through that lookup, so a unit must be opened before it yields anything.
 * The readers share each file's position, so mixed calls on one unit continue where the last one
 * stopped until rewind_input goes back to the start. Separate helpers find and describe bytes that
 * plain text should not hold.
 */
#include "io/textin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace zl {

// ---- one file ------------------------------------------------------------------

bool TextFile::open(const std::string& path) {
  // set up
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // check inputs: a directory opens but holds no lines to read
  struct stat st {};
  if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    close();
    return false;
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBlock);
  reset();
  return true;
}

void TextFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A pipe cannot seek, so it fails here with its buffer untouched; after a successful seek, reset
// drops what was buffered from the old position.
bool TextFile::rewind() {
  if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  reset();
  return true;
}

// Moves the unread bytes [beg_, end_) to the front, then reads once into the space behind them.
// The move shifts text in place, so a view into the buffer does not survive a call that finds beg_
// above 0.
void TextFile::fill() {
  if (beg_ > 0) {
    std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  // No room is left even after the move. A read of 0 bytes would return 0 and pass for the end of
  // the file, so this has to be caught first.
  if (end_ == kBlock) {
    err_ = long_ = true;
    return;
  }
  ssize_t got;
  do {
    got = ::read(fd_, buf_.get() + end_, kBlock - end_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    err_ = true;
  } else if (got == 0) {
    eof_ = true;
  } else {
    end_ += static_cast<std::size_t>(got);
  }
}

// ---- input units ---------------------------------------------------------------

namespace {

std::vector<std::unique_ptr<TextFile>>& inputs() {
  static std::vector<std::unique_ptr<TextFile>> t;
  return t;
}

}  // namespace

TextFile* input_file(int iun) {
  auto& t = inputs();
  if (iun < 0 || static_cast<std::size_t>(iun) >= t.size()) return nullptr;
  return t[static_cast<std::size_t>(iun)].get();
}

bool open_input(int iun, const std::string& path) {
  // check inputs
  if (iun < 0) return false;
  auto& t = inputs();
  // Opening unit 12 in an empty table makes 13 slots, the first 12 null. Growing moves only the
  // pointers, so TextFile addresses already handed out stay valid.
  if (static_cast<std::size_t>(iun) >= t.size()) t.resize(static_cast<std::size_t>(iun) + 1);
  // compute
  auto f = std::make_unique<TextFile>();
  if (!f->open(path)) {
    // A failed open leaves the unit empty, not on its former file.
    t[static_cast<std::size_t>(iun)].reset();
    return false;
  }
  t[static_cast<std::size_t>(iun)] = std::move(f);
  return true;
}

bool input_open(int iun) { return input_file(iun) != nullptr; }

void close_input(int iun) {
  if (input_file(iun)) inputs()[static_cast<std::size_t>(iun)].reset();
}

void close_all_inputs() { inputs().clear(); }

LineRead next_input_line(int iun, std::string_view& line) {
  TextFile* f = input_file(iun);
  return f ? f->next(line) : LineRead::Error;
}

bool input_reals(int iun, int n, double* v, int& lines) {
  int got = 0;
  return read_reals(iun, n, v, got, lines) == RealsRead::Ok;
}

// Values may spread over several lines, but what follows the n-th value on its line is dropped.
// The count in lines is added to, never reset, so the caller sets its start. On NotANumber, got is
// the index of the bad item and lines includes its line; End also covers a read error or a unit
// that is not open.
RealsRead read_reals(int iun, int n, double* v, int& got, int& lines) {
  got = 0;
  std::string_view s, tok;
  while (got < n) {
    if (next_input_line(iun, s) != LineRead::Ok) return RealsRead::End;
    ++lines;
    io::FreeItems items(s);
    while (got < n && items.next(tok)) {
      if (!io::parse_real(tok, v[got])) return RealsRead::NotANumber;
      ++got;
    }
  }
  return RealsRead::Ok;
}

bool rewind_input(int iun) {
  TextFile* f = input_file(iun);
  return f && f->rewind();
}

bool blank_line(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

namespace {

bool odd_byte(unsigned char b) { return b >= 0x80 || b == 0x7F || (b < 0x20 && b != '\t' && b != '\r'); }

// Bytes as "byte C3" or "bytes EF BB BF".
std::string hex_bytes(std::string_view s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = s.size() == 1 ? "byte" : "bytes";
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Length of the UTF-8 sequence that starts s, 1 when it is none.
std::size_t utf8_length(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  // C0, C1 and F5 upwards start no valid sequence and count as 1. E2 82 AC gives 3, but E2 82 at
  // the end of the text gives 1.
  std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
  if (n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

std::size_t odd_char_at(std::string_view s) {
  for (std::size_t p = 0; p < s.size(); ++p)
    if (odd_byte(static_cast<unsigned char>(s[p]))) return p;
  return std::string_view::npos;
}

std::string odd_char(std::string_view s, std::size_t p) {
  if (p >= s.size() || !odd_byte(static_cast<unsigned char>(s[p]))) return {};
  std::string_view t = s.substr(p);
  // The byte-order marks are tested first, since their bytes would otherwise be reported as a
  // non-ASCII character.
  if (t.substr(0, 3) == "\xEF\xBB\xBF") return "a byte-order mark (bytes EF BB BF, which most editors do not show)";
  if (t.substr(0, 2) == "\xFF\xFE" || t.substr(0, 2) == "\xFE\xFF")
    return "a UTF-16 byte-order mark (" + hex_bytes(t.substr(0, 2)) + "): the file is no plain text file";
  if (static_cast<unsigned char>(t[0]) < 0x80) return "a control character (" + hex_bytes(t.substr(0, 1)) + ")";
  return "a non-ASCII character (" + hex_bytes(t.substr(0, utf8_length(t))) + ")";
}

bool skip_nonblank_lines(int iun, int n) {
  // set up
  if (!rewind_input(iun)) return false;
  // compute
  std::string_view line;
  // Stops right after the n-th non-blank line, so blank lines behind it are still unread.
  for (int done = 0; done < n;) {
    if (next_input_line(iun, line) != LineRead::Ok) return false;
    if (!blank_line(line)) ++done;
  }
  return true;
}

// ---- items ---------------------------------------------------------------------

LineRead read_ints(int iun, int n, std::int64_t* v) {
  // set up
  TextFile* f = input_file(iun);
  if (!f) return LineRead::Error;
  // One cursor serves all n items, carrying the place from one to the next.
  ItemCursor c;
  std::string_view tok;
  // compute
  for (int j = 0; j < n; ++j) {
    ItemRead g = next_item(*f, c, tok);
    if (g == ItemRead::Eof) return LineRead::Eof;
    if (g == ItemRead::Bad || !io::parse_int(tok, v[j])) return LineRead::Error;
  }
  return LineRead::Ok;
}

}  // namespace zl
