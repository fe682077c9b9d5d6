// Parameter-expanded EM set-up.
#pragma once

namespace zl {

void pxem_setup();

// set_f4px: at every entry of the estimation stage, under parameter
// expansion without reduced rank (options.pxem, not options.principal),
// allocates the data-only copy of the coefficient matrix that the assembly
// fills: sparse.fdia (1..nsrow) and sparse.foff (sparse.maxlnz places, or
// the packed nsrow(nsrow+1)/2 on the dense route); nothing when fdia is
// already allocated or in any other case.  A failed allocation reports
// "PX-FOFF" with the length of foff.
void set_f4px();

}  // namespace zl
