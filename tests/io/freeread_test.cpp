#include "io/freeread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zl::io {
namespace {

TEST(FreeRead, ItemsAreSeparatedByBlanksTabsAndCommas) {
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
  EXPECT_TRUE(parse_int("2147483648", i));
  EXPECT_EQ(i, 2147483648LL);
  int j;
  EXPECT_FALSE(parse_int("2147483648", j));
  EXPECT_FALSE(parse_int("3.0", j));
  EXPECT_FALSE(parse_int("1 2", j));
  EXPECT_TRUE(read_int("  7 8", j));
  EXPECT_EQ(j, 7);
  EXPECT_FALSE(read_int("   ", j));
}

}  // namespace
}  // namespace zl::io
