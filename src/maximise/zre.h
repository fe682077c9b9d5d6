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
#include <string>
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
// after the first effect's (one trait).  A social effect (types 3, 4)
// reaches a record through the other members of its group, as in the
// assembled design: the record adds to each mate's level, times the
// group's dilution factor; a group of one adds nothing.
// Effects skipped: skip (the "PEQ" effect), and those flagged in semip.
// Reads model, phimat, socialeffects.  Fails (Failed, with the text) only
// for a dilution mode that is not known.
enum class ZreStatus { Ok, Failed };
ZreStatus zre_add_subject(ZreSums& z, const DataVecs& d, const double* ry, const double* wt, const RrLayout* lay,
                          int skip, const std::vector<char>& semip, std::string& text);

// The parents through which animal a inherits in A = T D T', T = (I - P)^-1:
// up to three earlier animals (running numbers, 0 none) with their path
// coefficients P(a, parent).
struct NrmPath {
  std::int32_t parent[3] = {0, 0, 0};
  double coef[3] = {0.0, 0.0, 0.0};
};

// How the relationship matrix was built: autosomal (half of each parent),
// sire model (half the sire, a quarter of the maternal grandsire in the
// dam column and of the maternal grand-dam where given), X-linked (a
// daughter takes her sire's single X whole and half of her dam's; a son
// half of his dam's and nothing from his sire).
enum class NrmRule { Autosomal, SireModel, Xlinked };

// nrm_paths: the paths of animals 1..n (index a-1 of every array): sire and
// dam running numbers (parents before offspring); mgd the maternal
// grand-dam of a sire model (null: none); sex 1 male, 2 female (needed by
// Xlinked and gamma, else may be null).  gamma > 0: dosage compensation of
// the males, A* = G A G with G = gamma for males and 1 otherwise, so that
// P*(a, p) = P(a, p) g(a) / g(p) (D* = G D G is the diagonal record of such
// an inverse).  No failure path.
std::vector<NrmPath> nrm_paths(NrmRule rule, std::int64_t n, const std::int32_t* sire, const std::int32_t* dam,
                               const std::int32_t* mgd, const std::int32_t* sex, double gamma);

// nrm_times: w <- A w for the c coefficients of each of n animals (animal a
// at w + (a-1)*stride), A = T D T' from the paths of nrm_paths (index a-1)
// and diag(a-1) the reciprocal of D's element (the diagonal record of the
// relationship-inverse file; 1 passes unchanged).  No failure path.
void nrm_times(double* w, int c, std::int64_t stride, std::int64_t n, const NrmPath* paths, const double* diag);

}  // namespace zl
