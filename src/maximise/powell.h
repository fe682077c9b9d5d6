// Powell's conjugate-direction search: maximises the log likelihood
// without derivatives by line minimisations of -2 log L along a set of
// directions that is renewed from the total move of each iterate.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "likelihood/endprobe.h"
#include "likelihood/searchscale.h"
#include "state/arrays.h"

namespace zl {

// The function minimised: -2 log L of a parameter vector (1..nparm), 1e36
// for an invalid point.  It may correct parameters out of range in place,
// as the likelihood evaluation does.
using PowellFunction = std::function<double(Arr1<double>& parvec)>;

// Where the two searches built on the one kernel differ: REML's search
// (Reml) and the one of pooling (Pool).  In the line minimisation, Pool: a
// first trial
// that changes the value by exactly numbers.zero doubles the step (else
// any value not worse by more than that counts as better), and its count
// of invalid tries goes on over the doublings; every pull-back of a later
// trial from an invalid point counts as a trial; a vertex far inside the
// bracket ends the line search; nothing is shown.  In the outer loop, Pool:
// nothing is shown or written; the change of a parameter is measured
// against its value at the start of the cycle (one that left 0 never
// converges); the direction of a cycle is stored only when its line search
// fitted a curvature, and that search starts from the curvature last
// fitted.
enum class LineRules { Reml, Pool };

// Settings of one search, all explicit.
struct PowellControl {
  double xconv = 0.5;      // limit on the largest relative parameter change, in percent
  double escale = 0.2;     // step scale of the scaled parameters (all start at 1)
  double flevel = 0.0001;  // limit on the change of -2 log L over an iterate
  double zero = 1e-8;      // operational zero
  double xbest = -5e35;    // log L of the best point so far (the log's starting line)
  bool start_is_best = true;  // the start is that best point: a valid xbest is its value, sparing
                              // the first evaluation (else the start is evaluated)
  bool confirm = false;    // a criterion met ends the search only after a restart along fresh
                           // coordinate directions that gains less than flevel (REML's search)
  bool penalised = false;  // penalised evaluation (tuning factor above 0): tolerant line searches
  bool pooling = false;    // pooling run: a degenerate triple is left to the caller
  LineRules rules = LineRules::Reml;  // whose search this is
  // Keeps parameters in range after every scaling back (the canonical
  // eigenvalues of a penalised analysis); may be empty.
  std::function<void(Arr1<double>&)> clamp;
  // Shows the best point so far when a line search gives up; may be empty.
  std::function<void()> show_best;
  // The coordinates and sizes of the steps (searchscale.h); empty: each
  // parameter stepped by shares of its starting value (one at 0 stays).
  SearchScales scales;
  // REML's search: a line search ends only where its fitted parabola
  // promises less than a tenth of flevel beyond its best point, so that
  // the change over an iterate measures what is left whatever the step
  // scale; and a criterion on the change counts what the last gains
  // promise at their rate (gain_left), not the last gain alone.
  bool resolve = false;
  // Where the search cannot tell the point it converged at a maximum: the
  // lines that say why (empty: it can).  May be empty.
  std::function<std::vector<std::string>(const Arr1<double>& parvec)> end_doubt;
  // The probe (endprobe.h) of a point where a criterion is met: a step of
  // each parameter in its own scale sees what line searches along the
  // directions cannot (a variance driven to its floor, whose covariances
  // follow it along every direction).  A probe that lowers f by flevel or
  // more sends the search on from its point, restarted there; a smaller
  // gain is kept as the end.  So does an iterate in which no line search
  // moved the point, once until an iterate moves it again (a matrix at the
  // edge of its rank holds every line).  May be empty.
  EndProbe probe;
  // Where a criterion met is no convergence of the run (a leg that another
  // search follows, the check of an AI-REML run that did not converge):
  // what follows "POWELL: criterion met (change in function value)" (or
  // "in parameters") in the line said in place of "CONVERGENCE" (screen
  // and "Iterates"); iconv is 1 all the same.  Empty: "CONVERGENCE".
  std::string met_verdict;
};

enum class PowellStatus {
  Ok,            // the search ran its iterates
  InvalidStart,  // no valid best point and the starting point is invalid
  BadTriple,     // a degenerate triple in a line search (message lines in errl)
  BadScale,      // the step scale is not a number above 0: no step can be formed
};

// How a line minimisation ended.  Only Settled says that the point is the
// minimum along the line as far as the search can tell; the others leave
// the gain of the iterate no measure of convergence.
enum class LineEnd {
  Settled,     // a vertex within the accuracy, or no change over a reach of at least kReach
  Unresolved,  // no change of f, or values on a straight line, over a reach below kReach:
               // the steps are too small to tell anything
  Budget,      // the trials ran out before a vertex settled
  Failed,      // a triple could not take a point (lfail)
  Invalid,     // trial points stayed invalid through the line search's pull-backs
               // toward a current point the function refuses (kCheckCurrent,
               // kMaxPullBacks): nothing valid was left to try along the line
};

// Pull-backs (a step to an invalid point shortened by a factor of 0.95)
// end where the point becomes valid, which a valid current point
// guarantees.  A current point that the function itself refuses (a best
// point within the barrier of the bound of repeated records, whose value
// was taken without an evaluation) once shrank the step to the least
// number above 0, which 0.95 leaves unchanged, for ever.  So after
// kCheckCurrent pull-backs of one line search the current point is
// evaluated once (a step of 0): refused, the line search ends; and a
// line search ends after kMaxPullBacks in all, or where 0.95 no longer
// shortens the step.
constexpr int kCheckCurrent = 20;
constexpr int kMaxPullBacks = 2000;
// The most doublings of a first step that changes nothing: the step
// passes ten times its start after four; a step of 0 never would.
constexpr int kMaxDoublings = 8;

// The reach below which steps are too small to tell a flat function from
// a step scale that cannot move the point: a change of a thousandth of a
// parameter's size changes -2 log L of any model with data by far more
// than the operational zero, unless the likelihood is truly flat there.
constexpr double kReach = 1e-3;


// PowellLine: the line minimisation of Powell's search on a scaled working
// vector: parameter i = scalevec(i) x(i).  dflmin(false) searches from the
// current point x (value fvalue) along dirvec; dflmin(true) starts from
// the triple already in zvec, fvec.  Afterwards x is the best point of the
// triple, fvalue and ffmin its value, deriv2 the curvature last fitted.
// The outer loops of both searches hold it and set zstep, zaccur, zzlim
// and deriv2 before each call.
class PowellLine {
 public:
  PowellLine(const PowellFunction& f, const PowellControl& c, const Arr1<int>& notfixed, int n, LineRules rules);

  Arr1<double> x, scalevec, parvec, dirvec, xtry;
  double fvalue = 0.0, ffmin = 0.0;
  double zstep = 0.0, zaccur = 0.0, zzlim = 0.0, deriv2 = 0.0;
  double zvec[3] = {0, 0, 0}, fvec[3] = {0, 0, 0};
  LineEnd end = LineEnd::Settled;  // how the last dflmin ended

  bool is_free(int i) const { return free_(i) != 0; }
  // f within 20 zero of the invalid value 1e36.
  bool invalid(double f) const;
  // x2par: parvec = the parameters of the working point w (then clamped).
  void x2par(const Arr1<double>& w);
  double eval(const Arr1<double>& w);
  PowellStatus dflmin(bool iotrip);

 private:
  double eval_along(double z);
  PowellStatus trial(double z, int& ntrial, bool& done, bool& spent);
  void accept();
  bool first_step_reml(double& z);
  bool first_step_pool(double& z);
  double reach(double span) const;

  const PowellFunction& f_;
  const PowellControl& c_;
  int n_;
  const Arr1<int>& free_;
  LineRules rules_;
  double zzstep_ = 0.0, zlimit_ = 0.0, zz0_ = 0.0;
  int pulls_ = 0;         // pull-backs of the current line search (kMaxPullBacks)
  bool current_ok_ = false;  // the current point was evaluated valid in this line search
};

// powell: minimises f from xvec (1..nparm) over the parameters flagged in
// notfixed (1..nparm); the others never move.  Returns the point in xvec
// (after clamp), its function value in fmin and iconv = 1 when the last
// iterate met a convergence criterion.  mxround < 1 allows 2 nparm +
// kPowellExtraIterates iterates; rounds (may be null) receives the number run.  Under the Reml
// rules every iterate is reported on the screen and appended to
// "directions" (one line per line search) and "Iterates", and the log
// receives the starting line; a criterion counts only in an iterate whose
// line searches all settled (LineEnd), an iterate in which no line search
// settled nor moved the point ends the search unconverged (the steps
// cannot move it), and an unconverged end is said on the screen and in
// "Iterates".  The search works on x = y / size, y the search coordinate
// of each parameter and size its size at the start (ctl.scales), so that
// every x starts near 1.  With ctl.confirm a criterion met is followed by
// a restart (said on the screen and in "Iterates"): the point reached
// gives the sizes, as the start did, with the directions and steps of a
// start; the search converges in a restart iterate that changes f by less
// than flevel (with ctl.resolve: whose gain, with the rate of the gain
// before it, promises less than flevel), and goes on otherwise (a restart
// counts as an iterate: one that the limit leaves no room for leaves the
// search unconverged); where ctl.end_doubt finds a reason at the point, a
// criterion met there ends it unconverged with that reason.  A step scale that is not a number above 0 returns
// BadScale before anything is evaluated.  Never stops the run: the caller
// turns a status other than Ok into its stop.
PowellStatus powell(const PowellFunction& f, const PowellControl& ctl, const Arr1<int>& notfixed, double& fmin,
                    Arr1<double>& xvec, int nparm, int mxround, int& iconv, int* rounds = nullptr);

// powell_control: the settings of the records (maximise.powell_*,
// numbers.zero, estimates.xbest, penalties, options.poolcovs) for REML's
// search from estimates.parvec: its end confirmed by a restart, its line
// searches resolved to the criterion, its steps in the scales of
// search_scales, its start valued by xbest only where it is the best point
// (estimates.parbest).
PowellControl powell_control();

// powell_stop: the stop of a search that did not end with Ok: the
// invalid starting point with x(1), nparm, x(nparm) of the scaled vector
// (all 1 at the start), a step scale that is no number above 0 (escale),
// or the lines of a degenerate triple in errl.
[[noreturn]] void powell_stop(PowellStatus st, int nparm, double escale);

// ipsmin: position of the smallest of vec(1..n) among those strictly below
// big (the first of equal ones); 0 when there is none.
int ipsmin(const double* vec, double big, int n);

// How a point that cannot be placed into a triple is dealt with.
enum class TriordPolicy {
  Stop,      // the message lines are left in errl for the caller's stop
  Caution,   // penalised: the lines are written, a caution follows, ftry = big
  Pool,      // pooling: return at once, lines left in errl unwritten
};

// triord: inserts the point (zz, ftry) into the triple zvec (ascending) /
// fvec (1..3 as [0..2]) that brackets a minimum; an end may hold the
// placeholder value big.  Returns false when the ends are equal (the triple
// is unchanged and errl(1..4) describe it); with the Caution policy the
// lines are written, ftry becomes big and lfail is set.  Under the Stop
// policy ends that are both big take a valid point (ftry below big) on
// either side of the middle in place of the end on its side.
bool triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail, TriordPolicy policy);
// triord with the policy of the run (options.poolcovs, options.penalize,
// else the lines are written and the run stops).
void triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail);

}  // namespace zl
