/*
 * Lowers the pooled function value that part_like gives for a parameter vector, by scoring with
 * derivatives or by two searches that need function values only. The scoring calls part_like
 * itself and passes each trial point through constrain first, while the Powell and simplex
 * searches reach part_like through one small adapter. The routines also work together through
 * shared records: plpool.part_derivs tells part_like whether derivatives are wanted, derivs holds
 * them with the map of free parameters, and constrain rebuilds a vector by way of model.cov.
 */
#include "parts/poolsearch.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "maximise/powell.h"
#include "maximise/simplex.h"
#include "parts/poollike.h"
#include "parts/poolparams.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/estimates_record.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"

namespace zl {

namespace {

// The searches pass only the vector, so its upper bound serves as the number of parameters; it
// must run from 1 to exactly that number. The log likelihood in x is dropped.
double pooled_f(Arr1<double>& p) {
  double f = 0.0, x = 0.0;
  part_like(static_cast<int>(p.hi()), p, f, x);
  return f;
}

}  // namespace

// With mround below 1 no point is evaluated: parvec stays as it is and xlike comes from the fvalue
// passed in. Otherwise the first part_like call overwrites fvalue.
void part_mscore(int mround, int nparm, Arr1<double>& parvec, double& fvalue, double& xlike) {
  // set up
  auto& d = derivs;
  const int n2 = d.nparm2;
  std::vector<double> step(static_cast<std::size_t>(n2));
  Arr1<double> parold("parold", 1, nparm, 0.0), parnew("parnew", 1, nparm, 0.0);

  // compute: scoring iterates
  for (int it = 1; it <= mround; ++it) {
    plpool.part_derivs = true;
    part_like(nparm, parvec, fvalue, xlike);
    for (int i = 1; i <= nparm; ++i) parold(i) = parvec(i);

    // gradient and information of log L over the free parameters
    for (int i = 1; i <= nparm; ++i) d.der1(i) *= -0.5;
    // The function value is -2 log L, hence the factors -0.5 and 0.5. With one parameter, der1 = 4
    // and der2 = 8 become -2 and 4, and the step is -2/4 = -0.5, downhill in the function value.
    for (std::int64_t k = d.der2.lo(); k <= d.der2.hi(); ++k) d.der2(k) *= 0.5;
    if (nparm == n2) {
      for (int i = 1; i <= nparm; ++i) d.grad(i) = d.der1(i);
      for (std::int64_t k = d.der2.lo(); k <= d.der2.hi(); ++k) d.hess(k) = d.der2(k);
    } else {
      std::int64_t ij = 0;
      for (int i = 1; i <= nparm; ++i)
        for (int j = i; j <= nparm; ++j) {
          // The count must advance before fixed parameters are skipped, as der2 holds the full
          // upper triangle row by row. With 3 parameters and the second fixed, elements 1, 3 and 6
          // are kept.
          ++ij;
          if (d.fixpar(i)) continue;
          if (j == i) d.grad(d.fixpos(i)) = d.der1(i);
          if (!d.fixpar(j)) d.hess(ihmssf(d.fixpos(i), d.fixpos(j), n2)) = d.der2(ij);
        }
    }
    double det = 0.0;
    int rank = 0;
    // The inverse replaces hess in place, so the product below already uses it.
    dxjxhf(d.hess.ptr(1), det, numbers.zero, rank, n2, false);
    for (int k = 1; k <= n2; ++k) {
      double s = 0.0;
      for (int l = 1; l <= n2; ++l) s += d.hess(ihmssf(k, l, n2)) * d.grad(l);
      step[static_cast<std::size_t>(k - 1)] = s;
    }

    // step halving until the value falls
    double fnew = 0.0, xlnew = 0.0;
    bool accepted = false;
    // Nine factors at most: 1/256 is about 0.0039, and the next half, 0.00195, is below the limit.
    for (double alpha = 1.0; alpha >= 0.002; alpha *= 0.5) {
      for (int i = 1; i <= nparm; ++i)
        parnew(i) = d.fixpar(i) ? parold(i) : parold(i) + alpha * step[static_cast<std::size_t>(d.fixpos(i) - 1)];
      // The point may be moved here, so the value tested and the vector kept both belong to the
      // constrained point, not to the plain step.
      constrain(parnew, true);
      plpool.part_derivs = false;
      part_like(nparm, parnew, fnew, xlnew);
      if (fnew < fvalue) {
        accepted = true;
        break;
      }
    }
    // parvec and fvalue still belong together here, both from the start of this iterate.
    if (!accepted) break;
    for (int i = 1; i <= nparm; ++i) parvec(i) = parnew(i);
    // Must be taken before fvalue is overwritten, or the change would always be zero.
    const bool converged = std::fabs(fnew - fvalue) < 1e-5;
    fvalue = fnew;
    if (converged) break;
  }
  if (mround >= 1) plpool.part_derivs = false;
  xlike = -0.5 * fvalue;
}

void constrain(Arr1<double>& ppvec, bool /*opt*/) {
  // set up
  const int mfit = numbers.mfit, krand = numbers.krand;
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  alloc_eig(mfit);
  auto& ed = eigendec;
  estimates.mestep = 1;
  std::vector<double> sig(m2 * static_cast<std::size_t>(krand + 1)), hh(m2), www(static_cast<std::size_t>(mfit) * (mfit + 1) / 2);
  // The small margin above part_small leaves room for rounding when the rebuilt matrix is checked
  // again.
  const double floor = 1.001 * plpool.part_small;
  bool changed = false;
  int pos = 0;

  // compute: per matrix, the eigenvalue floor, and the fixed zeros of the
  // residual
  for (int irand = 0; irand <= krand; ++irand) {
    const int kfit = model.kkfit(irand);
    double* s = sig.data() + static_cast<std::size_t>(irand) * m2;
    auto S = [s, mfit](int i, int j) -> double& { return s[(i - 1) + static_cast<std::size_t>(j - 1) * mfit]; };
    bool invalid = false;
    part_parvec2covs(ppvec, irand, pos, mfit, s, hh.data(), invalid);
    pool_half_on_units(s, mfit, kfit, www.data());
    if (const EigStatus est =
            eigem(www.data(), ed.eig.ptr(1), numbers.zero, numbers.eigzer, ed.es, mfit, ed.vv.ptr(1, 1), kfit, ed.ineg);
        est != EigStatus::Ok)
      eigem_stop(est, kfit);
    // The test uses part_small but the repair uses floor. With part_small 0.001, an eigenvalue of
    // 0.0010005 alone changes nothing; beside one of 0.0005, both become 0.001001.
    bool low = false;
    for (int k = 1; k <= kfit; ++k) low = low || ed.eig(k) < plpool.part_small;
    if (low) {
      changed = true;
      for (int i = 1; i <= kfit; ++i)
        for (int j = i; j <= kfit; ++j) {
          double v = 0.0;
          for (int k = 1; k <= kfit; ++k) v += ed.vv(i, k) * std::max(ed.eig(k), floor) * ed.vv(j, k);
          // The eigenvalues belong to the matrix on the traits' units, so each element is scaled
          // back by the units of its two traits.
          S(i, j) = S(j, i) = v * (pool_unit(i) * pool_unit(j));
        }
    }
    if (!model.diagonal(irand)) {
      // Follows the rebuilding above, which can make a held covariance nonzero again.
      for (int i = 1; i <= kfit; ++i)
        for (int j = i; j <= kfit; ++j)
          if (pool_held(irand, i, j) && S(j, i) != 0.0) {
            S(i, j) = S(j, i) = 0.0;
            changed = true;
          }
    }
  }

  // write: the matrices and the vector anew, only when something changed
  if (!changed) return;
  // Every matrix is written, changed or not, because the whole vector is then rebuilt from
  // model.cov.
  for (int irand = 0; irand <= krand; ++irand) {
    const int kfit = model.kkfit(irand);
    const double* s = sig.data() + static_cast<std::size_t>(irand) * m2;
    int q = 0;
    for (int i = 1; i <= kfit; ++i)
      for (int j = i; j <= kfit; ++j) {
        // A diagonal matrix stores variances only: order 3 fills 3 places instead of 6.
        if (model.diagonal(irand) && j != i) continue;
        model.cov(++q, irand) = s[(j - 1) + static_cast<std::size_t>(i - 1) * mfit];
      }
  }
  part_covs2parvec(ppvec);
}

void part_powell(double& fmin, Arr1<double>& xvec, int nparm, int mxround) {
  // set up: the fixed settings of this search; the start from the best
  // point only when one was valid since it was reset
  PowellControl c;
  c.escale = 0.2;
  c.xconv = 0.2;
  c.flevel = 1e-4;
  c.zero = numbers.zero;
  c.pooling = true;
  c.rules = LineRules::Pool;
  // Values down at -1e36 mean that no valid point has been recorded, so the control keeps its own
  // default.
  if (estimates.xbest > -1e36) c.xbest = estimates.xbest;

  // compute
  int iconv = 0, nround = 0;
  if (powell(pooled_f, c, estimates.notfixed, fmin, xvec, nparm, mxround, iconv, &nround) != PowellStatus::Ok) return;

  // write
  if (options.details) io::screen(fmt::free(nround, fmin));
}

void part_simplex(double& fmin, Arr1<double>& xvec, int nparm) {
  // set up: the settings of this search, through the record
  auto& mx = maximise;
  mx.simplx_step = 0.2;
  mx.simplx_its = 500;
  mx.simplx_conv = 1e-7;
  SimplexControl c;
  c.step = mx.simplx_step;
  c.its = mx.simplx_its;
  c.conv = mx.simplx_conv;
  c.penalised = options.penalize;
  c.tries = 10;
  c.quiet = true;
  plpool.part_derivs = false;
  // Cleared before the search, so the early returns below leave it false.
  mx.converged = false;

  // compute
  const SimplexResult r = simplex_search(pooled_f, c, derivs.fixpar, fmin, xvec, nparm);

  // write
  if (r.status == SimplexStatus::NoPolytope || r.status == SimplexStatus::QuietEnd) return;
  if (r.status == SimplexStatus::Degenerate) {
    int n = 0;
    errl_set(++n, fmt::free("SIMPLEX: Invalid polytope"));
    // Five values go on each line: 12 values take three lines after the heading.
    for (std::size_t i = 0; i < r.values.size(); i += 5) {
      std::string l;
      for (std::size_t j = i; j < std::min(r.values.size(), i + 5); ++j) l += " " + fmt::free_item(r.values[j]);
      errl_set(++n, l);
    }
    write_errlines(1, n, true);
  }
  mx.converged = true;
  if (options.details) io::screen(fmt::free("simplex", r.nround, fmin));
}

}  // namespace zl
