#include "recode/lsqborder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "recode/lsqchains.h"
#include "state/linked_list.h"

namespace zl {

namespace {

std::size_t uz(std::int64_t i) { return static_cast<std::size_t>(i); }

// A pivot within this many unit roundoffs times its scale (Border::pivot)
// of the tolerance is too close to call: the random designs of the tests
// show differences between the routes of up to about 4,000 of them.
constexpr double kRounding = 65536.0 * 0x1.0p-52;

// Blocks: the rows of the check in unconnected blocks (rows joined by an
// element of the chains), each with its border rows in ascending order.
struct Blocks {
  std::vector<std::int32_t> of;     // rows 0..n: block, -1 for a row left out
  std::vector<std::int32_t> slot;   // rows 0..n: place of a border row in its block's border
  std::vector<std::int32_t> width;  // by block: border rows
  std::vector<std::int64_t> rows;   // by block: rows of the chains
};

Blocks blocks(const LsqTask& t, const std::vector<char>& held) {
  // join: union of the rows that share an element, by the lowest row
  auto& L = linked_list;
  std::vector<std::int64_t> up(uz(t.n + 1));
  std::iota(up.begin(), up.end(), std::int64_t{0});
  auto root = [&](std::int64_t r) {
    while (up[uz(r)] != r) r = up[uz(r)] = up[uz(up[uz(r)])];
    return r;
  };
  for (std::int64_t r = 1; r <= t.n; ++r) {
    if (t.skip[uz(r)]) continue;
    for (std::int64_t p = L.ifirst(r); p > 0; p = L.inext(p)) {
      const std::int32_t c = L.ivcol(p);
      if (t.skip[uz(c)]) continue;
      const std::int64_t a = root(r), b = root(c);
      if (a != b) up[uz(std::max(a, b))] = std::min(a, b);
    }
  }

  // number: blocks in the order of their first rows, border slots in row order
  Blocks bl;
  bl.of.assign(uz(t.n + 1), -1);
  bl.slot.assign(uz(t.n + 1), -1);
  for (std::int64_t r = 1; r <= t.n; ++r) {
    if (t.skip[uz(r)]) continue;
    const std::int64_t a = root(r);
    if (a == r) {
      bl.of[uz(r)] = static_cast<std::int32_t>(bl.width.size());
      bl.width.push_back(0);
      bl.rows.push_back(0);
    } else {
      bl.of[uz(r)] = bl.of[uz(a)];
    }
    const auto b = uz(bl.of[uz(r)]);
    if (held[uz(r)])
      bl.slot[uz(r)] = bl.width[b]++;
    else
      ++bl.rows[b];
  }
  return bl;
}

// Border: the border of one block: K over its slots, and K_FF as its
// factor L D L', over the places in F (its slots in the order they
// joined, that of their rows).
struct Border {
  std::int32_t b = 0;
  std::vector<double> k;        // b x b by rows, over slots
  std::vector<double> l;        // b x b by rows, over places: unit lower triangle of the factor
  std::vector<double> dg;       // by place: D of the factor
  std::vector<char> state;      // by slot: 0 not reached, 1 in F, 2 dependent
  std::vector<std::int32_t> f;  // by place: its slot
  std::vector<double> orig;     // by slot: the row's diagonal in X'X
  std::vector<double> w, pi, z;  // work, by place
  double scale = 0.0;           // of the last pivot(): see there

  void open(std::int32_t width) {
    b = width;
    k.assign(uz(b) * uz(b), 0.0);
    l.assign(k.size(), 0.0);
    dg.assign(uz(b), 0.0);
    state.assign(uz(b), 0);
    w.assign(uz(b), 0.0);
    pi.assign(uz(b) + 1, 0.0);
    z.assign(uz(b), 0.0);
    orig.assign(uz(b), 0.0);
  }
  double& K(std::int32_t i, std::int32_t j) { return k[uz(i) * uz(b) + uz(j)]; }
  double& L(std::size_t i, std::size_t j) { return l[i * uz(b) + j]; }

  // pivot: what is left of d, the diagonal of a row whose elements in the
  // slots are y, once the places of F are eliminated from the matrix
  // [K_FF y_F; y_F' d] in turn: pi[j] is what is left after j places, w
  // holds L^-1 y_F.  scale: a, the row's diagonal in X'X, plus each place's
  // share of the pivot times the factor by which that place's D has
  // shrunk from its diagonal in X'X; the rounding of the pivot in either
  // route is a modest multiple of the unit roundoff times it.
  double pivot(double d, const double* y, double a) {
    const std::size_t m = f.size();
    for (std::size_t j = 0; j < m; ++j) w[j] = y[f[j]];
    pi[0] = d;
    scale = a;
    for (std::size_t j = 0; j < m; ++j) {
      const double wj = w[j];
      for (std::size_t i = j + 1; i < m; ++i) w[i] -= wj * L(i, j);
      const double share = wj * (wj / dg[j]);
      pi[j + 1] = pi[j] - share;
      scale += share * (orig[uz(f[j])] / dg[j]);
    }
    return pi[m];
  }

  // downdate: K_FF less y y' / d, for a row of R just found independent
  // by pivot(d, y).  The factor changes by the rank-one modification of
  // Gill, Golub, Murray and Saunders (method C1): each new D is the old one
  // times the ratio of two partial pivots pi, which all exceed the row's
  // pivot, so nothing is taken from a D.
  void downdate(const double* y) {
    const std::size_t m = f.size();
    for (std::size_t j = 0; j < m; ++j) z[j] = y[f[j]];
    for (std::size_t j = 0; j < m; ++j) {
      const double p = z[j], dj = dg[j];
      dg[j] = dj * (pi[j + 1] / pi[j]);
      const double beta = -(p / dj) / pi[j + 1];
      for (std::size_t i = j + 1; i < m; ++i) {
        z[i] -= p * L(i, j);
        L(i, j) += beta * z[i];
      }
    }
  }

  // join: slot h joins F with its pivot p, just taken by pivot() of its
  // column of K: the factor gains the row w / D.
  void join(std::int32_t h, double p) {
    const std::size_t m = f.size();
    for (std::size_t j = 0; j < m; ++j) L(m, j) = w[j] / dg[j];
    dg[m] = p;
    f.push_back(h);
    state[uz(h)] = 1;
  }
};

// BorderRoute: the rows of R on the chains, each with its vector g, and
// the borders of the blocks.
class BorderRoute {
 public:
  BorderRoute(const LsqTask& t, const std::vector<char>& held) : t_(t), held_(held), bl_(blocks(t, held)) {
    // borders (only for the blocks that have one: a design of levels
    // without neighbours has as many blocks as rows) and vectors
    bix_.assign(bl_.width.size(), -1);
    for (std::size_t c = 0; c < bl_.width.size(); ++c) {
      if (bl_.width[c] == 0) continue;
      bix_[c] = static_cast<std::int32_t>(borders_.size());
      borders_.emplace_back();
      borders_.back().open(bl_.width[c]);
    }
    goff_.assign(uz(t.n + 1), -1);
    std::int64_t len = 0;
    for (std::int64_t r = 1; r <= t.n; ++r) {
      if (t.skip[uz(r)] || held[uz(r)]) continue;
      const std::int32_t w = bl_.width[uz(bl_.of[uz(r)])];
      if (w == 0) continue;
      goff_[uz(r)] = len;
      len += w;
    }
    g_.assign(uz(len), 0.0);
    a_.assign(uz(t.n + 1), 0.0);
    for (std::int64_t r = 1; r <= t.n; ++r) a_[uz(r)] = linked_list.dia(r);

    // split: the elements of the border rows and columns leave the chains
    // for K and the vectors g; so do those in columns left out, which are
    // zero and never reached
    auto& L = linked_list;
    for (std::int64_t r = 1; r <= t.n; ++r) {
      if (t.skip[uz(r)]) continue;
      if (held[uz(r)]) {
        auto& B = border(r);
        const std::int32_t s = bl_.slot[uz(r)];
        B.K(s, s) = B.orig[uz(s)] = L.dia(r);
        for (std::int64_t p = L.ifirst(r); p > 0; p = L.inext(p)) {
          const std::int32_t c = L.ivcol(p);
          if (t.skip[uz(c)]) continue;
          if (held[uz(c)])
            B.K(s, bl_.slot[uz(c)]) = B.K(bl_.slot[uz(c)], s) = L.zhz(p);
          else
            g(c)[s] = L.zhz(p);
        }
        L.ifirst(r) = 0;
        continue;
      }
      std::int64_t prev = 0;
      for (std::int64_t p = L.ifirst(r); p > 0; p = L.inext(p)) {
        const std::int32_t c = L.ivcol(p);
        if (!t.skip[uz(c)] && !held[uz(c)]) {
          prev = p;
          continue;
        }
        if (!t.skip[uz(c)]) g(r)[bl_.slot[uz(c)]] = L.zhz(p);
        if (prev == 0)
          L.ifirst(r) = L.inext(p);
        else
          L.inext(prev) = L.inext(p);
      }
    }
  }

  // decide: row r's pivot p in equation order, the row eliminated when
  // independent.  Dependent (p below the tolerance): false.  sure: the
  // pivot is farther from the tolerance than its rounding could carry it
  // (in this route or in order); when not, nothing is decided.
  bool decide(std::int64_t r, double& p, bool& sure) {
    const double a = a_[uz(r)];
    if (bix_[uz(bl_.of[uz(r)])] < 0) {
      // a block without a border: the chains alone, with the products of
      // the elimination in order, so its pivot to the last digit
      p = linked_list.dia(r);
      sure = true;
      if (p < t_.tol) return false;
      row_.take(r);
      full_ = row_.update(-1.0 / p, [](std::int64_t, std::int64_t) {});
      return true;
    }
    auto& B = border(r);
    if (held_[uz(r)]) {
      const std::int32_t h = bl_.slot[uz(r)];
      col_.resize(std::max(col_.size(), uz(B.b)));
      for (const std::int32_t i : B.f) col_[uz(i)] = B.K(i, h);
      p = B.pivot(B.K(h, h), col_.data(), a);
      sure = std::abs(p - t_.tol) > kRounding * B.scale;
      if (!sure) return false;
      if (p < t_.tol) {
        B.state[uz(h)] = 2;
        return false;
      }
      B.join(h, p);
      return true;
    }
    const double d = linked_list.dia(r);
    double* gr = g(r);
    p = B.f.empty() ? d : B.pivot(d, gr, a);
    sure = std::abs(p - t_.tol) > kRounding * (B.f.empty() ? a : B.scale);
    if (!sure || p < t_.tol) return false;
    if (!B.f.empty()) B.downdate(gr);
    full_ = eliminate(r, d, B, gr);
    return true;
  }

  // full: the row whose merge found the store full, or 0.
  std::int64_t full() const { return full_; }

 private:
  double* g(std::int64_t r) { return g_.data() + goff_[uz(r)]; }
  Border& border(std::int64_t r) { return borders_[uz(bix_[uz(bl_.of[uz(r)])])]; }

  // eliminate: row r of R with its pivot d in the chains takes itself out
  // of its later rows (chains and vectors g) and of K; 0, or the row that
  // found the store full.
  std::int64_t eliminate(std::int64_t r, double d, Border& B, const double* gr) {
    const double f = -1.0 / d;
    row_.take(r);
    if (const std::int64_t full = row_.update(f, [](std::int64_t, std::int64_t) {})) return full;
    live_.clear();
    for (std::int32_t s = 0; s < B.b; ++s)
      if (B.state[uz(s)] != 2 && gr[s] != 0.0) live_.push_back(s);
    for (std::size_t i = 0; i < row_.size(); ++i) {
      const double a = f * row_.val(i);
      double* gj = g(row_.col(i));
      for (const std::int32_t s : live_) gj[s] += a * gr[s];
    }
    for (const std::int32_t s : live_) {
      const double a = f * gr[s];
      for (const std::int32_t u : live_)
        if (u >= s) B.K(s, u) += a * gr[u];
    }
    for (const std::int32_t s : live_)
      for (const std::int32_t u : live_)
        if (u > s) B.K(u, s) = B.K(s, u);
    return 0;
  }

  const LsqTask& t_;
  const std::vector<char>& held_;
  std::int64_t full_ = 0;
  Blocks bl_;
  std::vector<std::int32_t> bix_;   // by block: its border, -1 none
  std::vector<Border> borders_;
  std::vector<double> a_;           // rows 0..n: the diagonal in X'X
  std::vector<std::int64_t> goff_;  // rows 0..n: start of the row's vector g, -1 none
  std::vector<double> g_;
  std::vector<double> col_;
  std::vector<std::int32_t> live_;
  LsqPivotRow row_;
};

}  // namespace

LsqBorderOutcome lsq_border(const LsqTask& t, const std::vector<char>& held) {
  // compute: every row decided before any is reported, as a row too
  // close to call hands the whole check back
  BorderRoute br(t, held);
  LsqBorderOutcome out;
  std::vector<std::int64_t> elements(uz(t.n + 1), 0);
  std::vector<std::pair<std::int64_t, double>> dependent;
  for (std::int64_t r = 1; r <= t.n; ++r) {
    elements[uz(r)] = linked_list.nrczhz;
    if (t.skip[uz(r)]) continue;
    double p = 0.0;
    bool sure = true;
    if (br.decide(r, p, sure)) {
      ++out.rank;
      if ((out.full = br.full()) != 0) return out;
    } else if (sure) {
      dependent.emplace_back(r, p);
    } else {
      return {0, false, 0};
    }
  }

  // write: the rows as the elimination in order reports them
  auto next = dependent.begin();
  for (std::int64_t r = 1; r <= t.n; ++r) {
    if (t.at_row) t.at_row(r, elements[uz(r)]);
    if (next != dependent.end() && next->first == r) {
      t.dependent(r, next->second);
      ++next;
    }
  }
  return out;
}

double lsq_border_work(const LsqTask& t, const std::vector<char>& held, const LsqFill& rest) {
  const Blocks bl = blocks(t, held);
  double widest = 0.0, rows = 0.0;
  for (std::size_t c = 0; c < bl.width.size(); ++c) {
    const double b = bl.width[c];
    widest = std::max(widest, b);
    rows += 3.0 * static_cast<double>(bl.rows[c]) * b * b;
  }
  return rest.merges + static_cast<double>(rest.elements) * widest + rows;
}

}  // namespace zl
