#include "sparse/amdpre.h"

#include <algorithm>
#include <cmath>

#include "io/fmt.h"

namespace zl {

std::int32_t amdpre_threshold(std::int32_t nn) {
  // 0.8 in single precision is 13421773 / 2^24; the product is exact in 64 bits
  return static_cast<std::int32_t>((static_cast<std::int64_t>(nn) * 13421773) >> 24);
}

std::string amdpre_dense_line(std::int32_t row, std::int32_t len, std::int32_t nn, std::int32_t t) {
  return fmt::free("dense", row, len, nn, t);
}

SparseStatus amdpre(int iopt, std::int32_t nn, std::int64_t* pe_, std::int32_t* iw_, std::int32_t* len_,
                    std::int64_t iwlen, std::int64_t& pfree, std::int32_t* nv, std::int32_t* next_,
                    std::int32_t* last_, std::int32_t* head_, std::int32_t* elen_, std::int32_t* degree,
                    std::int64_t& ncmpa, std::int32_t* w, std::int32_t iovflo, std::int32_t* mapping_,
                    const DenseRowNote& dense, const AmdProgress& progress) {
  // check inputs
  if (iopt != 1 && iopt != 2) return SparseStatus::UnknownVariant;
  if (nn < 0 || iwlen < pfree - 1) return SparseStatus::BadInput;

  // set up
  using detail::One1;
  One1 pe(pe_, nn);
  One1 len(len_, nn), next(next_, nn), last(last_, nn), head(head_, nn), elen(elen_, nn),
      mapping(mapping_, nn);
  One1 iw(iw_, iwlen);
  const std::int32_t t = amdpre_threshold(nn);
  auto list_end = [&](std::int32_t r) { return r < nn ? pe(r + 1) - 1 : pfree - 1; };

  // compute: candidates into buckets by their number of entries
  bool candidates = false;
  for (std::int32_t i = 1; i <= nn; ++i) {
    head(i) = 0;
    next(i) = 0;
  }
  for (std::int32_t i = 1; i <= nn; ++i) {
    if (len(i) <= t) continue;
    candidates = true;
    next(i) = head(len(i));
    head(len(i)) = i;
    if (dense) dense(i, len(i), nn, t);
  }

  std::int32_t m = nn;
  if (candidates) {
    // from the highest bucket down, a row is dense when it still has more
    // than t entries to rows not yet declared dense
    std::int32_t nlast = nn;
    for (std::int32_t c = nn; c > t; --c) {
      while (head(c) != 0) {
        std::int32_t r = head(c);
        head(c) = next(r);
        if (len(r) <= t) continue;
        if (len(r) < c) {
          next(r) = head(len(r));
          head(len(r)) = r;
          continue;
        }
        last(nlast--) = r;
        len(r) = 2 * nn;
        for (std::int64_t p = pe(r); p <= list_end(r); ++p) --len(iw(p));
      }
    }

    // renumber: the other rows 1..m in row order, dense rows above m
    m = 0;
    for (std::int32_t i = 1; i <= nn; ++i)
      if (len(i) <= t) {
        elen(i) = ++m;
        mapping(m) = i;
      }
    std::int32_t k = nn;
    for (std::int32_t i = 1; i <= nn; ++i)
      if (len(i) > t) elen(i) = k--;

    // compress the lists in place, dropping the dense rows; a row's new
    // number never exceeds its old one, so the starts still to be read
    // are intact
    std::int64_t pos = 1;
    for (std::int32_t i = 1; i <= nn; ++i) {
      if (elen(i) > m) continue;
      const std::int64_t start = pe(i), end = list_end(i);
      const std::int64_t pnew = pos;
      for (std::int64_t p = start; p <= end; ++p) {
        std::int32_t x = elen(iw(p));
        if (x <= m) iw(pos++) = x;
      }
      pe(elen(i)) = pnew;
      len(elen(i)) = static_cast<std::int32_t>(pos - pnew);
    }
    pfree = pos;
  }

  SparseStatus st = iopt == 1 ? amdbar(m, pe_, iw_, len_, iwlen, pfree, nv, next_, last_, head_, elen_, degree,
                                       ncmpa, w, iovflo, progress)
                              : amd(m, pe_, iw_, len_, iwlen, pfree, nv, next_, last_, head_, elen_, degree, ncmpa,
                                    w, progress);
  if (st != SparseStatus::Ok || !candidates) return st;

  // write: back to the input row numbers
  for (std::int32_t k = 1; k <= m; ++k) last(k) = mapping(last(k));
  for (std::int32_t k = 1; k <= nn; ++k) elen(last(k)) = k;
  return SparseStatus::Ok;
}

std::int32_t dense_row_threshold(std::int32_t n) {
  return std::max<std::int32_t>(16, static_cast<std::int32_t>(10.0 * std::sqrt(static_cast<double>(std::max(n, 0)))));
}

std::int32_t set_dense_aside(std::int32_t n, std::int64_t* xadj_, std::int32_t* adj_, DenseAside& aside) {
  // set up
  aside.keep.clear();
  aside.dense.clear();
  if (n <= 0) return n;
  auto xadj = [&](std::int32_t i) -> std::int64_t& { return xadj_[i - 1]; };
  auto adj = [&](std::int64_t p) -> std::int32_t& { return adj_[p - 1]; };
  const std::int32_t t = dense_row_threshold(n);

  // compute: the rows set aside, and the new number of each kept row
  // (0 for a row set aside)
  std::vector<std::int32_t> renum(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t i = 1; i <= n; ++i) {
    if (xadj(i + 1) - xadj(i) > t) {
      aside.dense.push_back(i);
    } else {
      aside.keep.push_back(i);
      renum[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(aside.keep.size());
    }
  }
  if (aside.dense.empty()) {
    aside.keep.clear();
    return n;
  }

  // compute: the kept lists compressed from position 1 on; a kept row's
  // new start never passes its old one, so the lists still to be read are
  // intact
  std::int64_t pos = 1;
  std::int64_t start = xadj(1);
  std::int32_t m = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int64_t end = xadj(i + 1);
    if (renum[static_cast<std::size_t>(i)] > 0) {
      xadj(++m) = pos;
      for (std::int64_t p = start; p < end; ++p)
        if (const std::int32_t x = renum[static_cast<std::size_t>(adj(p))]; x > 0) adj(pos++) = x;
    }
    start = end;
  }
  xadj(m + 1) = pos;
  return m;
}

void place_dense_last(std::int32_t n, std::int32_t m, const DenseAside& aside, std::int32_t* perm_,
                      std::int32_t* invp_) {
  auto perm = [&](std::int32_t k) -> std::int32_t& { return perm_[k - 1]; };
  auto invp = [&](std::int32_t k) -> std::int32_t& { return invp_[k - 1]; };
  if (m < n) {
    for (std::int32_t k = 1; k <= m; ++k) perm(k) = aside.keep[static_cast<std::size_t>(perm(k) - 1)];
    for (std::int32_t k = m + 1; k <= n; ++k) perm(k) = aside.dense[static_cast<std::size_t>(k - m - 1)];
  }
  for (std::int32_t k = 1; k <= n; ++k) invp(perm(k)) = k;
}

}  // namespace zl
