// Solutions of the mixed model equations from the factor of the augmented
// matrix, and the forward solve with its equation rows.
#pragma once

#include "sparse/factor.h"

namespace zl {

// mmm_backsolve: back-substitution L_C' b = z with the factor in f (L_C its
// equation rows, z the stored right-hand-side row), which gives the
// solutions b = C^-1 r.  solns is (re)allocated to 0 .. neqns when its
// bounds differ; on return solns(i), i < neqns, is the solution of row i
// of the ordered system, solns(0) = solns(neqns) = 0.  Requires the
// complete factor (positive diagonal); no failure path.
void mmm_backsolve(const Factor& f, Arr1<double>& solns);

// How a solve walks the factor: column by column as it is stored, or node
// by node of its supernode partition with dense blocks.
enum class SolveRoute { Columns, Supernodes };

// The rows a forward solve takes and the pivots it accepts.
struct ForwardSpan {
  // the leading rows 1..last of the factor (and no others: their values
  // below row last are not read); 0 takes every equation row, 1..neqns-1
  std::int64_t last = 0;
  // a diagonal element below zero is no pivot (nor one that is not a
  // positive finite number)
  double zero = 0.0;
};

// mmm_forward: forward substitution L11 y = b, L11 the leading rows and
// columns span.last of the factor in f (by default the equation rows L_C:
// rows and columns 1..neqns-1; the right-hand-side row neqns takes no
// part).  b[r-1] holds b(r) on entry and y(r) on return for the rows of
// the span; nothing beyond them is touched.  Columns and Supernodes give
// the same y up to rounding.  Columns passes over a row whose value is 0
// at its turn (its y is 0 and it updates nothing), so a right-hand side
// with few non-zeros costs little, and checks the pivots of the rows it
// divides by; Supernodes makes the partition of f's pattern afresh
// (f.part is not used), checks every pivot of a node, solves the node's
// diagonal block by dtrsm and updates the rows below it by one dgemm.
// Pivot with its row for the first pivot refused (no complete factor);
// b is then partly overwritten.
FactResult mmm_forward(const Factor& f, double* b, SolveRoute route, const ForwardSpan& span = {});

// mmm_forward over every equation row with b(1..neqns-1) of an array that
// holds at least those; its other elements stay as they are.
FactResult mmm_forward(const Factor& f, Arr1<double>& b, SolveRoute route);

// mmm_backward: back substitution L_C' x = y with the equation rows L_C of
// the factor in f (rows and columns 1..neqns-1), column by column: after
// mmm_forward it gives C^-1 b.  b[r-1] holds y(r) on entry and x(r) on
// return.  Requires a complete factor (the forward solve has checked its
// pivots); no failure path.
void mmm_backward(const Factor& f, double* b);

}  // namespace zl
