#include "io/units.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "io/binfile.h"

namespace zl::io {

namespace {

struct OpenUnit {
  std::FILE* f = nullptr;
  std::string name;
  bool replace = false;  // written under temp_name(name)
};

std::map<int, OpenUnit>& table() {
  static std::map<int, OpenUnit> t;
  return t;
}

}  // namespace

bool open_unit(int u, const std::string& path, Mode mode) {
  close_unit(u);
  const bool replace = mode == Mode::Replace;
  std::FILE* f = std::fopen((replace ? temp_name(path) : path).c_str(), mode == Mode::Append ? "a" : "w");
  if (!f) return false;
  table()[u] = OpenUnit{f, path, replace};
  return true;
}

bool unit_open(int u) { return u == kScreen || table().count(u) != 0; }

void write_line(int u, std::string_view s) {
  std::FILE* f = stdout;
  if (u != kScreen) {
    auto it = table().find(u);
    if (it == table().end()) throw std::logic_error("write to unit " + std::to_string(u) + " that is not open");
    f = it->second.f;
  }
  // An empty line may come as a view without storage: write no bytes then.
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
  // The screen goes out line by line also into a pipe or a file, so that
  // the progress of a long run shows as it happens and a run stopped from
  // outside leaves what it had said.
  if (u == kScreen) std::fflush(f);
}

void append_line(int u, const std::string& name, std::string_view line) {
  close_unit(u);
  if (!open_unit(u, name, Mode::Append)) return;
  write_line(u, line);
  close_unit(u);
}

void close_unit(int u) {
  auto it = table().find(u);
  if (it == table().end()) return;
  const OpenUnit o = it->second;
  table().erase(it);
  const bool ok = std::fclose(o.f) == 0;
  if (!o.replace) return;
  const std::string tmp = temp_name(o.name);
  if (!ok || std::rename(tmp.c_str(), o.name.c_str()) != 0) std::remove(tmp.c_str());
}

void close_all_units() {
  for (auto& [u, o] : table()) {
    std::fclose(o.f);
    if (o.replace) std::remove(temp_name(o.name).c_str());
  }
  table().clear();
  std::fflush(stdout);
}

std::string unit_name(int u) {
  auto it = table().find(u);
  return it == table().end() ? std::string() : it->second.name;
}

void screen(std::string_view s) { write_line(kScreen, s); }

void flush_screen() { std::fflush(stdout); }

}  // namespace zl::io
