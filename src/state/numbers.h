// Counts and sizes of the analysis, and the numerical tolerances.
#pragma once

#include <algorithm>
#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct Numbers {
  std::int32_t ibig = 2147483647;  // largest identity or code
  double zero = 1e-8;              // operational zero
  double eigzer = 1e-6;            // eigenvalues below this count as zero
  double small = 1e-4;
  int isweet = 0;                  // block size of the "sweet" iterative solver
  int nq = 0;                      // number of traits
  int krand = 0;                   // number of random effects
  int mrand = 0;                   // room for covariance matrices (0..mrand)

  // ---- sizes from the parameter file reader -------------------------------
  int mmeta = 0;        // distinct RR control variables
  int nq_repeats = 0;
  int nq_single = 0;
  // Per trait, 1..nq.
  Arr1<int> ncov;       // covariables
  Arr1<int> nfix;       // fixed effects
  Arr1<int> nrand;      // random effects
  Arr1<int> next;       // extra effects
  Arr1<int> neff;
  Arr1<int> nreff;
  Arr1<int> nfr;
  Arr1<int> n2fr;
  Arr1<int> nsemip;     // semi-parametric covariables
  Arr1<int> nmeta;      // RR control variables (RR analyses)
  int mcov = 0;         // distinct covariable base names (COVZER search)

  // ---- pedigree ------------------------------------------------------------
  std::int32_t nanim = 0;  // animals in the pedigree list

  // ---- model mapping and data passes ----------------------------------------
  int mfix = 0;         // largest number of fixed effects of a trait
  int mext = 0;         // ... of extra effects
  Arr1<int> nfxx;       // 1..nq: fixed effects, plus 1 with an overall mean
  int lim1 = 0;         // covariable coefficients of all traits
  int mobs = 0;         // largest number of trait records of one subject
  std::int64_t mobs_code = 0;  // code of the first subject with mobs records (its running number without SUB)
  Arr1<int> mxobs;      // 1..nq: largest number of records of the trait on one subject

  // ---- recoding ----------------------------------------------------------------
  int meff = 0;                  // largest number of equations of one record
  int mreg = 0;                  // largest number of covariable coefficients of one record
  std::int32_t maxnr = 0;        // largest number of distinct equations of one subject
  std::int32_t maxnrgg = 0;      // maxnr plus the genetic groups
  std::int64_t nsubject = 0;     // subjects written
  // Largest number of records of one subject written, the order of the
  // residual matrices of the record passes: a subject whose residual
  // matrix is diagonal is written record by record.
  int mobs_recoded = 0;
  // ... at least 1, and mobs before the subjects are written
  int mobs_written() const { return std::max(mobs_recoded > 0 ? mobs_recoded : mobs, 1); }
  std::int32_t nrankx = 0;       // rank of the fixed part (least-squares check)



  // ---- ordered system --------------------------------------------------------
  std::int32_t nsrow = 0;        // rows of the augmented matrix; row nsrow is the right-hand side
  // ---- parameter vector ------------------------------------------------------
  int mfit = 0;         // largest order of any covariance matrix
};

inline Numbers numbers;

}  // namespace zl
