// What a singular AI matrix cannot separate: its directions of no
// information, whether a quantity has a sampling error along them, and the
// components that have none.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "output/apprxaicovs.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/options.h"

namespace zl {

namespace {

// A direction of no information comes from a sweep of a matrix scaled to a
// unit diagonal with a pivot limit of 1e-8: its entries, and the
// components of a gradient along it, are known to about 1e-4 of their
// largest; below that they are rounding.
constexpr double kNullEntry = 1e-4;
constexpr double kNullLoad = 1e-4;
// The information on a covariance is of the order of the geometric mean of
// that on its two variances; one formed from rounding alone (log L does
// not depend on it) is of the order of its square, 1e-30 of it and less.
constexpr double kNoInformation = 1e-20;

}  // namespace

std::vector<std::vector<double>> ai_null_directions(const std::vector<double>& ai, int n, double zero,
                                                    const std::function<bool(int)>& held) {
  // set up: the matrix scaled to a unit diagonal; rows without information
  // (held ones among them) take no part in the sweep
  std::vector<double> sc = unit_diagonal_scales(ai.data(), n);
  std::vector<std::vector<double>> dirs;
  for (int i = 1; i <= n; ++i) {
    if (ai[static_cast<std::size_t>(ihmii(i, n) - 1)] > 0.0) continue;
    sc[static_cast<std::size_t>(i - 1)] = 0.0;
    // an estimated quantity the data tell nothing about is a direction of
    // its own: it has no sampling error, not one of 0
    if (!held || held(i)) continue;
    std::vector<double> v(static_cast<std::size_t>(n), 0.0);
    v[static_cast<std::size_t>(i - 1)] = 1.0;
    dirs.push_back(std::move(v));
  }
  std::vector<double> s = ai;
  scale_half(s.data(), n, sc);
  auto S = [&](int i, int j) { return s[static_cast<std::size_t>(ihmssf(i, j, n) - 1)]; };

  // compute: the sweep of the generalised inverse, which pivots the rows
  // it can and leaves the others out
  std::vector<double> g = s;
  double det = 0.0;
  int rank = 0;
  dxjxhf(g.data(), det, zero, rank, n, false);
  auto G = [&](int i, int j) { return g[static_cast<std::size_t>(ihmssf(i, j, n) - 1)]; };
  std::vector<int> swept, left;
  for (int i = 1; i <= n; ++i) {
    if (sc[static_cast<std::size_t>(i - 1)] == 0.0) continue;
    (G(i, i) != 0.0 ? swept : left).push_back(i);
  }

  // compute: each row left out, less its combination of the rows swept
  for (const int u : left) {
    std::vector<double> v(static_cast<std::size_t>(n), 0.0);
    v[static_cast<std::size_t>(u - 1)] = 1.0;
    for (const int p : swept) {
      double x = 0.0;
      for (const int q : swept) x += G(p, q) * S(q, u);
      v[static_cast<std::size_t>(p - 1)] = -x;
    }
    double big = 0.0;
    for (const double x : v) big = std::max(big, std::fabs(x));
    for (int i = 1; i <= n; ++i) {
      double& x = v[static_cast<std::size_t>(i - 1)];
      x = std::fabs(x) < kNullEntry * big ? 0.0 : x * sc[static_cast<std::size_t>(i - 1)];
    }
    dirs.push_back(std::move(v));
  }
  return dirs;
}

std::vector<std::vector<double>> carry_null_directions(const std::vector<std::vector<double>>& pdirs,
                                                       const std::vector<std::vector<std::pair<int, double>>>& jac,
                                                       const std::vector<double>& punit,
                                                       const std::vector<double>& cscale) {
  std::vector<std::vector<double>> out;
  const std::size_t nc = jac.empty() ? 0 : jac.size() - 1;
  for (const std::vector<double>& w : pdirs) {
    // compute: each component's move along w, from the parameters it
    // depends on at first order only: a derivative below 1e-4 of the
    // component's scale per unit of its parameter is the stillness of a
    // factor on the boundary, where the data cannot separate the
    // parameters alone and the component keeps its error.  What is left
    // moves the component unless its terms cancel (a product of two
    // factor elements that move in proportion).  The moves are compared
    // in no unit of the direction's own: along a ridge a log diagonal of
    // a variance near 0 moves by many of its units while the variance it
    // forms moves by as much as the others on the ridge.
    std::vector<double> v(nc, 0.0);
    bool moves = false;
    for (std::size_t c = 1; c <= nc; ++c) {
      double x = 0.0, size = 0.0;
      for (const auto& [p, d] : jac[c]) {
        if (p < 1 || static_cast<std::size_t>(p) > w.size()) continue;
        const auto k = static_cast<std::size_t>(p);
        const double u = k < punit.size() ? punit[k] : 0.0;
        if (!(std::fabs(d) * u > kNullLoad * cscale[c])) continue;
        x += d * w[k - 1];
        size += std::fabs(d * w[k - 1]);
      }
      if (!(size > 0.0) || !(std::fabs(x) > kNullLoad * size)) continue;
      v[c - 1] = x;
      moves = true;
    }
    if (moves) out.push_back(std::move(v));
  }
  return out;
}

bool separable(const std::vector<std::pair<int, double>>& g) {
  const auto& d = derivs;
  if (d.nnull <= 0 || !d.nullload.allocated()) return true;
  for (int k = 1; k <= d.nnull; ++k) {
    double load = 0.0, size = 0.0;
    for (const auto& [p, c] : g) {
      if (p < 1 || p > d.nullload.hi1()) continue;
      load += c * d.nullload(p, k);
      size += std::fabs(c) * d.nullabs(p, k);
    }
    if (size > 0.0 && std::fabs(load) > kNullLoad * size) return false;
  }
  return true;
}

std::vector<std::string> inseparable_components() {
  std::vector<std::string> names;
  const auto& none = derivs.noinfo;
  for (int p = 1; p <= std::min(estimates.nsigs, estimates.nsigz); ++p)
    if (!separable(p) && std::find(none.begin(), none.end(), p) == none.end())
      names.push_back(fmt::trimmed(estimates.covnames(p)) + " (no." + fmt::I(p, 4) + ")");
  return names;
}

std::vector<std::string> no_information_names() {
  std::vector<std::string> names;
  for (const int p : derivs.noinfo)
    if (p >= 1 && p <= estimates.nsigz)
      names.push_back(fmt::trimmed(estimates.covnames(p)) + " (no." + fmt::I(p, 4) + ")");
  return names;
}

std::vector<int> no_information_components(const std::vector<double>& ai, int n, const std::function<bool(int)>& held) {
  // set up: each component's matrix, rows and step from its name ("COVS
  // A 1 2", a residual class's "COVS Z 1 2 3"), and where each variance is
  std::vector<int> out;
  struct Key {
    std::string m;
    int i = 0, j = 0, s = 0;
  };
  std::vector<Key> key(static_cast<std::size_t>(n) + 1);
  for (int c = 1; c <= n && c <= estimates.covnames.hi(); ++c) {
    std::istringstream in(estimates.covnames(c));
    std::string tag;
    Key& k = key[static_cast<std::size_t>(c)];
    if (!(in >> tag >> k.m >> k.i >> k.j) || tag != "COVS") k = Key{};
    in >> k.s;
  }
  auto variance = [&](const Key& k, int r) {
    for (int c = 1; c <= n; ++c) {
      const Key& v = key[static_cast<std::size_t>(c)];
      if (v.m == k.m && v.s == k.s && v.i == r && v.j == r) return c;
    }
    return 0;
  };
  auto D = [&](int c) { return ai[static_cast<std::size_t>(ihmii(c, n) - 1)]; };

  // compute
  for (int c = 1; c <= n; ++c) {
    const Key& k = key[static_cast<std::size_t>(c)];
    if (k.m.empty() || k.i == k.j || held(c)) continue;
    const int a = variance(k, k.i), b = variance(k, k.j);
    if (a == 0 || b == 0 || !(D(a) > 0.0) || !(D(b) > 0.0)) continue;
    if (std::fabs(D(c)) <= kNoInformation * std::sqrt(D(a) * D(b))) out.push_back(c);
  }
  return out;
}

AiSeparation separate_components(std::vector<double>& ai, int n, double zero, const std::function<bool(int)>& held) {
  // a component whose row is zero within rounding has no information,
  // whatever the sweep's pivot limit would take it for: its row is
  // cleared, and it becomes a direction of no information of its own
  AiSeparation s;
  s.noinfo = no_information_components(ai, n, held);
  for (const int c : s.noinfo)
    for (int i = 1; i <= n; ++i) ai[static_cast<std::size_t>(ihmssf(std::min(i, c), std::max(i, c), n) - 1)] = 0.0;
  s.dirs = ai_null_directions(ai, n, zero, held);
  return s;
}

bool AiSeparation::apart(int c) const {
  return std::none_of(dirs.begin(), dirs.end(), [&](const std::vector<double>& w) {
    return c >= 1 && c <= static_cast<int>(w.size()) && w[static_cast<std::size_t>(c - 1)] != 0.0;
  });
}

std::vector<int> ai_no_information() {
  const int n = estimates.nsigs;
  const std::int64_t nn = static_cast<std::int64_t>(n) * (n + 1) / 2;
  const auto& pf = estimates.para_form;
  if (options.principal || n < 1 || estimates.nparm != n || !derivs.devl2.allocated() || derivs.devl2.hi() < nn)
    return {};
  if (pf.allocated() && (pf(0) == ParForm::CanonDec || (pf.hi() >= 1 && pf(1) == ParForm::CanonDec))) return {};
  std::vector<double> ai(static_cast<std::size_t>(nn));
  for (std::int64_t k = 0; k < nn; ++k) ai[static_cast<std::size_t>(k)] = -derivs.devl2(k + 1);
  clear_held(ai, n, component_held);
  return no_information_components(ai, n, component_held);
}

}  // namespace zl
