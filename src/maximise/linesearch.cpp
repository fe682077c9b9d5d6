// Line search of AI-REML.
#include "maximise/linesearch.h"

#include <cmath>

#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "state/linesearch_record.h"
#include "state/options.h"

namespace zl {

void linesrch_init() {
  // Machine precision by halving: the first t with 1 + t == 1 is 2^-53.
  volatile double t = 1.0;
  for (;;) {
    volatile double u = 1.0 + t;
    if (u == 1.0) break;
    t = t * 0.5;
  }
  const double eps = 2.0 * t;
  const double e3 = std::pow(eps, 0.3333333333333333);
  linesearch.alpha = 1e-4;
  linesearch.ll = 0.1;
  linesearch.uu = 0.5;
  linesearch.steptl = e3 * e3;
}

LineSettings line_settings() {
  LineSettings s;
  s.uu = linesearch.uu;
  s.ll = linesearch.ll;
  s.alpha = linesearch.alpha;
  s.steptl = linesearch.steptl;
  s.details = options.details;
  return s;
}

void line_search(const LineFunction& f, const LineSettings& s, int nparm, double xlik0, double& xlik1,
                 double& lambda, const Arr1<double>& xvec0, Arr1<double>& xvec1, Arr1<double>& steps, double slope,
                 bool& fail, double& stpmax) {
  // ---- set up: relative length, cap on the step ----
  fail = false;
  double rln = 0.0, xnorm = 0.0, snorm = 0.0;
  bool finite = true;
  for (int i = 1; i <= nparm; ++i) {
    rln = std::max(rln, std::fabs(steps(i)) / std::max(std::fabs(xvec0(i)), 1.0));
    xnorm += xvec0(i) * xvec0(i);
    snorm += steps(i) * steps(i);
    finite = finite && std::isfinite(steps(i));
  }
  xnorm = std::sqrt(xnorm);
  snorm = std::sqrt(snorm);
  const double lenstep = snorm;  // length before any shortening, for the reports
  // a step that is no number has no factor that makes it valid
  const double lambda_min = finite ? s.steptl / rln : HUGE_VAL;
  stpmax = std::max(900.0 * xnorm, 1000.0);
  if (snorm > stpmax)
    for (int i = 1; i <= nparm; ++i) steps(i) *= stpmax / snorm;

  // -log L of a trial point; a refused one (-1e36) counts as worse than
  // the current point at any scale (1e36 at the usual ones, so that the
  // search is as it always was there): a penalised log L far off lies
  // below -1e36, and a refused point once passed for a gain on it
  const double f0 = -xlik0;
  const double f_refused = kBigLogL + 2.0 * std::fabs(f0);
  auto value = [&](double x) { return refused_point(x) ? f_refused : -x; };
  auto eval = [&](double lam) {
    for (int i = 1; i <= nparm; ++i) xvec1(i) = xvec0(i) + lam * steps(i);
    xlik1 = f(xvec1);
    return value(xlik1);
  };
  auto failed = [&] {
    io::screen(fmt::free("line search failed", xlik0, xlik1, lambda, lambda_min));
    fail = true;
  };
  double f1 = value(xlik1);

  // ---- an invalid trial point: shrink until valid ----
  // The current point is valid, so a short enough step is; a step that no
  // factor below the smallest step factor makes valid (a step that is no
  // number) fails instead of shrinking for ever.  A refused point is told
  // by its value, not by its size: a valid penalised log L far off lies
  // below -1e36, and shrunk as a refused one it left the steps of such a
  // search no interpolation
  while (refused_point(xlik1)) {
    if (!(lambda >= lambda_min)) {
      failed();
      return;
    }
    lambda *= 0.8;
    f1 = eval(lambda);
    if (s.details) io::screen(fmt::free(lambda, xlik1, lenstep));
    if (f1 < f0) return;
  }
  double lprev = lambda, fprev = f1;

  // ---- first backtrack: the quadratic ----
  double lam1 = -(0.5 * slope) / ((fprev - f0) - slope);
  lam1 = std::min(lam1, s.uu * lambda);
  lam1 = std::max(lam1, s.ll * lambda);
  if (s.details)
    io::screen((fmt::Line() << " " << "alpha" << fmt::G(lam1, 13, 5) << fmt::G(lambda, 13, 5) << "  " << "slope"
                           << fmt::G(slope, 13, 5)).str());
  if (!std::isfinite(lam1)) {
    failed();
    return;
  }
  lambda = lam1;
  f1 = eval(lambda);
  while (refused_point(xlik1)) {
    if (!(lambda >= lambda_min)) {
      failed();
      return;
    }
    lambda *= 0.99;
    f1 = eval(lambda);
    if (s.details) io::screen(fmt::free("inv", lambda, xlik1, lenstep));
  }
  if (f1 <= f0 + s.alpha * lambda * slope) return;

  // ---- cubic steps ----
  if (lambda >= lambda_min) {
    for (int itry = 1; itry <= 6; ++itry) {
      const double t1 = (f1 - f0) - lambda * slope;
      const double t2 = (fprev - f0) - lprev * slope;
      const double t3 = 1.0 / (lambda - lprev);
      const double a = t3 * (t1 / (lambda * lambda) - t2 / (lprev * lprev));
      const double b = t3 * (t2 * lambda / (lprev * lprev) - lprev * t1 / (lambda * lambda));
      const double dd = b * b - 3.0 * a * slope;
      const double sg = a >= 0.0 ? 1.0 : -1.0;
      if (a == 0.0) {
        // No cubic term: the minimum of the quadratic b l^2 + slope l.
        lam1 = -slope / (2.0 * b);
      } else if (dd > b * b) {
        lam1 = (-b + sg * std::sqrt(dd)) / (3.0 * a);
      } else if (dd > 0.0) {
        lam1 = (-b - sg * std::sqrt(dd)) / (3.0 * a);
      } else {
        lam1 = -(0.5 * slope) / ((f1 - f0) - slope);
      }
      lam1 = std::min(lam1, s.uu * lambda);
      if (!std::isfinite(lam1)) break;
      lprev = lambda;
      fprev = f1;
      lambda = lam1 >= s.ll * lambda ? lam1 : s.ll * lambda;
      f1 = eval(lambda);
      if (s.details) io::screen(fmt::free("cub", itry, lambda, xlik1, xlik0));
      if (f1 <= f0 + s.alpha * lambda * slope) return;
      if (lambda < lambda_min) break;
    }
  }

  // ---- failure ----
  failed();
}

}  // namespace zl
