#include "maximise/searchprobe.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "covariance/bestpoint.h"
#include "covariance/canondec.h"
#include "covariance/repeatbound.h"
#include "covariance/startcheck.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "likelihood/likelihood.h"
#include "likelihood/turnprobe.h"
#include "maximise/edgestep.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"

namespace zl {

SearchFunction search_loglike() {
  const bool edge = !repeat_margins(estimates.parvec).empty();
  return [edge](Arr1<double>& x) {
    if (edge && edge_margin(x) < kEdgeBarrier) return kBigLogL;
    double fv = 0.0, xl = 0.0;
    loglike(x, static_cast<int>(x.size()), fv, xl, LoglikeMode::Plain);
    return fv;
  };
}

namespace {

// ---- the probe of the canonical pair ----------------------------------------------
//
// Under a penalty on canonical eigenvalues the parameters are those of the
// decomposition G = T L T', E = T (I - L) T': a step of an element of T or
// of an eigenvalue moves both matrices.  From a start far above the
// estimates the searches reach points where one matrix lies far above its
// size and the other near it (group variances a thousand times their
// estimate, the eigenvalues at their bound next to 1): there every step
// of a parameter loses, as lowering the one matrix along T lowers the
// other with it, and the searches said "converged" 42 below the maximum.
// So the probe steps each element of G and of E as the element of its
// matrix, the other matrix kept, and decomposes the pair anew.

// The matrices of the pair (random effect 1 and the residual, or random
// effects 1 and 2 of a random regression), each of order m, half-stored in
// their columns of model.cov.
struct CanonPair {
  int ig = 1, ie = 0, m = 0;
  int nm() const { return m * (m + 1) / 2; }
};

// canon_pair: the pair of the analysis; false where it has none that a
// step of its matrices can place anew.
bool canon_pair(CanonPair& cp) {
  const auto& es = estimates;
  if (numbers.krand < 1 || !es.para_form.allocated() || es.para_form(1) != ParForm::CanonDec) return false;
  cp.ig = 1;
  cp.ie = options.randreg ? 2 : 0;
  cp.m = numbers.mfit;
  if (cp.m < 1 || cp.ie > numbers.krand) return false;
  for (const int k : {cp.ig, cp.ie})
    if (model.kkfit(k) != cp.m || model.diagonal(k) != 0) return false;
  return true;
}

// pair_matrix_pd: the half-stored matrix h of order m is positive
// definite: every pivot of its Cholesky factor (formed in a work array)
// a number above 0.
bool pair_matrix_pd(const double* h, int m) {
  std::vector<double> l(static_cast<std::size_t>(m) * m, 0.0);
  auto L = [&](int i, int j) -> double& { return l[static_cast<std::size_t>((i - 1) * m + j - 1)]; };
  for (int j = 1; j <= m; ++j)
    for (int i = j; i <= m; ++i) {
      double s = h[ihmssf(j, i, m) - 1];
      for (int k = 1; k < j; ++k) s -= L(i, k) * L(j, k);
      if (i == j) {
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        L(j, j) = std::sqrt(s);
      } else {
        L(i, j) = s / L(j, j);
      }
    }
  return true;
}

// pair_at_bound: an eigenvalue of the pair at x lies within a share of
// the floor of its bound (next to 0 or 1): there the steps of the
// parameters cannot move the one matrix without the other.
bool pair_at_bound(const CanonPair& cp, const Arr1<double>& x) {
  const std::size_t mm = static_cast<std::size_t>(cp.m) * cp.m;
  std::vector<double> lg(mm), le(mm), tt(mm);
  Arr1<double> xc = x, eig;
  bool invalid = false;
  parvec2canon(penalties.can_form, xc, eig, lg.data(), le.data(), tt.data(), invalid);
  if (invalid) return false;
  const double near = 2.0 * numbers.small;
  for (int i = 1; i <= cp.m; ++i)
    if (eig(i) < penalties.ceig_min + near || eig(i) > penalties.ceig_max - near) return true;
  return false;
}

// pair_elements: the elements of the pair at x, G's upper triangle then
// E's, row by row, in v (1..2 nm).  model.cov comes back as it was.
void pair_elements(const CanonPair& cp, const Arr1<double>& x, Arr1<double>& v) {
  const Arr2<double> saved = model.cov;
  Arr1<double> xc = x;
  point_covariances(xc);
  const int nm = cp.nm();
  v.alloc("pair", 1, 2 * nm, 0.0);
  for (int k = 1; k <= nm; ++k) {
    v(k) = model.cov(k, cp.ig);
    v(nm + k) = model.cov(k, cp.ie);
  }
  model.cov = saved;
}

// place_pair: the parameter vector x with its canonical block that of the
// pair v (pair_elements' order), decomposed as a start is (covs2canon);
// false where a matrix is no covariance matrix.  The records the
// decomposition fills come back as they were.
bool place_pair(const CanonPair& cp, const Arr1<double>& x, const Arr1<double>& v, Arr1<double>& out) {
  // check inputs
  const int nm = cp.nm();
  if (!pair_matrix_pd(v.ptr(1), cp.m) || !pair_matrix_pd(v.ptr(nm + 1), cp.m)) return false;

  // compute
  auto& es = estimates;
  const Arr2<double> cov = model.cov;
  const Arr1<double> pv = es.parvec, caneig = penalties.caneig;
  const auto names = es.parnames;
  const int npreres = es.npreres;
  for (int k = 1; k <= nm; ++k) {
    model.cov(k, cp.ig) = v(k);
    model.cov(k, cp.ie) = v(nm + k);
  }
  es.parvec = x;
  covs2canon();
  out = es.parvec;

  // write: the records as they were
  model.cov = cov;
  es.parvec = pv;
  penalties.caneig = caneig;
  es.parnames = names;
  es.npreres = npreres;
  return true;
}

// probe_pair: the probe of the pair at x (log L xlike, both left at the
// better point it finds) on log L g: each element of G and of E stepped
// as probe_end steps a parameter in its own scale, a variance's size not
// below 1% of the raw variance of its trait, a covariance's not below a
// tenth of the geometric mean of its variances.  Nothing where the
// analysis has no such pair or holds a parameter of it, nor where no
// eigenvalue lies at its bound (pair_at_bound: elsewhere the probe of the
// parameters sees the matrices move, and ordinary ends pay nothing).
ProbeResult probe_pair(const ProbeLogL& g, const std::vector<char>& moves, Arr1<double>& x, double& xlike) {
  // check inputs
  CanonPair cp;
  if (!canon_pair(cp)) return {};
  const int n = static_cast<int>(x.size());
  for (int p = estimates.npreres + 1; p <= n; ++p)
    if (!moves[static_cast<std::size_t>(p - 1)]) return {};
  if (!pair_at_bound(cp, x)) return {};

  // set up: the elements and their floors
  const int nm = cp.nm();
  Arr1<double> v;
  pair_elements(cp, x, v);
  SearchScales sc;
  sc.kind.assign(static_cast<std::size_t>(2 * nm), SearchKind::Plain);
  sc.floor.assign(sc.kind.size(), 0.0);
  for (int half = 0; half < 2; ++half)
    for (int i = 1; i <= cp.m; ++i)
      for (int j = i; j <= cp.m; ++j) {
        const int k = half * nm + static_cast<int>(ihmssf(i, j, cp.m));
        const int irand = half == 0 ? cp.ig : cp.ie;
        double fl = kFloorShare * kFloorShare * row_raw_sd(irand, i) * row_raw_sd(irand, j);
        if (i != j) fl = kFloorShare * std::sqrt(std::fabs(v(half * nm + ihmii(i, cp.m)) * v(half * nm + ihmii(j, cp.m))));
        sc.floor[static_cast<std::size_t>(k - 1)] = std::isfinite(fl) && fl > 0.0 ? fl : 0.0;
      }
  std::vector<ProbeItem> items;
  for (int k = 1; k <= 2 * nm; ++k) items.push_back({k, ProbeKind::Own, 0});

  // compute: log L of the pair's elements
  Arr1<double> placed;
  const ProbeLogL h = [&](Arr1<double>& w) {
    if (!place_pair(cp, x, w, placed)) return -0.5 * kBigLogL;
    return g(placed);
  };
  const ProbeResult r = probe_end(h, items, sc, v, xlike);

  // write: the better point in the parameters
  if (r.gain > 0.0 && place_pair(cp, x, v, placed)) x = placed;
  return r;
}

// probe_joint: the probe of the pair at x (log L xlike, both left at the
// better point it finds) on log L g along the eigenvalues all moved by one
// factor e^t, T kept: G e^t and E + (1 - e^t) G, their sum kept.  Under a
// penalty on canonical eigenvalues that move leaves the spread of their
// logarithms, and so the penalty, as it is, while a step of one
// eigenvalue widens it: from a start at 1e-4 of its values a search drove
// the eigenvalues to 2e-4, where every step of one of them lost as much
// by the penalty as it gained by the likelihood, and said "converged" 36
// below the maximum.  Nothing where the analysis has no such pair or
// penalty, or holds a parameter of the pair.
ProbeResult probe_joint(const ProbeLogL& g, const std::vector<char>& moves, Arr1<double>& x, double& xlike) {
  // check inputs
  CanonPair cp;
  if (!canon_pair(cp) || !options.penalize || !(penalties.ptune > 0.0) || fmt::trim(penalties.penchoice) != "CANEIG")
    return {};
  const int n = static_cast<int>(x.size());
  for (int p = estimates.npreres + 1; p <= n; ++p)
    if (!moves[static_cast<std::size_t>(p - 1)]) return {};

  // set up: the pair's elements, the factor's logarithm t in its own units
  const int nm = cp.nm();
  Arr1<double> v, w, placed;
  pair_elements(cp, x, v);
  SearchScales sc;
  sc.kind.assign(1, SearchKind::Log);
  sc.floor.assign(1, 0.0);
  Arr1<double> t("t", 1, 1, 0.0);
  auto moved = [&](double lt, Arr1<double>& out) {
    const double e = std::exp(lt);
    if (!std::isfinite(e)) return false;
    w = v;
    for (int k = 1; k <= nm; ++k) {
      w(k) = e * v(k);
      w(nm + k) = v(nm + k) + (1.0 - e) * v(k);
    }
    return place_pair(cp, x, w, out);
  };

  // compute
  const ProbeLogL h = [&](Arr1<double>& tt) { return moved(tt(1), placed) ? g(placed) : -0.5 * kBigLogL; };
  const ProbeResult r = probe_end(h, {{1, ProbeKind::Own, 0}}, sc, t, xlike);

  // write: the better point in the parameters
  if (r.gain > 0.0 && moved(t(1), placed)) x = placed;
  return r;
}

}  // namespace

EndProbe search_probe() {
  const SearchFunction f = search_loglike();
  return [f](Arr1<double>& x, double& xlike) {
    const int n = static_cast<int>(x.size());
    std::vector<char> moves(static_cast<std::size_t>(n), 0);
    for (int p = 1; p <= n; ++p) moves[static_cast<std::size_t>(p - 1)] = !parameter_held(p);
    const SearchScales sc = search_scales(x);
    const ProbeLogL g = [&f](Arr1<double>& t) { return -0.5 * f(t); };
    ProbeResult r = probe_end(g, probe_items(x, sc, moves, {}), sc, x, xlike);
    // the pair's own steps: the result names its first parameter where
    // such a step gained most
    for (const auto& pair : {probe_joint, probe_pair}) {
      const ProbeResult rp = pair(g, moves, x, xlike);
      r.evaluations += rp.evaluations;
      if (rp.gain > r.gain) r.iparm = estimates.npreres + 1;
      r.gain += rp.gain;
    }
    // the turns of reduced-rank matrices, which no step of one element
    // takes (the first parameter of the matrix turned is named)
    const ProbeResult rt = probe_turns(g, moves, x, xlike, kBigLogL);
    r.evaluations += rt.evaluations;
    if (rt.gain > r.gain) r.iparm = rt.iparm;
    r.gain += rt.gain;
    return r;
  };
}

std::vector<std::string> bound_end_doubt(const Arr1<double>& parvec) {
  if (repeat_margins(parvec).empty() || !(edge_margin(parvec) < kEdgeNear)) return {};
  return {"    ... on the bound of the residual covariances of repeated records (RPTCOV " +
              fmt::trimmed(residualvars.repeat_resids) + "), which its steps cannot follow:",
          "        the maximum may lie further along it; AI-REML (--aireml) moves along the bound"};
}

bool search_start(Arr1<double>& parvec) {
  return edge_restore(parvec, parameter_units(static_cast<int>(parvec.size())));
}


}  // namespace zl
