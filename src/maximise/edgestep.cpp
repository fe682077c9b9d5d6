// AI-REML steps at the bound of RPTCOV INDESCR and TSELECT.
#include "maximise/edgestep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

#include "base/zlmroutines.h"
#include "covariance/repeatbound.h"
#include "dense/xjroutines.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

using Vec = std::vector<double>;

// Corrections of the targets for what the linearised bound missed.
constexpr int kEdgeCorrections = 5;
// Relative steps of the central differences of the margins: first and
// second derivatives.
constexpr double kEdgeDiff = 1e-6;
constexpr double kEdgeDiff2 = 1e-4;
// A model gain of the step under the bound this far below 0, a share of
// the Newton step's, is the rounding of the terms it is formed of.
constexpr double kEdgeRounding = 1e-10;
// Halvings of the scale of a shorter step, and of the share of the Newton
// step cut to the bound: down to 2^-30.
constexpr int kEdgeHalvings = 30;

// A position as an index of the work vectors.
std::size_t edge_ix(int i) { return static_cast<std::size_t>(i); }

double edge_dot(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Cholesky factor (lower, in place) of the full matrix a of order n, row
// by row; false when a is not positive definite.
bool edge_factor(Vec& a, int n) {
  auto el = [&](int i, int j) -> double& { return a[edge_ix(i * n + j)]; };
  for (int j = 0; j < n; ++j) {
    double s = el(j, j);
    for (int c = 0; c < j; ++c) s -= el(j, c) * el(j, c);
    if (!(s > 1e-14 * std::max(1.0, std::fabs(el(j, j))))) return false;
    el(j, j) = std::sqrt(s);
    for (int i = j + 1; i < n; ++i) {
      double t = el(i, j);
      for (int c = 0; c < j; ++c) t -= el(i, c) * el(j, c);
      el(i, j) = t / el(j, j);
    }
  }
  return true;
}

// x = (L L')^-1 x for the factor l of edge_factor.
void edge_back(const Vec& l, int n, Vec& x) {
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < i; ++c) x[edge_ix(i)] -= l[edge_ix(i * n + c)] * x[edge_ix(c)];
    x[edge_ix(i)] /= l[edge_ix(i * n + i)];
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int c = i + 1; c < n; ++c) x[edge_ix(i)] -= l[edge_ix(c * n + i)] * x[edge_ix(c)];
    x[edge_ix(i)] /= l[edge_ix(i * n + i)];
  }
}

// The free positions of the iterate that a margin depends on (residual
// and PEQ parameters), the unit of each, and the inverse of a quadratic
// model's matrix over them.
struct EdgeSystem {
  int n = 0;
  std::vector<int> par;     // parameter of each free position
  Vec unit;                 // its unit
  std::vector<char> bound;  // a residual or PEQ parameter
};

using EdgeInverse = std::function<Vec(const Vec&)>;

// H^-1 v of the AI matrix as the Newton step modified it: D hess D v.
Vec edge_ai_inverse(const EdgeSystem& sys, const Vec& v) {
  Vec out(edge_ix(sys.n), 0.0);
  for (int i = 1; i <= sys.n; ++i) {
    double s = 0.0;
    for (int j = 1; j <= sys.n; ++j) s += derivs.hess(ihmssf(i, j, sys.n)) * sys.unit[edge_ix(j - 1)] * v[edge_ix(j - 1)];
    out[edge_ix(i - 1)] = sys.unit[edge_ix(i - 1)] * s;
  }
  return out;
}

// The margins of parvec + d (d over the free positions), through work.
Vec edge_margins_at(const Arr1<double>& parvec, const EdgeSystem& sys, const Vec& d, Arr1<double>& work,
                    const std::vector<int>& only = {}) {
  work = parvec;
  for (int i = 0; i < sys.n; ++i) work(sys.par[edge_ix(i)]) += d[edge_ix(i)];
  return repeat_margins(work, only);
}

// The derivatives of the margins of every pattern over the free positions,
// by central differences (one-sided where one side is not valid).
std::vector<Vec> edge_gradients(const Arr1<double>& parvec, const EdgeSystem& sys, const Vec& m0, Arr1<double>& work) {
  const std::size_t np = m0.size();
  std::vector<Vec> a(np, Vec(edge_ix(sys.n), 0.0));
  Vec d(edge_ix(sys.n), 0.0);
  for (int i = 0; i < sys.n; ++i) {
    if (!sys.bound[edge_ix(i)]) continue;
    const double h = kEdgeDiff * std::max(std::fabs(parvec(sys.par[edge_ix(i)])), sys.unit[edge_ix(i)]);
    d[edge_ix(i)] = h;
    const Vec up = edge_margins_at(parvec, sys, d, work);
    d[edge_ix(i)] = -h;
    const Vec down = edge_margins_at(parvec, sys, d, work);
    d[edge_ix(i)] = 0.0;
    for (std::size_t k = 0; k < np; ++k) {
      double g = 0.0;
      if (up.size() == np && down.size() == np)
        g = (up[k] - down[k]) / (2.0 * h);
      else if (up.size() == np)
        g = (up[k] - m0[k]) / h;
      else if (down.size() == np)
        g = (m0[k] - down[k]) / h;
      a[k][edge_ix(i)] = g;
    }
  }
  return a;
}

// sum_p mu_p times the second derivatives of margin p over the free
// positions (full, row by row), by central differences over the patterns
// with a multiplier; false where a trial point is not valid.
bool edge_curvature(const Arr1<double>& parvec, const EdgeSystem& sys, const Vec& mu, Arr1<double>& work, Vec& c) {
  std::vector<int> held;
  Vec w;
  for (std::size_t p = 0; p < mu.size(); ++p)
    if (mu[p] > 0.0) {
      held.push_back(static_cast<int>(p));
      w.push_back(mu[p]);
    }
  c.assign(edge_ix(sys.n) * edge_ix(sys.n), 0.0);
  Vec d(edge_ix(sys.n), 0.0), h(edge_ix(sys.n), 0.0);
  for (int i = 0; i < sys.n; ++i)
    h[edge_ix(i)] = kEdgeDiff2 * std::max(std::fabs(parvec(sys.par[edge_ix(i)])), sys.unit[edge_ix(i)]);
  const Vec m0 = edge_margins_at(parvec, sys, d, work, held);
  auto weighted = [&](const Vec& m) { return m.size() == held.size() ? edge_dot(w, m) : HUGE_VAL; };
  const double f0 = weighted(m0);
  for (int i = 0; i < sys.n; ++i) {
    if (!sys.bound[edge_ix(i)]) continue;
    for (int j = i; j < sys.n; ++j) {
      if (!sys.bound[edge_ix(j)]) continue;
      auto f = [&](double si, double sj) {
        d[edge_ix(i)] += si * h[edge_ix(i)];
        d[edge_ix(j)] += sj * h[edge_ix(j)];
        const double v = weighted(edge_margins_at(parvec, sys, d, work, held));
        d[edge_ix(i)] = d[edge_ix(j)] = 0.0;
        return v;
      };
      const double v = i == j ? (f(1, 0) - 2.0 * f0 + f(-1, 0)) / (h[edge_ix(i)] * h[edge_ix(i)])
                              : (f(1, 1) - f(1, -1) - f(-1, 1) + f(-1, -1)) / (4.0 * h[edge_ix(i)] * h[edge_ix(j)]);
      if (!std::isfinite(v)) return false;
      c[edge_ix(i * sys.n + j)] = c[edge_ix(j * sys.n + i)] = v;
    }
  }
  return true;
}

// The multipliers of the quadratic model under the linearised bounds
// pred[p] + sum_q kk[p][q] mu[q] >= target[p], mu >= 0: patterns taken in
// one at a time, the most violated first, and dropped when their
// multiplier turns negative (a handful of patterns: a few passes).
Vec edge_multipliers(const std::vector<Vec>& kk, const Vec& pred, const Vec& target) {
  const int np = static_cast<int>(pred.size());
  Vec mu(edge_ix(np), 0.0);
  std::vector<int> active;
  std::vector<char> skipped(edge_ix(np), 0);
  auto residual = [&](int p) {
    double r = pred[edge_ix(p)] - target[edge_ix(p)];
    for (int q : active) r += kk[edge_ix(p)][edge_ix(q)] * mu[edge_ix(q)];
    return r;
  };
  for (int pass = 0; pass < 3 * np + 3; ++pass) {
    // the most violated pattern outside the active set
    int add = -1;
    double worst = 0.0;
    for (int p = 0; p < np; ++p) {
      if (skipped[edge_ix(p)] || std::find(active.begin(), active.end(), p) != active.end()) continue;
      const double r = residual(p);
      if (r < -1e-3 * std::fabs(target[edge_ix(p)]) && r < worst) {
        worst = r;
        add = p;
      }
    }
    if (add < 0) break;
    active.push_back(add);
    // the multipliers that put the active set at its targets
    for (;;) {
      const int na = static_cast<int>(active.size());
      Vec k(edge_ix(na) * edge_ix(na)), x(edge_ix(na));
      for (int i = 0; i < na; ++i) {
        const auto pi = edge_ix(active[edge_ix(i)]);
        x[edge_ix(i)] = target[pi] - pred[pi];
        for (int j = 0; j < na; ++j) k[edge_ix(i * na + j)] = kk[pi][edge_ix(active[edge_ix(j)])];
      }
      std::fill(mu.begin(), mu.end(), 0.0);
      if (!edge_factor(k, na)) {
        // a bound the others already fix: left out
        skipped[edge_ix(active.back())] = 1;
        active.pop_back();
        continue;
      }
      edge_back(k, na, x);
      int neg = -1;
      for (int i = 0; i < na; ++i) {
        mu[edge_ix(active[edge_ix(i)])] = x[edge_ix(i)];
        if (x[edge_ix(i)] < 0.0 && (neg < 0 || x[edge_ix(i)] < x[edge_ix(neg)])) neg = i;
      }
      if (neg < 0) break;
      active.erase(active.begin() + neg);
      if (active.empty()) {
        std::fill(mu.begin(), mu.end(), 0.0);
        break;
      }
    }
  }
  return mu;
}

// The step of the quadratic model with inverse hinv and Newton step s
// (hinv g) under the linearised bounds of the margins m0 (derivatives a)
// at the targets goal, the targets corrected (up to corrections times) by
// what the linearisation missed at the step.
struct EdgeSolution {
  Vec d, mu;
};
EdgeSolution edge_solve_step(const Arr1<double>& parvec, const EdgeSystem& sys, const EdgeInverse& hinv, const Vec& s,
                             const std::vector<Vec>& a, const Vec& m0, const Vec& goal, Arr1<double>& work,
                             int corrections = kEdgeCorrections) {
  const std::size_t np = m0.size();
  std::vector<Vec> w(np);
  for (std::size_t p = 0; p < np; ++p) w[p] = hinv(a[p]);
  std::vector<Vec> kk(np, Vec(np));
  Vec pred(np);
  for (std::size_t p = 0; p < np; ++p) {
    pred[p] = m0[p] + edge_dot(a[p], s);
    for (std::size_t q = 0; q < np; ++q) kk[p][q] = edge_dot(a[p], w[q]);
  }
  EdgeSolution out;
  Vec target = goal;
  for (int corr = 0; corr <= corrections; ++corr) {
    out.mu = edge_multipliers(kk, pred, target);
    out.d = s;
    for (std::size_t p = 0; p < np; ++p)
      if (out.mu[p] > 0.0)
        for (int i = 0; i < sys.n; ++i) out.d[edge_ix(i)] += out.mu[p] * w[p][edge_ix(i)];
    if (corr == corrections) break;
    const Vec m1 = edge_margins_at(parvec, sys, out.d, work);
    if (m1.size() != np) break;  // the line search judges the step
    bool missed = false;
    for (std::size_t p = 0; p < np; ++p) {
      const double miss = goal[p] - m1[p];
      if (miss > 0.1 * goal[p]) {
        target[p] += miss;
        missed = true;
      }
    }
    if (!missed) break;
  }
  return out;
}

// The inverse of the Hessian of the Lagrangian, H - sum_p mu_p d2 m_p (H
// from the inverse hinv of the AI matrix, the second derivatives of the
// margins by central differences), for the multipliers mu; false where a
// trial point is not valid or that matrix is not positive definite.
bool edge_lagrangian(const Arr1<double>& parvec, const EdgeSystem& sys, const EdgeInverse& hinv, const Vec& mu,
                     Arr1<double>& work, EdgeInverse& out) {
  Vec c;
  if (!edge_curvature(parvec, sys, mu, work, c)) return false;
  // H from the inverse: the columns of (H^-1)^-1 through the factor of H^-1
  const int n = sys.n;
  Vec hl(edge_ix(n) * edge_ix(n));
  for (int j = 0; j < n; ++j) {
    Vec e(edge_ix(n), 0.0);
    e[edge_ix(j)] = 1.0;
    const Vec col = hinv(e);
    for (int i = 0; i < n; ++i) hl[edge_ix(i * n + j)] = col[edge_ix(i)];
  }
  if (!edge_factor(hl, n)) return false;
  Vec h(edge_ix(n) * edge_ix(n));
  for (int j = 0; j < n; ++j) {
    Vec e(edge_ix(n), 0.0);
    e[edge_ix(j)] = 1.0;
    edge_back(hl, n, e);
    for (int i = 0; i < n; ++i) h[edge_ix(i * n + j)] = e[edge_ix(i)] - c[edge_ix(i * n + j)];
  }
  if (!edge_factor(h, n)) return false;
  out = [h, n](const Vec& v) {
    Vec x = v;
    edge_back(h, n, x);
    return x;
  };
  return true;
}

// The targets of a shorter step: each pattern's target, or its margin at
// the point where that is below the target, so that d = 0 keeps them.
Vec edge_low_targets(const Vec& m0, const Vec& goal) {
  Vec low(m0.size());
  for (std::size_t p = 0; p < m0.size(); ++p) low[p] = std::min(goal[p], m0[p]);
  return low;
}

// Whether the margins of parvec + d keep (nine tenths of) the targets low.
bool edge_keeps(const Arr1<double>& parvec, const EdgeSystem& sys, const Vec& d, const Vec& low, double part,
                Arr1<double>& work) {
  const Vec m = edge_margins_at(parvec, sys, d, work);
  if (m.size() != low.size()) return false;
  for (std::size_t p = 0; p < low.size(); ++p)
    if (!(m[p] >= part * low[p])) return false;
  return true;
}

// A shorter step where the linearised bound fails over the whole step:
// the step of the quadratic model with its matrix H taken 1/t times
// (inverse t H^-1, Newton step t s) under the linearised bounds, for
// t = 1/2, 1/4, ...: the first whose margins keep nine tenths of their
// targets and whose gain on the model itself (g'd - d'Hd/2, with
// H d = t (g + A mu)) is not below 0.  Such a step stays within the reach
// of the linearisation, and along the bound it moves where the Newton
// step is blocked.  Returns the step and t, or t = 0 when none is found.
EdgeSolution edge_short_step(const Arr1<double>& parvec, const EdgeSystem& sys, const EdgeInverse& hinv, const Vec& s,
                             const Vec& g, const std::vector<Vec>& a, const Vec& m0, const Vec& low, Arr1<double>& work,
                             double& t, double& gain) {
  const std::size_t np = m0.size();
  t = 1.0;
  for (int k = 0; k < kEdgeHalvings; ++k) {
    t *= 0.5;
    const double f = t;
    const EdgeInverse scaled = [&hinv, f](const Vec& v) {
      Vec x = hinv(v);
      for (double& y : x) y *= f;
      return x;
    };
    Vec st = s;
    for (double& y : st) y *= t;
    EdgeSolution sol = edge_solve_step(parvec, sys, scaled, st, a, m0, low, work);
    double pull = 0.0;
    for (std::size_t p = 0; p < np; ++p) pull += sol.mu[p] * edge_dot(a[p], sol.d);
    const double gd = edge_dot(g, sol.d);
    gain = gd - 0.5 * t * (gd + pull);
    if (gain >= 0.0 && edge_keeps(parvec, sys, sol.d, low, 0.9, work)) return sol;
  }
  t = 0.0;
  return {};
}

// The share t of the Newton step s that keeps every margin at its target
// low: the largest t in [0, 1] found by halving the interval between a
// share that keeps them and one that does not.
double edge_cut_share(const Arr1<double>& parvec, const EdgeSystem& sys, const Vec& s, const Vec& low,
                      Arr1<double>& work) {
  auto keeps = [&](double t) {
    Vec d = s;
    for (double& x : d) x *= t;
    return edge_keeps(parvec, sys, d, low, 1.0, work);
  };
  if (keeps(1.0)) return 1.0;
  double lo = 0.0, hi = 1.0;
  for (int k = 0; k < kEdgeHalvings; ++k) {
    const double mid = 0.5 * (lo + hi);
    (keeps(mid) ? lo : hi) = mid;
  }
  return lo;
}

// The free positions of the iterate (derivs.vixpos) or, without a free
// set, every estimated residual and PEQ parameter.
EdgeSystem edge_system(int nparm, const std::vector<double>& unit, bool free_set) {
  const auto& es = estimates;
  EdgeSystem sys;
  auto enters = [&](int p) {
    const int irand = es.iparnos.allocated() ? es.iparnos(1, p) : 0;
    return irand == 0 || irand == residualvars.krndpeq;
  };
  if (free_set) {
    for (int i = 1; i <= derivs.nparm2; ++i) {
      const int p = derivs.vixpos(i);
      sys.par.push_back(p);
      sys.unit.push_back(unit[edge_ix(p)]);
      sys.bound.push_back(enters(p));
    }
  } else {
    for (int p = 1; p <= nparm; ++p) {
      if (!enters(p) || (es.notfixed.allocated() && !es.notfixed(p))) continue;
      sys.par.push_back(p);
      sys.unit.push_back(unit[edge_ix(p)]);
      sys.bound.push_back(1);
    }
  }
  sys.n = static_cast<int>(sys.par.size());
  return sys;
}

}  // namespace

double edge_margin(const Arr1<double>& parvec) {
  const Vec m = repeat_margins(parvec);
  return m.empty() ? 1.0 : *std::min_element(m.begin(), m.end());
}

bool edge_restore(Arr1<double>& parvec, const std::vector<double>& unit, double near, double floor) {
  // check inputs: a bound, and a point nearer to it than near
  Vec m0 = repeat_margins(parvec);
  if (m0.empty() || *std::min_element(m0.begin(), m0.end()) >= near) return false;
  const EdgeSystem sys = edge_system(estimates.nparm, unit, false);
  if (sys.n == 0) return false;

  // compute: Gauss-Newton steps of least length on the units to a little
  // above the floor for the patterns below it
  const std::size_t np = m0.size();
  Arr1<double> work;
  bool moved = false;
  for (int it = 0; it < kEdgeCorrections; ++it) {
    std::vector<int> low;
    for (std::size_t p = 0; p < np; ++p)
      if (m0[p] < floor) low.push_back(static_cast<int>(p));
    if (low.empty()) break;
    const std::vector<Vec> a = edge_gradients(parvec, sys, m0, work);
    const int nl = static_cast<int>(low.size());
    // the step D^2 A' mu with (A D^2 A') mu = 1.5 floor - m
    std::vector<Vec> w(edge_ix(nl));
    Vec k(edge_ix(nl) * edge_ix(nl)), mu(edge_ix(nl));
    for (int i = 0; i < nl; ++i) {
      w[edge_ix(i)] = a[edge_ix(low[edge_ix(i)])];
      for (int j = 0; j < sys.n; ++j) w[edge_ix(i)][edge_ix(j)] *= sys.unit[edge_ix(j)] * sys.unit[edge_ix(j)];
      mu[edge_ix(i)] = 1.5 * floor - m0[edge_ix(low[edge_ix(i)])];
    }
    for (int i = 0; i < nl; ++i)
      for (int j = 0; j < nl; ++j) k[edge_ix(i * nl + j)] = edge_dot(a[edge_ix(low[edge_ix(i)])], w[edge_ix(j)]);
    if (!edge_factor(k, nl)) break;
    edge_back(k, nl, mu);
    Vec d(edge_ix(sys.n), 0.0);
    for (int i = 0; i < nl; ++i)
      for (int j = 0; j < sys.n; ++j) d[edge_ix(j)] += mu[edge_ix(i)] * w[edge_ix(i)][edge_ix(j)];
    const Vec m1 = edge_margins_at(parvec, sys, d, work);
    if (m1.size() != np) break;
    for (int j = 0; j < sys.n; ++j) parvec(sys.par[edge_ix(j)]) += d[edge_ix(j)];
    m0 = m1;
    moved = true;
  }
  return moved;
}

EdgeStep edge_step(int nparm, const Arr1<double>& parvec, const std::vector<double>& unit) {
  // check inputs: a bound, margins at the point, free parameters
  EdgeStep out;
  const Vec m0 = repeat_margins(parvec);
  if (m0.empty()) return out;
  const EdgeSystem sys = edge_system(nparm, unit, true);
  if (sys.n == 0) return out;

  // set up: the Newton step and the gradient over the free positions; the
  // target of every pattern; whether the step keeps them
  auto& dv = derivs;
  const std::size_t np = m0.size();
  Vec s(edge_ix(sys.n)), g(edge_ix(sys.n));
  for (int i = 0; i < sys.n; ++i) {
    s[edge_ix(i)] = dv.newtsteps(sys.par[edge_ix(i)]);
    g[edge_ix(i)] = dv.der1(sys.par[edge_ix(i)]);
  }
  Vec goal(np);
  for (std::size_t p = 0; p < np; ++p) goal[p] = std::max(kEdgeShare * m0[p], kEdgeFloor);
  Arr1<double> work;
  const Vec m1 = edge_margins_at(parvec, sys, s, work);
  bool short_of_goal = m1.size() != np;
  for (std::size_t p = 0; p < np && !short_of_goal; ++p) short_of_goal = m1[p] < goal[p];
  if (!short_of_goal) return out;

  // compute: the step of the AI model under the linearised bounds
  const std::vector<Vec> a = edge_gradients(parvec, sys, m0, work);
  const EdgeInverse ai_inverse = [&sys](const Vec& v) { return edge_ai_inverse(sys, v); };
  EdgeSolution sol = edge_solve_step(parvec, sys, ai_inverse, s, a, m0, goal, work);

  // compute: again with the curvature of the bounds that hold the step
  // (the Hessian of the Lagrangian, H - sum mu_p d2 m_p), which the step
  // along a curved bound needs to go as far as the model's best point;
  // not for a step the steepness guard halved, nor where that matrix is
  // not positive definite
  const Vec s0 = ai_inverse(g);
  double ds = 0.0, ss = 0.0;
  for (int i = 0; i < sys.n; ++i) {
    ds += (s0[edge_ix(i)] - s[edge_ix(i)]) * (s0[edge_ix(i)] - s[edge_ix(i)]);
    ss += s0[edge_ix(i)] * s0[edge_ix(i)];
  }
  const bool held = std::any_of(sol.mu.begin(), sol.mu.end(), [](double x) { return x > 0.0; });
  EdgeInverse lagrangian;
  if (held && ds <= 1e-12 * ss && edge_lagrangian(parvec, sys, ai_inverse, sol.mu, work, lagrangian))
    sol = edge_solve_step(parvec, sys, lagrangian, lagrangian(g), a, m0, goal, work);

  // compute: what the step promises (g'd - d'Hd/2 with H d = g + A mu);
  // below 0 where the linearised bound is far off the bound over the step
  // (d = 0 keeps the targets and promises 0), so that neither the step nor
  // its promise can be trusted: a shorter step of the model instead, or,
  // where none is found, the Newton step cut to the bound
  double pull = 0.0;
  for (std::size_t p = 0; p < np; ++p) pull += sol.mu[p] * edge_dot(a[p], sol.d);
  double gain = 0.5 * (edge_dot(g, sol.d) - pull);
  const double newton = edge_dot(g, s);  // g'H^-1 g: twice the Newton step's promise
  if (!(gain >= -kEdgeRounding * std::fabs(newton))) {
    const Vec low = edge_low_targets(m0, goal);
    // what is left to gain at the point, as far as the model under the
    // bound linearised there tells: its best step at targets that d = 0
    // keeps, without corrections (not below 0; near 0 only where the
    // point is a maximum under the linearised bound)
    EdgeSolution first = edge_solve_step(parvec, sys, ai_inverse, s, a, m0, low, work, 0);
    EdgeInverse curved;
    if (ds <= 1e-12 * ss && std::any_of(first.mu.begin(), first.mu.end(), [](double x) { return x > 0.0; }) &&
        edge_lagrangian(parvec, sys, ai_inverse, first.mu, work, curved))
      first = edge_solve_step(parvec, sys, curved, curved(g), a, m0, low, work, 0);
    double first_pull = 0.0;
    for (std::size_t p = 0; p < np; ++p) first_pull += first.mu[p] * edge_dot(a[p], first.d);
    out.left = std::max(0.5 * (edge_dot(g, first.d) - first_pull), 0.0);
    out.cut = true;
    sol = edge_short_step(parvec, sys, ai_inverse, s, g, a, m0, low, work, out.share, gain);
    if (out.share == 0.0) {
      out.share = edge_cut_share(parvec, sys, s, low, work);
      sol.d = s;
      for (double& x : sol.d) x *= out.share;
      sol.mu.assign(np, 0.0);
      gain = (out.share - 0.5 * out.share * out.share) * newton;
    }
  }

  // write: the step, its promise, and whether a pattern holds it back
  // while the gradient points out
  for (int i = 1; i <= nparm; ++i) dv.newtsteps(i) = 0.0;
  for (int i = 0; i < sys.n; ++i) dv.newtsteps(sys.par[edge_ix(i)]) = sol.d[edge_ix(i)];
  for (std::size_t p = 0; p < np; ++p)
    if (sol.mu[p] > 0.0 && edge_dot(a[p], g) < 0.0) out.outward = true;
  out.taken = true;
  out.gain = std::max(gain, 0.0);
  return out;
}

}  // namespace zl
