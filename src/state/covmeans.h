// Covariable value lists: for every covariable of every trait the distinct
// values it takes in the data, each rounded to the nearest integer (halves
// away from zero), in ascending order.
#pragma once

#include <cstdint>

#include "state/arrays.h"
#include "state/levels.h"

namespace zl {

struct CovMeans {
  // ---- covariable value lists (first data pass) ------------------------------
  Arr2<int> cv_nlev;           // mcov by nq: number of distinct codes of covariable i of trait q
  Arr2<CodeList> cv_codes;     // mcov by nq: the codes, cv_codes(i, q)(1..cv_nlev(i, q))
  std::int64_t cv_capacity = 0;  // largest range of rounded values plus 2: the most codes a list may hold
};

inline CovMeans covmeans;

}  // namespace zl
