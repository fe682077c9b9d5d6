#include "mmm/fixedpivots.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "mmm/givenfixed.h"
#include "pedigree/pseudolevels.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace zl {

namespace {

// A share of a null vector's weight that the fixed levels at least have
// where the dependency runs through them: two decades above what rounding
// in the fixed part leaves them, two below what such a level takes.
constexpr double kLevelShare = 1e-3;

// The row of equation e in the ordered system, 0 when it has none.
std::int64_t row_of(std::int64_t e) {
  const auto& ieq = orders.ieqnew;
  return ieq.allocated() && e >= ieq.lo() && e <= ieq.hi() ? ieq(e) : 0;
}

// The equation of row r, 0 when none is known.
std::int64_t equation_of(std::int64_t r) {
  const auto& ieq = orders.ieqold;
  return ieq.allocated() && r >= ieq.lo() && r <= ieq.hi() ? ieq(r) : 0;
}

// The matrix number of random effect k, 0 when its levels have no
// identities (no pedigree-based matrix).
int matrix_of(int k) {
  const auto& P = pedigreelist;
  if (!P.iranno.allocated() || k < P.iranno.lo() || k > P.iranno.hi() || !P.idwec.allocated()) return 0;
  const int m = P.iranno(k);
  return m >= P.idwec.lo2() && m <= P.idwec.hi2() ? m : 0;
}

// Calls f(e, level, coefficient) for every equation of a level that random
// effect k treats as fixed without a prior.
template <class F>
void for_fixed_level_equations(int k, F f) {
  // check inputs
  if (levels_without_prior(k) == 0) return;
  const int m = matrix_of(k);
  if (m == 0 || !mudmap.rn_start.allocated() || k > mudmap.rn_start.hi()) return;
  std::unordered_set<std::int32_t> codes;
  for (int i : pseudo_fixed_entries(k)) codes.insert(randasfix.psfixcode(i));
  if (codes.empty()) return;

  // compute: one pass over the levels' identities
  const std::int64_t n = std::min<std::int64_t>(levels.rn_nlev(k, 1), pedigreelist.idwec.hi1());
  const int nf = model.krfit(k);
  for (std::int64_t j = 1; j <= n; ++j) {
    if (!codes.count(pedigreelist.idwec(j, m))) continue;
    for (int q = 1; q <= nf; ++q) f(mudmap.rn_start(k) + (j - 1) * nf + q, j, q);
  }
}

// The equations of the fixed part: covariables and fixed effects come
// first in the numbering, the trait means last.
template <class F>
void for_fixed_part_equations(F f) {
  const auto& mm = mmequations;
  const std::int64_t nfixed = static_cast<std::int64_t>(mm.neq_cov) + mm.neq_fix;
  for (std::int64_t e = 1; e <= nfixed; ++e) f(e);
  if (mm.neq_mean.allocated())
    for (int q = mm.neq_mean.lo(); q <= mm.neq_mean.hi(); ++q)
      if (mm.neq_mean(q) > 0) f(static_cast<std::int64_t>(mm.neq_mean(q)));
}

std::string trait_words(int q) { return numbers.nq > 1 ? " (trait " + std::to_string(q) + ")" : ""; }

// What equation e of the fixed part is, in words; empty when it is none.
std::string fixed_part_words(std::int64_t e) {
  const int nq = numbers.nq;
  const auto& mu = mudmap;
  for (int q = 1; q <= nq; ++q) {
    if (mmequations.neq_mean.allocated() && mmequations.neq_mean(q) == e) return "the mean" + trait_words(q);
    const int kq = options.equal_model ? 1 : q;
    const int ncv = numbers.ncov.allocated() && kq <= numbers.ncov.hi() ? numbers.ncov(kq) : 0;
    for (int i = 1; i <= ncv && mu.cv_start.allocated(); ++i) {
      // a covariable nested within an effect has its coefficients per
      // level of that effect
      const std::int64_t s = mu.cv_start(i, q);
      const std::int64_t nc = static_cast<std::int64_t>(model.nreg(i, q)) - model.nreg0(i, q) + 1;
      int kk = 1, jj = 0;
      get_cvnest_lev(i, kq, kk, jj);
      if (s < 0 || e <= s || e > s + nc * kk) continue;
      const std::int64_t lev = (e - s - 1) / nc + 1;
      std::string within;
      if (jj != 0) {
        const bool fx = jj > 0;
        const auto code = static_cast<std::int64_t>(fx ? levels.fx_codes(jj, q)(lev) : levels.ex_codes(-jj, q)(lev));
        within = " within level " + std::to_string(lev) + " (code " + std::to_string(code) + ") of " +
                 (fx ? "fixed effect " + fmt::quoted_trimmed(model.fixed(jj, q)) : fmt::quoted_trimmed(model.extra(-jj, q)));
      }
      return "coefficient " + std::to_string(model.nreg0(i, q) + (e - s - 1) % nc) + " of covariable " +
             fmt::quoted_trimmed(model.covar(i, kq)) + within + trait_words(q);
    }
    const int nfx = numbers.nfix.allocated() && kq <= numbers.nfix.hi() ? numbers.nfix(kq) : 0;
    for (int i = 1; i <= nfx && mu.fx_start.allocated(); ++i) {
      const std::int64_t s = mu.fx_start(i, q), nlev = levels.fx_nlev(i, q);
      if (e <= s || e > s + nlev) continue;
      const std::int64_t l = e - s;
      return "level " + std::to_string(l) + " (code " + std::to_string(static_cast<std::int64_t>(levels.fx_codes(i, q)(l))) +
             ") of fixed effect " + fmt::quoted_trimmed(model.fixed(i, q)) + trait_words(q);
    }
  }
  return "";
}

// The PSEUDOFIX line of equation e when it is that of a fixed level,
// with the coefficient; empty when it is none.
std::string fixed_level_words(std::int64_t e) {
  std::string out;
  for (int k = 1; k <= numbers.krand && out.empty(); ++k)
    for_fixed_level_equations(k, [&](std::int64_t eq, std::int64_t j, int q) {
      if (eq != e || !out.empty()) return;
      const std::int32_t id = pedigreelist.idwec(j, matrix_of(k));
      for (int i : pseudo_fixed_entries(k))
        if (randasfix.psfixcode(i) == id) out = pseudofix_line(i);
      if (model.krfit(k) > 1) out += " (coefficient " + std::to_string(q) + ")";
    });
  return out;
}

// No effect has levels PSEUDOFIX treats as fixed without a factor.
bool fixed_level_rows_empty() {
  for (int k = 1; options.pseudofix && k <= numbers.krand; ++k)
    if (levels_without_prior(k) > 0) return false;
  return true;
}

// fixed_part_row: for a fixed level's row r whose pivot the factorisation
// rejected (no null vector to follow), the least-squares check of the
// fixed part with the fixed values as its columns: where no fixed value is
// confounded with the fixed effects, the row of the first equation of the
// fixed part dependent on those before it, which the rounding of that
// dependency left to fall on r; else r (so too where the check does not
// take the values: a random regression, a reduced-rank fit).
std::int64_t fixed_part_row(std::int64_t r) {
  hold_fixed_values();
  const std::int64_t e = lsq_fixed_values(false);
  const std::int64_t f = e > 0 ? row_of(e) : 0;
  return f > 0 ? f : r;
}

}  // namespace

WatchedPivots watch_fixed_pivots(std::int64_t n, const std::function<double(std::int64_t)>& diag) {
  // check inputs: the runs the check is for
  WatchedPivots w;
  bool fixed_levels = false;
  for (int k = 1; options.pseudofix && k <= numbers.krand && !fixed_levels; ++k) fixed_levels = levels_without_prior(k) > 0;
  if (!options.skiplsq && !fixed_levels) return w;

  // compute: the rows the stop names, then every row's diagonal
  auto take = [&](std::int64_t e) {
    const std::int64_t r = row_of(e);
    if (r >= 1 && r <= n) w.fixed_rows.push_back(r);
  };
  for (int k = 1; fixed_levels && k <= numbers.krand; ++k)
    for_fixed_level_equations(k, [&](std::int64_t e, std::int64_t, int) { take(e); });
  w.level_rows = w.fixed_rows;
  std::sort(w.level_rows.begin(), w.level_rows.end());
  for_fixed_part_equations(take);
  std::sort(w.fixed_rows.begin(), w.fixed_rows.end());
  w.fixed_rows.erase(std::unique(w.fixed_rows.begin(), w.fixed_rows.end()), w.fixed_rows.end());
  w.diag.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  for (std::int64_t r = 1; r <= n; ++r) w.diag[static_cast<std::size_t>(r - 1)] = diag(r);
  return w;
}

std::int64_t dependent_pivot(const WatchedPivots& w, const std::function<double(std::int64_t)>& l, double& pivot) {
  for (std::size_t i = 0; i < w.diag.size(); ++i) {
    // a row that holds nothing (diagonal 0) has nothing to depend
    if (!(w.diag[i] > 0.0)) continue;
    const double d = l(static_cast<std::int64_t>(i) + 1);
    if (!(d * d > kDependentPivot * w.diag[i])) {
      pivot = d * d;
      return static_cast<std::int64_t>(i) + 1;
    }
  }
  return 0;
}

std::int64_t fixed_row_of_dependency(const WatchedPivots& w, std::int64_t r,
                                     const std::function<void(std::vector<double>&)>& back_solve) {
  // check inputs: a row that holds nothing is its own answer, and so is a
  // fixed row when nothing can be followed
  auto is_level = [&](std::int64_t f) { return std::binary_search(w.level_rows.begin(), w.level_rows.end(), f); };
  const bool in_range = r >= 1 && r <= static_cast<std::int64_t>(w.diag.size());
  const bool level = is_level(r);
  if (level && (!in_range || !(w.diag[static_cast<std::size_t>(r - 1)] > 0.0))) return r;
  if (level && !back_solve) return fixed_part_row(r);
  const bool fixed = std::binary_search(w.fixed_rows.begin(), w.fixed_rows.end(), r);
  if (fixed && (!back_solve || w.level_rows.empty())) return r;
  if (!back_solve || !in_range) return 0;

  // compute: the null vector y and each row's weight |y_i| sqrt(C_ii)
  std::vector<double> x(w.diag.size(), 0.0);
  x[static_cast<std::size_t>(r - 1)] = 1.0;
  back_solve(x);
  auto weight = [&](std::int64_t i) {
    const double d = w.diag[static_cast<std::size_t>(i - 1)];
    return std::fabs(x[static_cast<std::size_t>(i - 1)]) * std::sqrt(std::max(d, 0.0));
  };
  // the largest weight at a row of the fixed part and at a fixed level,
  // the fixed levels' weights summed, and the largest at any other row
  std::int64_t best = 0, best_level = 0;
  double big = 0.0, big_level = 0.0, levels_sum = 0.0, big_other = 0.0;
  for (std::int64_t f : w.fixed_rows) {
    if (f > r) break;
    const double v = weight(f);
    if (is_level(f)) {
      levels_sum += v;
      if (v > big_level) {
        big_level = v;
        best_level = f;
      }
    } else if (v > big) {
      big = v;
      best = f;
    }
  }
  for (std::int64_t i = 1; i <= r; ++i)
    if (!is_level(i)) big_other = std::max(big_other, weight(i));

  // decide: y without its fixed levels' part z gives z'Cz <= y'Cy + s^2,
  // s the sum of their weights (C positive semi-definite, so |C_fg| <=
  // sqrt(C_ff C_gg), and Cy is 0 off row r).  A dependency of the fixed
  // part alone, to rounding, leaves the fixed levels a share of the
  // order of its own smallness (a pivot of at most 1e-10 of the diagonal
  // is a relative error of about 1e-5), which z then does without: it is
  // named.  A dependency that needs a fixed level gives it a share of
  // the order of the fixed rows' own, and that level is named.
  const bool levels_needed = best_level > 0 && levels_sum > kLevelShare * big_other;
  if (levels_needed || best == 0) return best_level > 0 ? best_level : best;
  return best;
}

void dependency_stop(std::int64_t row, std::int64_t fixed, double pivot, double diag) {
  // set up: what the row is
  const std::int64_t e = fixed > 0 ? equation_of(fixed) : 0;
  const std::string level = e > 0 ? fixed_level_words(e) : "";
  const std::string part = e > 0 && level.empty() ? fixed_part_words(e) : "";
  int n = 0;
  auto line = [&n](const std::string& l) { errl_set(++n, fmt::free(l)); };
  const std::string at = "      ... " +
                         (std::isnan(pivot) ? "the factorisation of the mixed model equations rejected the pivot of row " +
                                                  std::to_string(row)
                                            : "the pivot of row " + std::to_string(row) +
                                                  " in the factorisation of the mixed model equations is " +
                                                  fmt::free_item(pivot) + " against its diagonal " + fmt::free_item(diag)) +
                         ": the equations are dependent";

  // write
  if (!level.empty() && fixed == row && !(diag > 0.0)) {
    line("***** ERROR : PSEUDOFIX treats a level as fixed whose value no record reaches: it cannot be estimated");
    line("      " + level);
    line("      ... its equation (row " + std::to_string(row) +
         " of the mixed model equations) is empty: neither its own records nor those its value tells about take "
         "it (a random regression's covariable of 0 at all of them)");
    line("      ... leave the level out of PSEUDOFIX, or give the block a factor (PSEUDOFIX k) so that the level has a "
         "prior");
  } else if (!level.empty()) {
    line("***** ERROR : PSEUDOFIX treats a level as fixed whose value the data cannot tell from the fixed effects");
    line("      " + level);
    line(at);
    line("      ... its records, and those its value tells about, are all of one group of the fixed effects (a bull "
         "whose calves are the only records of a herd): leave the level out of PSEUDOFIX, or give the block a factor "
         "(PSEUDOFIX k) so that the level has a prior");
  } else if (!part.empty()) {
    line("***** ERROR : the fixed effects are dependent: the equation of " + part + " is a combination of the others");
    line(at);
  } else {
    // the factorisation stopped short of a null vector to follow
    const bool fixed_levels = !fixed_level_rows_empty();
    line(std::string("***** ERROR : the fixed effects") +
         (fixed_levels ? " and the levels PSEUDOFIX treats as fixed" : "") + " are dependent");
    line(at);
    if (fixed_levels)
      line("      ... a level treated as fixed whose records, and those its value tells about, are all of one group of "
           "the fixed effects (a bull whose calves are the only records of a herd) is such a dependency: leave it out "
           "of PSEUDOFIX, or give the block a factor (PSEUDOFIX k) so that the level has a prior");
  }
  if (options.skiplsq)
    line("      ... --nolsq skipped the least-squares check of the fixed effects, which finds such dependencies and "
         "fixes them at zero: run without --nolsq, or give each dependency in ZEROUT");
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

}  // namespace zl
