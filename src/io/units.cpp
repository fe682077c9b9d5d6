#include "io/units.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/binfile.h"

namespace zl::io {

namespace {

constexpr std::int64_t kNew = -1, kUnknown = -2;

struct OpenUnit {
  std::FILE* f = nullptr;
  std::string name;
  Mode mode = Mode::Write;
  // Append: the size the file had at open; kNew when it did not exist,
  // kUnknown when its size could not be taken (it is then left alone)
  std::int64_t start = kUnknown;
};

// Every line written looks its unit up here: the guard of the table is
// tested where it is called, not behind a call of its own.
[[gnu::always_inline]] inline std::map<int, OpenUnit>& table() {
  static std::map<int, OpenUnit> t;
  return t;
}

// A failed call that left no error number still failed.
int error_now() { return errno != 0 ? errno : EIO; }

// give_up: the unit o failed at step with error err: its file closed
// unchecked and left as its mode promises, then WriteFailed.
[[noreturn]] void give_up(const OpenUnit& o, WriteFailed::Step step, int err) {
  // close: the unit is done with whatever the close says
  if (o.f) std::fclose(o.f);
  // restore: what the file held before this opening
  using Left = WriteFailed::Left;
  Left left = Left::Cut;
  std::error_code ec;
  if (o.mode == Mode::Replace) {
    std::remove(temp_name(o.name).c_str());
    left = std::filesystem::exists(o.name, ec) ? Left::Earlier : Left::None;
  } else if (o.mode == Mode::Append && o.start == kNew) {
    if (std::remove(o.name.c_str()) == 0) left = Left::None;
  } else if (o.mode == Mode::Append && o.start >= 0) {
    std::filesystem::resize_file(o.name, static_cast<std::uintmax_t>(o.start), ec);
    if (!ec) left = Left::Earlier;
  }
  throw WriteFailed(o.name, o.mode, step, err, left);
}

}  // namespace

WriteFailed::WriteFailed(std::string f, Mode m, Step s, int e, Left l)
    : std::runtime_error("cannot write file \"" + f + "\": " + std::strerror(e)),
      file(std::move(f)),
      mode(m),
      step(s),
      error(e),
      left(l) {}

void open_unit(int u, const std::string& path, Mode mode) {
  close_unit(u);
  const bool replace = mode == Mode::Replace, append = mode == Mode::Append;
  std::error_code ec;
  const bool existed = append && std::filesystem::exists(path, ec);
  errno = 0;
  std::FILE* f = replace ? create_replacing(path) : std::fopen(path.c_str(), append ? "a" : "w");
  if (!f) {
    // nothing was opened, so nothing was emptied or added: whatever had
    // the name before still has it
    const int err = error_now();
    std::error_code there;
    const bool any = std::filesystem::exists(path, there);
    using Left = WriteFailed::Left;
    throw WriteFailed(path, mode, WriteFailed::Step::Open, err, any ? Left::Earlier : Left::None);
  }
  // an appended file's size, to take a failed addition off again
  std::int64_t start = kUnknown;
  struct stat st{};
  if (append && !ec && !existed) {
    start = kNew;
  } else if (append && !ec && fstat(fileno(f), &st) == 0) {
    start = static_cast<std::int64_t>(st.st_size);
  }
  table()[u] = OpenUnit{f, path, mode, start};
}

bool unit_open(int u) { return u == kScreen || table().count(u) != 0; }

void write_line(int u, std::string_view s) {
  // The screen goes out line by line also into a pipe or a file, so that
  // the progress of a long run shows as it happens and a run stopped from
  // outside leaves what it had said.
  if (u == kScreen) {
    if (!s.empty()) std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  auto it = table().find(u);
  if (it == table().end()) throw std::logic_error("write to unit " + std::to_string(u) + " that is not open");
  std::FILE* f = it->second.f;
  // An empty line may come as a view without storage: write no bytes then.
  errno = 0;
  const bool ok = (s.empty() || std::fwrite(s.data(), 1, s.size(), f) == s.size()) && std::fputc('\n', f) != EOF;
  if (ok) return;
  const int err = error_now();
  const OpenUnit o = it->second;
  table().erase(it);
  give_up(o, WriteFailed::Step::Write, err);
}

void append_line(int u, const std::string& name, std::string_view line) {
  close_unit(u);
  open_unit(u, name, Mode::Append);
  write_line(u, line);
  close_unit(u);
}

void close_unit(int u) {
  auto it = table().find(u);
  if (it == table().end()) return;
  OpenUnit o = it->second;
  table().erase(it);
  // close: a failed write may show only when the buffer goes out
  errno = 0;
  const bool flushed = std::fflush(o.f) == 0 && !std::ferror(o.f);
  if (!flushed) give_up(o, WriteFailed::Step::Write, error_now());
  errno = 0;
  const bool closed = std::fclose(o.f) == 0;
  o.f = nullptr;
  if (!closed) give_up(o, WriteFailed::Step::Close, error_now());
  if (o.mode != Mode::Replace) return;
  // rename within one folder replaces the old file in one step: a reader
  // sees the old file or the new one, never a part of either
  errno = 0;
  if (std::rename(temp_name(o.name).c_str(), o.name.c_str()) != 0) give_up(o, WriteFailed::Step::Rename, error_now());
}

void close_all_units() {
  for (auto& [u, o] : table()) {
    std::fclose(o.f);
    if (o.mode == Mode::Replace) std::remove(temp_name(o.name).c_str());
  }
  table().clear();
  std::fflush(stdout);
}

void finish_units() {
  // Replace files first: removing them cannot fail, so a failed close
  // below leaves none behind
  for (auto it = table().begin(); it != table().end();) {
    if (it->second.mode != Mode::Replace) {
      ++it;
      continue;
    }
    std::fclose(it->second.f);
    std::remove(temp_name(it->second.name).c_str());
    it = table().erase(it);
  }
  while (!table().empty()) close_unit(table().begin()->first);
  std::fflush(stdout);
}

std::string unit_name(int u) {
  auto it = table().find(u);
  return it == table().end() ? std::string() : it->second.name;
}

void screen(std::string_view s) { write_line(kScreen, s); }

void flush_screen() { std::fflush(stdout); }

}  // namespace zl::io
