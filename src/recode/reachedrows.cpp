/*
 * Records which rows of a random effect the data reach, as one bit per row within each level's
 * words in relatedrows. size_reached_rows must come first: it zeroes the masks of eligible effects
 * and leaves the others empty, which mark_reached_rows takes as a sign to skip them. Marks add up
 * over calls, each covering the equations then in datavecs.
 */
#include "recode/reachedrows.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "io/fmt.h"
#include "state/datavecs.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/relatedrows_record.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

// Whether the rows of random effect k are traits (or a pair's traits, or a
// trait's coefficients) that its equations number level by level.
bool looked_at(int k) {
  if (options.principal || options.sweetfa || geneticgroups.gengroups) return false;
  // Masks are sized by kkfit but indexed by krfit, so the two must agree.
  if (model.kkfit(k) < 2 || model.diagonal(k) || model.krfit(k) != model.kkfit(k)) return false;
  if (residualvars.peq_model && k == residualvars.krndpeq) return false;
  // The bound is tested before the element, as the array may end below k.
  if (model.semiprnd.allocated() && k <= model.semiprnd.hi() && model.semiprnd(k)) return false;
  const CovOption opt = cov_option(fmt::trim(model.kovrnd(k)));
  if (opt != CovOption::Ide && opt != CovOption::Gin && !pedigree_based(opt)) return false;
  return levels.rn_nlev.allocated() && levels.rn_nlev(k, 1) >= 1;
}

}  // namespace

void size_reached_rows() {
  auto& rr = relatedrows;
  const int krand = numbers.krand;
  rr.reached.assign(static_cast<std::size_t>(std::max(krand, 0)), {});
  rr.words.assign(static_cast<std::size_t>(std::max(krand, 0)), 0);
  for (int k = 1; k <= krand; ++k) {
    if (!looked_at(k)) continue;
    const auto ki = static_cast<std::size_t>(k - 1);
    // Rounds up to whole words: 64 rows take one, 65 take two.
    rr.words[ki] = (model.kkfit(k) + 63) / 64;
    rr.reached[ki].assign(static_cast<std::size_t>(levels.rn_nlev(k, 1)) * static_cast<std::size_t>(rr.words[ki]), 0);
  }
}

void mark_reached_rows() {
  auto& rr = relatedrows;
  const auto& d = datavecs;
  const int krand = static_cast<int>(rr.reached.size());
  for (std::int32_t p = 1; p <= d.nr; ++p) {
    const std::int64_t eq = d.jvec(p);
    for (int k = 1; k <= krand; ++k) {
      auto& mask = rr.reached[static_cast<std::size_t>(k - 1)];
      if (mask.empty()) continue;
      const std::int64_t off = eq - mudmap.rn_start(k) - 1, nf = model.krfit(k);
      // An offset outside this effect's block means the equation belongs elsewhere.
      if (off < 0 || off >= levels.rn_nlev(k, 1) * nf) continue;
      // With nf = 3, offset 7 is level 2, row 1, both from zero.
      const std::int64_t level = off / nf;
      const int row = static_cast<int>(off % nf);
      const int w = rr.words[static_cast<std::size_t>(k - 1)];
      mask[static_cast<std::size_t>(level * w + row / 64)] |= std::uint64_t{1} << (row % 64);
      break;
    }
  }
}

}  // namespace zl
