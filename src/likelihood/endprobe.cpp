#include "likelihood/endprobe.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "covariance/bestpoint.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl {

namespace {

constexpr int kProbeDoublings = 30;

// The matrix, rows and residual step of parameter p; false where the
// records do not describe it (no parameter vector set up, a canonical
// element).
struct ParamPlace {
  int irand = 0, i = 0, j = 0, step = 0;
};
bool place_of(int p, ParamPlace& pl) {
  const auto& es = estimates;
  if (!es.iparnos.allocated() || p < 1 || p > es.iparnos.hi2()) return false;
  if (numbers.krand >= 1 && es.para_form.allocated() && es.para_form(1) == ParForm::CanonDec && p > es.npreres)
    return false;
  pl = {es.iparnos(1, p), es.iparnos(2, p), es.iparnos(3, p), es.iparnos(4, p)};
  return pl.irand >= 0 && pl.irand <= numbers.krand && pl.i >= 1 && pl.j >= 1;
}

// A matrix whose elements step_covariance can step: a factor form of full
// rank, the residual of one step only.
bool placeable(const ParamPlace& pl) {
  const auto& es = estimates;
  if (pl.step > 1 || !factor_form(es.para_form(pl.irand)) || !es.index.allocated()) return false;
  if (pl.irand == 0 && model.rr_resteps > 1) return false;
  return model.krfit(pl.irand) == model.kkfit(pl.irand);
}

// The share of the geometric mean of its variances below which a
// covariance takes its size from that mean, as a variance from the floor.
constexpr double kCovarianceFloorShare = 0.1;

// A half-stored matrix of order k is positive definite: scaled to a unit
// diagonal, every pivot of its sweep taken and none negative.
bool positive_definite(std::vector<double> w, int k) {
  for (int i = 1; i <= k; ++i)
    if (!(w[static_cast<std::size_t>(ihmii(i, k) - 1)] > 0.0)) return false;
  scale_half(w.data(), k, unit_diagonal_scales(w.data(), k));
  double det = 0.0;
  int rank = 0, neg = 0;
  dxjxhf(w.data(), det, 1e-10, rank, k, false, &neg);
  return rank == k && neg == 0;
}

// The share above the least eigenvalue the inverse of a matrix keeps (100
// numbers.zero on its rows' units, g_inverse) within which a matrix lies
// at the edge of its rank, and to which a step follows that edge.
constexpr double kEdgeShare = 2.0;

// units_of: the units of the rows of matrix irand (estimates.unitsc, the
// search's), 1 where none are set.
std::vector<double> units_of(int irand, int kk) {
  const auto& es = estimates;
  std::vector<double> u(static_cast<std::size_t>(kk), 1.0);
  if (!es.unitsc.allocated() || irand > es.unitsc.hi2() || kk > es.unitsc.hi1()) return u;
  for (int i = 1; i <= kk; ++i)
    if (es.unitsc(i, irand) > 0.0) u[static_cast<std::size_t>(i - 1)] = es.unitsc(i, irand);
  return u;
}

// on_units: the half-stored matrix w of order k with element (i, j)
// divided (up = false) or multiplied (up = true) by u(i) u(j).
void on_units(std::vector<double>& w, int k, const std::vector<double>& u, bool up) {
  for (int i = 1; i <= k; ++i)
    for (int j = i; j <= k; ++j) {
      const double f = u[static_cast<std::size_t>(i - 1)] * u[static_cast<std::size_t>(j - 1)];
      double& e = w[static_cast<std::size_t>(ihmssf(i, j, k) - 1)];
      e = up ? e * f : e / f;
    }
}

// smallest_on_units: the smallest eigenvalue of the half-stored matrix w
// of order k on the units u; NaN where the decomposition fails.
double smallest_on_units(std::vector<double> w, int k, const std::vector<double>& u) {
  on_units(w, k, u, false);
  std::vector<double> eig(static_cast<std::size_t>(k)), vv(static_cast<std::size_t>(k) * k);
  double sum = 0.0;
  int neg = 0;
  if (eigem(w.data(), eig.data(), numbers.zero, 0.0, sum, k, vv.data(), k, neg) != EigStatus::Ok) return std::nan("");
  return eig[static_cast<std::size_t>(k - 1)];
}

// follow_edge: the half-stored matrix w of order k (on units u) with every
// eigenvalue on those units below edge raised to edge, its eigenvectors
// kept; false where the decomposition fails.  A step of one element of a
// matrix at the edge of its rank leaves it in one direction of the two:
// the smallest eigenvalue of a factor whose last diagonal is near 0 moves
// with every element of its row by a share of itself, so that only the
// steps that raise it stay points of the search, and a search stuck
// there (three traits, a genetic matrix of rank 2: "CONVERGENCE" 1.16
// below the maximum, every step of one element losing) finds the way
// along the edge only with the matrix brought back onto it.
bool follow_edge(std::vector<double>& w, int k, const std::vector<double>& u, double edge) {
  on_units(w, k, u, false);
  std::vector<double> eig(static_cast<std::size_t>(k)), vv(static_cast<std::size_t>(k) * k);
  double sum = 0.0;
  int neg = 0;
  if (eigem(w.data(), eig.data(), numbers.zero, 0.0, sum, k, vv.data(), k, neg) != EigStatus::Ok) return false;
  for (int c = 1; c <= k; ++c) {
    const double lift = edge - eig[static_cast<std::size_t>(c - 1)];
    if (!(lift > 0.0)) continue;
    const double* v = vv.data() + static_cast<std::size_t>(c - 1) * k;
    for (int i = 1; i <= k; ++i)
      for (int j = i; j <= k; ++j) w[static_cast<std::size_t>(ihmssf(i, j, k) - 1)] += lift * v[i - 1] * v[j - 1];
  }
  on_units(w, k, u, true);
  return true;
}

// step_covariance: the parameter vector x with the element of the rows of
// parameter p (a variance for a diagonal, else a covariance) of its matrix
// moved by d times share times its size, every other element of the
// matrices as x has them, and the matrix placed anew in the form and pivot
// order x has (the records the placing fills, its pivot order and log
// flags among them, come back as they were).  The
// size of a variance is its value, not below the square of the floor of p
// in sc; of a covariance its value, not below kCovarianceFloorShare of the
// geometric mean of its variances.  False where p is of no matrix it can
// place (placeable) or the stepped matrix is no covariance matrix.
bool step_covariance(const Arr1<double>& x, int p, double d, double share, const SearchScales& sc, Arr1<double>& out) {
  // check inputs
  auto& es = estimates;
  ParamPlace pl;
  if (!place_of(p, pl) || !placeable(pl)) return false;
  const int irand = pl.irand, kk = model.kkfit(irand);
  const int a = std::min(es.index(pl.i, irand), es.index(pl.j, irand));
  const int b = std::max(es.index(pl.i, irand), es.index(pl.j, irand));
  if (a < 1 || b > kk) return false;
  const bool diag = model.diagonal(irand) != 0;
  int first = p;
  while (first > 1 && es.iparnos(1, first - 1) == irand) --first;

  // compute: the matrix of x, its element stepped
  const Arr2<double> cov = model.cov;
  const Arr2<int> order = es.index;
  const Arr1<double> pv = es.parvec;
  const int mestep = es.mestep, logs = es.logdiagonals(irand);
  auto restore = [&] {
    model.cov = cov;
    es.index = order;
    es.parvec = pv;
    es.mestep = mestep;
    es.logdiagonals(irand) = logs;
  };
  Arr1<double> xc = x;
  point_covariances(xc);
  std::vector<double> w(static_cast<std::size_t>(kk) * (kk + 1) / 2, 0.0);
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j)
      if (i == j || !diag) w[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)] = diag ? model.cov(i, irand) : model.cov(static_cast<int>(ihmssf(i, j, kk)), irand);
  double& e = w[static_cast<std::size_t>(ihmssf(a, b, kk) - 1)];
  const double fl = sc.floor_of(p);
  const double size = a == b ? std::max(std::fabs(e), fl * fl)
                             : std::max(std::fabs(e), kCovarianceFloorShare * std::sqrt(std::fabs(w[static_cast<std::size_t>(ihmii(a, kk) - 1)] *
                                                                                                        w[static_cast<std::size_t>(ihmii(b, kk) - 1)])));
  // a matrix at the edge of its rank stays on it (follow_edge)
  const std::vector<double> u = diag ? std::vector<double>{} : units_of(irand, kk);
  const double edge = kEdgeShare * 100.0 * numbers.zero;
  const bool at_edge = !diag && smallest_on_units(w, kk, u) < edge;
  e += d * share * size;
  if (at_edge && smallest_on_units(w, kk, u) < edge && !follow_edge(w, kk, u, edge)) {
    restore();
    return false;
  }
  if (!(size > 0.0) || !positive_definite(w, kk)) {
    restore();
    return false;
  }

  // compute: the matrix placed anew
  if (diag) model.cov(a, irand) = e;
  else
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= kk; ++j) model.cov(static_cast<int>(ihmssf(i, j, kk)), irand) = w[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)];
  es.parvec = x;
  es.mestep = 1;
  int ibegin = first - 1;
  transform_covs(irand, ibegin, CovOrigin::StoredForm, false);
  // a placing that chose another pivot order or form gives parameters
  // the point's own cannot read
  bool same = es.logdiagonals(irand) == logs;
  for (int r = 1; r <= kk && same; ++r) same = es.index(r, irand) == order(r, irand);
  out = es.parvec;
  restore();
  return same;
}

// One step of item it from x by share of its size in direction d into
// trial; false where no trial point can be formed (a size of 0, a matrix
// that is no covariance matrix).
bool probe_step(const ProbeItem& it, const Arr1<double>& x, double d, double share, const SearchScales& sc,
                Arr1<double>& trial) {
  const int i = it.iparm;
  if (it.kind == ProbeKind::Covariance) return step_covariance(x, i, d, share, sc, trial);
  const double y = sc.to_search(i, x(i));
  if (it.kind == ProbeKind::Conditional) {
    // a factor diagonal far below its floor: its square, the conditional
    // variance, stepped up by share of the floor's square, as a variance
    // is (a step of a share of the deviation itself moves that variance
    // by the square of the share, far less than log L tells); a deviation
    // and its negative give one matrix, so there is no way down
    const double fl = sc.floor_of(i), dev = std::sqrt(y * y + share * fl * fl);
    trial = x;
    trial(i) = sc.to_param(i, y < 0.0 ? -dev : dev);
    return std::isfinite(trial(i));
  }
  const double size = std::fabs(sc.size(i, y));
  if (!(size > 0.0) || !std::isfinite(size)) return false;
  trial = x;
  trial(i) = sc.to_param(i, y + d * share * size);
  return std::isfinite(trial(i));
}

}  // namespace

bool at_floor(const Arr1<double>& x, int p, const SearchScales& sc, double share) {
  ParamPlace pl;
  if (sc.empty() || !place_of(p, pl) || pl.i != pl.j || !factor_form(estimates.para_form(pl.irand))) return false;
  const double fl = sc.floor_of(p);
  return fl > 0.0 && std::fabs(sc.to_search(p, x(p))) < share * fl;
}

std::vector<char> near_singular_factors(const Arr1<double>& x, const SearchScales& sc, double share) {
  // set up: each factor's rows, their sums of squares and diagonals, and
  // where each element lies
  const int n = static_cast<int>(x.size());
  std::vector<char> on(static_cast<std::size_t>(n), 0);
  if (sc.empty()) return on;
  const auto krand = static_cast<std::size_t>(numbers.krand);
  std::vector<std::vector<double>> sum(krand + 1), diag(krand + 1);
  std::vector<char> held_in(krand + 1, 0);
  struct Element {
    int p = 0, irand = 0, row = 0;
    bool diagonal = false;
  };
  std::vector<Element> elements;
  for (int p = 1; p <= n; ++p) {
    ParamPlace pl;
    if (!place_of(p, pl) || !placeable(pl)) continue;
    const auto r = static_cast<std::size_t>(pl.irand);
    const auto row = static_cast<std::size_t>(std::max(pl.i, pl.j));
    if (sum[r].size() <= row) sum[r].resize(row + 1, 0.0), diag[r].resize(row + 1, 0.0);
    const double v = sc.to_search(p, x(p));
    sum[r][row] += v * v;
    if (pl.i == pl.j) diag[r][row] = v * v;
    elements.push_back({p, pl.irand, static_cast<int>(row), pl.i == pl.j});
    if (parameter_held(p)) held_in[r] = 1;
  }

  // compute: the rows of each matrix that their rows before nearly fix,
  // the last of them (0: none), the diagonals up to it and the other
  // elements of those rows
  auto nearly_fixed = [&](std::size_t r, std::size_t row) {
    return row >= 2 && !held_in[r] && sum[r][row] > 0.0 && diag[r][row] < share * sum[r][row];
  };
  std::vector<std::size_t> last(krand + 1, 0);
  for (std::size_t r = 0; r <= krand; ++r)
    for (std::size_t row = 2; row < sum[r].size(); ++row)
      if (nearly_fixed(r, row)) last[r] = row;
  for (const Element& e : elements) {
    const auto r = static_cast<std::size_t>(e.irand), row = static_cast<std::size_t>(e.row);
    on[static_cast<std::size_t>(e.p - 1)] = e.diagonal ? row <= last[r] : nearly_fixed(r, row);
  }
  return on;
}

std::vector<ProbeItem> probe_items(const Arr1<double>& x, const SearchScales& sc, const std::vector<char>& moves,
                                   const std::vector<int>& dir) {
  // set up: the matrices with a held parameter are placed anew by none
  // (a parameter the probe leaves out is not held: AI-REML steps only
  // those its AI matrix cannot see, and a variance at its floor stepped
  // in its own scale keeps its correlations, so that its covariances
  // grow with it)
  const int n = static_cast<int>(x.size());
  auto moving = [&](int p) { return static_cast<std::size_t>(p) <= moves.size() && moves[static_cast<std::size_t>(p - 1)]; };
  std::vector<char> held_in(static_cast<std::size_t>(numbers.krand) + 1, 0);
  for (int p = 1; p <= n; ++p) {
    ParamPlace pl;
    if (parameter_held(p) && place_of(p, pl)) held_in[static_cast<std::size_t>(pl.irand)] = 1;
  }

  // compute
  std::vector<ProbeItem> items;
  for (int p = 1; p <= n; ++p) {
    if (!moving(p)) continue;
    ProbeItem it;
    it.iparm = p;
    it.dir = static_cast<std::size_t>(p) <= dir.size() ? dir[static_cast<std::size_t>(p - 1)] : 0;
    ParamPlace pl;
    if (place_of(p, pl) && placeable(pl) && !held_in[static_cast<std::size_t>(pl.irand)]) {
      // the direction of a parameter is none of its element's
      it.kind = ProbeKind::Covariance;
      it.dir = at_floor(x, p, sc) ? 1 : 0;
    } else if (at_floor(x, p, sc)) {
      it.kind = ProbeKind::Conditional;
      it.dir = 1;
    }
    items.push_back(it);
  }
  return items;
}

ProbeResult probe_end(const ProbeLogL& f, const std::vector<ProbeItem>& items, const SearchScales& sc, Arr1<double>& x,
                      double& xlike) {
  ProbeResult r;
  const double from = xlike;
  double most = 0.0;
  Arr1<double> trial = x, kept = x;
  for (const ProbeItem& it : items) {
    // the directions: the one given, else away from 0 first (a variance
    // or a correlation driven toward 0 is the usual trap), then back
    const int i = it.iparm;
    const double away = it.kind == ProbeKind::Own && sc.to_search(i, x(i)) < 0.0 ? -1.0 : 1.0;
    const double first = it.dir > 0 ? 1.0 : it.dir < 0 ? -1.0 : away;
    const int sides = it.dir == 0 ? 2 : 1;
    const double x0 = xlike;
    double best = xlike;
    for (int side = 0; side < sides && !(best > x0); ++side) {
      const double d = side == 0 ? first : -first;
      double share = kProbeShare;
      for (int k = 0; k <= kProbeDoublings; ++k, share *= 2.0) {
        if (!probe_step(it, x, d, share, sc, trial)) break;
        const double xt = f(trial);
        ++r.evaluations;
        if (!(xt > best)) break;
        best = xt;
        kept = trial;
      }
    }
    if (best > x0) {
      x = kept;
      xlike = best;
      if (best - x0 > most) most = best - x0, r.iparm = i;
    }
  }
  r.gain = xlike - from;
  return r;
}

}  // namespace zl
