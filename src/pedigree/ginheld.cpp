#include "pedigree/ginheld.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "state/model_record.h"

namespace zl {

namespace {

// Elements per block record: large enough that a pass costs its copies,
// small enough that the block is a few MB.
constexpr std::size_t kBlock = 1 << 16;
// The layout of the records below and of the identity; a file of another
// layout is foreign (layout 1 named the text by its size and time of last
// change, which an edit can keep; layout 2 by a 64-bit checksum in which
// two edits could cancel, and its narrower identity is never taken for
// the digest of layout 3).
constexpr std::int32_t kLayout = 3;

std::uint64_t g_stamp = 0;

[[noreturn]] void held_unreadable(const std::string& name) {
  errl_set(1, fmt::free("***** ERROR reading the general inverse held in " + fmt::quoted(name)));
  errl_set(2, fmt::free("      the file is missing, ends early or cannot be read (changed while the run went on?)"));
  write_errlines(1, 2, true);
  stopzelmor();
}

}  // namespace

std::uint64_t held_gin_stamp() { return g_stamp; }

io::Digest gin_text_sum(const std::string& text) {
  io::Digester h;
  h.i4(kLayout);
  io::checksum_file(h, text);
  return h.digest();
}

std::string held_gin_name(int irand) { return "ginverse_" + std::string(fmt::trim(model.krandom(irand))) + ".bin"; }

// ---- writing ----------------------------------------------------------------------

// The file: a header record (log determinant, identity of the text), one
// record per block (count, columns, rows, values), an end record (a count
// of 0), then the checksum record.
bool HeldGinWriter::open(const std::string& name, const io::Digest& text_sum, double det) {
  ++g_stamp;
  b_ = GinBlock{};
  b_.col.reserve(kBlock);
  b_.row.reserve(kBlock);
  b_.val.reserve(kBlock);
  if (!w_.open(name)) return false;
  w_.r8(det);
  io::put_identity(w_, kCacheGinHeld, text_sum);
  return w_.end_record();
}

void HeldGinWriter::add(std::int32_t col, std::int32_t row, double val) {
  b_.col.push_back(col);
  b_.row.push_back(row);
  b_.val.push_back(val);
  if (b_.col.size() == kBlock) flush();
}

void HeldGinWriter::flush() {
  const auto n = static_cast<std::int64_t>(b_.col.size());
  w_.i4(static_cast<std::int32_t>(n)).i4s(b_.col.data(), n).i4s(b_.row.data(), n).r8s(b_.val.data(), n);
  w_.end_record();
  b_.col.clear();
  b_.row.clear();
  b_.val.clear();
}

bool HeldGinWriter::close() {
  if (!b_.col.empty()) flush();
  // the end record: no elements, so that a reader knows the last block
  w_.i4(0);
  w_.end_record();
  w_.checksum_record();
  return w_.close();
}

// ---- taking it in a later run -------------------------------------------------------

io::CacheState take_held_gin(const std::string& name, const io::Digest& text_sum, double& det) {
  // check inputs
  if (io::file_size(name) < 0) return io::CacheState::Missing;
  io::BinReader in;
  if (!in.open(name)) return io::CacheState::Damaged;

  // compute: the header names the text by its bytes; the rest must be whole
  double d = 0.0;
  if (in.next_record() != io::ReadStatus::Ok || !in.r8(d)) return io::CacheState::Damaged;
  if (!io::take_identity(in, kCacheGinHeld, text_sum)) return io::mismatch_state(in);
  for (;;) {
    if (in.next_record() != io::ReadStatus::Ok) return io::CacheState::Damaged;
    std::int32_t n = 0;
    if (!in.i4(n) || n < 0 || static_cast<std::size_t>(n) > kBlock || in.left() != 16 * static_cast<std::size_t>(n))
      return io::CacheState::Damaged;
    if (n == 0) break;
  }
  if (!in.rest_intact()) return io::CacheState::Damaged;
  det = d;
  ++g_stamp;
  return io::CacheState::Ok;
}

// ---- reading within the run ---------------------------------------------------------

void for_each_held_block(int irand, const std::function<bool(const GinBlock&)>& fn) {
  // set up: the block's arrays are kept from pass to pass, so that a pass
  // costs its reads and not fresh storage
  const std::string name = held_gin_name(irand);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"), &std::fclose);
  std::FILE* f = file.get();
  if (f == nullptr) held_unreadable(name);
  // one block per pass under way (a pass may run inside another's fn)
  static std::vector<std::unique_ptr<GinBlock>> blocks;
  static std::size_t depth = 0;
  if (blocks.size() <= depth) blocks.push_back(std::make_unique<GinBlock>());
  GinBlock& b = *blocks[depth];
  struct Nest {
    std::size_t& d;
    explicit Nest(std::size_t& x) : d(x) { ++d; }
    ~Nest() { --d; }
  } nest(depth);
  auto fail = [&] { held_unreadable(name); };
  // each record framed by its length before and after it
  auto frame = [&](std::int32_t len) {
    std::int32_t end = 0;
    return std::fread(&end, 4, 1, f) == 1 && end == len;
  };
  std::int32_t len = 0;
  std::vector<unsigned char> head;
  if (std::fread(&len, 4, 1, f) != 1 || len < 0) fail();
  head.resize(static_cast<std::size_t>(len));
  if ((len > 0 && std::fread(head.data(), 1, head.size(), f) != head.size()) || !frame(len)) fail();

  // compute: block by block up to the end record
  for (;;) {
    std::int32_t n = 0;
    if (std::fread(&len, 4, 1, f) != 1 || std::fread(&n, 4, 1, f) != 1 || n < 0 ||
        static_cast<std::size_t>(n) > kBlock || len != 4 + 16 * n)
      fail();
    if (n == 0) {
      if (!frame(len)) fail();
      break;
    }
    b.n = static_cast<std::size_t>(n);
    b.col.resize(kBlock);
    b.row.resize(kBlock);
    b.val.resize(kBlock);
    if (std::fread(b.col.data(), 4, b.n, f) != b.n || std::fread(b.row.data(), 4, b.n, f) != b.n ||
        std::fread(b.val.data(), 8, b.n, f) != b.n || !frame(len))
      fail();
    if (!fn(b)) break;
  }
}

void for_each_held_element(int irand, const std::function<bool(std::int64_t, std::int64_t, double)>& fn) {
  for_each_held_block(irand, [&](const GinBlock& b) {
    for (std::size_t k = 0; k < b.n; ++k)
      if (!fn(b.row[k], b.col[k], b.val[k])) return false;
    return true;
  });
}

}  // namespace zl
