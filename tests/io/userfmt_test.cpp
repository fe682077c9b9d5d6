// User-given record layouts: parsed once, rendered by the fmt layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/userfmt.h"

namespace zl::io {

namespace {

std::vector<std::string> layout(const std::string& text, const std::vector<double>& v) {
  UserFormat f;
  std::string why;
  EXPECT_TRUE(parse_user_format(text, f, why)) << text << ": " << why;
  return render(f, v);
}

}  // namespace

TEST(UserFormat, RendersTheDescriptorsAsWritten) {
  // Expected lines written out by hand from the field widths.
  EXPECT_EQ(layout("(I4,F8.2)", {12, 3.14159}), std::vector<std::string>{"  12    3.14"});
  EXPECT_EQ(layout("( 2i3 , 1x, f6.1 )", {1, 22, -0.26}), std::vector<std::string>{"  1 22   -0.3"});
  EXPECT_EQ(layout("I3,3X,I2", {7, 8}), std::vector<std::string>{"  7    8"});
  EXPECT_EQ(layout("(I2,2(I3,F4.1))", {1, 2, 0.5, 3, 1.5}), std::vector<std::string>{" 1  2 0.5  3 1.5"});
  EXPECT_EQ(layout("(I5.3)", {7}), std::vector<std::string>{"  007"});
  EXPECT_EQ(layout("(ES10.3)", {1234.6}), std::vector<std::string>{" 1.235E+03"});
  EXPECT_EQ(layout("(E10.3)", {1234.6}), std::vector<std::string>{" 0.123E+04"});
  // More values than descriptors: a new line from the head of the layout.
  EXPECT_EQ(layout("(I3,I3)", {1, 2, 3}), (std::vector<std::string>{"  1  2", "  3"}));
  // A number that does not fit shows asterisks.
  EXPECT_EQ(layout("(I2)", {123}), std::vector<std::string>{"**"});
}

TEST(UserFormat, RejectsWhatItCannotRender) {
  const char* bad[] = {"",        "()",         "(I5,%s)",   "(A10)",      "(F10)",     "(I0)",
                       "((I5)",   "(I5))",      "(I5,'x')",  "(3X)",       "(F5.6)",    "(I100)",
                       "(1000I2)", "(E10.3E9)", "(I5/I5)",   "%d%d%n",     "(I5,,I5)"};
  for (const char* text : bad) {
    UserFormat f;
    std::string why;
    EXPECT_FALSE(parse_user_format(text, f, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
    EXPECT_TRUE(f.empty()) << text;
  }
}

}  // namespace zl::io
