// Structure, ordering and symbolic factorisation of the coefficient matrix,
// once per model, with the reusable files "eqnsorder.bin" (the order) and
// "symbfact.bin" (the symbolic factor); "OperationCounts" gains one line
// per symbolic factorisation.
//
// Stages.  eqnorders reads mmequations, numbers, model, options, orders
// (method and options from the run options), geninverse, the recoded data
// and, for reduced-rank effects, randomvars.sigs of the point in hand
// (structure_inverses); it fills orders (jeq, ivperm, invprm, ieqnew, ieqold), the symbolic
// factor of sparse (ixvec1, ixvec2, ixsub, maxlnz, maxsub), and leaves
// numbers.nsrow counting the right-hand-side row.  redo_eqnorders does the
// same again without the reuse tests, when the assembly met an element
// without a place, and makes the node partition and dense block of the
// new pattern (mmm_partition).
#pragma once

#include <cstdint>
#include <string>

namespace zl {

void eqnorders();
void redo_eqnorders();

// px_sibling_structure (stage): for full-rank PX-EM, rebuilds the structure so
// that every coefficient of a random effect's level meets whatever any of
// them meets in the data, and its symbolic factor in the order in use
// (orders.px_siblings set; sparse ixvec1, ixvec2, ixsub, maxlnz, maxsub
// replaced).  The expansion equations read the sparse inverse at those
// places, which the plain pattern lacks where a level's records miss some
// of its traits.  Nothing is written to the caches.  Call before the work
// arrays of the factor are sized (setup4mmm).  Nothing is done in any
// other run.
void px_sibling_structure();

// Pieces of the driver, for the tests.
namespace eqnorders_detail {

// The driver's running state: the operation count of the best order known,
// the subscript count of the last ordering, and whether the run options
// chose the method.
struct OrderRun {
  double kkops = 999999999999999.0;
  std::int64_t nofsub = 0;
  bool order_preset = false;
};

// previous_order: reads "eqnsorder.bin" into invprm / ivperm; match true
// when it belongs to this model and is acceptable (see the source).  nsrow
// counts the right-hand-side row.
void previous_order(OrderRun& run, bool& match, bool werbose, std::int32_t nsrow);

// write_order: writes "eqnsorder.bin" when nnops <= kkops, else says that
// the previous ordering is better.
void write_order(double kkops, double nnops, std::int64_t nofsub);

// write_symfac / read_symfac: "symbfact.bin" (the symbolic factor with
// ieqnew, ieqold, ivperm), reused only for the same structure and order.
void write_symfac();
void read_symfac(std::int32_t nsrow, bool werbose, bool& match);

// no_decimals: a count in w columns without decimals, asterisks when it
// does not fit.
std::string no_decimals(double v, int w);

}  // namespace eqnorders_detail

}  // namespace zl
