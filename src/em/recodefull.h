// The data recoded in the numbering of the full model of reduced-rank
// analyses ("recoded4.bin", unit 54): every level of random effect k
// carries kkfit(k) equations there instead of krfit(k).  The EM rounds of
// such analyses fill the Z'HZ store from this file (zhzstore.h).
#pragma once

namespace zl {

// data_recode_full (stage): one pass over the data file, grouped into
// subjects exactly as the ordinary recoding groups them, each subject
// written by the ordinary writer with the full-model start arrays of
// pxempc (fx_start2, rn_start2, neq_mean2) on unit 54 for both of its
// parts.  Sets pxempc.neff2, meff2, maxnr2, kkst2, numbers.mreg, and counts
// numbers.nsubject and the trait combinations again (the same subjects in
// the same order, so the same combinations); allocates pxempc.dd2 and its
// flags and ddvecs.zig unless allocated.  The per-subject arrays of
// datavecs are released on return.  Stops: "am px" for a pair of effects
// without its second effect for a trait; a code missing from its table
// through not_found.
void data_recode_full();

// dpositions2: pxempc.kkst2(i, q), the effect columns of a full-model
// record before random effect position i of trait q (the fixed effects and
// the mean first; one column per random effect, or its regression
// coefficients in random regression analyses), and the multiplier arrays
// of the full model (pxempc.dd2, lldd2, l1dd2 at meff2 x mobs) and
// ddvecs.zig / llzig unless allocated.
void dpositions2();

}  // namespace zl
