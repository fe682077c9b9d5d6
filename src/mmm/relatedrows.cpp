#include "mmm/relatedrows.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "mmm/mmmpeds.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/relatedrows_record.h"

namespace zl {

namespace {

using Masks = std::vector<std::uint64_t>;

// The parent columns of pedigree matrix m that its relationships run
// through (a sire model's maternal grandsire, and grand-dam, in place of
// the dam), empty when the matrix has none for these levels.
std::vector<const Arr2<std::int32_t>*> parent_columns(int m, std::int64_t nlev) {
  const auto& P = pedigreelist;
  std::vector<const Arr2<std::int32_t>*> cols;
  for (const Arr2<std::int32_t>* a : {&P.jdwec, &P.kdwec, &P.ldwec})
    if (a->allocated() && a->size() > 0 && m >= a->lo2() && m <= a->hi2() && nlev <= a->hi1()) cols.push_back(a);
  if (cols.size() < 2) cols.clear();
  if (cols.size() == 3 && !options.siremodel) cols.pop_back();
  return cols;
}

// Descendant masks: each level takes the rows of its descendants, so that
// two rows meet in one mask exactly when records of both fall on animals
// with a common ancestor.  False (masks untouched) when some parent does
// not come before its offspring.
bool add_descendants(Masks& masks, int w, std::int64_t nlev, int m) {
  const auto cols = parent_columns(m, nlev);
  if (cols.empty()) return false;
  for (std::int64_t l = 1; l <= nlev; ++l)
    for (const auto* a : cols)
      if ((*a)(l, m) >= l || (*a)(l, m) < 0) return false;
  for (std::int64_t l = nlev; l >= 1; --l)
    for (const auto* a : cols) {
      const std::int64_t p = (*a)(l, m);
      if (p == 0) continue;
      for (int b = 0; b < w; ++b)
        masks[static_cast<std::size_t>((p - 1) * w + b)] |= masks[static_cast<std::size_t>((l - 1) * w + b)];
    }
  return true;
}

// Component masks: every level of a connected part of the inverse's graph
// takes the rows of the whole part.
void join_components(Masks& masks, int w, std::int64_t nlev, int k) {
  std::vector<std::int64_t> root(static_cast<std::size_t>(nlev) + 1);
  std::iota(root.begin(), root.end(), 0);
  auto up = [&](std::int64_t x) -> std::int64_t& { return root[static_cast<std::size_t>(x)]; };
  auto find = [&](std::int64_t x) {
    while (up(x) != x) x = up(x) = up(up(x));  // halving the path on the way
    return x;
  };
  for_each_inverse_element(k, [&](std::int64_t i, std::int64_t j, double a, bool) {
    if (a != 0.0 && i != j && i >= 1 && j >= 1 && i <= nlev && j <= nlev) {
      const std::int64_t ri = find(i), rj = find(j);
      if (ri != rj) root[static_cast<std::size_t>(std::max(ri, rj))] = std::min(ri, rj);
    }
    return true;
  });
  for (std::int64_t l = 1; l <= nlev; ++l) {
    const std::int64_t r = find(l);
    if (r == l) continue;
    for (int b = 0; b < w; ++b)
      masks[static_cast<std::size_t>((r - 1) * w + b)] |= masks[static_cast<std::size_t>((l - 1) * w + b)];
  }
}

bool bit(const std::uint64_t* m, int r) { return (m[(r - 1) / 64] >> ((r - 1) % 64)) & 1u; }

// linked(., k) from the masks: rows i and j are linked when one mask holds
// both.
void link_rows(const Masks& masks, int w, std::int64_t nlev, int k) {
  const int kk = model.kkfit(k);
  std::vector<std::uint64_t> with(static_cast<std::size_t>(kk) * w, 0);
  for (std::int64_t l = 1; l <= nlev; ++l) {
    const std::uint64_t* m = masks.data() + (l - 1) * w;
    for (int i = 1; i <= kk; ++i)
      if (bit(m, i))
        for (int b = 0; b < w; ++b) with[static_cast<std::size_t>((i - 1) * w + b)] |= m[b];
  }
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j)
      relatedrows.linked(ihmssf(i, j, kk), k) = bit(with.data() + static_cast<std::size_t>(i - 1) * w, j);
}

}  // namespace

void find_related_rows() {
  // check inputs: runs that solve at given covariances keep them all
  auto& rr = relatedrows;
  const bool solve_only =
      options.bluponly || options.solvitonly || options.snipit || options.s1step || options.simulonly;
  const int krand = static_cast<int>(rr.reached.size());
  if (solve_only || krand == 0) {
    rr.reached.clear();
    return;
  }

  // set up
  int mfit = 1;
  for (int k = 1; k <= krand; ++k) mfit = std::max(mfit, model.kkfit(k));
  rr.linked.alloc("linked", 1, mfit * (mfit + 1) / 2, 0, krand, -1);

  // compute: effect by effect, each effect's masks released when done
  for (int k = 1; k <= krand; ++k) {
    Masks masks;
    masks.swap(rr.reached[static_cast<std::size_t>(k - 1)]);
    if (masks.empty()) continue;
    const int w = rr.words[static_cast<std::size_t>(k - 1)];
    const std::int64_t nlev = static_cast<std::int64_t>(masks.size()) / w;
    const CovOption opt = cov_option(fmt::trim(model.kovrnd(k)));
    const int m = pedigreelist.iranno.allocated() && k <= pedigreelist.iranno.hi() ? pedigreelist.iranno(k) : 0;
    if (opt != CovOption::Ide && !(pedigree_based(opt) && m > 0 && add_descendants(masks, w, nlev, m)))
      join_components(masks, w, nlev, k);
    link_rows(masks, w, nlev, k);
  }

  // write
  rr.reached.clear();
  rr.words.clear();
}

}  // namespace zl
