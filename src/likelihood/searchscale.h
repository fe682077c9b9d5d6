// The coordinates and scales in which the derivative-free searches
// (Powell's, the simplex) step.  Both step by shares of a parameter's
// size; a size taken from the value alone vanishes with it, so that a
// parameter at 0 (a log standard deviation of log 1, a canonical element
// started at 0) never moves and one driven near 0 is stuck there.  Here
// every parameter has a size that does not vanish: a log is searched in
// its own units, a factor element, variance or covariance by its value
// but never below a floor taken from the data's variance of its rows.
#pragma once

#include <vector>

#include "state/arrays.h"

namespace zl {

// How a parameter is searched.
enum class SearchKind : char {
  Plain,  // as it stands, its size max(|value|, floor)
  SdLog,  // the log of a standard deviation (a factor diagonal), searched
          // as the deviation itself: the log of the deviation flattens to
          // nothing near 0, the deviation does not
  Log,    // another log (a canonical eigenvalue): size 1, its own units
};

// The search's view of the parameter vector, parameters 1..n held as
// [0..n-1].  Empty: every parameter Plain without a floor, the value its
// own size (as pooling searches its own parameters).
struct SearchScales {
  std::vector<SearchKind> kind;
  std::vector<double> floor;  // Plain and SdLog: the size below which the value gives none (0: none)

  bool empty() const { return kind.empty(); }
  // to_search: the search coordinate of parameter i (1..n) of value p.
  double to_search(int i, double p) const;
  // to_param: the parameter of search coordinate y (a deviation of 0
  // gives the log of the smallest number, which the decoding raises to
  // its floor).
  double to_param(int i, double y) const;
  // size: the size of the steps of coordinate y of parameter i, signed as
  // y (+ at 0); 0 only where y is 0 and no floor is known.
  double size(int i, double y) const;
  // base: the size a change of coordinate y of parameter i is measured
  // against: 1 for a log, else max(|y|, floor) (0 for y = 0 without one).
  double base(int i, double y) const;
  // floor_of: the floor of parameter i, 0 where none.
  double floor_of(int i) const;
};

// The share of the data's standard deviation of a row below which a
// factor element takes its size from the floor (so a variance from 1% of
// the raw variance, the size below which the check of starting values
// cautions).
constexpr double kFloorShare = 0.1;

// search_scales: the scales of REML's searches for the parameter vector
// xvec (1..nparm) as estimates describes it (logdiagonals, iparnos, index,
// para_form, npreres), the floors from the raw standard deviation of the
// trait of each row (means.tr_var); where a row has no trait of its own (a
// coefficient of a random regression) or the data were not read, from the
// unit of the row (parameter_units).
SearchScales search_scales(const Arr1<double>& xvec);

}  // namespace zl
