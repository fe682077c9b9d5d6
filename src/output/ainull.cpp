// What a singular AI matrix cannot separate: its directions of no
// information, whether a quantity has a sampling error along them, and the
// components that have none.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "output/apprxaicovs.h"
#include "state/derivs.h"
#include "state/estimates_record.h"

namespace zl {

namespace {

// A direction of no information comes from a sweep of a matrix scaled to a
// unit diagonal with a pivot limit of 1e-8: its entries, and the
// components of a gradient along it, are known to about 1e-4 of their
// largest; below that they are rounding.
constexpr double kNullEntry = 1e-4;
constexpr double kNullLoad = 1e-4;

}  // namespace

std::vector<std::vector<double>> ai_null_directions(const std::vector<double>& ai, int n, double zero,
                                                    bool (*held)(int)) {
  // set up: the matrix scaled to a unit diagonal; rows without information
  // (held ones among them) take no part in the sweep
  std::vector<double> sc = unit_diagonal_scales(ai.data(), n);
  std::vector<std::vector<double>> dirs;
  for (int i = 1; i <= n; ++i) {
    if (ai[static_cast<std::size_t>(ihmii(i, n) - 1)] > 0.0) continue;
    sc[static_cast<std::size_t>(i - 1)] = 0.0;
    // an estimated quantity the data tell nothing about is a direction of
    // its own: it has no sampling error, not one of 0
    if (held == nullptr || held(i)) continue;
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
  for (int p = 1; p <= std::min(estimates.nsigs, estimates.nsigz); ++p)
    if (!separable(p)) names.push_back(fmt::trimmed(estimates.covnames(p)) + " (no." + fmt::I(p, 4) + ")");
  return names;
}

}  // namespace zl
