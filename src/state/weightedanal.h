// Weighted analyses.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct WeightedAnal {
  bool prescale = false;
  bool useweights = false;
  bool scale2 = false;
  std::string weigh_type = "XXXXXX";
  double detwts = 0.0;           // log-determinant term of the weights, gathered by an assembly
  bool invalid = false;          // an assembly met a residual factor <= 0 ("sirdam"): the point is invalid

  // ---- from the parameter file reader --------------------------------------
  std::string weightname;        // data column of the weights
  std::string weightname2;       // data column of the inbreeding of the dam
  bool mace = false;             // MACE style weights
  std::string macevar;
  bool sirdam = false;           // sire and dam model with scaled residuals
  std::string sirevar;
  std::string damvar;

  // ---- model mapping and first data pass ------------------------------------
  Arr1<int> wt_dcolno;           // 1..nq: column of weightname
  Arr1<int> wt_dcolno2;          // 1..nq: column of weightname2
  int imace = -1;                // matrix of the MACE weights
  int iwtsir = -1;               // matrices of the sire and dam variances
  int iwtdam = -1;
  int iisir_add = 0;             // nq when that variance is the second part of a pair
  int iidam_add = 0;
  Arr1<double> wt_xbar;          // 1..nq: mean weight
  Arr1<double> wt_var;           // 1..nq: standard deviation
  Arr1<double> wt_min;
  Arr1<double> wt_max;

  // ---- weights of the current subject's records ------------------------------
  Arr1<double> weight;           // 1..mobs
  Arr1<double> weight2;          // 1..mobs ("sirdam")
};

inline WeightedAnal weightedanal;

}  // namespace zl
