// The elimination of the least-squares check: the rows of X'X in equation
// order, each pivot below the tolerance a further dependency.  Two routes
// take the same decisions:
//  - in order: every row eliminated in turn on the row chains of the
//    store, the rows left moving into a dense block once they are dense
//    (lsqdense.h);
//  - with a border: the few rows that reach very many later rows (trait
//    means, covariables, effects of few levels before one of many) are
//    held apart, so that the rest fill only among themselves; each row's
//    pivot in equation order is still formed, from a small dense matrix
//    of the held rows (lsqborder.h).
// In order, rows that reach thousands of later rows fill those into one
// dense block, its square in memory and its cube in time; the border
// keeps such a check close to linear in the rows.  Both form each pivot of
// equation order, the Schur complement of the row against the
// independent rows before it, and test it against the same tolerance;
// their roundings differ, so a pivot's last digits (those of a dependent
// row, a rounding remnant, included) may too.  Where a pivot of the border
// lies so near the tolerance that rounding could decide it, the check
// starts again in order, which alone then gives the same decisions.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zl {

enum class LsqRoute {
  Chosen,   // the route the fill foretells to be cheaper
  InOrder,  // every row in turn on the chains
  Border,   // the rows that reach many later rows held in a border
};

// The rows of the check as the elimination takes them: rows 1..n of the
// store linked_list, each with its diagonal in dia and its chain of later
// columns (ascending), the rows fixed at zero emptied and their columns
// zero in the earlier chains.
struct LsqTask {
  std::int64_t n = 0;
  std::vector<char> skip;  // rows 0..n: nonzero = not eliminated (fixed at
                           // zero, or out of the check), never reported
  double tol = 0.0;        // a pivot below it is zero
  bool track = false;      // count the elements the chains would hold also
                           // in the dense block (progress lines)
  // before each row: the row and the elements held
  std::function<void(std::int64_t row, std::int64_t elements)> at_row;
  // each further dependency, in ascending rows: the row and its pivot
  std::function<void(std::int64_t row, double pivot)> dependent;
};

struct LsqOutcome {
  std::int64_t rank = 0;  // independent rows
  LsqRoute route = LsqRoute::InOrder;  // the route that decided
  std::int64_t full = 0;  // a row whose merge found the store full (report
                          // with lnkzhz_stop); nothing else is then valid
};

// Rows that reach at least this many later rows are held in the border.
inline constexpr std::int64_t kLsqBorderReach = 64;

// lsq_eliminate: eliminates the rows of t in equation order by the route
// given (Chosen: in order where its fill stays small or the border would
// not be cheaper, else the border), calling t.at_row and t.dependent as it
// goes; rows reaching at least border_reach later rows form the border.
// A border that cannot call a row gives way to the elimination in order
// before it reports anything (a copy of the store's rows meanwhile).
// The store's chains are spent (the caller releases them).  The store
// grows on demand; a merge that still finds it full ends the elimination
// with the row in full.
LsqOutcome lsq_eliminate(const LsqTask& t, LsqRoute route, std::int64_t border_reach = kLsqBorderReach);

// ---- pieces, for the tests and the border ---------------------------------

// The fill of the elimination in order, foretold from the pattern alone:
// elements the chains gain and hold, and merges of single elements.
struct LsqFill {
  std::int64_t elements = 0;  // off-diagonal elements of all pivot rows
  double merges = 0.0;        // sum over pivot rows of c(c+1)/2, c its elements
  bool over = false;          // stopped once merges passed the limit
};

// lsq_fill: the fill of eliminating, in equation order, the rows of t that
// neither t.skip nor out (rows 0..n, may be empty) leave out, every one as
// if independent (so an upper bound); elements in columns left out do not
// count.  Stops at merges above limit.  Time and memory: the elements.
LsqFill lsq_fill(const LsqTask& t, const std::vector<char>& out, double limit);

}  // namespace zl
