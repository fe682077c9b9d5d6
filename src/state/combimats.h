// Matrices held per trait combination, each sized by its own
// combination's records.
//
// Combination c (1..combinations()) holds count(c) matrices of order
// order(c), half-stored (upper triangle row by row, the layout of ihmssf:
// element (i, j), i <= j, at position (i-1)(2n-i)/2 + j), one after the
// other in one block.  A combination so takes the room of its own pairs
// of records, whatever the largest subject of the data holds.  Access by
// index is checked like that of the other arrays (state/arrays.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "state/arrays.h"

namespace zl {

class CombiMats {
 public:
  // elements: the values that matrices of orders[c-1], counts[c-1] of them
  // for each combination, take; -1 when the number does not fit 63 bits.
  static std::int64_t elements(const std::vector<int>& orders, const std::vector<int>& counts) {
    std::int64_t total = 0;
    for (std::size_t c = 0; c < orders.size(); ++c) {
      const std::int64_t n = orders[c], half = n * (n + 1) / 2;
      const std::int64_t k = c < counts.size() ? counts[c] : 0;
      if (n < 0 || k < 0) return -1;
      if (k > 0 && half > (INT64_MAX - total) / k) return -1;
      total += half * k;
    }
    return total;
  }

  // alloc: (re)allocates for combinations 1..orders.size() with the orders
  // and counts given, every value 0.  Throws std::bad_alloc when the room
  // cannot be had (or its size does not fit); the caller reports it.
  void alloc(const char* name, const std::vector<int>& orders, const std::vector<int>& counts) {
    const std::int64_t total = elements(orders, counts);
    if (total < 0 || static_cast<std::uint64_t>(total) > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
    dealloc();
    name_ = name;
    order_ = orders;
    count_.assign(orders.size(), 0);
    first_.assign(orders.size() + 1, 0);
    for (std::size_t c = 0; c < orders.size(); ++c) {
      count_[c] = c < counts.size() ? counts[c] : 0;
      const std::int64_t n = orders[c];
      first_[c + 1] = first_[c] + n * (n + 1) / 2 * count_[c];
    }
    try {
      v_.assign(static_cast<std::size_t>(total), 0.0);
    } catch (const std::length_error&) {
      throw std::bad_alloc();
    }
    allocated_ = true;
  }

  void dealloc() {
    detail::Store<double>().swap(v_);
    order_.clear();
    count_.clear();
    first_.clear();
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  int combinations() const { return static_cast<int>(order_.size()); }
  int order(int c) const {
    check_c(c);
    return order_[static_cast<std::size_t>(c - 1)];
  }
  int count(int c) const {
    check_c(c);
    return count_[static_cast<std::size_t>(c - 1)];
  }
  std::int64_t size() const { return static_cast<std::int64_t>(v_.size()); }

  // mat: matrix m (1..count(c)) of combination c, n(n+1)/2 values.
  double* mat(int c, int m = 1) { return v_.data() + start(c, m); }
  const double* mat(int c, int m = 1) const { return v_.data() + start(c, m); }

  // Element (i, j) of matrix m of combination c, either triangle.
  double& operator()(int i, int j, int c, int m = 1) { return v_[at(i, j, c, m)]; }
  double operator()(int i, int j, int c, int m = 1) const { return v_[at(i, j, c, m)]; }

  void fill(double x) { std::fill(v_.begin(), v_.end(), x); }

 private:
  void check_c(int c) const {
    if (!detail::in_range(c, 1, static_cast<std::int64_t>(order_.size()))) [[unlikely]]
      detail::array_out_of_bounds(name_, c, 1, static_cast<std::int64_t>(order_.size()));
  }
  std::size_t start(int c, int m) const {
    check_c(c);
    const std::size_t k = static_cast<std::size_t>(c - 1);
    if (!detail::in_range(m, 1, count_[k])) [[unlikely]]
      detail::array_out_of_bounds(name_, m, 1, count_[k]);
    const std::int64_t n = order_[k];
    return static_cast<std::size_t>(first_[k] + (m - 1) * (n * (n + 1) / 2));
  }
  std::size_t at(int i, int j, int c, int m) const {
    const std::size_t s = start(c, m);
    const std::int64_t n = order_[static_cast<std::size_t>(c - 1)];
    if (!detail::in_range(i, 1, n)) [[unlikely]]
      detail::array_out_of_bounds(name_, i, 1, n);
    if (!detail::in_range(j, 1, n)) [[unlikely]]
      detail::array_out_of_bounds(name_, j, 1, n);
    const std::int64_t a = i < j ? i : j, b = i < j ? j : i;
    return s + static_cast<std::size_t>((a - 1) * (2 * n - a) / 2 + b - 1);
  }

  detail::Store<double> v_;
  std::vector<int> order_, count_;
  std::vector<std::int64_t> first_;
  const char* name_ = "";
  bool allocated_ = false;
};

// A rows x n_c matrix per trait combination (column-major, one after the
// other), n_c the columns (records) of combination c: the multipliers of
// the records of each combination, sized by its own records.  Allocation
// failure and bounds are those of the other arrays (state/arrays.h).
template <class T>
class CombiCols {
  static_assert(!std::is_same_v<T, bool>, "use int or char for flags");

 public:
  void alloc(const char* name, std::int64_t rows, const std::vector<int>& cols, T init = T{}) {
    name_ = name;
    rows_ = rows < 0 ? 0 : rows;
    cols_ = cols;
    first_.assign(cols.size() + 1, 0);
    for (std::size_t c = 0; c < cols.size(); ++c) first_[c + 1] = first_[c] + rows_ * std::max(cols[c], 0);
    try {
      v_.assign(static_cast<std::size_t>(first_.back()), init);
    } catch (const std::bad_alloc&) {
      detail::array_alloc_failed(name, {rows_, first_.back() / std::max<std::int64_t>(rows_, 1)});
    } catch (const std::length_error&) {
      detail::array_alloc_failed(name, {rows_, first_.back() / std::max<std::int64_t>(rows_, 1)});
    }
    allocated_ = true;
  }
  void dealloc() {
    detail::Store<T>().swap(v_);
    cols_.clear();
    first_.clear();
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  std::int64_t rows() const { return rows_; }
  int combinations() const { return static_cast<int>(cols_.size()); }
  int cols(int c) const {
    check_c(c);
    return cols_[static_cast<std::size_t>(c - 1)];
  }
  std::int64_t size() const { return static_cast<std::int64_t>(v_.size()); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  void fill(const T& x) { std::fill(v_.begin(), v_.end(), x); }

  // Element (i, j) of combination c: row i, record j.
  T& operator()(std::int64_t i, std::int64_t j, int c) { return v_[at(i, j, c)]; }
  const T& operator()(std::int64_t i, std::int64_t j, int c) const { return v_[at(i, j, c)]; }

 private:
  void check_c(int c) const {
    if (!detail::in_range(c, 1, static_cast<std::int64_t>(cols_.size()))) [[unlikely]]
      detail::array_out_of_bounds(name_, c, 1, static_cast<std::int64_t>(cols_.size()));
  }
  std::size_t at(std::int64_t i, std::int64_t j, int c) const {
    check_c(c);
    const std::size_t k = static_cast<std::size_t>(c - 1);
    if (!detail::in_range(i, 1, rows_)) [[unlikely]]
      detail::array_out_of_bounds(name_, i, 1, rows_);
    if (!detail::in_range(j, 1, cols_[k])) [[unlikely]]
      detail::array_out_of_bounds(name_, j, 1, cols_[k]);
    return static_cast<std::size_t>(first_[k] + (i - 1) + (j - 1) * rows_);
  }

  detail::Store<T> v_;
  std::int64_t rows_ = 0;
  std::vector<int> cols_;
  std::vector<std::int64_t> first_;
  const char* name_ = "";
  bool allocated_ = false;
};

}  // namespace zl
