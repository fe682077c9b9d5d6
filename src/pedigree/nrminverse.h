// The stage of relationship inverses (gen_inverses): per random effect
// with a pedigree-based matrix the inverse is reused from its file or
// built (inbreeding, pseudo-fixed marks, element count, builder, files);
// general inverses are checked.  The pieces live in inbreeding (the
// coefficients), nrmbuild (the builders), nrmfiles (the files) and
// pedsummary (the summary lines); this header brings them all to callers.
#pragma once

#include "io/binfile.h"
#include "pedigree/inbreeding.h"
#include "pedigree/nrmbuild.h"
#include "pedigree/nrmfiles.h"
#include "pedigree/pedsummary.h"

namespace zl {

// gen_inverses: reads model (covariance options), pedigreelist, options,
// filenames; writes geninverse (nnginv, detginv), nrminverse, the
// relationship inverse and pruned pedigree files, "inbreed.bin" and the
// end of "SumPedigree.out" (appended, closed at the end).
void gen_inverses();

// nrm_inverse: builds the animal-model relationship inverse of random
// effect irand (matrix iranno(irand)): inbreeding, pseudo-fixed marks,
// element count, the store, the file on out, the pruned pedigree file.
// Leaves nnrm and detl set.  Needs inbreed allocated (setup_inbreed); its
// summary lines go to "SumPedigree.out" when that is open.
void nrm_inverse(int irand, io::BinWriter& out);

// pseudo_fix: marks the pseudo-fixed animals of matrix irunno for random
// effect irand in asfixed(0..nan), lists them in the pedigree summary,
// sets nnpsfix.
void pseudo_fix(int irand, int nan, int irunno);

}  // namespace zl
