#include "sparse/symbfact.h"

#include <algorithm>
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
    const std::int64_t grown = std::min(maxlen, std::max(nzend, len + len / 2 + 1));
    nzsub.dealloc();
    nzsub.alloc("IXSUB", 1, grown, 0);
  }
}

SparseStatus ssmbfct(std::int32_t neqns, const std::int64_t* xadj_, const std::int32_t* adjncy_,
                     const std::int32_t* perm_, const std::int32_t* invp_, std::int64_t* xlnz_,
                     std::int64_t& maxlnz, std::int64_t* xnzsub_, std::int32_t* nzsub_, std::int64_t& maxsub,
                     std::int64_t& nzend) {
  // check inputs
  if (neqns < 0) return SparseStatus::BadInput;
  const std::int32_t n = neqns;

  // set up: merge links (columns whose first subscript is this row),
  // markers (the column whose stored list holds a row) and reach links
  // (the column's structure as an ascending list ending in n+1)
  std::vector<std::int32_t> mrglnk_v, marker_v, rchlnk_v;
  try {
    mrglnk_v.assign(n, 0);
    marker_v.assign(n, 0);
    rchlnk_v.assign(static_cast<std::size_t>(n) + 1, 0);
  } catch (const std::bad_alloc&) {
    return SparseStatus::NoMemory;
  }
  One1 mrglnk(mrglnk_v.data(), n), marker(marker_v.data(), n), rchlnk(rchlnk_v.data(), n + 1);
  One1 xadj(xadj_, n + 1);
  One1 adjncy(adjncy_, n == 0 ? 0 : xadj(n + 1) - 1);
  One1 perm(perm_, n), invp(invp_, n);
  One1 xlnz(xlnz_, n + 1), xnzsub(xnzsub_, n + 1);
  One1 nzsub(nzsub_, maxsub);
  const std::int64_t maxsub_in = maxsub;

  // compute
  std::int64_t nzbeg = 1;
  nzend = 0;
  xlnz(1) = 1;
  const std::int32_t np1 = n + 1;
  for (std::int32_t k = 1; k <= n; ++k) {
    std::int64_t knz = 0;
    const std::int32_t mrgk = mrglnk(k);
    bool mrkflg = false;
    marker(k) = mrgk != 0 ? marker(mrgk) : k;
    xnzsub(k) = nzend;
    const std::int32_t node = perm(k);
    std::int64_t jstrt = xadj(node), jstop = xadj(node + 1) - 1;
    if (jstrt <= jstop) {
      // rows of the graph below the diagonal, into the reach list
      rchlnk(k) = np1;
      for (std::int64_t j = jstrt; j <= jstop; ++j) {
        const std::int32_t nabor = invp(adjncy(j));
        if (nabor <= k) continue;
        std::int32_t m, rchm = k;
        do {
          m = rchm;
          rchm = rchlnk(m);
        } while (rchm <= nabor);
        ++knz;
        rchlnk(m) = nabor;
        rchlnk(nabor) = rchm;
        if (marker(nabor) != marker(k)) mrkflg = true;
      }

      bool stored = false;
      std::int64_t lmax = 0;
      if (!mrkflg && mrgk != 0 && mrglnk(mrgk) == 0) {
        // mass symbolic elimination: the one merged column holds them all
        xnzsub(k) = xnzsub(mrgk) + 1;
        knz = xlnz(mrgk + 1) - (xlnz(mrgk) + 1);
        stored = true;
      } else {
        // merge the structures of the columns whose first row is k
        for (std::int32_t i = mrglnk(k); i != 0; i = mrglnk(i)) {
          const std::int64_t inz = xlnz(i + 1) - (xlnz(i) + 1);
          const std::int64_t istrt = xnzsub(i) + 1, istop = xnzsub(i) + inz;
          if (inz > lmax) {
            lmax = inz;
            xnzsub(k) = istrt;
          }
          std::int32_t rchm = k;
          for (std::int64_t j = istrt; j <= istop; ++j) {
            const std::int32_t nabor = nzsub(j);
            std::int32_t m;
            do {
              m = rchm;
              rchm = rchlnk(m);
            } while (rchm < nabor);
            if (rchm == nabor) continue;
            ++knz;
            rchlnk(m) = nabor;
            rchlnk(nabor) = rchm;
            rchm = nabor;
          }
        }
        // the longest merged structure already is the whole column
        if (knz == lmax) stored = true;
      }

      if (!stored && nzbeg <= nzend) {
        // does the list stored last hold the column from its first row on?
        std::int32_t i = rchlnk(k);
        std::int64_t start = nzbeg;
        while (start <= nzend && nzsub(start) < i) ++start;
        if (start <= nzend && nzsub(start) == i) {
          xnzsub(k) = start;
          bool differs = false;
          for (std::int64_t j = start; j <= nzend; ++j) {
            if (nzsub(j) != i) {
              differs = true;
              break;
            }
            i = rchlnk(i);
            if (i > n) {
              stored = true;
              break;
            }
          }
          // the union runs on past the stored list: write it from start
          if (!stored && !differs) nzend = start - 1;
        }
      }

      if (!stored) {
        nzbeg = nzend + 1;
        nzend += knz;
        if (nzend > maxsub_in) return SparseStatus::TooFewSubscripts;
        std::int32_t i = k;
        for (std::int64_t j = nzbeg; j <= nzend; ++j) {
          i = rchlnk(i);
          nzsub(j) = i;
          marker(i) = k;
        }
        xnzsub(k) = nzbeg;
        marker(k) = k;
      }

      // column k is needed by the column of its first subscript
      if (knz > 1) {
        const std::int32_t i = nzsub(xnzsub(k));
        mrglnk(k) = mrglnk(i);
        mrglnk(i) = k;
      }
    }
    xlnz(k + 1) = xlnz(k) + knz;
  }

  // write
  maxlnz = n == 0 ? 0 : xlnz(n) - 1;
  maxsub = n == 0 ? 0 : xnzsub(n);
  if (n > 0) xnzsub(n + 1) = xnzsub(n);
  return SparseStatus::Ok;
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
