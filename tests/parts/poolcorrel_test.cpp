// A pooling run penalised by "CORREL" towards a target it makes itself
// (MAKETAR): the target is the correlation matrix of the sum of the
// unpenalised pooled matrices, formed here from the run's unpenalised best
// point, and each penalised best point has the value of the penalised
// pooled likelihood evaluated apart by dense algebra,
// -0.5 (f + tau sum_k (log|R_k| + tr(R_k^-1 T))), R_k the correlation
// matrix of matrix k, and beats the point of the run before.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "parts/poolpenalty.h"
#include "pool_fixture.h"
#include "state/penalties.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;
namespace dn = testing::dense;

// The three pairs that disagree (weights 1, 2, 1).
const std::vector<dn::Part> kCorrelParts = {
    {{1, 2}, {{10, 3.5}, {3.5, 8}}, {{4, 1.2}, {1.2, 3}}, 1.0},
    {{1, 3}, {{11, 2}, {2, 6.5}}, {{4.4, 0.4}, {0.4, 2.2}}, 2.0},
    {{2, 3}, {{8.6, 0.6}, {0.6, 5.6}}, {{3.2, 0.9}, {0.9, 1.8}}, 1.0},
};

dn::Mat correl_of(const dn::Mat& s) {
  dn::Mat r = s;
  for (std::size_t i = 0; i < s.size(); ++i)
    for (std::size_t j = 0; j < s.size(); ++j) r[i][j] = s[i][j] / std::sqrt(s[i][i] * s[j][j]);
  return r;
}

// The penalised log L, each matrix's penalty 0 at R = T.
double correl_objective(const dn::Mat& e, const dn::Mat& g, double tau, const dn::Mat& t) {
  double pen = 0.0;
  for (const dn::Mat* s : {&e, &g}) {
    const dn::Mat r = correl_of(*s);
    pen += dn::logdet(r) + dn::trace_ab(dn::inverse(r), t) - dn::logdet(t) - 3;
  }
  return -0.5 * (dn::halfsib_f(kCorrelParts, e, g) + tau * pen);
}

class PoolCorrel : public PoolTest {};

TEST_F(PoolCorrel, MadeTargetIsTheCorrelationOfThePooledSum) {
  std::ofstream("parts.txt") << "2 1 2\n10 3.5 8\n4 1.2 3\n2 1 3 2\n11 2 6.5\n4.4 .4 2.2\n2 2 3\n8.6 .6 5.6\n3.2 .9 1.8\n";
  RunResult r = read_pool(
      minimal(3, {"animal"}, "SINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\nPENALTY CORREL MAKETAR -2\n0.5 5\n"), false);
  ASSERT_FALSE(r.stopped) << r.screen;
  r = run([] { penpooling(); });
  ASSERT_FALSE(r.stopped) << r.screen;

  const dn::BestCopy u = dn::read_best_copy("PoolBestPoint_unpen");
  EXPECT_NEAR(u.like, -0.5 * dn::halfsib_f(kCorrelParts, u.e, u.g), 1e-6);
  dn::Mat sum = u.e;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) sum[i][j] += u.g[i][j];
  const dn::Mat t = correl_of(sum);
  // the target in force: that correlation matrix, to the digits of the copy
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      EXPECT_NEAR(penalties.pentarget(i, j), t[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)], 1e-6)
          << i << "," << j;
  EXPECT_NEAR(penalties.pentarget(2, 2), 1.0, 1e-15);

  dn::BestCopy prev = u;
  for (const char* name : {"PoolBestPoint_t0.500000", "PoolBestPoint_t5.00000"}) {
    SCOPED_TRACE(name);
    const dn::BestCopy c = dn::read_best_copy(name);
    EXPECT_NEAR(c.like, correl_objective(c.e, c.g, c.factor, t), 1e-4);
    EXPECT_GT(c.like, correl_objective(prev.e, prev.g, c.factor, t));
    prev = c;
  }
}

}  // namespace
}  // namespace zl
