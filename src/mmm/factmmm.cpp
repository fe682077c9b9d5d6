#include "mmm/factmmm.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/fixedpivots.h"
#include "mmm/givenfixed.h"
#include "mmm/orderings.h"
#include "recode/recfiles.h"
#include "sparse/backsolve.h"
#include "sparse/factorise.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl {

namespace {

// Element of a 1-based array, or `none` outside its bounds.
template <class A>
std::int64_t at_or(const A& a, std::int64_t i, std::int64_t none) {
  if (!a.allocated() || i < a.lo() || i > a.hi()) return none;
  return a(i);
}

}  // namespace

HeldFactor held_factor() { return HeldFactor{sparse, likelihoods.current, numbers.nsrow}; }

void stop_factor_status(const FactResult& st) {
  std::vector<std::string> lines = fact_status_lines(st);
  for (std::size_t i = 0; i < lines.size(); ++i) errl_set(static_cast<int>(i) + 1, lines[i]);
  write_errlines(1, static_cast<int>(lines.size()), true);
  stopzelmor();  // not reached: write_errlines stops
}

MmmStore rows_store(std::int64_t n, Arr1<double>& yry) {
  // nothing is ever allocated in these: a pass that tried to place an
  // element through them would find no place
  static const Arr1<std::int64_t> no_pointers;
  static const Arr1<std::int32_t> no_rows;
  static Arr1<double> no_values;
  return MmmStore{n, no_pointers, no_pointers, no_rows, no_values, yry, sparse.xrhs, sparse.xhx};
}

AssembleStatus assemble_mmm() {
  for (int orders_made = 0;; ++orders_made) {
    // compute: the whole matrix, or a build cut short by a missing place
    bool redo_adj = false;
    build_mmm(redo_adj);
    if (!redo_adj) return AssembleStatus::Ok;
    if (orders_made == 3) return AssembleStatus::TooManyOrders;

    // compute: a new order with the values freed meanwhile (the ordering
    // needs the memory), then the storage over its pattern
    held_factor().release();
    redo_eqnorders();
    new_eqnnos();
    if (const FactResult st = held_factor().allocate(numbers.lim1); !st.ok()) stop_factor_status(st);
  }
}

void stop_assemble(AssembleStatus) {
  errl_set(1, fmt::free("Tried too many times to re-order equations"));
  errl_set(2, fmt::free(" ... this could be a model problem or a bug"));
  write_errlines(1, 2, true);
  stopzelmor();  // not reached: write_errlines stops
}

Factor mmm_factor() { return held_factor().view(); }

void mmm_partition(bool report) {
  // set up
  auto& sp = sparse;
  const std::int64_t nsrow = numbers.nsrow;
  Factor f = mmm_factor();
  if (sp.ttt2.allocated()) sp.ttt2.dealloc();

  // compute and write: supernodal route
  if (options.supernode) {
    supernode_partition(f, sp);
    if (report)
      for (const std::string& l : node_report_lines(sp, nsrow, options.verbose)) io::screen(l);
    sp.mmdense = sp.denseprop > 0.0 && sp.nnode > 0 ? sp.inode(1) - sp.inode(2) : 0;
    return;
  }

  // compute and write: column route
  sp.mmdense = 0;
  if (sp.denseprop > 0.0) {
    DenseBlockChoice ch = dense_block_rows(f, sp.denseprop, sp.maxdense);
    if (report) io::screen(fmt::free("mm =", ch.shown, sp.denseprop, "% full"));
    sp.mmdense = static_cast<std::int32_t>(ch.mmdense);
  }
  if (report) {
    errl_set(1, fmt::free("don't use supernodes"));
    write_errlines(1, 1, false);
  }
}

OnFactorFailure factor_failure(const FactResult& st) {
  if (st.status == FactStatus::OutOfOrder || options.mmmposdef) return OnFactorFailure::Stop;
  // A dense block rejected at the starting values is the model's (or the
  // start's) and must be said; later it is a trial point of a search (a
  // step that went too far), which must not end the run.  A pivot the
  // column kernel rejects is a trial point from the start.
  if (runresults.firstlogl && st.status != FactStatus::Pivot) return OnFactorFailure::Stop;
  return OnFactorFailure::Invalid;
}

void invalid_factor_point(bool& invalid) {
  if (options.details) {
    errl_set(1, fmt::free("Factorisation of MMM returned invalid flag"));
    write_errlines(1, 1, false);
  }
  invalid = true;
}

void factorise_mmm(double& detc, double& ypy, bool& invalid) {
  // set up
  FactSettings s;
  s.supernode = options.supernode;
  s.denseprop = sparse.denseprop;
  s.maxdense = sparse.maxdense;
  s.zero = numbers.zero;
  s.talk.verbose = options.verbose;
  s.talk.details = options.details;
  s.talk.terse = options.terse;
  s.talk.print_times = options.print_times;

  // set up: the check for dependencies, with every row's diagonal before
  // the factor overwrites it (the last row is the right-hand side's)
  const std::int64_t neq = numbers.nsrow - 1;
  const WatchedPivots watch = watch_fixed_pivots(neq, [](std::int64_t r) { return sparse.dia(r); });
  // a dependency is the model's and shows at the first evaluation; later
  // a pivot so small is a trial point a search went too far to
  const bool must_stop = runresults.firstlogl || options.mmmposdef;

  // compute
  FactResult st = held_factor().factorise(s, detc, ypy);
  for (const std::string& l : st.lines) io::screen(l);
  if (st.ok()) {
    double pivot = 0.0;
    const std::int64_t r = watch.empty() ? 0 : dependent_pivot(watch, [](std::int64_t i) { return sparse.dia(i); }, pivot);
    if (r == 0) return;
    if (must_stop)
      dependency_stop(r, fixed_row_of_dependency(watch, r, [](std::vector<double>& x) { mmm_backward(mmm_factor(), x.data()); }),
                      pivot, watch.diag[static_cast<std::size_t>(r - 1)]);
    invalid = true;
    return;
  }
  if (st.status == FactStatus::OutOfOrder) stop_factor_status(st);
  // with options.mmmposdef a rejected pivot has the report of write_warnfix
  if (!watch.empty() && runresults.firstlogl && !options.mmmposdef && st.row >= 1 && st.row <= neq)
    dependency_stop(st.row, fixed_row_of_dependency(watch, st.row, {}), std::nan(""),
                    watch.diag[static_cast<std::size_t>(st.row - 1)]);

  // write: an invalid point, or the stop of the failure's kind
  if (factor_failure(st) == OnFactorFailure::Invalid) {
    invalid_factor_point(invalid);
    return;
  }
  if (st.status != FactStatus::Pivot) stop_factor_status(st);
  std::vector<std::string> lines = fact_status_lines(st);
  errl_set(1, lines[0]);
  errl_set(2, lines[1]);
  if (!runresults.firstlogl) write_errlines(1, 2, true);
  write_warnfix(st.code);
}

bool invert_mmm(const InvertPolicy& policy) {
  // set up
  auto& so = solutions;
  const std::int64_t nsrow = numbers.nsrow;
  KernelTalk talk;
  talk.verbose = options.verbose;
  talk.details = options.details;
  talk.terse = options.terse;
  talk.print_times = policy.timed && options.print_times;
  HeldFactor held = held_factor();
  // the derivative sweep's adjoints are dead here, and the inverse's
  // square block of the trailing node must not meet them
  sparse.fdia.dealloc();
  sparse.foff.dealloc();

  // compute: under PSEUDOFIX for the files the columns of the inverse at
  // the fixed levels, by solves with the factor before it is overwritten
  if (policy.for_files)
    held_deviation_errors();
  else
    so.solerrw.dealloc();
  const FactResult st = held.invert(so.solns, options.supernode, talk);

  // write: a failure by the caller's policy
  if (!st.ok()) {
    std::vector<std::string> lines = fact_status_lines(st);
    if (policy.on_failure == OnInvertFailure::Stop) stop_factor_status(st);
    so.solserrors = false;
    errl_set(1, lines[0]);
    errl_set(2, fmt::free("... no standard errors of the solutions"));
    write_errlines(1, 2, false);
    return false;
  }

  // write: the prediction error variances
  if (so.solserrors) {
    if (!so.solerrs.allocated() || so.solerrs.size() != nsrow) so.solerrs.alloc("SOLERRS", 1, nsrow, 0.0);
    if (const FactResult d = held.inverse_diagonal(so.solerrs); !d.ok()) stop_factor_status(d);
    deviation_errors_done();
  }
  return true;
}

void write_warnfix(std::int64_t irow) {
  // set up: the equation of the failing row
  const std::int64_t e = at_or(orders.ieqold, irow, 0);
  const std::int64_t eqold = at_or(orders.ivperm, irow, 0);
  errl_set(3, fmt::free("This occurred in first likelihood evaluation attempted."));
  errl_set(4, fmt::free("This indicates that - most likely - this is due to an "));
  errl_set(5, fmt::free("unidentified dependency among fixed effects levels fitted."));
  errl_set(6, fmt::free("Error ocuured at row no.              =", irow));
  errl_set(7, fmt::free("Corresponding \"original\" equation no. =", eqold));
  for (int i = 8; i <= 11; ++i) errl_set(i, "");

  // compute: the fixed effect whose levels hold that equation.  Each
  // effect owns the fx_nlev equations after fx_start (the numbering lays
  // them out one after the other, over all traits).
  const int nq = numbers.nq;
  bool found = false;
  for (int iq = 1; iq <= nq && !found && e > 0; ++iq) {
    const int kq = options.equal_model ? 1 : iq;
    const int nfx = numbers.nfix.allocated() && kq <= numbers.nfix.hi() ? numbers.nfix(kq) : 0;
    for (int ifix = 1; ifix <= nfx; ++ifix) {
      const std::int64_t start = mudmap.fx_start(ifix, iq);
      const std::int64_t nlev = levels.fx_nlev(ifix, iq);
      if (e <= start || e > start + nlev) continue;

      // write: lines 8 to 11
      const std::int64_t level = e - start;
      std::string name = model.fixed(ifix, iq);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      std::string l8 = "This belongs to fixed effect \"" + name + "\"";
      errl_set(8, nq >= 2 ? fmt::free(l8 + " and trait no.", iq) : fmt::free(l8));
      errl_set(9, fmt::free("No. of levels fitted for this effect  =", nlev));
      errl_set(10, fmt::free("Problem occurs for level no.          =", level,
                             static_cast<std::int64_t>(levels.fx_codes(ifix, iq)(level))));
      errl_set(11, fmt::free("Check \"fixed\" part of the model carefully !"));
      found = true;
      break;
    }
  }

  // write
  write_errlines(1, 11, true);
  stopzelmor();  // not reached: write_errlines stops
}

}  // namespace zl
