/*
 * Turns the text of a layout such as "2I5,3X,F8.2" into a flat list of descriptors and writes a
 * series of numbers with that list. The text is stripped of blanks and upper-cased, then Parser
 * walks it once from left to right, writing out repeat counts and groups as it goes, so that
 * render needs no more than one index into the list. render goes round the list for as long as
 * there are values and starts a new line at each return to its head. It relies on the parser
 * having refused a layout of X items alone: with no data descriptor to stop at, its search for the
 * next one would never end.
 */
#include "io/userfmt.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <utility>

#include "io/fmt.h"

namespace zl::io {

namespace {

constexpr int kMaxWidth = 99;
constexpr int kMaxRepeat = 999;
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxItems = 10000;

// Recursive-descent parser over the text without blanks, upper-cased.
class Parser {
 public:
  explicit Parser(std::string s) : s_(std::move(s)) {}

  bool parse(UserFormat& f, std::string& why) {
    std::vector<UserFormat::Item> out;
    // A leading parenthesis counts as the one around the whole layout, so nothing may follow its
    // partner.
    bool outer = !s_.empty() && s_.front() == '(';
    if (outer) ++p_;
    if (!list(out, 0, outer)) {
      why = why_;
      return false;
    }
    if (p_ != s_.size()) return fail(why, "unexpected text after the layout");
    bool data = false;
    for (const auto& it : out) data = data || it.kind != 'X';
    if (!data) return fail(why, "no I, F, E, ES or G descriptor");
    f.items = std::move(out);
    return true;
  }

 private:
  bool fail(std::string& why, const std::string& text) {
    why = text;
    return false;
  }
  bool err(const std::string& text) {
    // Quotes the text from the current position on: "I5,Q3" is reported at "Q3".
    if (why_.empty()) why_ = text + " at \"" + s_.substr(std::min(p_, s_.size())) + "\"";
    return false;
  }
  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[p_]; }

  // Unsigned number; false when none stands here.
  bool number(int& v) {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    long n = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      n = n * 10 + (s_[p_++] - '0');
      // The cap keeps a long run of digits from overflowing, and still lies above every limit the
      // callers test, so such a number is refused.
      if (n > 100000) n = 100000;
    }
    v = static_cast<int>(n);
    return true;
  }

  // list := item { "," item } ; closed by ")" when `closed`.
  bool list(std::vector<UserFormat::Item>& out, int depth, bool closed) {
    // The outer parentheses are depth 0, so eight groups may stand inside one another and a ninth
    // is refused; this bounds the recursion.
    if (depth > kMaxDepth) return err("groups nested too deep");
    for (;;) {
      if (!item(out, depth)) return false;
      if (out.size() > kMaxItems) return err("layout too long");
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (closed) {
        if (peek() != ')') return err("missing \")\"");
        ++p_;
      }
      return true;
    }
  }

  bool item(std::vector<UserFormat::Item>& out, int depth) {
    int r = 1;
    bool counted = number(r);
    if (counted && (r < 1 || r > kMaxRepeat)) return err("repeat count outside 1..999");
    char k = peek();
    if (k == '(') {
      ++p_;
      std::vector<UserFormat::Item> group;
      if (!list(group, depth + 1, true)) return false;
      // Tested before copying, so nested counts cannot fill memory: in 999(999(I5)) the inner
      // group gives 999 items, and 999 times that is refused.
      if (group.size() * static_cast<std::size_t>(r) > kMaxItems) return err("layout too long");
      for (int i = 0; i < r; ++i) out.insert(out.end(), group.begin(), group.end());
      return true;
    }
    UserFormat::Item it;
    if (k == 'X') {
      ++p_;
      it.kind = 'X';
      // The count before X is a width, not a repeat: 3X becomes one item three wide.
      it.w = counted ? r : 1;
      out.push_back(it);
      return true;
    }
    if (k == 'E' && p_ + 1 < s_.size() && s_[p_ + 1] == 'S') {
      p_ += 2;
      it.kind = 'S';
    } else if (k == 'I' || k == 'F' || k == 'E' || k == 'G') {
      ++p_;
      it.kind = k;
    } else {
      return err("not a descriptor this program writes");
    }
    if (!number(it.w) || it.w < 1 || it.w > kMaxWidth) return err("width missing or outside 1..99");
    if (peek() == '.') {
      ++p_;
      if (!number(it.d) || it.d > it.w) return err("decimals missing or wider than the field");
    } else if (it.kind != 'I') {
      return err("decimals missing");
    }
    // After F an exponent part is left unread, so "F8.2E3" fails in the caller as stray text.
    if (it.kind != 'I' && it.kind != 'F' && peek() == 'E') {
      ++p_;
      if (!number(it.e) || it.e < 1 || it.e > 3) return err("exponent digits outside 1..3");
    }
    if (it.kind == 'I') it.e = 0;
    if (static_cast<std::size_t>(r) > kMaxItems) return err("layout too long");
    for (int i = 0; i < r; ++i) out.push_back(it);
    return true;
  }

  std::string s_;
  std::size_t p_ = 0;
  std::string why_;
};

}  // namespace

bool parse_user_format(std::string_view text, UserFormat& f, std::string& why) {
  // set up: blanks carry no meaning in a layout
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\t') s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.items.clear();
  if (s.empty()) {
    why = "no layout given";
    return false;
  }
  // compute
  return Parser(std::move(s)).parse(f, why);
}

std::vector<std::string> render(const UserFormat& f, const std::vector<double>& values) {
  std::vector<std::string> lines;
  if (f.items.empty() || values.empty()) return lines;
  std::string line;
  std::size_t k = 0;
  for (double v : values) {
    // blanks up to the next data descriptor; a new line after the last one
    for (;;) {
      // The wrap waits for a further value, so a list used up exactly by the last value leaves no
      // empty line behind.
      if (k == f.items.size()) {
        lines.push_back(line);
        line.clear();
        k = 0;
      }
      if (f.items[k].kind != 'X') break;
      line += fmt::X(f.items[k++].w);
    }
    const auto& it = f.items[k++];
    switch (it.kind) {
      case 'I':
        // A value no integer can hold shows as a field of asterisks.
        if (std::isfinite(v) && std::fabs(v) < 9.0e18)
          line += fmt::I(static_cast<std::int64_t>(std::llround(v)), it.w, it.d);
        else
          line += std::string(static_cast<std::size_t>(it.w), '*');
        break;
      case 'F':
        line += fmt::F(v, it.w, it.d);
        break;
      case 'E':
        line += fmt::E(v, it.w, it.d, it.e);
        break;
      case 'S':
        line += fmt::ES(v, it.w, it.d, it.e);
        break;
      default:
        line += fmt::G(v, it.w, it.d, it.e);
        break;
    }
  }
  lines.push_back(line);
  return lines;
}

}  // namespace zl::io
