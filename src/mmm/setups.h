// Work arrays of the iterations: the likelihood and derivative arrays, the
// residual inverses, and the assembly store over the factor pattern.
#pragma once

namespace zl {

// setup4like: once per run, after the parameter vector is laid out: the
// residual derivative matrices (residualvars: rd0, and but for the SNP
// run the units of the combinations, alloc_combination_derivatives, whose
// memory failing stops the run through residual_room_stop; rdnow of a
// subject only with time-carrying residuals), the random-effect inverses
// and derivative matrices (randomvars), the gradient and average
// information (derivs, derivative searches only), the likelihood cache
// (likelihoods), the trial vector and best point (estimates), and the
// penalty work arrays (penalties, penalised runs); no factor is held on
// either route.  Arrays an earlier stage
// holds are kept.  Reads numbers, combinations, estimates, model, options,
// maximise.  Penalised reduced-rank (without --daredevil) and PEQ models
// stop through zlm_notyet.
void setup4like();

// setup4mmm: the held factor's storage over its pattern (xspars, xhx,
// dia, xrhs of the record sparse, by HeldFactor::allocate) and the
// solution vectors (solutions),
// then the supernode partition (supernodal route) or the trailing dense
// block (column route, "--old") of the pattern, with their screen lines
// (mmm_partition).  Reads numbers (nsrow, lim1), sparse (pattern,
// maxlnz, denseprop, maxdense), options; sets sparse.inode, nnode,
// mmdense.
void setup4mmm();

// alloc_resids: the per-combination residual inverses eei (each of its
// combination's order), their log determinants detres (zeroed when new)
// and the residual components varvecres, each when not yet allocated.
// Stops through residual_room_stop when eei cannot have its memory.
void alloc_resids();

}  // namespace zl
