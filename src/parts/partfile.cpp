/*
 * Tests and words the range of part values, words a mismatch between two triangles, and parses a
 * matrix header in its tabbed or its fixed layout.
 */
#include "parts/partfile.h"

#include <cmath>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"

namespace zl {

bool part_value_ok(double v) { return std::isfinite(v) && std::fabs(v) <= kPartValueMax; }

std::string part_value_range() { return "the limit is +-" + fmt::free_item(kPartValueMax); }

std::string asymmetry_words(const Asymmetry& a) {
  // fmt::free starts its text with a blank: the first one is cut, the second stays as the space
  // after the comma.
  return fmt::free("row", a.i, "column", a.j, "holds", a.upper).substr(1) + "," +
         fmt::free("row", a.j, "column", a.i, "holds", a.lower);
}

bool read_block_header(std::string_view s, bool blank_zero, BlockHeader& h) {
  // compute: an edited line, item by item
  h = BlockHeader{};
  if (s.find('\t') != std::string_view::npos) {
    io::FreeItems items(s);
    std::string_view k, kfit, name;
    if (!items.next(k) || !items.next(kfit) || !io::parse_int(k, h.k) || !io::parse_int(kfit, h.kfit)) return false;
    // The name is optional here: a line with two numbers alone still succeeds and leaves h.name
    // empty.
    if (items.next(name)) h.name = std::string(name);
    return true;
  }

  // compute: the fixed layout
  const std::string ck(fmt::strip(columns(s, 1, 4))), cf(fmt::strip(columns(s, 5, 8)));
  auto field = [blank_zero](const std::string& c, int& v) { return (blank_zero && c.empty()) || io::parse_int(c, v); };
  if (!field(ck, h.k) || !field(cf, h.kfit)) return false;
  h.name = std::string(fmt::trim(columns(s, 13, 32)));
  return true;
}

}  // namespace zl
