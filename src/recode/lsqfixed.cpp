#include "recode/lsqfixed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/widths.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/equations.h"
#include "recode/lsqchains.h"
#include "recode/lsqelim.h"
#include "recode/recfiles.h"
#include "sparse/linkedlist.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/solutions.h"

namespace zl {

namespace {

// The store holds row r of the check as row r - shift (rows from 1; the
// mean rows lie below 1), but for the ZEROUT levels beyond the program's
// own constraints, which come last (moved): their pivots are then those
// against every row the model keeps.  Under PSEUDOFIX the values of the
// fixed levels are columns of the fixed part too: npseudo rows of their
// own, after the rows the model keeps and before the ZEROUT levels.
struct Rows {
  std::int32_t nrow = 1, neqfix = 0;
  std::int64_t nnrow = 0;
  std::int32_t shift = 0;
  std::int64_t npseudo = 0, pseudo0 = 0;  // the fixed values' rows: pseudo0 + 1 .. pseudo0 + npseudo
  std::vector<std::int32_t> store;  // row r of the check -> its row of the store (empty: r - shift)
  std::vector<std::int32_t> check;  // row of the store -> row of the check (entry 0 unused)
  std::int32_t at(std::int32_t r) const { return store.empty() ? r - shift : store[static_cast<std::size_t>(r - nrow)]; }
  std::int32_t of(std::int64_t row) const {
    return check.empty() ? static_cast<std::int32_t>(row) + shift : check[static_cast<std::size_t>(row)];
  }
  std::int64_t total() const { return nnrow + npseudo; }
  bool pseudo(std::int64_t row) const { return row > pseudo0 && row <= pseudo0 + npseudo; }
};

// The rows of the fixed values of PSEUDOFIX: row p (from 0) of the block
// is coefficient j of fixed level f of fixedrows entry e.  A record's
// level l (from 0) of such an effect, coefficient j, is its term t =
// term0[e] + l nf + j: the term's row of Z K (Z the records' design of the
// effect: 1, or the record's multiplier of the coefficient) is z K(l, :)
// in the rows of coefficient j.  Only the levels of
// an entry's span have a row of K that is not 0: at[e] holds the span
// position of each level (index l; -1 outside).
struct PseudoRows {
  std::vector<std::int64_t> first;  // per entry: its first row of the block
  std::vector<std::int64_t> term0;  // per entry: its first term
  std::vector<std::vector<std::int32_t>> at;
  std::int64_t count = 0;
  std::int64_t terms = 0;
  static std::int64_t nf(std::size_t e) { return model.krfit(randasfix.fixedrows[e].irand); }
  // row: the block's row of entry e, fixed level f, coefficient j (from 0)
  std::int64_t row(std::size_t e, std::int64_t f, std::int64_t j) const { return first[e] + f * nf(e) + j; }
  // entry: the entry of term t
  std::size_t entry(std::int64_t t) const {
    std::size_t e = 0;
    while (e + 1 < term0.size() && term0[e + 1] <= t) ++e;
    return e;
  }
  // level, coefficient: of term t of entry e with nf coefficients (a
  // division spared where the effect has one)
  std::int64_t level(std::size_t e, std::int64_t nf, std::int64_t t) const { return nf == 1 ? t - term0[e] : (t - term0[e]) / nf; }
  std::int64_t coefficient(std::size_t e, std::int64_t nf, std::int64_t t) const { return nf == 1 ? 0 : (t - term0[e]) % nf; }
  // span_position: the span position of term t's level; -1 outside
  std::int32_t span_position(std::int64_t t) const {
    const std::size_t e = entry(t);
    return at[e][static_cast<std::size_t>(level(e, nf(e), t))];
  }
};

PseudoRows pseudo_rows() {
  PseudoRows p;
  for (std::size_t e = 0; e < randasfix.fixedrows.size(); ++e) {
    const auto& fr = randasfix.fixedrows[e];
    p.first.push_back(p.count);
    p.term0.push_back(p.terms);
    p.count += static_cast<std::int64_t>(fr.line.size()) * PseudoRows::nf(e);
    p.terms += fr.levels * PseudoRows::nf(e);
    std::vector<std::int32_t>& at = p.at.emplace_back(static_cast<std::size_t>(fr.levels), -1);
    for (std::size_t j = 0; j < fr.span.size(); ++j) at[static_cast<std::size_t>(fr.span[j] - 1)] = static_cast<std::int32_t>(j);
  }
  return p;
}

// A record's term of an effect with fixed levels: t, and z, the record's
// design of it.
struct PseudoTerm {
  std::int64_t t;
  double z;
};

// pseudo_terms: the terms of record col of the current subject: its level
// of each effect with fixed levels, coefficient j, with its multiplier of
// that position (mult, null: 1); one of 0 adds nothing and is left out.
void pseudo_terms(const PseudoRows& p, int col, const Arr2<double>* mult, std::vector<PseudoTerm>& out) {
  out.clear();
  const auto& d = datavecs;
  for (int m = 1; m <= numbers.meff; ++m) {
    const std::int32_t at = d.ieqnr(m, col);
    if (at <= 0) continue;
    const double z = mult ? (*mult)(m, col) : 1.0;
    if (z == 0.0) continue;
    const std::int64_t eq = d.jvec(at);
    for (std::size_t k = 0; k < randasfix.fixedrows.size(); ++k) {
      const auto& fr = randasfix.fixedrows[k];
      const std::int64_t off = eq - mudmap.rn_start(fr.irand) - 1;
      if (off >= 0 && off < fr.levels * PseudoRows::nf(k)) out.push_back({p.term0[k] + off, z});
    }
  }
}

// The records' products with the fixed values' columns, gathered term by
// term in the pass over the data: the columns themselves (K dense) are
// formed a block at a time afterwards, and K' Z'Z K by the pedigree, so
// that the cost grows with the fixed levels, not with their square per
// record.  Only terms of the spans are held: a term outside meets a row
// of K of 0.  But for covariables, whose values sum to a rounding that
// the order of equal keys after merge's sort decides, and that order the
// other products change: there every record product is held.
struct PseudoProducts {
  struct Cross {  // X(r, row) Z(r, t) summed over the records r
    std::int64_t t;
    std::int32_t row;  // of the store
    double x;
  };
  struct Pair {  // Z(r, t1) Z(r, t2) summed over the records r
    std::int64_t t1, t2;
    double n;
  };
  std::vector<Cross> cross;
  std::vector<Pair> pairs;
  bool every_cross = false;  // hold the cross products of every term
  std::vector<PseudoTerm> spanned;  // work: a record's terms of the spans

  // add: one record's rows of X (store rows, values) and terms (a design
  // of 1 multiplies nothing: x z is x, z z 1)
  void add(const PseudoRows& pr, int nx, const std::int32_t* rows, const double* x, const std::vector<PseudoTerm>& terms) {
    spanned.clear();
    for (const PseudoTerm& t : terms)
      if (pr.span_position(t.t) >= 0) spanned.push_back(t);
    for (const PseudoTerm& t1 : every_cross ? terms : spanned)
      for (int i = 0; i < nx; ++i) cross.push_back({t1.t, rows[i], x[i] * t1.z});
    for (const PseudoTerm& t1 : spanned)
      for (const PseudoTerm& t2 : spanned) pairs.push_back({t1.t, t2.t, t1.z * t2.z});
  }
  // merge: equal keys summed; the cross products sorted by row, then
  // term, the pairs by t2, then t1 (with a design of 1 the counts are
  // whole numbers, whose sums no order changes)
  void merge() {
    std::sort(cross.begin(), cross.end(), [](const Cross& a, const Cross& b) { return a.row != b.row ? a.row < b.row : a.t < b.t; });
    std::size_t k = 0;
    for (std::size_t i = 0; i < cross.size(); ++i)
      if (k > 0 && cross[k - 1].row == cross[i].row && cross[k - 1].t == cross[i].t) cross[k - 1].x += cross[i].x;
      else cross[k++] = cross[i];
    cross.resize(k);
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.t2 != b.t2 ? a.t2 < b.t2 : a.t1 < b.t1; });
    k = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (k > 0 && pairs[k - 1].t2 == pairs[i].t2 && pairs[k - 1].t1 == pairs[i].t1) pairs[k - 1].n += pairs[i].n;
      else pairs[k++] = pairs[i];
    pairs.resize(k);
  }
};

// merge_one: values v of the ascending columns c into store row r (added).
void merge_one(std::int64_t r, const std::vector<std::int32_t>& c, const std::vector<double>& v) {
  if (c.empty()) return;
  lsq_room(static_cast<std::int64_t>(c.size()));
  if (llnkzhz(r, static_cast<int>(c.size()), c.data(), v.data(), true) != LlStatus::Ok) llnkzhz_stop();
}

// A block of K's columns holds as many as 4 MB leave room for over the
// span, but never fewer than kPseudoWidth (nor more than the entry's
// fixed levels).  Each block costs passes over the span and the records
// reaching it: a width shrinking with the span (one column at 400,000
// animals) made the cost grow with the square of the span.  At
// kPseudoWidth, the widest block whose loops unroll (by_width), there are
// at most m / kPseudoWidth blocks, each linear in the span, in span x
// kPseudoWidth x 8 bytes (25 MB at 400,000).  (The products with
// A_FF^-1 round by the width of a call: below 65,536 levels of span the
// blocks keep the width they always had.)
constexpr std::int64_t kPseudoBlock = std::int64_t{1} << 19;
constexpr int kPseudoWidth = 8;

// pseudo_width: the columns of a block of an entry with m fixed levels
// over a span of s levels.
int pseudo_width(std::size_t s, int m) {
  const std::int64_t room = kPseudoBlock / std::max<std::int64_t>(static_cast<std::int64_t>(s), 1);
  return static_cast<int>(std::clamp<std::int64_t>(std::max<std::int64_t>(room, kPseudoWidth), 1, std::max(m, 1)));
}

// What an entry's blocks take of the records' products, formed once, in
// the order of the span: each cross product of a term of the entry's span
// (the X row's place among the rows, rows ascending; in the order of the
// terms within a row), and each pair whose terms t2 are the entry's, both
// terms in their spans, with the W (entry and coefficient of t1) it adds
// to.
struct EntryPlan {
  struct Cross {
    std::int32_t l, row, j2;
    double x;
  };
  struct Pair {
    std::int32_t l2, l1, group, j2;
    double n;
  };
  std::vector<std::int32_t> rows;  // the X rows reaching the span, ascending
  std::vector<Cross> cross;        // by span position
  std::vector<Pair> pairs;         // in the order of the pairs
  std::vector<std::pair<std::size_t, std::int64_t>> groups;
  // every pair a level's with itself, of the entry's one coefficient (a
  // record reaches one level of the effect): W is then each level's count
  // (its records' squared designs summed) times its row of K, formed in
  // K's place
  bool diagonal = false;
};

EntryPlan entry_plan(const PseudoRows& pr, const PseudoProducts& pp, std::size_t e2) {
  // set up
  EntryPlan plan;
  const std::int64_t nf2 = PseudoRows::nf(e2);
  const std::int64_t t_lo = pr.term0[e2], t_hi = t_lo + randasfix.fixedrows[e2].levels * nf2;
  auto at2 = [&](std::int64_t t) {
    return t >= t_lo && t < t_hi ? pr.at[e2][static_cast<std::size_t>(pr.level(e2, nf2, t))] : std::int32_t{-1};
  };

  // compute: the cross products (sorted by row, then term: a row's in
  // the order of its terms, so that a stable sort by span position keeps
  // each row's sum in that order), then the pairs (sorted by t2: the
  // entry's are one run)
  for (const PseudoProducts::Cross& c : pp.cross) {
    const std::int32_t l = at2(c.t);
    if (l < 0) continue;
    if (plan.rows.empty() || plan.rows.back() != c.row) plan.rows.push_back(c.row);
    plan.cross.push_back({l, static_cast<std::int32_t>(plan.rows.size() - 1), static_cast<std::int32_t>(pr.coefficient(e2, nf2, c.t)), c.x});
  }
  std::stable_sort(plan.cross.begin(), plan.cross.end(), [](const EntryPlan::Cross& a, const EntryPlan::Cross& b) { return a.l < b.l; });
  auto q = std::lower_bound(pp.pairs.begin(), pp.pairs.end(), t_lo,
                            [](const PseudoProducts::Pair& a, std::int64_t t) { return a.t2 < t; });
  for (; q != pp.pairs.end() && q->t2 < t_hi; ++q) {
    const std::int32_t l2 = at2(q->t2);
    const std::size_t e1 = pr.entry(q->t1);
    const std::int64_t nf1 = PseudoRows::nf(e1);
    const std::int32_t l1 = pr.at[e1][static_cast<std::size_t>(pr.level(e1, nf1, q->t1))];
    if (l2 < 0 || l1 < 0) continue;  // W outside the span of t1's entry meets K's rows of 0 there
    const std::pair<std::size_t, std::int64_t> g{e1, pr.coefficient(e1, nf1, q->t1)};
    auto found = std::find(plan.groups.begin(), plan.groups.end(), g);
    if (found == plan.groups.end()) found = plan.groups.insert(found, g);
    plan.pairs.push_back({l2, l1, static_cast<std::int32_t>(found - plan.groups.begin()),
                          static_cast<std::int32_t>(pr.coefficient(e2, nf2, q->t2)), q->n});
  }
  // (the sweep meets the pairs in the order of the span: one a level)
  plan.diagonal = nf2 == 1 && plan.groups.size() == 1 && plan.groups[0].first == e2 &&
                  std::all_of(plan.pairs.begin(), plan.pairs.end(), [](const EntryPlan::Pair& p) { return p.l1 == p.l2; }) &&
                  std::adjacent_find(plan.pairs.begin(), plan.pairs.end(), [](const EntryPlan::Pair& a, const EntryPlan::Pair& b) {
                    return a.l1 >= b.l1;
                  }) == plan.pairs.end();
  return plan;
}

// add_pseudo_block: the fixed values' rows of X'Z K and K'Z'Z K into the
// store, the block's row p at store row base + p: column blocks of K, each
// time with the cross products of the rows of X reaching it and, through
// K', with the other fixed values.  Takes pp's products.
void add_pseudo_block(const PseudoRows& pr, PseudoProducts& pp, std::int64_t base) {
  // set up: each entry's plan, the records' products then gone before the
  // blocks are held; the upper triangle of K'Z'Z K, dense (the fixed
  // values are few)
  std::vector<EntryPlan> plans;
  for (std::size_t e = 0; e < randasfix.fixedrows.size(); ++e) plans.push_back(entry_plan(pr, pp, e));
  pp = PseudoProducts{};
  auto& L = linked_list;
  const auto np = static_cast<std::size_t>(pr.count);
  std::vector<double> g(np * np, 0.0);
  std::vector<double> kb, kw, acc;
  std::vector<std::vector<double>> wg;  // kept from block to block (fresh ones cost page faults)
  std::vector<std::int32_t> cols, used;
  std::vector<double> vals;

  // compute: by entry e2, block of its fixed levels and coefficient j2
  for (std::size_t e2 = 0; e2 < randasfix.fixedrows.size(); ++e2) {
    const auto& fr2 = randasfix.fixedrows[e2];
    const std::int64_t nf2 = PseudoRows::nf(e2);
    const int m2 = static_cast<int>(fr2.line.size());
    if (m2 == 0 || !fr2.columns) continue;
    // the products with the levels of the entry's span alone: elsewhere
    // K's columns are 0, whose terms add nothing, so each block's passes
    // follow the records that reach the fixed levels' span
    const EntryPlan& plan = plans[e2];
    if (wg.size() < plan.groups.size()) wg.resize(plan.groups.size());
    const auto s2 = fr2.span.size();
    const int nb = pseudo_width(s2, m2);
    for (int f0 = 0; f0 < m2; f0 += nb) {
      const int cols_b = std::min(nb, m2 - f0);
      const auto ucb = static_cast<std::size_t>(cols_b);
      fr2.columns(f0, cols_b, kb);
      // one sweep down the span: X'Z K, each row of X reaching a term of
      // the entry summed over its terms; and where the pairs are a
      // level's with itself, W = Z'Z K_b in K_b's place (the sum W's rows
      // start from, 0, added to each count's product)
      acc.assign(plan.rows.size() * static_cast<std::size_t>(nf2) * ucb, 0.0);
      by_width(cols_b, [&](auto width) {
        const std::size_t nw = decltype(width)::value > 0 ? decltype(width)::value : ucb;
        auto c = plan.cross.begin();
        auto q = plan.pairs.begin();
        for (std::size_t j = 0; j < s2; ++j) {
          double* __restrict kl = &kb[j * nw];
          for (; c != plan.cross.end() && static_cast<std::size_t>(c->l) == j; ++c) {
            double* __restrict a = &acc[(static_cast<std::size_t>(c->row) * static_cast<std::size_t>(nf2) + static_cast<std::size_t>(c->j2)) * nw];
            const double x = c->x;
            for (std::size_t b = 0; b < nw; ++b) a[b] += x * kl[b];
          }
          if (!plan.diagonal) continue;
          if (q != plan.pairs.end() && static_cast<std::size_t>(q->l1) == j) {
            const double n = (q++)->n;
            for (std::size_t b = 0; b < nw; ++b) kl[b] = 0.0 + n * kl[b];
          } else {
            for (std::size_t b = 0; b < nw; ++b) kl[b] = 0.0;
          }
        }
      });
      // X'Z K into the store, one merge per row and coefficient
      for (std::size_t r = 0; r < plan.rows.size(); ++r) {
        const std::int32_t row = plan.rows[r];
        for (std::int64_t j2 = 0; j2 < nf2; ++j2) {
          const double* a = &acc[(r * static_cast<std::size_t>(nf2) + static_cast<std::size_t>(j2)) * ucb];
          cols.clear();
          vals.clear();
          for (int b = 0; b < cols_b; ++b) {
            const double v = a[b];
            if (v == 0.0) continue;
            const auto p = static_cast<std::int32_t>(base + pr.row(e2, f0 + b, j2));
            if (row < p) {
              cols.push_back(p);
              vals.push_back(v);
            } else {  // a ZEROUT level, after the fixed values
              merge_one(p, {row}, {v});
            }
          }
          merge_one(row, cols, vals);
        }
      }
      // K'Z'Z K: K' W for each W, of each entry and coefficient of t1,
      // formed from the pairs of terms (t1, t2 of coefficient j2)
      auto put = [&](std::size_t e1, std::int64_t j1, std::int64_t j2) {
        const std::size_t m1 = randasfix.fixedrows[e1].line.size();
        for (int b = 0; b < cols_b; ++b)
          for (std::size_t f1 = 0; f1 < m1; ++f1)
            g[static_cast<std::size_t>(pr.row(e1, static_cast<std::int64_t>(f1), j1)) +
              static_cast<std::size_t>(pr.row(e2, f0 + b, j2)) * np] = kw[f1 + static_cast<std::size_t>(b) * m1];
      };
      if (plan.diagonal) {
        fr2.products(kb.data(), cols_b, kw);
        put(e2, 0, 0);
        continue;
      }
      for (std::int64_t j2 = 0; j2 < nf2; ++j2) {
        used.clear();
        for (const EntryPlan::Pair& p : plan.pairs) {
          if (p.j2 != j2) continue;
          std::vector<double>& w = wg[static_cast<std::size_t>(p.group)];
          if (std::find(used.begin(), used.end(), p.group) == used.end()) {
            used.push_back(p.group);
            w.assign(randasfix.fixedrows[plan.groups[static_cast<std::size_t>(p.group)].first].span.size() * ucb, 0.0);
          }
          double* wl = &w[static_cast<std::size_t>(p.l1) * ucb];
          const double* kl = &kb[static_cast<std::size_t>(p.l2) * ucb];
          const double n = p.n;
          for (std::size_t b = 0; b < ucb; ++b) wl[b] += n * kl[b];
        }
        for (const std::int32_t i : used) {
          const auto [e1, j1] = plan.groups[static_cast<std::size_t>(i)];
          randasfix.fixedrows[e1].products(wg[static_cast<std::size_t>(i)].data(), cols_b, kw);
          put(e1, j1, j2);
        }
      }
    }
  }

  // write: the diagonal, and each row's later columns
  for (std::size_t a = 0; a < np; ++a) {
    L.dia(base + static_cast<std::int64_t>(a)) += g[a + a * np];
    cols.clear();
    vals.clear();
    for (std::size_t b = a + 1; b < np; ++b)
      if (const double v = g[a + b * np]; v != 0.0) {
        cols.push_back(static_cast<std::int32_t>(base + static_cast<std::int64_t>(b)));
        vals.push_back(v);
      }
    merge_one(base + static_cast<std::int64_t>(a), cols, vals);
  }
}

// pseudo_stop: the fixed values whose rows (of the block, ascending) are
// dependent on the fixed effects and the fixed values before them: their
// data cannot tell them from the fixed effects, or (unreached, by row of
// the block) their column is 0: no record reaches them (a random
// regression's coefficient whose covariable is 0 at all its records), as
// the factorisation names such a level.
[[noreturn]] void pseudo_stop(const PseudoRows& p, const std::vector<std::int64_t>& rows, const std::vector<char>& unreached) {
  // set up
  int n = 0;
  auto line = [&n](const std::string& l) { errl_set(++n, fmt::free(l)); };
  auto named = [&](std::int64_t r) {
    std::size_t e = 0;
    while (e + 1 < p.first.size() && p.first[e + 1] <= r) ++e;
    const auto& fr = randasfix.fixedrows[e];
    const std::int64_t nf = model.krfit(fr.irand), f = (r - p.first[e]) / nf, j = (r - p.first[e]) % nf;
    line("      " + fr.line[static_cast<std::size_t>(f)] + (nf > 1 ? " (its coefficient " + std::to_string(j + 1) + ")" : ""));
  };
  // the rows of either kind, at most 50 each
  auto lines_of = [&](bool empty) {
    int shown = 0;
    for (std::int64_t r : rows) {
      if ((unreached[static_cast<std::size_t>(r)] != 0) != empty) continue;
      if (shown++ == 50) {
        line("      ... and more");
        break;
      }
      named(r);
    }
    return shown > 0;
  };

  // write: the values no record reaches, then those confounded
  const bool any_empty = std::any_of(rows.begin(), rows.end(), [&](std::int64_t r) { return unreached[static_cast<std::size_t>(r)] != 0; });
  if (any_empty) {
    line("***** ERROR : PSEUDOFIX treats levels as fixed whose values no record reaches: they cannot be estimated");
    lines_of(true);
    line("      ... neither the level's own records nor those its value tells about take such a value (a random "
         "regression's covariable of 0 at all of them)");
    line("      ... leave the level out of PSEUDOFIX, or give the block a factor (PSEUDOFIX k) so that the level has a "
         "prior");
  }
  if (std::any_of(rows.begin(), rows.end(), [&](std::int64_t r) { return unreached[static_cast<std::size_t>(r)] == 0; })) {
    line("***** ERROR : PSEUDOFIX treats levels as fixed whose values the data cannot tell from the fixed effects");
    lines_of(false);
    line("      ... the column such a value takes in the fixed part of the model (its own records, and its relatives' "
         "through their means given it) is one of the fixed effects' and the fixed values' before it: the data cannot "
         "tell them apart");
    line("      ... leave the level out of PSEUDOFIX, or fit the fixed effects it is confounded with otherwise");
  }
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

// The ZEROUT levels that are not constraints of the program's own (level
// 1 of an effect): equation and entry of each, ascending equations.
std::vector<std::pair<std::int32_t, int>> user_zeros() {
  std::vector<std::pair<std::int32_t, int>> out;
  const auto& mm = mmequations;
  for (int d = 1; d <= mm.naddzer; ++d)
    for (int q = 1; q <= numbers.nq; ++q) {
      const int nfx = numbers.nfix(options.equal_model ? 1 : q);
      int j = 0;
      std::int32_t l = 0;
      if (!zeroout_level(d, q, nfx, j, l) || own_zero_level(j, q, l)) continue;
      const std::int32_t eq = mudmap.fx_start(j, q) + l;
      if (std::none_of(out.begin(), out.end(), [eq](const auto& u) { return u.first == eq; })) out.emplace_back(eq, d);
    }
  std::sort(out.begin(), out.end());
  return out;
}

// move_last: the rows of the given equations to the end of the store, the
// others in their order before them, and the rows of the fixed values
// (npseudo) between the two.
void move_last(Rows& rw, const std::vector<std::pair<std::int32_t, int>>& last) {
  rw.pseudo0 = rw.nnrow - static_cast<std::int64_t>(last.size());
  if (last.empty()) return;
  const auto n = static_cast<std::size_t>(rw.nnrow);
  std::vector<char> moved(n + 1, 0);
  for (const auto& u : last) moved[static_cast<std::size_t>(u.first - rw.shift)] = 1;
  rw.store.assign(n, 0);
  rw.check.assign(static_cast<std::size_t>(rw.total()) + 1, 0);
  std::int32_t k = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) k += static_cast<std::int32_t>(rw.npseudo);
    for (std::size_t i = 1; i <= n; ++i)
      if (moved[i] == pass) {
        rw.store[i - 1] = ++k;
        rw.check[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(i) + rw.shift;
      }
  }
}

void increase_ieqzero() {
  auto& mm = mmequations;
  std::int64_t cap = std::llround(1.3f * static_cast<float>(mm.mmfix));
  mm.ieqzero.grow(std::max(cap, mm.mmfix + 1), 0);
  mm.mmfix = mm.ieqzero.hi();
}

// release_store: the check's store, the fixed values' pedigrees and the
// reader's buffers.
void release_store() {
  auto& L = linked_list;
  L.dia.dealloc();
  L.zhz.dealloc();
  L.ifirst.dealloc();
  L.inext.dealloc();
  L.ivcol.dealloc();
  L.nrczhz = 0;
  randasfix.fixedrows.clear();  // the effects' pedigrees they hold
  deall_recdata();
}

void covcaution() {
  for (const char* s : {"    Rows/columns to be zero-ed out to account for the",
                        "    additional dependency among fixed effects found",
                        "    corresponds to a (nested ?) regression coefficient !",
                        "    This may cause problems - it would be highly advisable to",
                        "    identify the level(s) of fixed effects fitted which",
                        "    cause this & specify these explicitely (in the .par file)", "    as to be zero-ed out instead !!!"})
    io::screen(s);
  zlm_caution();
}

// The records' products, held back and merged into the chains row by row.
// Merged record by record, each product walks its row's chain from the
// head, so a row that many records reach (a level crossed with thousands of
// levels of another effect) costs its whole length per record.  A flush
// walks each row it reaches once per round: round k takes the k-th product
// of each element in ascending columns, so every sum is still formed in
// record order, the first product starting it, as one by one.
class RecordMerges {
 public:
  // add: the products of one record into row irow, columns strictly
  // ascending (a record with a repeated column is merged at once).
  void add(std::int32_t irow, int n, const std::int32_t* cols, const double* vals) {
    for (int k = 1; k < n; ++k)
      if (cols[k] <= cols[k - 1]) {
        flush();
        merge(irow, n, cols, vals);
        return;
      }
    for (int k = 0; k < n; ++k) items_.push_back({irow, cols[k], vals[k], 0});
    if (static_cast<std::int64_t>(items_.size()) >= std::max<std::int64_t>(std::int64_t{1} << 20, linked_list.nrczhz))
      flush();
  }

  // flush: merges every product held, then holds none.
  void flush() {
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    for (std::size_t g0 = 0, g1 = 0; g0 < items_.size(); g0 = g1) {
      // the row's products: their rounds, then round by round
      for (g1 = g0 + 1; g1 < items_.size() && items_[g1].row == items_[g0].row; ++g1)
        if (items_[g1].col == items_[g1 - 1].col) items_[g1].round = items_[g1 - 1].round + 1;
      std::stable_sort(items_.begin() + static_cast<std::ptrdiff_t>(g0), items_.begin() + static_cast<std::ptrdiff_t>(g1),
                       [](const Item& a, const Item& b) { return a.round < b.round; });
      for (std::size_t r0 = g0, r1 = g0; r0 < g1; r0 = r1) {
        cols_.clear();
        vals_.clear();
        for (r1 = r0; r1 < g1 && items_[r1].round == items_[r0].round; ++r1) {
          cols_.push_back(items_[r1].col);
          vals_.push_back(items_[r1].val);
        }
        merge(items_[g0].row, static_cast<int>(cols_.size()), cols_.data(), vals_.data());
      }
    }
    items_.clear();
  }

 private:
  struct Item {
    std::int32_t row, col;
    double val;
    std::int32_t round;
  };
  static void merge(std::int32_t irow, int n, const std::int32_t* cols, const double* vals) {
    lsq_room(n);
    if (llnkzhz(irow, n, cols, vals, true) != LlStatus::Ok) llnkzhz_stop();
  }
  std::vector<Item> items_;
  std::vector<std::int32_t> cols_;
  std::vector<double> vals_;
};

// add_dependency: row r, with pivot p, is a further dependency: it joins
// the equations fixed at zero and is reported.
void add_dependency(std::int32_t r, double p) {
  auto& mm = mmequations;
  if (mm.nzero + 1 > mm.mmfix || mm.nzero + 1 > mm.ieqzero.hi()) increase_ieqzero();
  mm.ieqzero(++mm.nzero) = r;
  solutions.setzero(r) = 1;
  io::screen(fmt::free("LSQ : additional dependency", r, "  pivot", p));
  if (r >= 1 && r <= mm.neq_cov) covcaution();
}

// The two uses of the check: the stage, which fixes the dependencies it
// finds at zero, and the check of the fixed values alone, which changes
// nothing of the model (the iterative solutions leave the fixed part's
// dependencies to the solver) and only stops on a fixed value confounded
// with the fixed effects.
enum class LsqUse { Stage, FixedValues };

// lsq_check: the check for use; first (FixedValues) the first equation of
// the fixed part found dependent on those before it, 0 none, or -1 for a
// fixed value confounded with the fixed effects when stop is false;
// multipliers: the records' design of the fixed values' effects (empty: 1).
LsqRoute lsq_check(LsqRoute route, LsqUse use, std::int32_t* first = nullptr, bool stop = true,
                   const SubjectMultipliers& multipliers = {}) {
  // check inputs: the check may be switched off
  const bool stage = use == LsqUse::Stage;
  if (!stage && randasfix.fixedrows.empty()) return route;
  auto& mm = mmequations;
  int nq = numbers.nq;
  Rows rw;
  Arr1<std::int32_t> neq_mmean("neq_mmea", 1, nq, 0);
  for (int q = 1; q <= nq; ++q)
    if (model.mean(q)) neq_mmean(q) = --rw.nrow;
  rw.neqfix = mm.neq_cov + mm.neq_fix;
  rw.nnrow = static_cast<std::int64_t>(rw.neqfix) - rw.nrow + 1;
  rw.shift = rw.nrow - 1;
  if (stage) mm.zerofree.clear();
  if (stage && options.skiplsq) {
    errl_set(1, fmt::free("Skipping LSQ analysis for fixed effects"));
    errl_set(2, fmt::free(" --> This will only work if there are no unidentified dependencies!"));
    write_errlines(1, 2, false);
    // the estimates summary takes this as the rank of X
    numbers.nrankx = static_cast<std::int32_t>(rw.nnrow - mm.nzero);
    return route;
  }

  // set up: the store, rows 1..nnrow and those of the fixed values, upper
  // triangle
  const PseudoRows pr = pseudo_rows();
  rw.npseudo = pr.count;
  auto& L = linked_list;
  std::int64_t n0 = std::max<std::int64_t>(16 * rw.total(), 1024);
  L.dia.alloc("DIA", 1, rw.total(), 0.0);
  L.ifirst.alloc("IFIRST", 1, rw.total(), 0);
  L.zhz.alloc("ZHZ", 1, n0, 0.0);
  L.ivcol.alloc("IVCOL", 1, n0, 0);
  L.inext.alloc("INEXT", 1, n0, 0);
  L.nrczhz = 0;
  L.lmxcol = n0;
  L.lmx1st = rw.total();
  L.lnktxt = "LSQFix";
  Arr1<int> own_setzero;
  auto& sz = stage ? solutions.setzero : own_setzero;
  sz.alloc("setzero", rw.nrow, rw.neqfix, 0);
  // the user's ZEROUT levels are eliminated last, after every row kept, so
  // that a pivot that is not zero shows a level that is no dependency
  const std::vector<std::pair<std::int32_t, int>> users = user_zeros();
  move_last(rw, users);
  std::vector<char> user(static_cast<std::size_t>(rw.total()) + 1, 0);
  for (const auto& u : users) user[static_cast<std::size_t>(rw.at(u.first))] = 1;
  std::size_t per_record = static_cast<std::size_t>(std::max(numbers.mfix, 0) + std::max(numbers.mreg, 0) + 1);
  std::vector<std::int32_t> ivec(std::max<std::size_t>(static_cast<std::size_t>(2 * rw.total() + 2), 2 * per_record + 2));
  std::vector<double> xvec(ivec.size()), rvec(ivec.size());
  std::vector<std::size_t> order(ivec.size());
  std::vector<std::int32_t> ie(per_record);
  std::vector<double> xe(per_record);
  std::vector<PseudoTerm> terms;
  PseudoProducts pp;
  for (int q = 1; q <= nq; ++q) pp.every_cross = pp.every_cross || numbers.nfr(q) > 0;

  // set up: in a SNP regression run the data file's values of the SNP
  // covariables are placeholders for the allele counts, which are absorbed
  // one SNP at a time into the base model: their equations take no part in
  // the check, so that the placeholders can neither make them dependent nor
  // change the dependencies of the base model
  std::vector<char> is_snp(static_cast<std::size_t>(std::max(mm.neq_cov, 0)) + 1, 0);
  for (const std::int32_t e : snp_equations())
    if (e >= 1 && e <= mm.neq_cov) is_snp[static_cast<std::size_t>(e)] = 1;
  auto snp_row = [&](std::int32_t r) { return r >= 1 && r <= mm.neq_cov && is_snp[static_cast<std::size_t>(r)]; };

  // compute: X'X, record by record (unweighted; trait values unused)
  auto& d = datavecs;
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  RecordMerges merges;
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, io::kRecRecords, io::kRecEquations);
    const Arr2<double>* mult = pr.count > 0 && multipliers ? &multipliers() : nullptr;
    for (int iobs = 1; iobs <= d.nobs; ++iobs) {
      int q = d.ynq(iobs);
      int col = iobs;
      int nn = 0;
      auto add = [&](std::int32_t r, double x) {
        ie[static_cast<std::size_t>(nn)] = rw.at(r);
        xe[static_cast<std::size_t>(nn++)] = x;
      };
      for (int i = 1; i <= numbers.nfix(q); ++i) add(d.jvec(d.ieqnr(i, col)), 1.0);
      for (int i = 1; i <= numbers.nfr(q); ++i)
        if (d.xcov(i, col) != 0.0 && !snp_row(d.icov(i, col))) add(d.icov(i, col), d.xcov(i, col));
      if (model.mean(q)) add(neq_mmean(q), 1.0);
      if (pr.count > 0) {
        pseudo_terms(pr, col, mult, terms);
        pp.add(pr, nn, ie.data(), xe.data(), terms);
      }
      // rows ascending, equal rows in their order
      std::iota(order.begin(), order.begin() + nn, std::size_t{0});
      std::stable_sort(order.begin(), order.begin() + nn, [&](std::size_t a, std::size_t b) { return ie[a] < ie[b]; });
      for (int i = 0; i < nn; ++i) {
        ivec[static_cast<std::size_t>(i)] = ie[order[static_cast<std::size_t>(i)]];
        xvec[static_cast<std::size_t>(i)] = xe[order[static_cast<std::size_t>(i)]];
      }
      for (int i = 0; i < nn; ++i) {
        L.dia(ivec[static_cast<std::size_t>(i)]) += xvec[static_cast<std::size_t>(i)] * xvec[static_cast<std::size_t>(i)];
        int m = 0;
        for (int j = i + 1; j < nn; ++j) {
          if (ivec[static_cast<std::size_t>(j)] == ivec[static_cast<std::size_t>(i)]) continue;
          rvec[static_cast<std::size_t>(m)] = xvec[static_cast<std::size_t>(i)] * xvec[static_cast<std::size_t>(j)];
          ivec[static_cast<std::size_t>(nn + m)] = ivec[static_cast<std::size_t>(j)];
          ++m;
        }
        if (m > 0) merges.add(ivec[static_cast<std::size_t>(i)], m, &ivec[static_cast<std::size_t>(nn)], rvec.data());
      }
    }
  }
  merges.flush();
  // the reader's buffers go before the fixed values' blocks are held
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  if (pr.count > 0) {
    pp.merge();
    add_pseudo_block(pr, pp, rw.pseudo0 + 1);
    pp = PseudoProducts{};
  }
  if (options.verbose) io::screen(fmt::free("END data - nrczhz =", L.nrczhz));

  // compute: the given constraints, in one sweep over the store (the
  // user's ZEROUT levels keep their rows: they come after every other)
  for (std::int32_t k = 1; k <= mm.nzero; ++k) {
    std::int32_t r = mm.ieqzero(k);
    if (r < rw.nrow || r > rw.neqfix) continue;
    sz(r) = 1;
    if (user[static_cast<std::size_t>(rw.at(r))]) continue;
    if (options.details) io::screen(fmt::free("LSQ: zero out", r, L.dia(rw.at(r))));
    L.dia(rw.at(r)) = 0.0;
    L.ifirst(rw.at(r)) = 0;
  }
  for (std::int64_t row = 1; row <= rw.total(); ++row)
    for (std::int64_t p = L.ifirst(row); p > 0; p = L.inext(p))
      if (!rw.pseudo(L.ivcol(p)) && sz(rw.of(L.ivcol(p))) && !user[static_cast<std::size_t>(L.ivcol(p))]) L.zhz(p) = 0.0;

  // compute: elimination in equation order, the user's levels last
  LsqTask task;
  task.n = rw.total();
  task.skip.assign(static_cast<std::size_t>(rw.total() + 1), 0);
  for (std::int32_t r = rw.nrow; r <= rw.neqfix; ++r) {
    const std::int32_t row = rw.at(r);
    task.skip[static_cast<std::size_t>(row)] = (sz(r) && !user[static_cast<std::size_t>(row)]) || snp_row(r);
  }
  task.tol = 100.0 * numbers.zero;
  task.track = options.details;
  task.at_row = [&](std::int64_t row, std::int64_t elements) {
    if (rw.pseudo(row)) return;
    const std::int64_t r = rw.of(row);
    if (options.details && r % 25 == 0) io::screen(fmt::free("LSQ: absorb row", r, rw.neqfix, elements));
  };
  std::vector<char> dependent_user(users.size(), 0);
  std::vector<std::int64_t> dependent_pseudo;
  task.dependent = [&](std::int64_t row, double p) {
    if (rw.pseudo(row)) {
      dependent_pseudo.push_back(row - rw.pseudo0 - 1);
      return;
    }
    const std::int32_t r = rw.of(row);
    if (!stage) {
      if (first && *first == 0 && !user[static_cast<std::size_t>(row)] && r >= 1) *first = r;
      return;
    }
    if (!user[static_cast<std::size_t>(row)]) {
      add_dependency(r, p);
      return;
    }
    for (std::size_t k = 0; k < users.size(); ++k)
      if (users[k].first == r) dependent_user[k] = 1;
  };
  // a fixed value whose column is 0 (its diagonal, before the
  // elimination) is not confounded: no record reaches it
  std::vector<char> unreached(static_cast<std::size_t>(rw.npseudo), 0);
  for (std::int64_t q = 0; q < rw.npseudo; ++q) unreached[static_cast<std::size_t>(q)] = L.dia(rw.pseudo0 + 1 + q) == 0.0;
  const LsqOutcome done = lsq_eliminate(task, route);
  if (done.full != 0) lnkzhz_stop(done.full);
  if (!dependent_pseudo.empty() && (stage || stop)) pseudo_stop(pr, dependent_pseudo, unreached);
  if (!stage) {
    if (first && !dependent_pseudo.empty()) *first = -1;
    release_store();
    return done.route;
  }

  // compute: a user's level whose pivot is not zero is no dependency; fixed
  // at zero as given, it takes its rank out of X
  for (std::size_t k = 0; k < users.size(); ++k)
    if (!dependent_user[k]) mm.zerofree.push_back(users[k].second);
  numbers.nrankx = static_cast<std::int32_t>(done.rank - static_cast<std::int64_t>(mm.zerofree.size()) - rw.npseudo);
  if (!mm.zerofree.empty()) {
    const std::vector<std::string> lines = zerofree_lines();
    for (std::size_t k = 0; k < lines.size() && k < 124; ++k) errl_set(static_cast<int>(k) + 1, lines[k]);
    write_errlines(1, static_cast<int>(std::min<std::size_t>(lines.size(), 124)), false);
  }

  // write
  if (options.verbose) {
    io::screen(" Coefficient matrix fixed effects - rank =" + fmt::I(numbers.nrankx, 6) + "  no. of rows =" +
               fmt::I(rw.nnrow, 6));
    for (std::int32_t k = 1; k <= mm.nzero; ++k) io::screen(fmt::free("   Zero Out", k, " Row/Columnn No.", mm.ieqzero(k)));
  }
  release_store();
  if (options.verbose) io::screen(fmt::free("END \"lsqfixed\""));
  return done.route;
}

}  // namespace

LsqRoute lsq_fixed_by(LsqRoute route) { return lsq_check(route, LsqUse::Stage); }

void lsq_fixed() { lsq_fixed_by(LsqRoute::Chosen); }

std::int32_t lsq_fixed_values(bool stop, const SubjectMultipliers& multipliers) {
  std::int32_t first = 0;
  lsq_check(LsqRoute::Chosen, LsqUse::FixedValues, &first, stop, multipliers);
  return first;
}

std::vector<std::string> zerofree_lines() {
  // set up
  const auto& mm = mmequations;
  std::vector<std::string> out;
  const std::size_t n = mm.zerofree.size();
  if (n == 0) return out;

  // write: the levels, the rank they cost, and what the run does
  out.push_back(n == 1 ? " WARNING: a ZEROUT level is no dependency among the fixed effects"
                       : " WARNING: " + std::to_string(n) + " ZEROUT levels are no dependency among the fixed effects");
  for (int d : mm.zerofree)
    out.push_back("    ZEROUT " + fmt::trimmed(mm.addzername(d)) + " " + std::to_string(mm.iaddzer(1, d)) + " (trait " +
                  std::to_string(mm.iaddzer(2, d)) + "): its pivot in the least-squares check is not zero");
  out.push_back("    ... fixed at zero, " + std::string(n == 1 ? "it removes an estimable contrast" : "they remove estimable contrasts") +
                ": X has rank " + std::to_string(numbers.nrankx) + " with the ZEROUT levels, " +
                std::to_string(numbers.nrankx + static_cast<std::int32_t>(n)) + " without them");
  out.push_back("    ... the run keeps them as the parameter file gives them, so log L, the estimates and the solutions are");
  out.push_back("        those of that smaller model; the program fixes level 1 of each fixed effect after the first itself");
  out.push_back("        (and finds the other dependencies): leave these levels out of ZEROUT unless the contrast is to go");
  return out;
}

}  // namespace zl
