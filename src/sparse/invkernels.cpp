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
    perm[r] = static_cast<std::int32_t>(mperm[r - 1] + 1);
    invp[perm[r]] = static_cast<std::int32_t>(r);
  }
}

FactorPattern inv_symbolic(std::int64_t n, const std::vector<std::int64_t>& xadj,
                           const std::vector<std::int32_t>& adjncy, const std::vector<std::int32_t>& perm,
                           const std::vector<std::int32_t>& invp) {
  // set up: a column's rows are its own lower neighbours and the rows of
  // its children in the elimination tree, less itself
  FactorPattern f;
  f.n = n;
  f.xlnz.assign(static_cast<std::size_t>(n) + 2, 1);
  f.xnzsub.assign(static_cast<std::size_t>(n) + 1, 1);
  f.nzsub.assign(1, 0);
  std::vector<std::int32_t> mark(static_cast<std::size_t>(n) + 1, 0), head(static_cast<std::size_t>(n) + 1, 0),
      next(static_cast<std::size_t>(n) + 1, 0);
  // compute
  for (std::int64_t j = 1; j <= n; ++j) {
    std::int64_t b = static_cast<std::int64_t>(f.nzsub.size());
    auto add = [&](std::int32_t r) {
      if (r > j && mark[r] != j) {
        mark[r] = static_cast<std::int32_t>(j);
        f.nzsub.push_back(r);
      }
    };
    std::int32_t node = perm[j];
    for (std::int64_t p = xadj[node]; p < xadj[node + 1]; ++p) add(invp[adjncy[p]]);
    for (std::int32_t c = head[j]; c != 0; c = next[c])
      for (std::int64_t p = f.xnzsub[c]; p < f.xnzsub[c] + (f.xlnz[c + 1] - f.xlnz[c]); ++p) add(f.nzsub[p]);
    std::sort(f.nzsub.begin() + b, f.nzsub.end());
    f.xnzsub[j] = b;
    f.xlnz[j + 1] = f.xlnz[j] + (static_cast<std::int64_t>(f.nzsub.size()) - b);
    if (static_cast<std::int64_t>(f.nzsub.size()) > b) {
      std::int32_t parent = f.nzsub[b];
      next[j] = head[parent];
      head[parent] = static_cast<std::int32_t>(j);
    }
  }
  return f;
}

double inv_opscount(const FactorPattern& f) {
  double ops = 0.0;
  for (std::int64_t j = 1; j <= f.n; ++j) {
    double c = static_cast<double>(f.xlnz[j + 1] - f.xlnz[j]);
    ops += c + c * (c + 1.0) / 2.0;
  }
  return ops;
}

std::int64_t inv_factor(const FactorPattern& f, std::vector<double>& x, std::vector<double>& dia, double zero) {
  // set up: link[r] chains the factorised columns whose next unused
  // element lies in row r; first[k] is that element's position
  std::int64_t n = f.n;
  std::vector<double> srow(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<std::int64_t> link(static_cast<std::size_t>(n) + 1, 0), first(static_cast<std::size_t>(n) + 1, 0);
  auto row_of = [&](std::int64_t k, std::int64_t p) { return f.nzsub[f.xnzsub[k] + (p - f.xlnz[k])]; };
  // compute
  for (std::int64_t j = 1; j <= n; ++j) {
    double d = dia[j];
    for (std::int64_t k = link[j]; k != 0;) {
      std::int64_t knext = link[k];
      std::int64_t p = first[k];
      double ljk = x[p];
      d -= ljk * ljk;
      for (std::int64_t q = p + 1; q < f.xlnz[k + 1]; ++q) srow[row_of(k, q)] += x[q] * ljk;
      first[k] = p + 1;
      if (p + 1 < f.xlnz[k + 1]) {
        std::int64_t r = row_of(k, p + 1);
        link[k] = link[r];
        link[r] = k;
      }
      k = knext;
    }
    if (!(d > zero)) return j;
    double ljj = std::sqrt(d);
    dia[j] = ljj;
    for (std::int64_t p = f.xlnz[j]; p < f.xlnz[j + 1]; ++p) {
      std::int32_t r = row_of(j, p);
      x[p] = (x[p] - srow[r]) / ljj;
      srow[r] = 0.0;
    }
    if (f.xlnz[j] < f.xlnz[j + 1]) {
      first[j] = f.xlnz[j];
      std::int64_t r = row_of(j, f.xlnz[j]);
      link[j] = link[r];
      link[r] = j;
    }
  }
  return 0;
}

}  // namespace zl::inverse_only_detail
