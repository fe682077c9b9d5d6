// User-defined basis functions of covariables: tables of values read from
// files, one row per distinct integer code of the covariable.
#pragma once

#include "state/arrays.h"
#include "state/levels.h"

namespace zl {

struct UsrFuncs {
  int nusrf = 0;                 // number of user functions (distinct "USR" covariable names)
  Arr1<int> usrfreg;             // 1..nusrf: basis functions per row, k
  Arr2<int> usrfno;              // mcov by nq: user function of covariable i of trait q, 0 none
  // 1..nusrf: the distinct codes of the covariable over every trait that
  // uses the function, ascending; row r of the table belongs to code r
  Arr1<CodeList> usrf_codes;
  Arr1<Arr2<double>> usrfmat;    // 1..nusrf: usrfmat(f)(j, r) = function j at code r
};

inline UsrFuncs usrfuncs;

}  // namespace zl
