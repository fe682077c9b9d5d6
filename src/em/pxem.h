// Parameter-expanded EM set-up.
#pragma once

namespace zl {

// pxem_setup (stage): before estimation; for PX-EM without reduced rank
// only its log lines.  Reads options.  Reduced-rank models (the full-model
// recoding and its store) stop through zlm_notyet.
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
