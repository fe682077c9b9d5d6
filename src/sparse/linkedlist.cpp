#include "sparse/linkedlist.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/linked_list.h"
#include "state/options.h"
#include "state/px_lnklst.h"

namespace zl {

LlStore ll_store(LinkedList& l) { return {l.ifirst, l.inext, l.ivcol, l.nrczhz}; }
LlStore ll_store(PxLnkLst& x) { return {x.jfirst, x.jnext, x.jvcol, x.nrczhz}; }

namespace {

// seek: the place of column c in the chain of row r: p the first element
// with a column not below c (0 at the end of the row), prev the one before
// it (0 at the head).  Starts from (prev, p), so that ascending columns of
// one row are found in one forward pass.
void seek(const LlStore& s, std::int32_t c, std::int64_t& prev, std::int64_t& p) {
  while (p > 0 && s.col(p) < c) {
    prev = p;
    p = s.next(p);
  }
}

// link: links element n of row r in before p (after prev), where the
// chain stays ascending.
void link(const LlStore& s, std::int64_t r, std::int64_t prev, std::int64_t p, std::int64_t n) {
  if (p == 0) {
    if (prev == 0)
      s.first(r) = n;
    else
      s.next(prev) = n;
    s.next(n) = 0;
  } else if (prev == 0) {
    s.next(n) = s.first(r);
    s.first(r) = n;
  } else {
    s.next(n) = s.next(prev);
    s.next(prev) = n;
  }
}

// room_for: a structure-only store may hold its arrays shorter than its
// capacity lmxcol, so that its memory follows the elements stored: they
// grow (by half their length at least) to take element n <= lmxcol.
void room_for(std::int64_t n) {
  auto& L = linked_list;
  if (n <= L.ivcol.size() && n <= L.inext.size()) return;
  const std::int64_t len = std::min(L.lmxcol, std::max(n, L.ivcol.size() + L.ivcol.size() / 2));
  if (L.ivcol.size() < len) L.ivcol.grow(len, 0);
  if (L.inext.size() < len) L.inext.grow(len, 0);
}

// The two merges differ only in their progress lines and in the capacity
// of a structure-only merge; Variant selects those.
enum class Variant { Lnk, Llnk };

// add_element: stores column c as a new element before position p of row
// irow (after prev) and sets n to its position.  Short (n = 0): a
// structure-only merge found the store full (the count still grows, so
// that the caller sees by how much it fell short).  Full (n = 0): no room
// for the value; the count is restored.
LlStatus add_element(Variant var, std::int64_t irow, std::int64_t prev, std::int64_t p, std::int32_t c, double val,
                     bool opt, std::int64_t& n) {
  auto& L = linked_list;
  n = ++L.nrczhz;

  if (var == Variant::Lnk) {
    if (n % 500000 == 0)
      io::screen(fmt::pad(L.lnktxt, 6) + fmt::I(n, 16) + fmt::I(L.lmxcol, 16) + "  at row" + fmt::I(irow, 10) +
                 fmt::I(L.lmx1st, 10));
  } else if (n % 200000 == 0) {
    io::screen(fmt::free("llnkzhz", n, L.ivcol.size()));
  }

  if (!opt) {
    std::int64_t cap = var == Variant::Lnk ? L.lmxcol : L.ivcol.size();
    if (n > cap) {
      n = 0;
      return LlStatus::Short;
    }
    if (var == Variant::Lnk) room_for(n);
  } else {
    if (n > L.zhz.size()) {
      --L.nrczhz;
      n = 0;
      return LlStatus::Full;
    }
    L.zhz(n) = val;
  }
  L.ivcol(n) = c;
  link(ll_store(L), irow, prev, p, n);
  return LlStatus::Ok;
}

LlStatus merge(Variant var, std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt) {
  // check inputs
  if (nn < 1 || irow < 1) return LlStatus::Ok;
  auto& L = linked_list;
  const LlStore s = ll_store(L);

  // compute: one forward pass along the row's chain; the columns are
  // ascending, so the scan never has to step back.
  LlStatus st = LlStatus::Ok;
  std::int64_t prev = 0;
  std::int64_t p = L.ifirst(irow);
  for (int k = 0; k < nn; ++k) {
    std::int32_t c = ivec[k];
    seek(s, c, prev, p);
    if (p > 0 && L.ivcol(p) == c) {
      if (opt) L.zhz(p) += rvec[k];
      prev = p;
      p = L.inext(p);
      continue;
    }
    std::int64_t n = 0;
    LlStatus a = add_element(var, irow, prev, p, c, opt ? rvec[k] : 0.0, opt, n);
    if (a == LlStatus::Full) return a;
    if (a == LlStatus::Short) st = a;
    if (n > 0) {
      prev = n;
      p = L.inext(n);
    }
  }
  return st;
}

}  // namespace

void ll_reserve(std::int64_t n) { room_for(std::min(n, linked_list.lmxcol)); }

LlStatus lnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt) {
  return merge(Variant::Lnk, irow, nn, ivec, rvec, opt);
}

LlStatus llnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt) {
  return merge(Variant::Llnk, irow, nn, ivec, rvec, opt);
}

void LnkBatch::add(std::int32_t irow, int nn, const std::int32_t* ivec) {
  if (nn < 1 || irow < 1) return;
  rows_.insert(rows_.end(), static_cast<std::size_t>(nn), irow);
  cols_.insert(cols_.end(), ivec, ivec + nn);
}

bool LnkBatch::due() const {
  // a flush walks every chain it reaches, at most the whole store: waiting
  // for a quarter of the store's size bounds that walk by four elements
  // per merged column
  constexpr std::size_t kMinBatch = std::size_t{1} << 20;
  return rows_.size() >= std::max<std::size_t>(kMinBatch, static_cast<std::size_t>(linked_list.nrczhz / 4));
}

LlStatus LnkBatch::flush() {
  // check inputs
  const std::size_t m = rows_.size();
  if (m == 0) return LlStatus::Ok;
  auto& L = linked_list;
  const LlStore s = ll_store(L);

  // set up: the merged columns grouped by row, each group in the order
  // added (a counting sort, stable)
  const std::int32_t maxr = *std::max_element(rows_.begin(), rows_.end());
  const std::int32_t maxc = *std::max_element(cols_.begin(), cols_.end());
  std::vector<std::size_t>& start = start_;
  std::vector<std::size_t>& byrow = byrow_;
  start.assign(static_cast<std::size_t>(maxr) + 2, 0);
  for (std::int32_t r : rows_) ++start[static_cast<std::size_t>(r) + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  byrow.resize(m);
  fill_.assign(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < m; ++k) byrow[fill_[static_cast<std::size_t>(rows_[k])]++] = k;
  if (seen_.size() < static_cast<std::size_t>(maxc) + 1) seen_.resize(static_cast<std::size_t>(maxc) + 1, 0);

  // compute: which merged columns are new to their row, walking each row's
  // chain once; a column met again later in the batch is not new either
  constexpr std::int64_t kNew = -1;
  std::vector<std::int64_t>& pos = pos_;
  pos.assign(m, 0);
  for (std::int32_t r = 1; r <= maxr; ++r) {
    const std::size_t b = start[static_cast<std::size_t>(r)], e = start[static_cast<std::size_t>(r) + 1];
    if (b == e) continue;
    const std::int64_t stamp = ++stamp_;
    for (std::int64_t p = s.first(r); p > 0; p = s.next(p))
      if (s.col(p) <= maxc) seen_[static_cast<std::size_t>(s.col(p))] = stamp;
    for (std::size_t k = b; k < e; ++k) {
      std::int64_t& mark = seen_[static_cast<std::size_t>(cols_[byrow[k]])];
      if (mark == stamp) continue;
      mark = stamp;
      pos[byrow[k]] = kNew;
    }
  }

  // compute: the progress lines of the new elements, in the order merged
  // one by one would create them
  std::int64_t fresh = 0;
  for (std::size_t k = 0; k < m; ++k) {
    if (pos[k] != kNew) continue;
    const std::int64_t n = L.nrczhz + ++fresh;
    if (n % 500000 == 0)
      io::screen(fmt::pad(L.lnktxt, 6) + fmt::I(n, 16) + fmt::I(L.lmxcol, 16) + "  at row" + fmt::I(rows_[k], 10) +
                 fmt::I(L.lmx1st, 10));
  }
  LlStatus st = LlStatus::Ok;
  if (fresh == 0) {
    rows_.clear();
    cols_.clear();
    return st;
  }
  room_for(std::min(L.nrczhz + fresh, L.lmxcol));

  // compute: each row's new elements, by column, stored next to each other
  // (so that a later walk of the row, and its compression, read its
  // elements in runs, not one far-off element at a time) and linked into
  // its chain in one forward pass
  std::vector<std::pair<std::int32_t, std::int64_t>> add;
  for (std::int32_t r = 1; r <= maxr; ++r) {
    const std::size_t b = start[static_cast<std::size_t>(r)], e = start[static_cast<std::size_t>(r) + 1];
    add.clear();
    for (std::size_t k = b; k < e; ++k)
      if (pos[byrow[k]] == kNew) add.emplace_back(cols_[byrow[k]], 0);
    if (add.empty()) continue;
    // a row's columns mostly arrive ascending (a general inverse is
    // written column by column)
    if (!std::is_sorted(add.begin(), add.end())) std::sort(add.begin(), add.end());
    std::int64_t prev = 0, p = s.first(r);
    for (auto& [c, n] : add) {
      n = ++L.nrczhz;
      if (n > L.lmxcol) {
        st = LlStatus::Short;
        continue;
      }
      L.ivcol(n) = c;
      seek(s, c, prev, p);
      link(s, r, prev, p, n);
      prev = n;
    }
  }

  // write: the batch is empty
  rows_.clear();
  cols_.clear();
  return st;
}

std::int64_t ll_compress(const LlStore& s, std::int64_t nsrow) {
  // compute: each row's chain walked once, its columns written in order to
  // a new array (a row's elements lie in runs of the store, so the walk
  // reads them in order; moving them in place instead sends every move
  // through the links of the elements it displaced)
  detail::Store<std::int32_t> out;  // huge pages for a large store
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(s.count, 0)));
  for (std::int64_t row = 1; row <= nsrow; ++row) {
    const std::int64_t p0 = s.first(row);
    s.first(row) = static_cast<std::int64_t>(out.size()) + 1;
    for (std::int64_t p = p0; p >= 1; p = s.next(p)) out.push_back(s.col(p));
  }

  // write: the rows in place of the chains, and the row starts
  const auto n = static_cast<std::int64_t>(out.size());
  s.first(nsrow + 1) = n + 1;
  std::copy(out.begin(), out.end(), s.col.data());
  return n;
}

void sort_lnklst(std::int64_t nsrow, std::int64_t nn, Arr1<std::int64_t>& ifirst, Arr1<std::int64_t>& inext,
                 Arr1<std::int32_t>& ivcol) {
  // check inputs: the links say where the elements are; nn sizes the copy
  std::int64_t count = nn;
  ll_compress(LlStore{ifirst, inext, ivcol, count}, nsrow);
}

void sort_pxlnklst(std::int64_t nsrow) {
  auto& px = px_lnklst;
  px.newplc = ll_compress(ll_store(px), nsrow);
}

LlStatus lnkloc(std::int64_t jrow, std::int64_t jcol, bool sorted, std::int64_t& pos) {
  // check inputs
  pos = 0;
  if (jrow <= 0 || jcol <= 0) return LlStatus::BadIndex;
  auto& px = px_lnklst;
  std::int64_t r = std::max(jrow, jcol);
  auto c = static_cast<std::int32_t>(std::min(jrow, jcol));

  // compute: compressed form - scan the row's contiguous columns
  if (sorted) {
    for (std::int64_t p = px.jfirst(r); p < px.jfirst(r + 1); ++p) {
      if (px.jvcol(p) == c) {
        pos = p;
        break;
      }
      if (px.jvcol(p) > c) break;
    }
    return LlStatus::Ok;
  }

  // chain form: locate, or create at the place that keeps the row ascending
  const LlStore s = ll_store(px);
  std::int64_t prev = 0;
  std::int64_t p = px.jfirst(r);
  seek(s, c, prev, p);
  if (p > 0 && px.jvcol(p) == c) {
    pos = p;
    return LlStatus::Ok;
  }
  std::int64_t n = ++px.nrczhz;
  if (options.verbose && n % 500000 == 0) io::screen(fmt::free("lnkloc", n, px.jvcol.size()));
  if (n > px.jvcol.size()) {
    --px.nrczhz;
    return LlStatus::Full;
  }
  px.jvcol(n) = c;
  link(s, r, prev, p, n);
  pos = n;
  return LlStatus::Ok;
}

std::int64_t lnklok(std::int64_t jrow, std::int64_t jcol) {
  if (jrow <= 0 || jcol <= 0) return 0;
  auto& px = px_lnklst;
  std::int64_t r = std::max(jrow, jcol);
  std::int64_t c = std::min(jrow, jcol);
  std::int64_t p = px.jfirst(r);
  while (p != 0 && px.jvcol(p) < c) p = px.jnext(p);
  return p > 0 && px.jvcol(p) == c ? p : 0;
}

// ---- stops for the stages ------------------------------------------------------

void lnkzhz_stop(std::int64_t irow) {
  auto& L = linked_list;
  errl_set(1, fmt::pad(L.lnktxt, 6) + fmt::I(L.nrczhz + 1, 16) + fmt::I(L.lmxcol, 16) + "  at row" + fmt::I(irow, 12));
  errl_set(2, fmt::free("\"lnkzhz\" : dimensions exceeded !!"));
  errl_set(3, fmt::free(" ... current limit is", L.zhz.size()));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

void llnkzhz_stop() { zlm_stop("\"lnkzhz\" : dimensions exceeded !!"); }

void lnkloc_stop(LlStatus st, std::int64_t jrow, std::int64_t jcol) {
  if (st == LlStatus::BadIndex) zlm_stop("lnkloc row/col no");
  // the count of the element that did not fit, when it would have ended
  // its row
  auto& px = px_lnklst;
  std::int64_t prev = 0;
  std::int64_t p = px.jfirst(std::max(jrow, jcol));
  seek(ll_store(px), static_cast<std::int32_t>(std::min(jrow, jcol)), prev, p);
  if (p == 0) io::screen(fmt::free("nrczhz", px.nrczhz + 1, px.jvcol.size()));
  zlm_stop("\"lnkloc\" : dimensions exceeded !!");
}

namespace ll_assemble_detail {

void begin(std::int64_t nrow) {
  // set up: row counts start at 0
  auto& L = linked_list;
  L.inext.dealloc();
  L.ifirst.alloc("IFIRST", 1, nrow + 1, 0);
  L.lmx1st = L.ifirst.size();
  L.nrczhz = 0;
}

void place(std::int64_t nrow, bool values) {
  // compute: ifirst(r+1) = start of row r; ifirst(1) = 1 stays
  auto& L = linked_list;
  std::int64_t s = 1;
  for (std::int64_t r = 1; r <= nrow; ++r) {
    std::int64_t c = L.ifirst(r + 1);
    L.ifirst(r + 1) = s;
    s += c;
  }
  L.ifirst(1) = 1;
  // set up: room for every contribution
  L.ivcol.alloc("IVCOL", 1, s - 1, 0);
  if (values)
    L.zhz.alloc("ZHZ", 1, s - 1, 0.0);
  else
    L.zhz.dealloc();
  L.lmxcol = L.ivcol.size();
}

void finish(std::int64_t nrow, std::int64_t ncol, bool values) {
  // set up: where each column's element of the current row went; a
  // position below the row's new start belongs to an earlier row
  auto& L = linked_list;
  std::vector<std::int64_t> at(static_cast<std::size_t>(ncol) + 1, 0);
  std::vector<std::pair<std::int32_t, double>> work;

  // compute: per row, repeated columns summed into the first one, in the
  // order given; the distinct elements packed to the front and sorted
  std::int64_t w = 1;
  std::int64_t beg = L.ifirst(1);
  for (std::int64_t r = 1; r <= nrow; ++r) {
    const std::int64_t end = L.ifirst(r + 1);
    const std::int64_t start = w;
    L.ifirst(r) = start;
    bool sorted = true;
    for (std::int64_t k = beg; k < end; ++k) {
      std::int32_t c = L.ivcol(k);
      std::int64_t& a = at[static_cast<std::size_t>(c)];
      if (a >= start) {
        if (values) L.zhz(a) += L.zhz(k);
        continue;
      }
      if (w > start && L.ivcol(w - 1) > c) sorted = false;
      a = w;
      L.ivcol(w) = c;
      if (values) L.zhz(w) = L.zhz(k);
      if (w % 500000 == 0)
        io::screen(fmt::pad(L.lnktxt, 6) + fmt::I(w, 16) + fmt::I(L.lmxcol, 16) + "  at row" + fmt::I(r, 10) +
                   fmt::I(L.lmx1st, 10));
      ++w;
    }
    beg = end;
    if (sorted) continue;
    work.clear();
    for (std::int64_t k = start; k < w; ++k) work.emplace_back(L.ivcol(k), values ? L.zhz(k) : 0.0);
    std::sort(work.begin(), work.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::int64_t k = start; k < w; ++k) {
      L.ivcol(k) = work[static_cast<std::size_t>(k - start)].first;
      if (values) L.zhz(k) = work[static_cast<std::size_t>(k - start)].second;
    }
  }
  L.ifirst(nrow + 1) = w;
  L.nrczhz = w - 1;
}

}  // namespace ll_assemble_detail

namespace ll_merge_detail {

void open(std::int64_t nrow, std::int64_t room, const std::vector<std::int64_t>& count, Slots& slots) {
  // set up: room for the rows and every pair at once
  auto& L = linked_list;
  std::int64_t pairs = 0;
  for (std::int64_t r = 1; r <= nrow; ++r) pairs += count[static_cast<std::size_t>(r)];
  const std::int64_t need = std::max(room, L.nrczhz + pairs);
  if (L.ivcol.size() < need) L.ivcol.grow(need, 0);
  slots.mid.assign(static_cast<std::size_t>(nrow) + 2, 0);
  slots.fill.assign(static_cast<std::size_t>(nrow) + 2, 0);

  // compute: each row moved up by the pairs of the rows before it, from
  // the last row down, so that no row overwrites one not yet moved
  std::int32_t* col = L.ivcol.data();
  std::int64_t shift = pairs, next_old = L.ifirst(nrow + 1);
  for (std::int64_t r = nrow; r >= 1; --r) {
    const auto ur = static_cast<std::size_t>(r);
    shift -= count[ur];
    const std::int64_t old = L.ifirst(r), len = next_old - old;
    next_old = old;
    if (shift > 0) std::copy_backward(col + old - 1, col + old - 1 + len, col + old - 1 + len + shift);
    L.ifirst(r) = old + shift;
    slots.mid[ur] = slots.fill[ur] = old + shift + len;
  }
}

LlStatus close(std::int64_t nrow, Slots& slots) {
  // compute: per row, the pairs in ascending order without repeats, merged
  // with the row's own columns, the row packed after the rows before it
  // (never beyond its slot's start, so packing overwrites nothing unread)
  auto& L = linked_list;
  std::int32_t* col = L.ivcol.data();
  auto at = [col](std::int64_t k) { return col + (k - 1); };
  std::vector<std::int32_t> merged;
  std::int64_t w = 1, shown = L.nrczhz / 500000;
  for (std::int64_t r = 1; r <= nrow; ++r) {
    const auto ur = static_cast<std::size_t>(r);
    std::int32_t *a = at(L.ifirst(r)), *m = at(slots.mid[ur]), *e = at(slots.fill[ur]);
    if (!std::is_sorted(m, e)) std::sort(m, e);
    e = std::unique(m, e);
    if (a < m && m < e && !(m[-1] < *m)) {
      // the row's own columns and its pairs interleave
      merged.clear();
      std::set_union(a, m, m, e, std::back_inserter(merged));
      e = std::copy(merged.begin(), merged.end(), a);
    }
    std::int32_t* to = at(w);
    if (to != a) std::copy(a, e, to);
    L.ifirst(r) = w;
    w += e - a;
    // the progress lines of the store, at the rows where its count passes
    // each half million it had not reached before
    for (; (w - 1) / 500000 > shown; ++shown)
      io::screen(fmt::pad(L.lnktxt, 6) + fmt::I((shown + 1) * 500000, 16) + fmt::I(L.lmxcol, 16) + "  at row" +
                 fmt::I(r, 10) + fmt::I(L.lmx1st, 10));
  }
  L.ifirst(nrow + 1) = w;
  L.nrczhz = w - 1;
  return L.nrczhz > L.lmxcol ? LlStatus::Short : LlStatus::Ok;
}

}  // namespace ll_merge_detail

}  // namespace zl
