// Numbers of equations and the equations fixed at zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

struct MmEquations {
  bool original = true;             // standard numbering (always)
  bool orderfix = false;            // fixed effects by decreasing levels (never)

  // ---- from the parameter file reader (ZEROUT block) -----------------------
  int naddzer = 0;                  // levels of fixed effects set to zero
  Arr1<std::string> addzername;     // 1..499: the fixed effect of each entry
  Arr2<int> iaddzer;                // 1..2 x 1..499: level code and trait
  Arr1<int> zerline;                // 1..499: the line of the parameter file of each entry

  // ---- equation numbering ----------------------------------------------------
  Arr1<std::int32_t> ieqzero;       // 1..mmfix: equations fixed at zero, 1..nzero used
  Arr1<std::int32_t> neq_mean;      // 1..nq: equation of the trait mean, 0 none
  std::int32_t neqns = 0;           // all equations
  std::int32_t neq_fix = 0;         // fixed-effect levels
  std::int32_t neq_cov = 0;         // covariable coefficients
  std::int32_t neq_rnd = 0;         // random-effect levels
  std::int32_t nzero = 0;           // used length of ieqzero
  std::int64_t mmfix = 0;           // capacity of ieqzero
  int cv_minus = 0;

  // ---- least-squares check -----------------------------------------------------
  // the ZEROUT entries whose levels are no dependency (their pivot in the
  // check is not zero): fixed at zero as given, each costs X one rank
  std::vector<int> zerofree;

  // ---- ordering driver ---------------------------------------------------------
  int nomit = 0;                    // rows appended after the full-rank rows (the right-hand side)
  std::int64_t savenn = 0;          // capacity typed at the keyboard, reused by a redo
};

inline MmEquations mmequations;

}  // namespace zl
