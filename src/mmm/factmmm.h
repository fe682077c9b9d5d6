// The factorisation stage of every likelihood evaluation on the sparse
// route: the augmented mixed model matrix assembled in the record sparse
// (re-ordered when an element has no place) is overwritten by its
// Cholesky factor, which yields log|C| and y'Py.
#pragma once

#include <cstdint>

#include "sparse/factor.h"
#include "sparse/heldfactor.h"

namespace zl {

struct MmmStore;

// held_factor: the held factor of the run: the storage of the record
// sparse, numbers.nsrow rows, its point in likelihoods.current.
HeldFactor held_factor();

// stop_factor_status: the message lines of a failed held-factor method
// (fact_status_lines) and a stop.
[[noreturn]] void stop_factor_status(const FactResult& st);

// rows_store: the view a record pass writes through when its record
// matrices go elsewhere than the factor (the SNP rows, the iterative
// solver's store): the right-hand sides and covariable products of the
// record sparse (xrhs, xhx) for n rows, y'R^-1 y into yry(n) (not touched
// by a solution-only chain), and no pattern or values, so that nothing of
// the held factor can be written through it.
MmmStore rows_store(std::int64_t n, Arr1<double>& yry);

// What assemble_mmm ends with.
enum class AssembleStatus {
  Ok,              // the whole matrix is in the storage (Assembled)
  TooManyOrders,   // a fourth element without a place: the storage is Spent
};

// assemble_mmm: build_mmm into the held factor; when an element has no
// place, a new order (redo_eqnorders, new_eqnnos) with the storage freed
// during the ordering and allocated again over the new pattern, and the
// build again; three new orders at most.  Messages of the build and the
// ordering as theirs; the caller stops on TooManyOrders through
// stop_assemble.
AssembleStatus assemble_mmm();

// stop_assemble: the two message lines of a failed assembly and a stop.
[[noreturn]] void stop_assemble(AssembleStatus st);

// mmm_factor: the kernels' view of the held factor's storage (the pattern,
// values, partition and dense block).
Factor mmm_factor();

// mmm_partition: the supernode partition (sparse.inode, nnode; with
// denseprop > 0 mmdense = the rows of node 1) of the supernodal route, or
// the trailing dense block (sparse.mmdense) of the column route, from the
// current pattern of sparse; a dense block held for another pattern is
// released.  With report the set-up's screen lines: the node sizes
// (verbose) and "no. of rows =" .. " no. of nodes =", or the "mm =" line
// and the message "don't use supernodes".  Called by the set-up and after
// every re-ordering, so that the partition always fits the pattern (the
// factorisation kernels recompute it by the same rules as well).
void mmm_partition(bool report);

// What a factorisation that failed means to the evaluation, on either
// route: the trial point of a search that went too far (Invalid: the
// caller's point is invalid and the search goes on), or an error that ends
// the run (Stop: the caller writes its route's lines and stops).
enum class OnFactorFailure { Invalid, Stop };

// factor_failure: the rule for a factorisation that failed with st, the
// same on both routes: Stop for a storage used out of order, for any
// failure with options.mmmposdef, and at the first evaluation
// (runresults.firstlogl: the starting values or the model itself) for a
// dense block LAPACK rejects (the supernodal route, the column route's
// trailing block, the dense route's packed matrix); Invalid otherwise, a
// pivot the column kernel rejects included.  Reads options, runresults.
OnFactorFailure factor_failure(const FactResult& st);

// invalid_factor_point: the Invalid branch of factor_failure: invalid =
// true and, with options.details, the line "Factorisation of MMM returned
// invalid flag" (screen and log).
void invalid_factor_point(bool& invalid);

// factorise_mmm: factorises the held factor's matrix (held_factor), supernodal with
// options.supernode, else by columns with the trailing dense block of the
// current pattern (sparse.mmdense), and sets
//   detc = log|C| = 2 * sum of ln L(i,i) over i < nsrow with L(i,i) > zero,
//   ypy  = L(nsrow,nsrow)^2.
// A failure is judged by factor_failure.  An invalid point: invalid = true
// (never set false here), detc and ypy keep their values, and with
// options.details one message line says so.  A pivot the column route
// rejects with options.mmmposdef: the two error lines and a stop, completed
// at the first evaluation (runresults.firstlogl) by the dependency report
// (write_warnfix); a dense block that LAPACK rejects (on the supernodal
// route, any node) stops with its code.  With --nolsq, or with levels PSEUDOFIX treats as fixed
// without a factor, a dependency (fixedpivots.h: a pivot of rounding size
// against its row's diagonal, or one the kernel rejects) stops the run
// at the first evaluation naming the fixed effect's level or the fixed
// level it runs through (dependency_stop); later it is an invalid point.  A storage that is not Assembled stops the run.  Reads numbers (nsrow, zero), options, and for the report
// orders, mudmap, levels and model.
void factorise_mmm(double& detc, double& ypy, bool& invalid);

// What a caller of invert_mmm does when the inverse cannot be formed (a
// diagonal block of the supernodal inverse that LAPACK cannot invert).
enum class OnInvertFailure {
  Stop,      // the two message lines of the failure, and a stop
  NoErrors,  // no standard-error columns: solutions.solserrors = false, and
             // two lines (screen and log) say why
};

struct InvertPolicy {
  OnInvertFailure on_failure = OnInvertFailure::Stop;
  // options.print_times asks for the time line of the inverse as well
  // (options.verbose always does)
  bool timed = true;
  // the errors the solution files take: under PSEUDOFIX also those of the
  // deviations from the means given the fixed values (held_deviation_errors,
  // from the factor before it is inverted)
  bool for_files = false;
};

// invert_mmm: the one inversion of the held factor: the solutions into
// solutions.solns and the inverse within the pattern into the storage
// (supernodal with options.supernode, else by columns); with
// solutions.solserrors the diagonal of the inverse, the prediction error
// variances, into solutions.solerrs (allocated 1..nsrow when its size
// differs).  The factor is no longer held afterwards; the derivative
// sweep's adjoint arrays (sparse.fdia, sparse.foff), kept between
// evaluations, are released first.  Returns false after a failure under
// NoErrors (a factor that is not held is such a failure).  Reads options, numbers.nsrow.
bool invert_mmm(const InvertPolicy& policy);

// write_warnfix: expects lines 1 and 2 of errl to be filled; adds lines 3
// to 11, the report of the fixed-effect level whose equation is at factor
// row irow (lines 8 to 11 stay blank when the row is no fixed-effect
// level), writes lines 1 to 11 and stops the run.
[[noreturn]] void write_warnfix(std::int64_t irow);

}  // namespace zl
