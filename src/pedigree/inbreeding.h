// Inbreeding coefficients of a pruned pedigree: Tier's algorithm, Meuwissen
// and Luo, and the X-linked coefficients.  Each fills inbreed(.,jj) and
// inbrset(jj) of the nrminverse record; the autosomal ones also leave the
// Mendelian-sampling variances in nrmdiag.
#pragma once

#include <cstdint>
#include <vector>

#include "pedigree/pseudofixed.h"

namespace zl {

// setup_inbreed: allocates inbreed (largest nannew by number of matrices,
// all 0) and inbrset (all false).  Allocation failures go through
// zlm_noalloc ("INBREED", "INBRSET").
void setup_inbreed();

// Inbreeding by Meuwissen and Luo: nrmdiag(i) = Mendelian-sampling variance,
// inbreed(i,jj), inbrset(jj); option set true.  Ancestors are visited in
// decreasing running order, each once.
void inbreed_meuwissen(int jj, int nanim, bool& option);

// pedigree_diagonal: a(i-1) = the variance that reaches level i along the
// paths of its pedigree that avoid fixed levels: the sum of l^2 D over
// its row l of (I - P_oo)^-1, P_oo the coefficients among the levels that
// are not fixed, plus its own D; 0 for a fixed level.  Without fixed
// levels the diagonal of A = T D T' (1 + F in an animal model).
// Ancestors are visited as for Meuwissen and Luo's inbreeding, each once
// per level, so the cost is that of the ancestors.  whole (index i-1,
// null: none) is A's diagonal where known (1 + F): a level that descends
// from no fixed level takes it, and only the others are traced.  No
// failure path.
void pedigree_diagonal(const LevelPedigree& ped, const double* whole, std::vector<double>& a);

// sire_diagonal: the diagonal of the relationship matrix of a sire model
// given the values of its pseudo-fixed sires (conditional_diagonal), whose
// inverse the sire-model builder writes: a sire's value is 1/2 its
// sire's, 1/4 its maternal grandsire's (3/4 when the two are one animal)
// and 1/4 its maternal grand-dam's, plus a Mendelian sampling term of
// variance D.  The sire model's counterpart of 1 + F: above 1 for a sire
// whose ancestors are related (his sire a son of his maternal grandsire:
// 1.125).  Inputs: n sires in running order (ancestors first); sire, mgs
// and mgd (null: none) their running numbers, index i-1, 0 unknown; rec
// the diagonal record of the relationship inverse file (1/D, -1/D for a
// pseudo-fixed sire), index i-1.  Output: a(0..n-1), 0 for a pseudo-fixed
// sire.  No failure path.
void sire_diagonal(std::int64_t n, const std::int32_t* sire, const std::int32_t* mgs, const std::int32_t* mgd,
                   const double* rec, std::vector<double>& a);

namespace nrm_inverse_detail {
// inbreed_tivok: Tier's algorithm; nrmdiag(i) = Mendelian-sampling
// variance, inbreed(i,jj) and inbrset(jj).  A pedigree too deep for the
// work arrays stops the run (tivok_stop).
void inbreed_tivok(int jj, int nanim);
[[noreturn]] void tivok_stop(int jj, int ia, int is, int id);
// check_sexcode: a sire that is not male or a dam that is not female
// stops the run with the animal named.
void check_sexcode(int idad, int imum, int jj, int ianim);
// inbreed_xxlink: X-linked inbreeding coefficients (females only); an
// invalid sex code stops the run.
void inbreed_xxlink(int jj, int nanim);
}  // namespace nrm_inverse_detail

}  // namespace zl
