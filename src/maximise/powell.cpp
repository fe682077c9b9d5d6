#include "maximise/powell.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/gainleft.h"
#include "likelihood/likelihood.h"
#include "maximise/newton.h"
#include "maximise/searchprobe.h"
#include "state/errorlines.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace {

constexpr double kInvalid = kBigLogL;  // -2 log L of an invalid point, as loglike gives it
constexpr double kFar = 1e12;        // abscissa of an unexplored end of a triple
constexpr int kFirstInvalid = 5;     // invalid evaluations allowed in a first step
constexpr int kMaxTrials = 12;       // trials of a line search after its first step
constexpr double kPullBack = 0.95;   // shrinkage of a step to an invalid point
constexpr double kZlevel = 0.03;     // a vertex this close (relatively) to the best point ends a line search
// The share of flevel that a resolved line search may leave along its line.
constexpr double kLineShare = 0.1;

void report(int u, const std::string& name, const std::string& line) {
  io::screen(line);
  io::append_line(u, name, line);
}

// The outer loop of both searches: the direction set, its updates and
// (REML's) the reports around the line minimisations.
class Search {
 public:
  Search(const PowellFunction& f, const PowellControl& c, const Arr1<int>& notfixed, int n)
      : c_(c), n_(n), line_(f, c, notfixed, n, c.rules), pool_(c.rules == LineRules::Pool) {
    const char* nm = "powell";
    xvec0_.alloc(nm, 1, n, 0.0);
    stpvec_.alloc(nm, 1, n, c.escale);
    evec_.alloc(nm, 1, n, 0.1 * c.escale);
    direct_.alloc(nm, 1, n, 1, n, 0.0);
    ascale_ = 0.05 / c.escale;
  }

  PowellStatus run(Arr1<double>& xvec, double& fmin, int mxround, int& iconv, int& nrounds);

 private:
  void normalise(int col, const Arr1<double>& d);
  void fresh_directions();
  void restart_here();
  void end_lines(bool stuck, bool unresolved, bool budget, bool refused) const;
  // The accuracy of a line search of typical step zstep: 0.05 zstep /
  // escale, formed without overflow for a scale near the smallest number.
  double accuracy(double zstep) const {
    const double a = ascale_ * zstep;
    return std::isfinite(a) ? a : 0.05 * (zstep / c_.escale);
  }
  void report(int u, const std::string& name, const std::string& line) const {
    if (!pool_) zl::report(u, name, line);
  }

  const PowellControl& c_;
  int n_;
  PowellLine line_;
  bool pool_;
  Arr1<double> xvec0_, stpvec_, evec_;
  Arr2<double> direct_;
  double ascale_ = 0.0;
};

// A restart: the point reached gives the sizes, as a start does, so that
// the steps and the accuracy of the line searches are those of a search
// started here (from a start far off, the start's sizes resolve the end
// too coarsely); a coordinate without a size keeps its own.  Then the
// coordinate directions of a start.
void Search::restart_here() {
  PowellLine& L = line_;
  for (int i = 1; i <= n_; ++i) {
    const double y = L.x(i) * L.scalevec(i), size = c_.scales.size(i, y);
    if (!L.is_free(i) || size == 0.0 || !std::isfinite(size)) continue;
    L.scalevec(i) = size;
    L.x(i) = y / size;
  }
  fresh_directions();
}

// The coordinate directions of the start, with their steps: one of a
// tenth of the scale along each free parameter.
void Search::fresh_directions() {
  for (int j = 1; j <= n_; ++j) {
    for (int i = 1; i <= n_; ++i) direct_(i, j) = 0.0;
    if (line_.is_free(j)) direct_(j, j) = std::fabs(0.1 * c_.escale);
    stpvec_(j) = c_.escale;
  }
  line_.zzlim = 0.1 * c_.escale;
}

// Column col of the direction set becomes d scaled to unit curvature.  A
// curvature so large or so small that the factor is no number above 0
// leaves the column as it was: a zero or endless direction moves nothing.
void Search::normalise(int col, const Arr1<double>& d) {
  const double dd = 1.0 / std::sqrt(line_.deriv2 / 2.0);
  if (!(dd > 0.0 && std::isfinite(dd) && std::isfinite(stpvec_(col) / dd))) return;
  for (int i = 1; i <= n_; ++i) direct_(i, col) = dd * d(i);
  stpvec_(col) /= dd;
}

// The lines of a search that ends unconverged, on the screen and in
// "Iterates": at its limit of iterates, or where it could not move; and
// why the line searches of the last iterate did not settle.
void Search::end_lines(bool stuck, bool unresolved, bool budget, bool refused) const {
  std::vector<std::string> lines;
  if (stuck)
    lines.push_back("POWELL: no line search could move the point - not converged !");
  else
    lines.push_back("POWELL: Max. no. of iterates reached - not converged !");
  const std::string scale = fmt::free_item(c_.escale);
  if (unresolved) lines.push_back("    ... steps of the scale " + scale + " are too small to change log L");
  if (budget) lines.push_back("    ... line searches ran out of trials before they settled (step scale " + scale + ")");
  if (unresolved || budget) lines.push_back("    ... give a larger scale, as --powell50,0.2 (0.2 is the default)");
  if (refused) lines.push_back("    ... its trial points were invalid wherever its line searches stepped");
  const std::string iterfile(fmt::trim(filenames.iterfile));
  for (const auto& l : lines) report(io::kIterates, iterfile, l);
}

PowellStatus Search::run(Arr1<double>& xvec, double& fmin, int mxround, int& iconv, int& nrounds) {
  // check inputs: every step is a multiple of the scale
  iconv = 0;
  if (!(c_.escale > 0.0 && std::isfinite(c_.escale))) return PowellStatus::BadScale;

  // set up
  PowellLine& L = line_;
  if (!pool_) {
    log_line(fmt::free("Starting DF search using POWELL -- log L =", c_.xbest), true);
  }
  const int mround = mxround < 1 ? 2 * n_ + kPowellExtraIterates : mxround;
  const std::string iterfile(fmt::trim(filenames.iterfile)), dirfile(fmt::trim(filenames.dirfile));
  for (int i = 1; i <= n_; ++i) {
    // x = y / size: 1 where the value is its own size, less where a floor
    // is (a coordinate of size 0 stays where it is); a parameter that does
    // not move is carried as it stands, to the last digit
    const double y = c_.scales.to_search(i, xvec(i)), size = c_.scales.size(i, y);
    const bool scaled = L.is_free(i) && size != 0.0 && std::isfinite(size);
    L.scalevec(i) = scaled ? size : xvec(i);
    L.x(i) = scaled ? y / size : 1.0;
  }
  fresh_directions();

  // compute: the starting value, from the best point when the start is
  // that point and it is valid
  L.fvalue = c_.start_is_best ? -2.0 * c_.xbest : kInvalid;
  if (!L.invalid(L.fvalue)) {
    if (!pool_) io::screen(" Start: log l = " + fmt::G(c_.xbest, 20, 10));
  } else {
    L.fvalue = L.eval(L.x);
    if (L.invalid(L.fvalue)) return PowellStatus::InvalidStart;
  }
  L.ffmin = L.fvalue;

  // compute: iterates
  bool confirming = false;  // the next iterate restarts from a point where a criterion was met
  bool stuck = false;       // an iterate in which no line search settled or moved the point
  bool unresolved = false;  // the last iterate had a line search whose steps did not change f
  bool budget = false;      // ... one whose trials ran out
  bool refused = false;     // ... one whose trial points stayed invalid (LineEnd::Invalid)
  bool probed_stuck = false;  // a probe moved the point after an iterate that could not, none moved since
  std::vector<std::string> doubt;  // why the point it converged at may be no maximum
  auto doubted = [&] {
    if (!c_.end_doubt) return false;
    L.x2par(L.x);
    doubt = c_.end_doubt(L.parvec);
    return !doubt.empty();
  };
  // The probe of a point where a criterion is met: true where it lowered
  // f by flevel or more.  Any better point it finds becomes the search's.
  auto probed = [&] {
    if (!c_.probe || pool_) return false;
    L.x2par(L.x);
    double xlike = -L.ffmin / 2.0;
    const ProbeResult pr = c_.probe(L.parvec, xlike);
    if (!(pr.gain > 0.0)) return false;
    for (int i = 1; i <= n_; ++i)
      if (L.is_free(i) && L.scalevec(i) != 0.0) L.x(i) = c_.scales.to_search(i, L.parvec(i)) / L.scalevec(i);
    L.fvalue = L.ffmin = -2.0 * xlike;
    if (2.0 * pr.gain < c_.flevel) return false;
    report(io::kIterates, iterfile,
           fmt::free("POWELL: a step of parameter", pr.iparm, "in its own scale lowers -2 log L by", 2.0 * pr.gain,
                     "- the search goes on from there"));
    return true;
  };
  double gain_before = 0.0;  // the change in f over the iterate before (0: none)
  for (int nround = 1; nround <= mround; ++nround) {
    nrounds = nround;
    for (int i = 1; i <= n_; ++i) xvec0_(i) = L.x(i);
    const double fval0 = L.fvalue, fpre0 = L.ffmin;
    double delmax = 0.0;
    int iinew = 0;
    // A criterion is a measure of convergence only where every line search
    // found the minimum along its line: steps too small to change f, or
    // trials that ran out, leave a small change in f without meaning.
    bool settled = true;
    unresolved = budget = refused = false;
    auto note_end = [&] {
      if (L.end == LineEnd::Settled) return;
      settled = false;
      if (L.end == LineEnd::Unresolved) unresolved = true;
      if (L.end == LineEnd::Budget) budget = true;
      if (L.end == LineEnd::Invalid) refused = true;
    };

    // one line search per free direction
    for (int idir = 1; idir <= n_; ++idir) {
      if (!L.is_free(idir)) continue;
      const double fpre = L.fvalue;
      for (int i = 1; i <= n_; ++i) L.dirvec(i) = direct_(i, idir);
      L.zstep = stpvec_(idir);
      L.zaccur = accuracy(L.zstep);
      L.deriv2 = 0.0;
      const PowellStatus st = L.dflmin(false);
      if (st != PowellStatus::Ok) return st;
      note_end();
      if (fpre - L.fvalue > delmax) {
        delmax = fpre - L.fvalue;
        iinew = idir;
      }
      if (L.deriv2 > c_.zero) normalise(idir, L.dirvec);
      report(io::kAiFiles, dirfile, " IT=" + fmt::I(nround, 5) + " DIR=" + fmt::I(idir, 4) + " max.L" + fmt::G(-L.ffmin / 2.0, 20, 11));
    }

    // the extrapolated point and Powell's test for a new direction
    for (int i = 1; i <= n_; ++i) L.xtry(i) = 2.0 * L.x(i) - xvec0_(i);
    const double fval2 = L.eval(L.xtry);
    const double ff1 = (fval0 - 2.0 * L.fvalue + fval2) * (fval0 - L.fvalue - delmax) * (fval0 - L.fvalue - delmax);
    const double ff2 = 0.5 * delmax * (fval0 - fval2) * (fval0 - fval2);
    double dmax = 0.0;
    for (int i = 1; i <= n_; ++i) {
      L.dirvec(i) = L.is_free(i) ? L.x(i) - xvec0_(i) : 0.0;
      if (L.is_free(i)) dmax = std::max(dmax, std::fabs(L.dirvec(i) / evec_(i)));
    }
    if (fval2 < fval0 && ff1 < ff2 && iinew > 0 && dmax > 0.0) {
      // drop direction iinew; the later free ones move up, the last free
      // slot takes the new direction
      int kk = iinew;
      for (int j = iinew + 1; j <= n_; ++j) {
        if (!L.is_free(j)) continue;
        for (int i = 1; i <= n_; ++i) direct_(i, kk) = direct_(i, j);
        stpvec_(kk) = stpvec_(j);
        kk = j;
      }
      // pooling keeps the moved-up direction until a curvature is fitted
      if (!pool_)
        for (int i = 1; i <= n_; ++i) direct_(i, kk) = L.dirvec(i);
      stpvec_(kk) = c_.escale / dmax;
      L.zvec[0] = -1.0, L.zvec[1] = 0.0, L.zvec[2] = 1.0;
      L.fvec[0] = fval0, L.fvec[1] = L.fvalue, L.fvec[2] = fval2;
      L.zstep = stpvec_(kk);
      L.zaccur = accuracy(L.zstep);
      L.zzlim = 1.0;
      if (!pool_) L.deriv2 = 0.0;
      const PowellStatus st = L.dflmin(true);
      if (st != PowellStatus::Ok) return st;
      note_end();
      if (L.deriv2 > c_.zero) normalise(kk, L.dirvec);
    }

    // report and convergence
    double xdel = 0.0;
    for (int i = 1; i <= n_; ++i) {
      if (!L.is_free(i)) continue;
      const double dx = L.x(i) - xvec0_(i);
      if (pool_) {
        xdel = std::max(xdel, xvec0_(i) != 0.0 ? std::fabs(dx / xvec0_(i)) : dx != 0.0 ? 1e300 : 0.0);
        continue;
      }
      // the change of the coordinate against its size (a value near 0
      // against its floor, a log in its own units)
      const double base = c_.scales.base(i, xvec0_(i) * L.scalevec(i));
      xdel = std::max(xdel, base > 0.0 ? std::fabs(dx * L.scalevec(i)) / base : std::fabs(dx));
    }
    xdel *= 100.0;
    const double xlike = -L.ffmin / 2.0;
    report(io::kIterates, iterfile, " IT=" + fmt::I(nround, 4) + fmt::X(3) + "F=" + fmt::F(xlike, 20, 5) + fmt::X(3) + "D=" +
                         fmt::F(-(L.ffmin - fpre0) / 2.0, 15, 7) + "  CH=" + fmt::F(xdel, 10, 3));
    const bool restart = confirming;
    confirming = false;
    iconv = 0;
    // The change in f over the iterate; resolved, with what the rate of
    // the gains before it still promises (the gains of a search along a
    // valley shrink slowly, and one below flevel is then no end).
    const double gain = fval0 - L.fvalue;
    const double left = c_.resolve ? gain_left(gain, gain_before, kGainResolution * std::max(1.0, std::fabs(L.fvalue)))
                                   : std::fabs(gain);
    gain_before = gain;
    const bool fmet = left < c_.flevel, xmet = xdel < c_.xconv;
    if (L.ffmin < fpre0) probed_stuck = false;
    if (!pool_ && !settled) {
      // nothing moved and nothing settled: the next iterate would repeat
      // this one, so the search ends here, unless the probe gains where
      // no iterate has moved since it last did (a matrix at the edge of
      // its rank holds every line there, its steps that gain leaving the
      // edge, and the probe follows the edge)
      if (!(L.ffmin < fpre0)) {
        if (probed_stuck || nround == mround || !probed()) {
          stuck = true;
          break;
        }
        probed_stuck = true;
        restart_here();
        gain_before = 0.0;
      }
    } else if (c_.confirm && !(restart && fmet) && (fmet || xmet)) {
      // A criterion met where the directions may have ceased to span the
      // space (a conjugate set that collapsed, a direction built along a
      // ridge): the end is confirmed by an iterate along fresh coordinate
      // directions, and only one that gains less than the criterion ends it.
      // On the last iterate none is left to confirm it: the search ends
      // unconverged, as at the limit.
      if (nround == mround) break;
      report(io::kIterates, iterfile,
             fmt::free("POWELL: criterion met (change in " + std::string(fmet ? "function value" : "parameters") +
                       ") - confirming by a restart from this point along coordinate directions"));
      restart_here();
      confirming = true;
    } else if ((fmet || xmet) && probed()) {
      // a step in a parameter's own scale gained: a search from there
      if (nround == mround) break;
      restart_here();
      gain_before = 0.0;
    } else if ((fmet || xmet) && doubted()) {
      break;  // converged where it cannot tell: said by the end lines
    } else if ((fmet || xmet) && !c_.met_verdict.empty()) {
      iconv = 1;
      report(io::kIterates, iterfile,
             "POWELL: criterion met (change in " + std::string(fmet ? "function value" : "parameters") + ") " +
                 c_.met_verdict);
    } else if (fmet) {
      iconv = 1;
      if (!pool_) {
        io::append_line(io::kIterates, iterfile, fmt::free("CONVERGENCE : Change in function value", c_.flevel));
        io::screen(fmt::free("CONVERGENCE : CHANGE IN FUNCTION VALUE", c_.flevel));
      }
    } else if (xmet) {
      iconv = 1;
      if (!pool_) {
        io::append_line(io::kIterates, iterfile, fmt::free("CONVERGENCE : Change in parameters", c_.xconv, xdel));
        io::screen(fmt::free("CONVERGENCE : CHANGE IN PARAMETERS", c_.xconv));
      }
    }
    if (iconv == 1) break;
  }

  // write: an unconverged end, then the final point
  if (!pool_ && iconv == 0 && !doubt.empty()) {
    const std::string iterfile(fmt::trim(filenames.iterfile));
    report(io::kIterates, iterfile, "POWELL: criterion met where it cannot tell a maximum - not converged !");
    for (const auto& l : doubt) report(io::kIterates, iterfile, l);
  } else if (!pool_ && iconv == 0) {
    end_lines(stuck, unresolved, budget, refused);
  }
  fmin = L.ffmin;
  L.x2par(L.x);
  for (int i = 1; i <= n_; ++i) xvec(i) = L.parvec(i);
  return PowellStatus::Ok;
}

constexpr int kTriordStopLines = 6;  // the lines of a triple that ends the run

// The four lines that describe a triple that cannot take a point, and the
// two that tell a user what it means when it ends the run: the search met
// points that are no valid covariance matrices on both sides of its
// bracket, and nothing is lost, as every better point went to "BestPoint".
void triple_lines(const double* fvec, const double* zvec, double ftry, double zz) {
  errl_set(1, fmt::free("Subroutine TRIORD: Invalid triplett"));
  errl_set(2, " Z" + fmt::G(zvec[0], 20, 8) + fmt::G(zvec[1], 20, 8) + fmt::G(zvec[2], 20, 8));
  errl_set(3, " F" + fmt::G(fvec[0], 20, 8) + fmt::G(fvec[1], 20, 8) + fmt::G(fvec[2], 20, 8));
  errl_set(4, " Cannot fit:" + fmt::G(zz, 20, 8) + fmt::G(ftry, 20, 8));
  errl_set(5, " ... the search ran to the edge of the parameter space");
  errl_set(6, " ... \"BestPoint\" keeps the best point found: go on with -c, or --best");
}

}  // namespace

// ---- the line minimisation --------------------------------------------------------

PowellLine::PowellLine(const PowellFunction& f, const PowellControl& c, const Arr1<int>& notfixed, int n, LineRules rules)
    : f_(f), c_(c), n_(n), free_(notfixed), rules_(rules) {
  const char* nm = "powell";
  x.alloc(nm, 1, n, 1.0);
  scalevec.alloc(nm, 1, n, 0.0);
  parvec.alloc(nm, 1, n, 0.0);
  dirvec.alloc(nm, 1, n, 0.0);
  xtry.alloc(nm, 1, n, 0.0);
  zz0_ = 20.0 * c.zero;
}

bool PowellLine::invalid(double f) const { return std::fabs(f - kInvalid) < zz0_; }

// powell.x2par: the parameters on the estimation scale.
void PowellLine::x2par(const Arr1<double>& w) {
  for (int i = 1; i <= n_; ++i) parvec(i) = is_free(i) ? c_.scales.to_param(i, w(i) * scalevec(i)) : w(i) * scalevec(i);
  if (c_.clamp) c_.clamp(parvec);
}

double PowellLine::eval(const Arr1<double>& w) {
  x2par(w);
  return f_(parvec);
}

// The point x + z d of the current direction, free components only.
double PowellLine::eval_along(double z) {
  for (int i = 1; i <= n_; ++i) xtry(i) = is_free(i) ? x(i) + z * dirvec(i) : x(i);
  return eval(xtry);
}

// Accepts the best point of the triple (the current one when the triple
// holds no valid point).
void PowellLine::accept() {
  const int m = ipsmin(fvec, kInvalid, 3);
  if (m == 0) return;
  fvalue = ffmin = fvec[m - 1];
  for (int i = 1; i <= n_; ++i)
    if (is_free(i)) x(i) += zvec[m - 1] * dirvec(i);
}

// One trial of a line search at z: invalid points are pulled back toward
// the current (valid) point, then the result goes into the triple.  done
// comes back true when the line search ends here without moving; spent
// when the line search's pull-backs ran out at an invalid point (the
// search then takes the best point of its triple); both when the triple
// cannot take the point (equal ends) and the line search ends at its best
// point.
PowellStatus PowellLine::trial(double z, int& ntrial, bool& done, bool& spent) {
  const bool pool = rules_ == LineRules::Pool;
  ++ntrial;
  double ftry = eval_along(z);
  while (invalid(ftry) && z != 0.0 && std::isfinite(z)) {
    // the current point may itself be refused (its value taken from the
    // best point): pulling back toward it then never ends
    if (pulls_ == kCheckCurrent && !current_ok_) {
      if (invalid(eval_along(0.0))) {
        spent = true;
        return PowellStatus::Ok;
      }
      current_ok_ = true;
    }
    if (pulls_ >= kMaxPullBacks || z * kPullBack == z) {
      spent = true;
      return PowellStatus::Ok;
    }
    ++pulls_;
    if (pool) ++ntrial;
    z *= kPullBack;
    ftry = eval_along(z);
  }
  bool lfail = false;
  const TriordPolicy pol = c_.pooling ? TriordPolicy::Pool : c_.penalised ? TriordPolicy::Caution : TriordPolicy::Stop;
  if (!triord(fvec, zvec, ftry, z, kInvalid, lfail, pol) && pol == TriordPolicy::Stop) {
    // Equal ends (both invalid points of the barrier, or values the steps
    // no longer tell apart) leave no bracket to narrow: the line search
    // ends at the best point of its triple, as where its trial points stay
    // invalid, and the search goes on; the triple is written for the user.
    const std::string iterfile(fmt::trim(filenames.iterfile));
    report(io::kIterates, iterfile, "POWELL: a line search ended at a triple that cannot take its trial point:");
    for (int k = 1; k <= 4; ++k) report(io::kIterates, iterfile, std::string(fmt::trim(errorlines.errl[k])));
    spent = done = true;
    return PowellStatus::Ok;
  }
  if (lfail) {
    io::screen(fmt::free("lfail", fvec[0], fvec[1], fvec[2], zvec[0], zvec[1], zvec[2]));
    if (c_.show_best) c_.show_best();
    std::string xs = " ";
    for (int i = 1; i <= n_; ++i) (xs += ' ') += fmt::free_item(x(i));
    io::screen(xs);
    zlm_pause();
    done = true;
  }
  return PowellStatus::Ok;
}

// The first step of REML's line search: a change within numbers.zero
// either way doubles the step; false ends the line search on the spot.
bool PowellLine::first_step_reml(double& z) {
  const double zero = c_.zero;
  z = zzstep_;
  for (int doubled = 0;; ++doubled) {
    double ftry = eval_along(z);
    for (int ninv = 1; invalid(ftry) && ninv < kFirstInvalid; ++ninv) {
      z *= kPullBack;
      ftry = eval_along(z);
    }
    const double diff = ftry - fvalue;
    if (diff > zero) {
      zvec[0] = -kFar, zvec[1] = 0.0, zvec[2] = z;
      fvec[0] = kInvalid, fvec[1] = fvalue, fvec[2] = ftry;
      z = -zzstep_;
      return true;
    }
    if (diff < -zero) {
      zvec[0] = 0.0, zvec[1] = z, zvec[2] = kFar;
      fvec[0] = fvalue, fvec[1] = ftry, fvec[2] = kInvalid;
      z += zzstep_;
      return true;
    }
    // (a step that is no number, or one of 0 that doubling never makes
    // longer, ends the doubling as well)
    if (!(std::fabs(z) <= zlimit_) || doubled >= kMaxDoublings) {
      io::screen(fmt::free("dflmin : max. change in parameter value does not"));
      io::screen(fmt::free("         alter function value(s) !!!"));
      end = reach(std::fabs(z)) >= kReach ? LineEnd::Settled : LineEnd::Unresolved;
      return false;  // the point is kept
    }
    z *= 2.0;
  }
}

// The largest change of a scaled parameter (its starting size is 1) over
// a stretch span of the current direction; 0 for a stretch or direction
// that is no number.
double PowellLine::reach(double span) const {
  double dmax = 0.0;
  for (int i = 1; i <= n_; ++i)
    if (is_free(i)) dmax = std::max(dmax, std::fabs(dirvec(i)));
  const double r = span * dmax;
  return std::isfinite(r) ? r : 0.0;
}

// The first step of pooling's line search: only a change of exactly
// numbers.zero doubles the step, and the five invalid tries are counted
// over the doublings.
bool PowellLine::first_step_pool(double& z) {
  const double zero = c_.zero;
  z = zzstep_;
  int tries = 0;
  for (int doubled = 0;; ++doubled) {
    double ftry = eval_along(z);
    ++tries;
    while (invalid(ftry) && tries < kFirstInvalid) {
      z *= kPullBack;
      ftry = eval_along(z);
      ++tries;
    }
    const double diff = ftry - fvalue;
    if (diff > zero) {
      zvec[0] = -kFar, zvec[1] = 0.0, zvec[2] = z;
      fvec[0] = kInvalid, fvec[1] = fvalue, fvec[2] = ftry;
      z = -zzstep_;
      return true;
    }
    if (diff == zero) {
      if (!(std::fabs(z) <= zlimit_) || doubled >= kMaxDoublings) {
        ffmin = fvalue;
        return false;
      }
      z *= 2.0;
      continue;
    }
    zvec[0] = 0.0, zvec[1] = z, zvec[2] = kFar;
    fvec[0] = fvalue, fvec[1] = ftry, fvec[2] = kInvalid;
    z += zzstep_;
    return true;
  }
}

// powell.dflmin: line minimisation along dirvec by quadratic interpolation
// through a triple of points; iotrip says that the triple is filled.
PowellStatus PowellLine::dflmin(bool iotrip) {
  // set up
  const bool pool = rules_ == LineRules::Pool;
  zstep = std::fabs(zstep);
  zzstep_ = std::max(20.0 * zaccur, std::min(0.1 * zstep, zzlim));
  zlimit_ = 10.0 * zzstep_;
  const double zero = c_.zero;
  int ntrial = 0;
  double z = 0.0;
  end = LineEnd::Settled;
  pulls_ = 0;
  current_ok_ = false;

  // compute: first step, bracketing one side
  if (!iotrip && !(pool ? first_step_pool(z) : first_step_reml(z))) return PowellStatus::Ok;

  // compute: trials and three-point analyses
  bool analyse = iotrip;
  for (;;) {
    if (!analyse) {
      if (ntrial >= kMaxTrials) {
        end = LineEnd::Budget;
        break;
      }
      bool done = false, spent = false;
      const PowellStatus st = trial(z, ntrial, done, spent);
      if (st != PowellStatus::Ok) return st;
      // (both: a triple that could not take its point, whose best point
      // the line search keeps)
      if (spent) {
        end = done ? LineEnd::Failed : LineEnd::Invalid;
        break;
      }
      if (done) {
        end = LineEnd::Failed;
        return PowellStatus::Ok;
      }
    }
    analyse = false;
    const double z1 = zvec[0], z2 = zvec[1], z3 = zvec[2];
    const double f1 = fvec[0], f2 = fvec[1], f3 = fvec[2];
    const double z23 = z2 - z3, z31 = z3 - z1, z12 = z1 - z2;
    const double zz23 = z2 * z2 - z3 * z3, zz31 = z3 * z3 - z1 * z1, zz12 = z1 * z1 - z2 * z2;
    const double det2 = z23 * f1 + z31 * f2 + z12 * f3;
    if (std::fabs(det2) < zero) {
      if (!pool) io::screen(fmt::free("equations undetermined", det2));
      // values on a straight line: a flat stretch, or steps too short to
      // show any curvature
      end = reach(z3 - z1) >= kReach ? LineEnd::Settled : LineEnd::Unresolved;
      break;
    }
    const double det = z12 * z23 * z31;
    deriv2 = -2.0 * det2 / det;
    if (std::fabs(det) < zero && deriv2 < zero) deriv2 = zero;
    int extrapolate = 0;  // end beyond which the next trial lies
    if (deriv2 < zero) {
      extrapolate = f3 <= f1 ? 3 : 1;
    } else {
      const double zs = 0.5 * (zz23 * f1 + zz31 * f2 + zz12 * f3) / det2;
      const double d1 = std::fabs(z1 - zs), d3 = std::fabs(z3 - zs);
      // A vertex inside the bracket is the best guess however far it lies
      // from both ends: the triple of a new direction spans -1 to 1, often
      // more than the reach of the steps along it.  (Pooling and penalised
      // runs accept the best point of such a triple.)
      const bool inside = zs > z1 && zs < z3;
      if (std::min(d1, d3) <= zlimit_ || (inside && !pool && !c_.penalised)) {
        const int mb = ipsmin(fvec, kInvalid, 3);
        const double zb = mb > 0 ? zvec[mb - 1] : z2;
        const bool near =
            d1 < zaccur || d3 < zaccur || std::fabs(z2 - zs) < zaccur || std::fabs(zs - zb) <= kZlevel * std::fabs(zs);
        // resolved: the parabola promises the vertex less than the share
        // of the criterion beyond the best point (a step scale of 1 or
        // more settles its line searches 2% of a parameter off the
        // minimum, and the change over an iterate then stays below the
        // criterion far from the top)
        const bool resolved = !c_.resolve || 0.5 * deriv2 * (zb - zs) * (zb - zs) < kLineShare * c_.flevel;
        if (near && resolved) break;
        z = zs;
      } else if (zs < z1 - zlimit_) {
        extrapolate = 1;
      } else if (zs > z3 + zlimit_) {
        extrapolate = 3;
      } else {
        break;
      }
    }
    if (extrapolate != 0) {
      const double zk = zvec[extrapolate - 1];
      z = zk + (zk - z2 >= 0.0 ? 1.0 : -1.0) * zlimit_;
    }
  }

  // write: the best point of the triple
  accept();
  return PowellStatus::Ok;
}

int ipsmin(const double* vec, double big, int n) {
  int m = 0;
  for (int i = 1; i <= n; ++i)
    if (vec[i - 1] < big && (m == 0 || vec[i - 1] < vec[m - 1])) m = i;
  return m;
}

bool triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail, TriordPolicy policy) {
  // set up
  lfail = false;
  double* z = zvec;
  double* f = fvec;
  auto set = [&](double za, double fa, double zb, double fb, double zc, double fc) {
    z[0] = za, z[1] = zb, z[2] = zc;
    f[0] = fa, f[1] = fb, f[2] = fc;
  };
  const double ff = std::max(f[0], f[2]);

  // compute: a better point inside the bracket narrows it
  if (ff != big) {
    if (ftry < f[0] && ftry < f[1] && z[0] < zz && zz < z[1]) {
      set(z[0], f[0], zz, ftry, z[1], f[1]);
      return true;
    }
    if (ftry < f[2] && ftry < f[1] && z[1] < zz && zz < z[2]) {
      set(z[1], f[1], zz, ftry, z[2], f[2]);
      return true;
    }
  }

  // compute: otherwise the higher end goes
  if (f[0] > f[2]) {
    if (zz < z[1]) set(zz, ftry, z[1], f[1], z[2], f[2]);
    else if (zz < z[2]) set(z[1], f[1], zz, ftry, z[2], f[2]);
    else set(z[1], f[1], z[2], f[2], zz, ftry);
    return true;
  }
  if (f[0] < f[2]) {
    if (zz > z[1]) set(z[0], f[0], z[1], f[1], zz, ftry);
    else if (zz > z[0]) set(z[0], f[0], zz, ftry, z[1], f[1]);
    else set(zz, ftry, z[0], f[0], z[1], f[1]);
    return true;
  }

  // compute: both ends invalid (a first step that stayed beyond the edge
  // of the parameter space, the other side unexplored) and a valid point
  // on one side of the middle: it takes the place of the end on its side,
  // and the search goes on from the valid points instead of ending the
  // run (the tolerant policies of penalised and pooling runs keep their
  // own ways)
  if (policy == TriordPolicy::Stop && f[0] == big && f[2] == big && ftry < big && zz != z[1]) {
    if (zz < z[1]) set(zz, ftry, z[1], f[1], z[2], f[2]);
    else set(z[0], f[0], z[1], f[1], zz, ftry);
    return true;
  }

  // write: equal ends, nothing to drop
  triple_lines(fvec, zvec, ftry, zz);
  if (policy == TriordPolicy::Caution) {
    write_errlines(1, 4, false);
    zlm_caution();
    ftry = big;
    lfail = true;
  }
  return false;
}

void triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail) {
  const TriordPolicy pol = options.poolcovs ? TriordPolicy::Pool : options.penalize ? TriordPolicy::Caution : TriordPolicy::Stop;
  if (!triord(fvec, zvec, ftry, zz, big, lfail, pol) && pol == TriordPolicy::Stop)
    write_errlines(1, kTriordStopLines, true);
}

PowellControl powell_control() {
  PowellControl c;
  c.xconv = maximise.powell_conv;
  c.escale = maximise.powell_scale;
  c.flevel = maximise.powell_fdiff;
  c.zero = numbers.zero;
  c.xbest = estimates.xbest;
  c.confirm = true;
  const auto& es = estimates;
  c.start_is_best = es.has_best;
  for (std::int64_t i = es.parvec.lo(); i <= es.parvec.hi() && c.start_is_best; ++i)
    c.start_is_best = es.parbest.allocated() && i <= es.parbest.hi() && es.parbest(i) == es.parvec(i);
  c.penalised = penalties.ptune > 0.0;
  c.pooling = options.poolcovs;
  c.scales = search_scales(estimates.parvec);
  c.resolve = true;
  c.end_doubt = bound_end_doubt;
  c.probe = search_probe();
  c.show_best = [] {
    io::screen(fmt::free(estimates.xbest));
    std::string s = " ";
    for (std::int64_t i = estimates.parbest.lo(); i <= estimates.parbest.hi(); ++i)
      (s += ' ') += fmt::free_item(estimates.parbest(i));
    io::screen(s);
  };
  // the canonical eigenvalues of a penalised analysis stay in range
  if (options.penalize && fmt::trim(penalties.penchoice) == "CANEIG" && fmt::trim(penalties.can_form) != "NO-CANON")
    c.clamp = [](Arr1<double>& x) { constrain_caneig(numbers.small, x); };
  return c;
}

void powell_stop(PowellStatus st, int nparm, double escale) {
  if (st == PowellStatus::InvalidStart) {
    errl_set(1, fmt::free("Routine \"POWELL\": Invalid starting point "));
    errl_set(2, fmt::free(1.0, nparm, 1.0));
    write_errlines(1, 2, true);
  }
  if (st == PowellStatus::BadScale) {
    errl_set(1, fmt::free("Routine \"POWELL\": step scale", escale, "gives no step"));
    errl_set(2, fmt::free(" ... the scale must be a number above 0, as --powell50,0.2 (0.2 is the default)"));
    write_errlines(1, 2, true);
  }
  write_errlines(1, kTriordStopLines, true);
  stopzelmor();  // not reached: the lines above end the run
}

PowellStatus powell(const PowellFunction& f, const PowellControl& ctl, const Arr1<int>& notfixed, double& fmin,
                    Arr1<double>& xvec, int nparm, int mxround, int& iconv, int* rounds) {
  Search s(f, ctl, notfixed, nparm);
  int n = 0;
  const PowellStatus st = s.run(xvec, fmin, mxround, iconv, n);
  if (rounds) *rounds = n;
  return st;
}

}  // namespace zl
