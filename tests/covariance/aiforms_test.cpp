// The forms that "AvInfoParms" records after its elements, as the writer
// lays them out (more than 40 pivot entries go on to further lines), and
// the factor elements of a matrix in a given pivot order, worked out by
// hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "covariance/aiforms.h"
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

}  // namespace zl::testing
