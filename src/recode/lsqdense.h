// The dense tail of the least-squares check: once the rows left to
// eliminate are dense, the symmetric elimination goes on in a packed upper
// triangle instead of the row chains, where every pivot would otherwise be
// merged element by element into thousands of chains.
//
// The arithmetic is that of the chains, element by element and in the
// same order: element (a, b) of a later row gains (f x(k, a)) x(k, b),
// f = -1/p, for each pivot k in ascending order, each product rounded
// before it is added.  The pivots therefore come out bitwise equal to the
// sparse elimination's (only the sign of a zero element may differ, which
// no pivot and no comparison sees).
#pragma once

#include <cstdint>
#include <vector>

namespace zl {

class LsqDenseTail {
 public:
  // The largest block held: m(m+1)/2 doubles, 1 GiB; a larger tail stays
  // in the chains.
  static constexpr std::int64_t max_elements = std::int64_t{1} << 27;
  static bool fits(std::int64_t m) { return m >= 1 && m * (m + 1) / 2 <= max_elements; }

  // open: an empty block of m rows (0..m-1), all elements zero; with
  // track, the pattern of the chains is followed too, so that fill() can
  // tell the elements the chains would have gained.  False (and nothing
  // held) when the memory cannot be had or m does not fit.
  bool open(std::int64_t m, bool track);

  // set: element (i, j), i <= j, before the first pivot; present marks it
  // as an element of the chains (the diagonal is never one).
  void set(std::int64_t i, std::int64_t j, double v) {
    row(i)[j] = v;
    if (track_ && j > i) bits_[static_cast<std::size_t>(i * words_ + (j >> 6))] |= std::uint64_t{1} << (j & 63);
  }

  // pivot: the diagonal of row k once every earlier pivot has reached it;
  // rows must be taken in ascending order, each closed with done().
  double pivot(std::int64_t k) const { return row(k)[k]; }
  // eliminate: row k with pivot p (row k itself is not changed).
  void eliminate(std::int64_t k, double p);
  // done: row k is finished (eliminated, skipped or dependent).
  void done(std::int64_t k);

  // fill: elements the chains would have gained since open (with track).
  std::int64_t fill() const { return fill_; }

 private:
  double* row(std::int64_t i) { return a_.data() + (i * m_ - i * (i - 1) / 2) - i; }
  const double* row(std::int64_t i) const { return a_.data() + (i * m_ - i * (i - 1) / 2) - i; }
  void update_trailing();
  // reaching: the panel's pivots whose multiplier for row a is not zero.
  std::int64_t reaching(std::int64_t a, std::int64_t* sel) const;
  // update_row: row a, columns c0..c1-1, takes the pivots sel[t..n-1].
  void update_row(std::int64_t a, std::int64_t c0, std::int64_t c1, const std::int64_t* sel, std::int64_t n,
                  std::int64_t t);
  // update_rows: rows a and a + 1, both reached by the pivots sel[0..n-1].
  void update_rows(std::int64_t a, std::int64_t c0, std::int64_t c1, const std::int64_t* sel, std::int64_t n);
  void update_pattern(std::int64_t k);

  static constexpr std::int64_t panel_ = 64;  // pivots held back per trailing update
  static constexpr std::int64_t chunk_ = 256;  // columns per cache tile of that update
  std::int64_t m_ = 0;
  std::vector<double> a_;        // packed rows: row i holds columns i..m-1
  std::vector<double> g_;        // f x(k, .) of the panel's pivots, panel_ rows of m
  std::vector<std::int64_t> piv_;  // the panel's pivots, ascending
  std::int64_t end_ = 0;         // first row after the current panel
  bool track_ = false;
  std::int64_t words_ = 0;
  std::vector<std::uint64_t> bits_;  // pattern of the chains, words_ per row
  std::int64_t fill_ = 0;
};

}  // namespace zl
