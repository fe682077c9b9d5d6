#include "mmm/densecalc.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "dense/blaslapack.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/factmmm.h"
#include "mmm/givenfixed.h"
#include "mmm/mmmpeds.h"
#include "mmm/numbering.h"
#include "mmm/recordkernels.h"
#include "mmm/rrchain.h"
#include "mmm/weights.h"
#include "recode/recfiles.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/likelihoods.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/snp_analyses.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace zl {

// ---- positions ------------------------------------------------------------------

void ijdense_stop(std::int64_t nrow) {
  io::screen(fmt::free(" Error in working out dense matrix address"));
  io::screen(fmt::free(" No. of rows =", nrow));
  io::screen(fmt::free(" Too large for integer*4 ??"));
  stopzelmor();
}

// ---- insertion --------------------------------------------------------------------

void qhq2dense(bool not_both, const RecordChain& rc, const DataVecs& d, const RecordWork& w, MmmStore& s) {
  // every element, the diagonal included, has its place in the packed matrix
  Arr1<double>& z = *s.zdense;
  const std::int64_t n = s.nsrow;
  (void)insert_record_matrix(not_both, rc, d, w, s.xrhs,
                             [&](PlaceMiss::Kind, std::int64_t irow, std::int64_t jrow, int, double q) {
                               z(ijdense(irow, jrow, n)) += q;
                               return true;
                             });
}

void xhx2dense(int llim1, const RecordChain& rc, MmmStore& s) {
  // set up
  if (llim1 <= 0) return;
  Arr1<double>& z = *s.zdense;
  const std::int64_t n = s.nsrow;

  // compute: assignments, since no record matrix writes the covariable block
  // Every non-zero goes in, as in the record matrices: a cut at an absolute
  // size would drop whole derivative terms of a trait in large units.
  for (int i = 1; i <= llim1; ++i) {
    const std::int64_t irnew = rc.ieqnew(rc.cv_start11 + i + rc.cv_minus);
    if (irnew == 0) continue;
    for (int j = 1; j <= i - 1; ++j) {
      const double x = s.xhx(j, i);
      if (x == 0.0) continue;
      const std::int64_t jj = rc.ieqnew(rc.cv_start11 + j + rc.cv_minus);
      if (jj <= 0) continue;
      z(ijdense(irnew, jj, n)) = x;
    }
    z(ijdense(irnew, irnew, n)) = s.xhx(i, i);
  }
}

// ---- factorisation --------------------------------------------------------------

int dense_factor(Arr1<double>& a, int n) { return n <= 0 ? 0 : lapack::dpptrf('L', n, a.data()); }

int dense_solve(const Arr1<double>& a, int n, double* x) {
  return n <= 0 ? 0 : lapack::dpptrs('L', n, 1, a.data(), x, n);
}

int dense_invert(Arr1<double>& a, int n) { return n <= 0 ? 0 : lapack::dpptri('L', n, a.data()); }

void dense_forward(const Arr1<double>& a, int n, double* b, int nc) {
  const double* l = a.data();
  const std::size_t w = static_cast<std::size_t>(nc);
  for (int j = 1; j <= n; ++j) {
    // column j of L runs from its diagonal down, contiguous
    const std::int64_t p0 = ijdense(j, j, n) - 1;
    double* bj = b + static_cast<std::size_t>(j - 1) * w;
    const double d = l[p0];
    for (std::size_t c = 0; c < w; ++c) bj[c] /= d;
    for (int i = j + 1; i <= n; ++i) {
      const double lij = l[p0 + (i - j)];
      if (lij == 0.0) continue;
      double* bi = b + static_cast<std::size_t>(i - 1) * w;
      for (std::size_t c = 0; c < w; ++c) bi[c] -= lij * bj[c];
    }
  }
}

double dense_logdet(const Arr1<double>& a, int n) {
  double s = 0.0;
  for (int i = 1; i <= n; ++i) s += std::log(a(ijdense(i, i, n)));
  return 2.0 * s;
}

double dense_ypy(double yry, const double* sol, const double* rhs, int n) {
  return n <= 0 ? yry : yry - lapack::ddot(n, sol, rhs);
}

// ---- the held packed factor -------------------------------------------------------------

DenseHeld held_dense() { return DenseHeld{densemme, likelihoods.current, static_cast<int>(numbers.nsrow)}; }

FactResult DenseHeld::assembled() {
  const std::int64_t n = n_;
  if (!dm_.zdense.allocated() || dm_.zdense.size() < n * (n + 1) / 2)
    return FactResult{FactStatus::OutOfOrder, static_cast<std::int64_t>(h_.state), 0.0, 0.0, {}};
  move_to(FactorState::Assembled);
  return {};
}

FactResult DenseHeld::factorise() {
  if (FactResult st = expect(FactorState::Assembled); !st.ok()) return st;
  if (const int info = dense_factor(dm_.zdense, n_); info != 0) {
    move_to(FactorState::Spent);
    FactResult st{FactStatus::Dpotrf, info, 0.0, 0.0, {}};
    st.row = info;
    return st;
  }
  move_to(FactorState::Factorised);
  h_.logdet = dense_logdet(dm_.zdense, n_);
  return {};
}

FactResult DenseHeld::solve(Arr1<double>& solns, const Arr1<double>& rhs, double yry) {
  if (FactResult st = expect(FactorState::Factorised); !st.ok()) return st;
  solns(0) = 0.0;
  for (int i = 1; i <= n_; ++i) solns(i) = rhs(i);
  if (const int info = dense_solve(dm_.zdense, n_, solns.data() + 1); info != 0)
    return FactResult{FactStatus::Dpptrs, info, 0.0, 0.0, {}};
  h_.ypy = dense_ypy(yry, solns.data() + 1, rhs.data(), n_);
  return {};
}

FactResult DenseHeld::invert() {
  if (FactResult st = expect(FactorState::Factorised); !st.ok()) return st;
  const int info = dense_invert(dm_.zdense, n_);
  move_to(info == 0 ? FactorState::Inverted : FactorState::Spent);
  if (info != 0) return FactResult{FactStatus::Dpotri, info, 0.0, 0.0, {}};
  return {};
}

// ---- record loops -------------------------------------------------------------------

void mmm_dense_muv(int iparm, RecordWork& w) {
  // set up
  if (options.details) io::screen(fmt::free("start mmm_dense_muv"));
  RecordChain rc = record_chain();
  MmmStore s = mmm_store();

  // compute: subject by subject into the packed matrix
  muv_record_pass(iparm, rc, s, w, [&] {
    qhq2dense(true, rc, datavecs, w, s);
    return true;
  });

  // write: the covariable block gathered over the pass
  xhx2dense(rc.lim1, rc, s);
}

void mmm_dense_rreg(int iparm, RecordWork& w) {
  // set up
  if (options.details) io::screen(fmt::free("start mmm_dense_rreg"));
  RecordChain rc = record_chain();
  MmmStore s = mmm_store();

  // compute: subject by subject into the packed matrix
  rreg_record_pass(iparm, rc, s, w, [&] {
    qhq2dense(true, rc, datavecs, w, s);
    return true;
  });

  // write: the covariable block gathered over the pass
  xhx2dense(rc.lim1, rc, s);
}

// ---- assembly -----------------------------------------------------------------------

void mmm_dense_peds() { mmm_peds_muv(); }

void build_dense() {
  // check inputs
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) zlm_stop("error mmm_data");

  // set up
  RecordWork w;
  w.alloc(numbers.maxnr + (geneticgroups.gengroups ? geneticgroups.nggroups : 0), numbers.lim1);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  auto& sp = sparse;
  auto& dm = densemme;
  dm.zdense.fill(0.0);
  sp.xrhs.fill(0.0);
  sp.dia.fill(0.0);
  if (numbers.lim1 > 0) sp.xhx.fill(0.0);
  weightedanal.detwts = 0.0;
  weightedanal.invalid = false;
  reset_own_invalid();

  // compute: the data part
  if (atype <= 2)
    mmm_dense_muv(0, w);
  else
    mmm_dense_rreg(0, w);
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  w.release();
  deall_recdata();

  // write: the data part for parameter-expanded EM, sized to the matrix
  // (arrays of its own, as on the sparse route: the derivative step's
  // fdia and foff never overwrite it)
  if (options.pxem && !options.principal && sp.pxoff.allocated()) {
    if (sp.pxoff.size() != dm.zdense.size()) sp.pxoff.alloc("PX-FOFF", 1, dm.zdense.size(), 0.0);
    if (sp.pxdia.size() != sp.xrhs.size()) sp.pxdia.alloc("PX-FOFF", 1, sp.xrhs.size(), 0.0);
    std::copy(dm.zdense.data(), dm.zdense.data() + dm.zdense.size(), sp.pxoff.data());
    std::copy(sp.xrhs.data(), sp.xrhs.data() + sp.xrhs.size(), sp.pxdia.data());
  }

  // compute: the random-effect blocks
  mmm_dense_peds();
  if (const FactResult st = held_dense().assembled(); !st.ok()) stop_factor_status(st);
}

// ---- set-up -----------------------------------------------------------------------------

void setupdense() {
  // check inputs: the random-regression record chain places no group shares
  if (geneticgroups.gengroups && options.randreg) zlm_notyet();

  // set up: the full-rank system in the order of its numbering
  snp_analyses.nskip = 0;
  set_jeq();
  const std::int64_t nsrow = numbers.nsrow;
  if (nsrow > kMaxDenseRows) ijdense_stop(nsrow);
  const std::int32_t neqns = mmequations.neqns;
  auto& o = orders;
  alloc_or_stop("alloc ieq", [&] {
    o.ieqnew.alloc("ieqnew", 1, std::max(neqns, 1), 0);
    o.ieqold.alloc("ieqold", 1, std::max(neqns, 1), 0);
  });
  for (std::int32_t i = 1; i <= neqns; ++i) {
    const std::int32_t r = o.jeq(i);
    if (r <= 0) continue;
    o.ieqnew(i) = r;
    o.ieqold(r) = i;
  }
  new_eqnnos();

  // set up: the matrix and its vectors
  auto& dm = densemme;
  auto& sp = sparse;
  auto& so = solutions;
  dm.nssrow = nsrow * (nsrow + 1) / 2;
  dm.nrhs = 1;
  dm.zdense.alloc("ZDENSE", 1, dm.nssrow, 0.0);
  sp.xrhs.alloc("XRHS", 1, nsrow, 0.0);
  if (numbers.lim1 > 0) sp.xhx.alloc("XHX", 1, numbers.lim1, 1, numbers.lim1, 0.0);
  if (residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  so.solns.alloc("SOLNS", 0, nsrow, 0.0);
  so.solsave.alloc("SOLSAVE", 0, nsrow, 0.0);
  so.solserrors = options.bluponly || options.emalgorithm;
  if (so.solserrors) so.solerrs.alloc("SOLERRS", 1, nsrow, 0.0);
  // y'R^-1 y has its one place in every run, the solution-only run too:
  // the assembly clears it
  alloc_or_stop("alloc den dia", [&] { sp.dia.alloc("dia", nsrow, nsrow, 0.0); });
}

// ---- factorisation stages ----------------------------------------------------------------

namespace {

// Element (r, r) of the run's packed matrix: its diagonal when assembled,
// the factor's L(r, r) once factorised.
double packed_diagonal(std::int64_t r) { return densemme.zdense(ijdense(r, r, numbers.nsrow)); }

}  // namespace

WatchedPivots watch_dense_pivots() { return watch_fixed_pivots(numbers.nsrow, packed_diagonal); }

void stop_dense_dependency(const WatchedPivots& watch, const FactResult& st) {
  // check inputs
  if (watch.empty()) return;
  const std::int64_t n = numbers.nsrow;
  const auto& z = densemme.zdense;
  const bool rejected = st.status == FactStatus::Dpotrf;
  if (!rejected && !st.ok()) return;

  // compute: the row of rounding size (one dpptrf rejected, or the first
  // it took), and the null vector of the leading rows up to it: x_r = 1,
  // L' x = 0 above r.  Columns before a rejected one are complete.
  double pivot = std::nan("");
  const std::int64_t r = rejected ? st.row : dependent_pivot(watch, packed_diagonal, pivot);
  if (r < 1 || r > n) return;
  auto back_solve = [&](std::vector<double>& x) {
    x[static_cast<std::size_t>(r - 1)] = 1.0;
    for (std::int64_t i = r - 1; i >= 1; --i) {
      double v = 0.0;
      for (std::int64_t k = i + 1; k <= r; ++k) v -= z(ijdense(k, i, n)) * x[static_cast<std::size_t>(k - 1)];
      x[static_cast<std::size_t>(i - 1)] = v / packed_diagonal(i);
    }
  };
  dependency_stop(r, fixed_row_of_dependency(watch, r, back_solve), pivot, watch.diag[static_cast<std::size_t>(r - 1)]);
}

void factorise_dense(double& detc, double& ypy, bool& invalid) {
  // check inputs: the inversion run's direct scheme is not a likelihood route
  if (densemme.how_factor != "dpptrf") throw std::logic_error("factorise_dense: packed factor expected, found " + densemme.how_factor);
  const std::int64_t n = numbers.nsrow;
  DenseHeld held = held_dense();
  const WatchedPivots watch = watch_dense_pivots();

  // compute: factor and log determinant; a failure by the rule of both
  // routes: an invalid point, or the dense route's own stop
  FactResult st = held.factorise();
  if (!st.ok()) {
    if (factor_failure(st) == OnFactorFailure::Invalid) {
      invalid_factor_point(invalid);
      return;
    }
    if (st.status != FactStatus::Dpotrf) stop_factor_status(st);
    stop_dense_dependency(watch, st);
    errl_set(1, fmt::free("Error code in dense matrix factorisation", static_cast<int>(st.code)));
    errl_set(2, fmt::free("Mixed model matrix must be positive definite"));
    write_errlines(1, 2, true);
  }

  // a dependency is the model's and shows at the first evaluation; later
  // a pivot so small is a trial point a search went too far to
  if (runresults.firstlogl || options.mmmposdef) {
    stop_dense_dependency(watch, st);
  } else if (!watch.empty()) {
    double pivot = 0.0;
    if (dependent_pivot(watch, packed_diagonal, pivot) != 0) {
      held.spend();
      invalid = true;
      return;
    }
  }

  // compute: solutions and y'Py
  st = held.solve(solutions.solns, sparse.xrhs, sparse.dia(n));
  if (st.status == FactStatus::Dpptrs) zlm_stop("error dpptrs");
  if (!st.ok()) stop_factor_status(st);
  detc = held.logdet();
  ypy = held.ypy();
}

void invert_dense() {
  if (densemme.how_factor != "dpptrf") throw std::logic_error("invert_dense: packed factor expected, found " + densemme.how_factor);
  const FactResult st = held_dense().invert();
  if (st.status == FactStatus::Dpotri) zlm_stop("error dpptri");
  if (!st.ok()) stop_factor_status(st);
}

bool dense_errors() {
  // check inputs: the packed factor of the final evaluation
  auto& so = solutions;
  if (densemme.how_factor != "dpptrf") throw std::logic_error("dense_errors: packed factor expected, found " + densemme.how_factor);
  const std::int64_t nsrow = numbers.nsrow;

  // compute: the inverse in place of the factor
  const FactResult st = held_dense().invert();
  if (!st.ok()) {
    // a failure leaves the solutions and the estimates as they are: the
    // files go without the error columns, and the screen says why
    so.solserrors = false;
    errl_set(1, fact_status_lines(st)[0]);
    errl_set(2, fmt::free("... no standard errors of the solutions"));
    write_errlines(1, 2, false);
    return false;
  }

  // write: its diagonal, the prediction error variances
  so.solserrors = true;
  if (!so.solerrs.allocated() || so.solerrs.size() != nsrow) so.solerrs.alloc("SOLERRS", 1, nsrow, 0.0);
  dense_solerrs();
  dense_deviation_errors();
  return true;
}

void dense_solerrs() {
  auto& so = solutions;
  so.solerrw.dealloc();
  if (!so.solserrors || !so.solerrs.allocated()) return;
  const std::int64_t n = numbers.nsrow;
  for (std::int64_t r = 1; r <= std::min<std::int64_t>(so.solerrs.hi(), n); ++r)
    so.solerrs(r) = densemme.zdense(ijdense(r, r, n));
}

}  // namespace zl
