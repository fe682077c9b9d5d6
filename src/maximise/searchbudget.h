// The budget of a REML search: the limits of its legs, fall-backs and
// restarts, and the ceiling of the evaluations of the whole search.
//
// Reads: likelihoods.ncall (SearchBudget), estimates.notfixed and
// fixparameters.fixcovparm (parameter_held), maximise (search_counts).
#pragma once

#include <limits>

#include "state/likelihoods.h"

namespace zl {

// ---- the limits of the legs ----
//
// AI-REML that stalls or crawls falls back on a leg of EM rounds, or of a
// few iterates of Powell's search where the model has no EM rounds, whose
// cost is a bounded share of what the run has spent (see the driver); a
// derivative-free search that converged on the units of a start far above
// its best point starts anew on that point's units a few times at most.

constexpr int kMaxLegs = 3;             // legs of one run
constexpr int kEmLegRounds = 3;         // EM rounds of a leg, as the bursts between AI-REML phases
constexpr int kPowellLegIterates = 3;   // the most iterates of a Powell leg
constexpr double kPowellLegPerParameter = 6.0;  // evaluations of one of its iterates per free parameter
constexpr double kPowellLegShare = 1.0;  // its evaluations, at most this share of the run's so far
                                         // (one iterate at least)
constexpr int kUnitRestarts = 3;  // restarts of one search on the units of its best point at most

// ---- the budget of a search ----
//
// One record of the run's legs and evaluations, spent and limits, kept by
// the driver: the limits of the schedules are read from it (kMaxLegs legs
// of AI-REML's fall-back, or bursts of EM rounds between AI-REML phases;
// kUnitRestarts restarts of a derivative-free search on the units of its
// best point; the iterates of a Powell leg, paid by the evaluations so
// far), and its ceiling bounds the evaluations of the whole search.  A leg
// whose start finds the ceiling reached does not run: it ends "not
// converged", saying why.

constexpr double kCeilingMargin = 10.0;  // the ceiling: this many times what the legs' own bounds allow

struct SearchBudget {
  int evaluations_before = 0;  // likelihoods.ncall as the search began
  int ceiling = std::numeric_limits<int>::max();  // evaluations of the search at most
  int legs = 0;                // fall-back legs, or bursts between AI-REML phases, run
  int max_legs = kMaxLegs;
  int unit_restarts = 0;       // restarts on the units of the best point
  int max_unit_restarts = kUnitRestarts;
  bool ceiling_said = false;
  // evaluations of the search so far
  int spent() const { return likelihoods.ncall - evaluations_before; }
  // evaluations of the run so far, its start's and any before included:
  // what a Powell leg's iterates are paid from
  int run_so_far() const { return likelihoods.ncall; }
  bool exhausted() const { return spent() >= ceiling; }
  bool legs_left() const { return legs < max_legs; }
};

// count_free_parameters: the parameters of estimates the search steps (none
// that parameter_held holds).
int count_free_parameters();

// powell_leg_iterates: the iterates of a Powell leg, as many as the
// evaluations the run has made so far (b.run_so_far) pay for (kPowellLegShare of them,
// an iterate kPowellLegPerParameter evaluations per free parameter and
// two), one at least and kPowellLegIterates at most.
int powell_leg_iterates(const SearchBudget& b);

// The counts a search is given, from which its ceiling of evaluations is
// derived.
struct SearchCounts {
  int search_type = 0;      // maximise.search_type: the schedule
  int free_parameters = 0;  // parameters not held fixed
  int nparm = 0;
  int aireml_its = 0;       // AI-REML iterates of a run (types 1 and 6)
  int em_rounds = 0;        // EM or PX-EM rounds of a cycle
  int cycles = 1;           // cycles of EM rounds then AI-REML
  int powell_its = 0;       // Powell's iterates (0: the default count)
  int simplex_its = 0;      // the simplex's iterates (0: the default count)
};

// evaluation_ceiling: the most evaluations one search may make: ten times
// what the legs its schedule may take could spend within their own counts
// (each leg's iterates, every fall-back, burst and restart), an iterate
// paid at the cost of one of Powell's (six evaluations per free parameter
// and two).  It keeps a schedule from running unbounded should a rule of
// it fail; no run of the tests comes near it.  Pure; a search type
// without legs gets the ceiling of one iterate; saturates at the largest
// int.
int evaluation_ceiling(const SearchCounts& c);

// search_counts: the counts of the search the records give.
SearchCounts search_counts();

}  // namespace zl
