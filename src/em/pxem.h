// Parameter-expanded EM set-up.
#pragma once

namespace zl {

// pxem_setup (stage): before estimation, for PX-EM without reduced rank:
// the records-only copy of the coefficient matrix gets arrays of its own
// for the whole estimation (sparse.pxdia over nsrow rows, pxoff over the
// maxlnz places of the factor pattern), which every build of the matrix
// refills; log lines.  Reads options, numbers, sparse.  Reduced-rank
// models (the full-model recoding and its store) and the dense route stop
// through zlm_notyet.  Nothing is done in a BLUP-only run.
void pxem_setup();

}  // namespace zl
