// Penalised REML settings.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct Penalties {
  bool singlepen = false;
  bool no_canon = false;
  bool force_check = false;
  bool best2phen = false;
  bool modifyrg = true;
  int ipenlty = 0;
  int npenal = 0;
  double ptune = 0.0;
  std::string penchoice = "      ";

  // ---- from the parameter file reader --------------------------------------
  bool kulleib = false;          // Kullback-Leibler form of the matrix penalty
  bool limitlogl = false;        // stop a series when log L falls by penliklim
  bool lrange_set = false;       // range of canonical eigenvalues given
  bool splitpen = false;         // penalty split into two blocks of traits
  bool no_unpen = true;          // no unpenalised maximum yet
  bool read_pentarget = true;    // shrinkage target read from a file
  double penliklim = 1000.0;
  double xlikup0 = 0.0;          // unpenalised maximum of log L (0 = not known)
  double xlik00 = 0.0;           // log L of the unpenalised analysis of a series
  double xlike_unpen = 0.0;      // log L without the penalty at the best point of the current factor
  bool unpen_read = false;       // --best: xlike_unpen read from the best point file
  double penvalue = 0.0;         // penalty P of the last evaluation (0 without one)
  std::string pen_form;          // "LOGARITH", "ORIGINAL" or "BETAORDS"
  std::string can_form;          // "LOGARITH", "ORIGINAL", "LOGISTIC" or "NO-CANON"
  bool bothlogs = false;
  int nmatpen = 0;               // matrices penalised
  Arr1<int> iirndpen;            // 0..krand: position of matrix i in the penalised list
  Arr1<int> jjrndpen;            // 1..krand+1: matrix of each list position
  Arr1<double> ptvec;            // 0..npenal: tuning factors, element 0 -111
  double lambda_low = 0.0;       // range of canonical eigenvalues
  double lambda_upp = 0.0;
  double ceig_min = 0.0;         // bounds kept for canonical eigenvalues
  double ceig_max = 0.0;
  std::string split_type;        // "A", "B" or "C"
  int npen1 = 0;                 // traits in the two blocks of a split penalty
  int npen2 = 0;

  // ---- canonical eigenvalues and penalty derivative products -----------------
  Arr1<double> caneig;           // 1..mfit: canonical eigenvalues of the point
  Arr3<double> td00;             // mfit x mfit x nparm: inverse times derivative

  // ---- penalty work of the last penalised evaluation --------------------------
  // Work matrices are mfit x mfit per matrix k = 0..krand (0 the residual)
  // or per parameter 1..nparm, allocated by the likelihood set-up.
  Arr2<double> pentarget;        // (m, m): shrinkage target
  double penscale = 0.0;         // weight of the penalty: 1/m (1/(10m) CORREL without KLDIV)
  double ffwish = 0.0;           // weight of ln|Sigma| against the trace (matrix penalties)
  Arr3<double> pensig;           // 0..krand: penalised covariance matrix
  Arr3<double> pensiginv;        // its inverse
  Arr3<double> pencorr;          // its correlation matrix (CORREL)
  Arr3<double> penprod;          // inverse times the shrinkage target
  Arr3<double> penss;            // diagonal of 1/sqrt(variances) (CORREL)
  Arr3<double> penfac;           // factor F of each penalised matrix, Sigma = F F'
  Arr3<double> d1sinv;           // 1..nparm: derivatives of penss (CORREL)
};

inline Penalties penalties;

}  // namespace zl
