#include "pedigree/pseudofixed.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dense/blaslapack.h"
#include "dense/widths.h"
#include "pedigree/inbreeding.h"
#include "pedigree/nrmtools.h"

namespace zl {

using nrm_inverse_detail::LogSum;

void PedRow::add(std::int32_t a, double x) {
  if (a <= 0) return;
  int k = 0;
  for (; k < 3 && p[k] > 0; ++k)
    if (p[k] == a) {
      c[k] += x;
      return;
    }
  p[k] = a;
  c[k] = x;
}

LevelPedigree animal_levels(std::int64_t n, const std::int32_t* sire, const std::int32_t* dam) {
  LevelPedigree ped(n);
  for (std::int64_t i = 1; i <= n; ++i) {
    PedRow& r = ped.row[static_cast<std::size_t>(i)];
    r.add(sire[i - 1], 0.5);
    r.add(dam[i - 1], 0.5);
  }
  return ped;
}

LevelPedigree sire_levels(std::int64_t n, const std::int32_t* sire, const std::int32_t* mgs, const std::int32_t* mgd) {
  LevelPedigree ped(n);
  for (std::int64_t i = 1; i <= n; ++i) {
    PedRow& r = ped.row[static_cast<std::size_t>(i)];
    r.add(sire[i - 1], 0.5);
    r.add(mgs[i - 1], 0.25);
    if (mgd) r.add(mgd[i - 1], 0.25);
    r.var = 1.0;
    for (int k = 0; k < 3 && r.p[k] > 0; ++k) r.var -= r.c[k] * r.c[k];
  }
  return ped;
}

void take_diagonal_record(LevelPedigree& ped, const double* rec, const double* unscale) {
  for (std::int64_t i = 1; i <= ped.size(); ++i) {
    const double r = std::fabs(rec[i - 1]) * (unscale ? unscale[i - 1] : 1.0);
    ped.row[static_cast<std::size_t>(i)].var = r > 0.0 ? 1.0 / r : 0.0;
    ped.fixed[static_cast<std::size_t>(i)] = rec[i - 1] > 0.0 ? 0 : 1;
  }
}

// ---- products with the pedigree's covariance over a set of levels ----------------

namespace {

// The ancestor-closed set of the seeds.  Built with cut, the fixed levels
// stay out and their ancestors are not reached through them: the set then
// carries the covariance of the other levels given the fixed ones' values
// as far as the paths that avoid fixed levels carry it.
LevelSet ancestor_closure(const LevelPedigree& ped, const std::vector<std::int32_t>& seeds, bool cut) {
  LevelSet s;
  s.pos.assign(static_cast<std::size_t>(ped.size()) + 1, -1);
  std::vector<std::int32_t> stack;
  auto reach = [&](std::int32_t a) {
    if (a <= 0 || s.at(a) >= 0 || (cut && ped.is_fixed(a))) return;
    s.pos[static_cast<std::size_t>(a)] = 0;
    stack.push_back(a);
  };
  for (std::int32_t a : seeds) reach(a);
  while (!stack.empty()) {
    const std::int32_t a = stack.back();
    stack.pop_back();
    s.level.push_back(a);
    const PedRow& r = ped.at(a);
    for (int k = 0; k < 3 && r.p[k] > 0; ++k) reach(r.p[k]);
  }
  std::sort(s.level.begin(), s.level.end());
  for (std::size_t j = 0; j < s.level.size(); ++j) s.pos[static_cast<std::size_t>(s.level[j])] = static_cast<std::int32_t>(j);
  return s;
}

// Work blocks hold nb columns side by side, row j (a level of the set)
// at j * nb.  A block is sized to stay within about 32 MB.
int block_width(std::size_t rows, std::size_t cols) {
  const std::size_t room = std::size_t{1} << 22;
  return static_cast<int>(std::max<std::size_t>(1, std::min(cols, room / std::max<std::size_t>(rows, 1))));
}

// The rows of a set a pass visits: all of them, or those listed
// (positions in the set, ascending), where the others hold 0 or are not
// read: a pass then skips only additions of 0.
struct AllRows {
  std::size_t n;
  std::size_t size() const { return n; }
  std::size_t operator[](std::size_t i) const { return i; }
};
struct ListedRows {
  const std::vector<std::int32_t>& list;
  std::size_t size() const { return list.size(); }
  std::size_t operator[](std::size_t i) const { return static_cast<std::size_t>(list[i]); }
};

// The ancestors of a set's rows as positions in it (-1: a fixed ancestor
// cut off, or one outside): looked up level by level, or (Placed) from
// positions formed once, three a row.  prefetch(j, w, unb): asks for the
// rows of w (unb values a row) of row j's ancestors ahead of their use:
// over a large set (a span of 400,000 animals) a pass waits on memory for
// the ancestors' rows more than it computes, and the positions formed
// once name them a few rows early (LookedUp asks for nothing).
struct LookedUp {
  const LevelPedigree& ped;
  const LevelSet& s;
  const PedRow& row(std::size_t j) const { return ped.at(s.level[j]); }
  std::int32_t at(std::size_t, const PedRow& r, int k) const { return s.at(r.p[k]); }
  void prefetch(std::size_t, const double*, std::size_t) const {}
};
struct Placed {
  const LevelPedigree& ped;
  const LevelSet& s;
  const std::vector<std::int32_t>& q;
  const PedRow& row(std::size_t j) const { return ped.at(s.level[j]); }
  std::int32_t at(std::size_t j, const PedRow&, int k) const { return q[3 * j + static_cast<std::size_t>(k)]; }
  void prefetch(std::size_t j, const double* w, std::size_t unb) const {
    for (int k = 0; k < 3; ++k)
      if (const std::int32_t a = q[3 * j + static_cast<std::size_t>(k)]; a >= 0)
        __builtin_prefetch(w + static_cast<std::size_t>(a) * unb, 1);
  }
};
// How many rows ahead a pass asks for the ancestors' rows (4 to 8 took
// a fifth to a third off the passes over 400,000 animals, 16 and more
// nothing; asking for a row's second cache line as well cost more than it
// saved).
constexpr std::size_t kAhead = 8;

// up_pass: w := (I - P)^-T w over the rows, the last level first, each
// passing its coefficients' share on to its ancestors in the set.
// The passes take NB > 0 for a width fixed at compile time (nb == NB, as
// by_width gives it), 0 for any.
template <int NB = 0, class Rows, class Parents>
void up_pass(const Parents& par, const Rows& rows, int nb, double* w) {
  if constexpr (NB > 0) nb = NB;
  const auto unb = static_cast<std::size_t>(nb);
  for (std::size_t i = rows.size(); i-- > 0;) {
    const std::size_t j = rows[i];
    if (i >= kAhead) par.prefetch(rows[i - kAhead], w, unb);
    const PedRow& r = par.row(j);
    const double* __restrict wj = w + j * unb;
    for (int k = 0; k < 3 && r.p[k] > 0; ++k) {
      const std::int32_t q = par.at(j, r, k);
      if (q < 0) continue;
      double* __restrict wq = w + static_cast<std::size_t>(q) * unb;
      const double c = r.c[k];
      for (int b = 0; b < nb; ++b) wq[b] += c * wj[b];
    }
  }
}

// scale_pass: w := D w over the rows.
template <int NB = 0, class Rows, class Parents>
void scale_pass(const Parents& par, const Rows& rows, int nb, double* w) {
  if constexpr (NB > 0) nb = NB;
  const auto unb = static_cast<std::size_t>(nb);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t j = rows[i];
    const double d = par.row(j).var;
    double* wj = w + j * unb;
    for (int b = 0; b < nb; ++b) wj[b] *= d;
  }
}

// down_pass: w := (I - P)^-1 w over the rows (closed under ancestors
// within the set), ancestors first.  With held (a mark per row), the rows
// not marked hold 0 on entry whatever w holds there: they are set so
// first (no pass over the whole block to clear it).
template <int NB = 0, class Rows, class Parents>
void down_pass(const Parents& par, const Rows& rows, int nb, double* w, const std::vector<char>* held = nullptr) {
  if constexpr (NB > 0) nb = NB;
  const auto unb = static_cast<std::size_t>(nb);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t j = rows[i];
    if (i + kAhead < rows.size()) par.prefetch(rows[i + kAhead], w, unb);
    const PedRow& r = par.row(j);
    double* __restrict wj = w + j * unb;
    if (held && !(*held)[j])
      for (int b = 0; b < nb; ++b) wj[b] = 0.0;
    for (int k = 0; k < 3 && r.p[k] > 0; ++k) {
      const std::int32_t q = par.at(j, r, k);
      if (q < 0) continue;
      const double* __restrict wq = w + static_cast<std::size_t>(q) * unb;
      const double c = r.c[k];
      for (int b = 0; b < nb; ++b) wj[b] += c * wq[b];
    }
  }
}

// up_and_scaled: w := D (I - P)^-T w over the whole set.
void up_and_scaled(const LevelPedigree& ped, const LevelSet& s, int nb, std::vector<double>& w) {
  up_pass(LookedUp{ped, s}, AllRows{s.size()}, nb, w.data());
  scale_pass(LookedUp{ped, s}, AllRows{s.size()}, nb, w.data());
}

// down: w := (I - P)^-1 w within the whole set.
void down(const LevelPedigree& ped, const LevelSet& s, int nb, std::vector<double>& w) {
  down_pass(LookedUp{ped, s}, AllRows{s.size()}, nb, w.data());
}

// Dense helpers: column-major, order m.
double& el(std::vector<double>& a, int m, int i, int j) {
  return a[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(m)];
}

// relationship_block: the relationships among the m levels lv (m by m,
// column-major, in the order of lv), from those levels and their
// ancestors alone, a block of columns per pass up and down.
std::vector<double> relationship_block(const LevelPedigree& ped, const std::vector<std::int32_t>& lv) {
  const int m = static_cast<int>(lv.size());
  const LevelSet s = ancestor_closure(ped, lv, false);
  std::vector<double> a(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
  const int nb = block_width(s.size(), static_cast<std::size_t>(m));
  std::vector<double> w;
  for (int j0 = 0; j0 < m; j0 += nb) {
    const int cols = std::min(nb, m - j0);
    w.assign(s.size() * static_cast<std::size_t>(cols), 0.0);
    for (int b = 0; b < cols; ++b) w[static_cast<std::size_t>(s.at(lv[static_cast<std::size_t>(j0 + b)])) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(b)] = 1.0;
    up_and_scaled(ped, s, cols, w);
    down(ped, s, cols, w);
    for (int b = 0; b < cols; ++b)
      for (int i = 0; i < m; ++i)
        el(a, m, i, j0 + b) = w[static_cast<std::size_t>(s.at(lv[static_cast<std::size_t>(i)])) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(b)];
  }
  return a;
}

}  // namespace

// ---- the inverse -------------------------------------------------------------------

FixedInverse::FixedInverse(const LevelPedigree& ped) : ped_(ped), closed_(static_cast<std::size_t>(ped.size()) + 1, 0) {
  // set up: a fixed level is closed when all its ancestors are closed
  // (they are numbered below it)
  std::vector<std::int32_t> closed, open;
  LogSum logdet;
  for (std::int64_t i = 1; i <= ped.size(); ++i) {
    const PedRow& r = ped.at(i);
    if (!ped.is_fixed(i)) {
      logdet.add(std::log(r.var));
      continue;
    }
    bool c = true;
    for (int k = 0; k < 3 && r.p[k] > 0; ++k) c = c && closed_[static_cast<std::size_t>(r.p[k])];
    closed_[static_cast<std::size_t>(i)] = c ? 1 : 0;
    if (c) {
      closed.push_back(static_cast<std::int32_t>(i));
    } else {
      open.push_back(static_cast<std::int32_t>(i));
      logdet.add(std::log(r.var));
    }
  }

  // compute: the block among the fixed levels where some are open
  if (!open.empty()) fixed_block(closed, open);
  logdet_ = logdet.value() + logdet_;
}

// fixed_block: -J into block_ and -log det(J^-1) into logdet_.  With A_11
// the closed levels' block (its inverse their terms), K = A_21 A_11^-1
// and V = A_22 - K A_12 the covariance of the open ones given the closed
// ones: J = [K'; -I] V^-1 [K, -I].
void FixedInverse::fixed_block(const std::vector<std::int32_t>& closed, const std::vector<std::int32_t>& open) {
  // set up: the relationships among all fixed levels, closed ones first,
  // from the fixed levels and their ancestors
  std::vector<std::int32_t> fixed(closed);
  fixed.insert(fixed.end(), open.begin(), open.end());
  const int m = static_cast<int>(fixed.size()), m1 = static_cast<int>(closed.size()), m2 = m - m1;
  std::vector<double> a = relationship_block(ped_, fixed);

  // compute: K' = A_11^-1 A_12 (m1 x m2), V (m2 x m2), V^-1
  std::vector<double> kt(static_cast<std::size_t>(m1) * static_cast<std::size_t>(m2)), v(static_cast<std::size_t>(m2) * static_cast<std::size_t>(m2));
  for (int j = 0; j < m2; ++j) {
    for (int i = 0; i < m1; ++i) kt[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * m1] = el(a, m, i, m1 + j);
    for (int i = 0; i < m2; ++i) el(v, m2, i, j) = el(a, m, m1 + i, m1 + j);
  }
  if (m1 > 0) {
    std::vector<double> a11(static_cast<std::size_t>(m1) * static_cast<std::size_t>(m1));
    for (int j = 0; j < m1; ++j)
      for (int i = 0; i < m1; ++i) el(a11, m1, i, j) = el(a, m, i, j);
    if (lapack::dpotrf('L', m1, a11.data(), m1) != 0) {
      ok_ = false;
      return;
    }
    lapack::dtrsm('L', 'L', 'N', 'N', m1, m2, 1.0, a11.data(), m1, kt.data(), m1);
    lapack::dtrsm('L', 'L', 'T', 'N', m1, m2, 1.0, a11.data(), m1, kt.data(), m1);
    for (int j = 0; j < m2; ++j)
      for (int i = 0; i < m2; ++i) {
        double x = 0.0;
        for (int k = 0; k < m1; ++k) x += el(a, m, k, m1 + i) * kt[static_cast<std::size_t>(k) + static_cast<std::size_t>(j) * m1];
        el(v, m2, i, j) -= x;
      }
  }
  if (lapack::dpotrf('L', m2, v.data(), m2) != 0) {
    ok_ = false;
    return;
  }
  for (int i = 0; i < m2; ++i) logdet_ -= 2.0 * std::log(el(v, m2, i, i));
  lapack::dpotri('L', m2, v.data(), m2);
  for (int j = 0; j < m2; ++j)
    for (int i = 0; i < j; ++i) el(v, m2, i, j) = el(v, m2, j, i);

  // write: -J over the fixed levels, lower triangle by level number
  std::vector<double> j(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
  for (int c = 0; c < m2; ++c)
    for (int r = 0; r < m2; ++r) el(j, m, m1 + r, m1 + c) = el(v, m2, r, c);
  for (int c = 0; c < m2; ++c)
    for (int r = 0; r < m1; ++r) {
      double x = 0.0;  // -(K' V^-1)(r, c)
      for (int k = 0; k < m2; ++k) x -= kt[static_cast<std::size_t>(r) + static_cast<std::size_t>(k) * m1] * el(v, m2, k, c);
      el(j, m, r, m1 + c) = el(j, m, m1 + c, r) = x;
    }
  for (int c = 0; c < m1; ++c)
    for (int r = 0; r < m1; ++r) {
      double x = 0.0;  // (K' V^-1 K)(r, c)
      for (int k = 0; k < m2; ++k) x -= el(j, m, r, m1 + k) * kt[static_cast<std::size_t>(c) + static_cast<std::size_t>(k) * m1];
      el(j, m, r, c) = x;
    }
  for (int c = 0; c < m; ++c)
    for (int r = 0; r < m; ++r) {
      const std::int32_t lr = fixed[static_cast<std::size_t>(r)], lc = fixed[static_cast<std::size_t>(c)];
      const double x = el(j, m, r, c);
      if (lr >= lc && x != 0.0) block_.push_back({lr, lc, -x});
    }
}

// ---- the means given the fixed values ------------------------------------------------

namespace {

// span_of: the fixed levels, their ancestors, and every descendant of
// these, in one pass down the pedigree (ancestors are numbered first);
// roots: the positions in it of the fixed levels and their ancestors.
// Elsewhere a product of A with values at the fixed levels is 0, and no
// value there reaches the fixed levels' own; the set is closed under
// both parents (of a level in it but below the ancestors, a parent
// outside holds 0 in the first product and is not read in the second)
// and children.
LevelSet span_of(const LevelPedigree& ped, const std::vector<std::int32_t>& fixed, std::vector<std::int32_t>& roots) {
  const LevelSet anc = ancestor_closure(ped, fixed, false);
  LevelSet s;
  const std::int64_t n = ped.size();
  s.pos.assign(static_cast<std::size_t>(n) + 1, -1);
  roots.clear();
  for (std::int64_t i = 1; i <= n; ++i) {
    const bool root = anc.at(static_cast<std::int32_t>(i)) >= 0;
    bool in = root;
    const PedRow& r = ped.at(i);
    for (int k = 0; k < 3 && r.p[k] > 0 && !in; ++k) in = s.at(r.p[k]) >= 0;
    if (!in) continue;
    if (root) roots.push_back(static_cast<std::int32_t>(s.level.size()));
    s.pos[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(s.level.size());
    s.level.push_back(static_cast<std::int32_t>(i));
  }
  return s;
}

}  // namespace

FixedMeans::FixedMeans(const LevelPedigree& ped) : ped_(ped) {
  // set up: the fixed levels and their relationships, from their ancestors
  for (std::int64_t i = 1; i <= ped.size(); ++i)
    if (ped.is_fixed(i)) fixed_.push_back(static_cast<std::int32_t>(i));
  const int m = static_cast<int>(fixed_.size());
  if (m == 0) return;
  span_ = span_of(ped, fixed_, roots_);
  placed_.assign(3 * span_.size(), -1);
  for (std::size_t j = 0; j < span_.size(); ++j) {
    const PedRow& r = ped.at(span_.level[j]);
    for (int k = 0; k < 3 && r.p[k] > 0; ++k) placed_[3 * j + static_cast<std::size_t>(k)] = span_.at(r.p[k]);
  }
  rooted_.assign(span_.size(), 0);
  for (const std::int32_t j : roots_) rooted_[static_cast<std::size_t>(j)] = 1;
  affinv_ = relationship_block(ped, fixed_);

  // compute: A_FF^-1, both triangles
  if (lapack::dpotrf('L', m, affinv_.data(), m) != 0) {
    ok_ = false;
    return;
  }
  lapack::dpotri('L', m, affinv_.data(), m);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < j; ++i) el(affinv_, m, i, j) = el(affinv_, m, j, i);
}

void FixedMeans::span_means(int nb, double* w) const {
  // w holds its values at the fixed levels alone, which only their
  // ancestors' rows carry up: the rest of the span takes its share on the
  // way down
  const Placed par{ped_, span_, placed_};
  by_width(nb, [&](auto width) {
    constexpr int NB = decltype(width)::value;
    up_pass<NB>(par, ListedRows{roots_}, nb, w);
    scale_pass<NB>(par, ListedRows{roots_}, nb, w);
    down_pass<NB>(par, AllRows{span_.size()}, nb, w, &rooted_);
  });
}

void FixedMeans::means(const double* c, int nb, std::vector<double>& out, bool on_span) const {
  // set up: v = A_FF^-1 c at the fixed levels, 0 elsewhere in the span
  const LevelSet& s = span_;
  const auto rows = on_span ? static_cast<std::int64_t>(s.size()) : ped_.size();
  const int m = static_cast<int>(fixed_.size());
  out.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(nb), 0.0);
  if (m == 0 || nb <= 0) return;
  const auto unb = static_cast<std::size_t>(nb);
  std::vector<double>& w = work_;
  w.assign(s.size() * unb, 0.0);
  for (int b = 0; b < nb; ++b)
    for (int f = 0; f < m; ++f) {
      double x = 0.0;
      for (int g = 0; g < m; ++g) x += affinv_[static_cast<std::size_t>(f) + static_cast<std::size_t>(g) * m] * c[static_cast<std::size_t>(g) + static_cast<std::size_t>(b) * m];
      w[static_cast<std::size_t>(s.at(fixed_[static_cast<std::size_t>(f)])) * unb + static_cast<std::size_t>(b)] = x;
    }

  // compute: A v, up the span and down again
  span_means(nb, w.data());

  // write: level-major work to column-major out
  for (std::size_t j = 0; j < s.size(); ++j) {
    const auto i = on_span ? j : static_cast<std::size_t>(s.level[j] - 1);
    for (int b = 0; b < nb; ++b) out[i + static_cast<std::size_t>(b) * static_cast<std::size_t>(rows)] = w[j * unb + static_cast<std::size_t>(b)];
  }
}

void FixedMeans::unit_means(int f0, int nb, std::vector<double>& w) const {
  // set up: column b of A_FF^-1 e_(f0+b) is column f0+b of A_FF^-1; the
  // product that means forms adds its one term to 0 (and zeros), which
  // 0.0 + x repeats to the bit
  const LevelSet& s = span_;
  const int m = static_cast<int>(fixed_.size());
  const auto unb = static_cast<std::size_t>(nb);
  w.resize(s.size() * unb);
  if (m == 0 || nb <= 0) return;
  // only the ancestors' rows are read before they are set: the rest the
  // pass down sets
  for (const std::int32_t j : roots_) std::fill_n(w.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j) * unb), unb, 0.0);
  for (int b = 0; b < nb; ++b)
    for (int f = 0; f < m; ++f)
      w[static_cast<std::size_t>(s.at(fixed_[static_cast<std::size_t>(f)])) * unb + static_cast<std::size_t>(b)] =
          0.0 + affinv_[static_cast<std::size_t>(f) + static_cast<std::size_t>(f0 + b) * static_cast<std::size_t>(m)];

  // compute
  span_means(nb, w.data());
}

void FixedMeans::span_products(double* w, int nb, std::vector<double>& out) const {
  // set up
  const LevelSet& s = span_;
  const int m = static_cast<int>(fixed_.size());
  out.assign(static_cast<std::size_t>(m) * static_cast<std::size_t>(nb), 0.0);
  if (m == 0 || nb <= 0) return;
  const auto unb = static_cast<std::size_t>(nb);

  // compute: A w at the fixed levels: up the span, then down their
  // ancestors alone (no other level's value is read); then A_FF^-1 times
  // it
  const Placed par{ped_, span_, placed_};
  by_width(nb, [&](auto width) {
    constexpr int NB = decltype(width)::value;
    up_pass<NB>(par, AllRows{s.size()}, nb, w);
    scale_pass<NB>(par, ListedRows{roots_}, nb, w);
    down_pass<NB>(par, ListedRows{roots_}, nb, w);
  });
  std::vector<double> at(static_cast<std::size_t>(m) * static_cast<std::size_t>(nb));
  for (int f = 0; f < m; ++f)
    for (int b = 0; b < nb; ++b)
      at[static_cast<std::size_t>(f) + static_cast<std::size_t>(b) * m] = w[static_cast<std::size_t>(s.at(fixed_[static_cast<std::size_t>(f)])) * unb + static_cast<std::size_t>(b)];

  // write
  lapack::dgemm('N', 'N', m, nb, m, 1.0, affinv_.data(), m, at.data(), m, 0.0, out.data(), m);
}

void FixedMeans::products(const double* w, int nb, std::vector<double>& out, bool on_span) const {
  // set up: w level-major over the span (nothing outside it reaches the
  // fixed levels)
  const LevelSet& s = span_;
  const auto rows = static_cast<std::size_t>(on_span ? static_cast<std::int64_t>(s.size()) : ped_.size());
  const auto unb = static_cast<std::size_t>(std::max(nb, 0));
  std::vector<double>& v = work_;
  v.resize(s.size() * unb);
  for (std::size_t j = 0; j < s.size(); ++j) {
    const auto i = on_span ? j : static_cast<std::size_t>(s.level[j] - 1);
    for (std::size_t b = 0; b < unb; ++b) v[j * unb + b] = w[i + b * rows];
  }

  // compute
  span_products(v.data(), nb, out);
}

// ---- the diagonal of C ---------------------------------------------------------------

void conditional_diagonal(const LevelPedigree& ped, const double* whole, std::vector<double>& c) {
  // set up: the variance along paths that avoid the fixed levels; the
  // fixed levels with ancestors among the others ("open"), each with the
  // vector u of its coefficients at those ancestors: their terms add
  // sum u u' / d to C^-1
  pedigree_diagonal(ped, whole, c);
  const std::int64_t n = ped.size();
  std::vector<std::int32_t> open, seeds;
  for (std::int64_t i = 1; i <= n; ++i) {
    if (!ped.is_fixed(i)) continue;
    const PedRow& r = ped.at(i);
    bool any = false;
    for (int k = 0; k < 3 && r.p[k] > 0; ++k)
      if (!ped.is_fixed(r.p[k])) {
        any = true;
        seeds.push_back(r.p[k]);
      }
    if (any) open.push_back(static_cast<std::int32_t>(i));
  }
  if (open.empty()) return;
  const int m = static_cast<int>(open.size());
  const LevelSet s = ancestor_closure(ped, seeds, true);
  // u_f for each open level f into the columns of a block, as weights
  auto put_u = [&](std::int32_t f, double weight, int b, int nb, std::vector<double>& w) {
    const PedRow& r = ped.at(f);
    for (int k = 0; k < 3 && r.p[k] > 0; ++k)
      if (!ped.is_fixed(r.p[k]))
        w[static_cast<std::size_t>(s.at(r.p[k])) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)] += weight * r.c[k];
  };

  // compute: H = D_open + U' C_Q U (C_Q the covariance along paths that
  // avoid fixed levels, which the set carries in full at the ancestors u
  // reaches) and its factor L
  std::vector<double> h(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
  const int nb = block_width(s.size(), static_cast<std::size_t>(m));
  std::vector<double> w;
  for (int j0 = 0; j0 < m; j0 += nb) {
    const int cols = std::min(nb, m - j0);
    w.assign(s.size() * static_cast<std::size_t>(cols), 0.0);
    for (int b = 0; b < cols; ++b) put_u(open[static_cast<std::size_t>(j0 + b)], 1.0, b, cols, w);
    up_and_scaled(ped, s, cols, w);
    down(ped, s, cols, w);
    for (int i = 0; i < m; ++i) {
      const PedRow& r = ped.at(open[static_cast<std::size_t>(i)]);
      for (int b = 0; b < cols; ++b) {
        double x = 0.0;
        for (int k = 0; k < 3 && r.p[k] > 0; ++k)
          if (!ped.is_fixed(r.p[k]))
            x += r.c[k] * w[static_cast<std::size_t>(s.at(r.p[k])) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(b)];
        el(h, m, i, j0 + b) = x;
      }
    }
  }
  for (int i = 0; i < m; ++i) el(h, m, i, i) += ped.at(open[static_cast<std::size_t>(i)]).var;
  if (lapack::dpotrf('L', m, h.data(), m) != 0) return;
  // the rows of L^-1: column k of L^-T
  std::vector<double> linv(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
  for (int i = 0; i < m; ++i) el(linv, m, i, i) = 1.0;
  lapack::dtrsm('L', 'L', 'N', 'N', m, m, 1.0, h.data(), m, linv.data(), m);

  // compute: C = C_Q - (C_Q U L^-T)(C_Q U L^-T)': each column from its
  // start in the set, then down through every level
  const int nd = block_width(static_cast<std::size_t>(n) + 1, static_cast<std::size_t>(m));
  std::vector<double> y;
  for (int k0 = 0; k0 < m; k0 += nd) {
    const int cols = std::min(nd, m - k0);
    w.assign(s.size() * static_cast<std::size_t>(cols), 0.0);
    for (int b = 0; b < cols; ++b)
      for (int f = 0; f < m; ++f)
        if (const double t = el(linv, m, k0 + b, f); t != 0.0) put_u(open[static_cast<std::size_t>(f)], t, b, cols, w);
    up_and_scaled(ped, s, cols, w);
    y.assign((static_cast<std::size_t>(n) + 1) * static_cast<std::size_t>(cols), 0.0);
    for (std::int64_t i = 1; i <= n; ++i) {
      if (ped.is_fixed(i)) continue;
      double* yi = &y[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols)];
      if (const std::int32_t q = s.at(static_cast<std::int32_t>(i)); q >= 0)
        for (int b = 0; b < cols; ++b) yi[b] = w[static_cast<std::size_t>(q) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(b)];
      const PedRow& r = ped.at(i);
      for (int k = 0; k < 3 && r.p[k] > 0; ++k) {
        if (ped.is_fixed(r.p[k])) continue;
        const double* yp = &y[static_cast<std::size_t>(r.p[k]) * static_cast<std::size_t>(cols)];
        for (int b = 0; b < cols; ++b) yi[b] += r.c[k] * yp[b];
      }
      double sq = 0.0;
      for (int b = 0; b < cols; ++b) sq += yi[b] * yi[b];
      c[static_cast<std::size_t>(i - 1)] -= sq;
    }
  }
}

}  // namespace zl
