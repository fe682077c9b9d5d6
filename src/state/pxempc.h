// Parameter-expanded and reduced-rank EM: the full-model numbering, the
// full-model multipliers and the equations of the expansion parameters.
#pragma once

#include <cstdint>

#include "state/arrays.h"
#include "state/combimats.h"

namespace zl {

struct PxemPc {
  // ---- full-model numbering (set once per run) --------------------------------
  Arr2<std::int32_t> fx_start2;  // (i, q): equation of level 0 of fixed effect i
  Arr2<std::int32_t> cv_start2;  // (i, q): equation before covariable i's first coefficient
  Arr1<std::int32_t> rn_start2;  // (k): equation before level 1 of random effect k
  Arr1<std::int32_t> ieqzero2;   // equations fixed at zero
  Arr1<std::int32_t> neq_mean2;  // (q): equation of the trait mean, 0 none
  Arr1<int> neff2;               // (q): effect columns of a full-model record
  Arr2<int> kkst2;               // (i, q): columns before random effect i
  std::int32_t nsrow2 = 0;       // full-model equations (rows of the Z'HZ store)
  std::int32_t nzero2 = 0;       // entries of ieqzero2
  int meff2 = 0;                 // largest number of columns of a full-model record
  std::int32_t maxnr2 = 0;       // largest number of full-model equations of a subject

  // ---- full-model multipliers of the current subject ---------------------------
  Arr2<double> dd2;              // (column, record)
  Arr2<int> lldd2;               // dd2 is not zero
  Arr2<int> l1dd2;               // dd2 is one
  CombiCols<double> dd_all2;     // (column, record, combination), the combination's records
  CombiCols<int> lldd_all2;
  CombiCols<int> l1dd_all2;

  // ---- expansion equations (one call of the EM driver) ---------------------------
  ArrK<int, 3> ijndx;            // (a, b, 0:krand): number of expansion parameter, 0 none
  Arr2<double> pxlhs;            // (mmparm, mmparm)
  Arr1<double> pxrhs;            // (mmparm)
  Arr2<double> alpha;            // (mfit, mfit): expansion matrix, or reduced rank: cov. of PC scores
  Arr2<double> hh;               // (mfit, mfit): plain EM estimate before expansion, or work
  Arr1<int> noacross;            // (k): levels of effect k not linked by data
  Arr1<std::int32_t> ieqfx;      // fixed-part equations, ordered ordinary numbering
  Arr1<std::int32_t> ieqfx2;     // ... in the full-model numbering (reduced rank)
  std::int64_t nnfx = 0;         // length of ieqfx, ieqfx2
  bool redo_fxnos = false;       // collect the fixed-part lists again (the ordering was redone)
};

inline PxemPc pxempc;

}  // namespace zl
