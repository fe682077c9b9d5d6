#include "sparse/symbfact.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

#include "io/fmt.h"

namespace zl {

using detail::One1;

std::string ssmbfct_nzend_line(std::int64_t nzend, std::int64_t maxsub) {
  return fmt::free("nzend =", nzend, " maxsub =", maxsub);
}

SparseStatus ssmbfct_room(std::int32_t neqns, const std::int64_t* xadj, const std::int32_t* adjncy,
                          const std::int32_t* perm, const std::int32_t* invp, std::int64_t* xlnz,
                          std::int64_t& maxlnz, std::int64_t* xnzsub, Arr1<std::int32_t>& nzsub,
                          std::int64_t maxlen, std::int64_t& maxsub, std::int64_t& nzend) {
  // check inputs
  if (!nzsub.allocated() || nzsub.size() < 1) nzsub.alloc("IXSUB", 1, 1, 0);

  // compute: one call per length tried (a failed allocation ends the run
  // through the array's own report)
  for (;;) {
    std::int64_t len = nzsub.size();
    maxsub = len;
    nzend = 0;
    SparseStatus st = ssmbfct(neqns, xadj, adjncy, perm, invp, xlnz, maxlnz, xnzsub, nzsub.data(), maxsub, nzend);
    if (st != SparseStatus::TooFewSubscripts || len >= maxlen) return st;
    // doubling: the calls that fail cost at most about what the last does
    const std::int64_t grown = std::min(maxlen, std::max(nzend, 2 * len));
    nzsub.dealloc();
    nzsub.alloc("IXSUB", 1, grown, 0);
  }
}

namespace {

// One symbolic factorisation: the caller's arrays seen from 1 and the work
// of the column loop.  Per row: the merge link (the columns whose first
// subscript is this row, chained), the marker (the column whose stored list
// holds the row) and the stamp (the last column whose union took the row).
// The union of the column under way is kept as its longest merged structure
// plus the rows new to it (extra), and written out ascending (rows) only
// when it has to be compared or stored.
//
// A column's union is gathered by marking, not by inserting each row into
// an ascending list: insertion walks the list for every row, which costs
// d^2 for a column with d neighbours and n^3/3 for a dense block of n rows.
// Marking costs one step a row merged; only the rows new to the longest
// merged structure are sorted, and those are about to be stored.
class SymbolicPass {
 public:
  SymbolicPass(std::int32_t n, const std::int64_t* xadj, const std::int32_t* adjncy, const std::int32_t* perm,
               const std::int32_t* invp, std::int64_t* xlnz, std::int64_t* xnzsub, std::int32_t* nzsub,
               std::int64_t maxsub)
      : n_(n),
        xadj_(xadj, n + 1),
        adjncy_(adjncy, n == 0 ? 0 : xadj[n] - 1),
        perm_(perm, n),
        invp_(invp, n),
        xlnz_(xlnz, n + 1),
        xnzsub_(xnzsub, n + 1),
        nzsub_(nzsub, maxsub),
        maxsub_(maxsub) {}

  // allocate: the work arrays of n entries; false when they cannot be had.
  bool allocate() {
    try {
      mrglnk_v_.assign(n_, 0);
      marker_v_.assign(n_, 0);
      stamp_v_.assign(n_, 0);
      extra_.reserve(n_);
      rows_.reserve(n_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // run: every column in turn; TooFewSubscripts as soon as a list to be
  // stored would end beyond maxsub (nzend then the position it needed).
  SparseStatus run(std::int64_t& maxlnz, std::int64_t& maxsub, std::int64_t& nzend) {
    // set up: the subscript storage is empty
    nzbeg_ = 1;
    nzend_ = 0;
    xlnz_(1) = 1;

    // compute
    for (std::int32_t k = 1; k <= n_; ++k)
      if (!column(k)) {
        nzend = nzend_;
        return SparseStatus::TooFewSubscripts;
      }

    // write: the last column has no subscripts, so xnzsub(n) is the last
    // position used
    nzend = nzend_;
    maxlnz = n_ == 0 ? 0 : xlnz_(n_) - 1;
    maxsub = n_ == 0 ? 0 : xnzsub_(n_);
    if (n_ > 0) xnzsub_(n_ + 1) = xnzsub_(n_);
    return SparseStatus::Ok;
  }

 private:
  using I32 = detail::One1<std::int32_t>;

  // column: the subscripts and count of column k; false when its list does
  // not fit.  A node without neighbours has an empty column.
  bool column(std::int32_t k) {
    // set up
    std::int64_t knz = 0;
    const std::int32_t mrgk = mrglnk(k);
    marker(k) = mrgk != 0 ? marker(mrgk) : k;
    xnzsub_(k) = nzend_;
    const std::int32_t node = perm_(k);
    const std::int64_t jstrt = xadj_(node), jstop = xadj_(node + 1) - 1;

    // compute: the first way of storing the subscripts that applies
    if (jstrt <= jstop) {
      if (mass_elimination(k, mrgk, jstrt, jstop)) {
        xnzsub_(k) = xnzsub_(mrgk) + 1;
        knz = count(mrgk) - 1;
      } else {
        std::int64_t lmax = 0;
        const std::int32_t longest = longest_merged(k, lmax);
        knz = lmax + gather_new_rows(k, longest, jstrt, jstop);
        if (knz != lmax) {
          sorted_union(longest, lmax);
          if (!in_last_list(k) && !store(k)) return false;
        }
      }
      // column k is needed by the column of its first subscript
      if (knz > 1) {
        const std::int32_t i = nzsub_(xnzsub_(k));
        mrglnk(k) = mrglnk(i);
        mrglnk(i) = k;
      }
    }

    // write
    xlnz_(k + 1) = xlnz_(k) + knz;
    return true;
  }

  // mass_elimination: column k has exactly one merged column m and every
  // row it has from the graph carries m's marker: it is m's structure less
  // its first row.
  bool mass_elimination(std::int32_t k, std::int32_t mrgk, std::int64_t jstrt, std::int64_t jstop) {
    if (mrgk == 0 || mrglnk(mrgk) != 0) return false;
    for (std::int64_t j = jstrt; j <= jstop; ++j) {
      const std::int32_t nabor = invp_(adjncy_(j));
      if (nabor > k && marker(nabor) != marker(k)) return false;
    }
    return true;
  }

  // longest_merged: the merged column with the most rows below k (the
  // first in merge order among equals), 0 for none; lmax its count.  Column
  // k points into it, which is the whole of k's subscripts when nothing is
  // added to it.
  std::int32_t longest_merged(std::int32_t k, std::int64_t& lmax) {
    std::int32_t longest = 0;
    lmax = 0;
    for (std::int32_t i = mrglnk(k); i != 0; i = mrglnk(i)) {
      const std::int64_t inz = count(i) - 1;
      if (inz > lmax) {
        lmax = inz;
        longest = i;
        xnzsub_(k) = xnzsub_(i) + 1;
      }
    }
    return longest;
  }

  // gather_new_rows: marks the rows of the longest merged structure, then
  // collects in extra the rows of the other merged columns and of the graph
  // (above k) that are not marked yet; returns their number.
  std::int64_t gather_new_rows(std::int32_t k, std::int32_t longest, std::int64_t jstrt, std::int64_t jstop) {
    // set up: the longest structure is the base of the union
    extra_.clear();
    if (longest != 0)
      for (std::int64_t p = xnzsub_(longest) + 1, e = p + count(longest) - 1; p < e; ++p) stamp(nzsub_(p)) = k;
    auto take = [&](std::int32_t row) {
      if (stamp(row) == k) return;
      stamp(row) = k;
      extra_.push_back(row);
    };

    // compute
    for (std::int32_t i = mrglnk(k); i != 0; i = mrglnk(i)) {
      if (i == longest) continue;
      for (std::int64_t p = xnzsub_(i) + 1, e = p + count(i) - 1; p < e; ++p) take(nzsub_(p));
    }
    for (std::int64_t j = jstrt; j <= jstop; ++j) {
      const std::int32_t nabor = invp_(adjncy_(j));
      if (nabor > k) take(nabor);
    }
    return static_cast<std::int64_t>(extra_.size());
  }

  // sorted_union: rows = the union ascending, the longest merged structure
  // merged with the new rows sorted.
  void sorted_union(std::int32_t longest, std::int64_t lmax) {
    std::sort(extra_.begin(), extra_.end());
    rows_.clear();
    const std::int32_t* base = longest == 0 ? nullptr : &nzsub_(xnzsub_(longest) + 1);
    std::merge(base, base + (longest == 0 ? 0 : lmax), extra_.begin(), extra_.end(), std::back_inserter(rows_));
  }

  // in_last_list: does the list stored last hold the union from the
  // union's first row on?  Then column k points there and true.  When that
  // list ends while agreeing with the union, the union is to be written
  // over its tail from the agreeing position (nzend moves back there).
  bool in_last_list(std::int32_t k) {
    if (nzbeg_ > nzend_) return false;
    // the list is ascending: its first row not below the union's first
    const std::int32_t* b = &nzsub_(nzbeg_);
    const std::int32_t* e = b + (nzend_ - nzbeg_ + 1);
    const std::int32_t* at = std::lower_bound(b, e, rows_.front());
    if (at == e || *at != rows_.front()) return false;
    const std::int64_t start = nzbeg_ + (at - b);
    xnzsub_(k) = start;
    const std::size_t agree = static_cast<std::size_t>(
        std::mismatch(at, e, rows_.begin(), rows_.end()).second - rows_.begin());
    if (agree == rows_.size()) return true;
    if (static_cast<std::int64_t>(agree) == nzend_ - start + 1) nzend_ = start - 1;
    return false;
  }

  // store: appends the union after the last used position and marks its
  // rows with column k; false when it would end beyond maxsub.
  bool store(std::int32_t k) {
    nzbeg_ = nzend_ + 1;
    nzend_ += static_cast<std::int64_t>(rows_.size());
    if (nzend_ > maxsub_) return false;
    std::int64_t j = nzbeg_;
    for (std::int32_t row : rows_) {
      nzsub_(j++) = row;
      marker(row) = k;
    }
    xnzsub_(k) = nzbeg_;
    marker(k) = k;
    return true;
  }

  std::int64_t count(std::int32_t j) const { return xlnz_(j + 1) - xlnz_(j); }
  std::int32_t& mrglnk(std::int32_t i) { return I32(mrglnk_v_.data(), n_)(i); }
  std::int32_t& marker(std::int32_t i) { return I32(marker_v_.data(), n_)(i); }
  std::int32_t& stamp(std::int32_t i) { return I32(stamp_v_.data(), n_)(i); }

  std::int32_t n_;
  detail::One1<const std::int64_t> xadj_;
  detail::One1<const std::int32_t> adjncy_, perm_, invp_;
  detail::One1<std::int64_t> xlnz_, xnzsub_;
  detail::One1<std::int32_t> nzsub_;
  std::int64_t maxsub_;
  std::vector<std::int32_t> mrglnk_v_, marker_v_, stamp_v_, extra_, rows_;
  std::int64_t nzbeg_ = 1, nzend_ = 0;
};

}  // namespace

SparseStatus ssmbfct(std::int32_t neqns, const std::int64_t* xadj, const std::int32_t* adjncy,
                     const std::int32_t* perm, const std::int32_t* invp, std::int64_t* xlnz, std::int64_t& maxlnz,
                     std::int64_t* xnzsub, std::int32_t* nzsub, std::int64_t& maxsub, std::int64_t& nzend) {
  // check inputs
  if (neqns < 0) return SparseStatus::BadInput;

  // set up
  SymbolicPass pass(neqns, xadj, adjncy, perm, invp, xlnz, xnzsub, nzsub, maxsub);
  if (!pass.allocate()) return SparseStatus::NoMemory;

  // compute
  nzend = 0;
  return pass.run(maxlnz, maxsub, nzend);
}

SparseStatus opscount(std::int32_t neqns, const std::int64_t* xlnz_, const std::int64_t* xnzsub_,
                      const std::int32_t* nzsub_, double& nnops) {
  // check inputs
  nnops = 0.0;
  if (neqns <= 0) return neqns < 0 ? SparseStatus::BadInput : SparseStatus::Ok;
  const std::int32_t n = neqns;

  // set up: columns waiting for a row (heads and links) and the position
  // each column has reached
  std::vector<std::int32_t> head_v, link_v;
  std::vector<std::int64_t> pos_v;
  try {
    head_v.assign(n, 0);
    link_v.assign(n, 0);
    pos_v.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return SparseStatus::NoMemory;
  }
  One1 head(head_v.data(), n), link(link_v.data(), n);
  One1 pos(pos_v.data(), n);
  One1 xlnz(xlnz_, n + 1), xnzsub(xnzsub_, n + 1);
  auto row_at = [&](std::int32_t k, std::int64_t p) { return nzsub_[xnzsub(k) + (p - xlnz(k)) - 1]; };
  auto wait_for = [&](std::int32_t k, std::int32_t row) {
    link(k) = head(row);
    head(row) = k;
  };

  // compute: column j receives an update from every earlier column k with
  // L(j,k) non-zero, costing one plus k's entries below j
  double ops = 0.0;
  for (std::int32_t j = 1; j <= n; ++j) {
    std::int32_t k = head(j);
    head(j) = 0;
    while (k != 0) {
      const std::int32_t knext = link(k);
      const std::int64_t p = pos(k);
      const std::int64_t end = xlnz(k + 1) - 1;
      ops += 1.0 + static_cast<double>(end - p);
      pos(k) = p + 1;
      if (p + 1 <= end) wait_for(k, row_at(k, p + 1));
      k = knext;
    }
    const std::int64_t cnt = xlnz(j + 1) - xlnz(j);
    ops += static_cast<double>(cnt);
    if (cnt > 0) {
      pos(j) = xlnz(j);
      wait_for(j, row_at(j, xlnz(j)));
    }
  }

  // write
  nnops = ops;
  return SparseStatus::Ok;
}

}  // namespace zl
