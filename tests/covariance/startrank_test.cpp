// The rank of a starting matrix, judged free of the units of its rows and
// at the precision its values were written with, and the reduction of a
// start of higher rank to the rank of fit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../data/data_fixture.h"
#include "covariance/startrank.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl::testing {
namespace {

class StartRank : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    numbers.zero = 1e-8;
    numbers.eigzer = 1e-6;
  }
};

// Half-stored matrices (upper triangle row by row) and their ranks at full
// digits: an eigenvalue of the matrix on a unit diagonal counts when it
// exceeds 1e-6 of the largest, whatever the units of the rows; a negative
// one counts.
TEST_F(StartRank, CountsEigenvaluesOnAUnitDiagonal) {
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
  for (const Case& c : cases)
    EXPECT_EQ(judge_rank(c.half, c.order, 0.0).rank, c.rank) << c.half[2] << " " << c.half.back();
  EXPECT_TRUE(judge_rank({20, 10, 4}, 2, 0.0).negative);
  EXPECT_FALSE(judge_rank({20, 10, 15}, 2, 0.0).negative);
}

// A matrix of rank 1 printed to six digits is of rank 1 at the rounding of
// those digits, though its second eigenvalue on unit variances (4.7e-6 of
// 2: 0.5e-4 / 15.6054 moves the covariance enough to close it) is above
// the operational zero; at full digits it is of rank 2.  Values written
// with fewer digits are taken as exact to six: "2 1 1" stays of rank 2
// though "1" could be anything from 0.5 to 1.5.
TEST_F(StartRank, TheRoundingOfTheValuesAsWrittenCanMakeAnEigenvalueZero) {
  const std::vector<double> six{24.7468, 15.6054, 9.84090};
  EXPECT_EQ(judge_rank(six, 2, 0.0).rank, 2);
  EXPECT_EQ(judge_rank(six, 2, 0.5e-4 / 15.6054).rank, 1);
  EXPECT_EQ(judge_rank({24.7468, 15.6055, 9.84090}, 2, 0.0).rank, 1);

  model.covround.alloc("covround", 0, 2, 0.0);
  model.covround(1) = 0.5;      // "2 1 1": half a unit over 1
  model.covround(2) = 3.2e-9;   // digits to the ninth
  EXPECT_EQ(start_rounding(1), 5e-6);
  EXPECT_EQ(start_rounding(2), 3.2e-9);
  EXPECT_EQ(start_rounding(0), 0.0);
  EXPECT_EQ(judge_rank({2, 1, 1}, 2, start_rounding(1)).rank, 2);

  // [4 2; 2 4] on unit variances: eigenvalues 1.5 and 0.5, the smaller a
  // third of the larger; its unit vector (1, -1)/sqrt 2 gives the first-
  // order move (1 + 2 * 0.5 + 1) / 2 = 1.5 per unit of rounding, so the
  // limit is 1e-6 + rounding of the largest
  const RankJudgement j = judge_rank({4, 2, 4}, 2, 1e-3);
  EXPECT_EQ(j.rank, 2);
  EXPECT_NEAR(j.smallest, 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(j.limit, 1e-6 + 1e-3, 1e-12);
  // at a rounding of 0.34 the smaller could be closed
  EXPECT_EQ(judge_rank({4, 2, 4}, 2, 0.34).rank, 1);
}

// The reduction takes the largest remaining variance as the next pivot
// (the earliest of equal ones): by hand, F F' of the first kr columns.
TEST_F(StartRank, ReductionPivotsOnTheLargestRemainingVariance) {
  struct Case {
    std::vector<double> half;
    int order, kr;
    std::vector<double> reduced;
  };
  const Case cases[] = {
      // 150 first, then 30 of trait 2 (the earlier of two 30s, 0
      // covariance with trait 1): trait 3 keeps 5^2 / 30 of its 30
      {{150, 0, 0, 30, 5, 30}, 3, 2, {150, 0, 0, 30, 5, 25.0 / 30.0}},
      {{20, 10, 15}, 2, 1, {20, 10, 5}},
      {{0.2, 0.1, 0.3}, 2, 1, {0.1 * 0.1 / 0.3, 0.1, 0.3}},
      // trait 3 first (9), then trait 1, whose remaining variance 4 - 1 = 3
      // is above trait 2's 5 - 4 = 1, though its own is below: trait 2
      // keeps 2^2 of its 5
      {{4, 2, 3, 5, 6, 9}, 3, 2, {4, 2, 3, 4, 6, 9}},
      // a matrix of the rank of fit is its own reduction
      {{1e6, 2e3, -30, 4, -0.06, 9e-4}, 3, 1, {1e6, 2e3, -30, 4, -0.06, 9e-4}},
  };
  for (const Case& c : cases) {
    const std::vector<double> r = reduce_to_rank(c.half, c.order, c.kr);
    ASSERT_EQ(r.size(), c.reduced.size());
    for (std::size_t k = 0; k < r.size(); ++k)
      EXPECT_NEAR(r[k], c.reduced[k], 1e-12 * std::fabs(c.half[0])) << c.half[0] << " " << k;
    EXPECT_EQ(judge_rank(r, c.order, 0.0).rank, c.kr);
  }
}

}  // namespace
}  // namespace zl::testing
