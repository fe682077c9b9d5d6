#include "mmm/givenfixed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "mmm/mmmpeds.h"
#include "mmm/rrchain.h"
#include "pedigree/pseudofixed.h"
#include "pedigree/pseudolevels.h"
#include "recode/recfiles.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/solutions.h"

namespace zl {

namespace {

// relationship_levels: the pedigree of the n levels of random effect k with the
// fixed marks and Mendelian-sampling variances of its relationship
// inverse file, and each level's root[i-1] = the root of the factor its
// diagonal is scaled by (the dosage compensation factor for a male of a
// compensated matrix, else 1): the file's matrix is S A S, S = diag(root).
LevelPedigree relationship_levels(int k, std::int64_t n, std::vector<double>& root) {
  // set up: the file's diagonal record
  const auto& P = pedigreelist;
  std::vector<double> rec;
  int m = 0;
  read_nrm_diagonal(k, n, m, rec);
  root.assign(static_cast<std::size_t>(n), 1.0);
  std::vector<double> unscale(static_cast<std::size_t>(n), 1.0);
  const bool sexes = !options.siremodel && P.dose_ainv && P.jwsex.allocated() && P.jwsex.size() > 0;
  for (std::int64_t i = 1; sexes && i <= n; ++i)
    if (P.jwsex(i, m) == 1) {
      root[static_cast<std::size_t>(i - 1)] = P.dc_gamma;
      unscale[static_cast<std::size_t>(i - 1)] = P.dc_gamma * P.dc_gamma;
    }

  // compute
  LevelPedigree ped = options.siremodel
                          ? sire_levels(n, P.jdwec.ptr(1, m), P.kdwec.ptr(1, m),
                                        options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0 ? P.ldwec.ptr(1, m) : nullptr)
                          : animal_levels(n, P.jdwec.ptr(1, m), P.kdwec.ptr(1, m));
  take_diagonal_record(ped, rec.data(), unscale.data());
  return ped;
}

// An index of a std::vector.
template <class T>
std::size_t z(T i) {
  return static_cast<std::size_t>(i);
}

// The row of level i, coefficient q of random effect k in the ordered
// system; 0 when it is not in it.
std::int64_t level_row(int k, std::int64_t i, int q) {
  const auto& ieq = orders.ieqnew;
  const std::int64_t e = mudmap.rn_start(k) + (i - 1) * model.krfit(k) + q;
  return ieq.allocated() && e >= ieq.lo() && e <= ieq.hi() ? ieq(e) : 0;
}

// Columns of n values side by side, as many as fit in about 16 MB (at least
// one, at most m).
int column_block(std::int64_t n, int m) {
  return static_cast<int>(std::clamp<std::int64_t>((std::int64_t{1} << 21) / std::max<std::int64_t>(n, 1), 1, m));
}

// effect_terms: the terms of random effect k into terms.
void effect_terms(int k, const InverseColumn& column, std::vector<double>& terms) {
  // set up: the levels, the means given the fixed values
  const std::int64_t n = levels.rn_nlev(k, 1);
  std::vector<double> root;
  const LevelPedigree ped = relationship_levels(k, n, root);
  const FixedMeans fm(ped);
  if (!fm.ok()) return;
  const std::vector<std::int32_t>& fixed = fm.fixed();
  const int m = static_cast<int>(fixed.size());
  if (m == 0) return;
  const int nb = column_block(n, m);
  auto at = [n](std::int64_t i, int b) { return z(i - 1) + z(b) * z(n); };  // level i of column b
  auto fixed_root = [&](int f) { return root[z(fixed[z(f)] - 1)]; };
  // the columns f0.. of K as the file's matrix scales it (root_i K_if /
  // root_f; the factor root_i is taken where they are used) into kcol
  std::vector<double> unit, kcol, kg, col, c;
  auto k_columns = [&](int f0, int cols) {
    unit.assign(z(m) * z(cols), 0.0);
    for (int b = 0; b < cols; ++b) unit[z(f0 + b) + z(b) * z(m)] = 1.0 / fixed_root(f0 + b);
    fm.means(unit.data(), cols, kcol);
  };

  // compute: coefficient by coefficient
  std::vector<std::int64_t> row(z(n) + 1), frow(z(m));
  for (int q = 1; q <= model.krfit(k); ++q) {
    for (std::int64_t i = 1; i <= n; ++i) row[z(i)] = ped.is_fixed(i) ? 0 : level_row(k, i, q);
    for (int f = 0; f < m; ++f) frow[z(f)] = level_row(k, fixed[z(f)], q);
    std::vector<double> gff(z(m) * z(m), 0.0);
    std::vector<double> sum(z(n), 0.0);  // -2 K_i G(F, r) + K_i G(F, F) K_i'

    // the columns of G at the fixed rows: G(F, F), and K_i G(F, r)
    for (int f0 = 0; f0 < m; f0 += nb) {
      const int cols = std::min(nb, m - f0);
      k_columns(f0, cols);
      for (int b = 0; b < cols; ++b) {
        const int f = f0 + b;
        if (frow[z(f)] <= 0) continue;
        column(frow[z(f)], col);
        for (int g = 0; g < m; ++g)
          if (frow[z(g)] > 0) gff[z(g) + z(f) * z(m)] = col[z(frow[z(g)] - 1)];
        for (std::int64_t i = 1; i <= n; ++i)
          if (row[z(i)] > 0) sum[z(i - 1)] -= 2.0 * root[z(i - 1)] * kcol[at(i, b)] * col[z(row[z(i)] - 1)];
      }
    }

    // K_i G(F, F) K_i': the columns of K G(F, F) beside those of K
    for (int f0 = 0; f0 < m; f0 += nb) {
      const int cols = std::min(nb, m - f0);
      k_columns(f0, cols);
      c.assign(z(m) * z(cols), 0.0);
      for (int b = 0; b < cols; ++b)
        for (int g = 0; g < m; ++g) c[z(g) + z(b) * z(m)] = gff[z(g) + z(f0 + b) * z(m)] / fixed_root(g);
      fm.means(c.data(), cols, kg);
      for (int b = 0; b < cols; ++b)
        for (std::int64_t i = 1; i <= n; ++i) {
          const double s = root[z(i - 1)];
          if (row[z(i)] > 0) sum[z(i - 1)] += s * kcol[at(i, b)] * s * kg[at(i, b)];
        }
    }

    // write
    for (std::int64_t i = 1; i <= n; ++i)
      if (row[z(i)] > 0) terms[z(row[z(i)] - 1)] += sum[z(i - 1)];
  }
}

// The levels of each random effect that some record's equations reach
// (reached[k-1][l-1]), for the effects with fixed levels (others empty).
std::vector<std::vector<char>> reached_levels() {
  // set up
  const int krand = numbers.krand;
  std::vector<std::vector<char>> reached(static_cast<std::size_t>(krand));
  bool any = false;
  for (int k = 1; k <= krand; ++k)
    if (pedigree_based(cov_option(model.kovrnd(k))) && !pseudo_fixed_entries(k).empty()) {
      reached[static_cast<std::size_t>(k - 1)].assign(static_cast<std::size_t>(levels.rn_nlev(k, 1)), 0);
      any = true;
    }
  if (!any) return reached;

  // compute: every equation of every subject
  auto& d = datavecs;
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  for (std::int64_t sbj = 1; sbj <= numbers.nsubject; ++sbj) {
    get_recdata(sbj, io::kRecRecords, io::kRecEquations);
    for (std::int32_t p = 1; p <= d.nr; ++p)
      for (int k = 1; k <= krand; ++k) {
        auto& mask = reached[static_cast<std::size_t>(k - 1)];
        const std::int64_t off = d.jvec(p) - mudmap.rn_start(k) - 1, nf = model.krfit(k);
        if (mask.empty() || off < 0 || off >= static_cast<std::int64_t>(mask.size()) * nf) continue;
        mask[static_cast<std::size_t>(off / nf)] = 1;
      }
  }
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  deall_recdata();
  return reached;
}

// unestimable: the fixed levels of ped whose value no reached level tells
// about: each level joined with its ancestors, and the ancestors of one
// level with each other (the moral graph of the pedigree), over the levels
// that are not fixed; a fixed level is reached by its own records or by
// those of a group of such levels it is joined to.
std::vector<std::int32_t> unestimable(const LevelPedigree& ped, const std::vector<char>& reached) {
  // set up: groups of levels that are not fixed (union by size)
  const std::int64_t n = ped.size();
  std::vector<std::int64_t> up(static_cast<std::size_t>(n) + 1);
  for (std::int64_t i = 0; i <= n; ++i) up[static_cast<std::size_t>(i)] = i;
  auto find = [&](std::int64_t i) {
    while (up[z(i)] != i) i = up[z(i)] = up[z(up[z(i)])];
    return i;
  };
  auto join = [&](std::int64_t a, std::int64_t b) {
    if (ped.is_fixed(a) || ped.is_fixed(b)) return;
    a = find(a);
    b = find(b);
    if (a != b) up[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
  };
  // each level with its ancestors: its clique of the moral graph
  auto clique = [&](std::int64_t i, std::int64_t* c) {
    int m = 0;
    c[m++] = i;
    const PedRow& r = ped.at(i);
    for (int k = 0; k < 3 && r.p[k] > 0; ++k) c[m++] = r.p[k];
    return m;
  };
  std::int64_t c[4];
  for (std::int64_t i = 1; i <= n; ++i) {
    const int m = clique(i, c);
    for (int a = 0; a < m; ++a)
      for (int b = a + 1; b < m; ++b) join(c[a], c[b]);
  }

  // compute: the groups with a record, then the fixed levels they reach
  std::vector<char> group(static_cast<std::size_t>(n) + 1, 0), fixed_reached(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 1; i <= n; ++i)
    if (!ped.is_fixed(i) && reached[static_cast<std::size_t>(i - 1)]) group[static_cast<std::size_t>(find(i))] = 1;
  for (std::int64_t i = 1; i <= n; ++i) {
    if (ped.is_fixed(i) && reached[static_cast<std::size_t>(i - 1)]) fixed_reached[static_cast<std::size_t>(i)] = 1;
    const int m = clique(i, c);
    bool any = false;
    for (int a = 0; a < m; ++a) any = any || (!ped.is_fixed(c[a]) && group[static_cast<std::size_t>(find(c[a]))]);
    if (any)
      for (int a = 0; a < m; ++a)
        if (ped.is_fixed(c[a])) fixed_reached[static_cast<std::size_t>(c[a])] = 1;
  }

  // write
  std::vector<std::int32_t> out;
  for (std::int64_t i = 1; i <= n; ++i)
    if (ped.is_fixed(i) && !fixed_reached[static_cast<std::size_t>(i)]) out.push_back(static_cast<std::int32_t>(i));
  return out;
}

// The place of the fixed level whose code is id among the PSEUDOFIX
// entries of its effect: the entry's line (an effect lists a code once),
// else the level.
std::string fixed_level_place(const std::vector<int>& entries, std::int64_t id) {
  for (int i : entries)
    if (randasfix.psfixcode(i) == id) return pseudofix_line(i);
  return "level " + std::to_string(id);
}

// The stop for the fixed levels of effect k that the data cannot estimate
// (levels, ascending), or (none given) for an effect none of whose levels
// is left random.
[[noreturn]] void unestimable_stop(int k, const std::vector<std::int32_t>& lv) {
  // set up
  const std::string name = fmt::quoted_trimmed(model.krandom(k));
  const int m = pedigreelist.iranno(k);
  int n = 0;
  auto line = [&n](const std::string& l) { errl_set(++n, fmt::free(l)); };

  // write
  if (lv.empty()) {
    line("***** ERROR : PSEUDOFIX treats every level of " + name + " as fixed: none is left random");
    line("      ... the effect's variance then has no level to be estimated from, and its levels are those of a "
         "fixed effect: fit it as one, or treat fewer levels as fixed");
  } else {
    line("***** ERROR : PSEUDOFIX treats levels of " + name + " as fixed whose values the data cannot estimate");
    const std::vector<int> entries = pseudo_fixed_entries(k);
    const std::size_t shown = std::min<std::size_t>(lv.size(), 100);
    for (std::size_t j = 0; j < shown; ++j) line("      " + fixed_level_place(entries, pedigreelist.idwec(lv[j], m)));
    if (shown < lv.size()) line("      ... and " + std::to_string(lv.size() - shown) + " more");
    line("      ... no record reaches such a value: neither one of its own nor one of a level joined to it in the "
         "pedigree other than through levels treated as fixed");
    line("      ... leave these levels out of PSEUDOFIX (with their records elsewhere, or none, they are "
         "predicted as the others are)");
  }
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

// The pedigree of an effect's levels with the means given its fixed
// values, kept for the least-squares check's products.
struct HeldMeans {
  LevelPedigree ped;
  std::vector<double> root;
  FixedMeans fm;
  HeldMeans(LevelPedigree p, std::vector<double> r) : ped(std::move(p)), root(std::move(r)), fm(ped) {}
};

// fixed_rows: the coefficients K(l, f) of effect k's levels on its fixed
// values (scaled as the file's matrix is: root_l K_lf / root_f; a fixed
// level's own 1 and 0 at the other fixed values), as products with the
// pedigree, for the least-squares check: a column of K, or K' w, costs a
// pass up and down the pedigree, so neither K nor a product of it with
// itself is ever held whole.
RandAsFix::FixedRows fixed_rows(int k, LevelPedigree ped, std::vector<double> root) {
  // set up
  RandAsFix::FixedRows out;
  out.irand = k;
  out.levels = ped.size();
  const auto held = std::make_shared<const HeldMeans>(std::move(ped), std::move(root));
  if (!held->fm.ok()) return out;
  const std::vector<std::int32_t>& fixed = held->fm.fixed();

  // compute: the two products, the scaling root taken on either side,
  // level-major over the span
  // (without dosage compensation every root is 1, and a product or
  // quotient with 1 gives its value back: nothing to scale)
  const bool scaled = std::any_of(held->root.begin(), held->root.end(), [](double r) { return r != 1.0; });
  out.columns = [held, scaled](int f0, int nb, std::vector<double>& col) {
    const HeldMeans& h = *held;
    const std::vector<std::int32_t>& fx = h.fm.fixed();
    const std::vector<std::int32_t>& span = h.fm.span().level;
    h.fm.unit_means(f0, nb, col);
    const auto unb = z(nb);
    for (std::size_t j = 0; j < span.size(); ++j) {
      const std::int32_t l = span[j];
      double* c = &col[j * unb];
      if (h.ped.is_fixed(l)) {
        for (int b = 0; b < nb; ++b) c[b] = l == fx[z(f0 + b)] ? 1.0 : 0.0;
      } else if (scaled) {
        const double rl = h.root[z(l - 1)];
        for (int b = 0; b < nb; ++b) c[b] = c[b] * rl / h.root[z(fx[z(f0 + b)] - 1)];
      }
    }
  };
  out.products = [held, scaled](double* w, int nb, std::vector<double>& kw) {
    const HeldMeans& h = *held;
    const std::vector<std::int32_t>& fx = h.fm.fixed();
    const std::vector<std::int32_t>& span = h.fm.span().level;
    const auto unb = z(nb);
    for (std::size_t j = 0; scaled && j < span.size(); ++j) {
      const double r = h.root[z(span[j] - 1)];
      for (std::size_t b = 0; b < unb; ++b) w[j * unb + b] *= r;
    }
    h.fm.span_products(w, nb, kw);
    for (int b = 0; scaled && b < nb; ++b)
      for (std::size_t f = 0; f < fx.size(); ++f) kw[f + z(b) * fx.size()] /= h.root[z(fx[f] - 1)];
  };

  // write: the span and the lines for the messages
  out.span = held->fm.span().level;
  const std::vector<int> entries = pseudo_fixed_entries(k);
  const int matrix = pedigreelist.iranno(k);
  for (std::int32_t f : fixed) out.line.push_back(fixed_level_place(entries, pedigreelist.idwec(f, matrix)));
  return out;
}

// deviation_errors: solutions.solerrw = the terms from the columns of G
// that column gives, when the files take errors and some effect has fixed
// levels; unallocated otherwise.
void deviation_errors(const InverseColumn& column) {
  // check inputs
  auto& so = solutions;
  so.solerrw.dealloc();
  if (!so.solserrors || !options.pseudofix) return;

  // compute
  std::vector<double> terms;
  deviation_terms(column, terms);

  // write
  if (terms.empty()) return;
  const std::int64_t n = numbers.nsrow;
  so.solerrw.alloc("SOLERRW", 1, n, 0.0);
  for (std::int64_t r = 1; r <= n; ++r) so.solerrw(r) = terms[static_cast<std::size_t>(r - 1)];
}

// A record's design of an effect is 1 but in a random regression (its
// basis values) and a reduced-rank fit (its loadings).
bool unit_design() { return !options.randreg && !options.principal; }

// The least-squares check takes the fixed values as columns of the fixed
// part only without a factor (with one each has its prior), and where a
// record's design of the effect is 1.
bool fixed_values_are_columns() { return randasfix.psfixfact <= 0.0 && unit_design(); }

// The run checks the fixed values with the records' multipliers: the
// iterative solution run (solvit_mme) alone; --s1step takes no such model
// and --sweet numbers the pairs' equations level by level together.
bool check_takes_multipliers() {
  return options.solvitonly && !options.dense_mme && !options.s1step && !options.sweetfa;
}

}  // namespace

void hold_fixed_values() {
  randasfix.fixedrows.clear();
  if (!options.pseudofix || !fixed_values_are_columns()) return;
  for (int k = 1; k <= numbers.krand; ++k) {
    if (!pedigree_based(cov_option(model.kovrnd(k))) || pseudo_fixed_entries(k).empty()) continue;
    std::vector<double> root;
    LevelPedigree ped = relationship_levels(k, levels.rn_nlev(k, 1), root);
    randasfix.fixedrows.push_back(fixed_rows(k, std::move(ped), std::move(root)));
  }
}

void check_fixed_levels() {
  // check inputs
  if (!options.pseudofix) return;

  // compute: the levels the records reach, then each effect's fixed levels
  const std::vector<std::vector<char>> reached = reached_levels();
  for (int k = 1; k <= numbers.krand; ++k) {
    const auto& mask = reached[static_cast<std::size_t>(k - 1)];
    if (mask.empty()) continue;
    const std::int64_t n = levels.rn_nlev(k, 1);
    std::vector<double> root;
    LevelPedigree ped = relationship_levels(k, n, root);
    std::int64_t nfixed = 0;
    for (std::int64_t i = 1; i <= n; ++i) nfixed += ped.is_fixed(i) ? 1 : 0;
    if (nfixed == n) unestimable_stop(k, {});
    // with a factor every fixed level has its prior N(0, sigma2 / factor):
    // none is then without an estimate, nor its value a column of the
    // fixed part
    if (randasfix.psfixfact > 0.0) continue;
    if (const std::vector<std::int32_t> lv = unestimable(ped, mask); !lv.empty()) unestimable_stop(k, lv);
    // the least-squares check then tests the fixed values against the
    // fixed effects (a bull whose calves are all of herds of his own).
    // The iterative solutions make that test alone (under --nolsq too:
    // no factorisation follows to find such a value), before they
    // iterate; the solution run with the records' multipliers where the
    // design is not 1
    const bool lsq_stage = !options.solvitonly && !options.skiplsq;
    const bool iterative = options.solvitonly && !options.dense_mme;
    if (((lsq_stage || iterative) && unit_design()) || check_takes_multipliers())
      randasfix.fixedrows.push_back(fixed_rows(k, std::move(ped), std::move(root)));
  }
}

SubjectMultipliers fixed_value_multipliers() {
  // check inputs: no fixed values to check, or a design of 1, needs none
  if (randasfix.fixedrows.empty() || unit_design() || !check_takes_multipliers()) return {};

  // set up: the multipliers of the point in hand, as the assembly's pass
  // forms them
  if (options.randreg) {
    return [lay = rr_layout(options.principal)]() -> const Arr2<double>& {
      std::string text;
      if (get_dvec_rreg(lay, ddvecs, datavecs, text) != MmmStatus::Ok) zlm_stop(text);
      return ddvecs.dd;
    };
  }
  dvec_combs_muv(options.principal);
  return [plan = dvec_plan(0)]() -> const Arr2<double>& {
    std::string text;
    if (get_dvec_muv(0, datavecs.icombi, plan, ddvecs, datavecs, text) != MmmStatus::Ok) {
      if (text.empty()) stopzelmor();
      zlm_stop(text);
    }
    return ddvecs.dd;
  };
}

void deviation_terms(const InverseColumn& column, std::vector<double>& terms) {
  // check inputs
  terms.clear();
  if (!options.pseudofix || options.principal) return;

  // compute: each effect with fixed levels
  for (int k = 1; k <= numbers.krand; ++k) {
    if (!pedigree_based(cov_option(model.kovrnd(k))) || pseudo_fixed_entries(k).empty()) continue;
    if (terms.empty()) terms.assign(static_cast<std::size_t>(std::max<std::int64_t>(numbers.nsrow, 0)), 0.0);
    effect_terms(k, column, terms);
  }
}

void held_deviation_errors() {
  // a column of G by a solve with the factor held
  const HeldFactor held = held_factor();
  const std::int64_t n = numbers.nsrow;
  deviation_errors([&](std::int64_t row, std::vector<double>& col) {
    col.assign(static_cast<std::size_t>(n), 0.0);  // the right-hand-side row n stays 0
    col[static_cast<std::size_t>(row - 1)] = 1.0;
    if (const FactResult st = held.solve(col.data()); !st.ok()) stop_factor_status(st);
  });
}

void deviation_errors_done() {
  auto& so = solutions;
  if (!so.solerrw.allocated() || !so.solserrors) return;
  for (std::int64_t r = 1; r <= std::min(so.solerrw.hi(), so.solerrs.hi()); ++r) so.solerrw(r) += so.solerrs(r);
}

void dense_deviation_errors() {
  // a column of the packed inverse
  const std::int64_t n = numbers.nsrow;
  deviation_errors([n](std::int64_t row, std::vector<double>& col) {
    col.resize(static_cast<std::size_t>(n));
    for (std::int64_t r = 1; r <= n; ++r) col[static_cast<std::size_t>(r - 1)] = densemme.zdense(ijdense(r, row, n));
  });
  deviation_errors_done();
}

namespace {

// relationship_times: w := A w for the nb columns of w (n by nb, level i at
// i-1 + b n), A = T D T' of the pedigree's rows (ancestors numbered below
// their descendants): up the pedigree for T' w, the variances, down for T.
void relationship_times(const LevelPedigree& ped, int nb, double* w) {
  const std::int64_t n = ped.size();
  for (int b = 0; b < nb; ++b) {
    double* x = w + z(b) * z(n);
    for (std::int64_t i = n; i >= 1; --i) {
      const PedRow& r = ped.at(i);
      for (int k = 0; k < 3 && r.p[k] > 0; ++k) x[z(r.p[k] - 1)] += r.c[k] * x[z(i - 1)];
    }
    for (std::int64_t i = 1; i <= n; ++i) {
      const PedRow& r = ped.at(i);
      double s = r.var * x[z(i - 1)];
      for (int k = 0; k < 3 && r.p[k] > 0; ++k) s += r.c[k] * x[z(r.p[k] - 1)];
      x[z(i - 1)] = s;
    }
  }
}

}  // namespace

GivenFixedStatus given_fixed_times(int k, std::int64_t n, int c, std::int64_t stride, double* w) {
  // set up: the pedigree with its variances and fixed marks, the means
  // given the fixed values
  std::vector<double> root;
  const LevelPedigree ped = relationship_levels(k, n, root);
  if (std::none_of(ped.fixed.begin(), ped.fixed.end(), [](char f) { return f != 0; })) return GivenFixedStatus::NoFixed;
  const FixedMeans fm(ped);
  if (!fm.ok()) return GivenFixedStatus::Singular;
  const std::vector<std::int32_t>& fixed = fm.fixed();
  const int m = static_cast<int>(fixed.size());
  const double factor = randasfix.psfixfact;

  // compute: x = S w by columns, then A x, then what the fixed levels'
  // values tell of it taken away (the covariance of the other levels given
  // them), with a factor their prior K K' / factor added
  std::vector<double> x(z(n) * z(c)), ax, cf(z(m) * z(c)), kk, pr;
  for (int b = 0; b < c; ++b)
    for (std::int64_t i = 1; i <= n; ++i)
      x[z(i - 1) + z(b) * z(n)] = root[z(i - 1)] * w[z(i - 1) * z(stride) + z(b)];
  ax = x;
  relationship_times(ped, c, ax.data());
  for (int b = 0; b < c; ++b)
    for (int f = 0; f < m; ++f) cf[z(f) + z(b) * z(m)] = ax[z(fixed[z(f)] - 1) + z(b) * z(n)];
  fm.means(cf.data(), c, kk);
  for (std::size_t e = 0; e < ax.size(); ++e) ax[e] -= kk[e];
  if (factor > 0.0) {
    fm.products(x.data(), c, pr);
    fm.means(pr.data(), c, kk);
    for (std::size_t e = 0; e < ax.size(); ++e) ax[e] += kk[e] / factor;
  }

  // write: S times it; without a factor a fixed level takes no part
  for (int b = 0; b < c; ++b)
    for (std::int64_t i = 1; i <= n; ++i) {
      double& out = w[z(i - 1) * z(stride) + z(b)];
      out = factor > 0.0 || !ped.is_fixed(i) ? root[z(i - 1)] * ax[z(i - 1) + z(b) * z(n)] : 0.0;
    }
  return GivenFixedStatus::Ok;
}

std::vector<double> fixed_level_means(int k) {
  // check inputs: without a factor a fixed level's value is a parameter
  std::vector<double> out;
  if (!options.pseudofix || randasfix.psfixfact > 0.0) return out;
  if (!pedigree_based(cov_option(model.kovrnd(k))) || pseudo_fixed_entries(k).empty()) return out;
  const std::int64_t n = levels.rn_nlev(k, 1);
  std::vector<double> root;
  const LevelPedigree ped = relationship_levels(k, n, root);
  const FixedMeans fm(ped);
  if (!fm.ok()) return out;
  const std::vector<std::int32_t>& fixed = fm.fixed();
  const int m = static_cast<int>(fixed.size()), nc = model.krfit(k);
  if (m == 0) return out;

  // compute: the fixed levels' solutions as the relationship matrix
  // unscaled takes them, their means at every level
  const auto& sol = solutions.solns;
  std::vector<double> c(z(m) * z(nc), 0.0), mean;
  for (int j = 1; j <= nc; ++j)
    for (int f = 0; f < m; ++f) {
      const std::int64_t row = level_row(k, fixed[z(f)], j);
      if (row > 0) c[z(f) + z(j - 1) * z(m)] = sol(row) / root[z(fixed[z(f)] - 1)];
    }
  fm.means(c.data(), nc, mean);

  // write: level-major, scaled as the file's matrix is
  out.assign(z(n) * z(nc), 0.0);
  for (std::int64_t i = 1; i <= n; ++i)
    for (int j = 0; j < nc; ++j) out[z(i - 1) * z(nc) + z(j)] = root[z(i - 1)] * mean[z(i - 1) + z(j) * z(n)];
  return out;
}

}  // namespace zl
