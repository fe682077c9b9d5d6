#include "recode/lsqelim.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recode/lsqborder.h"
#include "recode/lsqchains.h"
#include "recode/lsqdense.h"
#include "state/linked_list.h"

namespace zl {

namespace {

// The elimination in order, in two forms: on the chains of the store, and
// on a dense block once the rows left are dense enough.  The chains alone
// cost a pointer-chasing merge per element and pivot, which for a dense
// block of n rows is about n^3 merges (a few cross-classified effects of
// thousands of levels reach that after one dense row).  The block does the
// same arithmetic in the same order (see LsqDenseTail), so the pivots, the
// dependencies and the rank are those of the chains.
class InOrder {
 public:
  // InOrder: starts on the chains of rows 1..n as they are.
  InOrder(std::int64_t n, bool track) : n_(n), track_(track), len_(static_cast<std::size_t>(n + 1), 0) {
    auto& L = linked_list;
    for (std::int64_t row = 1; row <= n; ++row) {
      for (std::int64_t p = L.ifirst(row); p > 0; p = L.inext(p)) ++len_[static_cast<std::size_t>(row)];
      left_ += len_[static_cast<std::size_t>(row)];
    }
  }

  // consider_dense: before row r, moves the rows r.. into the dense block
  // when they are dense enough now, or will be once row r is eliminated
  // (its columns fill in among themselves), and when the block fits in
  // LsqDenseTail's limit and can be had; otherwise the chains go on.
  void consider_dense(std::int64_t r) {
    if (dense_ || refused_) return;
    const std::int64_t m = n_ - r + 1;
    if (m < 2 || !LsqDenseTail::fits(m)) return;
    const std::int64_t len = len_[static_cast<std::size_t>(r)];
    const std::int64_t filled = std::max(left_, len * (len + 1) / 2);
    if (4 * filled < m * (m - 1) / 2) return;
    if (!tail_.open(m, track_)) {
      refused_ = true;
      return;
    }
    auto& L = linked_list;
    for (std::int64_t i = 0; i < m; ++i) {
      tail_.set(i, i, L.dia(r + i));
      for (std::int64_t p = L.ifirst(r + i); p > 0; p = L.inext(p)) tail_.set(i, L.ivcol(p) - r, L.zhz(p));
    }
    dense_ = true;
    r0_ = r;
  }

  // elements: what the chains hold (or would hold) at this point.
  std::int64_t elements() const { return linked_list.nrczhz + (dense_ ? tail_.fill() : 0); }

  double pivot(std::int64_t r) const { return dense_ ? tail_.pivot(r - r0_) : linked_list.dia(r); }

  // eliminate: the symmetric Schur-complement update of row r, pivot p;
  // 0, or the row that found the store full.
  std::int64_t eliminate(std::int64_t r, double p) {
    if (dense_) {
      tail_.eliminate(r - r0_, p);
      return 0;
    }
    row_.take(r);
    return row_.update(-1.0 / p, [&](std::int64_t a, std::int64_t added) {
      len_[static_cast<std::size_t>(a)] += added;
      left_ += added;
    });
  }

  // done: row r is finished, whatever became of it.
  void done(std::int64_t r) {
    if (dense_) {
      tail_.done(r - r0_);
      return;
    }
    left_ -= len_[static_cast<std::size_t>(r)];
    len_[static_cast<std::size_t>(r)] = 0;
  }

 private:
  std::int64_t n_;
  bool track_;
  std::vector<std::int64_t> len_;  // elements in each row's chain
  std::int64_t left_ = 0;          // elements in the chains of the rows not done
  bool dense_ = false;
  bool refused_ = false;           // the block could not be had: the chains to the end
  std::int64_t r0_ = 0;            // first row of the block
  LsqPivotRow row_;
  LsqDenseTail tail_;
};

LsqOutcome in_order(const LsqTask& t) {
  LsqOutcome out;
  InOrder el(t.n, t.track);
  for (std::int64_t r = 1; r <= t.n; ++r) {
    el.consider_dense(r);
    if (t.at_row) t.at_row(r, el.elements());
    if (!t.skip[static_cast<std::size_t>(r)]) {
      const double p = el.pivot(r);
      if (p >= t.tol) {
        ++out.rank;
        if ((out.full = el.eliminate(r, p)) != 0) return out;
      } else {
        t.dependent(r, p);
      }
    }
    el.done(r);
  }
  return out;
}

// reaching: the rows that reach at least reach later rows of the check
// in their chains (columns left out by skip not counted).
std::vector<char> reaching(const LsqTask& t, std::int64_t reach) {
  auto& L = linked_list;
  std::vector<char> held(static_cast<std::size_t>(t.n + 1), 0);
  for (std::int64_t r = 1; r <= t.n; ++r) {
    if (t.skip[static_cast<std::size_t>(r)]) continue;
    std::int64_t u = 0;
    for (std::int64_t p = L.ifirst(r); p > 0 && u < reach; p = L.inext(p))
      if (!t.skip[static_cast<std::size_t>(L.ivcol(p))]) ++u;
    held[static_cast<std::size_t>(r)] = u >= reach;
  }
  return held;
}

// StoreCopy: the store's rows as they were, for the elimination in order
// after a border that could not call a row: the border's elements come
// after those held, and it never moves a column.
class StoreCopy {
 public:
  explicit StoreCopy(std::int64_t n) : count_(linked_list.nrczhz) {
    auto& L = linked_list;
    dia_.assign(L.dia.data(), L.dia.data() + n);
    first_.assign(L.ifirst.data(), L.ifirst.data() + n);
    zhz_.assign(L.zhz.data(), L.zhz.data() + count_);
    next_.assign(L.inext.data(), L.inext.data() + count_);
  }
  void restore() const {
    auto& L = linked_list;
    std::copy(dia_.begin(), dia_.end(), L.dia.data());
    std::copy(first_.begin(), first_.end(), L.ifirst.data());
    std::copy(zhz_.begin(), zhz_.end(), L.zhz.data());
    std::copy(next_.begin(), next_.end(), L.inext.data());
    L.nrczhz = count_;
  }

 private:
  std::int64_t count_;
  std::vector<double> dia_, zhz_;
  std::vector<std::int64_t> first_, next_;
};

// Work below which the elimination in order is taken whatever the border
// would cost: a fraction of a second, and the route of every small check.
constexpr double kSmallWork = 2.0e7;
// Work of the rows left out of the border beyond which the border is not
// worth having (the rows fill among themselves as much as in order).
constexpr double kRestWork = 1.0e10;

}  // namespace

LsqFill lsq_fill(const LsqTask& t, const std::vector<char>& out, double limit) {
  // The pattern of a pivot row is its chain and what the rows before it
  // left in it: each row's pattern, less its first column, joins that
  // column's row (its parent in the elimination tree), which holds the
  // pattern until its own turn.
  auto& L = linked_list;
  auto left_out = [&](std::int64_t r) {
    return t.skip[static_cast<std::size_t>(r)] || (!out.empty() && out[static_cast<std::size_t>(r)]);
  };
  LsqFill f;
  std::vector<std::vector<std::int32_t>> held(static_cast<std::size_t>(t.n + 1));
  std::vector<std::int64_t> mark(static_cast<std::size_t>(t.n + 1), 0);
  std::vector<std::int32_t> pat;
  for (std::int64_t r = 1; r <= t.n; ++r) {
    auto& from = held[static_cast<std::size_t>(r)];
    if (left_out(r)) {
      std::vector<std::int32_t>().swap(from);
      continue;
    }
    pat.clear();
    for (std::int64_t p = L.ifirst(r); p > 0; p = L.inext(p)) {
      const std::int32_t c = L.ivcol(p);
      if (!left_out(c) && mark[static_cast<std::size_t>(c)] != r) {
        mark[static_cast<std::size_t>(c)] = r;
        pat.push_back(c);
      }
    }
    for (const std::int32_t c : from)
      if (mark[static_cast<std::size_t>(c)] != r) {
        mark[static_cast<std::size_t>(c)] = r;
        pat.push_back(c);
      }
    std::vector<std::int32_t>().swap(from);
    const auto c = static_cast<std::int64_t>(pat.size());
    f.elements += c;
    f.merges += 0.5 * static_cast<double>(c) * static_cast<double>(c + 1);
    if (f.merges > limit) {
      f.over = true;
      return f;
    }
    if (c < 2) continue;
    auto first = std::min_element(pat.begin(), pat.end());
    std::iter_swap(pat.begin(), first);
    auto& to = held[static_cast<std::size_t>(pat.front())];
    to.insert(to.end(), pat.begin() + 1, pat.end());
  }
  return f;
}

LsqOutcome lsq_eliminate(const LsqTask& t, LsqRoute route, std::int64_t border_reach) {
  // choose: the border when asked, or when the rows in order would fill
  // far beyond what the border costs; rows that reach few later rows
  // leave nothing to hold apart
  std::vector<char> held;
  if (route != LsqRoute::InOrder) held = reaching(t, border_reach);
  if (route == LsqRoute::Chosen) {
    route = LsqRoute::InOrder;
    if (std::find(held.begin(), held.end(), 1) != held.end() && lsq_fill(t, {}, kSmallWork).over) {
      const LsqFill rest = lsq_fill(t, held, kRestWork);
      if (!rest.over) {
        const double border = lsq_border_work(t, held, rest);
        if (lsq_fill(t, {}, 2.0 * border).over) route = LsqRoute::Border;
      }
    }
  }

  // compute: a border that cannot call a row hands the check to the
  // elimination in order, on the rows as they were
  if (route == LsqRoute::Border) {
    const StoreCopy copy(t.n);
    const LsqBorderOutcome b = lsq_border(t, held);
    if (b.sure || b.full != 0) return {b.rank, LsqRoute::Border, b.full};
    copy.restore();
  }
  return in_order(t);
}

}  // namespace zl
