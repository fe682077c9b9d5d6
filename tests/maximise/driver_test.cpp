// The ceiling of evaluations of one search: what the legs its schedule
// may take could spend within their own counts, ten times over, an
// iterate at the cost of one of Powell's.
#include <gtest/gtest.h>

#include <limits>

#include "maximise/driver.h"

namespace zl {
namespace {

TEST(EvaluationCeiling, FollowsTheLegsOfEachSchedule) {
  // Expected values by hand: ten times (6 free + 2) evaluations an
  // iterate, times the iterates of the legs the search type may take.
  struct Case {
    const char* what;
    SearchCounts counts;
    int expected;
  };
  const Case cases[] = {
      // AI-REML alone: 4 runs of 10 + 3 (a probe's extension by nparm)
      // and 3 legs of 3 = 61 iterates at 20 each
      {"AI-REML alone", {.search_type = 1, .free_parameters = 3, .nparm = 3, .aireml_its = 10}, 10 * 20 * 61},
      // PX-EM then AI-REML, two cycles of 3 rounds + 4 x 13 + 3 bursts of 3
      {"PX-EM then AI-REML",
       {.search_type = 6, .free_parameters = 3, .nparm = 3, .aireml_its = 10, .em_rounds = 3, .cycles = 2},
       10 * 20 * 2 * 64},
      // Powell's search at its default count (2 x 3 + 10) and three
      // restarts; two of the three parameters free: 14 an iterate
      {"Powell", {.search_type = 3, .free_parameters = 2, .nparm = 3}, 10 * 14 * 4 * 16},
      // the simplex at 500 iterates and three restarts
      {"simplex", {.search_type = 2, .free_parameters = 1, .nparm = 1, .simplex_its = 500}, 10 * 8 * 4 * 500},
      // penalised: AI-REML (20 + 4), two Powell iterates, AI-REML (20 + 4)
      {"penalised mix", {.search_type = 8, .free_parameters = 4, .nparm = 4}, 10 * 26 * 50},
      {"EM rounds", {.search_type = 5, .free_parameters = 2, .nparm = 2, .em_rounds = 40}, 10 * 14 * 40},
      // penalised Powell at its default count (2 x 2 + 10) and three restarts
      {"penalised Powell", {.search_type = 9, .free_parameters = 2, .nparm = 2}, 10 * 14 * 4 * 14},
      // a run of 100, three of 50, three restarts of 50
      {"penalised simplex", {.search_type = 10, .free_parameters = 1, .nparm = 1}, 10 * 8 * 400},
      // no legs: one iterate
      {"no search", {.search_type = 4, .free_parameters = 1, .nparm = 1}, 10 * 8},
      // counts past any machine's reach saturate instead of wrapping
      {"saturated", {.search_type = 2, .free_parameters = 100000, .nparm = 100000, .simplex_its = 2000000000},
       std::numeric_limits<int>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluation_ceiling(c.counts), c.expected) << c.what;
}

}  // namespace
}  // namespace zl
