// Dependencies left in the mixed model equations, found by the
// factorisation.  The rows of the fixed part (covariables, levels of fixed
// effects, trait means) and of the levels PSEUDOFIX treats as fixed without
// a factor carry no prior; where they are dependent, the factorisation
// meets a pivot of rounding size, positive or not as rounding falls: taken,
// it sets log|C| and the solutions (a log L and errors of the order of 1e7
// that mean nothing).  The least-squares check of the fixed effects finds
// the fixed part's dependencies before; --nolsq skips it, and it takes no
// fixed level of a random regression or reduced-rank fit.  So with --nolsq,
// or with such fixed levels, the factorisation is checked: a pivot of at
// most kDependentPivot times its row's own diagonal is a dependency.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zl {

// A pivot this small against its row's diagonal is rounding: the row is a
// combination of earlier ones.  A row that is not dependent keeps the part
// of its diagonal the earlier rows do not explain (1 - R^2): far above it
// in any model the data can estimate.
constexpr double kDependentPivot = 1e-10;

// The pivots a factorisation is checked on: every row's diagonal before
// it (a dependency's null vector runs through the levels of random effects
// tied to the fixed values as well, and its pivot of rounding size falls
// on whichever row of it comes last in the order), and the rows of the
// fixed part and of the fixed levels, ascending, which the stop names.
struct WatchedPivots {
  std::vector<double> diag;                // diag[r-1], rows 1..n; empty: no check
  std::vector<std::int64_t> fixed_rows;
  std::vector<std::int64_t> level_rows;    // those of the fixed levels
  bool empty() const { return diag.empty(); }
};

// watch_fixed_pivots: the check of a factorisation of the n rows whose
// diagonal is diag(row): with options.skiplsq, or with levels PSEUDOFIX
// treats as fixed without a factor; none otherwise.  Reads options,
// mmequations, mudmap, orders, levels, model, pedigreelist, randasfix.
WatchedPivots watch_fixed_pivots(std::int64_t n, const std::function<double(std::int64_t)>& diag);

// dependent_pivot: the first row whose pivot (the square of the factor's
// diagonal l(row)) is at most kDependentPivot times its diagonal; 0 when
// there is none.  Sets pivot to that row's pivot.
std::int64_t dependent_pivot(const WatchedPivots& w, const std::function<double(std::int64_t)>& l, double& pivot);

// fixed_row_of_dependency: the row of the fixed part or of a fixed level
// that the dependency found at row r runs through most: back_solve(x)
// turns x = e_r (x[i-1] row i, rows 1..n) into L^-T e_r, the null vector
// of the leading rows 1..r, and each row's component is weighed by the
// root of its diagonal.  A fixed level is named where the dependency
// needs it (the fixed levels' weights sum to more than 1e-3 of the
// largest of the other rows: without their values the rest would be no
// dependency), else the row of the fixed part of largest weight (rounding
// in a fixed part dependent on its own leaves the fixed levels a share of
// the order of the relative pivot's root).  Where nothing can be
// followed (back_solve empty: a factorisation that rejected the pivot of
// r), r itself, but for a fixed level's row with a diagonal: there the
// least-squares check of the fixed part with the fixed values (a pass over
// the data, on this path to a stop) names the first fixed-part equation
// dependent on those before it where no fixed value is confounded.  r too
// for a fixed level's empty row; 0 when none is found.
std::int64_t fixed_row_of_dependency(const WatchedPivots& w, std::int64_t r,
                                     const std::function<void(std::vector<double>&)>& back_solve);

// dependency_stop: the stop for a dependency at row `row` of the ordered
// system (fixed, the row of the fixed part or fixed level it runs through,
// 0 none found; pivot its pivot, NaN when the factorisation rejected it;
// diag its diagonal): the equation (effect, level and code, trait; for a
// fixed level its PSEUDOFIX line), that it is a combination of others, and
// what to change (without --nolsq the least-squares check finds and fixes
// the fixed part's dependencies; a fixed level can be left random or given
// a factor).
[[noreturn]] void dependency_stop(std::int64_t row, std::int64_t fixed, double pivot, double diag);

}  // namespace zl
