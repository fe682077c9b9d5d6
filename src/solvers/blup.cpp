#include "solvers/blup.h"

#include <algorithm>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "mmm/givenfixed.h"
#include "output/writesolns.h"
#include "recode/recfiles.h"
#include "state/densemme.h"
#include "state/estimates_record.h"
#include "state/likelihoods.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl {

void build_mmm_complete() {
  // compute: an element without a place re-orders the equations and
  // assembles again, three times at most
  if (const AssembleStatus st = assemble_mmm(); st != AssembleStatus::Ok) stop_assemble(st);
  stop_own_rank();
}

void solve_and_invert() {
  // compute: the solutions and the inverse elements within the pattern,
  // with the prediction error variances (the column route and the
  // supernodal route give the same values); a failure ends the run
  auto& so = solutions;
  invert_mmm({.on_failure = OnInvertFailure::Stop, .timed = true, .for_files = true});

  // write: the solutions, by row of the ordered system
  if (!so.solsave.allocated() || so.solsave.lo() != so.solns.lo() || so.solsave.hi() != so.solns.hi())
    so.solsave.alloc("SOLSAVE", so.solns.lo(), so.solns.hi(), 0.0);
  std::copy(so.solns.data(), so.solns.data() + so.solns.size(), so.solsave.data());
}

void check_blup_variances() {
  for (int k = 0; k <= numbers.krand; ++k) {
    const int m = model.kkfit(k);
    for (int i = 1; i <= m; ++i) {
      const double v = matrix_element(k, i, i);
      if (v >= 0.0) continue;
      errl_set(1, fmt::free("VARIANCE", std::string(fmt::trim(k == 0 ? std::string("residual") : model.krandom(k))),
                            ": variance", i, "is negative :", v));
      errl_set(2, fmt::free("   ... a BLUP run needs variances of at least zero"));
      write_errlines(1, 2, true);
    }
  }
}

void get_ebvs() {
  // check inputs: the covariance matrices of the parameter vector
  if (options.details) io::screen(fmt::free("START: get_ebvs"));
  check_blup_variances();
  auto& es = estimates;
  CovPoint pt = decode_point(es.parvec, PointScope::Residual);
  RinvResult rs = rinverse(pt, 0);
  if (rs.invalid()) {
    write_rinverse(rs);
    io::screen(fmt::free("Invalid residual covariance matrix for BLUP"));
    stopzelmor();
  }
  extend_point(es.parvec, pt, PointScope::Random);
  // the given values are the point, however near singular a positive
  // definite matrix of it: its full inverse (a generalised one left the
  // coefficient matrix singular, and a point --like1 evaluated failed here)
  if (g_inverse(pt, 0, InverseRule::AsGiven) == CovStatus::Invalid) {
    io::screen(fmt::free("Invalid random covariance matrix for BLUP"));
    stopzelmor();
  }

  // compute: one assembly, one factorisation, the solutions and the
  // diagonal of the inverse
  build_mmm_complete();
  double detc = 0.0, ypy = 0.0;
  bool invalid = false;
  factorise_mmm(detc, ypy, invalid);
  if (invalid) {
    io::screen(fmt::free("Error in factorisation of MMM "));
    stopzelmor();
  }
  solve_and_invert();

  // write
  write_fixsolns();
  write_randsolns();
  write_residuals();
}

// ---- the dense BLUP run ---------------------------------------------------------------------

namespace {

// A timing step in the log.
void log_time(const char* label) {
  open_zlmlog(io::kLog);
  zlmtimes(2, io::kLog, label);
  io::close_unit(io::kLog);
}

}  // namespace

void denseblup() {
  // set up
  auto& dm = densemme;
  auto& so = solutions;
  const int n = static_cast<int>(numbers.nsrow);
  if (options.verbose) {
    io::screen(fmt::free("*** START: denseblup    "));
    io::screen(fmt::free("No. of equations   = ", n));
    io::screen(fmt::free("Get standard errors  ", so.solserrors));
    io::screen(fmt::free("factorisation scheme ", dm.how_factor));
  }

  // set up: the covariance inverses of the parameter vector
  check_blup_variances();
  CovPoint pt = decode_point(estimates.parvec, PointScope::Residual);
  RinvResult rs = rinverse(pt, 0);
  if (rs.invalid()) {
    write_rinverse(rs);
    io::screen(fmt::free("Invalid residual covariance matrix for BLUP"));
    stopzelmor();
  }
  extend_point(estimates.parvec, pt, PointScope::Random);
  if (g_inverse(pt, 0, InverseRule::AsGiven) == CovStatus::Invalid) {  // the given values, as get_ebvs
    io::screen(fmt::free("Invalid random covariance matrix for BLUP"));
    stopzelmor();
  }

  // compute: assembly without y'R^-1 y, factor, solve
  options.solvitonly = true;
  build_dense();
  stop_own_rank();
  DenseHeld held = held_dense();
  const WatchedPivots watch = watch_dense_pivots();
  log_time("Start factorize");
  FactResult st = held.factorise();
  stop_dense_dependency(watch, st);
  if (st.status == FactStatus::Dpotrf) {
    errl_set(1, fmt::free("Dense BLUP: Routine DPPTRF returned error code", static_cast<int>(st.code)));
    errl_set(2, fmt::free("... coefficient matrix must be positive definite"));
    write_errlines(1, 2, true);
  }
  if (!st.ok()) stop_factor_status(st);
  log_time("Start solve");
  // no y'R^-1 y in a solution-only assembly: the factor's y'Py is not used
  st = held.solve(so.solns, sparse.xrhs, 0.0);
  if (st.status == FactStatus::Dpptrs) zlm_stop("error dpptrs");
  if (!st.ok()) stop_factor_status(st);
  if (so.solserrors) {
    log_time("Start invert");
    st = held.invert();
    if (st.status == FactStatus::Dpotri) zlm_stop("error dpptri");
    if (!st.ok()) stop_factor_status(st);
  }
  log_time("End denseblup");

  // write
  std::copy(so.solns.data(), so.solns.data() + so.solns.size(), so.solsave.data());
  dense_solerrs();
  dense_deviation_errors();
  write_fixsolns();
  write_randsolns();
  write_residuals();
}

}  // namespace zl
