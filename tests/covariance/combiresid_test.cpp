// The inversion of a residual matrix and the room of the matrices of the
// trait combinations.  The inversion is held against the sweeps of
// dxjxhf, whose pivots, rank and log determinant define it; the products
// of the units are checked with the residual inverses (rinverse_test).
#include "covariance/combiresid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/units.h"
#include "state/combinations.h"
#include "state/numbers.h"
#include "state/reset.h"
#include "state/residualvars_record.h"

namespace zl {
namespace {

// Positive definite, of lower rank, indefinite, and with a pivot at or
// below the tolerance first or later: the pivoted Cholesky route must give
// what the sweeps give, or leave the matrix to them.
TEST(InvertResidual, AgreesWithTheSweepsOnEveryKindOfMatrix) {
  struct Case {
    const char* what;
    int n;
    std::vector<double> half;  // upper triangle row by row
  };
  const std::vector<Case> cases = {
      {"positive definite", 3, {4, 1, 0.5, 3, -0.7, 2}},
      {"order one", 1, {2.5}},
      {"order one below the tolerance", 1, {1e-12}},
      {"a later pivot below the tolerance", 2, {1, 0, 1e-12}},
      {"lower rank", 3, {1, 1, 0, 1, 0, 2}},
      {"indefinite", 2, {1, 0, -1}},
      {"negative diagonal first", 2, {-3, 0.1, 1}},
  };
  const double zz = 1e-10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> mine = c.half, sweeps = c.half;
    double det = 0, det0 = 0;
    int nrank = -1, nneg = -1, nrank0 = -1, nneg0 = -1;
    invert_residual(mine.data(), c.n, zz, det, nrank, nneg);
    dxjxhf(sweeps.data(), det0, zz, nrank0, c.n, false, &nneg0);
    EXPECT_EQ(nrank, nrank0);
    EXPECT_EQ(nneg, nneg0);
    EXPECT_NEAR(det, det0, 1e-12);
    for (std::size_t k = 0; k < mine.size(); ++k) EXPECT_NEAR(mine[k], sweeps[k], 1e-12) << k;
  }
}

// A combination whose matrices cannot have their room stops the run
// before anything is allocated, naming the animal with most records, its
// count and the memory wanted; here the size does not even fit.
TEST(CombinationRoom, MatricesThatCannotFitStopNamingTheAnimal) {
  reset_state();
  numbers.nq = 1;
  numbers.mobs = 2000000000;
  numbers.mobs_code = 4711;
  combinations.ncombi = 2;
  combinations.nqcombi.alloc("nqcombi", 1, 1, 1, 2, 0);
  combinations.nqcombi(1, 1) = 2000000000;
  combinations.nqcombi(1, 2) = 1999999999;
  ::testing::internal::CaptureStdout();
  try {
    alloc_combination_inverses();
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("***** ERROR : not enough memory for the residual covariance matrices of the records"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(EEI) need 32000000"), std::string::npos) << out;
  EXPECT_NE(out.find("Most records of one animal =2000000000  (animal, or subject, 4711)"), std::string::npos) << out;
  EXPECT_FALSE(residualvars.eei.allocated());
  reset_state();
}

}  // namespace
}  // namespace zl
