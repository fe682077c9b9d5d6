#include "io/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zl {
namespace {

struct RealCase {
  char kind;
  double v;
  int w, d;
  const char* want;
};

TEST(Fmt, EditDescriptorsRenderAsLaidOut) {
  const RealCase cases[] = {
      {'F', 0.5, 8, 3, "   0.500"},     {'F', -0.5, 6, 3, "-0.500"},   {'F', 0.5, 4, 3, ".500"},
      {'F', 123.456, 6, 1, " 123.5"},   {'F', 12345.6, 6, 2, "******"}, {'F', 2.5, 5, 0, "   3."},
      {'F', 0.0, 6, 2, "  0.00"},       {'E', 1234.5, 12, 4, "  0.1235E+04"},
      {'E', -0.00012345, 11, 3, " -0.123E-03"}, {'E', 0.0, 10, 3, " 0.000E+00"},
      {'E', 1e-120, 10, 3, "0.100E-119"}, {'S', 1234.5, 11, 3, "  1.235E+03"},
      {'G', 0.5, 12, 4, "  0.5000    "}, {'G', 123.4, 12, 4, "   123.4    "},
      {'G', 1e6, 12, 4, "  0.1000E+07"}, {'G', 0.01, 12, 4, "  0.1000E-01"},
      {'G', 0.0, 10, 3, "  0.00    "}, {'F', 0.125, 5, 2, " 0.13"}, {'F', 9.996, 5, 2, "10.00"},
      {'E', 9.9996, 10, 3, " 0.100E+02"},
      // three-digit exponents keep their letter; a field without room for
      // it drops the leading zero, then mantissa digits
      {'G', -0.754691e-307, 15, 6, " -0.754691E-307"}, {'G', -0.754691e-307, 13, 6, "-.754691E-307"},
      {'E', -0.754691e-307, 12, 6, "-.75469E-307"}, {'E', 9.99996e-101, 10, 3, " 0.100E-99"},
      {'E', 1.5e200, 16, 7, "  0.1500000E+201"}, {'S', 1.25e-307, 12, 3, "  1.250E-307"},
      {'S', -1e300, 9, 3, "-1.0E+300"},
  };
  for (const auto& c : cases) {
    std::string got = c.kind == 'F'   ? fmt::F(c.v, c.w, c.d)
                      : c.kind == 'E' ? fmt::E(c.v, c.w, c.d)
                      : c.kind == 'S' ? fmt::ES(c.v, c.w, c.d)
                                      : fmt::G(c.v, c.w, c.d);
    EXPECT_EQ(got, c.want) << c.kind << " " << c.v << " w=" << c.w << " d=" << c.d;
  }
}

TEST(Fmt, IntegersTextsAndNonFinite) {
  EXPECT_EQ(fmt::I(42, 12), "          42");
  EXPECT_EQ(fmt::I(-7, 3), " -7");
  EXPECT_EQ(fmt::I(12345, 4), "****");
  EXPECT_EQ(fmt::I(5, 2, 2), "05");
  EXPECT_EQ(fmt::I(2147483648LL * 4, 12), "  8589934592");
  EXPECT_EQ(fmt::A("abc", 5), "  abc");
  EXPECT_EQ(fmt::A("abcdef", 3), "abc");
  EXPECT_EQ(fmt::F(std::numeric_limits<double>::quiet_NaN(), 6, 2), "   NaN");
  EXPECT_EQ(fmt::F(-std::numeric_limits<double>::infinity(), 6, 2), "  -Inf");
  EXPECT_EQ(fmt::pad("ab", 4), "ab  ");
  EXPECT_EQ(fmt::trim("ab  "), "ab");
  EXPECT_EQ(fmt::strip("  ab  "), "ab");
}

TEST(Fmt, LineTabsOverwrite) {
  fmt::Line l;
  l << " Read from run option from \"RunOptions\": ";
  l.tab(40) << "-v";
  EXPECT_EQ(l.str(), " Read from run option from \"RunOptions\"-v");
  fmt::Line m;
  m << "ab";
  m.tab(6) << "x";
  EXPECT_EQ(m.str(), "ab   x");
}

TEST(Fmt, FreeFormatLines) {
  EXPECT_EQ(fmt::free("fix_ivarno", 1, 2, 1, 0, 2), " fix_ivarno 1 2 1 0 2");
  EXPECT_EQ(fmt::free("flag", true, false), " flag T F");
  EXPECT_EQ(fmt::free("sdev =", 1290994.449366), " sdev = 1290994.449");
  EXPECT_EQ(fmt::free("x", 1e-7), " x 1E-07");
}

// The fields of the result files each keep a blank before their value,
// in the layouts of the files that glued: "BestPoint" (ES24.16),
// "SumModel.out" and "PoolEstimates.out" (G13.6), the SS/CP of
// "SumEstimates.out" (G14.6), "PenEstimates.dat" (G13.5), "Iterates"
// (F11.6, F10.6), the counts of "Curve_" files and of "RnSoln_" files
// (I8, I6).  A value with room keeps the descriptor's text; one that would
// fill its field gives up mantissa digits; a count widens.
TEST(Fmt, FieldsKeepABlankBeforeTheirValue) {
  using fmt::Real;
  struct Case {
    const char* file;
    Real form;
    double v;
    int w, d;
    const char* after_value;  // the field after another value
    const char* line_start;   // the field at the start of a line
  };
  const Case cases[] = {
      {"BestPoint", Real::ES, 6.0, 24, 16, "  6.0000000000000000E+00", "  6.0000000000000000E+00"},
      {"BestPoint", Real::ES, -6.0, 24, 16, " -6.0000000000000000E+00", " -6.0000000000000000E+00"},
      {"BestPoint", Real::ES, 1e-150, 24, 16, " 1.0000000000000000E-150", " 1.0000000000000000E-150"},
      {"BestPoint", Real::ES, -1e-150, 24, 16, " -1.000000000000000E-150", "-1.0000000000000000E-150"},
      {"BestPoint", Real::ES, -2.5e200, 24, 16, " -2.500000000000000E+200", "-2.5000000000000001E+200"},
      {"SumModel", Real::G, -0.02587, 13, 6, " -0.25870E-01", "-0.258700E-01"},
      {"SumModel", Real::G, 0.02587, 13, 6, " 0.258700E-01", " 0.258700E-01"},
      {"SumModel", Real::G, 22.7187, 13, 6, "  22.7187    ", "  22.7187    "},
      {"PoolEstimates", Real::G, -0.00982951, 13, 6, " -0.98295E-02", "-0.982951E-02"},
      {"Curve", Real::G, -0.929263, 13, 6, " -0.92926    ", "-0.929263    "},
      {"SumEstimates SS/CP", Real::G, -4.054251e-198, 14, 6, " -0.40543E-197", "-0.405425E-197"},
      {"SumEstimates SS/CP", Real::G, 4.054251e-198, 14, 6, " 0.405425E-197", " 0.405425E-197"},
      {"PenEstimates", Real::G, -4.054251e-198, 13, 5, " -0.4054E-197", "-0.40543E-197"},
      {"PenEstimates", Real::G, -1.7e-300, 9, 5, " -.2E-299", "-.17E-299"},
      {"Iterates", Real::F, -999.0, 11, 6, " -999.00000", "-999.000000"},
      {"Iterates", Real::F, -50.123456, 10, 6, " -50.12346", "-50.123456"},
      {"Iterates", Real::F, 0.5, 9, 6, " 0.500000", " 0.500000"},
      {"Iterates", Real::F, -1234567.5, 8, 3, " *******", "********"},
      {"narrow", Real::E, -0.25, 9, 3, " -0.3E+00", "-.250E+00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.v));
    std::string after = "x", start;
    fmt::put_real(after, c.form, c.v, c.w, c.d);
    fmt::put_real(start, c.form, c.v, c.w, c.d);
    EXPECT_EQ(after, "x" + std::string(c.after_value));
    EXPECT_EQ(start, c.line_start);
    EXPECT_EQ(fmt::real_field(c.form, c.v, c.w, c.d), c.after_value);
    fmt::Line l("x");
    EXPECT_EQ(l.real(c.form, c.v, c.w, c.d).str(), "x" + std::string(c.after_value));
  }

  struct Count {
    std::int64_t v;
    int w;
    const char* after_value;
    const char* line_start;
  };
  const Count counts[] = {
      {70, 8, "      70", "      70"},         {12345678, 8, " 12345678", "12345678"},
      {999999, 6, " 999999", "999999"},         {1000000, 6, " 1000000", "1000000"},
      {2147483647, 6, " 2147483647", "2147483647"}, {-123456, 6, " -123456", "-123456"},
      {3, 3, "  3", "  3"},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.v);
    std::string after = "7", start;
    fmt::put_count(after, c.v, c.w);
    fmt::put_count(start, c.v, c.w);
    EXPECT_EQ(after, "7" + std::string(c.after_value));
    EXPECT_EQ(start, c.line_start);
    EXPECT_EQ(fmt::count_field(c.v, c.w), c.after_value);
  }
}

// Over values of every sign and magnitude the field keeps its blank and its
// width, reads back within the digits it kept, and is the descriptor's own
// text wherever that has its blank.
TEST(Fmt, FieldsReadBackAsWritten) {
  using fmt::Real;
  std::mt19937_64 gen(149);
  std::uniform_real_distribution<double> mant(-10.0, 10.0);
  std::uniform_int_distribution<int> ex(-320, 300);
  struct Layout {
    Real form;
    int w, d;
    double rel;  // the relative error the digits left allow
  };
  const Layout layouts[] = {{Real::ES, 24, 16, 1e-15}, {Real::G, 13, 6, 1e-3}, {Real::G, 14, 6, 1e-4},
                            {Real::G, 13, 5, 1e-3},    {Real::E, 13, 6, 1e-3}, {Real::G, 16, 6, 1e-5}};
  for (int i = 0; i < 4000; ++i) {
    const double v = mant(gen) * std::pow(10.0, ex(gen));
    if (!std::isfinite(v) || std::fabs(v) < 1e-300) continue;
    for (const Layout& l : layouts) {
      const std::string s = fmt::real_field(l.form, v, l.w, l.d);
      const std::string plain = l.form == Real::ES ? fmt::ES(v, l.w, l.d)
                                : l.form == Real::E ? fmt::E(v, l.w, l.d)
                                                    : fmt::G(v, l.w, l.d);
      ASSERT_EQ(static_cast<int>(s.size()), l.w) << s;
      ASSERT_EQ(s[0], ' ') << s;
      if (plain[0] == ' ') {
        EXPECT_EQ(s, plain);
      }
      const double back = std::strtod(s.c_str(), nullptr);
      EXPECT_NEAR(back, v, l.rel * std::fabs(v)) << s << " " << v;
    }
  }
}

}  // namespace
}  // namespace zl

// The allocation-free G of the residuals file writes exactly what G
// writes: on values of every magnitude, on the boundaries of the fixed
// form, on halves that are exact binary values (ties go away from zero)
// and on values one unit in the last place either side of them.
TEST(Fmt, GAppendEqualsG) {
  std::vector<double> v = {0.1,       0.09999995, 0.099999949, 0.09999996, 999999.5, 999999.4,  123456.5,
                           0.5,       2.5,        1.25,        -0.125,     1e-300,   -1e300,    5e-324,
                           1e99,      9.9999996e99, 1e100,     -1e-100,    1234567.0, 12.34565, 0.000123456,
                           -7.654321, 100000.05,  65536.5,     3.0000005,  1.0,      -999999.9, 0.999999949};
  std::mt19937_64 gen(20261212);
  std::uniform_real_distribution<double> mant(-10.0, 10.0);
  std::uniform_int_distribution<int> ex(-12, 12);
  for (int i = 0; i < 20000; ++i) v.push_back(mant(gen) * std::pow(10.0, ex(gen)));
  for (int k = 0; k < 2000; ++k) {  // exact halves at the sixth digit
    double h = (std::floor(mant(gen) * 1e5) + 0.5) / std::pow(2.0, k % 8);
    v.push_back(h);
    v.push_back(std::nextafter(h, 1e300));
    v.push_back(std::nextafter(h, -1e300));
  }
  for (double x : v)
    for (auto [w, d] : {std::pair{16, 6}, std::pair{14, 6}, std::pair{9, 6}, std::pair{20, 8}}) {
      std::string out = "x";
      zl::fmt::G_append(out, x, w, d);
      EXPECT_EQ(out, "x" + zl::fmt::G(x, w, d)) << std::hexfloat << x << " " << w << " " << d;
    }
}
