/*
 * Prepares a sparse symmetric matrix for factorisation: inv_order finds a fill-reducing order
 * through METIS, inv_symbolic uses it to build the column pattern of the factor, and inv_opscount
 * counts the work from that pattern. Nodes, positions and pointers count from 1, with element 0 of
 * the vectors unused, except in the arrays handed to METIS.
 */
#include "sparse/invkernels.h"

#include <metis.h>

#include <algorithm>
#include <cmath>

#include "base/zlmroutines.h"

namespace zl::inverse_only_detail {

void inv_order(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
               std::vector<std::int32_t>& perm, std::vector<std::int32_t>& invp) {
  // set up: the nested-dissection routine counts from 0 (and does minimum
  // degree itself on small pieces)
  perm.assign(static_cast<std::size_t>(n) + 1, 0);
  invp.assign(static_cast<std::size_t>(n) + 1, 0);
  if (n == 0) return;
  // ad keeps at least one element, so a graph without edges still gives METIS a valid pointer.
  std::vector<idx_t> xa(static_cast<std::size_t>(n) + 1), ad(adjncy.size() > 1 ? adjncy.size() - 1 : 1);
  for (std::int64_t i = 1; i <= n + 1; ++i) xa[i - 1] = static_cast<idx_t>(xadj[i] - 1);
  for (std::size_t p = 1; p < adjncy.size(); ++p) ad[p - 1] = static_cast<idx_t>(adjncy[p] - 1);
  std::vector<idx_t> mperm(static_cast<std::size_t>(n)), miperm(static_cast<std::size_t>(n));
  idx_t nv = static_cast<idx_t>(n);
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  // compute
  if (METIS_NodeND(&nv, xa.data(), ad.data(), nullptr, options, mperm.data(), miperm.data()) != METIS_OK)
    zlm_stop("metis order");
  for (std::int64_t r = 1; r <= n; ++r) {
    // mperm gives the old node at each new position: mperm[0] = 2 makes perm[1] = 3 and invp[3] =
    // 1.
    perm[r] = static_cast<std::int32_t>(mperm[r - 1] + 1);
    invp[perm[r]] = static_cast<std::int32_t>(r);
  }
}

bool inv_symbolic(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
                  const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp, FactorPattern& f) {
  // set up: a column's rows are its own lower neighbours and the rows of
  // its children in the elimination tree, less itself
  constexpr std::int64_t kMaxPos = 2147483647;
  std::vector<std::int64_t> xl(static_cast<std::size_t>(n) + 2, 1);
  std::vector<std::int32_t> sub(1, 0);
  std::vector<std::int32_t> mark(static_cast<std::size_t>(n) + 1, 0), head(static_cast<std::size_t>(n) + 1, 0),
      next(static_cast<std::size_t>(n) + 1, 0);
  // compute
  for (std::int64_t j = 1; j <= n; ++j) {
    std::int64_t b = static_cast<std::int64_t>(sub.size());
    auto add = [&](std::int32_t r) {
      // mark[r] == j means that r is already in column j; stamping with the column number saves
      // clearing mark between columns.
      if (r > j && mark[r] != j) {
        mark[r] = static_cast<std::int32_t>(j);
        sub.push_back(r);
      }
    };
    std::int32_t node = perm[j];
    for (std::int64_t p = xadj[node]; p < xadj[node + 1]; ++p) add(invp[adjncy[p]]);
    // Children precede j, so their columns are complete. add takes its row by value, so sub may
    // reallocate during the loop.
    for (std::int32_t c = head[j]; c != 0; c = next[c])
      for (std::int64_t p = xl[c]; p < xl[c + 1]; ++p) add(sub[p]);
    std::sort(sub.begin() + b, sub.end());
    xl[j + 1] = static_cast<std::int64_t>(sub.size());
    // The pointers are stored as 32-bit integers below; the test precedes any write to f, so a
    // false return leaves f unchanged.
    if (xl[j + 1] > kMaxPos) return false;
    if (xl[j + 1] > b) {
      // After the sort the first row is the smallest: column 1 with rows 3 and 5 is chained to 3
      // and later passes 5 on to it.
      std::int32_t parent = sub[b];
      next[j] = head[parent];
      head[parent] = static_cast<std::int32_t>(j);
    }
  }
  // write: one subscript per element, so both pointers agree
  f.n = n;
  f.xlnz.alloc("IXVEC1", 1, n + 1);
  f.xnzsub.alloc("IXVEC2", 1, n + 1);
  for (std::int64_t j = 1; j <= n + 1; ++j) f.xlnz(j) = f.xnzsub(j) = static_cast<std::int32_t>(xl[j]);
  f.nzsub.alloc("IXSUB", 1, static_cast<std::int64_t>(sub.size()) - 1);
  std::copy(sub.begin() + 1, sub.end(), f.nzsub.data());
  return true;
}

double inv_opscount(const FactorPattern& f) {
  double ops = 0.0;
  for (std::int64_t j = 1; j <= f.n; ++j) {
    double c = static_cast<double>(f.xlnz(j + 1) - f.xlnz(j));
    // c divisions by the pivot plus the updates of a lower triangle of order c: columns with 2, 1
    // and 0 rows give 5 + 2 + 0 = 7.
    ops += c + c * (c + 1.0) / 2.0;
  }
  return ops;
}

}  // namespace zl::inverse_only_detail
