// AI-REML iteration loop.
#include "maximise/aireml.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/jacobian.h"
#include "covariance/repeatbound.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/endprobe.h"
#include "likelihood/parchanges.h"
#include "likelihood/searchscale.h"
#include "likelihood/turnprobe.h"
#include "maximise/aimatrix.h"
#include "maximise/edgestep.h"
#include "maximise/linesearch.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/times.h"

namespace zl {

namespace {

constexpr int kEqualSearches = 10;  // repeated line searches on an equal log L
// Iterates a run on the program's own count has left at least after a
// probe of its claimed end found a better point: AI-REML from a point off
// the maximum converges again in two or three.
constexpr int kProbeIterates = 3;
// A step the line search cut to this share or less, with a small gain
// while the step promised more, has stalled: the first cut of the line
// search is bounded below by this share of the step, so a cut to exactly
// it is one that the interpolation wanted smaller (the factor of the
// warning of fake convergence as well).
constexpr double kStallAlpha = 0.1;
// The share of its size below which log L does not tell two points apart:
// the rounding of the sums and log determinants it is formed of, which
// varies with the BLAS kernel in the last digits.
constexpr double kLogLResolution = 1e-11;

void iterates_lines(std::initializer_list<std::string> lines) {
  io::open_unit(io::kIterates, filenames.iterfile, io::Mode::Append);
  for (const auto& l : lines) io::write_line(io::kIterates, l);
  io::close_unit(io::kIterates);
}

// The norm of the gradient of log L at the point, each parameter taken on
// the units of its rows (parameter_units), as the step is, so that a
// trait in other units gives the same figure.  The units are those of
// the point the run started or went on from (set_row_units), and a
// continuation takes the pivot orders and log diagonals that "BestPoint"
// records (covs2parvec), so that it has the parameters of the run it
// continues.  A parameter that is not estimated keeps its gradient out
// of it: at the restricted maximum that gradient need not vanish.
double gradient_norm(int nparm) {
  const Arr1<int> held = held_parameters(nparm);
  const std::vector<double> unit = parameter_units(nparm);
  double g2 = 0.0;
  for (int i = 1; i <= nparm; ++i)
    if (!held(i)) {
      const double g = derivs.der1(i) * unit[static_cast<std::size_t>(i)];
      g2 += g * g;
    }
  return std::sqrt(g2);
}

// A small gradient ends a run only where the step taken from it also
// promised a gain (left, below) of at least 0 and less than the log L
// criterion: the norm depends on the units of the parameters, the promised
// gain does not, so a tight criterion asked for log L is not cut short by
// a loose gradient limit, and a trait in other units stops where the run
// on unit scale does.  With the default criteria on unit-scale data a
// gradient below the limit promises far less than that criterion.
bool small_gradient(double norm, double left) {
  return norm < maximise.aiconv_norm && left >= 0.0 && left < maximise.aiconv_like;
}

// The gain in log L that the Newton step of the iterate promised: half
// the squared Newton decrement g'A^-1 g (A the AI matrix as modified), on
// a quadratic model of log L.
double newton_decrement(double slope) { return -0.5 * slope; }

}  // namespace

namespace aireml_detail {

// An iterate that gained less than the criterion is converged only where
// its step was taken in full, or where what is left to gain at its point
// (left: the gain the quadratic model promised from the point) is below
// the criterion, or below what log L resolves (a criterion tighter than
// log L's digits, as 1e-12 at a log L of some hundreds: the line search
// then cuts the step because rounding, not the curvature, decides which
// trial is higher, and the point is the top as far as log L can tell).  A
// step that was cut gains little because it was short, while the point is
// no maximum as far as the step can tell: cut by the line search to a
// tenth or less (alpha), the interpolation wanted less still and the model
// is far off log L there, and the run has stalled; cut less, or shortened
// by the bound (share: the part of the step under the bound that was
// kept), the next iterate takes the step anew from the better point.  A
// promise below 0 is no promise: the model is wrong at the point, and the
// run goes on.  Nor is a full step of an AI matrix so ill-conditioned that
// the Newton step shifted it by more than kDubiousShift (dubious): the
// shift shrinks the step to a sliver of the gradient's, which gains little
// wherever it stands.  A start far off (a residual class started at 1e10)
// gives its rows units that make the matrix so, and such a run reported
// "converged" at a point whose gradient still promised 1,500 times the
// criterion.  Its promise is no more than the step: where the step of a
// dubious matrix changed log L by no more than log L resolves, the shift
// has eaten the step and its promise with it (a shift of 8e16, a change of
// one rounding unit, "converged" where EM rounds still gained 3 each).
// Nor is a full step that gained less than kFarOffGain of a promise at or
// above the criterion: the model was far off log L along it (a shift of
// 1,300, a gain of 1.2e-5 where the step promised 0.12, "converged" 3,100
// below the maximum); the run goes on, and creeps if it keeps doing so.
// Near a maximum on the boundary full steps gain a twentieth to a quarter
// of their promise (0.00024 of 0.0038, 0.00027 of 0.0012), and the run
// ends there within the criterion of the top.
SmallGain small_gain(double change, double alpha, double share, double left, double xlike, bool dubious) {
  const double crit = maximise.aiconv_like;
  if (!(change < crit) || !(left >= 0.0)) return SmallGain::GoOn;
  const double rounding = kLogLResolution * std::max(1.0, std::fabs(xlike));
  if (dubious && std::fabs(change) <= rounding) return SmallGain::GoOn;
  const double resolved = std::max(crit, rounding);
  const bool as_modelled = !(change < kFarOffGain * left && left >= crit);
  if ((alpha >= 1.0 && share >= 1.0 && !dubious && as_modelled) || left < resolved) return SmallGain::Converged;
  return alpha <= kStallAlpha ? SmallGain::Stalled : SmallGain::GoOn;
}

// An iterate whose step the line search cut to a tenth or less is not
// yet a stall where it gained the criterion: far from the estimates a cut
// step still gains much.  But where the step gains a small share of what
// it promised iterate after iterate, the AI matrix is far from the
// curvature of log L all the way, and the run creeps (seen: steps of
// 0.6%, 0.1% and 0.02% of the Newton step, each gaining a few hundredths
// of the tens promised, through all the iterates allowed, 20 to 40 below
// the maximum; a count of iterates of 200 only made the creep longer).  A
// promise below 0 tells nothing.  Nor does a run creep whose step factor
// and gain both more than double those before them while its promise
// falls (Crawl): its steps lengthen as the AI matrix comes nearer the
// curvature, and the Newton step's promise shrinks toward what a step
// gains (seen from a start 30 times the estimates: gains of 8, 22 and 118
// at step factors of 0.0025, 0.01 and 0.034, promises of 4923, 3295 and
// 1314, and the maximum 6 iterates on, where a fall-back at the third
// cost 70 evaluations more); a creep's steps and gains go up and down
// (0.0051 and 0.0100 of the Newton step gaining 0.10 and 0.25), and its
// promise stays (from 30 times the starts of residual classes: steps of
// 0.0059, 0.0047 and 0.018 gaining 0.10, 0.06 and 0.27 of a promise of 6
// throughout; let on as speeding, the run spent its count of iterates
// 6.6 below the maximum, which the fall-back at the third reached).
bool crawling(double change, double alpha, double left, double before_change, double before_alpha,
              double before_left) {
  const bool speeding = alpha > kCrawlSpeedup * before_alpha && change > kCrawlSpeedup * before_change &&
                        left < kCrawlPromiseFall * before_left;
  return alpha <= kStallAlpha && left > 0.0 && change < kCrawlGain * left && !speeding;
}

// A step taken in full gains what its quadratic model promised where the
// AI matrix is near the curvature of log L, and the promise of the next
// step falls with what is left to gain.  Where full steps gain a small
// share of a promise that stays, iterate after iterate, the matrix is far
// from the curvature all the way (seen from a residual variance started
// at 1e200: an AI matrix shifted by 1,100, steps gaining 0.019 to 0.015 of
// a promise of 0.155 that stayed, through all the iterates allowed, 3,950
// below the maximum, where a fall-back reached 3,600 more).  A run
// converging takes full steps whose promise falls, or gains most of it.
bool creeping(double change, double alpha, double left, double before_left) {
  return alpha >= 1.0 && left > 0.0 && change < kCreepGain * left && left >= kCrawlPromiseFall * before_left;
}

// A crawl's steps and gains go up and down: an iterate speeds up only
// where it more than doubles every one of the crawl it would continue (a
// step of 0.014 gaining 0.55 after steps of 0.0091 and 0.0007 that gained
// 0.72 and 0.06 is none: judged against the one before, the run crept on
// to its count of iterates, where the fall-back from the third converged).
bool Crawl::add(double change, double alpha, double left) {
  creeps = creeping(change, alpha, left, last_left) ? creeps + 1 : 0;
  last_left = left;
  if (creeps >= kCrawlIterates) return true;
  if (!crawling(change, alpha, left, ref_change, ref_alpha, ref_left)) {
    iterates = 0;
    ref_change = change;
    ref_alpha = alpha;
    ref_left = left;
    return false;
  }
  const bool first = iterates == 0;
  largest_alpha = first ? alpha : std::max(largest_alpha, alpha);
  ref_change = first ? change : std::max(ref_change, change);
  ref_alpha = first ? alpha : std::max(ref_alpha, alpha);
  ref_left = first ? left : std::max(ref_left, left);
  return ++iterates >= kCrawlIterates;
}

}  // namespace aireml_detail

namespace {

using aireml_detail::small_gain;
using aireml_detail::SmallGain;

// What the step of an iterate promised: left, what is left to gain at the
// point as far as the model can tell, the gain of the step taken (the
// Newton step, or the step under the bound), save for a step the bound
// shortened, whose gain tells nothing of it (then the gain of the model's
// best step under the bound as linearised at the point); share, the part
// of the step under the bound that was kept.
struct Promise {
  double left = 0.0;
  double share = 1.0;
};

// What an accepted iterate claims: nothing, or convergence by the
// gradient norm or by the change in log L (change), which the probe of
// the end may yet refute (say_converged says it).
enum class Claim { None, ByNorm, ByChange };

// Convergence on the gradient norm or the gain in log L; the record of
// the last three iterates that did not lose log L.  stalled comes back
// true (not converged) where the gain is below the criterion only because
// the line search cut the step to a tenth or less (alpha: the step factor
// it left, 1 without a search).
Claim check_convergence(double xlike, double xprev, double alpha, const Promise& pr, bool& stalled) {
  auto& m = maximise;
  const auto& t = aireml_terms;
  m.converged = false;
  stalled = false;
  if (xlike < xprev) return Claim::None;
  const double change = xlike - xprev;
  const SmallGain judged = small_gain(change, alpha, pr.share, pr.left, xlike, t.tau > kDubiousShift);
  Claim claim = Claim::None;
  if (small_gradient(t.norm, pr.left)) {
    claim = Claim::ByNorm;
  } else if (judged == SmallGain::Stalled) {
    stalled = true;
  } else if (judged == SmallGain::Converged) {
    claim = Claim::ByChange;
  }
  for (int k = 1; k <= 4; ++k) {
    m.cchanges(1, k) = m.cchanges(2, k);
    m.cchanges(2, k) = m.cchanges(3, k);
  }
  m.cchanges(3, 1) = change;
  m.cchanges(3, 2) = t.pnorm;
  m.cchanges(3, 3) = t.norm;
  m.cchanges(3, 4) = t.slope;
  return claim;
}

// The lines of convergence by claim (change: the last change in log L),
// on the screen and in "Iterates"; maximise.converged set.
void say_converged(Claim claim, double change) {
  auto& m = maximise;
  const auto& t = aireml_terms;
  if (!options.terse) io::screen("*** AIREML has converged");
  if (claim == Claim::ByNorm) {
    if (options.verbose) io::screen(fmt::free("   Norm of gradient vector", t.norm, m.aiconv_norm));
    iterates_lines({"*** AIREML has converged", fmt::free("    Norm of gradient vector =", t.norm, m.aiconv_norm)});
  } else {
    if (options.verbose) io::screen(fmt::free("   Last change in log L", change, m.aiconv_like));
    if (m.fakeconv)
      iterates_lines({"*** AIREML has converged", fmt::free("    Last change in log L =", change, m.aiconv_like),
                      "Step size scale factors < 0.1 throughout - fake convergence?"});
    else
      iterates_lines({"*** AIREML has converged", fmt::free("    Last change in log L =", change, m.aiconv_like)});
  }
  m.converged = true;
}

// The share of its floor below which a factor diagonal is out of the AI
// matrix's sight: a conditional variance below 1e-4 of the raw variance.
// Above it the Newton step on the units of the rows (parameter_units, not
// below those of the floor) sees the variance; a coefficient of a random
// regression, small by nature, lies below the floor itself at many
// maxima, and would cost an evaluation at every end for nothing.
constexpr double kBlindShare = 0.1;

// The share of its row's sum of squares below which a factor diagonal's
// square puts the elements of its row and the variances of the rows
// before it into the probe of a claimed end (near_singular_factors): a
// correlation beyond 0.995.
constexpr double kNearSingularShare = 1e-2;

// probe_claimed_end: before a run says that it has converged at
// estimates.parvec (log L xlike), the parameters whose steps the AI
// matrix cannot see are stepped in their own scale (endprobe.h): a factor
// diagonal far below its floor (kBlindShare), where the gradient and the
// Newton step vanish with it (a variance started at 1e-6 of its size
// "converged" 10 below the maximum, its gradient 0.0003), the elements
// of a row at a correlation near +-1 with the rows before it
// (kNearSingularShare) and the variances of those rows, a variance up
// only, whose factor diagonal there lies in or above its floor yet is as
// blind (EM rounds from a variance started at 1e-5 of its size, then
// AI-REML, "converged" 0.73 below the maximum at a correlation of
// -0.9996, the diagonal's sampling error 10^5 times its value: the
// variance of the row before it gains; from 30 times the starts of
// residual classes the covariance did, where a variance gained too little
// for the iterates left; every element of the matrix both ways cost three
// evaluations more, of a four-trait matrix, where nothing gained), and a
// parameter
// the pivot check left out of the step (derivs.fixpar), which a value of
// exactly 0 keeps out for good at a singular AI matrix (covariances of
// repeated records that only their sums with the residual ones tell).
// Where those gain less than the criterion, the principal components of
// a reduced-rank matrix are turned (probe_turns): a stationary point of
// its factor whose components span another subspace than the maximum's
// is a saddle that the gradient and the AI matrix cannot tell from a top
// (three traits at rank 1 "converged" 1.59 below the maximum).
// Elsewhere the Newton step's promise is the gain left, and the probe
// costs nothing.  A gain of at least the criterion moves parvec and xlike
// to the better point and returns true: the run goes on from there, said
// on the screen and in "Iterates"; so does a point below the best one
// found by the criterion or more, from the best point.  turn: the point
// moved by a turn of the components, a start in another region of log L.
// Evaluations by f (a point beyond the bound of repeated records is
// invalid).
bool probe_claimed_end(double& xlike, const AiLogLike& f, bool& turn) {
  // check inputs: a point below the best one found by the criterion or
  // more is no maximum whatever its step promises (a restart whose vector,
  // rebuilt with a pivot raised to its floor, fell 61 below the point it
  // restarted from once "converged" there): the iterates go on from the
  // best point
  auto& es = estimates;
  const int nparm = es.nparm;
  turn = false;
  if (es.has_best && es.parbest.allocated() && xlike < es.xbest - maximise.aiconv_like) {
    const std::string l = fmt::free("*** AIREML: the best point found lies", es.xbest - xlike,
                                    "above this one - the iterates go on from there");
    // the point of the file, whose pivots a restart raised: the vector
    // kept of it may be in the forms of another phase of the search
    if (!best_point_anew())
      for (int p = 1; p <= nparm; ++p) es.parvec(p) = es.parbest(p);
    xlike = es.xbest;
    if (!options.terse) io::screen(l);
    iterates_lines({l});
    return true;
  }

  // set up: the parameters to step
  const SearchScales sc = search_scales(es.parvec);
  const Arr1<int> held = held_parameters(nparm);
  const std::vector<char> near = near_singular_factors(es.parvec, sc, kNearSingularShare);
  std::vector<char> moves(static_cast<std::size_t>(nparm), 0), free(static_cast<std::size_t>(nparm), 0);
  bool any = false;
  for (int p = 1; p <= nparm; ++p) {
    if (held(p)) continue;
    free[static_cast<std::size_t>(p - 1)] = 1;
    const bool left_out = derivs.fixpar.allocated() && p <= derivs.fixpar.hi() && derivs.fixpar(p) != 0;
    moves[static_cast<std::size_t>(p - 1)] =
        left_out || near[static_cast<std::size_t>(p - 1)] || at_floor(es.parvec, p, sc, kBlindShare);
    any = any || moves[static_cast<std::size_t>(p - 1)];
  }
  if (!any && turnable(free).empty()) return false;

  // compute: the steps of those parameters
  const ProbeLogL g = [&f](Arr1<double>& x) { return f(x, LoglikeMode::Plain); };
  Arr1<double> x = es.parvec;
  double xl = xlike;
  ProbeResult r;
  if (any) {
    std::vector<ProbeItem> items = probe_items(x, sc, moves, {});
    // as elements of the covariance matrix, a variance up only: the
    // matrix's other elements stay out of the probe, which would take them
    // in their own scale
    for (ProbeItem& it : items) {
      const int p = it.iparm;
      if (near[static_cast<std::size_t>(p - 1)])
        it = {p, ProbeKind::Covariance, es.iparnos(2, p) == es.iparnos(3, p) ? 1 : 0};
    }
    r = probe_end(g, items, sc, x, xl);
  }

  // compute: where they gain too little, the turns of the principal
  // components of a reduced-rank matrix, which a stationary point of its
  // factor hides from the gradient and the AI matrix alike (a saddle)
  bool turned = false;
  if (!(r.gain >= maximise.aiconv_like)) {
    x = es.parvec;
    xl = xlike;
    r = probe_turns(g, free, x, xl, maximise.aiconv_like);
    turned = true;
  }
  if (!(r.gain >= maximise.aiconv_like)) return false;

  // write
  es.parvec = x;
  xlike = xl;
  turn = turned;
  const std::string l =
      turned ? fmt::free("*** AIREML: a turn of the principal components of \"" + fmt::trimmed(model.krandom(es.iparnos(1, r.iparm))) +
                             "\" gains",
                         r.gain, "- the iterates go on from there")
             : fmt::free("*** AIREML: a step of parameter", r.iparm, "in its own scale gains", r.gain,
                         "- the iterates go on from there");
  if (!options.terse) io::screen(l);
  iterates_lines({l});
  return true;
}

// go_on_from: a check of a claimed end found the point x of log L xt
// better than the point in hand: the iterates go on from there (parvec and
// xlike move to it), said by line l on the screen and in "Iterates".
void go_on_from(const Arr1<double>& x, double xt, double& xlike, const std::string& l) {
  estimates.parvec = x;
  xlike = xt;
  if (!options.terse) io::screen(l);
  iterates_lines({l});
}

// Halvings of the held-back step (held_back_gains) before the claim stands:
// the model may overshoot a top it reaches along a direction it sees badly.
constexpr int kHeldBackTries = 3;
// The least share of its variance to which the held-back step takes a
// factor diagonal's square: a variance whose step on its own scale would
// cross 0 falls to a hundredth of itself (its diagonal to a tenth).
constexpr double kHeldBackFall = 0.01;

// held_back_value: parameter p of value x moved by the step s of the
// model, a factor diagonal (its log, or itself) on the scale of its
// square, the variance it leaves, where the model is near the curvature of
// log L (the gradient and AI pivot of a diagonal vanish with it, and the
// model on the diagonal's own scale, or its log's, takes thousands of
// units for the few the variance moves); s is the step's linear term
// there, a variance stepped across 0 falls to kHeldBackFall of itself.
double held_back_value(int p, double x, double s) {
  const auto& es = estimates;
  if (!es.iparnos.allocated() || p > es.iparnos.hi2() || es.iparnos(2, p) != es.iparnos(3, p)) return x + s;
  const int irand = es.iparnos(1, p);
  if (irand < 0 || irand > numbers.krand || !factor_form(es.para_form(irand))) return x + s;
  if (es.parlogs.allocated() && es.parlogs(p) != 0) return x + 0.5 * std::log(std::max(1.0 + 2.0 * s, kHeldBackFall));
  if (x == 0.0) return x + s;
  return x * std::sqrt(std::max(1.0 + 2.0 * s / x, kHeldBackFall));
}

// held_back_gains: before a run says that it has converged at
// estimates.parvec (log L xlike), reached by the step of the iterate at
// factor alpha, what that step's quadratic model leaves to gain (hb,
// HeldBack::left) must lie below the criterion, or a step to the model's
// top along the directions the shift held back (HeldBack::rest, on the
// variance's scale for a factor diagonal: held_back_value), halved up to
// kHeldBackTries times, must gain less.  The change of one step is no
// proof on a ridge: a shifted step along it gains a sliver of what is left
// (a variance of a permanent environment 2e-4 of its estimate, "converged"
// at a change of 1.5e-5, 0.08 below the maximum, where the held-back step
// gained 0.02 at once).  A gain of the criterion or more moves parvec and
// xlike to the better point and returns true, said on the screen and in
// "Iterates"; the iterates go on from there.  Elsewhere the model agrees,
// and the check costs nothing.  Evaluations by f.
bool held_back_gains(double& xlike, double alpha, const HeldBack& hb, const AiLogLike& f) {
  // check inputs
  auto& es = estimates;
  const double crit = maximise.aiconv_like;
  if (hb.n2 == 0 || !(hb.left(alpha) >= crit)) return false;

  // compute
  Arr1<double> rest = es.parvec, x = es.parvec;
  hb.rest(alpha, rest);
  double share = 1.0;
  for (int k = 0; k < kHeldBackTries; ++k, share *= 0.5) {
    for (int p = 1; p <= es.nparm; ++p)
      x(p) = rest(p) == 0.0 ? es.parvec(p) : held_back_value(p, es.parvec(p), share * rest(p));
    const double xt = f(x, LoglikeMode::Plain);
    if (!(xt >= xlike + crit)) continue;

    // write
    go_on_from(x, xt, xlike,
               fmt::free("*** AIREML: the step the shift of the AI matrix held back gains", xt - xlike,
                         "- the iterates go on from there"));
    return true;
  }
  return false;
}

// Tries of the top of the step's line (line_top_gains): the parabola's
// top, then halfway to the iterate's start, as log L bends off the
// parabola more sharply than the step's model near the edge of a matrix's
// rank.
constexpr int kLineTopTries = 2;

// line_top_gains: before a run says that it has converged at
// estimates.parvec (log L xlike), reached by the full step of the iterate
// from the point from (log L xfrom) along which log L rose at the rate
// -slope, what the parabola through those two values with that slope
// leaves to gain beyond xlike must lie below the criterion, or its top
// (and the point halfway to from), evaluated, must gain less.  A full step
// that gains a small share of its promise has overshot the top along its
// own line, which lies near its middle: three traits whose genetic matrix
// the data hold at rank 2 "converged" 0.0167 below the maximum on a full
// step that gained 0.00036 of a promise of 0.0118, where half the step
// gained 0.004 more.  Elsewhere (a step that gained about what it
// promised, or a promise below the criterion) the parabola's top lies at
// the point or leaves less than the criterion, and the check costs
// nothing.  A gain of the criterion or more moves parvec and xlike to the
// better point and returns true, said on the screen and in "Iterates";
// the iterates go on from there.  Evaluations by f.
bool line_top_gains(double& xlike, const Arr1<double>& from, double xfrom, double slope, const AiLogLike& f) {
  // check inputs: the parabola q(t) = xfrom + r t - c t^2 along the step,
  // q(1) = xlike; no top where it does not bend down
  auto& es = estimates;
  const double crit = maximise.aiconv_like;
  const double rate = -slope, curve = rate - (xlike - xfrom);
  if (!(rate > 0.0 && curve > 0.0) || from.size() != es.nparm) return false;
  const double top = 0.5 * rate / curve;
  if (!(xfrom + 0.25 * rate * rate / curve - xlike >= crit)) return false;

  // compute
  Arr1<double> x = es.parvec;
  double share = top;
  for (int k = 0; k < kLineTopTries; ++k, share *= 0.5) {
    for (int p = 1; p <= es.nparm; ++p) x(p) = from(p) + share * (es.parvec(p) - from(p));
    const double xt = f(x, LoglikeMode::Plain);
    if (!(xt >= xlike + crit)) continue;

    // write
    go_on_from(x, xt, xlike,
               fmt::free("*** AIREML: the step overshot the top of its line - a point at", share, "of it gains",
                         xt - xlike, "- the iterates go on from there"));
    return true;
  }
  return false;
}

// A run that ends converged at the current point, the point kept: the
// lines of the screen and of "Iterates".
void report_top(const std::string& why, const std::string& note) {
  if (!options.terse) io::screen("*** AIREML has converged");
  if (options.verbose) {
    io::screen(why);
    io::screen(note);
  }
  iterates_lines({"*** AIREML has converged", why, note});
  maximise.converged = true;
}

// The end of a run at a point whose step did not raise log L while what
// is left to gain there (the promise of the Newton step, -slope/2, or of
// the step under the bound) is at least 0 and below the criterion, or at
// a gradient norm below it: converged there, said on the screen and in
// "Iterates".  Only an unmodified Newton step (no shift tau) predicts the
// gain that is left; a promise below 0 predicts nothing, and the line
// search goes on.  A check of the point that gains (refuted: the end
// probe, the step the shift held back) refutes it: false, the point moved.
bool converged_at_top(double slope, const Promise& pr, double norm, double tau, const std::function<bool()>& refuted) {
  auto& m = maximise;
  const bool by_norm = small_gradient(norm, pr.left);
  const bool newton = tau == 0.0 && m.modify_chol >= 0 && m.modify_chol <= 2;
  const bool small = pr.left >= 0.0 && pr.left < m.aiconv_like;
  if (!by_norm && !(newton && slope <= 0.0 && small)) return false;
  if (refuted()) return false;
  report_top(by_norm ? fmt::free("    Norm of gradient vector =", norm, m.aiconv_norm)
                     : fmt::free("    Predicted gain in log L =", pr.left, m.aiconv_like),
             "    (no better point along the last step: the current point is kept)");
  return true;
}

// The end of a run whose line search found no point that raises log L
// while the gradient is below its limit: what the step still promised is
// below what log L resolves (a criterion tighter than the arithmetic), so
// the point is the top as far as the likelihood can tell, unless its
// checks (refuted, as converged_at_top's) gain: false, the point moved.
bool converged_unresolved(double norm, const std::function<bool()>& refuted) {
  auto& m = maximise;
  if (!(norm < m.aiconv_norm) || refuted()) return false;
  report_top(fmt::free("    Norm of gradient vector =", norm, m.aiconv_norm),
             "    (no point along the last step raises log L: the current point is kept)");
  return true;
}

// Diagonals of matrix irand to logs (when it is flagged), walking its
// parameters from position ij on.
void logdiag_transf(int irand, int& ij) {
  auto& es = estimates;
  const bool flagged = es.change2logs(irand) != 0;
  if (flagged) {
    es.logdiagonals(irand) = 1;
    if (options.verbose) io::screen(fmt::free(" Switch to log diagonal for RE", irand));
  }
  const bool peq = residualvars.peq_model && irand == residualvars.krndpeq;
  auto repeated = [&](int i) { return numbers.mxobs(i) > 1; };
  auto take = [&](int i, int j) {
    ++ij;
    if (flagged && i == j) {
      es.parvec(ij) = std::log(std::fabs(es.parvec(ij)));
      es.parlogs(ij) = 1;
    }
  };
  const int q = model.kkfit(irand);
  if (model.diagonal(irand) == 0) {
    for (int i = 1; i <= model.krfit(irand); ++i)
      for (int j = i; j <= q; ++j)
        if (!peq || repeated(i) || repeated(j)) take(i, j);
  } else {
    for (int i = 1; i <= q; ++i)
      if (!peq || repeated(i)) take(i, i);
  }
}

// Switch of flagged matrices to log-transformed Cholesky diagonals, from
// the best point.
void newlogdiags(double& xstart) {
  auto& es = estimates;
  if (options.nologdiags) {
    es.change2logs.fill(0);
    return;
  }
  // A matrix on log diagonals already has switched: its flag comes from
  // the decoding of another search (Powell's, EM rounds) before the
  // parameter vector was rebuilt with logs, and the rebuild below would
  // take the logs of its logs.
  bool any = false;
  for (int i = 0; i <= numbers.krand; ++i) {
    if (es.logdiagonals(i) != 0) es.change2logs(i) = 0;
    if (es.change2logs(i) != 0) any = true;
  }
  if (!any) return;
  if (best_point_on_file()) readbestpoint(11, es.covvec, xstart, false);
  const bool save = options.nologdiags;
  options.nologdiags = true;
  covs2parvec(false, false);
  options.nologdiags = save;
  int ij = 0;
  for (int s = 1; s <= model.rr_resteps; ++s) {
    es.mestep = s;
    logdiag_transf(0, ij);
  }
  if (residualvars.peq_model) logdiag_transf(residualvars.krndpeq, ij);
  for (int irand = 1; irand <= numbers.krand; ++irand)
    if (!(residualvars.peq_model && irand == residualvars.krndpeq)) logdiag_transf(irand, ij);
}

}  // namespace

void ai_reml(int mround, int& ncall, double& xstart, const AiremlHooks& h) {
  auto& es = estimates;
  auto& t = aireml_terms;
  auto& m = maximise;
  auto& d = derivs;
  const int nparm = es.nparm;

  // ---- start of a run ----
  log_line(fmt::free("Starting AI-REML Iterates -- log L =", xstart), true);
  double xprev = xstart, xlike = xstart, xnew = xstart;
  // The log L the report showed last: an iterate's change runs from it,
  // not from its own evaluation of the point it started from, which a
  // rebuild of the vector (the switch to log diagonals, a hold) may have
  // moved; so the changes add up to the log L of the lines.
  double xshown = xstart;
  t.pnorm = 0.0;
  bool fail = false, early = false, smallalpha = true, stalled = false;
  aireml_detail::Crawl crawl;
  linesrch_init();
  const LineSettings ls = line_settings();
  if (ncall == 0) {
    times.tt0 = {times.prev, static_cast<double>(times.iprev)};
    h.print_iterate(0, xstart, xstart, 0.0, 0.0, 0.0);
  }
  // Under RPTCOV INDESCR or TSELECT trial points nearer the bound than the
  // barrier count as invalid, and a step that the bound blocks is replaced
  // by the step under it (edgestep.h).
  const bool edge = !repeat_margins(es.parvec).empty();
  const std::string edge_code = "RPTCOV " + fmt::trimmed(residualvars.repeat_resids);
  auto beyond = [&](const Arr1<double>& x) { return edge && edge_margin(x) < kEdgeBarrier; };
  const AiLogLike trial = [&](Arr1<double>& x, LoglikeMode mode) {
    return mode == LoglikeMode::Plain && beyond(x) ? -kBigLogL : h.loglike(x, mode);
  };
  const LineFunction along = [&](Arr1<double>& x) { return trial(x, LoglikeMode::Plain); };
  EdgeStep last_edge;
  const AiStepHook under_bound = [&](double slope) {
    last_edge = edge_step(nparm, es.parvec, parameter_units(nparm));
    if (!last_edge.taken) return slope;
    double s = 0.0;
    for (int i = 1; i <= nparm; ++i) s -= d.newtsteps(i) * d.der1(i);
    return s;
  };
  bool on_bound = false;  // the last step was held back by the bound, the gradient pointing out of it
  double left = 0.0;  // what the last iterate's model left to gain at its point
  // The checks of a claimed end at parvec, of log L xlike, reached by the
  // iterate's step at factor at (0: not taken): true where the probe or
  // the step its model held back gained, both moved to its point (moved:
  // the iterate goes on from there; turn: by a turn of the components).
  HeldBack held;  // what the model of the iterate's step leaves to gain
  // The point the iterate's step started from and its log L, for the
  // check of the top of a full step's line (empty where the step was cut
  // or none was taken).
  Arr1<double> from;
  double xfrom = 0.0;
  bool moved = false, turn = false;
  const auto refuted = [&](double at) {
    return moved = probe_claimed_end(xlike, trial, turn) || held_back_gains(xlike, at, held, trial) ||
                   (at >= 1.0 && line_top_gains(xlike, from, xfrom, t.slope, trial));
  };
  const std::function<bool()> refuted_here = [&] { return refuted(0.0); };
  const int own = mround;  // the count of the run, which a turn's new start has again

  int extended = 0;  // iterates granted for a probe's find (h.probe_extends)
  int iround = 1;
  for (; iround <= mround; ++iround) {
    // ---- point, AI matrix and gradient ----
    zlmtimes(0, 0, "");
    times.tt0 = {times.prev, static_cast<double>(times.iprev)};
    es.parlogs.fill(0);
    newlogdiags(xstart);
    if (edge && edge_restore(es.parvec, parameter_units(nparm)) && options.verbose)
      io::screen(fmt::free(" Point moved off the bound of " + edge_code + " to a margin of", edge_margin(es.parvec)));
    xlike = h.loglike(es.parvec, LoglikeMode::Derivatives);
    if (refused_point(xlike)) {
      // no derivatives at a point the evaluation refuses (they would stop
      // the run): the iterate fails, and the run ends at its best point
      io::screen("AI-REML: the point of the iterate is not valid - no step from it");
      early = true;
      break;
    }
    h.derivatives();
    // a covariance the AI matrix shows without information leaves the
    // step, the gradient norm and the promised gain from here on
    if (h.hold && h.hold(xlike, ncall + 1)) h.derivatives();
    if (iround < 222) {
      jacob_var2chol(es.parvec, false, t.myjacob);
      if (options.details) io::screen(fmt::free("jacob done"));
    } else {
      jacob_var2chol(es.parvec, true, "spsjacob");
    }
    check_hmatrix(nparm, d.der2, es.parvec);
    t.norm = gradient_norm(nparm);

    // ---- Newton step ----
    runresults.improved = false;
    t.tau = 0.0;
    last_edge = EdgeStep{};
    if (!eztimates(nparm, t.tau, t.alpha, t.slope, es.parvec, es.parnew, xnew, trial, h.show,
                   edge ? under_bound : AiStepHook{}, &held)) {
      // no step from this point: an iterate that failed, not a stop
      io::screen("AI matrix: the eigenvalue decomposition failed - no step from this point");
      early = true;
      break;
    }
    t.prox = 0.5 * t.slope;
    Promise promised;
    promised.left = last_edge.cut ? last_edge.left : last_edge.taken ? last_edge.gain : newton_decrement(t.slope);
    promised.share = last_edge.cut ? last_edge.share : 1.0;
    on_bound = last_edge.taken && last_edge.outward;
    left = promised.left;

    // ---- acceptance, else line search ----
    bool accept = false, next = false, searched = false, top = false, stall = false;
    moved = false;
    int equal = 0;  // line searches that returned a point of equal log L
    for (;;) {
      // a refused proposal is never taken, whatever the log L of the
      // current point (a penalised one far off lies below -1e36)
      if (!refused_point(xnew) && (xnew > xlike || (!options.strict_ai && xnew > -1e36))) {
        accept = true;
        break;
      }
      // A point whose step promises less than the criterion is the top
      // already: searching along that step only costs evaluations.
      if (!searched && converged_at_top(t.slope, promised, t.norm, t.tau, refuted_here)) {
        top = true;
        break;
      }
      if (moved) break;
      searched = true;
      double stpmax = 0.0;
      line_search(along, ls, nparm, xlike, xnew, t.alpha, es.parvec, es.parnew, d.newtsteps, t.slope, fail, stpmax);
      if (fail) break;
      // An equal point under strict_ai asks for another search from the
      // returned step factor; a step too small to change log L returns it
      // for ever, so the repeats are bounded.
      if (xnew == xlike && ++equal > kEqualSearches) {
        io::screen(fmt::free("line search failed: no point along the step changes log L", xlike, t.alpha));
        fail = true;
        break;
      }
      if (xnew >= xlike) continue;
      bool pending = false;
      for (int i = 0; i <= numbers.krand; ++i)
        if (es.change2logs(i) != 0) pending = true;
      if (pending) next = true;
      break;
    }
    if (fail && converged_unresolved(t.norm, refuted_here)) top = true;
    if (top) break;
    if (moved) fail = false, next = true;
    if (fail || (!accept && !next)) {
      early = true;
      break;
    }

    if (accept) {
      norm_parchanges(nparm, es.parvec, es.parnew, t.pnorm, m.converged);
      ++ncall;
      h.print_iterate(ncall, xnew, xshown, t.norm, t.pnorm, t.prox);
      xshown = xnew;
      if (options.verbose) {
        io::screen((fmt::Line() << " " << "Estimates for \"tau\" =" << fmt::F(t.tau, 12, 5) << "   " << "\"alpha\" ="
                               << fmt::F(t.alpha, 12, 5) << "   " << "\"norm\" =" << fmt::F(t.norm, 12, 5)).str());
        if (h.show)
          for (int i = 1; i <= nparm; ++i) h.show(i, es.parvec(i), es.parnew(i));
      }
      xprev = xlike;
      xlike = xnew;
      // (a vector rebuilt from "BestPoint" may take other forms than the
      // one the step started from)
      if (!searched && promised.share >= 1.0 && !options.reconstruct) {
        from = es.parvec;
        xfrom = xprev;
      } else {
        from = Arr1<double>();
      }
      for (int i = 1; i <= nparm; ++i) es.parvec(i) = es.parnew(i);
      runresults.improved = true;
      if (options.reconstruct && best_point_on_file()) {
        readbestpoint(11, es.covvec, xstart, false);
        covs2parvec(false, false);
      }
      const Claim claim = check_convergence(xlike, xprev, searched ? t.alpha : 1.0, promised, stall);
      write_avinfo(xlike);
      if (claim != Claim::None && !refuted(searched ? t.alpha : 1.0)) {
        say_converged(claim, xlike - xprev);
        break;
      }
      if (stall) {
        stalled = true;
        break;
      }
      if (h.crawl_stalls && crawl.add(xlike - xprev, searched ? t.alpha : 1.0, promised.left)) {
        stalled = true;
        break;
      }
    }

    // ---- next iterate ----
    if (moved && h.probe_extends && extended < nparm) {
      const int more = std::min(nparm - extended, std::max(0, iround + (turn ? own : kProbeIterates) - mround));
      mround += more;
      extended += more;
    }
    if (t.alpha > 0.1) smallalpha = false;
    m.fakeconv = smallalpha;
  }

  // A maximum on the bound: said as such (the gradient is not small there).
  if (m.converged && on_bound && edge_margin(es.parbest) < kEdgeNear) {
    const std::string l = "    ... on the bound of the residual covariances of repeated records (" + edge_code +
                          "): the gradient points out of it";
    iterates_lines({l});
    if (!options.terse) io::screen(l);
  }

  // ---- end of a run: the best point, where it found one ----
  if (es.has_best) {
    for (int i = 1; i <= nparm; ++i) es.parvec(i) = es.parbest(i);
    xlike = es.xbest;
  }
  const bool short_of_iterates = early || stalled || iround < mround;
  const bool crept = stalled && crawl.creeps >= aireml_detail::kCrawlIterates;
  const bool crawled = stalled && (crept || crawl.iterates >= aireml_detail::kCrawlIterates);
  // a fall-back inside a count of iterates needs one of them left: an
  // iterate whose step found no better point was spent all the same
  // (--aireml1 that finds none ends there)
  const bool room = iround < mround;
  const bool ended_short = short_of_iterates && (!h.fallback_needs_room || room);
  // where a fall-back follows such a run, if the driver has one
  const bool would = !m.converged && (!h.fallback_early_only || ended_short);
  // where the last fall-back and this run gained less than the criterion,
  // the next would start where the last one did
  const bool gained = es.xbest - h.fallback_above >= m.aiconv_like;
  const bool goes_on = would && !h.fallback.empty() && gained;
  // Where the search stuck, the figures that tell how far from the top it
  // may be, and what to do about it.
  const std::string figures = fmt::free("    Norm of gradient vector =", t.norm, "  Newton decrement =", left);
  const std::string& advice = h.advice;
  if (h.fell_back) *h.fell_back = goes_on;
  if (goes_on) {
    // the estimation goes on: said as such, not as the end of the run
    const std::string l = std::string("*** AI-REML not converged (") +
                          (crawled              ? "crawling"
                           : stalled            ? "stalled"
                           : short_of_iterates ? "could not locate better point"
                                               : "max. no. of iterates reached") +
                          ") - falls back to " + h.fallback;
    iterates_lines({l});
    io::screen(l);
  } else if (stalled) {
    // ended where the convergence test on the change in log L would have
    // held, or crawling: said for what it is, on the screen whatever the
    // verbosity
    const std::string what =
        crept     ? fmt::free_item(aireml_detail::kCrawlIterates) +
                        " iterates in a row took their steps in full and gained less than a quarter of what they "
                        "promised, the promise staying"
        : crawled ? fmt::free_item(aireml_detail::kCrawlIterates) +
                      " iterates in a row gained less than a tenth of what their steps promised, the line search "
                      "cutting each to at most " +
                      fmt::free_item(crawl.largest_alpha) + " of the Newton step"
                : "the line search cut the step to " + fmt::free_item(t.alpha) + " of the Newton step";
    const std::vector<std::string> lines = {"AI-REML stalled: " + what + " - not converged !", figures, advice};
    iterates_lines({lines[0], lines[1], lines[2]});
    io::screen("*** AIREML : No convergence");
    for (const auto& l : lines) io::screen(l);
  } else if (m.ncycle == 1 && !m.converged) {
    // A run that could not improve says so also in its last iterate.
    if (short_of_iterates)
      iterates_lines({"Could not locate better point - not converged !", figures, advice});
    else
      iterates_lines({"Max. no. of iterates reached - not converged !"});
    // the screen says it whenever "Iterates" does, a failed line search
    // included: its own line does not tell that the run ends unconverged
    io::screen("*** AIREML : No convergence");
    if (short_of_iterates) {
      io::screen(figures);
      io::screen(advice);
    }
  }
  // an unconverged end where a fall-back could have followed says why none did
  const std::string why = !would || goes_on ? ""
                          : h.fallback.empty()
                              ? h.no_fallback
                              : "    ... no further fall-back: the last one and AI-REML after it raised log L by less"
                                " than the criterion";
  if (!why.empty()) {
    iterates_lines({why});
    io::screen(why);
  }
}

}  // namespace zl
