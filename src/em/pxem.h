// Parameter-expanded EM set-up.
#pragma once

namespace zl {

// pxem_setup (stage): before estimation.  Reduced-rank models: numbers the
// full model (pxempc fx_start2, cv_start2, rn_start2, ieqzero2, neq_mean2,
// nsrow2), recodes the data in that numbering ("recoded4.bin"), builds and
// compresses the structure of the Z'HZ store (px_lnklst) and releases the
// residual inverses for the main program to size afresh.  PX-EM without
// reduced rank: only its log lines.  Reads options, numbers, model, levels,
// mudmap, mmequations.  Stops through zlm_notyet on the dense route and for
// reduced-rank models with "sirdam" weights, time-coded residuals, social
// effects, genetic groups, or covariables counted by only one of
// numbers.mreg and mcov (records the full-model passes do not read).
// Nothing is done in a BLUP-only run.
void pxem_setup();

// set_f4px: at every entry of the estimation stage, under parameter
// expansion without reduced rank (options.pxem, not options.principal),
// allocates the data-only copy of the coefficient matrix that the assembly
// fills, in arrays of its own kept for the whole estimation: sparse.pxdia
// (1..nsrow) and sparse.pxoff (sparse.maxlnz places, or the packed
// nsrow(nsrow+1)/2 on the dense route); nothing when pxdia is already
// allocated or in any other case.  A failed allocation reports "PX-FOFF"
// with the length of pxoff.  (fdia and foff belong to the derivative sweep.)
void set_f4px();

}  // namespace zl
