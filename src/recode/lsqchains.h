// The row chains of the least-squares check in the store linked_list (rows
// 1..n, upper triangle, diagonal apart in dia): room on demand, and the
// symmetric update of the later rows by one pivot row.  Both routes of the
// elimination update the chains through here, so that an element takes
// the same products in the same order and rounds alike in either; the
// files that use it are compiled without fused multiply-adds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sparse/linkedlist.h"
#include "state/linked_list.h"

namespace zl {

// lsq_room: room in the store for n more elements, grown by half at least.
inline void lsq_room(std::int64_t n) {
  auto& L = linked_list;
  const std::int64_t need = L.nrczhz + n;
  if (need <= L.zhz.size()) return;
  const std::int64_t cap = std::max(need, L.zhz.size() + L.zhz.size() / 2 + 1024);
  L.zhz.grow(cap);
  L.ivcol.grow(cap);
  L.inext.grow(cap);
  L.lmxcol = cap;
}

// LsqPivotRow: one pivot row's chain, copied out of the store before the
// rows it reaches change.
class LsqPivotRow {
 public:
  // take: the chain of row r (columns ascending).
  void take(std::int64_t r) {
    auto& L = linked_list;
    nn_ = 0;
    for (std::int64_t e = L.ifirst(r); e > 0; e = L.inext(e)) {
      if (nn_ == cols_.size()) {
        cols_.resize(2 * nn_ + 16);
        vals_.resize(cols_.size());
        prod_.resize(cols_.size());
      }
      cols_[nn_] = L.ivcol(e);
      vals_[nn_++] = L.zhz(e);
    }
  }

  std::size_t size() const { return nn_; }
  std::int32_t col(std::size_t i) const { return cols_[i]; }
  double val(std::size_t i) const { return vals_[i]; }

  // update: the symmetric Schur-complement update with f = -1/p: row
  // col(i) gains (f val(i)) val(j) in column col(j), j >= i (its diagonal
  // at j = i).  grown(row, n): row gained n elements.  Returns 0, or the
  // row whose merge found the store full (the update ends there; the
  // store grows first, so only when memory ran out).
  template <class Grown>
  std::int64_t update(double f, Grown&& grown) {
    auto& L = linked_list;
    for (std::size_t i = 0; i < nn_; ++i) {
      const double g = f * vals_[i];
      for (std::size_t j = i; j < nn_; ++j) prod_[j] = g * vals_[j];
      L.dia(cols_[i]) += prod_[i];
      if (i + 1 < nn_) {
        lsq_room(static_cast<std::int64_t>(nn_ - i - 1));
        const std::int64_t before = L.nrczhz;
        if (lnkzhz(cols_[i], static_cast<int>(nn_ - i - 1), &cols_[i + 1], &prod_[i + 1], true) != LlStatus::Ok)
          return cols_[i];
        if (L.nrczhz > before) grown(cols_[i], L.nrczhz - before);
      }
    }
    return 0;
  }

 private:
  std::vector<std::int32_t> cols_;
  std::vector<double> vals_, prod_;
  std::size_t nn_ = 0;
};

}  // namespace zl
