// Sequential binary ("unformatted") files with record framing.
//
// Every record is written as its length in bytes (4-byte integer), the
// items, and the length again.  Items are 4-byte integers and 8-byte reals
// (and fixed-length texts).  The reader checks both length words of every
// record and that a record holds exactly the items asked of it, so a
// truncated, foreign or stale file is detected instead of misread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zl::io {

// 64-bit FNV-1a checksum of a stream of bytes.
struct Checksum {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void i4(std::int32_t v) { bytes(&v, 4); }
  void i8(std::int64_t v) { bytes(&v, 8); }
  void r8(double v) { bytes(&v, 8); }
  // A text with its length, so that adjacent texts cannot run together.
  void text(std::string_view s) {
    i8(static_cast<std::int64_t>(s.size()));
    bytes(s.data(), s.size());
  }
};

// A file that a later run reuses ends with a checksum record: the text
// "CHECKSUM" and the checksum of every record before it (length words and
// items).  A damaged byte anywhere before it is found by BinReader::rest_intact
// and the file is rebuilt instead of reused.
constexpr std::string_view kChecksumTag = "CHECKSUM";

class BinWriter {
 public:
  BinWriter() = default;
  ~BinWriter() { close(); }
  BinWriter(const BinWriter&) = delete;
  BinWriter& operator=(const BinWriter&) = delete;

  // open: creates or empties the file; false when it cannot be opened.
  bool open(const std::string& path);
  bool is_open() const { return f_ != nullptr; }
  // Items of the current record; end_record() writes it.
  BinWriter& i4(std::int32_t v);
  BinWriter& r8(double v);
  BinWriter& text(std::string_view s, std::size_t n);  // blank-padded to n
  BinWriter& i4s(const std::int32_t* v, std::int64_t n);
  BinWriter& r8s(const double* v, std::int64_t n);
  // Writes the record; false when the disk write fails or the record is
  // longer than a length word can hold.
  bool end_record();
  // checksum_record: writes the checksum record over every record written
  // since open (the last record of a reusable file); false as end_record.
  bool checksum_record();
  // Flushes and closes; false when a write failed at any point.
  bool close();

 private:
  std::FILE* f_ = nullptr;
  std::vector<unsigned char> rec_;
  Checksum sum_;
  bool ok_ = true;
};

enum class ReadStatus { Ok, End, Bad };

class BinReader {
 public:
  BinReader() = default;
  ~BinReader() { close(); }
  BinReader(const BinReader&) = delete;
  BinReader& operator=(const BinReader&) = delete;

  bool open(const std::string& path);
  bool is_open() const { return f_ != nullptr; }
  // next_record: reads the next record whole.  End at a clean end of file,
  // Bad for a broken frame (truncated record, mismatched length words).
  ReadStatus next_record();
  // Items of the current record in order; each returns false (and marks
  // the record bad) when the record has too few bytes left.
  bool i4(std::int32_t& v);
  bool r8(double& v);
  bool text(std::string& s, std::size_t n);
  bool i4s(std::int32_t* v, std::int64_t n);
  bool r8s(double* v, std::int64_t n);
  // Bytes of the current record not yet taken.
  std::size_t left() const { return rec_.size() - pos_; }
  // True when every item asked for was there and nothing was left over.
  bool record_done() const { return ok_ && pos_ == rec_.size(); }
  // rest_intact: reads the records after the current one to the end of the
  // file; true when the last is a checksum record that matches every record
  // from the start of the file (read since open or rewind) and nothing
  // follows it.  A file without one, or with a damaged byte, is not intact.
  bool rest_intact();
  void rewind();
  void close();

 private:
  bool take(void* dst, std::size_t n);
  std::FILE* f_ = nullptr;
  std::vector<unsigned char> rec_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  Checksum sum_;      // every record read before the current one
  Checksum sum_now_;  // ... and the current one
};

// A sequential binary file of BinWriter records read without a copy per
// record: the whole file held in memory (when the caller has room for it,
// so that every later pass reads from memory) or read in large blocks.
// Frames are checked as BinReader checks them.
class RecordStream {
 public:
  RecordStream() = default;
  ~RecordStream() { close(); }
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // open: opens path; with hold the whole file is read into memory at
  // once.  False when the file cannot be opened or read.
  bool open(const std::string& path, bool hold);
  bool is_open() const { return held_ || f_ != nullptr; }
  bool held() const { return held_; }
  const std::string& path() const { return path_; }
  // next: the items of the next record as [p, p + n), valid until the next
  // call.  End at a clean end of file, Bad for a broken frame.
  ReadStatus next(const unsigned char*& p, std::size_t& n);
  void rewind();
  void close();

 private:
  bool fill(std::size_t need);  // block mode: at least need bytes from pos_ on
  std::FILE* f_ = nullptr;
  std::vector<unsigned char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool held_ = false;
  std::string path_;
};

// Bytes of a file, -1 when it does not exist.
std::int64_t file_size(const std::string& path);

}  // namespace zl::io
