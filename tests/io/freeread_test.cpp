/*
 * Feeds text to the free-format readers and checks both what they accept and the values they
 * return. The first tests take the parts singly: splitting a line into items, then turning one
 * token into a real or a whole number. Later tests give whole lines to read_element, which yields
 * a column, a row and a value in one call. The last test joins the two, using FreeItems with
 * parse_int and parse_real as the reference that read_element must match in acceptance and in
 * result.
 */
#include "io/freeread.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zl::io {
namespace {

TEST(FreeRead, ItemsAreSeparatedByBlanksTabsAndCommas) {
  // A run of separators counts as one: the blank and two commas between abc and x yield no empty
  // item, and neither do the leading blanks.
  FreeItems it("  12, 3.5\tabc ,,x");
  std::vector<std::string> got;
  std::string_view t;
  while (it.next(t)) got.emplace_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"12", "3.5", "abc", "x"}));
}

TEST(FreeRead, NumbersAreStrict) {
  struct C {
    const char* tok;
    bool ok;
    // Range is treated differently at the two ends: 1e400 is too large for a double and is
    // refused, while 1e-400 is too small and is accepted as zero. A D exponent reads like an E, so
    // 2.5D2 is 250.
    double v;
  } reals[] = {{"1.5", true, 1.5},   {"+2", true, 2},     {"-.5", true, -0.5}, {"5.", true, 5},
               {"1d-3", true, 1e-3}, {"2.5D2", true, 250}, {"1e400", false, 0}, {"12a", false, 0},
               {"", false, 0},       {"-+1", false, 0},   {"1e-400", true, 0},
               {"nan", false, 0},    {"inf", false, 0},   {"-inf", false, 0},  {"+INF", false, 0},
               {"NaN(1)", false, 0}, {"infinity", false, 0}};
  for (const auto& c : reals) {
    double v = -99;
    EXPECT_EQ(parse_real(c.tok, v), c.ok) << c.tok;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.v) << c.tok;
    }
  }
  std::int64_t i;
  // The same text passes or fails by the type of its target: 2147483648 is 2^31, which fits 64
  // bits but is one more than a 32-bit int holds.
  EXPECT_TRUE(parse_int("2147483648", i));
  EXPECT_EQ(i, 2147483648LL);
  int j;
  EXPECT_FALSE(parse_int("2147483648", j));
  EXPECT_FALSE(parse_int("3.0", j));
  EXPECT_FALSE(parse_int("1 2", j));
  // read_int takes the first item of a line and ignores the rest, whereas parse_int above refuses
  // "1 2" because its whole token must be the number.
  EXPECT_TRUE(read_int("  7 8", j));
  EXPECT_EQ(j, 7);
  EXPECT_FALSE(read_int("   ", j));
}

// Range is judged by value and not by length: a long run of leading zeros before 42 is accepted,
// while 9223372036854775808, one past INT64_MAX, is refused although it has just as many digits as
// the limit.
TEST(FreeRead, WholeNumbersAtTheLimitsOfTheirDigits) {
  struct C {
    const char* tok;
    bool ok;
    std::int64_t v;
  } ints[] = {{"7", true, 7},
              {"007", true, 7},
              {"-0", true, 0},
              {"+12", true, 12},
              {"+-12", true, -12},  // the '+' goes, then from_chars takes "-12"
              {"-+12", false, 0},
              {"--1", false, 0},
              {"+", false, 0},
              {"-", false, 0},
              {"123456789012345678", true, 123456789012345678},
              {"-123456789012345678", true, -123456789012345678},
              {"9223372036854775807", true, INT64_MAX},
              {"-9223372036854775808", true, INT64_MIN},
              {"9223372036854775808", false, 0},
              {"00000000000000000000000042", true, 42},
              {"1e3", false, 0},
              {"12 ", false, 0}};
  for (const auto& c : ints) {
    std::int64_t v = -99;
    EXPECT_EQ(parse_int(c.tok, v), c.ok) << c.tok;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.tok;
    }
  }
}

// The line at the end of a block of its own, so that a sanitizer build
// catches a look at any byte beyond it.
struct OwnLine {
  // No terminating null is copied, so the text must be read through its length. The empty line
  // still gets a block of one byte.
  explicit OwnLine(const std::string& s) : n(s.size()), b(new char[s.size() + (s.empty() ? 1 : 0)]) {
    std::memcpy(b.get(), s.data(), n);
  }
  // The view points into b, so the OwnLine has to outlive it.
  std::string_view view() const { return {b.get(), n}; }
  std::size_t n;
  std::unique_ptr<char[]> b;
};

// Each form of an element line: what a user's file may hold, and what it
// must not.
TEST(FreeRead, ReadElementTakesEveryFormOfTheLine) {
  // In rows with ok false the three numbers are fillers, since the loop skips the comparisons for
  // them.
  struct C {
    const char* line;
    bool ok;
    std::int64_t col, row;
    double x;
  } cases[] = {
      {"1 2 0.5", true, 1, 2, 0.5},
      {"18793 18966 2.42652141601e-09", true, 18793, 18966, 2.42652141601e-09},
      {"  3\t 4\t-1.25  ", true, 3, 4, -1.25},
      {"3,4,2", true, 3, 4, 2.0},
      {"3 , 4 ,, 2,", true, 3, 4, 2.0},
      {"3 4 2\r", true, 3, 4, 2.0},
      {"3 4 2.5D2", true, 3, 4, 250.0},
      {"3 4 -1d-3", true, 3, 4, -1e-3},
      {"3 4 +1.5", true, 3, 4, 1.5},
      {"+3 +4 2", true, 3, 4, 2.0},
      {"3 4 .5", true, 3, 4, 0.5},
      {"3 4 5.", true, 3, 4, 5.0},
      {"3 4 -.5", true, 3, 4, -0.5},
      {"3 4 1E+2", true, 3, 4, 100.0},
      {"3 4 1e-400", true, 3, 4, 0.0},
      {"3 4 2 extra words 9", true, 3, 4, 2.0},
      {"3 4 2 x", true, 3, 4, 2.0},
      {"1234567 7654321 1", true, 1234567, 7654321, 1.0},
      {"12345678 87654321 1", true, 12345678, 87654321, 1.0},
      {"-3 -4 1", true, -3, -4, 1.0},  // the stage refuses them, naming the level
      {"0 0 0", true, 0, 0, 0.0},
      {"2147483648 1 1", true, 2147483648LL, 1, 1.0},
      {"1 2 3", true, 1, 2, 3.0},  // short: fewer than 8 bytes after an item
      {"", false, 0, 0, 0},
      {" \t", false, 0, 0, 0},
      {",,,", false, 0, 0, 0},
      {"1 2", false, 0, 0, 0},
      {"1 2 ", false, 0, 0, 0},
      {"1 x 0.5", false, 0, 0, 0},
      {"1.0 2 0.5", false, 0, 0, 0},
      {"1 2e1 0.5", false, 0, 0, 0},
      {"1a 2 0.5", false, 0, 0, 0},
      {"1 2 0.5x", false, 0, 0, 0},
      {"1 2 0x1", false, 0, 0, 0},
      {"1 2 1e", false, 0, 0, 0},
      {"1 2 1e+", false, 0, 0, 0},
      {"1 2 nan", false, 0, 0, 0},
      {"1 2 inf", false, 0, 0, 0},
      {"1 2 -inf", false, 0, 0, 0},
      {"1 2 1e400", false, 0, 0, 0},
      {"1 2 -1d400", false, 0, 0, 0},
      {"1 2 -+1", false, 0, 0, 0},
      {"1 2 ++1", false, 0, 0, 0},
      {"1 2 .", false, 0, 0, 0},
      {"99999999999999999999 1 1", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    OwnLine l(c.line);
    std::int64_t col = -99, row = -99;
    double x = -99;
    ASSERT_EQ(read_element(l.view(), col, row, x), c.ok) << '"' << c.line << '"';
    if (!c.ok) continue;
    EXPECT_EQ(col, c.col) << c.line;
    EXPECT_EQ(row, c.row) << c.line;
    // Exact equality, where the parse_real test allows a few units in the last place: the value
    // must be the same double as the literal.
    EXPECT_EQ(x, c.x) << c.line;
  }
  // a number longer than 120 characters is refused whatever it is worth
  const std::string zeros(118, '0');
  // With 118 zeros, "1." makes 120 characters and passes; one more zero makes 121 and fails. A
  // leading plus is not counted, so "+1." with 118 zeros passes. Dropping four zeros makes room
  // for D-12 at exactly 120.
  for (const auto& [tail, ok] : {std::pair{"1." + zeros, true}, std::pair{"1." + zeros + "0", false},
                                 std::pair{"+1." + zeros, true}, std::pair{"1." + zeros.substr(4) + "D-12", true}}) {
    OwnLine l("1 1 " + tail);
    std::int64_t col, row;
    double x = 0;
    EXPECT_EQ(read_element(l.view(), col, row, x), ok) << tail.size();
    if (ok) {
      EXPECT_EQ(x, tail.find('D') == std::string::npos ? 1.0 : 1e-12) << tail;
    }
  }
}

// read_element is the items reader with parse_int and parse_real, taken
// in one walk: every line built from the tokens below reads the same both
// ways, to the bit.
TEST(FreeRead, ReadElementAgreesWithTheItemsReader) {
  // An empty token leaves just separators, so later tokens move up a place and the tail may supply
  // the value.
  const std::vector<std::string> ints = {"1", "18966", "+7", "-3", "0", "007", "+-5", "1234567", "12345678",
                                         "123456789012345678901", "9223372036854775807", "x", "1.5", "1e2", ""};
  const std::vector<std::string> reals = {"2.5", "-0.0", "0.08720412666", "2.42652141601e-09", "1d-3", "+.5D+1",
                                          "5.", "1e308", "1e309", "4.9e-324", "2e-400", "123456789012345678901234",
                                          "0.1000000000000000055511151231257827", "nan", "-+1", "+-1", "1e", "x", ""};
  const std::vector<std::string> seps = {" ", "\t", ",", " , ", "\r"};
  const std::vector<std::string> tails = {"", " ", "\r", " 9 words"};
  int n = 0;
  for (const auto& a : ints)
    for (const auto& b : ints)
      for (const auto& v : reals)
        for (std::size_t k = 0; k < seps.size(); ++k) {
          // The index k varies the leading separator, the inner one and the tail together: k = 0
          // gives a tab in front, blanks between and no tail, k = 3 gives a carriage return, " , "
          // and " 9 words".
          const std::string line = seps[(k + 1) % seps.size()] + a + seps[k] + b + seps[k] + v + tails[k % tails.size()];
          FreeItems items(line);
          std::string_view ta, tb, tv;
          std::int64_t c0 = 0, r0 = 0, c1 = 0, r1 = 0;
          double x0 = 0, x1 = 0;
          // The chain stops at the first failure and may leave some numbers unset, which is why
          // refused lines are not compared further.
          const bool want = items.next(ta) && items.next(tb) && items.next(tv) && parse_int(ta, c0) &&
                            parse_int(tb, r0) && parse_real(tv, x0);
          OwnLine l(line);
          const bool got = read_element(l.view(), c1, r1, x1);
          ASSERT_EQ(got, want) << '"' << line << '"';
          if (!want) continue;
          ++n;
          EXPECT_EQ(c1, c0) << line;
          EXPECT_EQ(r1, r0) << line;
          // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(x1), std::bit_cast<std::uint64_t>(x0)) << line;
        }
  // Without this floor the test would also pass if both readers refused every line.
  EXPECT_GT(n, 1000);
}

}  // namespace
}  // namespace zl::io
