#include "io/binfile.h"

#include "io/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
// The widest vector kernel the processor runs, chosen when the program
// starts: the same digest, in a third of the time of the plain kernel.
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

namespace zl::io {

namespace {
WriteHook g_hook = nullptr;
std::int64_t g_records = 0;

template <class T>
void append(std::vector<unsigned char>& rec, const T* v, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(v);
  rec.insert(rec.end(), p, p + n * sizeof(T));
}
}  // namespace

// ---- Digester ---------------------------------------------------------------------

struct Digester::State {
  XXH3_state_t* st = nullptr;
  State() : st(XXH3_createState()) {
    if (st == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(st);
  }
  ~State() { XXH3_freeState(st); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Digester::Digester() : s_(std::make_unique<State>()) {}
Digester::~Digester() = default;

void Digester::bytes(const void* p, std::size_t n) {
  if (n > 0) XXH3_128bits_update(s_->st, p, n);
}

Digest Digester::digest() const {
  const XXH128_hash_t h = XXH3_128bits_digest(s_->st);
  return Digest{h.low64, h.high64};
}

// ---- BinWriter ----------------------------------------------------------------------

bool BinWriter::open(const std::string& path) {
  abandon();
  path_ = path;
  ok_ = true;
  error_ = 0;
  f_ = create_replacing(path);
  if (!f_) fail(WriteFailed::Step::Open, errno);
  rec_.clear();
  sum_ = Checksum{};
  return ok_;
}

void BinWriter::fail(WriteFailed::Step step, int error) {
  if (error_ == 0) {
    step_ = step;
    error_ = error != 0 ? error : EIO;  // a failed call that left no number still failed
  }
  ok_ = false;
}

WriteFailed BinWriter::failure() const {
  // the file of that name is as it was: written under the temporary name,
  // which a failure removes
  std::error_code ec;
  const bool there = std::filesystem::exists(path_, ec);
  return WriteFailed(path_, Mode::Replace, error_ != 0 ? step_ : WriteFailed::Step::Write, error_ != 0 ? error_ : EIO,
                     there ? WriteFailed::Left::Earlier : WriteFailed::Left::None);
}

BinWriter& BinWriter::i4(std::int32_t v) {
  append(rec_, &v, 1);
  return *this;
}
BinWriter& BinWriter::r8(double v) {
  append(rec_, &v, 1);
  return *this;
}
BinWriter& BinWriter::text(std::string_view s, std::size_t n) {
  std::string t(s.substr(0, std::min(n, s.size())));
  t.resize(n, ' ');
  append(rec_, t.data(), n);
  return *this;
}
BinWriter& BinWriter::i4s(const std::int32_t* v, std::int64_t n) {
  if (n > 0) append(rec_, v, static_cast<std::size_t>(n));
  return *this;
}
BinWriter& BinWriter::r8s(const double* v, std::int64_t n) {
  if (n > 0) append(rec_, v, static_cast<std::size_t>(n));
  return *this;
}

bool BinWriter::end_record() {
  if (!f_) return false;
  if (rec_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    fail(WriteFailed::Step::Write, EFBIG);  // no length word holds it
    rec_.clear();
    return false;
  }
  auto len = static_cast<std::int32_t>(rec_.size());
  errno = 0;
  bool w = std::fwrite(&len, 4, 1, f_) == 1;
  if (!rec_.empty()) w = w && std::fwrite(rec_.data(), 1, rec_.size(), f_) == rec_.size();
  w = w && std::fwrite(&len, 4, 1, f_) == 1;
  if (!w) fail(WriteFailed::Step::Write, errno);
  sum_.i4(len);
  sum_.bytes(rec_.data(), rec_.size());
  sum_.i4(len);
  rec_.clear();
  if (g_hook) g_hook(++g_records);
  return w;
}

bool BinWriter::checksum_record() {
  std::uint64_t h = sum_.h;
  rec_.assign(kChecksumTag.begin(), kChecksumTag.end());
  append(rec_, &h, 1);
  return end_record();
}

bool BinWriter::close() {
  if (!f_) return ok_;
  errno = 0;
  if (std::fclose(f_) != 0) fail(WriteFailed::Step::Close, errno);
  f_ = nullptr;
  // rename within one folder replaces the old file in one step: a reader
  // sees the old file or the new one, never a part of either
  const std::string tmp = temp_name(path_);
  errno = 0;
  if (ok_ && std::rename(tmp.c_str(), path_.c_str()) != 0) fail(WriteFailed::Step::Rename, errno);
  if (!ok_) std::remove(tmp.c_str());
  return ok_;
}

void BinWriter::abandon() {
  if (!f_) return;
  std::fclose(f_);
  f_ = nullptr;
  std::remove(temp_name(path_).c_str());
  ok_ = false;
}

bool BinReader::open(const std::string& path) {
  close();
  f_ = std::fopen(path.c_str(), "rb");
  rec_.clear();
  pos_ = 0;
  ok_ = true;
  sum_ = sum_now_ = Checksum{};
  return f_ != nullptr;
}

ReadStatus BinReader::next_record() {
  rec_.clear();
  pos_ = 0;
  ok_ = true;
  sum_ = sum_now_;
  if (!f_) return ReadStatus::Bad;
  std::int32_t len = 0, len2 = 0;
  std::size_t got = std::fread(&len, 1, 4, f_);
  if (got == 0 && std::feof(f_)) return ReadStatus::End;
  if (got != 4 || len < 0) return ReadStatus::Bad;
  // Read in bounded steps, so a corrupt length does not claim the memory
  // before the file runs short.
  std::size_t want = static_cast<std::size_t>(len);
  constexpr std::size_t kStep = 1u << 24;
  while (rec_.size() < want) {
    std::size_t n = std::min(kStep, want - rec_.size());
    std::size_t old = rec_.size();
    rec_.resize(old + n);
    if (std::fread(rec_.data() + old, 1, n, f_) != n) return ReadStatus::Bad;
  }
  if (std::fread(&len2, 1, 4, f_) != 4 || len2 != len) return ReadStatus::Bad;
  sum_now_.i4(len);
  sum_now_.bytes(rec_.data(), rec_.size());
  sum_now_.i4(len);
  return ReadStatus::Ok;
}

bool BinReader::rest_intact() {
  // compute: the checksum record must be the last record
  for (;;) {
    ReadStatus st = next_record();
    if (st != ReadStatus::Ok) return false;
    const std::size_t tag = kChecksumTag.size();
    if (rec_.size() != tag + 8 || std::memcmp(rec_.data(), kChecksumTag.data(), tag) != 0) continue;
    std::uint64_t h = 0;
    std::memcpy(&h, rec_.data() + tag, 8);
    if (h != sum_.h) return false;
    return next_record() == ReadStatus::End;
  }
}

bool BinReader::take(void* dst, std::size_t n) {
  if (!ok_ || rec_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  std::memcpy(dst, rec_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool BinReader::i4(std::int32_t& v) { return take(&v, 4); }
bool BinReader::r8(double& v) { return take(&v, 8); }
bool BinReader::text(std::string& s, std::size_t n) {
  s.resize(n);
  return take(s.data(), n);
}
bool BinReader::i4s(std::int32_t* v, std::int64_t n) {
  return n <= 0 || take(v, static_cast<std::size_t>(n) * 4);
}
bool BinReader::r8s(double* v, std::int64_t n) {
  return n <= 0 || take(v, static_cast<std::size_t>(n) * 8);
}

void BinReader::rewind() {
  if (f_) std::rewind(f_);
  rec_.clear();
  pos_ = 0;
  ok_ = true;
  sum_ = sum_now_ = Checksum{};
}

void BinReader::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

// ---- RecordStream ----------------------------------------------------------------

namespace {
constexpr std::size_t kBlock = std::size_t{1} << 23;  // 8 MB read blocks
}

bool RecordStream::open(const std::string& path, bool hold) {
  close();
  path_ = path;
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) return false;
  if (hold) {
    std::int64_t n = file_size(path);
    if (n < 0) {
      close();
      return false;
    }
    buf_.resize(static_cast<std::size_t>(n));
    bool ok = n == 0 || std::fread(buf_.data(), 1, buf_.size(), f_) == buf_.size();
    std::fclose(f_);
    f_ = nullptr;
    if (!ok) {
      close();
      return false;
    }
    held_ = true;
    end_ = buf_.size();
  } else {
    // a block no larger than the file: the stream is opened on every pass
    // over a small file too, and a fresh 8 MB block each time costs its
    // clearing and page faults, not the reading
    const std::int64_t n = file_size(path);
    buf_.resize(n < 0 ? kBlock : std::max<std::size_t>(8, std::min(kBlock, static_cast<std::size_t>(n))));
    end_ = 0;
  }
  pos_ = 0;
  return true;
}

bool RecordStream::fill(std::size_t need) {
  if (end_ - pos_ >= need) return true;
  if (held_ || !f_) return false;
  // keep the unread tail, then read as much as the buffer takes
  std::size_t left = end_ - pos_;
  if (pos_ > 0 && left > 0) std::memmove(buf_.data(), buf_.data() + pos_, left);
  pos_ = 0;
  end_ = left;
  if (need > buf_.size()) buf_.resize(std::max(need, buf_.size() * 2));
  while (end_ < need) {
    std::size_t got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, f_);
    if (got == 0) break;
    end_ += got;
  }
  return end_ - pos_ >= need;
}

ReadStatus RecordStream::next(const unsigned char*& p, std::size_t& n) {
  if (!is_open()) return ReadStatus::Bad;
  if (!fill(4)) return end_ == pos_ ? ReadStatus::End : ReadStatus::Bad;
  std::int32_t len = 0, len2 = 0;
  std::memcpy(&len, buf_.data() + pos_, 4);
  if (len < 0) return ReadStatus::Bad;
  std::size_t need = 8 + static_cast<std::size_t>(len);
  if (!fill(need)) return ReadStatus::Bad;
  std::memcpy(&len2, buf_.data() + pos_ + 4 + static_cast<std::size_t>(len), 4);
  if (len2 != len) return ReadStatus::Bad;
  p = buf_.data() + pos_ + 4;
  n = static_cast<std::size_t>(len);
  pos_ += need;
  return ReadStatus::Ok;
}

void RecordStream::rewind() {
  pos_ = 0;
  if (!held_) {
    end_ = 0;
    if (f_) std::rewind(f_);
  }
}

void RecordStream::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
  std::vector<unsigned char>().swap(buf_);
  pos_ = end_ = 0;
  held_ = false;
}

std::int64_t file_size(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

std::string temp_name(const std::string& path) { return path + ".part"; }

std::FILE* create_new(const std::string& path) {
  // What stands under the name is no file of this run: a file left by a
  // run that was killed, or a link planted there, which an opening for
  // writing would follow into another folder.  unlink removes the link,
  // not what it points to, and leaves a folder (EISDIR); exclusive
  // creation fails on anything still there.
  errno = 0;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
  errno = 0;
  return std::fopen(path.c_str(), "wbx");
}

std::FILE* create_replacing(const std::string& path) {
  // a folder at path would be found only by the rename, after the whole
  // file was written (a relationship inverse, the recoded data); a link
  // there, even to a folder, the rename replaces
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    errno = EISDIR;
    return nullptr;
  }
  return create_new(temp_name(path));
}

void set_write_hook(WriteHook h) {
  g_hook = h;
  g_records = 0;
}

// ---- reusable files ----------------------------------------------------------------

void checksum_file(Digester& h, const std::string& path) {
  // set up
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    h.i8(-1);
    return;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // compute: blocks small enough to be hashed from the processor's cache
  // right after the read put them there (a file of a dense general
  // inverse runs to gigabytes), and no larger than the file (a small one
  // is digested many times in some runs)
  constexpr std::size_t kRead = std::size_t{1} << 20;
  struct stat st {};
  const std::size_t size = ::fstat(fd, &st) == 0 && st.st_size >= 0 ? static_cast<std::size_t>(st.st_size) : kRead;
  std::vector<unsigned char> buf(std::clamp<std::size_t>(size + 1, 4096, kRead));
  Digester d;
  std::int64_t total = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;  // also a folder of that name (EISDIR)
      break;
    }
    d.bytes(buf.data(), static_cast<std::size_t>(n));
    total += n;
  }
  ::close(fd);

  // write: the length first, so that items fed after the file cannot be
  // taken for its bytes
  h.i8(failed ? -3 : total);
  h.digest_of(d.digest());
}

void put_identity(BinWriter& w, std::int32_t kind, std::uint64_t id) {
  w.i4(kind).i4(static_cast<std::int32_t>(id & 0xffffffffu)).i4(static_cast<std::int32_t>(id >> 32));
}

namespace {
std::uint64_t join_halves(std::int32_t lo, std::int32_t hi) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) | static_cast<std::uint32_t>(lo);
}
}  // namespace

bool take_identity(BinReader& r, std::int32_t kind, std::uint64_t id) {
  std::int32_t k = 0, lo = 0, hi = 0;
  if (!r.i4(k) || !r.i4(lo) || !r.i4(hi) || !r.record_done()) return false;
  return k == kind && join_halves(lo, hi) == id;
}

void put_identity(BinWriter& w, std::int32_t kind, const Digest& id) {
  w.i4(kind);
  for (std::uint64_t x : {id.lo, id.hi})
    w.i4(static_cast<std::int32_t>(x & 0xffffffffu)).i4(static_cast<std::int32_t>(x >> 32));
}

bool take_identity(BinReader& r, std::int32_t kind, const Digest& id) {
  std::int32_t k = 0, w[4] = {};
  if (!r.i4(k) || !r.i4s(w, 4) || !r.record_done()) return false;
  return k == kind && join_halves(w[0], w[1]) == id.lo && join_halves(w[2], w[3]) == id.hi;
}

bool permutation_pair(const std::int32_t* p, const std::int32_t* q, std::int64_t n) {
  // p maps 1..n into 1..n, and q undoes it: then p is one-to-one, so onto
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t v = p[i];
    if (v < 1 || v > n || q[v - 1] != i + 1) return false;
  }
  return true;
}

CacheState mismatch_state(BinReader& in) { return in.rest_intact() ? CacheState::Foreign : CacheState::Damaged; }

void cache_rebuilt(const std::string& name, CacheState why) {
  if (why == CacheState::Foreign)
    screen(" File \"" + name + "\" belongs to another model - built anew");
  else if (why == CacheState::Damaged)
    screen(" File \"" + name + "\" is damaged - built anew");
}

}  // namespace zl::io
