// Sequential binary ("unformatted") files with record framing.
//
// Every record is written as its length in bytes (4-byte integer), the
// items, and the length again.  Items are 4-byte integers and 8-byte reals
// (and fixed-length texts).  The reader checks both length words of every
// record and that a record holds exactly the items asked of it, so a
// truncated, foreign or stale file is detected instead of misread.
//
// A file is written under a temporary name beside its own and takes its
// own name only when it is complete, so a run killed while writing never
// leaves a partial file under the name a later run looks for.
//
// Files that a later run reuses (caches) carry two checks: their identity,
// a checksum of what they were made from (input files, the settings that
// shape them), at the end of their first record; and a closing checksum
// record over their content.  A file that fails either is rebuilt with a
// screen line that says why (cache_rebuilt).  An identity that stands for
// the bytes of input files is a 128-bit digest (XXH3, Digester): an
// edit of a user's file must never leave it as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/units.h"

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

// A 128-bit digest: the identity of what a reusable file was made from.
struct Digest {
  std::uint64_t lo = 0, hi = 0;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// Digester: the XXH3 128-bit digest of a stream of items fed in order.  A
// hash whose every output bit depends on every input bit, so that edits
// cannot cancel: two streams that differ anywhere, in any number of
// places, share a digest with a chance of 2^-128.
class Digester {
 public:
  Digester();
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  void bytes(const void* p, std::size_t n);
  void i4(std::int32_t v) { bytes(&v, 4); }
  void i8(std::int64_t v) { bytes(&v, 8); }
  // A text with its length, so that adjacent texts cannot run together.
  void text(std::string_view s) {
    i8(static_cast<std::int64_t>(s.size()));
    bytes(s.data(), s.size());
  }
  void digest_of(const Digest& d) {
    i8(static_cast<std::int64_t>(d.lo));
    i8(static_cast<std::int64_t>(d.hi));
  }
  // The digest of everything fed so far (more may follow).
  Digest digest() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A file that a later run reuses ends with a checksum record: the text
// "CHECKSUM" and the checksum of every record before it (length words and
// items).  A damaged byte anywhere before it is found by BinReader::rest_intact
// and the file is rebuilt instead of reused.
constexpr std::string_view kChecksumTag = "CHECKSUM";

class BinWriter {
 public:
  BinWriter() = default;
  ~BinWriter() { abandon(); }
  BinWriter(const BinWriter&) = delete;
  BinWriter& operator=(const BinWriter&) = delete;

  // open: starts the file at path, written under the temporary name
  // temp_name(path) until close(); false when it cannot be created (also
  // when a folder stands at path, which close could not replace).
  bool open(const std::string& path);
  bool is_open() const { return f_ != nullptr; }
  // The file's own name (the last one opened).
  const std::string& path() const { return path_; }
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
  // close: flushes and gives the file its own name, replacing the file of
  // that name; false when a write failed at any point, and then the
  // temporary file is removed and a file of that name is left as it was.
  bool close();
  // abandon: removes the file being written (also what the destructor does
  // with a file that was never closed, as on a stop while writing).
  void abandon();
  // failure: the report of the first step that failed since open (the
  // opening, a write, the close or the rename), with the system's reason,
  // for a caller whose run cannot go on without the file to throw: the
  // error stop then names the file and the cause (a full disk, a folder
  // of that name).
  WriteFailed failure() const;

 private:
  // fail: the first failure since open is the one reported
  void fail(WriteFailed::Step step, int error);
  std::FILE* f_ = nullptr;
  std::string path_;
  std::vector<unsigned char> rec_;
  Checksum sum_;
  bool ok_ = true;
  WriteFailed::Step step_ = WriteFailed::Step::Write;
  int error_ = 0;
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

// set_write_hook: h is called after every record any writer of the process
// writes, with their count so far (nullptr: none).  Tests end a run there
// to show that no file is left partial under its own name.
using WriteHook = void (*)(std::int64_t records);
void set_write_hook(WriteHook h);

// The temporary name a file is written under: path with ".part" appended.
std::string temp_name(const std::string& path);
// create_new: opens path for writing as a file created new: a file or
// link under the name is removed first (a link is never written through),
// and the file is created exclusively; nullptr (errno set) when that
// fails, as for a folder of that name (EISDIR).
std::FILE* create_new(const std::string& path);
// create_replacing: create_new of temp_name(path), the file that is to be
// renamed over path when complete; nullptr with errno EISDIR, before
// anything is written, when a folder stands at path, which the rename
// could not replace.
std::FILE* create_replacing(const std::string& path);

// ---- reusable files -----------------------------------------------------------

// checksum_file: folds into h the length of the file at path and the
// digest of its bytes, read once in large blocks (a file of gigabytes in
// a fraction of a second); a missing file folds in -1 and a failed read
// -3 in place of the length, so that neither matches a file read whole.
void checksum_file(Digester& h, const std::string& path);

// put_identity: the kind code of a reusable file and its identity (the
// checksum or digest of what it was made from), as three 4-byte items
// (five for a digest) ending the current record.  take_identity: reads
// them back; true when they are the last items of the record and equal
// kind and id (a file of the other width is never taken).
void put_identity(BinWriter& w, std::int32_t kind, std::uint64_t id);
bool take_identity(BinReader& r, std::int32_t kind, std::uint64_t id);
void put_identity(BinWriter& w, std::int32_t kind, const Digest& id);
bool take_identity(BinReader& r, std::int32_t kind, const Digest& id);

// permutation_pair: p(1..n) and q(1..n) (arrays from 0) each hold every
// value of 1..n once and undo each other: q(p(i)) = i.  An order read
// from a file is used only when this holds.
bool permutation_pair(const std::int32_t* p, const std::int32_t* q, std::int64_t n);

// Why a reusable file is not used.
enum class CacheState {
  Ok,       // reused
  Missing,  // no file: built without a word
  Foreign,  // whole, but made for another model (other input or settings)
  Damaged,  // broken frame, short or long record, value out of range, or
            // a content checksum that does not match
};

// mismatch_state: the state of a file whose header was read whole but
// names another analysis: Foreign when the rest of it is intact (every
// frame whole and the closing checksum right), else Damaged, since a
// flipped header bit also reads as another analysis.  Reads the file to
// its end.
CacheState mismatch_state(BinReader& in);

// cache_rebuilt: the screen line saying why file name is built afresh:
// another model's file, or a damaged one (nothing for Ok and Missing).
void cache_rebuilt(const std::string& name, CacheState why);

}  // namespace zl::io
