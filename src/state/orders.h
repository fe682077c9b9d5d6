// Fill-reducing order of the coefficient matrix and its settings.
#pragma once

#include <array>
#include <cstdint>

#include "state/arrays.h"

namespace zl {

// Numbering spaces: an equation (1..neqns) has a row of the full-rank
// system (jeq, 0 for an equation fixed at zero or set aside), and that row
// a factor row (its position in the fill-reducing order).  The right-hand-
// side row is the last row in both orders.
struct Orders {
  Arr1<std::int32_t> jeq;     // 1..neqns: full-rank row of each equation, 0 none
  Arr1<std::int32_t> ivperm;  // factor row -> full-rank row (nsrow+1 at allocation)
  Arr1<std::int32_t> invprm;  // full-rank row -> factor row
  Arr1<std::int32_t> ieqnew;  // 1..neqns: row of each equation in the ordered system, 0 left out
  Arr1<std::int32_t> ieqold;  // 1..neqns: equation of each factor row 1..nsrow-1, else 0
  Arr1<std::int32_t> jeqold;  // copy of jeq while the SNP equations are set aside
  int order_type = 0;  // 0 automatic, 1 MMD, 2 AMD, 3 METIS, -3 search over METIS options
  int iamdopt = 0;     // 0 plain amd, else amdpre with this option
  std::array<int, 8> metis_opts{};  // options array of the nested-dissection ordering
  int met1 = 0, met6 = 0, met7 = 0;  // state of the search over METIS option sets
  // The structure links every coefficient of a random effect's level with
  // whatever any of them meets in the data (full-rank PX-EM, whose
  // expansion equations read the inverse at those places).
  bool px_siblings = false;
};

inline Orders orders;

}  // namespace zl
