// The model description read from the parameter file.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct Model {
  int subset_type = 2;
  int anal_type = 0;
  std::string analysis;       // analysis type as given
  std::string runopline;      // run-option line of the parameter file (88 characters)
  std::string commentline;    // comment shown in output headers (75 characters)

  // ---- model description from the parameter file reader ------------------
  // Names are kept without trailing blanks and cut to 20 characters.
  std::string bnalysis;                                 // "UNI", "MUV", "RR1", "MRR" or "SPE"
  Arr1<std::string> trait;                              // 1..nq: trait names
  Arr1<int> mean;                                       // 1..nq: an overall mean is fitted
  Arr1<int> subject_set;                                // 1..nq: a subject column is named
  Arr1<std::string> subjname{"subjname", 1, 42};        // subject column of each trait
  Arr2<std::string> fixed{"fixed", 1, 29, 1, 42};       // fixed effects per trait
  Arr2<std::string> covar{"covar", 1, 19, 1, 42};       // covariable terms as written
  Arr2<std::string> covcov{"covcov", 1, 19, 1, 42, "XXX"};  // option of a semi-parametric covariable
  Arr2<std::string> random{"random", 1, 7, 1, 42};      // random effects as written
  Arr2<std::string> covrand{"covrand", 1, 7, 1, 42};    // their covariance options
  Arr2<std::string> extra{"extra", 1, 9, 1, 42};        // extra effects
  Arr2<std::string> rricontrol{"rricontr", 1, 4, 1, 42};  // RR control variables per trait
  Arr1<std::string> rrcontrol{"rrcontro", 1, 4};        // distinct RR control variables
  Arr2<int> varset{"varset", 1, 7, 1, 42};              // random effect i of trait q has a matrix
  Arr2<int> iqrun{"iqrun", 1, 42, 1, 7};
  Arr2<int> jqrun{"jqrun", 1, 42, 1, 7};
  // One entry per covariance matrix, 0 (residual) to numbers.mrand.
  Arr1<int> kkfit;                // order
  Arr1<int> krfit;                // rank fitted
  Arr2<double> cov;               // starting values, one half-stored matrix per column
  Arr1<std::string> krandom;      // name of the matrix
  Arr1<int> diagonal;             // DIA option
  Arr1<int> identity;             // IDE option
  Arr1<int> nostart;              // NOS option

  // ---- zero handling of covariables (SPECIAL block) ------------------------
  Arr2<std::string> covzer{"covzer", 1, 19, 1, 42};  // "FIT", "IGN" or blank per covariable
};

inline Model model;

}  // namespace zl
