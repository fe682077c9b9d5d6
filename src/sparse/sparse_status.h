// Result codes of the sparse kernels (orderings, symbolic factorisation,
// operation count) and the 1-based view through which they index the
// caller's arrays.
//
// Kernels never stop the run and never write messages: they return one of
// these codes and hand the caller what it needs to report (see the line
// formatters next to each kernel).
#pragma once

#include <cstdint>

#ifdef ZL_CHECK_BOUNDS
#include <stdexcept>
#include <string>
#endif

namespace zl {

enum class SparseStatus : int {
  Ok = 0,
  TooFewSubscripts = 1,  // the subscript array is shorter than the factor needs
  NoMemory = 2,            // a work array could not be allocated
  UnknownVariant = 3,      // an option selects no known variant of the routine
  BadInput = 4,            // sizes that contradict each other, or out of range
  OrderingFailed = 5,      // the nested-dissection library reported an error
};

// Plain text of a status, for the caller's messages.
inline const char* sparse_status_text(SparseStatus s) {
  switch (s) {
    case SparseStatus::Ok: return "ok";
    case SparseStatus::TooFewSubscripts: return "too many subscripts";
    case SparseStatus::NoMemory: return "not enough memory";
    case SparseStatus::UnknownVariant: return "unknown variant";
    case SparseStatus::BadInput: return "inconsistent input";
    case SparseStatus::OrderingFailed: return "ordering failed";
  }
  return "?";
}

namespace detail {

// One1: the caller's array p (p[0] is element 1) indexed from 1 with 64-bit
// positions; length n is checked in test builds only.
template <class T>
class One1 {
 public:
  One1(T* p, std::int64_t n) : p_(p), n_(n) {}
  T& operator()(std::int64_t i) const {
#ifdef ZL_CHECK_BOUNDS
    if (i < 1 || i > n_)
      throw std::out_of_range("sparse kernel index " + std::to_string(i) + " outside 1.." + std::to_string(n_));
#endif
    return p_[i - 1];
  }

 private:
  T* p_;
  std::int64_t n_;
};

}  // namespace detail

}  // namespace zl
