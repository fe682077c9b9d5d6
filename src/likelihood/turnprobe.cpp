#include "likelihood/turnprobe.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "covariance/bestpoint.h"
#include "covariance/transforms.h"
#include "dense/xjroutines.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

// The first angle of a turn (radians), doubled while log L rises; a right
// angle is the farthest a turn goes (beyond it the component comes back
// toward itself, its sign aside).
constexpr double kFirstAngle = 0.1;
constexpr double kRightAngle = 1.5707963267948966;

// The share of a trait's axis that must lie outside the components and
// the directions taken before it for the axis to give a direction.
constexpr double kAxisLeft = 1e-2;

using Dense = std::vector<double>;  // k x k by columns

std::size_t cell(int i, int j, int k) { return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * k; }

// The first and last parameter of matrix irand in the vector (0: none).
void parameters_of(int irand, int& first, int& last) {
  first = last = 0;
  const auto& es = estimates;
  for (int p = 1; p <= es.nparm; ++p)
    if (es.iparnos(1, p) == irand) {
      if (first == 0) first = p;
      last = p;
    }
}

// Every parameter of matrix irand moves.
bool all_move(int irand, const std::vector<char>& moves) {
  int first = 0, last = 0;
  parameters_of(irand, first, last);
  if (first == 0 || static_cast<std::size_t>(last) > moves.size()) return false;
  for (int p = first; p <= last; ++p)
    if (!moves[static_cast<std::size_t>(p - 1)]) return false;
  return true;
}

// A residual matrix that can take what a turn moves from a genetic one.
bool residual_takes(const std::vector<char>& moves) {
  const auto& es = estimates;
  return !options.randreg && !residualvars.peq_model && model.rr_resteps <= 1 && model.diagonal(0) == 0 &&
         factor_form(es.para_form(0)) && model.krfit(0) == model.kkfit(0) && all_move(0, moves);
}

// The trait (row of the residual matrix) of each row of matrix irand;
// empty where a row has none or two rows share one.
std::vector<int> trait_rows(int irand) {
  const int kk = model.kkfit(irand), nq = model.kkfit(0);
  std::vector<int> t(static_cast<std::size_t>(kk), 0);
  std::vector<char> taken(static_cast<std::size_t>(nq) + 1, 0);
  for (int i = 1; i <= kk; ++i) {
    const int q = model.kqrun.allocated() && i <= model.kqrun.hi1() && irand <= model.kqrun.hi2() ? model.kqrun(i, irand) : 0;
    if (q < 1 || q > nq || taken[static_cast<std::size_t>(q)]) return {};
    taken[static_cast<std::size_t>(q)] = 1;
    t[static_cast<std::size_t>(i - 1)] = q;
  }
  return t;
}

// The smallest of the first m pivots of the full symmetric matrix (order
// k) in the pivot order of matrix irand: where it is not above 0 the
// point cannot be placed in that order.
double least_pivot(Dense full, int k, int m, int irand) {
  double least = 1e300;
  std::vector<int> o(static_cast<std::size_t>(k));
  for (int r = 1; r <= k; ++r) o[static_cast<std::size_t>(r - 1)] = estimates.index(r, irand) - 1;
  for (int r = 0; r < m; ++r) {
    const int a = o[static_cast<std::size_t>(r)];
    const double piv = full[cell(a, a, k)];
    least = std::min(least, piv);
    if (!(piv > 0.0)) return piv;
    for (int s = r + 1; s < k; ++s)
      for (int q = r + 1; q < k; ++q) {
        const int b = o[static_cast<std::size_t>(s)], c = o[static_cast<std::size_t>(q)];
        full[cell(b, c, k)] -= full[cell(b, a, k)] * full[cell(a, c, k)] / piv;
      }
  }
  return least;
}

// Symmetric square root of the positive definite full matrix p (order k)
// and its inverse; false where p is not positive definite.
bool square_roots(const Dense& p, int k, Dense& s, Dense& si) {
  std::vector<double> half(static_cast<std::size_t>(k) * (k + 1) / 2), eig(static_cast<std::size_t>(k)),
      v(static_cast<std::size_t>(k) * k);
  for (int i = 1; i <= k; ++i)
    for (int j = i; j <= k; ++j) half[static_cast<std::size_t>(ihmssf(i, j, k) - 1)] = p[cell(i - 1, j - 1, k)];
  double es = 0.0;
  int ineg = 0;
  if (eigem(half.data(), eig.data(), numbers.zero, numbers.eigzer, es, k, v.data(), k, ineg) != EigStatus::Ok) return false;
  if (!(eig[static_cast<std::size_t>(k - 1)] > 0.0)) return false;
  s.assign(static_cast<std::size_t>(k) * k, 0.0);
  si = s;
  for (int c = 0; c < k; ++c) {
    const double e = eig[static_cast<std::size_t>(c)], r = std::sqrt(e);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) {
        const double vv = v[cell(i, c, k)] * v[cell(j, c, k)];
        s[cell(i, j, k)] += vv * r;
        si[cell(i, j, k)] += vv / r;
      }
  }
  return true;
}

// y = a x for the full matrix a (order k).
std::vector<double> mat_vec(const Dense& a, const std::vector<double>& x, int k) {
  std::vector<double> y(static_cast<std::size_t>(k), 0.0);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) y[static_cast<std::size_t>(i)] += a[cell(i, j, k)] * x[static_cast<std::size_t>(j)];
  return y;
}

// The turns of one matrix: its components in the metric of P, and the
// directions they leave out.
struct Turns {
  int irand = 0, k = 0, m = 0, first = 0;
  std::vector<int> trait;                      // row of the residual of each row
  Dense g, r;                                  // G (k x k), R (nq x nq)
  Dense s;                                     // P^1/2
  std::vector<double> lambda;                  // the components' eigenvalues of P^-1/2 G P^-1/2
  std::vector<std::vector<double>> comp, out;  // their unit eigenvectors; the directions left out
};

// The matrices of the point x (model.cov comes back as it was).
void decode(const Arr1<double>& x, Turns& t) {
  const Arr2<double> cov = model.cov;
  Arr1<double> xc = x;
  point_covariances(xc);
  const int k = t.k, nq = model.kkfit(0);
  t.g.assign(static_cast<std::size_t>(k) * k, 0.0);
  t.r.assign(static_cast<std::size_t>(nq) * nq, 0.0);
  for (int i = 1; i <= k; ++i)
    for (int j = 1; j <= k; ++j) t.g[cell(i - 1, j - 1, k)] = model.cov(static_cast<int>(ihmssf(i, j, k)), t.irand);
  for (int i = 1; i <= nq; ++i)
    for (int j = 1; j <= nq; ++j) t.r[cell(i - 1, j - 1, nq)] = model.cov(static_cast<int>(ihmssf(i, j, nq)), 0);
  model.cov = cov;
}

// set_up_turns: the components of matrix irand at x and the directions
// they leave out; false where P is not positive definite or the
// decomposition fails.
bool set_up_turns(const Arr1<double>& x, int irand, Turns& t) {
  // set up: the matrices and P of the rows
  t.irand = irand;
  t.k = model.kkfit(irand);
  t.m = model.krfit(irand);
  t.trait = trait_rows(irand);
  int last = 0;
  parameters_of(irand, t.first, last);
  const int k = t.k, nq = model.kkfit(0);
  decode(x, t);
  Dense p = t.g, si;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      p[cell(i, j, k)] += t.r[cell(t.trait[static_cast<std::size_t>(i)] - 1, t.trait[static_cast<std::size_t>(j)] - 1, nq)];
  if (!square_roots(p, k, t.s, si)) return false;

  // compute: the components of P^-1/2 G P^-1/2, each signed by its
  // largest element (the first of equal ones)
  std::vector<double> half(static_cast<std::size_t>(k) * (k + 1) / 2), eig(static_cast<std::size_t>(k)),
      v(static_cast<std::size_t>(k) * k);
  for (int i = 0; i < k; ++i)
    for (int j = i; j < k; ++j) {
      double x2 = 0.0;
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) x2 += si[cell(i, a, k)] * t.g[cell(a, b, k)] * si[cell(b, j, k)];
      half[static_cast<std::size_t>(ihmssf(i + 1, j + 1, k) - 1)] = x2;
    }
  double es = 0.0;
  int ineg = 0;
  if (eigem(half.data(), eig.data(), numbers.zero, numbers.eigzer, es, k, v.data(), k, ineg) != EigStatus::Ok) return false;
  for (int c = 0; c < t.m; ++c) {
    std::vector<double> u(v.begin() + static_cast<std::ptrdiff_t>(c) * k, v.begin() + static_cast<std::ptrdiff_t>(c + 1) * k);
    int big = 0;
    for (int i = 1; i < k; ++i)
      if (std::fabs(u[static_cast<std::size_t>(i)]) > std::fabs(u[static_cast<std::size_t>(big)])) big = i;
    if (u[static_cast<std::size_t>(big)] < 0.0)
      for (double& e : u) e = -e;
    t.lambda.push_back(eig[static_cast<std::size_t>(c)]);
    t.comp.push_back(u);
  }

  // compute: the directions left out, from the traits' axes in turn
  for (int a = 0; a < k && static_cast<int>(t.out.size()) < k - t.m; ++a) {
    std::vector<double> w(static_cast<std::size_t>(k), 0.0);
    w[static_cast<std::size_t>(a)] = 1.0;
    for (int pass = 0; pass < 2; ++pass)  // twice, for the rounding of a nearly spanned axis
      for (const auto* set : {&t.comp, &t.out})
        for (const std::vector<double>& b : *set) {
          double d = 0.0;
          for (int i = 0; i < k; ++i) d += b[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(i)];
          for (int i = 0; i < k; ++i) w[static_cast<std::size_t>(i)] -= d * b[static_cast<std::size_t>(i)];
        }
    double n2 = 0.0;
    for (const double e : w) n2 += e * e;
    if (!(n2 > kAxisLeft)) continue;
    for (double& e : w) e /= std::sqrt(n2);
    t.out.push_back(w);
  }
  return true;
}

// place_turned: the parameter vector of x with G + d and R - d (d mapped
// to the traits' rows), in the forms and pivot orders x has; false where
// either matrix cannot be placed in its order (a pivot below 0) or the
// placing chose another order or form.
bool place_turned(const Arr1<double>& x, const Turns& t, const Dense& d, Arr1<double>& out) {
  // compute: the matrices, and their pivots in the point's orders
  auto& es = estimates;
  const int k = t.k, nq = model.kkfit(0);
  Dense g = t.g, r = t.r;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      g[cell(i, j, k)] += d[cell(i, j, k)];
      r[cell(t.trait[static_cast<std::size_t>(i)] - 1, t.trait[static_cast<std::size_t>(j)] - 1, nq)] -= d[cell(i, j, k)];
    }
  if (!(least_pivot(g, k, t.m, t.irand) > 0.0) || !(least_pivot(r, nq, nq, 0) > 0.0)) return false;

  // compute: both placed anew (the records the placing fills come back
  // as they were)
  const Arr2<double> cov = model.cov;
  const Arr2<int> order = es.index;
  const Arr1<double> pv = es.parvec;
  const int mestep = es.mestep, logs0 = es.logdiagonals(0), logs = es.logdiagonals(t.irand);
  for (int i = 1; i <= k; ++i)
    for (int j = i; j <= k; ++j) model.cov(static_cast<int>(ihmssf(i, j, k)), t.irand) = g[cell(i - 1, j - 1, k)];
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j) model.cov(static_cast<int>(ihmssf(i, j, nq)), 0) = r[cell(i - 1, j - 1, nq)];
  es.parvec = x;
  es.mestep = 1;
  int ibegin = 0;
  transform_covs(0, ibegin, CovOrigin::StoredForm, false);
  ibegin = t.first - 1;
  transform_covs(t.irand, ibegin, CovOrigin::StoredForm, false);
  bool same = es.logdiagonals(0) == logs0 && es.logdiagonals(t.irand) == logs;
  for (int i = 1; i <= nq && same; ++i) same = es.index(i, 0) == order(i, 0);
  for (int i = 1; i <= k && same; ++i) same = es.index(i, t.irand) == order(i, t.irand);
  out = es.parvec;

  // write: the records as they were
  model.cov = cov;
  es.index = order;
  es.parvec = pv;
  es.mestep = mestep;
  es.logdiagonals(0) = logs0;
  es.logdiagonals(t.irand) = logs;
  return same;
}

// The change of G of component c turned toward direction w by angle a:
// lambda (b b' - a0 a0') with a0 = P^1/2 u, b = P^1/2 (cos a u + sin a w).
Dense turn_change(const Turns& t, int c, const std::vector<double>& w, double angle) {
  const int k = t.k;
  const std::vector<double>& u = t.comp[static_cast<std::size_t>(c)];
  std::vector<double> v(static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i)
    v[static_cast<std::size_t>(i)] = std::cos(angle) * u[static_cast<std::size_t>(i)] + std::sin(angle) * w[static_cast<std::size_t>(i)];
  const std::vector<double> a0 = mat_vec(t.s, u, k), b = mat_vec(t.s, v, k);
  const double l = t.lambda[static_cast<std::size_t>(c)];
  Dense d(static_cast<std::size_t>(k) * k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      d[cell(i, j, k)] = l * (b[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(j)] -
                            a0[static_cast<std::size_t>(i)] * a0[static_cast<std::size_t>(j)]);
  return d;
}

}  // namespace

std::vector<int> turnable(const std::vector<char>& moves) {
  // check inputs: at full rank nothing else is looked at
  std::vector<int> list;
  if (!estimates.iparnos.allocated() || !estimates.index.allocated()) return list;
  for (int irand = 1; irand <= numbers.krand; ++irand)
    if (model.krfit(irand) < model.kkfit(irand) && model.diagonal(irand) == 0 &&
        factor_form(estimates.para_form(irand)) && model.kkfit(irand) <= model.kkfit(0))
      list.push_back(irand);
  if (list.empty() || !residual_takes(moves)) return {};

  // compute: those whose rows are traits and whose parameters all move
  std::erase_if(list, [&moves](int irand) { return trait_rows(irand).empty() || !all_move(irand, moves); });
  return list;
}

ProbeResult probe_turns(const ProbeLogL& f, const std::vector<char>& moves, Arr1<double>& x, double& xlike,
                        double enough) {
  // check inputs: every matrix at full rank costs nothing
  ProbeResult res;
  const std::vector<int> list = turnable(moves);
  if (list.empty()) return res;

  // compute: each turn from x, both ways, the angle doubled while log L
  // rises; the best point kept
  const double x0 = xlike;
  double best = xlike;
  Arr1<double> kept = x, trial = x;
  for (const int irand : list) {
    Turns t;
    if (!set_up_turns(x, irand, t)) continue;
    for (int c = 0; c < t.m && best - x0 < enough; ++c)
      for (const std::vector<double>& w : t.out) {
        if (best - x0 >= enough) break;
        double here = x0;  // the best of this turn
        for (int side = 0; side < 2 && !(here > x0); ++side) {
          std::vector<double> dir = w;
          if (side == 1)
            for (double& e : dir) e = -e;
          for (double angle = kFirstAngle;; angle = std::min(2.0 * angle, kRightAngle)) {
            if (!place_turned(x, t, turn_change(t, c, dir, angle), trial)) break;
            const double xt = f(trial);
            ++res.evaluations;
            if (!(xt > here)) break;
            here = xt;
            if (xt > best) {
              best = xt;
              kept = trial;
              res.iparm = t.first;
            }
            if (angle >= kRightAngle) break;
          }
        }
      }
  }

  // write: the better point
  if (best > x0) {
    x = kept;
    xlike = best;
  }
  res.gain = xlike - x0;
  return res;
}

}  // namespace zl
