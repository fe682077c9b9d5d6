// SNP effects and regression.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct SnpAnalyses {
  Arr2<int> qtleff{"qtleff", 1, 42, 1, 10};  // traits x SNP effects
  int nqtl = 0;

  // ---- from the parameter file reader --------------------------------------
  bool qtlname = false;          // SNP input lines begin with a name

  // ---- ordering driver: SNP equations ordered last --------------------------
  bool skip_qtls = false;        // the SNP equations are being set aside
  int nskip = 0;                 // equations set aside (used length of qtlskip)
  int mskip = 0;                 // SNP equations placed before the right-hand-side row
  Arr1<std::int32_t> qtlskip;    // 1..neqns: the equations set aside
  std::int32_t nsrow1 = 0;       // rows without the SNP equations
  std::int32_t nsrow2 = 0;       // rows with them

  // ---- the SNP regression run -------------------------------------------------
  std::int64_t mrec = 0;         // usable records, summed over the traits
  std::int64_t mqtl = 0;         // running number of the current SNP
  Arr2<std::int32_t> iqtl;       // subjects x nqtl: allele counts of the current SNP
  Arr1<double> qtlmean;          // 1..nqtl: their means over the subjects
  // rows 1..nsrow2 by the SNP rows nsrow1+1..nsrow2: cross-products of the
  // SNP equations with the base rows (then their forward solves), and the
  // lower triangle of the SNP block
  Arr2<double> xdense;
};

inline SnpAnalyses snp_analyses;

// snp_covariable: covariable icov of trait q carries a SNP effect (is
// named on a QTLEFF line); its values in the data file only stand in for
// the allele counts.
inline bool snp_covariable(int icov, int q) {
  for (int s = 1; s <= snp_analyses.nqtl; ++s)
    if (snp_analyses.qtleff(q, s) == icov) return true;
  return false;
}

}  // namespace zl
