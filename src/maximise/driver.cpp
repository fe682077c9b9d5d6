#include "maximise/driver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/covpoint.h"
#include "covariance/randomholds.h"
#include "covariance/residualvars.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "covariance/cholesky.h"
#include "covariance/jacobian.h"
#include "dense/xjroutines.h"
#include "em/emalgorithm.h"
#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "likelihood/derivatives.h"
#include "likelihood/iterates.h"
#include "likelihood/likelihood.h"
#include "maximise/aiholds.h"
#include "maximise/aimatrix.h"
#include "maximise/averinfo.h"
#include "maximise/edgestep.h"
#include "maximise/pointunits.h"
#include "maximise/powell.h"
#include "maximise/searchprobe.h"
#include "maximise/simplex.h"
#include "mmm/rrchain.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/times.h"

namespace zl {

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
  if (!estimates.has_best || std::abs(xlike - estimates.xbest) >= 0.001 || average_info_refusal() != AiRefusal::None)
    return false;
  for (int k = 1; k <= numbers.krand; ++k)
    if (random_holdable(k)) return true;
  return false;
}

namespace {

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

}  // namespace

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

namespace {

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

constexpr double kEmLegGain = 0.01;     // an EM leg that gains less gives way to Powell's search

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

// ---- the legs ----
//
// A leg is one search from the best point: AI-REML, EM rounds, PX-EM
// rounds, Powell's search or the simplex.  run_leg alone runs one: it sets
// the options the leg's kind needs from a clean state, places the best
// point for it (place_best_point), runs it within its limit and returns an
// outcome record; the schedules read only those records and the budget,
// never what a leg leaves in the records of its own loop.

enum class LegKind { AiReml, EmRounds, PxemRounds, Powell, Simplex };

// Where a leg starts.  "The best point" is estimates.parbest with its log
// L estimates.xbest, as take_as_best wrote it to "BestPoint", together
// with the forms it is placed in for a leg: the units of its rows
// (estimates.unitsc), its pivot orders (estimates.index), its log
// diagonals (estimates.logdiagonals, parlogs) and its residual inverses.
// Only the driver places them for a leg; a leg reports a better point only
// through take_as_best.  The steps below are the schedules' own: the
// forms of a point gone on from decide the path of the leg after it, so
// each schedule keeps those it has always taken.
struct Placement {
  bool read_best = false;   // the point of "BestPoint" (xstart its log L) into estimates.covvec
  bool row_units = false;   // the units of its rows judged on that point (set_row_units)
  bool logs_below = false;  // rows fallen far below the start's units on log diagonals (logs_below_start)
  bool rebuild = false;     // estimates.parvec built anew from the point's matrices (covs2parvec)
  bool pivots_anew = true;  // with rebuild: pivot orders and log diagonals chosen anew
  bool as_start = false;    // with rebuild: the matrices are the start, taken as set-up took it (rebuild_start_parvec)
  bool off_bound = false;   // moved off the bound of repeated records to the margin of a clear maximum
  bool residual = false;    // its residual inverses formed (rinverse)
};

// estimates.parvec as it stands: the start get_estimates evaluated (the
// first leg of a run), or the best point in the parameters of the leg
// before it, where that leg ended there (AI-REML, the simplex)
constexpr Placement kAsItStands{};
// kBestPoint: estimates.parvec anew from the point of "BestPoint"
// (xstart its log L), its parameters chosen anew there as at any restart
// of the estimation: a pivot below the floor is raised, which takes a
// maximum at a singular matrix off that edge (as the point kept at the
// edge, AI-REML could not locate a better point 0.018 below it).  The
// floor and the steps are judged on the units of that point's rows: on
// those of a start far off (a slope variance started at 5e7) a pivot of
// 67 was raised to 335,544 at every restart, and the run ended "stalled"
// 17 below the maximum.
constexpr Placement kBestPoint{.read_best = true, .row_units = true, .rebuild = true};
// AI-REML after a leg of its fall-back: off the bound of repeated
// records, where Powell's search leaves the gradient short of digits
constexpr Placement kBestForAiReml{
    .read_best = true, .row_units = true, .rebuild = true, .off_bound = true, .residual = true};
// EM rounds as a leg of AI-REML's fall-back
constexpr Placement kBestForEm{.read_best = true, .row_units = true, .rebuild = true, .residual = true};
// the best point on the units the run has: the PX-EM rounds of a later
// cycle, AI-REML after the Powell check of a penalised run
constexpr Placement kBestOnRunUnits{.read_best = true, .rebuild = true, .residual = true};
// the start rebuilt, its parameters chosen anew: the first PX-EM cycle.
// Taken by the rules of starting values, as set-up took it, not as a
// point of the search, whose small pivots are raised: the rounds go on
// from the start evaluated (a pivot --norgmod keeps, kept)
constexpr Placement kStartAnew{.rebuild = true, .as_start = true, .residual = true};
// AI-REML after EM rounds (--emai, --pxai): rows far below the start's
// units on logs, the pivot orders of the rounds kept
constexpr Placement kBestAfterRounds{
    .read_best = true, .row_units = true, .logs_below = true, .rebuild = true, .pivots_anew = false};
// AI-REML after rounds that came near the maximum (rounds_came_near):
// the point's own units judge its log diagonals
constexpr Placement kBestAfterNearRounds{
    .read_best = true, .row_units = true, .rebuild = true, .pivots_anew = false};
// a burst of EM rounds between AI-REML phases
constexpr Placement kBestForBurst{.read_best = true, .row_units = true, .logs_below = true, .rebuild = true};

// How a derivative-free search's start is made fit for its steps.
enum class SearchFit {
  None,        // as placed
  OffBarrier,  // moved off the bound of repeated records past the search's barrier (search_start)
  Evaluated,   // derivative_free_start: off that bound and evaluated, its uninformed covariances held
};

// One leg as a schedule asks for it.
struct LegPlan {
  LegKind kind = LegKind::AiReml;
  Placement place;
  int limit = 0;         // iterates (rounds) at most; Powell's search below 1: its default count
  bool goes_on = false;  // the run goes on from its best point from this leg on (options.continew)
  AiremlHooks hooks;     // AI-REML
  double em_factor = 0.0;  // EM, PX-EM: the gain below which warm-up rounds stop
  bool em_as_leg = false;  // EM: a leg of AI-REML's fall-back, whose rounds end no run
  SearchFit fit = SearchFit::None;  // Powell, simplex
  bool powell_as_leg = false;  // Powell: a leg that an edge of the parameter space ends, not the run
  std::function<void(PowellControl&)> tune;  // Powell: settings other than powell_control's; may be empty
  double simplex_step = 0.0, simplex_conv = 0.0;  // simplex
};

// How a leg ended.
enum class LegEnd {
  Converged,    // the leg met its criterion (maximise.converged)
  Unconverged,  // it ran its limit, stalled or ended short
  OverCeiling,  // not run: the search had spent the evaluations its budget allows
};

// What a leg reports to the schedule.
struct LegOutcome {
  LegEnd end = LegEnd::Unconverged;
  double gain = 0.0;       // rise of the best log L from the leg's placed start
  int evaluations = 0;     // likelihoods.ncall spent, its placement's included
  int iterates = 0;        // iterates or rounds spent (the simplex counts none of its own here)
  bool fell_back = false;  // AI-REML announced the fall-back its hooks name
  double fmin = 0.0;       // Powell, simplex: -2 log L where the search ended
  double last_change = 0.0;  // the change in log L of the last iterate or round
  double change_before = 0.0;  // that of the iterate or round before it
  double last_norm = 0.0;    // the gradient norm of the last AI-REML iterate
  double last_promise = 0.0;  // the Newton decrement (expected increase) of the last AI-REML iterate
  bool converged() const { return end == LegEnd::Converged; }
};

// The state of one search: its start, its budget and what the legs so
// far have set for the next.
struct SearchRun {
  explicit SearchRun(SearchStart& s) : start(s) {}
  SearchStart& start;
  SearchBudget budget;
  int iterates = 0;         // AI-REML iterates and EM rounds numbered so far
  bool goes_on = false;     // options.continew: the run's -c, or a leg went on from its best point
  bool pxem_asked = false;  // options.pxem as the run was given it
};

// place_best_point: the start of a leg as the placement p says (the
// steps in the order of Placement); xstart becomes the log L of the point
// of "BestPoint" where it is read.  A search that has no best point yet
// reads no file, which would hold another analysis's point: the leg
// starts from the matrices the search started from.  Stops the run where
// reading the file or rebuilding the parameters does.
void place_best_point(const Placement& p, double& xstart) {
  auto& es = estimates;
  if (p.read_best && best_point_on_file()) {
    readbestpoint(io::kBestIn, es.covvec, xstart, false);
    close_input(io::kBestIn);
  }
  if (p.row_units) set_row_units();
  if (p.logs_below) logs_below_start();
  if (p.rebuild && p.as_start) {
    rebuild_start_parvec();
  } else if (p.rebuild) {
    covs2parvec(false, p.pivots_anew);
  }
  // Powell's search ends at the barrier of a bound of repeated
  // records, where the gradient has lost digits and AI-REML's steps
  // from it may lead nowhere (by kernel): AI-REML starts from a point
  // moved off that bound to the margin of a clear maximum on it
  if (p.off_bound && edge_restore(es.parvec, parameter_units(es.nparm), kEdgeNear, kEdgeNear) && options.verbose)
    io::screen(fmt::free(" Point moved off the bound of RPTCOV " + fmt::trimmed(residualvars.repeat_resids) +
                         " to a margin of", edge_margin(es.parvec)));
  if (p.residual) rinverse(decode_point(es.parvec, PointScope::Residual), 1);
}

// set_leg_options: the options a leg of kind k runs under, each set anew
// (none is left from the leg before): AI-REML's derivatives on log
// diagonals, the EM rounds' solutions, PX-EM's expansion where the run
// asked it, options.continew from the first leg that goes on from the best
// point.  EM rounds and Powell's search step the plain parameters: the
// log diagonals of the leg before are cleared.
void set_leg_options(LegKind k, SearchRun& r, bool goes_on) {
  auto& es = estimates;
  options.aireml = k == LegKind::AiReml;
  options.emalgorithm = k == LegKind::EmRounds || k == LegKind::PxemRounds;
  options.pxem = k == LegKind::PxemRounds && r.pxem_asked;
  if (goes_on) r.goes_on = true;
  options.continew = r.goes_on;
  const bool plain = k == LegKind::EmRounds || k == LegKind::PxemRounds || k == LegKind::Powell;
  if (plain && es.parlogs.allocated()) es.parlogs.fill(0);
  maximise.converged = false;
}

// say_ceiling: the lines of a search that reached the ceiling of its
// evaluations (screen and "Iterates"), once.
void say_ceiling(SearchBudget& b) {
  if (b.ceiling_said) return;
  b.ceiling_said = true;
  const std::string l = "*** the search has made " + std::to_string(b.spent()) +
                        " evaluations, the most this run allows (" + std::to_string(b.ceiling) +
                        "): it ends there - not converged !";
  io::screen(l);
  io::open_unit(io::kIterates, filenames.iterfile, io::Mode::Append);
  io::write_line(io::kIterates, l);
  io::close_unit(io::kIterates);
}

// run_powell_leg: Powell's search from estimates.parvec with the settings
// of p; iterates its count.  As a leg (p.powell_as_leg) a triple at the
// edge of the parameter space, or a start that is invalid there, ends only
// the leg (every better point it met is in "BestPoint", where AI-REML goes
// on) and the leg never converges; elsewhere a status other than Ok stops
// the run.  Returns -2 log L of the point it ends at.
double run_powell_leg(const LegPlan& p, int& iterates) {
  auto& es = estimates;
  PowellControl c = powell_control();
  if (p.tune) p.tune(c);
  // a leg's criterion met is no verdict of the run: AI-REML follows
  if (p.powell_as_leg) c.met_verdict = "in a leg of AI-REML's fall-back, which goes on from the best point";
  int iconv = 0;
  double fmin = 0.0;
  // what the run holds takes no direction: estimates.notfixed alone leaves
  // a variance of a DIA matrix that FIXVAR holds free (the simplex's
  // polytope and AI-REML's step hold it)
  Arr1<int> free("free", 1, std::max(es.nparm, 1), 0);
  for (int i = 1; i <= es.nparm; ++i) free(i) = !parameter_held(i);
  const PowellStatus st = powell(search_loglike(), c, free, fmin, es.parvec, es.nparm, p.limit, iconv, &iterates);
  if (p.powell_as_leg) {
    if (st == PowellStatus::BadTriple) {
      write_errlines(1, 5, false);
      io::screen(" ... Powell's search ends there: AI-REML goes on from the best point it found");
    } else if (st == PowellStatus::InvalidStart) {
      io::screen(" ... Powell's search: its start is invalid - AI-REML goes on from the best point");
    } else if (st != PowellStatus::Ok) {
      powell_stop(st, es.nparm, c.escale);
    }
    maximise.converged = false;
    return fmin;
  }
  if (st != PowellStatus::Ok) powell_stop(st, es.nparm, c.escale);
  maximise.converged = iconv == 1;
  return fmin;
}

// run_leg: the leg p of the search r: within the budget, its options set,
// the best point placed, the start made fit, the leg run within its limit.
// Returns its outcome; a leg the ceiling refuses runs nothing.
LegOutcome run_leg(SearchRun& r, const LegPlan& p) {
  // check: the budget
  auto& es = estimates;
  auto& mx = maximise;
  LegOutcome o;
  if (r.budget.exhausted()) {
    say_ceiling(r.budget);
    mx.converged = false;
    o.end = LegEnd::OverCeiling;
    return o;
  }

  // set up: the options, the point, the start
  const int evaluations = likelihoods.ncall;
  const int iterates = r.iterates;
  set_leg_options(p.kind, r, p.goes_on);
  place_best_point(p.place, r.start.xstart);
  if (p.fit == SearchFit::Evaluated) {
    derivative_free_start(r.start.xstart);
  } else if (p.fit == SearchFit::OffBarrier && search_start(es.parvec) && options.verbose) {
    io::screen(fmt::free(" Start moved off the bound of RPTCOV " + fmt::trimmed(residualvars.repeat_resids) +
                         " to a margin of", edge_margin(es.parvec)));
  }
  // the best log L before the leg; none at all lies below any (a first
  // best point is a gain however low its log L)
  const double xbest = es.has_best ? es.xbest : -std::numeric_limits<double>::infinity();

  // compute: the leg
  switch (p.kind) {
    case LegKind::AiReml: {
      AiremlHooks h = p.hooks;
      h.fell_back = &o.fell_back;
      ai_reml(p.limit, r.iterates, r.start.xstart, h);
      break;
    }
    case LegKind::EmRounds:
    case LegKind::PxemRounds: {
      const int search = mx.search_type;
      if (p.em_as_leg) mx.search_type = 6;  // rounds between AI-REML phases: their lines say so
      em_algorithm(p.limit, r.iterates, r.start.xstart, p.em_factor);
      mx.search_type = search;
      if (p.em_as_leg) mx.converged = false;
      break;
    }
    case LegKind::Powell: {
      int rounds = 0;
      r.start.fvalue = run_powell_leg(p, rounds);
      o.fmin = r.start.fvalue;
      o.iterates = rounds;
      break;
    }
    case LegKind::Simplex:
      mx.simplx_its = p.limit;
      mx.simplx_step = p.simplex_step;
      mx.simplx_conv = p.simplex_conv;
      simplex(r.start.fvalue, es.parvec, es.nparm);
      o.fmin = r.start.fvalue;
      break;
  }

  // write: the outcome
  o.end = mx.converged ? LegEnd::Converged : LegEnd::Unconverged;
  o.gain = es.has_best ? es.xbest - xbest : 0.0;
  o.evaluations = likelihoods.ncall - evaluations;
  if (p.kind != LegKind::Powell) o.iterates = r.iterates - iterates;
  o.last_change = mx.cchanges(3, 1);
  o.change_before = mx.cchanges(2, 1);
  o.last_norm = mx.cchanges(3, 3);
  o.last_promise = mx.cchanges(3, 4);
  return o;
}

// ---- the schedules ----

// say_search_line: line l on the screen and in "Iterates".
void say_search_line(const std::string& l) {
  io::screen(l);
  io::open_unit(io::kIterates, filenames.iterfile, io::Mode::Append);
  io::write_line(io::kIterates, l);
  io::close_unit(io::kIterates);
}

constexpr double kUnitRestartGain = 1e-4;  // a restart on the point's units gaining no more than this in log L is the last

// leg_criterion: the criterion of the derivative-free leg p on -2 log L:
// Powell's change in the function value (as p tunes it), the square root
// of the simplex's variance of the vertex values.
double leg_criterion(const LegPlan& p) {
  if (p.kind == LegKind::Simplex) return std::sqrt(p.simplex_conv);
  PowellControl c = powell_control();
  if (p.tune) p.tune(c);
  return c.flevel;
}

// search_on_point_units: where the derivative-free search p just ended
// converged (o) on units above those of its best point
// (units_above_best_point), with a matrix held at an edge of those units
// (held_by_search_units) or where the probe of its end on the
// point's units gains its criterion (gains_on_point_units), it starts anew
// from there on those units, said on the screen and in "Iterates", at
// most the budget's max_unit_restarts times and only while the restart
// before gained.  Each restart lowers a variance at most to the floor of
// the unit it started on (about 1e-8 of its square): from a residual
// variance at 1e200 that takes some 25 restarts, and a search that ends so
// is no maximum: "not converged", saying why (a continuation goes on from
// there on the point's units).
void search_on_point_units(SearchRun& r, LegPlan p, LegOutcome o) {
  p.place = kBestPoint;
  p.fit = SearchFit::Evaluated;
  // a restart on the point's units is worth its cost only where more is
  // to gain than a restart that ends the restarts gains (kUnitRestartGain)
  const double crit = std::max(leg_criterion(p), 2.0 * kUnitRestartGain);
  auto& b = r.budget;
  // (the edges of the search's units are judged before the probe takes
  // those of the point)
  while (o.converged() && units_above_best_point() && (held_by_search_units() || gains_on_point_units(crit))) {
    // a restart that gained nothing would start where this one did
    if (b.unit_restarts >= b.max_unit_restarts || (b.unit_restarts > 0 && o.gain <= kUnitRestartGain)) {
      maximise.converged = false;
      say_search_line(
          "*** the search ended where the units of its start held it, short of a maximum on the units of its best"
          " point - not converged !");
      return;
    }
    say_search_line(
        "*** the search's end is no maximum on the units of its best point: it starts anew from there on the units of"
        " its matrices");
    o = run_leg(r, p);
    ++b.unit_restarts;
  }
}

// em_leg: plain EM rounds from the best point as a leg of AI-REML's
// fall-back (at most rounds), ended as the rounds between AI-REML phases
// end: no end of the run.
LegPlan em_leg(int rounds) {
  LegPlan p;
  p.kind = LegKind::EmRounds;
  p.place = kBestForEm;
  p.limit = rounds;
  p.em_as_leg = true;
  return p;
}

// powell_leg: Powell's search as a leg of AI-REML's fall-back, from the
// best point where AI-REML left it (in AI-REML's parameters): at most
// mxround iterates.  A point nearer the bound of repeated records than
// the search's barrier (a best point of EM rounds, which know no barrier)
// is first moved off it, as the start of a search of its own is: the
// search refuses every point within the barrier, its start included.  A
// triple at the edge of the parameter space, or a start that is invalid
// there, ends only this leg (run_powell_leg).
LegPlan powell_leg(int mxround) {
  LegPlan p;
  p.kind = LegKind::Powell;
  p.place = kAsItStands;
  p.limit = mxround;
  p.goes_on = true;
  p.fit = SearchFit::OffBarrier;
  p.powell_as_leg = true;
  return p;
}

// aireml_alone: AI-REML (search type 1) from the evaluated start with its
// fall-back: a run that stalls, crawls or finds no better point with
// iterates left goes on with a leg (EM rounds while the model has them
// and they gain, else Powell's search), then AI-REML again from the best
// point; at most the budget's max_legs legs, none after a leg of Powell's
// search that could not move the point, and none where a leg and the
// AI-REML run after it raised the best log L by less than the criterion
// (the next leg would start where the last one did); a run that ends
// without one says why.  A count of iterates asked for (its_given) is
// that of the whole run, AI-REML iterates, EM rounds and Powell iterates
// together; else each AI-REML run has maximise.aireml_its.
void aireml_alone(SearchRun& r) {
  auto& mx = maximise;
  auto& b = r.budget;
  const bool its_given = r.start.its_given;
  bool em = em_leg_refusal().empty();
  int used = 0;
  double above = -std::numeric_limits<double>::infinity();  // the best log L before the last leg
  std::string spent;  // why no further leg (empty: one may follow)
  for (bool first = true;; first = false) {
    LegPlan ai;
    ai.place = first ? kAsItStands : kBestForAiReml;
    ai.limit = its_given ? mx.aireml_its - used : mx.aireml_its;
    AiremlHooks& h = ai.hooks = aireml_hooks();
    h.advice = stall_advice();
    h.fallback_early_only = true;
    h.fallback_needs_room = its_given;
    h.probe_extends = !its_given;
    if (spent.empty()) {
      h.fallback = em ? fmt::free(kEmLegRounds).substr(1) + " EM rounds from the best point, then AI-REML again"
                      : "a few iterates of Powell's search from the best point, then AI-REML again";
      h.fallback_above = above;
      h.crawl_stalls = true;
    } else {
      h.no_fallback = spent;
    }
    LegOutcome o = run_leg(r, ai);
    used += o.iterates;
    if (o.converged() || !o.fell_back) return;

    // the leg, within the iterates left
    above = estimates.has_best ? estimates.xbest : -std::numeric_limits<double>::infinity();
    const int left = its_given ? mx.aireml_its - used : std::numeric_limits<int>::max();
    if (em) {
      o = run_leg(r, em_leg(std::min(kEmLegRounds, left)));
      used += o.iterates;
      // (where the next leg is Powell's search, the bound on the gain of
      // this leg and the AI-REML run after it holds all the same: a leg
      // of EM rounds that ended at once at an invalid point, and AI-REML
      // after it, gained nothing, and the Powell leg that followed could
      // not move the point either, 154 evaluations where the run had
      // taken 36)
      em = o.gain >= kEmLegGain;
    } else {
      o = run_leg(r, powell_leg(std::min(powell_leg_iterates(b), left)));
      used += o.iterates;
      // AI-REML after it would start where the last run ended
      if (o.gain < mx.aiconv_like)
        spent = "    ... no further fall-back: its last leg, Powell's search, could not move the point";
    }
    if (++b.legs >= b.max_legs && spent.empty()) spent = fallbacks_spent();
  }
}

// rounds_came_near: EM or PX-EM rounds (o) whose last round gained less
// than kRoundsNear of what they gained in all and less than kRoundsFast of
// the round before it.  Such rounds converge fast, and what is left to
// gain at their rate is a sliver of the climb: their point lies on the
// scale of the estimates, where its own units judge its log diagonals as
// at a start near them.  Judged on the start's units instead
// (logs_below_start), PX-EM rounds that had come that near cost AI-REML
// after them 13 to 15 evaluations where plain diagonals took 9 or 10 (the
// social model of section 9.11 from 30 and 100 times its starts,
// bench/ordinary's 9,000 animals from 30 times theirs).  Both bounds: a
// first round from a start far off (a residual class at 1e52) gains so
// much that every later one is a sliver of it, while the rounds after it
// still gain a third of the one before.
constexpr double kRoundsNear = 1.0 / 64.0;
constexpr double kRoundsFast = 1.0 / 8.0;

bool rounds_came_near(const LegOutcome& o) {
  return o.gain > 0.0 && o.last_change >= 0.0 && o.last_change < kRoundsNear * o.gain &&
         o.last_change < kRoundsFast * o.change_before;
}

// em_then_aireml: EM or PX-EM rounds, then AI-REML (search type 6), in
// maximise.ncycle cycles: each cycle's rounds from the best point (the
// first from the start), AI-REML from the best point after them (its log
// diagonals judged on the start's units, or on the point's where the
// rounds came near the maximum); an unconverged AI-REML run of the last cycle goes on with a burst of 3 EM
// rounds and AI-REML again, bounded as the fall-back of AI-REML alone (at
// most the budget's max_legs bursts, the last AI-REML run above the best
// log L before the last burst) and ended by a burst that gains less than
// kEmLegGain, or whose last round does.
void em_then_aireml(SearchRun& r) {
  auto& mx = maximise;
  auto& b = r.budget;
  const LegKind rounds = r.pxem_asked ? LegKind::PxemRounds : LegKind::EmRounds;
  bool tryem = true;
  double above = -std::numeric_limits<double>::infinity();  // the best log L before the last burst
  for (int icycle = 1; icycle <= std::max(mx.ncycle, 1); ++icycle) {
    LegPlan cycle;
    cycle.kind = rounds;
    cycle.place = icycle == 1 ? kStartAnew : kBestOnRunUnits;
    cycle.limit = mx.pxem_its;
    cycle.em_factor = icycle == 1 ? 2.0 : 0.0;
    LegOutcome o = run_leg(r, cycle);
    if (o.converged()) return;
    // AI-REML phases, with bursts of plain EM between them in the last cycle
    for (;;) {
      LegPlan ai;
      ai.place = rounds_came_near(o) ? kBestAfterNearRounds : kBestAfterRounds;
      ai.limit = mx.aireml_its;
      ai.goes_on = true;
      AiremlHooks& h = ai.hooks = aireml_hooks();
      h.probe_extends = !r.start.its_given;
      if (icycle < mx.ncycle) {
        h.fallback = fmt::free("the PX-EM rounds of cycle", icycle + 1).substr(1);
      } else if (!options.principal && tryem && b.legs_left()) {
        h.fallback = "3 EM rounds, then AI-REML again";
        h.fallback_above = above;
      } else if (!options.principal) {
        h.no_fallback = tryem ? fallbacks_spent() : bursts_spent();
      }
      o = run_leg(r, ai);
      if (o.converged()) return;
      if (icycle < mx.ncycle || !o.fell_back) break;
      LegPlan burst;
      burst.kind = LegKind::EmRounds;
      burst.place = kBestForBurst;
      burst.limit = 3;
      burst.em_factor = 0.01;
      above = estimates.has_best ? estimates.xbest : -std::numeric_limits<double>::infinity();
      o = run_leg(r, burst);
      ++b.legs;
      // a burst that ended at an invalid point leaves the last change
      // of the rounds before it: its gain in the best log L tells
      if (o.last_change < 0.01 || o.gain < kEmLegGain) tryem = false;
      if (o.converged()) return;
      if (o.end == LegEnd::OverCeiling) return;
    }
  }
}

// penalised_mix: a penalised search (type 8: AI-REML, Powell's check of
// its maximum, AI-REML again where the check moved the point; type 9:
// Powell's search with the user's count and scale).  The check of an
// AI-REML run that did not converge is no convergence of the run, whatever
// its own criterion says: two iterates of Powell's that gain nothing at a
// point where AI-REML ran out of iterates once ended such a run with
// "CONVERGENCE", 2,480 below the maximum.
void penalised_mix(SearchRun& r) {
  auto& mx = maximise;
  const int nparm = estimates.nparm;
  const bool type8 = mx.search_type == 8;
  bool ai_converged = false;
  if (type8) {
    LegPlan ai;
    ai.place = kAsItStands;
    mx.aireml_its = std::max(2 * nparm, 20);
    ai.limit = mx.aireml_its;
    ai.hooks = aireml_hooks();
    const LegOutcome o = run_leg(r, ai);
    ai_converged = o.converged();
    if (penalties.ptune == 0.0) return;
    if (!penalties.force_check && (std::abs(o.last_promise) < 0.01 || o.last_norm < mx.aiconv_norm)) return;
  }
  // Powell checks that AI-REML found the maximum with two iterates of
  // its own scale, or (--powell) searches with the user's count and
  // scale; both with the tighter criteria of a penalised search
  LegPlan p;
  p.kind = LegKind::Powell;
  p.place = kAsItStands;
  p.goes_on = true;
  p.fit = type8 ? SearchFit::None : SearchFit::Evaluated;
  p.limit = type8 ? 2 : mx.powell_its;
  p.tune = [type8, ai_converged](PowellControl& c) {
    c.xconv = 0.5;
    c.flevel = 2e-5;
    // the two iterates after AI-REML check its maximum: no iterate
    // would be left to confirm a criterion met by a restart
    if (type8) {
      c.escale = 0.12;
      c.confirm = false;
      if (!ai_converged) c.met_verdict = "in the check of AI-REML's end, which did not converge - not converged !";
    }
  };
  const LegOutcome o = run_leg(r, p);
  if (type8 && !ai_converged) maximise.converged = false;
  // Powell's search of its own judges its floors on the units of its
  // start as type 3 does (the Powell check of type 8 runs two iterates)
  if (!type8) search_on_point_units(r, p, o);
  if (type8 && std::abs(o.gain) >= mx.aiconv_like) {
    LegPlan ai;
    ai.place = kBestOnRunUnits;
    mx.aireml_its = std::max(5 * nparm, 20);
    ai.limit = mx.aireml_its;
    ai.hooks = aireml_hooks();
    run_leg(r, ai);
  }
}

// derivative_free: the simplex (type 2) or Powell's search (type 3) from
// the evaluated start, restarted on the units of its best point.
void derivative_free(SearchRun& r) {
  auto& mx = maximise;
  LegPlan p;
  p.place = kAsItStands;
  p.fit = SearchFit::Evaluated;
  if (mx.search_type == 2) {
    if (mx.simplx_its == 0) mx.simplx_its = kSimplexIterates;
    p.kind = LegKind::Simplex;
    p.limit = mx.simplx_its;
    p.simplex_step = mx.simplx_step;
    p.simplex_conv = mx.simplx_conv;
  } else {
    p.kind = LegKind::Powell;
    p.limit = mx.powell_its;
  }
  const LegOutcome o = run_leg(r, p);
  search_on_point_units(r, p, o);
}

// simplex_series: the penalised simplex (type 10): run 1 at step 0.2,
// then runs at step 0.1 while the last one gained.
void simplex_series(SearchRun& r) {
  LegPlan p;
  p.kind = LegKind::Simplex;
  p.place = kAsItStands;
  p.fit = SearchFit::Evaluated;
  p.simplex_conv = 1e-7;
  double prev = r.start.fvalue;
  LegOutcome o;
  for (int run = 1; run <= 4; ++run) {
    if (run >= 3 && prev - r.start.fvalue < 1e-5) break;
    p.simplex_step = run == 1 ? 0.2 : 0.1;
    p.limit = run == 1 ? 100 : 50;
    prev = r.start.fvalue;
    o = run_leg(r, p);
    if (o.end == LegEnd::OverCeiling) return;
    p.fit = SearchFit::None;
  }
  // the series judges its floors on the units of its start as type 2 does
  search_on_point_units(r, p, o);
}

}  // namespace

void run_search(SearchStart& s) {
  // set up: the budget and the options the run was given
  SearchRun r(s);
  r.budget.evaluations_before = likelihoods.ncall;
  r.budget.ceiling = evaluation_ceiling(search_counts());
  r.goes_on = options.continew;
  r.pxem_asked = options.pxem;

  // compute: the schedule of the search type
  switch (maximise.search_type) {
    case 1:
      aireml_alone(r);
      break;
    case 2:
    case 3:
      derivative_free(r);
      break;
    case 5: {  // EM or PX-EM
      LegPlan p;
      p.kind = r.pxem_asked ? LegKind::PxemRounds : LegKind::EmRounds;
      p.place = kAsItStands;
      p.limit = maximise.pxem_its;
      run_leg(r, p);
      break;
    }
    case 6:
      em_then_aireml(r);
      break;
    case 8:
    case 9:
      penalised_mix(r);
      break;
    case 10:
      simplex_series(r);
      break;
    default:
      break;
  }
}

}  // namespace zl
