// A plain, unoptimised approximate minimum degree elimination for checking
// the kernels: the same rules (ties included) written step by step, with
// its own arrays, an iw large enough that it never compacts and 64-bit
// marks that never need a restart.  Fine for graphs of a few thousand rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "graph_fixture.h"

namespace zl::testing_graphs {

// last[k-1] is the row eliminated k-th and elen its inverse; for the path 1-2-3 they are {3, 1, 2}
// and {2, 3, 1}. pe holds the negated parent, or 0 at a root.
struct AmdReference {
  std::vector<std::int32_t> last, elen, nv;  // 1-based content, stored from [0]
  std::vector<std::int64_t> pe;
  std::int64_t storage_peak = 0;
};

// Works on a quotient graph held in iw: each list has its elements (eliminated pivots) first, then
// its variables. With aggressive, an element whose rows all lie in the new one is absorbed into
// it. Lists must be symmetric and without a row's own number.
inline AmdReference amd_reference(const Graph& g, bool aggressive) {
  const std::int64_t n = g.n;
  // arrays indexed 1..n (index 0 unused)
  std::vector<std::int64_t> pe(n + 1), len(n + 1), nv(n + 1), next(n + 1), last(n + 1), head(n + 1), elen(n + 1),
      degree(n + 1), w(n + 1);
  std::vector<std::int64_t> iw(1);
  for (std::int64_t i = 1; i <= n; ++i) {
    pe[i] = static_cast<std::int64_t>(iw.size());
    for (int x : g.adj[i - 1]) iw.push_back(x);
    len[i] = static_cast<std::int64_t>(g.adj[i - 1].size());
  }
  std::int64_t pfree = static_cast<std::int64_t>(iw.size());
  std::int64_t mem = pfree - 1, maxmem = mem;
  std::int64_t wflg = 2, mindeg = 1, nel = 0, dmax = 0;
  // Keeps hash buckets within 1..n-1, because they share head with the degree lists.
  const std::int64_t hmod = std::max<std::int64_t>(1, n - 1);

  for (std::int64_t i = 1; i <= n; ++i) {
    nv[i] = 1;
    w[i] = 1;
    degree[i] = len[i];
  }
  auto push_degree = [&](std::int64_t i, std::int64_t d) {
    next[i] = head[d];
    if (head[d] != 0) last[head[d]] = i;
    last[i] = 0;
    head[d] = i;
  };
  for (std::int64_t i = 1; i <= n; ++i) {
    // A row without neighbours is numbered at once as a root, so no degree list 0 is needed here.
    if (degree[i] > 0) {
      push_degree(i, degree[i]);
    } else {
      elen[i] = -(++nel);
      pe[i] = 0;
      w[i] = 0;
    }
  }
  auto unlink_degree = [&](std::int64_t i) {
    if (next[i] != 0) last[next[i]] = last[i];
    if (last[i] != 0)
      next[last[i]] = next[i];
    else
      head[degree[i]] = next[i];
  };

  while (nel < n) {
    std::int64_t deg = mindeg;
    while (head[deg] <= 0) ++deg;
    mindeg = deg;
    const std::int64_t me = head[deg];
    unlink_degree(me);
    const std::int64_t elenme = elen[me];
    // A negative elen marks a pivot and holds the first position of its block; the numbering at
    // the end relies on both.
    elen[me] = -(nel + 1);
    std::int64_t nvpiv = nv[me];
    nel += nvpiv;
    nv[me] = -nvpiv;

    // the new element, always built at the end of iw
    std::int64_t degme = 0;
    std::vector<std::int64_t> lme;
    // A negated nv means the row is already in the new element, and 0 that it has been merged or
    // eliminated, so each row is taken once. The order of taking decides later ties.
    auto take = [&](std::int64_t i) {
      if (nv[i] <= 0) return;
      degme += nv[i];
      nv[i] = -nv[i];
      lme.push_back(i);
      unlink_degree(i);
    };
    for (std::int64_t k = 0; k < elenme; ++k) {
      std::int64_t e = iw[pe[me] + k];
      for (std::int64_t q = 0; q < len[e]; ++q) take(iw[pe[e] + q]);
      pe[e] = -me;
      w[e] = 0;
    }
    for (std::int64_t q = elenme; q < len[me]; ++q) take(iw[pe[me] + q]);
    // The count treats an element formed from variables alone as reusing the pivot's own list,
    // although iw grows here in either case.
    if (elenme != 0) {
      mem += static_cast<std::int64_t>(lme.size());
      maxmem = std::max(maxmem, mem);
    }
    const std::int64_t pme1 = static_cast<std::int64_t>(iw.size());
    iw.insert(iw.end(), lme.begin(), lme.end());
    pe[me] = pme1;
    len[me] = static_cast<std::int64_t>(lme.size());

    // Leaves w[e] - wflg as the weight of e's rows outside the new element. With degree 5, wflg 2
    // and rows of weight 1 and 2, w goes to 6, then 4, so 2 remain outside.
    for (std::int64_t i : lme) {
      std::int64_t nvi = -nv[i];
      for (std::int64_t k = 0; k < elen[i]; ++k) {
        std::int64_t e = iw[pe[i] + k];
        if (w[e] >= wflg)
          w[e] -= nvi;
        else if (w[e] != 0)
          w[e] = degree[e] + wflg - nvi;
      }
    }

    for (std::int64_t i : lme) {
      std::vector<std::int64_t> els, vars;
      std::int64_t d = 0, hash = 0;
      for (std::int64_t k = 0; k < elen[i]; ++k) {
        std::int64_t e = iw[pe[i] + k];
        std::int64_t dext = w[e] - wflg;
        if (aggressive ? dext > 0 : w[e] != 0) {
          d += dext;
          els.push_back(e);
          hash += e;
        } else if (aggressive && dext == 0) {
          pe[e] = -me;
          w[e] = 0;
        }
      }
      for (std::int64_t k = elen[i]; k < len[i]; ++k) {
        std::int64_t j = iw[pe[i] + k];
        // Rows of the new element have negative nv and drop out here, since the entry for me now
        // covers them.
        if (nv[j] > 0) {
          d += nv[j];
          vars.push_back(j);
          hash += j;
        }
      }
      bool mass = aggressive ? d == 0 : (els.empty() && vars.empty());
      // Nothing is left outside the new element, so the row is eliminated together with the pivot
      // and gets its number at the end.
      if (mass) {
        pe[i] = -me;
        degme -= -nv[i];
        nvpiv += -nv[i];
        nel += -nv[i];
        nv[i] = 0;
        elen[i] = 0;
        continue;
      }
      degree[i] = std::min(degree[i], d);
      // new list: pivot, elements, variables, then the three moves'
      // effect: first element and first variable to the ends of their parts
      std::vector<std::int64_t> l{me};
      if (!els.empty()) std::rotate(els.begin(), els.begin() + 1, els.end());
      if (!vars.empty()) std::rotate(vars.begin(), vars.begin() + 1, vars.end());
      l.insert(l.end(), els.begin(), els.end());
      l.insert(l.end(), vars.begin(), vars.end());
      // The new list fits in the old place: me takes the slot of the pivot itself or of an element
      // just absorbed.
      std::copy(l.begin(), l.end(), iw.begin() + pe[i]);
      elen[i] = static_cast<std::int64_t>(els.size()) + 1;
      len[i] = static_cast<std::int64_t>(l.size());
      std::int64_t h = hash % hmod + 1;
      std::int64_t j = head[h];
      // A bucket without a degree list keeps its chain negated in head; otherwise the chain hangs
      // on last of the list's first row, which is 0 when unused.
      if (j <= 0) {
        next[i] = -j;
        head[h] = -i;
      } else {
        next[i] = last[j];
        last[j] = i;
      }
      last[i] = h;
    }
    degree[me] = degme;
    dmax = std::max(dmax, degme);
    // Lifts wflg above every w set in this step, so old values cannot pass for marks below.
    wflg += dmax;

    for (std::int64_t i0 : lme) {
      if (nv[i0] >= 0) continue;
      std::int64_t h = last[i0], j = head[h], i;
      if (j == 0) continue;
      if (j < 0) {
        i = -j;
        head[h] = 0;
      } else {
        i = last[j];
        last[j] = 0;
      }
      for (; i != 0; i = next[i]) {
        if (next[i] == 0) continue;
        // Slot 0 is me in all these lists, so the comparison starts at 1.
        for (std::int64_t k = 1; k < len[i]; ++k) w[iw[pe[i] + k]] = wflg;
        std::int64_t jlast = i;
        for (j = next[i]; j != 0;) {
          bool same = len[j] == len[i] && elen[j] == elen[i];
          for (std::int64_t k = 1; same && k < len[j]; ++k) same = w[iw[pe[j] + k]] == wflg;
          if (same) {
            // Equal lists make j part of supervariable i; both weights are still negative, so they
            // simply add.
            pe[j] = -i;
            nv[i] += nv[j];
            nv[j] = 0;
            elen[j] = 0;
            j = next[j];
            next[jlast] = j;
          } else {
            jlast = j;
            j = next[j];
          }
        }
        ++wflg;
      }
    }

    std::vector<std::int64_t> kept;
    const std::int64_t nleft = n - nel;
    for (std::int64_t i : lme) {
      std::int64_t nvi = -nv[i];
      if (nvi <= 0) continue;
      nv[i] = nvi;
      // Caps the bound by the weight still left: degree 3, degme 5, nvi 2 and nleft 7 give min(6,
      // 5) = 5.
      std::int64_t dg = std::min(degree[i] + degme - nvi, nleft - nvi);
      if (!aggressive) dg = std::max<std::int64_t>(1, dg);
      push_degree(i, dg);
      mindeg = std::min(mindeg, dg);
      degree[i] = dg;
      kept.push_back(i);
    }
    std::copy(kept.begin(), kept.end(), iw.begin() + pme1);
    // For a pivot, nv becomes the block's own weight plus the weight of the rows left in its
    // element.
    nv[me] = nvpiv + degme;
    len[me] = static_cast<std::int64_t>(kept.size());
    if (kept.empty()) {
      pe[me] = 0;
      w[me] = 0;
    }
    if (elenme != 0) mem = mem - static_cast<std::int64_t>(lme.size()) + len[me];
  }

  // numbering: each unnumbered non-pivot row follows its pe chain to the
  // pivot and numbers the chain; the pivot comes last in its block
  for (std::int64_t i = 1; i <= n; ++i) {
    // In the path 1-2-3, row 1 goes with pivot 2, whose block starts at 2: row 1 gets 2 and the
    // pivot moves to 3.
    if (elen[i] != 0 || nv[i] != 0) continue;
    std::int64_t e = -pe[i];
    while (elen[e] >= 0) e = -pe[e];
    std::int64_t k = -elen[e];
    for (std::int64_t j = i; elen[j] >= 0;) {
      std::int64_t jn = -pe[j];
      pe[j] = -e;
      if (elen[j] == 0) elen[j] = k++;
      j = jn;
    }
    elen[e] = -k;
  }
  AmdReference r;
  r.last.resize(n);
  r.elen.resize(n);
  r.nv.resize(n);
  r.pe.assign(pe.begin() + 1, pe.end());
  for (std::int64_t i = 1; i <= n; ++i) {
    std::int64_t k = std::abs(elen[i]);
    r.last[k - 1] = static_cast<std::int32_t>(i);
    r.elen[i - 1] = static_cast<std::int32_t>(k);
    r.nv[i - 1] = static_cast<std::int32_t>(nv[i]);
  }
  r.storage_peak = maxmem;
  return r;
}

}  // namespace zl::testing_graphs
