// Arrays with arbitrary lower bounds, the way the algorithms index them.
//
// Most arrays of the program run from 1, some from 0 or -1; matrices are
// stored by columns.  Arr1 and Arr2 keep those bounds so that code reads
// like the formulas it implements.  Extents and positions are 64-bit.
//
// Allocation failure ends the run through zlm_noalloc with the array's name
// and extents.  Every access by index is checked, in every build: a stray
// index throws std::out_of_range naming the array, the index and the
// bounds, which ends the run as an internal fault (status 2) instead of
// reading or writing past the end.  The check is one compare on the hot
// path; the failure is out of line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zl {

namespace detail {
[[noreturn]] void array_alloc_failed(const char* name, std::initializer_list<std::int64_t> ext);
// Cold: the compiler keeps the call out of the hot path of every access.
[[noreturn, gnu::cold]] void array_out_of_bounds(const char* name, std::int64_t i, std::int64_t lo, std::int64_t hi);

// Large blocks (arrays and kernel work blocks) from this size on are
// aligned to 2 MiB and the system is asked to back them with huge pages
// (transparent huge pages, where it gives them on request): the first
// touch of fresh memory then takes a fault every 2 MiB instead of every
// 4 KiB, which costs far more than the writing itself on a virtual
// machine.  Smaller blocks come from the ordinary heap.
inline constexpr std::size_t kHugeBlockBytes = std::size_t{8} << 20;
// block_alloc: bytes of uninitialised memory (huge-page advised from
// kHugeBlockBytes on); throws std::bad_alloc when none can be had.
void* block_alloc(std::size_t bytes);
// block_free: releases what block_alloc(bytes) gave (nullptr does nothing).
void block_free(void* p, std::size_t bytes) noexcept;
// block_discard: the contents of what block_alloc(bytes) gave at p are
// dead for a while: its whole pages go back to the system, which maps
// fresh zero pages at their next touch, so that they are resident again
// only as they are written.  The block keeps its address and size; every
// value in it is lost (0 on the pages given back).  Where the system has
// no such call nothing happens.
void block_discard(void* p, std::size_t bytes) noexcept;

// The allocator of the arrays' storage: block_alloc and block_free.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(block_alloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { block_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};
template <class T>
using Store = std::vector<T, BlockAllocator<T>>;

// i lies in lo..lo+n-1 (n >= 0).  In unsigned arithmetic an index below lo
// wraps past every extent, so one compare does for both ends.
inline bool in_range(std::int64_t i, std::int64_t lo, std::int64_t n) {
  return static_cast<std::uint64_t>(i) - static_cast<std::uint64_t>(lo) < static_cast<std::uint64_t>(n);
}
}  // namespace detail

// One-dimensional array with index range lo..hi (empty when hi < lo).
template <class T>
class Arr1 {
  static_assert(!std::is_same_v<T, bool>, "use int or char for flags");

 public:
  Arr1() = default;
  Arr1(const char* name, std::int64_t lo, std::int64_t hi, T init = T{}) { alloc(name, lo, hi, init); }

  // alloc: (re)allocates with bounds lo..hi, every element set to init.
  // Fails through zlm_noalloc when memory cannot be had.
  void alloc(const char* name, std::int64_t lo, std::int64_t hi, T init = T{}) {
    name_ = name;
    lo_ = lo;
    hi_ = hi < lo - 1 ? lo - 1 : hi;
    try {
      v_.assign(static_cast<std::size_t>(hi_ - lo_ + 1), init);
    } catch (const std::bad_alloc&) {
      detail::array_alloc_failed(name, {hi - lo + 1});
    } catch (const std::length_error&) {
      detail::array_alloc_failed(name, {hi - lo + 1});
    }
    allocated_ = true;
  }
  void alloc(const char* name, std::int64_t n) { alloc(name, 1, n); }

  // grow: raises the upper bound to hi keeping every present value; new
  // elements get init.  Used by lists that grow as data arrive.
  void grow(std::int64_t hi, T init = T{}) {
    if (hi <= hi_) return;
    try {
      v_.resize(static_cast<std::size_t>(hi - lo_ + 1), init);
    } catch (const std::bad_alloc&) {
      detail::array_alloc_failed(name_, {hi - lo_ + 1});
    }
    hi_ = hi;
  }

  void dealloc() {
    detail::Store<T>().swap(v_);
    hi_ = lo_ - 1;
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  std::int64_t lo() const { return lo_; }
  std::int64_t hi() const { return hi_; }
  std::int64_t size() const { return hi_ - lo_ + 1; }
  const char* name() const { return name_; }

  T& operator()(std::int64_t i) {
    check(i);
    return v_[static_cast<std::size_t>(i - lo_)];
  }
  const T& operator()(std::int64_t i) const {
    check(i);
    return v_[static_cast<std::size_t>(i - lo_)];
  }

  // Address of element i, for routines that take a plain vector.
  T* ptr(std::int64_t i) {
    check(i);
    return v_.data() + (i - lo_);
  }
  const T* ptr(std::int64_t i) const {
    check(i);
    return v_.data() + (i - lo_);
  }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }

  void fill(const T& x) { std::fill(v_.begin(), v_.end(), x); }
  detail::Store<T>& raw() { return v_; }
  const detail::Store<T>& raw() const { return v_; }

 private:
  void check(std::int64_t i) const {
    if (!detail::in_range(i, lo_, hi_ - lo_ + 1)) [[unlikely]]
      detail::array_out_of_bounds(name_, i, lo_, hi_);
  }

  detail::Store<T> v_;
  std::int64_t lo_ = 1, hi_ = 0;
  const char* name_ = "";
  bool allocated_ = false;
};

// Two-dimensional array, column-major, rows lo1..hi1 and columns lo2..hi2.
template <class T>
class Arr2 {
  static_assert(!std::is_same_v<T, bool>, "use int or char for flags");

 public:
  Arr2() = default;
  Arr2(const char* name, std::int64_t lo1, std::int64_t hi1, std::int64_t lo2, std::int64_t hi2,
       T init = T{}) {
    alloc(name, lo1, hi1, lo2, hi2, init);
  }

  void alloc(const char* name, std::int64_t lo1, std::int64_t hi1, std::int64_t lo2, std::int64_t hi2,
             T init = T{}) {
    name_ = name;
    lo1_ = lo1;
    lo2_ = lo2;
    n1_ = hi1 < lo1 ? 0 : hi1 - lo1 + 1;
    n2_ = hi2 < lo2 ? 0 : hi2 - lo2 + 1;
    try {
      v_.assign(static_cast<std::size_t>(n1_ * n2_), init);
    } catch (const std::bad_alloc&) {
      detail::array_alloc_failed(name, {n1_, n2_});
    } catch (const std::length_error&) {
      detail::array_alloc_failed(name, {n1_, n2_});
    }
    allocated_ = true;
  }
  void alloc(const char* name, std::int64_t n1, std::int64_t n2) { alloc(name, 1, n1, 1, n2); }

  // try_alloc: alloc for a caller that reports a failure itself: false,
  // and the array as it was, when the memory cannot be had.
  bool try_alloc(const char* name, std::int64_t lo1, std::int64_t hi1, std::int64_t lo2, std::int64_t hi2,
                 T init = T{}) {
    const std::int64_t n1 = hi1 < lo1 ? 0 : hi1 - lo1 + 1, n2 = hi2 < lo2 ? 0 : hi2 - lo2 + 1;
    if (n1 > 0 && n2 > static_cast<std::int64_t>(SIZE_MAX / sizeof(T)) / n1) return false;
    detail::Store<T> v;
    try {
      v.assign(static_cast<std::size_t>(n1 * n2), init);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    v_.swap(v);
    name_ = name;
    lo1_ = lo1;
    lo2_ = lo2;
    n1_ = n1;
    n2_ = n2;
    allocated_ = true;
    return true;
  }

  void dealloc() {
    detail::Store<T>().swap(v_);
    n1_ = n2_ = 0;
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  std::int64_t lo1() const { return lo1_; }
  std::int64_t hi1() const { return lo1_ + n1_ - 1; }
  std::int64_t lo2() const { return lo2_; }
  std::int64_t hi2() const { return lo2_ + n2_ - 1; }
  std::int64_t size() const { return n1_ * n2_; }
  const char* name() const { return name_; }

  T& operator()(std::int64_t i, std::int64_t j) { return v_[index(i, j)]; }
  const T& operator()(std::int64_t i, std::int64_t j) const { return v_[index(i, j)]; }

  // Address of element (i, j); column j is contiguous from there.
  T* ptr(std::int64_t i, std::int64_t j) { return v_.data() + index(i, j); }
  const T* ptr(std::int64_t i, std::int64_t j) const { return v_.data() + index(i, j); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }

  void fill(const T& x) { std::fill(v_.begin(), v_.end(), x); }

 private:
  std::size_t index(std::int64_t i, std::int64_t j) const {
    if (!detail::in_range(i, lo1_, n1_)) [[unlikely]]
      detail::array_out_of_bounds(name_, i, lo1_, lo1_ + n1_ - 1);
    if (!detail::in_range(j, lo2_, n2_)) [[unlikely]]
      detail::array_out_of_bounds(name_, j, lo2_, lo2_ + n2_ - 1);
    return static_cast<std::size_t>((i - lo1_) + (j - lo2_) * n1_);
  }

  detail::Store<T> v_;
  std::int64_t lo1_ = 1, lo2_ = 1, n1_ = 0, n2_ = 0;
  const char* name_ = "";
  bool allocated_ = false;
};

// Arrays of three or four dimensions, column-major (the first index runs
// fastest), each dimension with its own lower bound.  They hold the
// per-parameter and per-combination stacks of small matrices (derivative
// matrices, residual inverses).  Same allocation and bounds rules as Arr2.
template <class T, int K>
class ArrK {
  static_assert(!std::is_same_v<T, bool>, "use int or char for flags");
  static_assert(K >= 3, "Arr1 and Arr2 cover one and two dimensions");

 public:
  ArrK() = default;

  // alloc: bounds as pairs lo, hi per dimension, every element set to init.
  void alloc(const char* name, std::initializer_list<std::int64_t> bounds, T init = T{}) {
    name_ = name;
    std::int64_t total = 1;
    auto it = bounds.begin();
    for (int d = 0; d < K; ++d) {
      lo_[d] = *it++;
      const std::int64_t hi = *it++;
      n_[d] = hi < lo_[d] ? 0 : hi - lo_[d] + 1;
      total *= n_[d];
    }
    try {
      v_.assign(static_cast<std::size_t>(total), init);
    } catch (const std::bad_alloc&) {
      fail();
    } catch (const std::length_error&) {
      fail();
    }
    allocated_ = true;
  }

  void dealloc() {
    detail::Store<T>().swap(v_);
    for (int d = 0; d < K; ++d) n_[d] = 0;
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  std::int64_t lo(int d) const { return lo_[d - 1]; }
  std::int64_t hi(int d) const { return lo_[d - 1] + n_[d - 1] - 1; }
  std::int64_t size() const { return static_cast<std::int64_t>(v_.size()); }
  const char* name() const { return name_; }

  template <class... I>
  T& operator()(I... i) {
    static_assert(sizeof...(I) == K);
    return v_[index({static_cast<std::int64_t>(i)...})];
  }
  template <class... I>
  const T& operator()(I... i) const {
    static_assert(sizeof...(I) == K);
    return v_[index({static_cast<std::int64_t>(i)...})];
  }
  // Address of an element; the leading dimension runs on contiguously, so
  // ptr(1, 1, k) is a full matrix with leading dimension hi(1) - lo(1) + 1.
  template <class... I>
  T* ptr(I... i) {
    static_assert(sizeof...(I) == K);
    return v_.data() + index({static_cast<std::int64_t>(i)...});
  }
  template <class... I>
  const T* ptr(I... i) const {
    static_assert(sizeof...(I) == K);
    return v_.data() + index({static_cast<std::int64_t>(i)...});
  }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }

  void fill(const T& x) { std::fill(v_.begin(), v_.end(), x); }

 private:
  std::size_t index(std::initializer_list<std::int64_t> ix) const {
    std::int64_t pos = 0, stride = 1;
    int d = 0;
    for (std::int64_t i : ix) {
      if (!detail::in_range(i, lo_[d], n_[d])) [[unlikely]]
        detail::array_out_of_bounds(name_, i, lo_[d], lo_[d] + n_[d] - 1);
      pos += (i - lo_[d]) * stride;
      stride *= n_[d];
      ++d;
    }
    return static_cast<std::size_t>(pos);
  }
  [[noreturn]] void fail() const {
    if constexpr (K == 3)
      detail::array_alloc_failed(name_, {n_[0], n_[1], n_[2]});
    else
      detail::array_alloc_failed(name_, {n_[0], n_[1], n_[2], n_[3]});
  }

  detail::Store<T> v_;
  std::int64_t lo_[K] = {}, n_[K] = {};
  const char* name_ = "";
  bool allocated_ = false;
};

// WorkBlock: a kernel's work block of n plain numbers, its values
// undefined after grow: nobody reads a place of it before writing it, so
// it is never cleared.  Large blocks take huge pages as the arrays do.
// Moves hand the memory over; a copy has the same size and values.
template <class T>
class WorkBlock {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                "work blocks hold plain numbers");

 public:
  WorkBlock() = default;
  WorkBlock(const WorkBlock& o) {
    grow(o.n_);
    std::copy(o.p_, o.p_ + o.n_, p_);
  }
  WorkBlock(WorkBlock&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  WorkBlock& operator=(WorkBlock o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~WorkBlock() { detail::block_free(p_, n_ * sizeof(T)); }

  // grow: at least n elements (never shrunk); the old values are dropped,
  // not copied.  Throws std::bad_alloc when the memory cannot be had.
  void grow(std::size_t n) {
    if (n <= n_) return;
    detail::block_free(std::exchange(p_, nullptr), std::exchange(n_, 0) * sizeof(T));
    p_ = static_cast<T*>(detail::block_alloc(n * sizeof(T)));
    n_ = n;
  }

  // discard: the values are dead until next written: the block's pages
  // go back to the system (block_discard) and it keeps its address and
  // size, so that a block kept between two uses is not resident while
  // other storage needs the room.
  void discard() noexcept { detail::block_discard(p_, n_ * sizeof(T)); }

  std::size_t size() const { return n_; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

template <class T>
using Arr3 = ArrK<T, 3>;
template <class T>
using Arr4 = ArrK<T, 4>;

// ---- optional index arrays: an array not allocated reads as all zero --------

// Element (i, j) of a, 0 when a is not allocated or (i, j) lies outside it.
inline int value_or_zero(const Arr2<int>& a, int i, int j) {
  return a.allocated() && i >= a.lo1() && i <= a.hi1() && j >= a.lo2() && j <= a.hi2() ? a(i, j) : 0;
}
// Element i (or (i, j)) of a is non-zero; false when a is not allocated or
// the index lies outside it.
inline bool flag_set(const Arr1<int>& a, int i) { return a.allocated() && i >= a.lo() && i <= a.hi() && a(i) != 0; }
inline bool flag_set(const Arr2<int>& a, int i, int j) { return value_or_zero(a, i, j) != 0; }

}  // namespace zl
