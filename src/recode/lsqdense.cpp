#include "recode/lsqdense.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <new>

namespace zl {

namespace {

// d[b] += g[u] x[u][b] for u = 0..7 in turn: each sum is formed in the
// pivots' order, the element held in a register meanwhile.  Built for the
// wider vector units where the machine has them; none of the clones fuses
// a multiply into an add, so each clone rounds as the chains do.
__attribute__((target_clones("avx2", "default"))) void add_products8(double* __restrict d, std::int64_t n,
                                                                      const double* g, const double* const* x) {
  const double g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4], g5 = g[5], g6 = g[6], g7 = g[7];
  const double* __restrict x0 = x[0];
  const double* __restrict x1 = x[1];
  const double* __restrict x2 = x[2];
  const double* __restrict x3 = x[3];
  const double* __restrict x4 = x[4];
  const double* __restrict x5 = x[5];
  const double* __restrict x6 = x[6];
  const double* __restrict x7 = x[7];
  for (std::int64_t b = 0; b < n; ++b) {
    double v = d[b];
    v += g0 * x0[b];
    v += g1 * x1[b];
    v += g2 * x2[b];
    v += g3 * x3[b];
    v += g4 * x4[b];
    v += g5 * x5[b];
    v += g6 * x6[b];
    v += g7 * x7[b];
    d[b] = v;
  }
}

// The same for two rows sharing the pivots: each pivot row's element is
// loaded once for both.
__attribute__((target_clones("avx2", "default"))) void add_products8x2(double* __restrict d, double* __restrict e,
                                                                        std::int64_t n, const double* g,
                                                                        const double* h, const double* const* x) {
  const double g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4], g5 = g[5], g6 = g[6], g7 = g[7];
  const double h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
  const double* __restrict x0 = x[0];
  const double* __restrict x1 = x[1];
  const double* __restrict x2 = x[2];
  const double* __restrict x3 = x[3];
  const double* __restrict x4 = x[4];
  const double* __restrict x5 = x[5];
  const double* __restrict x6 = x[6];
  const double* __restrict x7 = x[7];
  for (std::int64_t b = 0; b < n; ++b) {
    double v = d[b], w = e[b];
    v += g0 * x0[b];
    w += h0 * x0[b];
    v += g1 * x1[b];
    w += h1 * x1[b];
    v += g2 * x2[b];
    w += h2 * x2[b];
    v += g3 * x3[b];
    w += h3 * x3[b];
    v += g4 * x4[b];
    w += h4 * x4[b];
    v += g5 * x5[b];
    w += h5 * x5[b];
    v += g6 * x6[b];
    w += h6 * x6[b];
    v += g7 * x7[b];
    w += h7 * x7[b];
    d[b] = v;
    e[b] = w;
  }
}

__attribute__((target_clones("avx2", "default"))) void add_products1(double* __restrict d, std::int64_t n, double g,
                                                                      const double* __restrict x) {
  for (std::int64_t b = 0; b < n; ++b) d[b] += g * x[b];
}

}  // namespace

bool LsqDenseTail::open(std::int64_t m, bool track) {
  // check inputs
  if (!fits(m)) return false;

  // get workspace: all of it now, so that a shortage leaves the chains
  // in charge before any pivot has moved
  try {
    a_.assign(static_cast<std::size_t>(m * (m + 1) / 2), 0.0);
    g_.assign(static_cast<std::size_t>(std::min(panel_, m) * m), 0.0);
    piv_.reserve(static_cast<std::size_t>(panel_));
    words_ = (m + 63) / 64;
    if (track) bits_.assign(static_cast<std::size_t>(m * words_), 0);
  } catch (const std::bad_alloc&) {
    a_ = {};
    g_ = {};
    bits_ = {};
    return false;
  }
  m_ = m;
  end_ = std::min(panel_, m);
  track_ = track;
  fill_ = 0;
  return true;
}

void LsqDenseTail::eliminate(std::int64_t k, double p) {
  // the scaled row, kept for the trailing update of this panel
  const double f = -1.0 / p;
  const double* x = row(k);
  double* g = g_.data() + static_cast<std::int64_t>(piv_.size()) * m_;
  for (std::int64_t j = k + 1; j < m_; ++j) g[j] = f * x[j];
  piv_.push_back(k);

  // the panel's later rows take the pivot at once, as their own pivots
  // come next; a zero multiplier would only add zeros
  for (std::int64_t a = k + 1; a < end_; ++a) {
    const double ga = g[a];
    if (ga == 0.0) continue;
    double* __restrict d = row(a);
    for (std::int64_t b = a; b < m_; ++b) d[b] += ga * x[b];
  }
  if (track_) update_pattern(k);
}

void LsqDenseTail::done(std::int64_t k) {
  if (k + 1 < end_) return;
  update_trailing();
  piv_.clear();
  end_ = std::min(end_ + panel_, m_);
}

void LsqDenseTail::update_trailing() {
  // Rows below the panel take its pivots in ascending order, element by
  // element, over tiles of columns small enough that the panel's rows stay
  // in cache; eight pivots per pass keep the element in a register while
  // its sums are still formed one after another, and two rows reached by
  // the same pivots go together.
  if (piv_.empty()) return;
  std::int64_t sel[2][panel_];
  for (std::int64_t c0 = end_; c0 < m_; c0 += chunk_) {
    const std::int64_t c1 = std::min(c0 + chunk_, m_);
    for (std::int64_t a = end_; a < c1;) {
      const std::int64_t n = reaching(a, sel[0]);
      if (a + 1 < c1 && reaching(a + 1, sel[1]) == n && std::equal(sel[0], sel[0] + n, sel[1])) {
        update_rows(a, c0, c1, sel[0], n);
        a += 2;
      } else {
        update_row(a, c0, c1, sel[0], n, 0);
        ++a;
      }
    }
  }
}

std::int64_t LsqDenseTail::reaching(std::int64_t a, std::int64_t* sel) const {
  std::int64_t n = 0;
  for (std::int64_t s = 0; s < static_cast<std::int64_t>(piv_.size()); ++s)
    if (g_[static_cast<std::size_t>(s * m_ + a)] != 0.0) sel[n++] = s;
  return n;
}

void LsqDenseTail::update_row(std::int64_t a, std::int64_t c0, std::int64_t c1, const std::int64_t* sel,
                              std::int64_t n, std::int64_t t) {
  const std::int64_t b0 = std::max(a, c0);
  double* d = row(a) + b0;
  for (; t + 8 <= n; t += 8) {
    double g[8];
    const double* x[8];
    for (int u = 0; u < 8; ++u) {
      g[u] = g_[static_cast<std::size_t>(sel[t + u] * m_ + a)];
      x[u] = row(piv_[static_cast<std::size_t>(sel[t + u])]) + b0;
    }
    add_products8(d, c1 - b0, g, x);
  }
  for (; t < n; ++t)
    add_products1(d, c1 - b0, g_[static_cast<std::size_t>(sel[t] * m_ + a)], row(piv_[static_cast<std::size_t>(sel[t])]) + b0);
}

void LsqDenseTail::update_rows(std::int64_t a, std::int64_t c0, std::int64_t c1, const std::int64_t* sel,
                               std::int64_t n) {
  // row a may hold one column more than row a + 1 (its diagonal)
  const std::int64_t b0 = std::max(a, c0), b1 = std::max(a + 1, c0);
  std::int64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    double g[8], h[8];
    const double* x[8];
    for (int u = 0; u < 8; ++u) {
      g[u] = g_[static_cast<std::size_t>(sel[t + u] * m_ + a)];
      h[u] = g_[static_cast<std::size_t>(sel[t + u] * m_ + a + 1)];
      x[u] = row(piv_[static_cast<std::size_t>(sel[t + u])]) + b0;
    }
    if (b0 < b1) add_products8(row(a) + b0, b1 - b0, g, x);
    for (int u = 0; u < 8; ++u) x[u] += b1 - b0;
    add_products8x2(row(a) + b1, row(a + 1) + b1, c1 - b1, g, h, x);
  }
  update_row(a, c0, c1, sel, n, t);
  update_row(a + 1, c0, c1, sel, n, t);
}

void LsqDenseTail::update_pattern(std::int64_t k) {
  // The chains of pivot k's columns gain the later columns of row k that
  // they lack: a row a of the pattern takes row k's bits above a.
  const std::uint64_t* pk = bits_.data() + k * words_;
  for (std::int64_t w = 0; w < words_; ++w) {
    for (std::uint64_t word = pk[w]; word != 0; word &= word - 1) {
      const std::int64_t a = w * 64 + std::countr_zero(word);
      std::uint64_t* ra = bits_.data() + a * words_;
      const std::int64_t w0 = (a + 1) >> 6;
      for (std::int64_t v = w0; v < words_; ++v) {
        std::uint64_t add = pk[v] & ~ra[v];
        if (v == w0) add &= ~std::uint64_t{0} << ((a + 1) & 63);
        fill_ += std::popcount(add);
        ra[v] |= add;
      }
    }
  }
}

}  // namespace zl
