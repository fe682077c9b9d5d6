// The forms that "AvInfoParms" records after its elements, as the writer
// lays them out (more than 40 pivot entries go on to further lines), and
// the factor elements of a matrix in a given pivot order, worked out by
// hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "io/textin.h"
#include "io/units.h"

namespace zl::testing {

class AiFormsTest : public DataTest {};

TEST_F(AiFormsTest, FormLinesAsWritten) {
  auto read = [](const std::string& text, int krand, int nval, AiForms& f) {
    testing_files::write_file("forms", text);
    EXPECT_TRUE(open_input(io::kAvInfoIn, "forms"));
    const bool ok = read_ai_forms(io::kAvInfoIn, krand, nval, f);
    close_input(io::kAvInfoIn);
    return ok;
  };

  // three matrices of order 3; a tab counts as a blank, a flag may be
  // written as Fortran writes it
  AiForms f;
  ASSERT_TRUE(read("Original F  1  2  3\nCholesky\tT  2  1  3\nVariance .F.  3  1  2\n", 2, 3, f));
  EXPECT_EQ(f.form, (std::vector<ParForm>{ParForm::Original, ParForm::Cholesky, ParForm::Variance}));
  EXPECT_EQ(f.logs, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(f.order[1], (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(f.order[2], (std::vector<int>{3, 1, 2}));

  // a random regression with 15 residual steps of order 3: every matrix
  // has 45 entries, 40 on its form line and 5 on the next
  auto lines = [](const std::string& head, int last) {
    std::string s = head;
    for (int k = 1; k <= 45; ++k) s += (k == 41 ? "\n" : "") + std::string(k == 45 ? "  " + std::to_string(last) : k % 3 == 0 ? "  3" : "  1");
    return s + "\n";
  };
  ASSERT_TRUE(read(lines("Cholesky F", 2) + lines("Cholesky T", 0), 1, 45, f));
  ASSERT_EQ(f.order[0].size(), 45u);
  EXPECT_EQ(f.order[0][2], 3);
  EXPECT_EQ(f.order[0][44], 2);
  EXPECT_EQ(f.order[1][44], 0);
  EXPECT_EQ(f.logs[1], 1);

  // a form line missing, a form that is no form, a line short of entries
  for (const char* text : {"Cholesky T  2  1  3\n", "Cholesky T  2  1  3\nCovarian F  1  2  3\n",
                           "Cholesky T  2  1  3\nCholesky F  1  2\n"})
    EXPECT_FALSE(read(text, 1, 3, f)) << text;
}

TEST_F(AiFormsTest, FactorElementsInThePivotOrder) {
  // [[4, 2, 2], [2, 5, 3], [2, 3, 6]] pivoted 2, 1, 3: L11 = sqrt 5,
  // L21 = 2 / sqrt 5 (trait 1), L31 = 3 / sqrt 5 (trait 3),
  // L22 = sqrt(4 - 4/5), L32 = (2 - 6/5) / L22, L33 = sqrt(6 - 9/5 - L32^2)
  const double half[6] = {4, 2, 2, 5, 3, 6};
  const int order[3] = {2, 1, 3};
  std::vector<double> el;
  ASSERT_TRUE(factor_elements(half, 3, 3, false, order, false, el));
  const double l22 = std::sqrt(3.2), l32 = 0.8 / l22;
  const std::vector<double> want = {std::sqrt(5.0), 2 / std::sqrt(5.0), 3 / std::sqrt(5.0), l22, l32,
                                    std::sqrt(6 - 1.8 - l32 * l32)};
  ASSERT_EQ(el.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(el[k], want[k], 1e-14) << k;

  // rank 2 with log diagonals: the first two columns, the diagonals as logs
  ASSERT_TRUE(factor_elements(half, 3, 2, false, order, true, el));
  ASSERT_EQ(el.size(), 5u);
  EXPECT_NEAR(el[0], std::log(std::sqrt(5.0)), 1e-14);
  EXPECT_NEAR(el[3], std::log(l22), 1e-14);
  EXPECT_NEAR(el[4], l32, 1e-14);

  // a diagonal matrix: its standard deviations; a matrix without a factor
  // in the order (a zero pivot) has none
  const double diag[6] = {4, 0, 0, 9, 0, 0};
  ASSERT_TRUE(factor_elements(diag, 3, 2, true, order, false, el));
  EXPECT_EQ(el, (std::vector<double>{3.0, 2.0}));
  EXPECT_FALSE(factor_elements(diag, 3, 3, true, order, false, el));
}

// FNV-1a over the bytes of the values, as the checksum of a point is
// meant to be formed: worked out here, not by the program's own.
std::uint64_t fnv_of(const std::vector<double>& v) {
  std::uint64_t h = 1469598103934665603ull;
  for (const double x : v) {
    unsigned char b[8];
    std::memcpy(b, &x, 8);
    for (const unsigned char c : b) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
  return h;
}

TEST_F(AiFormsTest, ChecksumOfThePointOfABestPointFile) {
  // the values after the first line, whatever their layout: one record a
  // line as written, one value a line, tabs and commas, D exponents, a
  // carriage return, -0 for 0, and other counts on the first line
  const std::vector<double> values = {26.5, 5.75, 8.125, 33.71875, 0.0, 1.5};
  const std::string written =
      " -5.2871319533245423E+02       6         396\n"
      "  2.6500000000000000E+01  5.7500000000000000E+00  8.1250000000000000E+00\n"
      "  3.3718750000000000E+01  0.0000000000000000E+00  1.5000000000000000E+00\n";
  const std::string other_layout = "-528.7 6 2.0 99\r\n26.5\n5.75\t8.125D0,\n 33.71875D+00 -0 1.5\n";
  std::uint64_t a = 0, b = 0;
  write_file("BestPoint", written);
  ASSERT_TRUE(bestpoint_checksum("BestPoint", a));
  EXPECT_EQ(a, fnv_of(values));
  write_file("BestPoint", other_layout);
  ASSERT_TRUE(bestpoint_checksum("BestPoint", b));
  EXPECT_EQ(b, a);

  // another point: one value moved in its last digit
  write_file("BestPoint", written.substr(0, written.size() - 3) + "1\n");
  ASSERT_TRUE(bestpoint_checksum("BestPoint", b));
  EXPECT_NE(b, a);

  // no point to sum: no file, an item that is no number
  write_file("BestPoint", written + "abc\n");
  EXPECT_FALSE(bestpoint_checksum("BestPoint", b));
  EXPECT_FALSE(bestpoint_checksum("NoBestPoint", b));
}

TEST_F(AiFormsTest, StampThatEndsAvInfoParms) {
  const std::uint64_t sum = 0x07ebd9dfd7a9ed34ull;
  EXPECT_EQ(point_stamp(sum), "point=07ebd9dfd7a9ed34");
  const std::string parms = " -528.7131953 6\n 1 1 0.5\n" + std::string(400, ' ') + "\n \nVariance F  1  2\n";
  struct Case {
    std::string tail;
    bool present, readable;
  };
  const std::string as_written = "point=07ebd9dfd7a9ed34";
  for (const Case& c : {Case{as_written + "\n", true, true},
                        Case{as_written, true, true},                          // no line end
                        Case{as_written + "\r\n\n \n", true, true},          // a line end of a text file, blank lines
                        Case{"", false, false},                                // a file of an earlier version
                        Case{"Variance F  3  4\n", false, false},              // ... that ends with its forms
                        // a stamp changed since it was written ties the file to no point
                        Case{" POINT=07EBD9DFD7A9ED34 \r\n\n", true, false},
                        Case{"POINT=07ebd9dfd7a9ed34\n", true, false},
                        Case{" point=07ebd9dfd7a9ed34\n", true, false},
                        Case{"point = 07ebd9dfd7a9ed34\n", true, false},
                        Case{"point=07EBD9DFD7A9ED34\n", true, false},
                        Case{"point=07ebd9dfd7a9ed3\n", true, false},      // a digit short
                        Case{"point=07ebd9dfd7a9ed3g\n", true, false},     // no hexadecimal digit
                        Case{"point=" + std::string(10000, '7') + "\n", true, false},
                        Case{"point=" + std::string(100000, '7') + "\n", true, false},  // longer than any line of the file
                        Case{"POINT=48fcabf52c44037b\n" + as_written + "\n", true, false},  // the wrong one first
                        Case{as_written + "\n" + as_written + "\n", true, false},
                        Case{"x\n", true, false}}) {
    SCOPED_TRACE(c.tail.substr(0, 60));
    write_file("AvInfoParms", parms + c.tail);
    const AiStamp st = ai_file_stamp("AvInfoParms");
    EXPECT_EQ(st.present, c.present);
    EXPECT_EQ(st.readable, c.readable);
    if (c.readable) {
      EXPECT_EQ(st.sum, sum);
    }
  }
  EXPECT_FALSE(ai_file_stamp("NoAvInfoParms").present);
}

TEST_F(AiFormsTest, OneRuleTiesAnAiFileToThePoint) {
  // log L as an AI file holds it (ten significant digits) against that of
  // "BestPoint" (seventeen); a stamp, where there is one, decides between
  // points whose log L agree
  AiStamp none, same, other, damaged;
  same.present = same.readable = true;
  same.sum = 42;
  other = same;
  other.sum = 43;
  damaged.present = true;
  struct Case {
    double file, best;
    const AiStamp& stamp;
    bool have_sum;
    AiTie tie;
  };
  for (const Case& c : {
           Case{-528.7131953, -528.71319533245423, none, true, AiTie::Same},
           // the iterate before, 1.2e-6 away: within the 0.01 and 1e-4 of
           // earlier readers, not within the rounding
           Case{-528.7131965, -528.71319533245423, none, true, AiTie::OtherLogL},
           Case{-1855.80906, -1855.8090603386465, none, true, AiTie::Same},  // trailing zeros dropped
           Case{-10.0, -9.99999999996, none, true, AiTie::Same},             // rounded up to the next decade
           Case{-123456.7891, -123456.78912, none, true, AiTie::Same},       // half a unit of the tenth digit
           Case{-123456.7891, -123456.78916, none, true, AiTie::OtherLogL},
           Case{0.0, 0.0, none, true, AiTie::Same},
           Case{-528.7131953, -528.71319533245423, same, true, AiTie::Same},
           Case{-528.7131953, -528.71319533245423, other, true, AiTie::OtherPoint},
           Case{-528.7131953, -528.71319533245423, damaged, true, AiTie::OtherPoint},
           Case{-528.7131953, -528.71319533245423, same, false, AiTie::OtherPoint},  // no checksum of the point
           Case{-528.7131965, -528.71319533245423, same, true, AiTie::OtherLogL},
       }) {
    SCOPED_TRACE(std::to_string(c.file) + " " + std::to_string(c.best));
    EXPECT_EQ(ai_tie(c.file, c.stamp, c.best, c.have_sum, 42), c.tie);
  }
}

}  // namespace zl::testing
