#include "maximise/estimates.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/cholesky.h"
#include "covariance/covpoint.h"
#include "covariance/residualvars.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "covariance/jacobian.h"
#include "covariance/randomholds.h"
#include "em/emalgorithm.h"
#include "em/pxem.h"
#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "likelihood/derivatives.h"
#include "likelihood/iterates.h"
#include "likelihood/likelihood.h"
#include "maximise/aiholds.h"
#include "maximise/aimatrix.h"
#include "maximise/aireml.h"
#include "maximise/averinfo.h"
#include "maximise/edgestep.h"
#include "maximise/newton.h"
#include "maximise/powell.h"
#include "maximise/simplex.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "mmm/mmmpeds.h"
#include "mmm/rrchain.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/times.h"

namespace zl {

namespace {

constexpr int kMaxLines = 125;

// get_estimates.invalid_start: the report of a starting point whose
// covariance matrices cannot be used; ends the run.
[[noreturn]] void invalid_start() {
  auto& es = estimates;
  const int nparm = es.nparm;
  int n = 0;
  auto add = [&](const std::string& s) {
    if (n < kMaxLines) errl_set(++n, s);
  };
  auto row = [](int i, const std::string& name, double v) {
    return fmt::I(i, 4) + fmt::X(2) + fmt::pad(name, 14) + fmt::F(v, 25, 10);
  };
  add(fmt::free("Invalid code returned when trying to compute log L for"));
  add(fmt::free("starting values - something has gone drastically wrong!"));
  if (likelihoods.notfinite) {
    // the matrices may be sound: the equations' terms overflowed
    add(fmt::free(" ... -2 log L there is not a finite number: a term of the mixed model equations overflowed"));
    add(fmt::free("     or is no number; look for values far out of range among the records, covariables and weights"));
  }
  add(fmt::free("Vector of parameters:"));
  for (int i = 1; i <= nparm; ++i) add(row(i, es.parnames(i), es.parvec(i)));
  add(fmt::free("Residual covariance components:"));
  rinverse(decode_point(es.parvec, PointScope::Residual), 0);
  for (int i = 1; i <= es.nrparm; ++i) add(row(i, es.covnames(i), residualvars.varvecres(i)));
  const int mfit = std::max(numbers.mfit, 1);
  // every random matrix, each from its own parameters: past an invalid
  // one the next is read after that one's last parameter
  std::vector<double> vv;
  DecodeRules rules = decode_rules_estimation();
  rules.advance_invalid = true;
  int ij = es.nrparm;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (fmt::trim(model.kovrnd(irand)) == "PEQ") continue;
    const bool invalid = decode_matrix(es.parvec, irand, ij, mfit, vv, rules) == MatrixState::Invalid;
    const bool factor = factor_form(es.para_form(irand));
    auto elem = [&](int i, int j) { return sigma_element(vv.data(), mfit, factor, i, j); };
    add(fmt::free("Covariance components for random effect:", irand));
    if (invalid) add(" Invalid flag returned for this matrix ");
    const int k = model.kkfit(irand);
    for (int i = 1; i <= k; ++i)
      for (int j = i; j <= k; ++j)
        if (i == j || !model.diagonal(irand)) add(fmt::free(i, j, elem(i, j)));
  }
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

// The standard errors of the solutions: at the best point the diagonal of
// the inverse of the coefficient matrix, from the factorisation the final
// evaluation holds (sparse or packed dense); at any other point, or when
// the inverse fails, none are written.
void final_solerrs(double xlike) {
  auto& so = solutions;
  if (std::abs(xlike - estimates.xbest) >= 0.001) {
    so.solserrors = false;
    return;
  }
  if (options.dense_mme) {
    dense_errors();
    return;
  }
  so.solserrors = true;
  invert_mmm({.on_failure = OnInvertFailure::NoErrors, .timed = false, .for_files = true});
}

// at_reported_point: the point of the final evaluation made the point the
// run reports, that of "BestPoint", for the result files that follow: the
// best point of the run (estimates.xbest), or where it found none that
// the residual's floor admits, the point a continuation started from.  A
// search can end elsewhere: a count of iterates spent within EM rounds
// (whose points that floor may keep from becoming the best), or a best
// point whose parameters a restart chose anew (pivot orders, log
// diagonals), which estimates.parbest no longer gives: in a reduced-rank
// fit also where the log L of the final evaluation is the best one, as the
// parameters of the best point were evaluated in forms that "BestPoint"
// records and a restart since has changed (bestpoint_in_forms).  There
// estimates.parvec is rebuilt from the file, as a point the program
// wrote, and evaluated (xlike its log L), the file kept as it is: its
// point is the one reported, and the AI files written beside it are tied
// to it; estimates.parbest becomes that point's parameters in the forms
// now in force.  The solutions of the point go to solutions.solsave,
// which the writers read and EM rounds use as work.  Where the final
// evaluation was at the best point (the common end) nothing is evaluated
// again.
void at_reported_point(double& xlike) {
  // check: the final evaluation at the best point, to rounding
  auto& es = estimates;
  // a reduced-rank point is its parameters in their forms: a restart after
  // the best point may have chosen other pivot orders, in which its
  // parameters (which a factorisation held for them answers alike) would
  // read as another point
  const bool in_forms = !options.principal || bestpoint_in_forms(fmt::trimmed(filenames.bestfile));
  const bool at_best = in_forms && std::abs(xlike - es.xbest) <= 1e-10 * std::max(1.0, std::abs(es.xbest));
  if (!at_best && (es.xbest > -1e35 || runresults.start_from_best)) {
    // compute: the point of the file, evaluated without being taken as a
    // new best (rounding of the rebuilt factors could raise log L by a hair)
    // (the summary lists the parameters of the point, estimates.parbest,
    // in the forms of the matrix the final AI matrix is formed on)
    const double best = es.xbest;
    if (best_point_anew()) {
      // the factorisation held is for the parameters, whatever their forms
      if (options.dense_mme) held_dense().spend(); else held_factor().spend();
      es.xbest = std::numeric_limits<double>::infinity();
      double fv = 0.0;
      loglike(es.parvec, es.nparm, fv, xlike, LoglikeMode::Derivatives);
    }
    es.xbest = best;
  }

  // write: the solutions of the point
  auto& so = solutions;
  std::copy(so.solns.data(), so.solns.data() + so.solns.size(), so.solsave.data());
}

// What the AI-REML loop asks of the likelihood, the derivatives and the
// reports.
AiremlHooks aireml_hooks() {
  AiremlHooks h;
  h.loglike = [](Arr1<double>& x, LoglikeMode mode) {
    double fv = 0.0, xl = 0.0;
    loglike(x, estimates.nparm, fv, xl, mode);
    return xl;
  };
  h.derivatives = [] {
    // the AI matrix first, while the factor storage still holds the factor
    average_info();
    derivatives_mmm();
  };
  h.print_iterate = [](int it, double xl, double xp, double dn, double pn, double px) {
    print_iterate(it, xl, xp, dn, pn, px, times.tt0, false);
  };
  h.show = [](int i, double pold, double pnew) { print_estimates(i, 0, pold, pnew); };
  h.hold = [f = h.loglike](double& xlike, int iterate) {
    return hold_uninformed(xlike, "from iterate " + std::to_string(iterate) + " on", f);
  };
  return h;
}

// A search without an AI matrix of its own (EM and PX-EM rounds, Powell's
// and the simplex search) sees a covariance without information in that
// of a point it starts or ends at only, formed for that alone where the
// model has a covariance that can be held and the matrix can be formed;
// xlike the log L of the point, which must be the best.
bool holds_beside_search(double xlike) {
  const int t = maximise.search_type;
  if (options.aireml || options.penalize || options.principal || options.superai) return false;
  if (t != 2 && t != 3 && t != 5 && t != 6 && t != 10) return false;
  if (std::abs(xlike - estimates.xbest) >= 0.001 || average_info_refusal() != AiRefusal::None) return false;
  for (int k = 1; k <= numbers.krand; ++k)
    if (random_holdable(k)) return true;
  return false;
}

// The AI matrix of the final estimates (average_info, just formed at the
// final evaluation, whose factorisation is still held) to the parameters,
// for the sampling errors and the AI files.
void final_aimatrix(double xlike) {
  derivs.devl1.fill(0.0);
  jacob_var2chol(estimates.parvec, false, aireml_terms.myjacob);
  write_avinfo(xlike);
  check_hmatrix(estimates.nparm, derivs.der2, estimates.parvec);
  runresults.serrors = true;
}

// The AI matrix of the point just evaluated with derivatives, where the
// search ends in AI-REML (ai_final) or looks there for covariances without
// information (holds_beside_search; when says where, "at the end of the
// search"), with what it shows held (the point evaluated anew, xlike its
// log L, and the matrix formed again there).  average_info gathers
// residualvars.detres anew: the evaluation's is kept.
void point_aimatrix(double& xlike, bool ai_final, const std::string& when) {
  auto& rv = residualvars;
  auto det = [&] { return rv.detres.allocated() ? rv.detres(1) : 0.0; };
  double detsave = det();
  average_info();
  if (hold_uninformed(xlike, when, aireml_hooks().loglike)) {
    detsave = det();
    average_info();
  }
  if (ai_final) final_aimatrix(xlike);
  if (rv.detres.allocated()) rv.detres(1) = detsave;
}

// stored_point_change: how the matrices of estimates.parvec depart from
// the point of "BestPoint" that model.cov holds as read (point_change);
// model.cov is left as it was.
std::string stored_point_change() {
  const Arr2<double> read = model.cov;
  Arr1<double> point = estimates.parvec;
  point_covariances(point);
  const std::string how = point_change(read);
  model.cov = read;
  return how;
}

// derivative_free_start: the start of Powell's search or the simplex,
// evaluated with derivatives (xstart its log L), made fit for steps that
// see neither the bound of repeated records nor a covariance without
// information: a start nearer that bound than the searches' barrier is
// moved off it and evaluated anew, and a covariance the AI matrix of the
// start shows without information is held at zero from there on, as
// AI-REML holds it from its first iterate (a search would move it along
// with what it shares a factor with, where log L does not depend on it).
void derivative_free_start(double& xstart) {
  auto& es = estimates;
  if (search_start(es.parvec)) {
    double fv = 0.0;
    loglike(es.parvec, es.nparm, fv, xstart, LoglikeMode::Derivatives);
    if (options.verbose)
      io::screen(fmt::free(" Start moved off the bound of RPTCOV " + fmt::trimmed(residualvars.repeat_resids) +
                           " to a margin of", edge_margin(es.parvec)));
  }
  if (holds_beside_search(xstart)) point_aimatrix(xstart, false, "from the start of the search");
}

// run_powell: Powell's search of the driver from estimates.parvec with the
// settings c and at most mxround iterates (below 1: twice the parameters
// + kPowellExtraIterates);
// a status other than Ok stops the run; sets maximise.converged.  Returns
// -2 log L of the point it ends at.
double run_powell(const PowellControl& c, int mxround) {
  auto& es = estimates;
  int iconv = 0;
  double fmin = 0.0;
  const PowellStatus st = powell(search_loglike(), c, es.notfixed, fmin, es.parvec, es.nparm, mxround, iconv);
  if (st != PowellStatus::Ok) powell_stop(st, es.nparm, c.escale);
  maximise.converged = iconv == 1;
  return fmin;
}

// ---- the derivative-free searches on the units of their point ----
//
// Powell's search and the simplex judge the floors of the factor
// diagonals and variances on the units of the rows of the point they
// started from (set_row_units).  From a start far above the estimates
// (every variance 10^6 times its estimate) that floor lies near the
// estimate itself, a variance driven onto it cannot go lower, and the
// search "converged" there 0.1 to 8 below the maximum.  At its end such a
// search starts anew from the best point, on the units of that point's
// rows, where the floor lies far below it.  Units of a start within a few
// hundred times the estimates' standard deviations hold no variance at a
// floor a millionth of their square below the start; a unit is a power of
// two, one for any deviation from 1/8 to 8, so that a start 30 times the
// estimates already gives units 32 times theirs.

void from_best_point(double& xstart);

constexpr double kUnitsAbove = 256.0;  // units of the search this many times a row's unit at its end: anew
constexpr int kUnitRestarts = 3;      // the most restarts of one search

// units_above_best_point: true where the unit a row of the matrices of
// estimates.parbest gives it (unit_of its standard deviation) lies
// kUnitsAbove times or more below the unit the search ran on
// (estimates.unitsc).  model.cov comes back as it was.
bool units_above_best_point() {
  // check inputs
  auto& es = estimates;
  if (!es.parbest.allocated() || !es.unitsc.allocated() || !(es.xbest > -1e35)) return false;

  // compute: the best point's matrices, row by row
  const Arr2<double> saved = model.cov;
  Arr1<double> point = es.parbest;
  point_covariances(point);
  bool above = false;
  for (int irand = 0; irand <= numbers.krand && !above; ++irand) {
    const int kk = model.kkfit(irand), nn = kk * (kk + 1) / 2;
    const int steps = irand == 0 ? model.rr_resteps : 1;
    for (int s = 1; s <= steps; ++s)
      for (int r = 1; r <= kk; ++r) {
        const double v = model.diagonal(irand) ? model.cov(r, irand) : model.cov((s - 1) * nn + ihmii(r, kk), irand);
        const double u = es.unitsc((s - 1) * kk + r, irand);
        if (std::isfinite(v) && kUnitsAbove * unit_of(std::sqrt(std::fabs(v))) <= u) above = true;
      }
  }
  model.cov = saved;
  return above;
}

// search_on_point_units: where the search just run (search, from
// estimates.parvec) converged on units far above those of its best point
// (units_above_best_point), it starts anew from that point on its units,
// said on the screen and in "Iterates", at most kUnitRestarts times.
void search_on_point_units(double& xstart, const std::function<void()>& search) {
  for (int k = 0; k < kUnitRestarts && maximise.converged && units_above_best_point(); ++k) {
    const std::string l =
        "*** the search ran on the units of its start, far above those of its best point: it starts anew from "
        "there on the units of its matrices";
    io::screen(l);
    io::open_unit(io::kIterates, filenames.iterfile, io::Mode::Append);
    io::write_line(io::kIterates, l);
    io::close_unit(io::kIterates);
    from_best_point(xstart);
    derivative_free_start(xstart);
    search();
  }
}

// ---- AI-REML alone and its fall-back ----
//
// AI-REML that stalls, crawls or finds no better point is no maximum: its
// AI matrix is far from the curvature of log L there.  A leg of a search
// that does without that matrix moves the point, and AI-REML goes on from
// the best point, its parameters (pivot orders, log diagonals) chosen
// anew there.  A leg costs a bounded share of what the run has spent: EM
// rounds where the model has them (a round costs about an AI-REML
// iterate), else a few iterates of Powell's search (an iterate costs four
// to eight evaluations per parameter, about six: 30 to 63 for the 8 of a
// random regression, from where AI-REML stalled or crawled).  Once
// Powell's search ran to its own convergence, 1,219 evaluations where
// AI-REML had taken 28 (16 parameters), and the evaluations of one second
// each would have made that 20 minutes.

constexpr int kMaxLegs = 3;             // legs of one run
constexpr int kEmLegRounds = 3;         // EM rounds of a leg, as the bursts between AI-REML phases
constexpr double kEmLegGain = 0.01;     // an EM leg that gains less gives way to Powell's search
constexpr int kPowellLegIterates = 3;   // the most iterates of a Powell leg
constexpr double kPowellLegPerParameter = 6.0;  // evaluations of one of its iterates per free parameter
constexpr double kPowellLegShare = 1.0;  // its evaluations, at most this share of the run's so far
                                         // (one iterate at least)

// em_leg_refusal: what keeps EM rounds from the model (empty: nothing);
// the same models run AI-REML from the first iterate whatever the options
// ask, or stop where EM rounds have not been built for them.
std::string em_leg_refusal() {
  if (options.principal) return "reduced-rank (\"PC\") effects";
  if (residualvars.peq_model) return "a PEQ effect";
  if (fmt::trim(residualvars.repeat_resids) == "TSELECT") return "RPTCOV TSELECT";
  if (options.pseudofix) return "PSEUDOFIX";
  if (options.penalize) return "a penalty";
  if (options.randreg && geneticgroups.gengroups) return "genetic groups in a random regression";
  if (options.randreg && residualvars.res_identity && rr_layout(false).any_social)
    return "social effects beside a residual held at identity";
  return "";
}

// stall_advice: the last line of a run that ends stalled or without a
// better point: EM rounds first where the model has them, else a start
// nearer the estimates or a continuation, whose AI-REML falls back anew.
std::string stall_advice() {
  const std::string why = em_leg_refusal();
  if (why.empty()) return "    ... try EM rounds first (--emai) or starting values nearer the estimates";
  return "    ... try starting values nearer the estimates, or go on from the best point (-c); no EM rounds with " + why;
}

// fallbacks_spent: the last line of a run that fell back kMaxLegs times.
std::string fallbacks_spent() {
  return "    ... no further fall-back: the run fell back " + std::to_string(kMaxLegs) + " times, the most it does";
}

// bursts_spent: the last line of a run after a burst of EM rounds between
// AI-REML phases whose last round, or the burst as a whole, gained less
// than another would need (the rounds slow down towards the maximum).
std::string bursts_spent() {
  return "    ... no further fall-back: the last EM rounds gained less than 0.01 in log L";
}

// logs_below_start: the matrices of model.cov (the point a search goes
// on from, whose rows gave estimates.unitsc) with a row whose standard
// deviation fell below kLogSwitch of the unit of the parameter file's
// start (estimates.start_unitsc), where that unit lies above the point's,
// are placed on log diagonals (estimates.logdiagonals), as they were while
// the start's units judged the switch: on the point's units a factor
// diagonal that came down from a start 30 times the estimates stays
// plain, and the first Newton step of AI-REML after EM rounds flipped the
// sign of such a diagonal (27 evaluations where the switch took 16).  Not
// with --nologdia.  For AI-REML after EM rounds (--emai, --pxai) only: the
// fall-back of AI-REML alone took other paths from it, some dearer.  Nor
// for a row kStartReach times or more below its start's unit: a start that
// far off (a residual class at 1e50) judged nothing of the point, and on
// logs AI-REML after the rounds crept 0.3 below where plain diagonals
// went, at twice the evaluations.
constexpr double kStartReach = 256.0;

void logs_below_start() {
  auto& es = estimates;
  if (options.nologdiags || !es.start_unitsc.allocated() || !es.unitsc.allocated()) return;
  for (int irand = 0; irand <= numbers.krand; ++irand) {
    const int kk = model.kkfit(irand), nn = kk * (kk + 1) / 2;
    const int steps = irand == 0 ? model.rr_resteps : 1;
    bool below = false;
    for (int s = 1; s <= steps && !below; ++s)
      for (int r = 1; r <= kk && !below; ++r) {
        const int k = (s - 1) * kk + r;
        const double v = model.diagonal(irand) ? model.cov(r, irand) : model.cov((s - 1) * nn + ihmii(r, kk), irand);
        const double start = es.start_unitsc(k, irand);
        const double sd = std::sqrt(std::fabs(v));
        below = start > es.unitsc(k, irand) && sd < kLogSwitch * start && kStartReach * sd > start;
      }
    if (below) es.logdiagonals(irand) = 1;
  }
}

// from_best_point: estimates.parvec anew from the point of "BestPoint"
// (xstart its log L), its parameters chosen anew there as at any restart
// of the estimation: a pivot below the floor is raised, which takes a
// maximum at a singular matrix off that edge (as the point kept at the
// edge, AI-REML could not locate a better point 0.018 below it).  The
// floor and the steps are judged on the units of that point's rows: on
// those of a start far off (a slope variance started at 5e7) a pivot of
// 67 was raised to 335,544 at every restart, and the run ended "stalled"
// 17 below the maximum.
void from_best_point(double& xstart) {
  auto& es = estimates;
  readbestpoint(io::kBestIn, es.covvec, xstart, false);
  close_input(io::kBestIn);
  set_row_units();
  covs2parvec(false, true);
}

// aireml_from_best: AI-REML from the point of "BestPoint" (xstart its log
// L) with at most mround iterates and the hooks h.
void aireml_from_best(int mround, int& ncall, double& xstart, const AiremlHooks& h) {
  auto& es = estimates;
  options.aireml = true;
  from_best_point(xstart);
  // Powell's search ends at the barrier of a bound of repeated
  // records, where the gradient has lost digits and AI-REML's steps
  // from it may lead nowhere (by kernel): AI-REML starts from a point
  // moved off that bound to the margin of a clear maximum on it
  if (edge_restore(es.parvec, parameter_units(es.nparm), kEdgeNear, kEdgeNear) && options.verbose)
    io::screen(fmt::free(" Point moved off the bound of RPTCOV " + fmt::trimmed(residualvars.repeat_resids) +
                         " to a margin of", edge_margin(es.parvec)));
  rinverse(decode_point(es.parvec, PointScope::Residual), 1);
  ai_reml(mround, ncall, xstart, h);
}

// em_leg: plain EM rounds from the best point as a leg (at most rounds),
// ended as the rounds between AI-REML phases end: no end of the run.
// ncall counts the rounds on.
void em_leg(int rounds, int& ncall, double& xstart) {
  auto& es = estimates;
  auto& mx = maximise;
  const bool pxem = options.pxem;
  const int search = mx.search_type;
  options.aireml = false;
  options.emalgorithm = true;
  options.pxem = false;
  if (es.parlogs.allocated()) es.parlogs.fill(0);
  from_best_point(xstart);
  rinverse(decode_point(es.parvec, PointScope::Residual), 1);
  mx.search_type = 6;  // rounds between AI-REML phases: their lines say so
  em_algorithm(rounds, ncall, xstart, 0.0);
  mx.search_type = search;
  options.emalgorithm = false;
  options.pxem = pxem;
  mx.converged = false;
}

// powell_leg: Powell's search from estimates.parvec (the best point) as a
// leg: at most mxround iterates, their count in rounds.  A point nearer
// the bound of repeated records than the search's barrier (a best point
// of EM rounds, which know no barrier) is first moved off it, as the
// start of a search of its own is: the search refuses every point within
// the barrier, its start included.  A triple at the edge of the parameter
// space, or a start that is invalid there, ends only this leg (every
// better point it met is in "BestPoint", where AI-REML goes on), where it
// ends a run of Powell's search of its own.  Other faults stop the run as
// there.
void powell_leg(int mxround, int& rounds) {
  auto& es = estimates;
  options.aireml = false;
  if (es.parlogs.allocated()) es.parlogs.fill(0);
  options.continew = true;
  int iconv = 0;
  double fmin = 0.0;
  if (search_start(es.parvec) && options.verbose)
    io::screen(fmt::free(" Start moved off the bound of RPTCOV " + fmt::trimmed(residualvars.repeat_resids) +
                         " to a margin of", edge_margin(es.parvec)));
  const PowellControl c = powell_control();
  const PowellStatus st = powell(search_loglike(), c, es.notfixed, fmin, es.parvec, es.nparm, mxround, iconv, &rounds);
  if (st == PowellStatus::BadTriple) {
    write_errlines(1, 5, false);
    io::screen(" ... Powell's search ends there: AI-REML goes on from the best point it found");
  } else if (st == PowellStatus::InvalidStart) {
    io::screen(" ... Powell's search: its start is invalid - AI-REML goes on from the best point");
  } else if (st != PowellStatus::Ok) {
    powell_stop(st, es.nparm, c.escale);
  }
  maximise.converged = false;
}

// powell_leg_iterates: the iterates of a Powell leg, as many as the
// evaluations the run has made so far pay for (kPowellLegShare of them,
// an iterate kPowellLegPerParameter evaluations per free parameter and
// two), one at least and kPowellLegIterates at most.
int powell_leg_iterates() {
  int free = 0;
  for (int i = 1; i <= estimates.nparm; ++i)
    if (estimates.notfixed(i) != 0) ++free;
  const double per_iterate = kPowellLegPerParameter * free + 2.0;
  const int paid = static_cast<int>(kPowellLegShare * likelihoods.ncall / per_iterate);
  return std::clamp(paid, 1, kPowellLegIterates);
}

// aireml_alone: AI-REML (search type 1) from estimates.parvec (xstart its
// log L) with its fall-back: a run that stalls, crawls or finds no better
// point with iterates left goes on with a leg (EM rounds while the model
// has them and they gain, else Powell's search), then AI-REML again from
// the best point; at most kMaxLegs legs, none after a leg of Powell's
// search that could not move the point, and none where a leg and the
// AI-REML run after it raised the best log L by less than the criterion
// (the next leg would start where the last one did); a run that
// ends without one says why.  A count of iterates asked for (its_given) is
// that of the whole run, AI-REML iterates, EM rounds and Powell iterates
// together; else each AI-REML run has maximise.aireml_its.
void aireml_alone(int& ncall, double& xstart, bool its_given) {
  auto& mx = maximise;
  const std::string refusal = em_leg_refusal();
  bool em = refusal.empty();
  int legs = 0, used = 0;
  double above = -std::numeric_limits<double>::infinity();  // the best log L before the last leg
  std::string spent;  // why no further leg (empty: one may follow)
  for (;;) {
    AiremlHooks h = aireml_hooks();
    h.advice = stall_advice();
    bool early = false;
    h.fallback_early_only = true;
    h.fallback_needs_room = its_given;
    h.probe_extends = !its_given;
    if (spent.empty()) {
      h.fallback = em ? fmt::free(kEmLegRounds).substr(1) + " EM rounds from the best point, then AI-REML again"
                      : "a few iterates of Powell's search from the best point, then AI-REML again";
      h.fallback_above = above;
      h.crawl_stalls = true;
      h.fell_back = &early;
    } else {
      h.no_fallback = spent;
    }
    const int mround = its_given ? mx.aireml_its - used : mx.aireml_its;
    const int before = ncall;
    if (legs == 0) {
      options.aireml = true;
      ai_reml(mround, ncall, xstart, h);
    } else {
      aireml_from_best(mround, ncall, xstart, h);
    }
    used += ncall - before;
    if (mx.converged || !early) return;

    // the leg, within the iterates left
    const double xbefore = estimates.xbest;
    above = xbefore;
    const int left = its_given ? mx.aireml_its - used : std::numeric_limits<int>::max();
    if (em) {
      const int at = ncall;
      em_leg(std::min(kEmLegRounds, left), ncall, xstart);
      used += ncall - at;
      // (where the next leg is Powell's search, the bound on the gain of
      // this leg and the AI-REML run after it holds all the same: a leg
      // of EM rounds that ended at once at an invalid point, and AI-REML
      // after it, gained nothing, and the Powell leg that followed could
      // not move the point either, 154 evaluations where the run had
      // taken 36)
      em = estimates.xbest - xbefore >= kEmLegGain;
    } else {
      int rounds = 0;
      powell_leg(std::min(powell_leg_iterates(), left), rounds);
      used += rounds;
      // AI-REML after it would start where the last run ended
      if (estimates.xbest - xbefore < mx.aiconv_like)
        spent = "    ... no further fall-back: its last leg, Powell's search, could not move the point";
    }
    if (++legs >= kMaxLegs && spent.empty()) spent = fallbacks_spent();
  }
}

}  // namespace

namespace {

// check_residual_df: REML works on the records beyond the rank of the fixed
// effects; without any (a level of a fixed effect for every record) the
// likelihood does not exist and the factorisation would fail on its last
// row, so the run stops saying why.
void check_residual_df() {
  std::int64_t n = 0;
  for (int q = 1; q <= numbers.nq; ++q) n += means.nrec(q);
  if (numbers.nrankx <= 0 || n > numbers.nrankx) return;
  errl_set(1, fmt::free("The fixed effects leave no degrees of freedom for the residual:"));
  errl_set(2, fmt::free("   no. of records =", n, "  rank of the fixed effects =", numbers.nrankx));
  errl_set(3, fmt::free("   ... fit fixed effects with fewer levels than records"));
  write_errlines(1, 3, true);
}

// check_spline_beside_pc: the EM steps of a reduced-rank analysis (PX-EM on
// the full model) do not cover the random part of a B-spline covariable;
// AI-REML and the derivative-free searches do.  An EM search stops the run
// before the first evaluation, saying so.
void check_spline_beside_pc() {
  const int t = maximise.search_type;
  if (!options.principal || t == 0 || t == 1 || t == 2 || t == 3 || t == 8 || t == 9 || t == 10) return;
  for (int r = 1; r <= numbers.krand; ++r) {
    if (!semip_effect(r)) continue;
    io::screen(fmt::free("Random part of B-spline covariable \"" + std::string(fmt::trim(model.krandom(r))) +
                         "\" beside reduced-rank effects:"));
    io::screen(fmt::free("   ... no EM steps for it: use AI-REML (\"--aireml\") or a derivative-free search"));
    zlm_notyet();
  }
}

}  // namespace

bool get_estimates() {
  // set up
  check_residual_df();
  check_spline_beside_pc();
  set_f4px();
  auto& es = estimates;
  auto& mx = maximise;
  const int nparm = es.nparm;
  double fvalue = 0.0, xstart = 0.0, xlike = 0.0;

  // the starting point; a single evaluation at the point of "BestPoint"
  // says when its parameters give other matrices than the file's
  const std::string changed = mx.search_type == 0 && runresults.start_from_best ? stored_point_change() : "";
  likelihoods.take_given = runresults.start_from_best;
  loglike(es.parvec, nparm, fvalue, xstart, mx.search_type == 0 ? LoglikeMode::Plain : LoglikeMode::Derivatives);
  likelihoods.take_given = false;
  if (std::abs(fvalue - kBigLogL) < 0.1) invalid_start();
  mx.converged = false;
  mx.fakeconv = false;
  runresults.serrors = false;
  options.aireml = false;
  mx.cchanges.fill(0.0);
  if (es.parlogs.allocated()) es.parlogs.fill(0);
  aireml_terms.alpha = 1.0;
  aireml_terms.tau = 0.0;
  derivs.nparm2 = nparm;
  const bool its_given = mx.aireml_its != 0;  // a count of AI-REML iterates asked for
  if (mx.aireml_its == 0 && (mx.search_type == 1 || mx.search_type == 6))
    mx.aireml_its = std::max(10, static_cast<int>(static_cast<double>(1.4f) * nparm));
  aireml_terms.myjacob = options.randreg ? "spsjacob" : "newjacob";
  io::screen(fmt::free("search", mx.search_type));

  // compute: the strategy
  switch (mx.search_type) {
    case 0:
      if (changed.empty()) {
        io::screen(fmt::free("Single log L evaluation:", xstart));
      } else {
        // the screen and the log: the value is not that of the file's point
        errl_set(1, fmt::free("Single log L evaluation:", xstart) + changed);
        errl_set(2, fmt::free(" ... the point of \"" + fmt::trimmed(filenames.bestfile) +
                              "\" as its parameters give it (a pivot below the floor of a factor, a covariance"
                              " held at zero)"));
        write_errlines(1, 2, false);
      }
      es.xbest = xstart;
      for (int i = 1; i <= nparm; ++i) es.parbest(i) = es.parvec(i);
      writebestpoint(-1, 0);
      return false;
    case 2: {
      if (mx.simplx_its == 0) mx.simplx_its = kSimplexIterates;
      derivative_free_start(xstart);
      const auto search = [&] { simplex(fvalue, es.parvec, nparm); };
      search();
      search_on_point_units(xstart, search);
      break;
    }
    case 3: {
      derivative_free_start(xstart);
      const auto search = [&] { fvalue = run_powell(powell_control(), mx.powell_its); };
      search();
      search_on_point_units(xstart, search);
      break;
    }
    case 4:
      break;
    case 10: {
      // run 1 at step 0.2, then runs at step 0.1 while the last one gained
      derivative_free_start(xstart);
      double prev = fvalue;
      for (int run = 1; run <= 4; ++run) {
        if (run >= 3 && prev - fvalue < 1e-5) break;
        mx.simplx_step = run == 1 ? 0.2 : 0.1;
        mx.simplx_its = run == 1 ? 100 : 50;
        mx.simplx_conv = 1e-7;
        prev = fvalue;
        simplex(fvalue, es.parvec, nparm);
      }
      break;
    }
    case 1: {
      int ncall = 0;
      aireml_alone(ncall, xstart, its_given);
      break;
    }
    case 8:  // penalised mix: AI-REML, Powell, AI-REML again
    case 9: {
      int ncall = 0;
      if (mx.search_type == 8) {
        options.aireml = true;
        mx.aireml_its = std::max(2 * nparm, 20);
        ai_reml(mx.aireml_its, ncall, xstart, aireml_hooks());
        if (penalties.ptune == 0.0) break;
        if (!penalties.force_check && (std::abs(mx.cchanges(3, 4)) < 0.01 || mx.cchanges(3, 3) < mx.aiconv_norm))
          break;
      }
      // Powell checks that AI-REML found the maximum with two iterates of
      // its own scale, or (--powell) searches with the user's count and
      // scale; both with the tighter criteria of a penalised search
      options.aireml = false;
      options.emalgorithm = false;
      if (es.parlogs.allocated()) es.parlogs.fill(0);
      options.continew = true;
      if (mx.search_type == 9) derivative_free_start(xstart);
      PowellControl c = powell_control();
      c.xconv = 0.5;
      c.flevel = 2e-5;
      // the two iterates after AI-REML check its maximum: no iterate
      // would be left to confirm a criterion met by a restart
      if (mx.search_type == 8) {
        c.escale = 0.12;
        c.confirm = false;
      }
      const double xx = es.xbest;
      fvalue = run_powell(c, mx.search_type == 8 ? 2 : mx.powell_its);
      if (mx.search_type == 8 && std::abs(xx - es.xbest) >= mx.aiconv_like) {
        options.aireml = true;
        mx.aireml_its = std::max(5 * nparm, 20);
        readbestpoint(io::kBestIn, es.covvec, xstart, false);
        close_input(io::kBestIn);
        covs2parvec(false, true);
        rinverse(decode_point(es.parvec, PointScope::Residual), 1);
        ai_reml(mx.aireml_its, ncall, xstart, aireml_hooks());
      }
      break;
    }
    case 5: {  // EM or PX-EM
      int ncall = 0;
      em_algorithm(mx.pxem_its, ncall, xstart, 0.0);
      break;
    }
    case 6: {  // EM or PX-EM rounds, then AI-REML
      int ncall = 0;
      bool tryem = true;
      const bool saveopt = options.pxem;
      auto from_best = [&](bool restart) {
        readbestpoint(io::kBestIn, es.covvec, xstart, false);
        close_input(io::kBestIn);
        set_row_units();  // the units of the point gone on from, as from_best_point
        logs_below_start();
        covs2parvec(false, restart);
      };
      // the bursts of EM rounds between AI-REML phases in the last cycle,
      // bounded as the fall-back of AI-REML alone: the best log L before
      // the last one
      int bursts = 0;
      double above = -std::numeric_limits<double>::infinity();
      for (int icycle = 1; icycle <= std::max(mx.ncycle, 1); ++icycle) {
        options.aireml = false;
        options.pxem = saveopt;
        options.emalgorithm = true;
        if (es.parlogs.allocated()) es.parlogs.fill(0);
        double xx = 2.0;
        if (icycle > 1) {
          readbestpoint(io::kBestIn, es.covvec, xstart, false);
          close_input(io::kBestIn);
          xx = 0.0;
        }
        covs2parvec(false, true);
        rinverse(decode_point(es.parvec, PointScope::Residual), 1);
        em_algorithm(mx.pxem_its, ncall, xstart, xx);
        if (mx.converged) break;
        options.pxem = false;
        options.continew = true;
        // AI-REML phases, with bursts of plain EM between them in the last cycle
        for (;;) {
          options.emalgorithm = false;
          options.aireml = true;
          from_best(false);
          AiremlHooks h = aireml_hooks();
          h.probe_extends = !its_given;
          bool burst = false;
          if (icycle < mx.ncycle) {
            h.fallback = fmt::free("the PX-EM rounds of cycle", icycle + 1).substr(1);
          } else if (!options.principal && tryem && bursts < kMaxLegs) {
            h.fallback = "3 EM rounds, then AI-REML again";
            h.fallback_above = above;
            h.fell_back = &burst;
          } else if (!options.principal) {
            h.no_fallback = tryem ? fallbacks_spent() : bursts_spent();
          }
          ai_reml(mx.aireml_its, ncall, xstart, h);
          if (mx.converged || icycle < mx.ncycle || !burst) break;
          options.emalgorithm = true;
          options.aireml = false;
          from_best(true);
          above = es.xbest;
          em_algorithm(3, ncall, xstart, 0.01);
          ++bursts;
          // a burst that ended at an invalid point leaves the last change
          // of the rounds before it: its gain in the best log L tells
          if (mx.cchanges(3, 1) < 0.01 || es.xbest - above < kEmLegGain) tryem = false;
          if (mx.converged) break;
        }
        if (mx.converged) break;
      }
      break;
    }
    default:
      break;
  }

  // write: the final point, which is the best one, its AI matrix; a
  // covariance that matrix shows without information is held at zero
  // there (the searches without an AI matrix of their own see it here
  // only), and the matrix formed anew at the held point
  loglike(es.parvec, nparm, fvalue, xlike, LoglikeMode::Derivatives);
  at_reported_point(xlike);
  const bool ai_final = options.aireml && std::abs(xlike - es.xbest) < 0.001;
  if (ai_final || holds_beside_search(xlike)) point_aimatrix(xlike, ai_final, "at the end of the search");
  final_solerrs(xlike);
  return true;
}


}  // namespace zl
