#include "maximise/simplex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/repeatbound.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/iterates.h"
#include "likelihood/likelihood.h"
#include "likelihood/gainleft.h"
#include "maximise/powell.h"
#include "maximise/searchprobe.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

constexpr double kReflect = 1.0, kContract = 0.5, kExpand = 2.0;
// A value of a message, to six significant digits.
std::string simplex_value(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// What the steps of a starting simplex are shares of: the start, or the
// size that stands for it (near 0 a floor; for the log of a standard
// deviation the deviation's, the coordinate it is stepped in).
std::string size_words(const SimplexResult& r, const SimplexControl& c) {
  const double y = c.scales.to_search(r.iparm, r.start);
  if (y == r.start && std::fabs(r.size) == std::fabs(y)) return "its start";
  return "its size " + simplex_value(std::fabs(r.size));
}

// The lines of a starting simplex that could not be formed (r, from the
// starting point xvec with the settings c): which parameter, its start
// and its last step, why (the bound of repeated records where the step
// crosses it) and what to do.
std::vector<std::string> no_polytope_lines(const SimplexResult& r, const Arr1<double>& xvec, const SimplexControl& c) {
  // compute: the margins to the bound of repeated records of the start and
  // of the last point tried (none without such a bound)
  const std::vector<double> m0 = repeat_margins(xvec);
  Arr1<double> x = xvec;
  x(r.iparm) = c.scales.to_param(r.iparm, c.scales.to_search(r.iparm, r.start) + r.step);
  const std::vector<double> m1 = repeat_margins(x);
  const bool bound = !m0.empty() && !m1.empty() && *std::min_element(m1.begin(), m1.end()) < kRepeatBarrier;

  // write
  const std::string name = std::string(fmt::trim(estimates.parnames(r.iparm)));
  std::vector<std::string> out = {
      fmt::free("SIMPLEX: Could not establish initial polytope"),
      "   ... parameter " + std::to_string(r.iparm) + " (\"" + name + "\"), started at " + simplex_value(r.start) +
          ": its vertex stays invalid after " + std::to_string(c.tries) + " steps from the start,",
      "       the first " + simplex_value(c.step) + " times " + size_words(r, c) +
          ", each later one half the one before (the last " + simplex_value(r.step) + ")"};
  if (bound) {
    const std::string code = "RPTCOV " + std::string(fmt::trim(residualvars.repeat_resids));
    out.push_back("   ... the start lies near the bound of the residual covariances of repeated records (" + code +
                  "), which");
    out.push_back("       the steps cross: scaled to a unit diagonal the least eigenvalue of an animal's matrix of terms is " +
                  simplex_value(*std::min_element(m0.begin(), m0.end())));
    out.push_back("       (0 on the bound)");
    out.push_back("   -> start further inside the bound (the covariances in VARIANCE residual nearer to zero), or use"
                  " AI-REML");
    out.push_back("      (--aireml), which moves along the bound");
  } else {
    out.push_back("   -> start from values further from where a covariance matrix stops being one, or use AI-REML"
                  " (--aireml)");
  }
  return out;
}

}  // namespace

SimplexResult simplex_search(const SimplexFunction& f, const SimplexControl& c, const Arr1<int>& fixed, double& fmin,
                             Arr1<double>& xvec, int nparm) {
  // the polytope lies in the search's coordinates (c.scales); every
  // evaluation takes them back to the parameters, and a parameter the
  // evaluation corrects (a floor) comes back corrected.  A parameter that
  // does not move is carried as it stands, to the last digit.
  auto moves = [&](int i) { return !(fixed.allocated() && i <= fixed.hi() && fixed(i)); };
  auto to_search = [&](int i, double p) { return moves(i) ? c.scales.to_search(i, p) : p; };
  auto to_param = [&](int i, double y) { return moves(i) ? c.scales.to_param(i, y) : y; };
  Arr1<double> xs = xvec, pv = xvec;
  for (int i = 1; i <= nparm; ++i) xs(i) = to_search(i, xvec(i));
  auto fy = [&](Arr1<double>& y) {
    for (int i = 1; i <= nparm; ++i) pv(i) = to_param(i, y(i));
    const double fv = f(pv);
    for (int i = 1; i <= nparm; ++i)
      if (pv(i) != to_param(i, y(i))) y(i) = to_search(i, pv(i));
    return fv;
  };
  auto back = [&] {
    for (int i = 1; i <= nparm; ++i) xvec(i) = to_param(i, xs(i));
  };
  SimplexResult res;
  if (!c.quiet) {
    errl_set(1, fmt::free("Starting DF search using SIMPLEX -- log L =", c.xbest));
    write_errlines(1, 1, false);
  }

  // set up: the free parameters and their vertices
  Arr1<int> jvec("jvec", 1, std::max(nparm, 1), 0);
  int kparm = 0;
  for (int i = 1; i <= nparm; ++i)
    if (!(fixed.allocated() && i <= fixed.hi() && fixed(i))) jvec(i) = ++kparm;
  const int nv = kparm + 1;
  Arr2<double> poly("poly", 1, std::max(nparm, 1), 1, nv, 0.0);
  Arr1<double> fcvec("fcvec", 1, nv, 0.0), center("center", 1, std::max(nparm, 1), 0.0),
      tryvec("tryvec", 1, std::max(nparm, 1), 0.0), step("step", 1, std::max(nparm, 1), 0.0);
  auto put = [&](int j, const Arr1<double>& x, double fv) {
    for (int i = 1; i <= nparm; ++i) poly(i, j) = x(i);
    fcvec(j) = fv;
  };
  // A polytope around the point xs of value fv: one vertex a step along
  // each free parameter, the step halved after an invalid one.  A restart
  // tries the other side too before it halves, and gives up (false) where
  // neither is valid; the start reports the parameter in res.
  auto polytope = [&](double fv0, bool restart) {
    put(nv, xs, fv0);
    for (int i = 1; i <= nparm; ++i) {
      if (jvec(i) == 0) continue;
      const double start = xs(i);
      double fv = kBigLogL, tried = step(i);
      for (int t = 1; t <= c.tries; ++t) {
        for (const double side : {1.0, -1.0}) {
          tried = side * step(i);
          xs(i) = start + tried;
          fv = fy(xs);
          if (fv != kBigLogL || !restart) break;
        }
        if (fv != kBigLogL) break;
        step(i) *= 0.5;
      }
      xs(i) = start;
      if (fv == kBigLogL) {
        res.iparm = i;
        res.start = c.scales.to_param(i, start);
        res.size = c.scales.size(i, start);
        res.step = tried;
        return false;
      }
      xs(i) = start + tried;
      put(jvec(i), xs, fv);
      xs(i) = start;
    }
    return true;
  };
  // a share of each coordinate's size (the value, or its floor near 0)
  auto steps_from = [&](const Arr1<double>& x) {
    for (int i = 1; i <= nparm; ++i) step(i) = c.step * c.scales.size(i, x(i));
  };

  // compute: the starting simplex
  steps_from(xs);
  const double fstart = fy(xs);
  if (!polytope(fstart, false)) {
    res.status = SimplexStatus::NoPolytope;
    fmin = fstart;
    back();
    return res;
  }

  // compute: the iterates
  auto best = [&](int& imin) {
    imin = nv;
    for (int j = 1; j <= kparm; ++j)
      if (fcvec(j) < fcvec(imin)) imin = j;
    return fcvec(imin);
  };
  int imin = nv;
  double variance = 0.0;
  bool confirming = false;  // the polytope is a restart from the best vertex of value fconfirm
  double fconfirm = 0.0;
  double restart_gain = 0.0;  // what the restart before gained (0: none)
  for (int nround = 1;; ++nround) {
    res.nround = nround;
    fmin = best(imin);
    int imax = nv;
    for (int j = 1; j <= kparm; ++j)
      if (fcvec(j) > fcvec(imax)) imax = j;
    const double fmax = fcvec(imax), xprev = -fmin / 2.0;
    int imax1 = 0;
    double fmax1 = fmin;
    for (int j = 1; j <= nv; ++j)
      if (j != imax && fcvec(j) > fmax1) fmax1 = fcvec(j), imax1 = j;
    // One free parameter: the simplex is a segment, whose end that is not
    // the worst is at once the best and the second worst.  Only ends of
    // equal value leave it without a direction.
    if (imax1 == 0 && kparm == 1 && imax != imin) imax1 = imin;
    if (imax1 == 0) {
      if (c.penalised) {
        res.status = SimplexStatus::QuietEnd;
        back();
        return res;
      }
      // Shrunk onto one value after searching (a criterion of 0 asks for
      // more than the arithmetic holds): no reflection can move it.
      if (nround > 1) {
        res.status = SimplexStatus::Collapsed;
        break;
      }
      for (int j = 1; j <= nv; ++j) res.values.push_back(fcvec(j));
      res.status = SimplexStatus::Degenerate;
      // the search's end: its best vertex, which need not be the start
      for (int i = 1; i <= nparm; ++i) xs(i) = poly(i, imin);
      back();
      return res;
    }

    // centroid of all vertices but the worst, and the reflection
    for (int i = 1; i <= nparm; ++i) {
      double s = 0.0;
      for (int j = 1; j <= nv; ++j)
        if (j != imax) s += poly(i, j);
      center(i) = s * (1.0 / kparm);
    }
    for (int i = 1; i <= nparm; ++i) xs(i) = center(i) + kReflect * (center(i) - poly(i, imax));
    const double fvalue = fy(xs);

    if (fvalue >= fmin && fvalue <= fmax1) {
      put(imax, xs, fvalue);
    } else if (fvalue < fmin) {
      for (int i = 1; i <= nparm; ++i) tryvec(i) = center(i) + kExpand * (xs(i) - center(i));
      const double fexpnd = fy(tryvec);
      if (fexpnd < fvalue) {
        put(imax, tryvec, fexpnd);
      } else {
        put(imax, xs, fvalue);
      }
    } else {
      double ref = fvalue;
      if (fvalue >= fmax) {
        ref = fmax;
        for (int i = 1; i <= nparm; ++i) xs(i) = center(i) + kContract * (poly(i, imax) - center(i));
      } else {
        for (int i = 1; i <= nparm; ++i) xs(i) = center(i) + kContract * (xs(i) - center(i));
      }
      const double fcontr = fy(xs);
      if (fcontr < ref) {
        put(imax, xs, fcontr);
      } else {
        for (int j = 1; j <= nv; ++j) {
          if (j == imin) continue;
          for (int i = 1; i <= nparm; ++i) xs(i) = 0.5 * (poly(i, imin) + poly(i, j));
          put(j, xs, fy(xs));
        }
      }
    }

    // variance of the vertex values, shifted by the best of the iterate's start
    double fsum = 0.0, fss = 0.0;
    for (int j = 1; j <= nv; ++j) {
      const double d = fcvec(j) - fmin;
      fsum += d;
      fss += d * d;
    }
    variance = (fss - fsum * fsum / nv) / kparm;
    fmin = best(imin);
    // Ends of a segment that agree may straddle the minimum: a midpoint
    // below them takes the worse end's place and the search goes on.
    if (kparm == 1 && variance < c.conv) {
      const int iend = imin == nv ? 1 : nv;
      for (int i = 1; i <= nparm; ++i) xs(i) = 0.5 * (poly(i, 1) + poly(i, nv));
      const double fmid = fy(xs);
      if (fmid < fmin) {
        put(iend, xs, fmid);
        fmin = best(imin);
        variance = c.conv;
      }
    }
    const double xlike = -fmin / 2.0;
    if (nround % 25 == 0 && !c.quiet)
      io::screen(" Simplex: Iterate=" + fmt::I(nround, 5) + fmt::X(2) + "Variance=" + fmt::G(variance, 13, 5) +
                 fmt::X(2) + "log L=" + fmt::G(xlike, 15, 7));
    if (c.cchanges) {
      auto& cc = *c.cchanges;
      for (int k = 1; k <= 4; ++k) {
        cc(1, k) = cc(2, k);
        cc(2, k) = cc(3, k);
      }
      cc(3, 1) = xlike - xprev;
      cc(3, 2) = variance;
    }
    res.variance = variance;
    if (variance < c.conv) {
      // A polytope can shrink onto a point short of the minimum (flattened
      // along a valley): the end is confirmed by a fresh polytope from the
      // best vertex, and only a restart whose own end gains no more than
      // the spread of values the criterion allows (its square root) ends
      // the search; resolved, with what the rate of the restarts' gains
      // still promises.
      res.status = SimplexStatus::Ok;
      const double gain = fconfirm - fmin;
      const double left =
          c.resolve ? gain_left(gain, restart_gain, kGainResolution * std::max(1.0, std::fabs(fmin))) : gain;
      const bool confirmed = confirming && left <= std::sqrt(c.conv);
      if (confirming) restart_gain = gain;
      if (!c.confirm) break;
      if (confirmed) {
        // what the polytope cannot tell (a variance driven to its floor,
        // where it collapses in that coordinate): a step of each parameter
        // in its own scale can
        for (int i = 1; i <= nparm; ++i) xs(i) = poly(i, imin);
        const double fbest = fmin;
        double fstep = fbest;
        int iparm = 0;
        if (c.probe) {
          back();
          double xl = -fbest / 2.0;
          const ProbeResult pr = c.probe(xvec, xl);
          if (pr.gain > 0.0) {
            fstep = -2.0 * xl;
            iparm = pr.iparm;
            for (int i = 1; i <= nparm; ++i) xs(i) = to_search(i, xvec(i));
            put(imin, xs, fstep);  // the better point is the end, at least
          }
        }
        if (!(fbest - fstep > std::sqrt(c.conv)) || nround > c.its) break;
        steps_from(xs);
        if (!polytope(fstep, true)) break;
        if (!c.quiet)
          io::screen(fmt::free(" Simplex: a step of parameter", iparm, "in its own scale lowers -2 log L by",
                               fbest - fstep, "- a restart from there"));
        ++res.restarts;
        ++res.probe_steps;
        // a search from a new point: its own end is confirmed afresh
        confirming = false;
        restart_gain = 0.0;
        fmin = best(imin);
        continue;
      }
      if (nround > c.its) {
        res.status = SimplexStatus::IterLimit;  // no iterate left to confirm it
        break;
      }
      for (int i = 1; i <= nparm; ++i) xs(i) = poly(i, imin);
      const double fbest = fmin;
      steps_from(xs);
      if (!polytope(fbest, true)) {
        fmin = best(imin);  // nothing around it is valid: the end stands
        break;
      }
      if (!c.quiet)
        io::screen(" Simplex: variance of the vertex values below the criterion - confirming by a restart from the best"
                   " vertex");
      ++res.restarts;
      confirming = true;
      fconfirm = fbest;
      fmin = best(imin);
      continue;
    }
    if (nround > c.its) {
      res.status = SimplexStatus::IterLimit;
      break;
    }
  }

  // write: the best vertex
  for (int i = 1; i <= nparm; ++i) xs(i) = poly(i, imin);
  back();
  fmin = fcvec(imin);
  if (!c.quiet) {
    io::screen(fmt::free("Simplex: no. of iterates     =", res.nround));
    io::screen(fmt::free("         max. log likelihood =", -fmin / 2.0));
  }
  return res;
}

void simplex(double& fmin, Arr1<double>& xvec, int nparm) {
  // set up
  auto& mx = maximise;
  SimplexControl c;
  c.step = mx.simplx_step;
  c.its = mx.simplx_its;
  c.conv = mx.simplx_conv;
  c.penalised = options.penalize;
  c.xbest = estimates.xbest;
  c.cchanges = &mx.cchanges;
  c.scales = search_scales(xvec);
  c.confirm = true;
  c.resolve = true;
  c.probe = search_probe();
  const SimplexFunction f = search_loglike();
  std::vector<double> start(xvec.data(), xvec.data() + xvec.size());
  mx.converged = false;
  // what the run holds (fixed, or held at zero) takes no vertex: a vertex
  // that cannot move it would only repeat the start
  Arr1<int> held("held", 1, std::max(nparm, 1), 0);
  for (int i = 1; i <= nparm; ++i) held(i) = parameter_held(i);

  // compute
  const SimplexResult r = simplex_search(f, c, held, fmin, xvec, nparm);

  // write: stops, convergence and the parameter listing
  // A polytope that cannot be formed or cannot move, from a start that was
  // evaluated (an invalid start stops at its evaluation), ends the search
  // at the start, not the run: the lines say why, "not converged" follows.
  std::vector<std::string> why;
  if (r.status == SimplexStatus::NoPolytope) why = no_polytope_lines(r, xvec, c);
  if (r.status == SimplexStatus::Degenerate) {
    std::string line;
    for (double v : r.values) (line += ' ') += fmt::free_item(v);
    why = {fmt::free("SIMPLEX: Invalid polytope"), line};
    // every vertex (more than the start) at the starting value: the steps
    // did not move log L
    if (r.values.size() > 1 && std::all_of(r.values.begin(), r.values.end(), [&](double v) { return v == r.values[0]; })) {
      why.push_back("    ... steps of " + fmt::free_item(c.step) + " times the starting values do not change log L");
      why.push_back("    ... give a larger step, as --simplex1000,1e-7,0.2 (0.2 is the default)");
    }
  }
  if (r.status == SimplexStatus::QuietEnd) return;
  // Only the variance test is convergence: a search cut off by its limit,
  // or shrunk onto one value short of its criterion, is not converged, nor
  // one that met it on the bound of repeated records (bound_end_doubt),
  // and the summary says so.
  mx.converged = r.status == SimplexStatus::Ok;
  const std::vector<std::string> doubt = mx.converged ? bound_end_doubt(xvec) : std::vector<std::string>{};
  if (!doubt.empty()) mx.converged = false;
  std::vector<std::string> end;
  if (!doubt.empty()) {
    end = {"*** SIMPLEX : variance of the vertex values below the criterion where it cannot tell a maximum - not"
           " converged !"};
    end.insert(end.end(), doubt.begin(), doubt.end());
  } else if (r.status == SimplexStatus::Ok)
    end = {"*** SIMPLEX has converged", fmt::free("    Variance of vertex values =", r.variance, c.conv),
           fmt::free("    Restarts from the best vertex =", r.restarts)};
  else if (r.status == SimplexStatus::IterLimit)
    end = {"*** SIMPLEX : Max. no. of iterates reached - not converged !"};
  else if (!why.empty()) {
    end = why;
    end.push_back(r.status == SimplexStatus::NoPolytope
                      ? "*** SIMPLEX : no starting polytope, the search ends at its start - not converged !"
                      : "*** SIMPLEX : the polytope cannot move, the search ends at its best vertex - not converged !");
  } else
    end = {"*** SIMPLEX : every vertex has the same log L - the simplex cannot move - not converged !"};
  if (r.status == SimplexStatus::Ok && doubt.empty() && r.probe_steps > 0)
    end.push_back(fmt::free("    ... of them from a step of a parameter in its own scale =", r.probe_steps));
  io::open_unit(io::kIterates, std::string(fmt::trim(filenames.iterfile)), io::Mode::Append);
  for (const auto& l : end) {
    io::screen(l);
    io::write_line(io::kIterates, l);
  }
  io::close_unit(io::kIterates);
  options.verbose = true;
  for (int i = 1; i <= nparm; ++i)
    if (!held(i)) print_estimates(i, 0, start[static_cast<std::size_t>(i - 1)], xvec(i));
}

}  // namespace zl
