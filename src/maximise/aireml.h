// The AI-REML iteration loop: per iterate log L with derivative set-up,
// the average information matrix and the gradient, the pivot check, a
// modified Newton step and, when the step does not raise log L, a line
// search; it converges on a small gradient or a small gain in log L.
#pragma once

#include <functional>
#include <limits>
#include <string>

#include "maximise/newton.h"

namespace zl {

// What the loop asks of the likelihood and the reports.
struct AiremlHooks {
  AiLogLike loglike;                 // log L in a mode of the evaluation
  std::function<void()> derivatives;  // AI matrix and gradient: derivs.devl2, devl1 (covariance scale)
  // The iterate line: iround, xlike, xlpre, gradient norm, pnorm, prox
  // (the iterate's start time is times.tt0).
  std::function<void(int, double, double, double, double, double)> print_iterate;
  AiShowEstimate show;               // old and new value of a parameter
  // After the AI matrix of an iterate's point (xlike its log L, the
  // iterate to come its number): holds what that matrix shows without
  // information; true when it evaluated the point again (xlike anew),
  // whose AI matrix and gradient the loop then forms again.  Empty: none.
  std::function<bool(double&, int)> hold;
  // What the driver runs after an unconverged run ("3 EM rounds, then
  // AI-REML again"); empty when the run is the end of the estimation.  An
  // unconverged run announces that fall-back in place of the lines of a
  // run that ends unconverged.
  std::string fallback;
  // With fallback: only a run that ends short of its iterates (no better
  // point along its step, stalled or crawling) announces it; one that runs
  // out of iterates ends with the lines of a run without a fall-back.
  bool fallback_early_only = false;
  // With fallback_early_only: only a run that leaves at least one of its
  // mround iterates unused (the room a fall-back inside a count of
  // iterates asked for needs).
  bool fallback_needs_room = false;
  // With fallback: only a run that ends with the best log L
  // (estimates.xbest) the criterion or more above this announces it (the
  // best log L before the last fall-back: where it and AI-REML after it
  // gained less, the next would start where the last one did); one that
  // does not says so.
  double fallback_above = -std::numeric_limits<double>::infinity();
  // Out (may be null): true when the run announced its fall-back (the
  // driver goes on with it).
  bool* fell_back = nullptr;
  // Why the driver has no fall-back left (empty: none to say): the last
  // line of a run that ends unconverged.
  std::string no_fallback;
  // A crawl (kCrawlIterates crawling iterates in a row) ends the run as a
  // stall: set where a fall-back goes on from it; elsewhere the run
  // creeps on, and may yet find a full step.
  bool crawl_stalls = false;
  // The count of iterates is the program's own, not one the user gave: a
  // claim of convergence whose probe found a better point (the run goes on
  // from there) leaves the run at least kProbeIterates iterates to
  // converge from it, nparm in all at most, so that the probe never turns
  // the claim of a run near its last iterate into "Max. no. of iterates
  // reached"; a turn of the principal components of a reduced-rank matrix,
  // which starts the run anew in another region of log L, leaves it as
  // many as the run was given (nparm in all at most as well).
  bool probe_extends = false;
  // The last line of a run that ends stalled or without a better point:
  // what to try, as the model allows it.
  std::string advice = "    ... try EM rounds first (--emai) or starting values nearer the estimates";
};

// ai_reml: at most mround iterates from estimates.parvec; ncall counts the
// accepted iterates of the driver (iterate 0 is reported when it is 0);
// xstart is log L at the start (overwritten when the point is re-read from
// "BestPoint").  Leaves parvec at the best point, maximise.converged and
// fakeconv, cchanges, aireml_terms, the AI files of the last accepted
// iterate and the end lines in "Iterates": those of convergence; else,
// with h.fallback, a line (screen and "Iterates") that the driver falls
// back to it; else, in a single cycle, the lines of a run that ends
// unconverged ("*** AIREML : No convergence").
void ai_reml(int mround, int& ncall, double& xstart, const AiremlHooks& h);

namespace aireml_detail {
// What an iterate's gain in log L says of its point.
enum class SmallGain {
  GoOn,       // not converged: the run goes on
  Converged,  // below the criterion, from a full step or where the model left less than it to gain
  Stalled,    // below the criterion only because the line search cut the step to a tenth or less
};
// crawling: an iterate that gained change, its step cut by the line
// search to alpha, where the step promised left: cut to a tenth or less
// and gaining less than kCrawlGain of that promise, unless both its step
// factor and its gain exceed kCrawlSpeedup times those it is judged
// against (before_alpha, before_change; infinity for none: see Crawl)
// while its promise is below kCrawlPromiseFall times the one judged
// against (before_left).  kCrawlIterates such iterates in a row are a
// stall, whatever each gained.
constexpr int kCrawlIterates = 3;
constexpr double kCrawlGain = 0.1;
constexpr double kCrawlSpeedup = 2.0;
constexpr double kCrawlPromiseFall = 0.8;
bool crawling(double change, double alpha, double left,
              double before_change = std::numeric_limits<double>::infinity(),
              double before_alpha = std::numeric_limits<double>::infinity(),
              double before_left = std::numeric_limits<double>::infinity());
// creeping: an iterate whose step was taken in full (alpha 1) and gained
// change, less than kCreepGain of what it promised (left), while that
// promise stayed at kCrawlPromiseFall or more of the promise of the
// iterate before (before_left; infinity for none).  kCrawlIterates such
// iterates in a row are a stall as a crawl is.
constexpr double kCreepGain = 0.25;
bool creeping(double change, double alpha, double left,
              double before_left = std::numeric_limits<double>::infinity());
// Crawl: the crawl of one run, its accepted iterates in turn.  A crawl's
// steps and gains go up and down, so an iterate that would continue one
// is judged speeding against the largest step factor, gain and promise of its
// iterates, elsewhere against the iterate before it.  Creeping iterates
// (full steps) are counted apart.
struct Crawl {
  int iterates = 0;            // crawling iterates in a row
  double largest_alpha = 0.0;  // the largest step factor among them
  double ref_change = std::numeric_limits<double>::infinity();  // what the next iterate is judged against
  double ref_alpha = std::numeric_limits<double>::infinity();
  double ref_left = std::numeric_limits<double>::infinity();
  int creeps = 0;  // creeping iterates in a row
  double last_left = std::numeric_limits<double>::infinity();  // the promise of the iterate before
  // add: an accepted iterate (change, alpha, left as for crawling); true
  // where it makes kCrawlIterates crawling, or creeping, iterates in a
  // row, a stall.
  bool add(double change, double alpha, double left);
};
// small_gain: the judgement of an iterate that gained change at log L
// xlike, its step cut by the line search to alpha and shortened by the
// bound to share, left the gain its quadratic model promised from the
// point (reads the criterion maximise.aiconv_like).  A promise below 0 is
// never converged, nor a full step (as taken) of a dubious Newton step
// (the AI matrix shifted by more than kDubiousShift), nor a full step that
// gained less than kFarOffGain of a promise at or above the criterion.
constexpr double kFarOffGain = 0.01;
SmallGain small_gain(double change, double alpha, double share, double left, double xlike, bool dubious = false);
}  // namespace aireml_detail

}  // namespace zl
