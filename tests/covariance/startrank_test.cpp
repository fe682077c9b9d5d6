// The rank of a starting matrix, judged free of the units of its rows.
#include <gtest/gtest.h>

#include <vector>

#include "../data/data_fixture.h"
#include "covariance/startrank.h"
#include "state/numbers.h"

namespace zl::testing {
namespace {

class StartRank : public DataTest {};

// Half-stored matrices (upper triangle row by row) and their ranks: an
// eigenvalue of the matrix on a unit diagonal counts when it exceeds 1e-6
// of the largest, whatever the units of the rows; a negative one counts.
TEST_F(StartRank, CountsEigenvaluesOnAUnitDiagonal) {
  numbers.zero = 1e-8;
  numbers.eigzer = 1e-6;
  struct Case {
    std::vector<double> half;
    int order, rank;
  };
  const Case cases[] = {
      {{20, 10, 5}, 2, 1},
      {{20, 10, 15}, 2, 2},
      {{20, 10, 5.0000001}, 2, 1},  // correlation 1 - 1e-8
      {{20, 10, 5.0001}, 2, 2},     // correlation 1 - 1e-5
      {{20, 10, 4}, 2, 2},          // indefinite: no factor of rank 1 gives it
      {{4, 0, 0}, 2, 1},            // a row of zero variance
      // rank 1 of rows in units 1e3, 1 and 1e-2: l = (1e3, 2, -3e-2)
      {{1e6, 2e3, -30, 4, -0.06, 9e-4}, 3, 1},
      // the same plus 1e-4 of the third row's variance on its diagonal
      {{1e6, 2e3, -30, 4, -0.06, 9e-4 * 1.0001}, 3, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(matrix_rank(c.half, c.order), c.rank) << c.half[2] << " " << c.half.back();
}

}  // namespace
}  // namespace zl::testing
