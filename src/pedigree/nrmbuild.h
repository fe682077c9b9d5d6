// Builders of relationship inverses: autosomal by Henderson's rules,
// X-linked, Quaas's algorithm (inbreeding and inverse together), the sire
// model, and the exact element count.  Each fills the element store
// (linked_list, compressed rows) from all the contributions of the
// animals at once, in time linear in the pedigree and elements, and sets
// nnrm and detl of the nrminverse record.
#pragma once

#include <cstdint>
#include <string>

#include "io/binfile.h"

namespace zl {

// Largest number of elements an inverse store may be sized for.
constexpr std::int64_t kMaxZhz = 789999999;

// Quaas's algorithm: inbreeding and the Mendelian-sampling variances from
// the columns of the factor of A, then the inverse from them by the rules
// of animal_nrm (given the values of pseudo-fixed animals, scaled for
// dosage compensation); the element store built here; nrmdiag, detl,
// nnrm, inbreed set.  A non-zero factor of the PSEUDOFIX block with a
// pseudo-fixed animal stops the run.
void animal_nrm_alt(int jj, int nan);

// nnrm_count: exact number of lower-triangle elements of the inverse
// ("NRM" or "SEX") of matrix jj, from its structure built in one pass; the
// capacity mzhz grows by 1.3 until the count fits (beyond the largest
// store the run stops).  Sets nnrm and nrczhz.
void nnrm_count(const std::string& kovrnd, int nanim, int jj, std::int64_t& mzhz);

// nrm_invsire: builds and writes the sire-model inverse of random effect
// irand (plain, or with maternal grand-dams under siremgd), given the
// values of its pseudo-fixed sires (pseudofixed.h), each known ancestor
// counted in a sire's Mendelian-sampling variance.
void nrm_invsire(int irand, io::BinWriter& out);

namespace nrm_inverse_detail {
// animal_nrm: the autosomal inverse of matrix jj from the Mendelian-
// sampling variances in nrmdiag (which become their reciprocals, negative
// for a pseudo-fixed animal), given the pseudo-fixed animals' values
// (pseudofixed.h); detl = log|C|.
void animal_nrm(int jj, int nanim);
// animal_xlink: the X-linked inverse of matrix jj from the X-linked
// inbreeding coefficients.
void animal_xlink(int jj, int nanim);
// release_store: releases the element store of a build.
void release_store();
}  // namespace nrm_inverse_detail

}  // namespace zl
