// Inbreeding coefficients of a pruned pedigree: Tier's algorithm, Meuwissen
// and Luo, and the X-linked coefficients.  Each fills inbreed(.,jj) and
// inbrset(jj) of the nrminverse record; the autosomal ones also leave the
// Mendelian-sampling variances in nrmdiag.
#pragma once

namespace zl {

// setup_inbreed: allocates inbreed (largest nannew by number of matrices,
// all 0) and inbrset (all false).  Allocation failures go through
// zlm_noalloc ("INBREED", "INBRSET").
void setup_inbreed();

// Inbreeding by Meuwissen and Luo: nrmdiag(i) = Mendelian-sampling variance,
// inbreed(i,jj), inbrset(jj); option set true.  Ancestors are visited in
// decreasing running order, each once.
void inbreed_meuwissen(int jj, int nanim, bool& option);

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
