// Covariable value lists: for every covariable of every trait the distinct
// values it takes in the data, each rounded to the nearest integer (halves
// away from zero), in ascending order.
#pragma once

#include <cstdint>
#include <vector>

#include "state/arrays.h"
#include "state/levels.h"

namespace zl {

struct CovMeans {
  // ---- covariable value lists (first data pass) ------------------------------
  Arr2<int> cv_nlev;           // mcov by nq: number of distinct codes of covariable i of trait q
  Arr2<CodeList> cv_codes;     // mcov by nq: the codes, cv_codes(i, q)(1..cv_nlev(i, q))
  std::int64_t cv_capacity = 0;  // largest range of rounded values plus 2: the most codes a list may hold

  // ---- nested covariables: records and mean per level of the nesting effect ----
  std::int64_t nest_lev = 0;     // first extent: most levels of a nesting effect
  std::vector<std::int64_t> cnest_nrec;  // (level, i, q), nest_lev by mcov by nq
  std::vector<double> cnest_xbar;
  std::size_t at(std::int64_t l, int i, int q, int mcov) const {
    return static_cast<std::size_t>((l - 1) + nest_lev * ((i - 1) + static_cast<std::int64_t>(mcov) * (q - 1)));
  }
};

inline CovMeans covmeans;

}  // namespace zl
