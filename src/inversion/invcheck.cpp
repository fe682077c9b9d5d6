#include "inversion/invcheck.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "inversion/inversion.h"
#include "io/fmt.h"

namespace zl::inverse_only_detail {

namespace {

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i - 1); }

// The residual of each row and what rounding and the rank decisions allow
// it, row i at i-1.
struct RowResiduals {
  std::vector<double> r, allow;
};

// Rows of the file summed into y = A x and ay = |A| z: every record counted
// (an element in either triangle, a diagonal once), then each superseded
// value taken back out, so that the products are those of the matrix the
// dense store held.  A record beyond the order (a file changed since its
// first pass) belongs to no row of it and is passed over; the check then
// fails where the matrix differs.
void file_products(const MatrixFile& mf, const std::vector<Superseded>& sup, const std::vector<double>& x,
                   const std::vector<double>& z, std::int64_t n, std::vector<double>& y, std::vector<double>& ay) {
  // set up
  y.assign(static_cast<std::size_t>(n), 0.0);
  ay.assign(static_cast<std::size_t>(n), 0.0);
  auto add = [&](std::int64_t i, std::int64_t j, double e, double sign) {
    if (i < 1 || j < 1 || i > n || j > n) return;
    y[at(i)] += sign * e * x[at(j)];
    ay[at(i)] += sign * std::fabs(e) * z[at(j)];
    if (i == j) return;
    y[at(j)] += sign * e * x[at(i)];
    ay[at(j)] += sign * std::fabs(e) * z[at(i)];
  };
  // compute
  MatrixFile again = open_matrix_file(mf.name);
  MatrixRecord rec;
  for (std::int64_t k = 0; k < mf.nrec; ++k) {
    again.next(k, true, rec);
    add(rec.row, rec.col, rec.value, 1.0);
  }
  again.close();
  for (const Superseded& s : sup) add(s.row, s.col, s.value, -1.0);
  for (double& e : ay) e = std::max(e, 0.0);  // rounding of the superseded terms
}

}  // namespace

InverseProbe probe_matrix(const double* a, std::int64_t n) {
  // set up: the probe, from a fixed seed
  InverseProbe p;
  const std::size_t m = static_cast<std::size_t>(n);
  p.v.resize(m);
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (double& e : p.v) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // sizes bounded away from 0: no row's own term is lost from |A| |v|
    const double u = static_cast<double>(seed >> 11) / 9007199254740992.0;  // 2^53: [0, 1)
    e = (seed & 1U) ? -(0.5 + 0.5 * u) : 0.5 + 0.5 * u;
  }
  // compute: A v and |A| |v| in one sweep of the triangle
  p.av.assign(m, 0.0);
  p.absav.assign(m, 0.0);
  std::vector<double> diag(m);
  for (std::int64_t i = 1; i <= n; ++i) {
    const double* ai = a + (ihmii(i, n) - 1) - i;  // ai[j] = element (i, j), j >= i
    const double xi = p.v[at(i)], axi = std::fabs(xi);
    diag[at(i)] = ai[i];
    double yi = ai[i] * xi, zi = std::fabs(ai[i]) * axi;
    for (std::int64_t j = i + 1; j <= n; ++j) {
      const double e = ai[j];
      if (e == 0.0) continue;
      yi += e * p.v[at(j)];
      zi += std::fabs(e * p.v[at(j)]);
      p.av[at(j)] += e * xi;
      p.absav[at(j)] += std::fabs(e) * axi;
    }
    p.av[at(i)] += yi;
    p.absav[at(i)] += zi;
  }
  p.ref = row_scales(std::move(diag));
  return p;
}

InverseVerdict judge_inverse(const MatrixFile& mf, const InverseProbe& p, const std::vector<Superseded>& sup,
                             const double* g, std::int64_t n, double tol, double zero) {
  // set up: x = G (A v), z = |G| (|A| |v|), and which rows of g hold an
  // element
  const std::size_t m = static_cast<std::size_t>(n);
  std::vector<double> x(m, 0.0), z(m, 0.0);
  std::vector<char> held(m, 0);
  for (std::int64_t i = 1; i <= n; ++i) {
    const double* gi = g + (ihmii(i, n) - 1) - i;
    double xi = 0.0, zi = 0.0;
    for (std::int64_t j = i; j <= n; ++j) {
      const double e = gi[j];
      if (e == 0.0) continue;
      held[at(i)] = held[at(j)] = 1;
      xi += e * p.av[at(j)];
      zi += std::fabs(e) * p.absav[at(j)];
      if (j == i) continue;
      x[at(j)] += e * p.av[at(i)];
      z[at(j)] += std::fabs(e) * p.absav[at(i)];
    }
    x[at(i)] += xi;
    z[at(i)] += zi;
  }
  const bool full_rank = std::all_of(held.begin(), held.end(), [](char h) { return h != 0; });

  // compute: each row's residual and what it is allowed
  RowResiduals rr;
  rr.r.resize(m);
  rr.allow.resize(m);
  if (full_rank) {
    for (std::size_t i = 0; i < m; ++i) {
      rr.r[i] = x[i] - p.v[i];
      rr.allow[i] = tol * z[i];
    }
  } else {
    std::vector<double> ax, az;
    file_products(mf, sup, x, z, n, ax, az);
    double left = 0.0;  // sum over the rows left out of sqrt(ref_j) |v_j|
    for (std::size_t j = 0; j < m; ++j)
      if (!held[j]) left += std::sqrt(p.ref[j]) * std::fabs(p.v[j]);
    for (std::size_t i = 0; i < m; ++i) {
      rr.r[i] = ax[i] - p.av[i];
      rr.allow[i] = tol * az[i] + (held[i] ? 0.0 : 10.0 * zero * std::sqrt(p.ref[i]) * left);
    }
  }

  // write: the row furthest above its allowance; a number that is no
  // finite number fails at once
  InverseVerdict vd;
  vd.full_rank = full_rank;
  double worst = 1.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double r = std::fabs(rr.r[i]), a = rr.allow[i];
    const bool finite = std::isfinite(r) && std::isfinite(a);
    if (finite && r <= a) continue;
    const double ratio = !finite ? INFINITY : (a > 0.0 ? r / a : INFINITY);
    if (vd.row != 0 && !(ratio > worst)) continue;
    vd.pass = false;
    vd.row = static_cast<std::int64_t>(i) + 1;
    vd.residual = r;
    vd.scale = a;
    worst = ratio;
    if (!finite) break;
  }
  return vd;
}

void check_sweep_inverse(const MatrixFile& mf, const std::string& how, const InverseProbe& p,
                         const std::vector<Superseded>& sup, const double* g, std::int64_t n, double zero) {
  // check
  const double tol = std::max(1e-6, 10.0 * zero);
  const InverseVerdict vd = judge_inverse(mf, p, sup, g, n, tol, zero);
  if (vd.pass) return;

  // write: the file, the method, the row and the measure
  const std::string row = "row " + std::to_string(vd.row);
  const std::string res = vd.full_rank ? "G A v - v" : "A G A v - A v";
  const std::string size = vd.full_rank ? "|G| |A| |v|" : "|A| |G| |A| |v|";
  int k = 0;
  errl_set(++k, fmt::free("***** ERROR : INVERSE - the inverse of \"" + mf.name + "\" by " + how + " fails its check"));
  if (!std::isfinite(vd.residual)) {
    errl_set(++k, fmt::free("   " + row + " of " + res + " is not a finite number"));
  } else if (!std::isfinite(vd.scale)) {
    errl_set(++k, fmt::free("   " + row + " of " + size + " is not a finite number (the products overflow)"));
  } else {
    errl_set(++k, fmt::free("   " + row + " of " + res + " is " + fmt::free_item(vd.residual) + ", above " +
                            fmt::free_item(vd.scale) + ", " + fmt::free_item(tol) + " times " + row + " of " + size));
    if (!vd.full_rank)
      errl_set(++k, fmt::free("       (for a row left out as dependent, plus the Schur complement taken for zero)"));
  }
  errl_set(++k, fmt::free("   (v a fixed vector, |.| the absolute values element by element)"));
  errl_set(++k, fmt::free("   ... the sweep lost the matrix to rounding: a pivot drowned the other elements of its"));
  errl_set(++k, fmt::free("       row (elements that span many orders of size), so that neither the inverse nor the"));
  errl_set(++k, fmt::free("       rank and log determinant found would be those of the matrix"));
  errl_set(++k, fmt::free("   No inverse written"));
  write_errlines(1, k, true);
}

}  // namespace zl::inverse_only_detail
