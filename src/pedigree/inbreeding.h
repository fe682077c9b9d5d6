// Inbreeding coefficients of a pruned pedigree: Tier's algorithm, Meuwissen
// and Luo, and the X-linked coefficients.  Each fills inbreed(.,jj) and
// inbrset(jj) of the nrminverse record; the autosomal ones also leave the
// Mendelian-sampling variances in nrmdiag.
#pragma once

#include <cstdint>
#include <vector>

namespace zl {

// setup_inbreed: allocates inbreed (largest nannew by number of matrices,
// all 0) and inbrset (all false).  Allocation failures go through
// zlm_noalloc ("INBREED", "INBRSET").
void setup_inbreed();

// Inbreeding by Meuwissen and Luo: nrmdiag(i) = Mendelian-sampling variance,
// inbreed(i,jj), inbrset(jj); option set true.  Ancestors are visited in
// decreasing running order, each once.
void inbreed_meuwissen(int jj, int nanim, bool& option);

// sire_diagonal: the diagonal of the relationship matrix A = T D T' of a
// sire model, whose inverse the sire-model builder writes: a sire's value
// is 1/2 its sire's, 1/4 its maternal grandsire's (3/4 when the two are
// one animal) and 1/4 its maternal grand-dam's, plus a Mendelian sampling
// term of variance D.  The sire model's counterpart of 1 + F: above 1 for
// a sire whose ancestors are related (his sire a son of his maternal
// grandsire: 1.125).  Ancestors are visited as for Meuwissen and Luo's
// inbreeding, each once per sire, so the cost is that of the ancestors.
// Inputs: n sires in running order (ancestors first); sire, mgs and mgd
// (null: none) their running numbers, index i-1, 0 unknown; rec the
// diagonal record of the relationship inverse file, 1/D, index i-1.  A
// sire whose record is not positive is pseudo-fixed: his value is a fixed
// effect, so he adds no variance to his descendants and passes none on
// from his own ancestors, and his own element is 0.  The result is then
// the diagonal of the inverse of the program's inverse with the rows and
// columns of such sires left out.
// Output: a(0..n-1).  No failure path.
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
