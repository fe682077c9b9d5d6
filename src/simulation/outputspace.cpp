#include "simulation/outputspace.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/simulation_record.h"

namespace zl {

namespace {

constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

// a * b, or kMaxBytes where the product would not fit
std::int64_t times_or_max(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > kMaxBytes / b ? kMaxBytes : a * b;
}

// A size for people: the largest unit that keeps a figure above 1.
std::string readable_size(std::int64_t bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1000.0 && u < 6) {
    v /= 1000.0;
    ++u;
  }
  char buf[48];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

// The characters of a drawn value near x: ten significant digits, as a
// draw from a continuous distribution has them, in the free format.
std::int64_t drawn_value_chars(double x) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%#.10G", x);
  return n > 0 ? n : 1;
}

}  // namespace

DiskRoom disk_room(const std::string& folder) {
  DiskRoom room;
  std::error_code ec;
  const std::filesystem::space_info s = std::filesystem::space(folder, ec);
  if (ec || s.available == static_cast<std::uintmax_t>(-1)) return room;
  room.available = s.available > static_cast<std::uintmax_t>(kMaxBytes) ? kMaxBytes : static_cast<std::int64_t>(s.available);
  struct statvfs v{};
  if (statvfs(folder.c_str(), &v) == 0 && v.f_frsize > 0) room.unit = static_cast<std::int64_t>(v.f_frsize);
  return room;
}

std::int64_t output_need(std::int64_t count, std::int64_t each, std::int64_t unit) {
  if (count <= 0 || each <= 0) return 0;
  if (unit > 1) each = each > kMaxBytes - (unit - 1) ? kMaxBytes : (each + unit - 1) / unit * unit;
  return times_or_max(count, each);
}

void check_output_room(const std::string& option, std::int64_t count, std::int64_t need, const DiskRoom& room) {
  if (room.available < 0 || need <= room.available) return;
  errl_set(1, fmt::free("***** ERROR : the output of \"" + option + "\" followed by " + std::to_string(count) +
                        " cannot fit on the disk"));
  errl_set(2, fmt::free(" ... it would need about " + readable_size(need) + " (" + std::to_string(need) +
                        " bytes); free in the working folder: " + readable_size(room.available)));
  errl_set(3, fmt::free(" ... ask for fewer, or make room on the disk"));
  write_errlines(1, 3, true);
}

std::int64_t sample_line_bytes(int jrand) {
  std::int64_t bytes = 1;  // the line end
  for (int k = 0; k <= numbers.krand; ++k) {
    if (jrand >= 0 && k != jrand) continue;
    const std::int64_t t = static_cast<std::int64_t>(model.kkfit(k)) * (model.kkfit(k) + 1) / 2;
    for (std::int64_t ij = 1; ij <= t; ++ij) bytes += 1 + drawn_value_chars(model.cov(ij, k));
  }
  return bytes;
}

std::int64_t simdata_file_bytes(std::int64_t records, int values, bool user_format) {
  const std::int64_t n = std::max(values, 1);
  // free format: a blank and a character per value, nine more for the
  // residual's digits and point; a user format: one column per value;
  // then the line end
  const std::int64_t line = user_format ? n + 1 : 2 * n + 9 + 1;
  return times_or_max(records, line);
}

void check_sample_room(int jrand) {
  const std::int64_t n = simulation.nrepsim;
  check_output_room("--sample", n, output_need(n, sample_line_bytes(jrand), 1), disk_room("."));
}

void check_simulation_room(std::int64_t records, int values, bool user_format) {
  const std::int64_t n = simulation.nrepsim;
  const DiskRoom room = disk_room(".");
  check_output_room("--simul", n, output_need(n, simdata_file_bytes(records, values, user_format), room.unit), room);
}

}  // namespace zl
