#include "maximise/searchbudget.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "covariance/variances.h"
#include "state/estimates_record.h"
#include "state/maximise.h"

namespace zl {

int count_free_parameters() {
  int free = 0;
  for (int i = 1; i <= estimates.nparm; ++i)
    if (!parameter_held(i)) ++free;
  return free;
}

int powell_leg_iterates(const SearchBudget& b) {
  const double per_iterate = kPowellLegPerParameter * count_free_parameters() + 2.0;
  const int paid = static_cast<int>(kPowellLegShare * b.run_so_far() / per_iterate);
  return std::clamp(paid, 1, kPowellLegIterates);
}

SearchCounts search_counts() {
  SearchCounts c;
  c.search_type = maximise.search_type;
  c.nparm = estimates.nparm;
  c.free_parameters = count_free_parameters();
  c.aireml_its = maximise.aireml_its;
  c.em_rounds = maximise.pxem_its;
  c.cycles = maximise.ncycle;
  c.powell_its = maximise.powell_its;
  c.simplex_its = maximise.simplx_its;
  return c;
}

int evaluation_ceiling(const SearchCounts& c) {
  // compute: the iterates the schedule of the search type may take, each
  // leg at its full count: every AI-REML run extended by a probe to
  // nparm more, every fall-back leg and burst, every restart on the units
  // of the best point; EM rounds of a leg as iterates
  const std::int64_t n = std::max(c.nparm, 1);
  const std::int64_t ai = std::max(c.aireml_its, 0) + n;
  const std::int64_t rounds = std::max(c.em_rounds, 0);
  const std::int64_t powell = c.powell_its > 0 ? c.powell_its : 2 * n + kPowellExtraIterates;
  const std::int64_t simplex = c.simplex_its > 0 ? c.simplex_its : kSimplexIterates;
  const std::int64_t legs = kMaxLegs;
  const std::int64_t leg = std::max(kEmLegRounds, kPowellLegIterates);
  std::int64_t iterates = 0;
  switch (c.search_type) {
    case 1:
      iterates = (legs + 1) * ai + legs * leg;
      break;
    case 2:
      iterates = (kUnitRestarts + 1) * simplex;
      break;
    case 3:
      iterates = (kUnitRestarts + 1) * powell;
      break;
    case 5:
      iterates = rounds;
      break;
    case 6:
      iterates = std::max(c.cycles, 1) * (rounds + (legs + 1) * ai + legs * kEmLegRounds);
      break;
    case 8:  // AI-REML, two of Powell's iterates, AI-REML again, at the counts of the schedule
      iterates = (std::max<std::int64_t>(2 * n, 20) + n) + 2 + (std::max<std::int64_t>(5 * n, 20) + n);
      break;
    case 9:
      iterates = (kUnitRestarts + 1) * powell;
      break;
    case 10:  // a run of 100 iterates, three of 50, each restart on the best point's units one of 50
      iterates = 250 + kUnitRestarts * 50;
      break;
    default:
      break;
  }

  // write: an iterate paid at the cost of one of Powell's, the dearest
  const double per_iterate = kPowellLegPerParameter * std::max(c.free_parameters, 1) + 2.0;
  const double ceiling = kCeilingMargin * per_iterate * static_cast<double>(std::max<std::int64_t>(iterates, 1));
  return ceiling >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                          : static_cast<int>(ceiling);
}

}  // namespace zl
