// Residual sums of the random effects for the relationship-weighted form of
// the average information.  For every random effect, level and coefficient
// (trait row of the effect's matrix, or regression coefficient) the sum of
// R^-1 e over the records of the level, Z'R^-1 e; for effects with a
// pedigree relationship matrix these sums multiplied by A, through the
// pedigree recursion A = T D T' (A itself is never formed).  The working
// variable of a random-effect parameter is then Z (dSigma (x) A) Z'R^-1 e,
// read level by level.
#pragma once

#include <cstdint>
#include <vector>

namespace zl {

struct DataVecs;
struct DdVecs;
struct RrLayout;

// The sums of every random effect: level a, coefficient k, effect irand
// (coefficients of a level contiguous).
struct ZreSums {
  std::int64_t m = 0;  // largest number of levels of any effect
  int mfit = 0, krand = 0;
  std::vector<double> v;
  void resize(std::int64_t levels, int coefs, int effects) {
    m = levels;
    mfit = coefs;
    krand = effects;
    v.assign(static_cast<std::size_t>(m * mfit * krand), 0.0);
  }
  double* level(std::int64_t a, int irand) {
    return v.data() + static_cast<std::size_t>(((irand - 1) * m + (a - 1)) * mfit);
  }
  const double* level(std::int64_t a, int irand) const {
    return v.data() + static_cast<std::size_t>(((irand - 1) * m + (a - 1)) * mfit);
  }
};

// zre_add_subject: adds the current subject's records into the sums.
// ry(1..nobs) is R^-1 e of the records; wt, when not null, the design
// weights of the records (each record's contribution times its weight).
// Types 1, 2: record of trait q adds ry to row iqrun(q, jr) of its level of
// each effect fitted for q (jr = kranno), the partner of a correlated pair
// to its own row add_sigam + iqrun at its own level.  Types 3, 4 (lay not
// null): the record adds phi(level of its control variable, k) * ry to
// coefficient k of the trait's block (after the coefficients of the earlier
// traits); the partner of a pair adds at its own level to the coefficients
// after the first effect's (one trait).
// Effects skipped: skip (the "PEQ" effect), and those flagged in semip.
// Reads model, phimat.
void zre_add_subject(ZreSums& z, const DataVecs& d, const double* ry, const double* wt, const RrLayout* lay, int skip,
                     const std::vector<char>& semip);

// nrm_times: w <- A w for the c coefficients of each of n animals (animal a
// at w + (a-1)*stride), A = T D T' from the parents by running number
// (sire(a), dam(a) at index a-1, 0 unknown; parents before offspring) with
// path coefficients 0.5 and fac2 (0.25 when the dam column holds the
// maternal grandsire), and diag(a-1) the reciprocal of D's element (the
// diagonal record of the relationship-inverse file; 1 passes unchanged).
// No failure path.
void nrm_times(double* w, int c, std::int64_t stride, std::int64_t n, const std::int32_t* sire,
               const std::int32_t* dam, const double* diag, double fac2);

}  // namespace zl
