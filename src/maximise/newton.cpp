// Newton step and modification of the AI matrix.
#include "maximise/newton.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/modsigma.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/modchol.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace {

// Shifts tried on an AI matrix of deficient rank, each larger than the
// last; past them the generalised inverse of the last try gives the step.
constexpr int kRankTries = 200;

// The AI matrix and gradient of the free parameters into hess and grad.
void get_hessian(int nparm) {
  auto& d = derivs;
  const int n2 = d.nparm2;
  if (n2 == nparm) {
    const std::int64_t nh = static_cast<std::int64_t>(nparm) * (nparm + 1) / 2;
    for (std::int64_t k = 1; k <= nh; ++k) d.hess(k) = d.der2(k);
    for (int i = 1; i <= nparm; ++i) d.grad(i) = d.der1(i);
    return;
  }
  std::int64_t ij = 0;
  for (int i = 1; i <= nparm; ++i)
    for (int j = i; j <= nparm; ++j) {
      ++ij;
      if (d.fixpar(i) == 0 && d.fixpar(j) == 0) d.hess(ihmssf(d.fixpos(i), d.fixpos(j), n2)) = d.der2(ij);
    }
  for (int i = 1; i <= nparm; ++i)
    if (d.fixpar(i) == 0) d.grad(d.fixpos(i)) = d.der1(i);
}

// The free system on the parameters' own units: AI matrix D A D and
// gradient D g, D the unit of each parameter (parameter_units), so that
// the shift and the limits below see the same numbers whatever the units
// of the traits.  D is all 1 for data near unit scale.
void scale_free_system(const std::vector<double>& unit) {
  auto& d = derivs;
  const int n2 = d.nparm2;
  for (int i = 1; i <= n2; ++i) {
    const double ui = unit[static_cast<std::size_t>(d.vixpos(i))];
    d.grad(i) *= ui;
    for (int j = i; j <= n2; ++j) d.hess(ihmssf(i, j, n2)) *= ui * unit[static_cast<std::size_t>(d.vixpos(j))];
  }
}

// The free system of the record derivs for the modified Cholesky kernels.
NewtonSystem free_system() {
  auto& d = derivs;
  NewtonSystem sys;
  sys.n = d.nparm2;
  sys.hess = d.hess.data();
  sys.grad = d.grad.data();
  sys.vixpos = d.vixpos.data();
  sys.steps = d.newtsteps.data();
  sys.nsteps = d.newtsteps.size();
  return sys;
}

double step_slope(int nparm) {
  double s = 0.0;
  for (int i = 1; i <= nparm; ++i) s += derivs.newtsteps(i) * derivs.der1(i);
  return -s;
}

// Repairs the proposal where it leaves the admissible range.
void damage_control(Arr1<double>& parnew) {
  if (estimates.para_form(0) == ParForm::Original) {
    if (options.details) io::screen(" damage control residual");
    const int k = model.kkfit(0);
    const int nh = k * (k + 1) / 2;
    std::vector<double> ww(nh);
    // the eigenvalue floor holds on the rows' units (estimates.unitsc)
    std::vector<double> uu(static_cast<std::size_t>(nh), 1.0);
    if (estimates.unitsc.allocated())
      for (int i = 1; i <= k; ++i)
        for (int j = i; j <= k; ++j)
          uu[static_cast<std::size_t>(ihmssf(i, j, k) - 1)] = estimates.unitsc(i, 0) * estimates.unitsc(j, 0);
    for (int i = 0; i < nh; ++i) ww[i] = parnew(i + 1) / uu[i];
    SigmaRepair r = modify_sigma(numbers.zero, numbers.small, ww.data(), k);
    // a matrix that cannot be decomposed stays as proposed: its
    // evaluation refuses it
    if (r.changed && !r.failed)
      for (int i = 0; i < nh; ++i) parnew(i + 1) = ww[i] * uu[i];
  } else if (numbers.krand >= 1 && estimates.para_form(1) == ParForm::CanonDec && penalties.can_form != "LOGISTIC") {
    constrain_caneig(numbers.small, parnew);
  }
}

// The parameters (1..nparm held as [0..nparm-1]) that are diagonals of a
// Cholesky factor as they stand, not their logs.
std::vector<char> factor_diagonals(int nparm) {
  const auto& es = estimates;
  std::vector<char> diag(static_cast<std::size_t>(std::max(nparm, 0)), 0);
  if (!es.iparnos.allocated()) return diag;
  for (int p = 1; p <= nparm && p <= es.iparnos.hi2(); ++p) {
    const int irand = es.iparnos(1, p);
    if (irand < 0 || irand > numbers.krand || es.iparnos(2, p) != es.iparnos(3, p)) continue;
    if (es.parlogs.allocated() && es.parlogs(p) != 0) continue;
    diag[static_cast<std::size_t>(p - 1)] = factor_form(es.para_form(irand)) ? 1 : 0;
  }
  return diag;
}

// A variance whose own Newton step would multiply it by more than this
// stands at zero as far as its log can tell: the log scale's gradient and
// pivot have vanished with it.
constexpr double kLiftRatio = 100.0;

// own_units: 0..nparm, each parameter's unit unraised by the floor, the
// larger of those of the point the run started or went on from and of
// the parameter file's starting values: the floor lifts a row above it
// only where the run started far below its raw variance and its point
// still lies there.  A variance that the search itself took near 0 (a
// residual confounded with an effect beside it, whose point a restart
// goes on from) is no start far off: held so, every later step of such
// a run was cut to its reach, and it ended 0.25 below where it had.
std::vector<double> own_units(int nparm) {
  std::vector<double> own = parameter_units(nparm, RowUnits::Point);
  const std::vector<double> start = parameter_units(nparm, RowUnits::Start);
  for (std::size_t p = 0; p < own.size() && p < start.size(); ++p) own[p] = std::max(own[p], start[p]);
  return own;
}

// record_held_back: the eigen-decomposition of the free AI matrix on the
// parameters' units (eigenvalues eig 1..n2, vv by columns), the scaled gradient in
// derivs.grad and the step of the iterate in derivs.newtsteps (parameter
// scale, unit 0..nparm) into held, along each eigenvector.
void record_held_back(const std::vector<double>& eig, const std::vector<double>& vv, const std::vector<double>& unit,
                      HeldBack& held) {
  const auto& d = derivs;
  const int n2 = d.nparm2;
  held.n2 = n2;
  held.lambda.assign(eig.begin() + 1, eig.begin() + 1 + n2);
  held.vec = vv;
  held.unit = unit;
  held.param.assign(static_cast<std::size_t>(n2), 0);
  held.grad.assign(static_cast<std::size_t>(n2), 0.0);
  held.taken.assign(static_cast<std::size_t>(n2), 0.0);
  for (int k = 0; k < n2; ++k) {
    double g = 0.0, a = 0.0;
    for (int i = 1; i <= n2; ++i) {
      const double v = vv[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(k) * n2];
      const int p = d.vixpos(i);
      g += v * d.grad(i);
      a += v * d.newtsteps(p) / unit[static_cast<std::size_t>(p)];
    }
    held.grad[static_cast<std::size_t>(k)] = g;
    held.taken[static_cast<std::size_t>(k)] = a;
  }
  for (int i = 1; i <= n2; ++i) held.param[static_cast<std::size_t>(i - 1)] = d.vixpos(i);
}

}  // namespace

double HeldBack::left(double alpha) const {
  double s = 0.0;
  for (int k = 0; k < n2; ++k) {
    const double l = lambda[static_cast<std::size_t>(k)];
    if (!(l > 0.0)) continue;
    const double r = grad[static_cast<std::size_t>(k)] - l * alpha * taken[static_cast<std::size_t>(k)];
    s += 0.5 * r * r / l;
  }
  return s;
}

void HeldBack::rest(double alpha, Arr1<double>& step) const {
  step.fill(0.0);
  for (int k = 0; k < n2; ++k) {
    const double l = lambda[static_cast<std::size_t>(k)];
    if (!(l > 0.0)) continue;
    const double r = grad[static_cast<std::size_t>(k)] / l - alpha * taken[static_cast<std::size_t>(k)];
    for (int i = 0; i < n2; ++i) {
      const int p = param[static_cast<std::size_t>(i)];
      step(p) += vec[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * n2] * r * unit[static_cast<std::size_t>(p)];
    }
  }
}

void lift_floored_variances(int nparm, const Arr1<double>& parvec) {
  // check inputs: only the log standard deviations of DIA matrices
  auto& d = derivs;
  const auto& es = estimates;
  if (!es.parlogs.allocated() || !es.iparnos.allocated()) return;

  // compute
  for (int p = 1; p <= nparm; ++p) {
    if (es.parlogs(p) == 0 || parameter_held(p)) continue;
    const int irand = es.iparnos(1, p);
    if (irand < 0 || irand > numbers.krand || model.diagonal(irand) == 0) continue;
    // gradient and AI on the variance v = exp(2 theta): the chain rule
    // through dv/dtheta = 2v
    const double theta = parvec(p), v = std::exp(2.0 * theta);
    const double gv = d.der1(p) / (2.0 * v), hv = d.der2(ihmii(p, nparm)) / (4.0 * v * v);
    if (!(gv > 0.0 && hv > 0.0 && std::isfinite(gv / hv)) || gv / hv <= kLiftRatio * v) continue;
    const double target = 0.5 * std::log(v + gv / hv);
    if (target > theta + d.newtsteps(p)) d.newtsteps(p) = target - theta;
  }
}

bool hold_step_in_reach(const Arr1<double>& parvec, const std::vector<double>& unit, const std::vector<double>& start,
                        const std::vector<char>& diagonal, Arr1<double>& steps) {
  // check inputs: only the parameters whose unit the floor raised
  const auto n = static_cast<std::size_t>(parvec.size());
  auto raised = [&](std::size_t p) { return p < unit.size() && p < start.size() && unit[p] > start[p]; };
  bool changed = false;

  // compute: a factor diagonal at most halves and keeps its sign
  for (std::size_t p = 1; p <= n; ++p) {
    const auto i = static_cast<std::int64_t>(p);
    if (!raised(p) || p > diagonal.size() || !diagonal[p - 1] || steps(i) == 0.0) continue;
    const double l = parvec(i), to = l + steps(i);
    if (l == 0.0 || (to * l > 0.0 && std::fabs(to) >= kDiagonalShrink * std::fabs(l))) continue;
    steps(i) = (kDiagonalShrink - 1.0) * l;
    changed = true;
  }

  // compute: the step as a whole within kReachUnits of each unit
  double share = 1.0;
  for (std::size_t p = 1; p <= n; ++p) {
    if (!raised(p)) continue;
    const double s = std::fabs(steps(static_cast<std::int64_t>(p))), reach = kReachUnits * unit[p];
    if (s > reach) share = std::min(share, reach / s);
  }
  if (share < 1.0) {
    for (std::size_t p = 1; p <= n; ++p) steps(static_cast<std::int64_t>(p)) *= share;
    changed = true;
  }
  return changed;
}

double ai_set_tau(double lam1, double lamn, double zero) {
  const double s = std::sqrt(zero);
  double x;
  if (lam1 <= 16000.0) {
    x = 0.1 * s * lam1;
  } else {
    double y = std::max(15000.0 / lam1, 0.2);
    x = (1.0 - y) * 0.08 * s * lam1;
  }
  x *= 0.44;
  if (lamn > 1.0) x = (lam1 / lamn >= 90000.0) ? 0.05 * x : 0.0;
  if (x < 0.001) x = 0.001;
  return lamn < x ? x : 0.0;
}

void eskow_modchol(double& tau) {
  tau = options.principal ? 0.6 : 0.5;
  eskow_step(free_system(), tau);
}

void forsgren_parchol(double& tau) {
  tau = 0.0;
  std::int64_t nfact = 0;
  const NewtonSystem sys = free_system();
  forsgren_step(sys, nfact);
  io::screen(fmt::free("forsgren", sys.n, nfact));
}

bool eztimates(int nparm, double& tau, double& alpha, double& slope, const Arr1<double>& parvec,
               Arr1<double>& parnew, double& xnew, const AiLogLike& loglike, const AiShowEstimate& show,
               const AiStepHook& adjust, HeldBack* held) {
  auto& d = derivs;
  const int n2 = d.nparm2;
  const int mode = maximise.modify_chol;
  if (held) *held = HeldBack{};

  // ---- the free system, on the parameters' units ----
  alpha = 1.0;
  const std::vector<double> unit = parameter_units(nparm);
  bool scaled = false;
  for (int i = 1; i <= nparm; ++i)
    if (unit[static_cast<std::size_t>(i)] != 1.0) scaled = true;
  auto form_free_system = [&] {
    get_hessian(nparm);
    if (scaled) scale_free_system(unit);
  };
  // the step back on the parameters' scale, then its slope
  auto finish_step = [&] {
    if (scaled)
      for (int i = 1; i <= nparm; ++i) d.newtsteps(i) *= unit[static_cast<std::size_t>(i)];
    return step_slope(nparm);
  };
  form_free_system();

  // ---- modification by mode ----
  bool form_step = true, guard = true;
  std::vector<double> eig, vv, lambda;
  double lam1 = 0.0, lamn = 0.0;
  auto partial_cholesky = [&] {
    forsgren_parchol(tau);
    slope = finish_step();
    form_step = false;
    guard = false;
  };
  if (n2 == 0) {
    // nothing free this iterate: no step
    d.newtsteps.fill(0.0);
    slope = 0.0;
    form_step = false;
    guard = false;
  } else if (mode == 3) {
    eskow_modchol(tau);
    if (options.details) io::screen(fmt::free("tau =", tau, n2, nparm));
    slope = finish_step();
    form_step = false;
    guard = false;
  } else if (mode == 4) {
    partial_cholesky();
  } else if (mode == 0 || mode == 1 || mode == 2) {
    // Mode 0 takes no shift of its own, but its reports and the increment
    // of a rank-deficient matrix need the extreme eigenvalues as well.
    eig.assign(n2 + 1, 0.0);
    vv.assign(static_cast<std::size_t>(n2) * n2, 0.0);
    double es = 0.0;
    int ineg = 0;
    // A matrix the decomposition cannot take (elements out of all scale at
    // a far point) gives no step: the caller treats the iterate as failed.
    if (eigem(d.hess.ptr(1), eig.data() + 1, numbers.zero, numbers.eigzer, es, n2, vv.data(), n2, ineg) !=
        EigStatus::Ok) {
      d.newtsteps.fill(0.0);
      slope = 0.0;
      for (int i = 1; i <= nparm; ++i) parnew(i) = parvec(i);
      return false;
    }
    lam1 = eig[1];
    lamn = eig[n2];
    lambda = eig;  // the modified inverse overwrites eig
    if (mode == 0) {
      tau = 0.0;
    } else {
      tau = ai_set_tau(lam1, lamn, numbers.zero);
      if (options.details)
        io::screen(fmt::free("set_tau", lam1, lamn, tau, maximise.ff_aimfact));
      if (maximise.aim_factor) tau *= maximise.ff_aimfact;
      if (options.details) {
        io::screen(fmt::free("Eigenvalues of \"Hessian\" matrix", n2));
        std::string all;
        for (int i = 1; i <= n2; ++i) all += ' ' + fmt::free_item(eig[i]);
        io::screen(all);
        io::screen(fmt::free(" tau = ", tau));
      }
    }
  } else {
    form_step = false;
    guard = false;
  }

  if (form_step) {
    if (options.verbose)
      io::screen((fmt::Line() << " AI matrix: min. & max. eigenvalue" << fmt::G(lamn, 13, 6) << fmt::G(lam1, 13, 6)
                             << "  tau =" << fmt::G(tau, 12, 5)).str());
    if (lamn < -100.0 || tau > kDubiousShift) {
      if (options.penalize) {
        partial_cholesky();
      } else {
        io::screen(" Average information matrix highly ill-conditioned");
        io::screen(fmt::free("Min & max eigenvalue =", lamn, lam1, "  factor \"tau\" =", tau));
        io::screen("  ... this is dubious ... proceed if you must ...");
        zlm_pause();
      }
    }
  }

  const bool inverse_held = form_step;
  if (form_step) {
    // ---- modified inverse ----
    if (mode == 1 || (mode == 2 && tau == 0.0)) {
      for (int k = 1; k <= n2; ++k) {
        if (eig[k] < tau) eig[k] = tau;
        eig[k] = 1.0 / eig[k];
      }
      for (int i = 1; i <= n2; ++i)
        for (int j = i; j <= n2; ++j) {
          double s = 0.0;
          for (int k = 1; k <= n2; ++k)
            s += vv[(j - 1) + static_cast<std::size_t>(k - 1) * n2] * vv[(i - 1) + static_cast<std::size_t>(k - 1) * n2] *
                 eig[k];
          d.hess(ihmssf(i, j, n2)) = s;
        }
    } else {
      if (tau > 0.0 && lamn < tau) {
        tau -= (lamn >= 0.0 ? 0.95 : 1.02) * lamn;
        if (options.details) io::screen(fmt::free("tau - modified", lamn, " new tau = ", tau));
      }
      // A matrix that no shift brings to full rank (an element that is no
      // number) keeps the generalised inverse of the last try.
      for (int ntry = 1;; ++ntry) {
        for (int i = 1; i <= n2; ++i) d.hess(ihmii(i, n2)) += tau;
        double det = 0.0;
        int nrank = 0;
        dxjxhf(d.hess.ptr(1), det, numbers.zero, nrank, n2, false);
        if (nrank >= n2 || ntry >= kRankTries || !std::isfinite(tau)) break;
        if (options.verbose) io::screen(fmt::free("AI matrix not of full rank", nrank, n2, tau));
        form_free_system();
        // An increment of 5|lamn| is 0 for a zero eigenvalue: never less than 0.001.
        tau += std::fmax(5.0 * std::fabs(lamn), 0.001);
      }
    }

    // ---- step ----
    d.newtsteps.fill(0.0);
    for (int i = 1; i <= n2; ++i) {
      double s = 0.0;
      for (int j = 1; j <= n2; ++j) s += d.hess(ihmssf(i, j, n2)) * d.grad(j);
      d.newtsteps(d.vixpos(i)) = s;
    }
    slope = finish_step();
  }

  // ---- steepness guard (modes 0 to 2) ----
  // (an endless slope stays endless when halved: the line search fails it)
  if (guard)
    while (slope < -10000.0 && std::isfinite(slope)) {
      for (int i = 1; i <= nparm; ++i) d.newtsteps(i) *= 0.5;
      slope = step_slope(nparm);
    }
  if (n2 > 0) {
    lift_floored_variances(nparm, parvec);
    hold_step_in_reach(parvec, unit, own_units(nparm), factor_diagonals(nparm), d.newtsteps);
    slope = step_slope(nparm);
  }
  if (inverse_held && adjust) slope = adjust(slope);
  if (held && inverse_held && !lambda.empty()) record_held_back(lambda, vv, unit, *held);

  // ---- proposal ----
  for (int i = 1; i <= nparm; ++i) {
    parnew(i) = parvec(i) + alpha * d.newtsteps(i);
    if (show) show(i, parvec(i), parnew(i));
  }
  damage_control(parnew);
  if (options.details) {
    io::screen((fmt::Line() << " Estimates for \"tau\" =" << fmt::F(tau, 8, 2) << "   \"alpha\" =" << fmt::F(alpha, 8, 2)
                           << "   \"slope\" =" << fmt::F(slope, 8, 2) << "   norm =" << fmt::F(aireml_terms.norm, 8, 2)).str());
    if (show)
      for (int i = 1; i <= nparm; ++i) show(i, parvec(i), parnew(i));
  }

  // ---- evaluate ----
  xnew = loglike(parnew, LoglikeMode::Plain);
  if (options.verbose)
    io::screen((fmt::Line() << " Tau =" << fmt::G(tau, 12, 5) << " Alpha =" << fmt::G(alpha, 12, 5) << "  log L ="
                           << fmt::F(xnew, 16, 3)).str());
  return true;
}

void constrain_caneig(double small, Arr1<double>& parvec) {
  const std::string& form = penalties.can_form;
  if (form == "NO-CANON") return;
  const double s = 0.1 * small;
  double lo = penalties.ceig_min + s, hi = penalties.ceig_max - s;
  if (form == "LOGARITH") {
    lo = std::log(lo);
    hi = std::log(hi);
  } else if (form == "LOGISTIC") {
    const double l0 = lo, h0 = hi;
    lo = std::log(l0 / h0);
    hi = std::log(h0 / l0);
  }
  const int i0 = estimates.npreres;
  for (int i = i0 + 1; i <= i0 + model.kkfit(1); ++i) {
    if (parvec(i) < lo) parvec(i) = lo;
    if (parvec(i) > hi) parvec(i) = hi;
  }
}

}  // namespace zl
