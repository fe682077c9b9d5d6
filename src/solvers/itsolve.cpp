#include "solvers/itsolve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dense/blaslapack.h"
#include "dense/xjroutines.h"

namespace zl {

namespace {

// Positions of a row in the store, 0-based: [begin, end).
inline std::int64_t row_begin(const ZhzView& c, std::int64_t r) { return c.first[r - 1] - 1; }
inline std::int64_t row_end(const ZhzView& c, std::int64_t r) { return c.first[r] - 1; }

// Reciprocal of a diagonal; a zero diagonal (an equation fixed at zero,
// whose residual is always 0) gets 0, so that no infinity enters.
inline double recip(double d) { return d == 0.0 ? 0.0 : 1.0 / d; }

// The first dense block that starts at or after equation e0 (its first
// equation after e0 - 1).
std::vector<DenseBlock>::const_iterator first_dense(const BlockInverses& m, std::int64_t e0) {
  return std::lower_bound(m.dense.begin(), m.dense.end(), e0 - 1,
                          [](const DenseBlock& b, std::int64_t v) { return b.first < v; });
}

// add_inverse_times: s(i) += sum over the coupled equations j of H(i, j) r(j)
// for the coupled equations i of dense block b, equation t of the block
// (1..size) at r[base + t - 1] and s[base + t - 1]; terms whose r(j) is
// exactly 0 are skipped.  H is walked row by row along its stored upper
// triangle.
void add_inverse_times(const BlockInverses& m, const DenseBlock& b, const double* r, double* s, std::int64_t base) {
  const std::int32_t* iv = m.ivec.data() + b.ivec_at;
  const double* h = m.hinv.data() + b.h_at;
  base -= 1;
  for (int a = 0; a < b.nn; ++a) {
    const std::int64_t i = base + iv[a];
    const double ri = r[i];
    double x = ri == 0.0 ? 0.0 : h[0] * ri;
    for (int k = a + 1; k < b.nn; ++k) {
      const std::int64_t j = base + iv[k];
      const double hab = h[k - a];
      if (r[j] != 0.0) x += hab * r[j];
      if (ri != 0.0) s[j] += hab * ri;
    }
    s[i] += x;
    h += b.nn - a;
  }
}

}  // namespace

// ---- the store ---------------------------------------------------------------

ZhzView zhz_view(const PxLnkLst& s, std::int64_t n) {
  return ZhzView{n, s.jfirst.data(), s.jvcol.data(), s.zhz.data(), s.zdia.data()};
}

double mult_zhz_rows(const ZhzView& c, const double* x, double* y, std::int64_t r0, std::int64_t r1,
                     std::int64_t inc) {
  const std::int32_t* col = c.col;
  const double* val = c.val;
  double quad = 0.0;
  for (std::int64_t i = r0; i <= r1; ++i) {
    const std::int64_t b = row_begin(c, i), e = row_end(c, i);
    const double xi = x[(i - 1) * inc];
    double g = 0.0;
    if (xi == 0.0) {
      for (std::int64_t p = b; p < e; ++p) g += val[p] * x[(col[p] - 1) * inc];
      y[(i - 1) * inc] += g;
      continue;
    }
    for (std::int64_t p = b; p < e; ++p) {
      const std::int64_t k = (col[p] - 1) * inc;
      y[k] += val[p] * xi;
      g += val[p] * x[k];
    }
    const double a = c.dia[i - 1] * xi + g;
    y[(i - 1) * inc] += a;
    quad += xi * (a + g);
  }
  return quad;
}

double mult_zhz(const ZhzView& c, const double* x, double* y, std::int64_t inc) {
  // rows in ascending order: a row's stored elements reach only earlier
  // rows, so y(r) is set when row r is met and only added to afterwards
  const std::int32_t* col = c.col;
  const double* val = c.val;
  double quad = 0.0;
  for (std::int64_t i = 1; i <= c.n; ++i) {
    const std::int64_t b = row_begin(c, i), e = row_end(c, i);
    const double xi = x[(i - 1) * inc];
    double g = 0.0;
    if (xi == 0.0) {
      for (std::int64_t p = b; p < e; ++p) g += val[p] * x[(col[p] - 1) * inc];
      y[(i - 1) * inc] = g;
      continue;
    }
    for (std::int64_t p = b; p < e; ++p) {
      const std::int64_t k = (col[p] - 1) * inc;
      y[k] += val[p] * xi;
      g += val[p] * x[k];
    }
    const double a = c.dia[i - 1] * xi + g;
    y[(i - 1) * inc] = a;
    quad += xi * (a + g);
  }
  return quad;
}

// ---- the block-diagonal preconditioner -----------------------------------------

void precond_begin(std::int64_t n, BlockInverses& m) {
  m.n = n;
  m.diainv.alloc("diainv", 1, std::max<std::int64_t>(n, 1), 0.0);
  m.blklim.alloc("blklim", 1, std::max<std::int64_t>(n, 1), 0);
  m.dense.clear();
  m.ivec.clear();
  m.hinv.clear();
}

void precond_add(const ZhzView& c, const BlockRun& b, double zero, BlockInverses& m, BlockTally& t) {
  // set up: the tallies and the work of one block
  auto count_nn = [&t](int nn) {
    if (t.mmm.size() <= static_cast<std::size_t>(nn)) t.mmm.resize(static_cast<std::size_t>(nn) + 1, 0);
    ++t.mmm[static_cast<std::size_t>(nn)];
  };
  auto count_plain = [&t, &b]() {
    if (b.effect <= 0) return;
    if (t.mm.size() <= static_cast<std::size_t>(b.effect)) t.mm.resize(static_cast<std::size_t>(b.effect) + 1, 0);
    ++t.mm[static_cast<std::size_t>(b.effect)];
  };
  const int k = b.size;
  std::vector<double> ww(k > 1 && b.couplings ? static_cast<std::size_t>(k) * k : 0);
  std::vector<int> nnoff(static_cast<std::size_t>(k));
  std::vector<double> hh;

  // compute: block by block
  for (std::int64_t blk = 0; blk < b.count; ++blk) {
    const std::int64_t irow0 = b.first + blk * k;
    for (int j = 1; j <= k; ++j) m.blklim(irow0 + j) = static_cast<std::int32_t>(irow0 + k);
    if (k == 1) {
      const double d = c.dia[irow0];
      if (std::abs(d) <= zero) {
        t.zero_diag.emplace_back(irow0 + 1, d);
        m.diainv(irow0 + 1) = 0.0;
      } else {
        m.diainv(irow0 + 1) = 1.0 / d;
      }
      count_nn(0);
      count_plain();
      continue;
    }

    // the couplings inside the block: the tail of each row, columns beyond
    // the block's start (a stored zero is a coupling too)
    std::int64_t n1off = 0;
    std::fill(nnoff.begin(), nnoff.end(), 0);
    if (b.couplings) {
      std::fill(ww.begin(), ww.end(), 0.0);
      for (int j = 1; j <= k; ++j) {
        const std::int64_t e = irow0 + j;
        const std::int32_t* cb = c.col + row_begin(c, e);
        const std::int32_t* ce = c.col + row_end(c, e);
        for (const std::int32_t* p = std::upper_bound(cb, ce, static_cast<std::int32_t>(irow0)); p < ce; ++p) {
          const int cc = static_cast<int>(*p - irow0);
          ww[static_cast<std::size_t>((j - 1) + static_cast<std::int64_t>(cc - 1) * k)] = c.val[p - c.col];
          ++n1off;
          ++nnoff[static_cast<std::size_t>(j - 1)];
          ++nnoff[static_cast<std::size_t>(cc - 1)];
        }
      }
    }
    if (n1off == 0) {
      for (int i = 1; i <= k; ++i) m.diainv(irow0 + i) = recip(c.dia[irow0 + i - 1]);
      count_nn(0);
      count_plain();
      continue;
    }

    // the coupled part, inverted generally: rows that cannot be pivoted
    // come back zero and their equations get no correction
    DenseBlock d;
    d.first = irow0;
    d.size = k;
    d.ivec_at = static_cast<std::int64_t>(m.ivec.size());
    d.h_at = static_cast<std::int64_t>(m.hinv.size());
    for (int i = 1; i <= k; ++i) {
      if (nnoff[static_cast<std::size_t>(i - 1)] == 0) {
        m.diainv(irow0 + i) = recip(c.dia[irow0 + i - 1]);
      } else {
        m.diainv(irow0 + i) = 0.0;
        m.ivec.push_back(i);
        ++d.nn;
      }
    }
    const std::int32_t* iv = m.ivec.data() + d.ivec_at;
    hh.clear();
    for (int a = 0; a < d.nn; ++a)
      for (int bb = a; bb < d.nn; ++bb) {
        const int i = iv[a], j = iv[bb];
        hh.push_back(i == j ? c.dia[irow0 + i - 1] : ww[static_cast<std::size_t>((j - 1) + static_cast<std::int64_t>(i - 1) * k)]);
      }
    double det = 0.0;
    int nrank = 0;
    dxjxhf(hh.data(), det, zero, nrank, d.nn, false);
    m.hinv.insert(m.hinv.end(), hh.begin(), hh.end());
    m.dense.push_back(d);
    count_nn(d.nn);
  }
}

double precond_apply(const BlockInverses& m, const double* r, double* z, std::int64_t e0, std::int64_t e1) {
  // compute: the reciprocal diagonals (0 for coupled equations)
  const double* dinv = m.diainv.data();
  double tau = 0.0;
  for (std::int64_t e = e0 - 1; e < e1; ++e) {
    const double ri = r[e];
    if (ri == 0.0) {
      z[e] = 0.0;
    } else {
      z[e] = dinv[e] * ri;
      tau += z[e] * ri;
    }
  }

  // compute: the dense inverses of the coupled parts
  for (auto it = first_dense(m, e0); it != m.dense.end() && it->first < e1; ++it) {
    add_inverse_times(m, *it, r, z, it->first);
    const std::int32_t* iv = m.ivec.data() + it->ivec_at;
    for (int a = 0; a < it->nn; ++a) {
      const std::int64_t i = it->first - 1 + iv[a];
      if (r[i] != 0.0) tau += z[i] * r[i];
    }
  }
  return tau;
}

void gs_later(const ZhzView& c, const BlockInverses& m, const double* x, double* later, std::int64_t r0,
              std::int64_t r1) {
  const std::int32_t* lim = m.blklim.data();
  for (std::int64_t i = r0; i <= r1; ++i) {
    const double xi = x[i - 1];
    if (xi == 0.0) continue;
    for (std::int64_t p = row_begin(c, i), e = row_end(c, i); p < e; ++p) {
      const std::int32_t k = c.col[p];
      if (lim[k - 1] < i) later[k - 1] += c.val[p] * xi;
    }
  }
}

void gs_sweep(const ZhzView& c, const BlockInverses& m, const double* rhs, const double* later, double* x,
              double relax, std::int64_t e0, std::int64_t e1) {
  // set up
  const double* dinv = m.diainv.data();
  auto dense = first_dense(m, e0);
  std::vector<double> rr, s;

  // compute: block after block, the earlier blocks at their new values
  std::int64_t e = e0;
  while (e <= e1) {
    const std::int64_t irow0 = e - 1, last = m.blklim(e);
    const auto k = static_cast<std::size_t>(last - irow0);
    rr.assign(k, 0.0);
    s.assign(k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
      const std::int64_t row = irow0 + 1 + static_cast<std::int64_t>(j);
      double a = 0.0;
      for (std::int64_t p = row_begin(c, row), pe = row_end(c, row); p < pe && c.col[p] <= irow0; ++p)
        a += c.val[p] * x[c.col[p] - 1];
      rr[j] = rhs[row - 1] - later[row - 1] - a;
      if (rr[j] != 0.0) s[j] = rr[j] * dinv[row - 1];
    }
    if (dense != m.dense.end() && dense->first == irow0) {
      add_inverse_times(m, *dense, rr.data(), s.data(), 0);
      ++dense;
    }
    for (std::size_t j = 0; j < k; ++j) {
      double& xj = x[irow0 + static_cast<std::int64_t>(j)];
      if (relax == 1.0)
        xj = s[j];
      else
        xj += relax * (s[j] - xj);
    }
    e = last + 1;
  }
}

// ---- the solvers -------------------------------------------------------------------

IterControl iter_control(const SolveIts& s) {
  IterControl c;
  c.maxiter = s.maxiter;
  c.prniter = s.prniter;
  c.pcg_reset = s.pcg_reset;
  c.gs_reset1 = s.gs_reset1;
  c.gs_reset2 = s.gs_reset2;
  c.relax1 = s.relax1;
  c.relax2 = s.relax2;
  c.c_conver = s.c_conver;
  c.d_conver = s.d_conver;
  return c;
}

namespace {

// The finest relative change double arithmetic resolves in a sum over
// many equations.
constexpr double conver_floor = 64 * std::numeric_limits<double>::epsilon();

// The vector updates of an iterate, each with the weighted sum of squares
// of its result in the same pass (four partial sums, so that the additions
// need not wait for each other).  w: the weight of each equation's square.
// p and w interleaved in pw: p(i) at pw[2i], w(i) at pw[2i+1] (from 0).
// direction: p = z + beta p; returns p'Wp.
double direction(const double* z, double* pw, double beta, const double* w, std::size_t n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t k = 0; k < 4; ++k) {
      double& p = pw[2 * (i + k)];
      p = beta == 0.0 ? z[i + k] : z[i + k] + beta * p;
      s[k] += w[i + k] * p * p;
    }
  for (; i < n; ++i) {
    double& p = pw[2 * i];
    p = beta == 0.0 ? z[i] : z[i] + beta * p;
    s[0] += w[i] * p * p;
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}
// step: x += alpha p and, unless the residual is recomputed, r -= alpha w;
// returns x'Wx.
double step(double* x, double* r, const double* pw, double alpha, bool update_r, const double* w, std::size_t n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t k = 0; k < 4; ++k) {
      x[i + k] += alpha * pw[2 * (i + k)];
      if (update_r) r[i + k] -= alpha * pw[2 * (i + k) + 1];
      s[k] += w[i + k] * x[i + k] * x[i + k];
    }
  for (; i < n; ++i) {
    x[i] += alpha * pw[2 * i];
    if (update_r) r[i] -= alpha * pw[2 * i + 1];
    s[0] += w[i] * x[i] * x[i];
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}
// weighted_ss: sum w(i) v(i)^2.
double weighted_ss(const double* v, const double* w, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += w[i] * v[i] * v[i];
  return s;
}

// The step or change relative to the solutions; 0 for no step, infinite
// for a step from nothing.
double relative(double step, double devsq, double solsq) {
  if (devsq == 0.0) return 0.0;
  if (!(solsq > 0.0)) return std::numeric_limits<double>::infinity();
  return step * std::sqrt(devsq / solsq);
}

// A criterion finer than the arithmetic resolves would never be met: the
// changes of converged solutions are rounding noise of a few units of the
// last digit.
double attainable(double criterion) { return std::max(criterion, conver_floor); }

}  // namespace

IterResult precongrad(std::int64_t n, const double* rhs, double* x, const double* weight, const Product& product,
                      const std::function<double(const double*, double*)>& precond, const IterControl& ctl,
                      double* r, double* z, double* pw, const IterProgress& progress) {
  // set up: the weights of the measures and the residual of the start values
  const auto nn = static_cast<std::size_t>(n);
  std::vector<double> ones;
  if (weight == nullptr) {
    ones.assign(nn, 1.0);
    weight = ones.data();
  }
  const double c_conver = attainable(ctl.c_conver), d_relative = attainable(std::sqrt(ctl.d_conver));
  std::fill(z, z + nn, 0.0);
  std::fill(pw, pw + 2 * nn, 0.0);
  const bool start_zero = std::all_of(x, x + nn, [](double v) { return v == 0.0; });
  auto residual = [&]() {
    product(x, r, 1);
    for (std::size_t i = 0; i < nn; ++i) r[i] = rhs[i] - r[i];
  };
  if (start_zero)
    std::copy(rhs, rhs + nn, r);
  else
    residual();

  // A system without equations is solved as it stands: no iterate, and no
  // product over vectors that hold nothing.
  if (nn == 0) return IterResult{};

  // compute: the iterates
  IterResult out;
  double tau2 = 0.0;
  for (int iter = 1; iter <= ctl.maxiter; ++iter) {
    out.iter = iter;
    // preconditioned residual and the search direction
    const double tau1 = precond(r, z);
    out.devsq = direction(z, pw, iter == 1 ? 0.0 : tau1 / tau2, weight, nn);
    // the step along p; the residual by the recursion, or recomputed from
    // the solutions now and then against the drift of the recursion
    const double xx = product(pw, pw + 1, 2);
    double alpha = 0.0;
    if (xx > 0.0 && std::isfinite(xx)) {
      alpha = tau1 / xx;
    } else if (out.devsq != 0.0) {
      out.status = IterStatus::NotPosdef;
      out.solsq = weighted_ss(x, weight, nn);
      out.conver = 0.0;
      return out;
    }
    const bool reset = ctl.pcg_reset > 0 && iter % ctl.pcg_reset == 0;
    out.solsq = step(x, r, pw, alpha, !reset, weight, nn);
    out.conver = relative(alpha, out.devsq, out.solsq);
    // both tests relative to the solutions, so that no unit of a trait
    // stops the iterates early or late
    if (out.conver < c_conver || relative(1.0, out.devsq, out.solsq) < d_relative) {
      out.status = IterStatus::Ok;
      return out;
    }
    if (reset) residual();
    tau2 = tau1;
    if (progress && ctl.prniter > 0 && iter % ctl.prniter == 0) progress(iter, out.conver, out.devsq, out.solsq);
  }
  out.iter = ctl.maxiter + 1;
  out.status = IterStatus::MaxIter;
  return out;
}

double gs_relax(int iter, double omega, const IterControl& ctl) {
  if (iter == ctl.gs_reset1) omega = ctl.relax1;
  if (iter == ctl.gs_reset2) omega = ctl.relax2;
  return omega;
}

IterResult gausseidel(const ZhzView& c, const BlockInverses& m, const double* rhs, double* x,
                      const IterControl& ctl, double* later, double* prev, double* change,
                      const IterProgress& progress) {
  // set up: the weights of the measures, the diagonal of C
  const std::int64_t n = c.n;
  const auto nn = static_cast<std::size_t>(n);
  std::vector<double> weight(nn);
  for (std::size_t i = 0; i < nn; ++i) weight[i] = std::max(c.dia[i], 0.0);
  const double c_conver = attainable(ctl.c_conver);
  std::copy(x, x + nn, prev);
  IterResult out;
  double omega = 1.0;

  // compute: the sweeps
  for (int iter = 1; iter <= ctl.maxiter; ++iter) {
    out.iter = iter;
    omega = gs_relax(iter, omega, ctl);
    std::fill(later, later + nn, 0.0);
    gs_later(c, m, x, later, 1, n);
    gs_sweep(c, m, rhs, later, x, omega, 1, n);
    if (iter % 20 == 0) {
      for (std::size_t i = 0; i < nn; ++i) change[i] = prev[i] - x[i];
      out.devsq = weighted_ss(change, weight.data(), nn);
      out.solsq = weighted_ss(x, weight.data(), nn);
      out.conver = relative(1.0, out.devsq, out.solsq);
      if (progress && ctl.prniter > 0 && iter % ctl.prniter == 0) progress(iter, out.conver, out.devsq, out.solsq);
      if (out.conver < c_conver) {
        out.status = IterStatus::Ok;
        return out;
      }
    }
    std::copy(x, x + nn, prev);
  }
  out.iter = ctl.maxiter + 1;
  out.status = IterStatus::MaxIter;
  return out;
}

}  // namespace zl
