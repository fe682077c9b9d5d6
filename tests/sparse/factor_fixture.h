// Factor storage for the tests of the numeric kernels, with a symbolic
// factorisation by plain elimination of a dense pattern.
#pragma once

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "test_matrices.h"
#include "sparse/factor.h"
#include "sparse/genmmd.h"
#include "sparse/symbfact.h"

namespace zl::testing_factor {

using testing_spd::Dense;

// Owns the arrays a Factor refers to.
struct TestFactor {
  std::int64_t n = 0;
  Arr1<std::int64_t> xlnz, xnzsub;
  Arr1<std::int32_t> nzsub;
  Arr1<double> xspars, dia;
  NodePartition part;
  Arr2<double> ttt2;
  Factor view() { return Factor{n, xlnz, xnzsub, nzsub, xspars, dia, part, ttt2}; }

  // Position (1-based) of element (i,j), i > j, in xspars; 0 when the
  // pattern has no place for it.
  std::int64_t place(std::int64_t i, std::int64_t j) const {
    for (std::int64_t t = 0; t < xlnz(j + 1) - xlnz(j); ++t)
      if (nzsub(xnzsub(j) + t) == i) return xlnz(j) + t;
    return 0;
  }
  // Value at (i,j), i >= j (1-based), NaN outside the pattern.
  double at(std::int64_t i, std::int64_t j) const {
    if (i == j) return dia(i);
    std::int64_t p = place(i, j);
    return p > 0 ? xspars(p) : std::numeric_limits<double>::quiet_NaN();
  }
};

// set_pattern: the factor pattern of the matrix a (taken in its own
// order) by eliminating its non-zero pattern: column j holds the rows of
// its non-zeros below the diagonal and every row that elimination of the
// earlier columns brings in.  Subscripts are stored in the compressed
// form: a column whose rows are those of the previous column without its
// first row points into the previous column's list.
inline void set_pattern(TestFactor& f, const Dense& a) {
  const std::int64_t n = a.n;
  std::vector<std::vector<char>> nz(static_cast<std::size_t>(n), std::vector<char>(static_cast<std::size_t>(n), 0));
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = j + 1; i < n; ++i) nz[j][i] = a(i, j) != 0.0;
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = j + 1; i < n; ++i)
      if (nz[j][i])
        for (std::int64_t k = i + 1; k < n; ++k)
          if (nz[j][k]) nz[i][k] = 1;

  f.n = n;
  f.xlnz.alloc("xlnz", 1, n + 1, 0);
  f.xnzsub.alloc("xnzsub", 1, n + 1, 0);
  std::vector<std::int32_t> subs;
  std::vector<std::int32_t> prev;
  std::int64_t prev_start = 0;
  f.xlnz(1) = 1;
  for (std::int64_t j = 0; j < n; ++j) {
    std::vector<std::int32_t> rows;
    for (std::int64_t i = j + 1; i < n; ++i)
      if (nz[j][i]) rows.push_back(static_cast<std::int32_t>(i + 1));
    f.xlnz(j + 2) = f.xlnz(j + 1) + static_cast<std::int64_t>(rows.size());
    if (!rows.empty() && prev.size() == rows.size() + 1 && std::equal(rows.begin(), rows.end(), prev.begin() + 1)) {
      f.xnzsub(j + 1) = prev_start + 1;
      prev_start += 1;
    } else {
      prev_start = static_cast<std::int64_t>(subs.size()) + 1;
      f.xnzsub(j + 1) = prev_start;
      subs.insert(subs.end(), rows.begin(), rows.end());
    }
    prev = rows;
  }
  f.xnzsub(n + 1) = static_cast<std::int64_t>(subs.size());
  f.nzsub.alloc("nzsub", 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(subs.size())), 0);
  for (std::size_t k = 0; k < subs.size(); ++k) f.nzsub(static_cast<std::int64_t>(k) + 1) = subs[k];
  f.xspars.alloc("xspars", 1, std::max<std::int64_t>(1, f.xlnz(n + 1) - 1), 0.0);
  f.dia.alloc("dia", 1, n, 0.0);
}

// load_values: the lower triangle of a into the storage (0 at fill).
inline void load_values(TestFactor& f, const Dense& a) {
  f.xspars.fill(0.0);
  for (std::int64_t j = 1; j <= f.n; ++j) {
    f.dia(j) = a(j - 1, j - 1);
    for (std::int64_t i = j + 1; i <= f.n; ++i) {
      if (a(i - 1, j - 1) == 0.0) continue;
      std::int64_t p = f.place(i, j);
      if (p == 0) throw std::logic_error("element without a place in the pattern");
      f.xspars(p) = a(i - 1, j - 1);
    }
  }
}

inline TestFactor make_factor(const Dense& a) {
  TestFactor f;
  set_pattern(f, a);
  load_values(f, a);
  return f;
}

// The augmented matrix [C r; r' 20] of the worked example, C = [4 1 0 1;
// 1 5 2 0; 0 2 6 1; 1 0 1 7], r = (1, 2, 3, 4).
inline Dense example5() {
  const double c[4][4] = {{4, 1, 0, 1}, {1, 5, 2, 0}, {0, 2, 6, 1}, {1, 0, 1, 7}};
  const double r[4] = {1, 2, 3, 4};
  Dense m(5);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m(i, j) = c[i][j];
    m(4, i) = m(i, 4) = r[i];
  }
  m(4, 4) = 20;
  return m;
}

// A random augmented matrix of 40 equations and the right-hand-side row,
// the equations in a random order (the right-hand-side row stays last).
inline Dense random_ordered(unsigned seed) {
  const std::int64_t n = 41;
  Dense a = testing_spd::random_sparse_spd(n, 0.08, 0.7, seed);
  std::vector<std::int64_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::mt19937 gen(seed + 1);
  std::shuffle(perm.begin(), perm.end() - 1, gen);
  return testing_spd::permuted(a, perm);
}

// ordered_factor: the program's way to the storage of an augmented matrix
// a (its last row the right-hand side): the equations ordered by multiple
// minimum degree (ggenmmd), the right-hand-side row appended last, the
// pattern by ssmbfct with its compressed subscripts.  *ordered receives a
// in that order, whose values are loaded.
inline TestFactor ordered_factor(const Dense& a, Dense* ordered) {
  const std::int32_t n = static_cast<std::int32_t>(a.n), neq = n - 1;
  auto graph = [&](std::int32_t nodes, std::vector<std::int64_t>& xadj, std::vector<std::int32_t>& adj) {
    xadj.assign(static_cast<std::size_t>(nodes) + 1, 1);
    adj.clear();
    for (std::int32_t v = 0; v < nodes; ++v) {
      for (std::int32_t w = 0; w < nodes; ++w)
        if (w != v && a(w, v) != 0.0) adj.push_back(w + 1);
      xadj[static_cast<std::size_t>(v) + 1] = static_cast<std::int64_t>(adj.size()) + 1;
    }
  };
  std::vector<std::int64_t> xadj;
  std::vector<std::int32_t> adj;
  graph(neq, xadj, adj);
  std::vector<std::int32_t> kvcol(adj.size() + static_cast<std::size_t>(neq) + 1, 0);
  std::copy(adj.begin(), adj.end(), kvcol.begin());
  std::vector<std::int32_t> invp(static_cast<std::size_t>(n)), perm(static_cast<std::size_t>(n));
  std::int64_t nofsub = 0;
  if (ggenmmd(neq, xadj.data(), kvcol.data(), invp.data(), perm.data(), 0, 2147483647, nofsub,
              static_cast<std::int64_t>(kvcol.size())) != SparseStatus::Ok)
    throw std::logic_error("ggenmmd failed");
  perm[static_cast<std::size_t>(neq)] = invp[static_cast<std::size_t>(neq)] = n;
  graph(n, xadj, adj);
  adj.push_back(0);

  TestFactor f;
  f.n = n;
  f.xlnz.alloc("xlnz", 1, n + 1, 0);
  f.xnzsub.alloc("xnzsub", 1, n + 1, 0);
  std::int64_t maxsub = static_cast<std::int64_t>(n) * n, maxlnz = 0, nzend = 0;
  f.nzsub.alloc("nzsub", 1, maxsub, 0);
  if (ssmbfct(n, xadj.data(), adj.data(), perm.data(), invp.data(), f.xlnz.data(), maxlnz, f.xnzsub.data(),
              f.nzsub.data(), maxsub, nzend) != SparseStatus::Ok)
    throw std::logic_error("ssmbfct failed");
  f.xspars.alloc("xspars", 1, std::max<std::int64_t>(1, maxlnz), 0.0);
  f.dia.alloc("dia", 1, n, 0.0);
  std::vector<std::int64_t> p0(static_cast<std::size_t>(n));
  for (std::int32_t k = 0; k < n; ++k) p0[static_cast<std::size_t>(k)] = perm[static_cast<std::size_t>(k)] - 1;
  *ordered = testing_spd::permuted(a, p0);
  load_values(f, *ordered);
  return f;
}

}  // namespace zl::testing_factor
