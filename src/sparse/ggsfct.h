// Column Cholesky factorisation of the factor storage with a trailing dense
// block: the column route of the factorisation ("--old") and the matrix
// inversion run.
#pragma once

#include <cstdint>

#include "sparse/factor.h"

namespace zl {

// ggsfct: overwrites the matrix in f.dia / f.xspars with its Cholesky
// factor L.  Columns 1 .. neqns-mm are factorised one by one, left-looking
// (each earlier column modifies a later one exactly once, found through
// chains of columns by their next unused row); the last mm columns form
// one dense block, which receives the updates of all sparse columns at once
// and is factorised by LAPACK dpotrf.  mm is clamped to 0 .. neqns.
//
// The block stays in f.ttt2 (rows and columns neqns-mm+1 .. neqns, L in the
// lower triangle, 0 above); a block of other bounds is allocated afresh.
//
// A pivot d of a sparse column that is negative or zero, or lies below
// tol = zero * min(1, c), c the row's diagonal in the matrix (relative
// where the row's scale lies below 1), is rejected: Pivot with the
// row, the diagonal element and d; dia of that row keeps the matrix value,
// the columns before it hold L, the rest is partly modified and the block
// is untouched.  The five "Routine GGSFCT: invalid pivot" lines are due
// when d < -tol or with talk.details.  A block that dpotrf rejects:
// Dpotrf with its code.  Its screen lines, which the caller shows after
// the call (the routine writes nothing): with talk.verbose a progress line
// every 25000 columns, the "denseprop" line of a block, the pivot lines.
FactResult ggsfct(Factor& f, std::int64_t mm, double zero, const KernelTalk& talk);

}  // namespace zl
