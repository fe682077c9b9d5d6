// Multipliers of the effect positions of a record and the residual inverse
// of the current subject: the per-record work arrays of every record pass.
//
// Positions of a record of trait q: 1..nfxx(q) its fixed effects, then a
// block per random effect (kkst), then the genetic groups.  Flags beside
// the values: ll* non-zero (a NaN counts as non-zero), l1* exactly 1.
#pragma once

#include <cstdint>

#include "state/arrays.h"
#include "state/combimats.h"

namespace zl {

struct DdVecs {
  Arr2<std::int32_t> kkst;  // (i, q): positions before random effect i's block (mrand[+1] x nq)
  // Per trait combination (meff x its records), refilled before a pass.
  CombiCols<double> dd_all;
  CombiCols<int> lldd_all;
  CombiCols<int> l1dd_all;
  CombiCols<double> d1_all;  // derivative of dd_all (loadings of reduced-rank effects)
  Arr3<int> ld1vec;
  // The current subject (positions with the genetic groups x mobs).
  Arr2<double> dd;
  Arr2<int> lldd;
  Arr2<int> l1dd;
  Arr2<double> d1vec;
  Arr2<double> zig;         // mobs x mobs: residual inverse of the subject, or its derivative
  Arr2<int> llzig;
  Arr2<double> rdrr;        // mobs x mobs: random-regression residual derivative work
  Arr2<double> rdnow;       // mobs x mobs: R^-1 dR of the subject (time-carrying repeats)
  // The leading blocks of zig, llzig and rdnow that get_rinv_muv wrote
  // last (their order; below 0 before the first); outside them the arrays
  // are zero, so that the next subject clears its predecessor's records
  // only, not all mobs x mobs.
  int zig_order = -1, llzig_order = -1, rdnow_order = -1;
  // The records of the last combination whose multipliers get_dvec_muv
  // copied into dd, lldd, l1dd (and d1vec): the columns beyond are zero
  // (below 0 before the first: all are copied).
  int dd_order = -1;
};

inline DdVecs ddvecs;

}  // namespace zl
