#include "io/binfile.h"
#include "mmm/adjacency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "covariance/randomvars.h"
#include "mmm/buildmmm.h"
#include "mmm/rrchain.h"
#include "pedigree/ginheld.h"
#include "pedigree/nrminverse.h"
#include "recode/bsplcovar.h"
#include "recode/equations.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "sparse/linkedlist.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/randomvars_record.h"
#include "state/socialeffects.h"
#include "state/denseadjac.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/geninverse_record.h"
#include "state/levels.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/residualvars_record.h"
#include "state/sparse.h"
#include "state/splines_record.h"

namespace zl {

namespace {


// ---- flags and lists of one build ---------------------------------------------------

std::int32_t jeq_of(std::int64_t e) {
  auto& jeq = orders.jeq;
  return e >= jeq.lo() && e <= jeq.hi() ? jeq(e) : 0;
}

[[noreturn]] void plain_stop(std::string_view text) { zlm_stop(text); }

// The merges of one source wait in a batch, so that a row many merges
// reach is walked once per batch and not once per merge; each source
// flushes it before it counts or ends.
LnkBatch& waiting_merges() {
  static LnkBatch batch;
  return batch;
}

// Applies the waiting merges; an overflow stops with text.
void flush_rows(const char* stop_text) {
  if (waiting_merges().flush() != LlStatus::Ok) plain_stop(stop_text);
}

// Merges an ascending column list into row r; an overflow stops with text.
void merge_row(std::int32_t r, const std::vector<std::int32_t>& cols, const char* stop_text) {
  if (cols.empty()) return;
  waiting_merges().add(r, static_cast<int>(cols.size()), cols.data());
  if (waiting_merges().due()) flush_rows(stop_text);
}

std::string count_line(const std::string& text, std::int64_t n) {
  return fmt::Line(" " + text).tab(36) << fmt::I(n, 14);
}

}  // namespace

// ---- driver -------------------------------------------------------------------------

namespace {

// first_store: the first length of the element store of capacity mzhz:
// the capacity less the share the estimate gives the general inverses'
// elements (at least 2^20 elements, at most the capacity).
std::int64_t first_store(std::int64_t mzhz) {
  std::int64_t g = 0;
  if (geninverse.nnginv.allocated())
    for (std::int64_t k = geninverse.nnginv.lo(); k <= geninverse.nnginv.hi(); ++k) g += geninverse.nnginv(k);
  const std::int64_t nq = std::max(numbers.nq, 1), t = (nq + 1) * nq / 2, f = options.setuplrg ? 10 : 3;
  return std::max<std::int64_t>(1, std::min(mzhz, std::max(std::int64_t{1} << 20, mzhz - f * g * t)));
}

}  // namespace

void adjacency(std::int32_t neqns, std::int64_t mzhz, bool truecov_res, bool truecov_ran, bool add_rhs, bool werbose,
               bool reuse) {
  // set up
  auto& L = linked_list;
  auto& S = sparse;
  std::int32_t nsrow = numbers.nsrow;
  if (options.details) io::screen(fmt::free("adj", "true_res", truecov_res, "true_ran", truecov_ran));
  L.ifirst.fill(0);
  waiting_merges() = LnkBatch{};  // a run stopped in an earlier build may have left merges
  // the store's arrays start at the share of the capacity the data are
  // estimated to need and grow with the elements, up to the capacity, so
  // that a large general inverse costs the memory of its elements, not of
  // its estimate
  if (!L.ivcol.allocated()) L.ivcol.alloc("Adj-IVCOL", 1, first_store(mzhz), 0);
  L.lmxcol = std::max(mzhz, L.ivcol.size());
  L.lmx1st = L.ifirst.size();

  // compute: the structure kept from this run's first build, or from the
  // cache, or from the data and the random effects
  bool found = false, compressed = false, keep = false;
  if (reuse) {
    compressed = take_kept_structure(add_rhs);
    found = compressed;
    if (!found) find_adjacency(add_rhs, found);
  }
  if (!found) {
    int nxrhs = 1;
    if (denseadjac.dense_adjacency) set_dense_nos(add_rhs ? nsrow - 1 : nsrow, nxrhs);
    S.llxrhs.alloc("Adj-LLXRHS", 1, std::max(neqns, 1), 1, nxrhs, 0);
    L.inext.alloc("Adj-INEXT", 1, std::max<std::int64_t>(L.ivcol.size(), 1), 0);
    L.nrczhz = 0;
    data2adjac(truecov_res, werbose, nxrhs);
    if (werbose) io::screen(count_line("Elements in MMM - after data ", L.nrczhz));
    std::vector<int> pairwise;
    for (int irand = 1; irand <= numbers.krand; ++irand) {
      if (gin_pairwise(irand)) {
        pairwise.push_back(irand);
        continue;
      }
      // a general inverse adds at most its elements times the pairs of
      // its coefficients
      const auto& G = geninverse;
      if (cov_option(model.kovrnd(irand)) == CovOption::Gin && G.nnginv.allocated() && irand <= G.nnginv.hi()) {
        flush_rows("lnk nrmblox");
        const std::int64_t kf = model.krfit(irand);
        ll_reserve(L.nrczhz + static_cast<std::int64_t>(G.nnginv(irand)) * kf * kf);
      }
      covar2adjac(truecov_ran, irand);
      if (werbose) io::screen(count_line("Elements in MMM - after RE " + fmt::I(irand, 4), L.nrczhz));
    }
    // the general inverses of one coefficient a level go into the
    // compressed rows as pairs: a dense one has millions of elements,
    // which chains would link one by one
    if (!pairwise.empty()) {
      flush_rows("lnk nrmblox");
      sort_lnklst(nsrow, L.nrczhz, L.ifirst, L.inext, L.ivcol);
      compressed = true;
      for (int irand : pairwise) {
        gin2adjac(irand);
        if (werbose) io::screen(count_line("Elements in MMM - after RE " + fmt::I(irand, 4), L.nrczhz));
      }
    }
    // the PX-EM structure is built for the run at hand, never kept; the
    // graph without the right-hand side is kept for its second use
    if (!orders.px_siblings) {
      write_adjacency(compressed);
      keep = !add_rhs;
      if (keep) keep_structure_header();
    }
  }

  // compute: the right-hand-side row
  if (add_rhs) {
    std::vector<std::int32_t> cols;
    for (std::int32_t r = 1; r <= nsrow - 1; ++r)
      if (S.llxrhs(r, 1)) cols.push_back(r);
    if (compressed) {
      // the last row: its columns follow the others'
      std::copy(cols.begin(), cols.end(), L.ivcol.ptr(L.nrczhz + 1));
      L.nrczhz += static_cast<std::int64_t>(cols.size());
      L.ifirst(nsrow + 1) = L.nrczhz + 1;
    } else if (!cols.empty() &&
               lnkzhz(nsrow, static_cast<int>(cols.size()), cols.data(), nullptr, false) != LlStatus::Ok) {
      errl_set(1, fmt::free("\"ADJACENCY\": Error adding elements for RHS"));
      write_errlines(1, 1, true);
    }
    if (werbose) io::screen(count_line("Elements in MMM - after RHS ", L.nrczhz));
  }
  waiting_merges() = LnkBatch{};
  S.llxrhs.dealloc();
  denseadjac.idense_nos.dealloc();
  denseadjac.idense_seq.dealloc();

  // compute: compressed rows, then full symmetric lists
  if (!compressed) sort_lnklst(nsrow, L.nrczhz, L.ifirst, L.inext, L.ivcol);
  if (keep) keep_structure_rows(nsrow);
  // the links go before the column store grows: both at once would be the
  // build's peak
  L.inext.dealloc();
  std::int64_t need = 2 * (static_cast<std::int64_t>(nsrow) + L.nrczhz);
  if (L.ivcol.size() < need) L.ivcol.grow(need, 0);
  adjac2full(nsrow);
}

// ---- residual coupling ------------------------------------------------------------

void rinv_structure(bool truecov_res, bool& ddiagonal, bool& getrinv) {
  // compute: observations of a subject are apart when one trait without
  // repeated records, or a residual diagonal by model; a PEQ effect always
  // couples the repeated records of a subject, whatever the residual
  bool diag0 = model.diagonal.allocated() && model.diagonal(0) != 0;
  bool ide0 = model.identity.allocated() && model.identity(0) != 0;
  bool peq = residualvars.peq_model;
  ddiagonal = !peq && ((numbers.nq == 1 && options.randreg) || numbers.nq == 1 || diag0 || ide0);
  // The per-combination zero pattern of the residual inverses needs them
  // formed at the current parameters; until they can be, every pair of a
  // subject's observations counts as coupled (more fill, never a missing
  // place).
  getrinv = false;
  (void)truecov_res;
  if (options.details) io::screen(fmt::free("getrinv", getrinv));
}

// ---- data pass ----------------------------------------------------------------------

namespace {

// The reduced-rank blocks whose every component counts, decoded once per
// pass: for effect i of trait q the number of components of its block, 0
// for none (a PEQ or social effect, an effect without a matrix, or a run
// without reduced rank).
struct CountedBlocks {
  int mrand = 1;
  std::vector<int> rank;  // (i - 1) + (q - 1) * mrand
  int at(int i, int q) const { return rank[static_cast<std::size_t>((i - 1) + (q - 1) * mrand)]; }
};

CountedBlocks counted_blocks() {
  CountedBlocks b;
  const int nq = numbers.nq;
  b.mrand = std::max(numbers.mrand, 1);
  b.rank.assign(static_cast<std::size_t>(b.mrand) * std::max(nq, 0), 0);
  if (!options.principal) return b;
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      int jrand = model.nranno(i, q);
      if (jrand < 1 && model.nranno2.allocated()) jrand = model.nranno2(i, q);
      if (jrand < 1 || cov_option(model.covrand(i, q)) == CovOption::Peq) continue;
      const bool social = socialeffects.social.allocated() && socialeffects.social(i, q) != 0;
      if (social) continue;
      b.rank[static_cast<std::size_t>((i - 1) + (q - 1) * b.mrand)] = model.krfit(jrand);
    }
  return b;
}

// The multipliers of the subject as every point of the run may make them:
// magnitudes (so that no two records cancel in a design row), and under
// principal every component of an effect's block (its loadings may be
// zero at one point only).
void structural_multipliers(const CountedBlocks& blocks, const DataVecs& d, DdVecs& dv) {
  for (int o = 1; o <= d.nobs; ++o) {
    const int q = d.ynq(o);
    for (int k = 1; k <= numbers.neff(q); ++k) dv.dd(k, o) = std::abs(dv.dd(k, o));
    if (options.principal)
      for (int i = 1; i <= numbers.nrand(q); ++i)
        for (int t = 1; t <= blocks.at(i, q); ++t) {
          const int k = dv.kkst(i, q) + t;
          if (!dv.lldd(k, o)) dv.dd(k, o) = 1.0;
          dv.lldd(k, o) = 1;
        }
  }
}

// The blocks of a random effect's level: first equation, coefficients per
// level and levels, for the effects with more than one coefficient a level
// (the "PEQ" effect has no equations of its own).
struct LevelBlocks {
  struct Block {
    std::int64_t start = 0, width = 1, levels = 0;
  };
  std::vector<Block> blocks;
  // calls f with the structure row of every coefficient of e's level (e
  // alone when it is no such coefficient)
  template <class F>
  void rows_of(std::int64_t e, F f) const {
    for (const Block& b : blocks)
      if (e > b.start && e <= b.start + b.width * b.levels) {
        const std::int64_t first = b.start + b.width * ((e - b.start - 1) / b.width) + 1;
        for (std::int64_t x = first; x < first + b.width; ++x)
          if (const std::int32_t r = jeq_of(x); r > 0) f(r);
        return;
      }
    if (const std::int32_t r = jeq_of(e); r > 0) f(r);
  }
};

LevelBlocks level_blocks() {
  LevelBlocks lb;
  for (int k = 1; k <= numbers.krand; ++k) {
    if (k == residualvars.krndpeq || model.krfit(k) < 2) continue;
    lb.blocks.push_back({mudmap.rn_start(k), model.krfit(k), levels.rn_nlev(k, 1)});
  }
  return lb;
}

}  // namespace

void structure_inverses(const CovPoint& pt) {
  auto& rv = randomvars;
  const int mfit = std::max(numbers.mfit, 1), krand = std::max(numbers.krand, 1);
  try {
    if (!rv.sigs.allocated()) rv.sigs.alloc("sigs", {1, mfit, 1, mfit, 1, krand}, 0.0);
    if (!rv.detran.allocated()) rv.detran.alloc("detran", 1, krand, 0.0);
  } catch (const Stop&) {
    plain_stop("all sigs");
  }
  // the structure is the same for a near-singular matrix
  if (g_inverse(pt, 0) == CovStatus::Invalid) plain_stop("RE-inv adjac");
}

void data2adjac(bool truecov_res, bool werbose, int nxrhs) {
  // check inputs: the paired and factor-analytic layouts are those of the
  // iterative solver runs, which never order the matrix
  if (options.ampaired || options.sweetfa) throw std::logic_error("data2adjac: paired layouts are for the iterative solution only");

  // set up
  auto& L = linked_list;
  auto& S = sparse;
  auto& d = datavecs;
  auto& dv = ddvecs;
  const bool rreg = options.randreg;
  if (options.details) io::screen(fmt::free("BEGIN \"data2adjac\"", truecov_res));
  L.lnktxt = "DAdjac";
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  dpositions();
  bool ddiagonal = false, getrinv = false;
  rinv_structure(truecov_res, ddiagonal, getrinv);
  // the reduced-rank multipliers are those of the point in hand
  if (options.principal && !randomvars.sigs.allocated())
    throw std::logic_error("data2adjac: no random-effect matrices (structure_inverses)");
  RrLayout lay;
  if (rreg)
    lay = rr_layout(options.principal);
  else
    dvec_combs_muv(options.principal);
  const DvecPlan plan = dvec_plan(0);
  const CountedBlocks blocks = counted_blocks();
  RecordChain rc = record_chain();
  const int lim1 = numbers.lim1;
  const bool gg = geneticgroups.gengroups;
  const std::int32_t mm = std::max(numbers.maxnr, 1) + (gg ? geneticgroups.nggroups : 0);
  RecordWork w;
  w.alloc(mm, lim1);
  std::string text;
  std::size_t npos = static_cast<std::size_t>(lim1 + mm + 1);
  // llqhq(m, i): design position m meets the subject's i-th equation; kept
  // as one position list per equation
  std::vector<std::vector<std::int32_t>> qhq(npos);
  std::vector<std::int32_t> lrow, cols;
  std::vector<char> xhx(static_cast<std::size_t>(lim1) * static_cast<std::size_t>(lim1), 0);
  auto xhx_at = [&](int m, int e) -> char& {
    return xhx[static_cast<std::size_t>(m - 1) + static_cast<std::size_t>(lim1) * static_cast<std::size_t>(e - 1)];
  };
  S.llxrhs.fill(0);
  // full-rank PX-EM: each pair the data place also links the other
  // coefficients of the levels at its ends
  const bool siblings = orders.px_siblings;
  const LevelBlocks lb = siblings ? level_blocks() : LevelBlocks{};
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  auto add_cols = [&](std::int32_t r, std::vector<std::int32_t>& cs) {
    std::sort(cs.begin(), cs.end());
    cs.erase(std::unique(cs.begin(), cs.end()), cs.end());
    if (cs.empty()) return;
    std::int32_t dd = denseadjac.idense_seq.allocated() ? denseadjac.idense_seq(r) : 0;
    if (dd >= 1) {
      for (std::int32_t c : cs) S.llxrhs(c, dd) = 1;
    } else {
      merge_row(r, cs, "adjac dat");
    }
  };
  int ndprint = d.ndprint;
  d.ndprint = std::max(ndprint / 10, 1);

  // compute: subject by subject
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, io::kRecRecords, io::kRecEquations);
    const int nobs = d.nobs;
    const std::int32_t nrgg = std::max(d.nrgg, d.nr);
    MmmStatus st = rreg ? get_dvec_rreg(lay, dv, d, text) : get_dvec_muv(0, d.icombi, plan, dv, d, text);
    if (st != MmmStatus::Ok) {
      if (text.empty()) stopzelmor();
      zlm_stop(text);
    }
    structural_multipliers(blocks, d, dv);
    // the coupling of the subject's observations
    for (int j = 1; j <= nobs; ++j)
      for (int i = 1; i <= nobs; ++i) {
        dv.zig(i, j) = (i == j || !ddiagonal) ? 1.0 : 0.0;
        dv.llzig(i, j) = i == j || !ddiagonal;
      }
    for (std::int32_t i = 1; i <= nrgg; ++i) qhq[static_cast<std::size_t>(i)].clear();
    for (int o = 1; o <= nobs; ++o) {
      // the row of R^-1 [y X] of observation o, as the assembly forms it
      const int q = d.ynq(o);
      if (rreg) {
        if (get_row_rreg(o, q, lay, rc, d, dv, w, text) != MmmStatus::Ok) zlm_stop(text);
      } else {
        get_row(o, q, rc, d, dv, w);
      }
      const std::vector<std::int32_t>& row = w.nz;
      const int c = o;
      // covariables of record o
      for (int k = 1; k <= numbers.nfr(q); ++k) {
        if (d.xcov(k, c) == 0.0) continue;
        const std::int32_t p = d.icov(k, c) - rc.cv_minus;
        if (std::int32_t r = jeq_of(mudmap.cv_start11 + p); r > 0) S.llxrhs(r, 1) = 1;
        for (std::int32_t m : row)
          if (m >= 1 && m <= p) xhx_at(m, p) = 1;
      }
      // equations of record o meet every position of the row
      auto meet = [&](std::int32_t j) {
        auto& list = qhq[static_cast<std::size_t>(j)];
        list.insert(list.end(), row.begin(), row.end());
      };
      for (int k = 1; k <= numbers.neff(q); ++k)
        if (dv.lldd(k, o))
          if (const std::int32_t j = d.ieqnr(k, c); j > 0) meet(j);
      if (gg && !rreg)
        for (int g = 1; g <= geneticgroups.nggroups && d.nr + g <= d.nrgg; ++g)
          if (dv.lldd(dv.kkst(numbers.nrand(q) + 1, q) + g, o)) meet(d.nr + g);
    }
    // merge: row of each of the subject's equations, columns below it
    pairs.clear();
    for (std::int32_t i = 1; i <= nrgg; ++i) {
      std::int32_t r = jeq_of(d.jvec(i));
      if (r <= 0) continue;
      S.llxrhs(r, 1) = 1;
      cols.clear();
      for (std::int32_t m : qhq[static_cast<std::size_t>(i)]) {
        std::int64_t e = 0;
        if (m >= 1 && m <= lim1) {
          e = mudmap.cv_start11 + m;
        } else if (m > lim1) {
          e = d.jvec(m - lim1);
        }
        const std::int32_t c = e > 0 ? jeq_of(e) : 0;
        if (c <= 0) continue;
        if (siblings) {
          lb.rows_of(d.jvec(i), [&](std::int32_t r2) {
            lb.rows_of(e, [&](std::int32_t c2) {
              if (c2 != r2) pairs.emplace_back(std::max(r2, c2), std::min(r2, c2));
            });
          });
        } else if (c < r) {
          cols.push_back(c);
        }
      }
      if (!siblings) add_cols(r, cols);
    }
    if (siblings) {
      std::sort(pairs.begin(), pairs.end());
      for (std::size_t p = 0; p < pairs.size();) {
        const std::int32_t r = pairs[p].first;
        cols.clear();
        for (; p < pairs.size() && pairs[p].first == r; ++p) cols.push_back(pairs[p].second);
        add_cols(r, cols);
      }
    }
    if ((options.verbose && s % 2000 == 0) || (!options.verbose && options.details && s % 500 == 0)) {
      flush_rows("adjac dat");
      io::screen(fmt::free("at", s, "  nnz", L.nrczhz, "  cpu", cpu_seconds()));
    }
  }
  d.ndprint = ndprint;
  flush_rows("adjac dat");

  // compute: covariable rows, then the dense rows
  for (int k = 1; k <= lim1; ++k) {
    std::int32_t r = jeq_of(mudmap.cv_start11 + k);
    if (r <= 0) continue;
    cols.clear();
    for (int j = 1; j < k; ++j)
      if (xhx_at(j, k))
        if (std::int32_t c = jeq_of(mudmap.cv_start11 + j); c > 0) cols.push_back(c);
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    cols.erase(std::remove_if(cols.begin(), cols.end(), [r](std::int32_t c) { return c >= r; }), cols.end());
    merge_row(r, cols, "adjac xhx");
  }
  for (int dd = 2; dd <= nxrhs; ++dd) {
    std::int32_t r = denseadjac.idense_nos(dd);
    cols.clear();
    for (std::int32_t j = 1; j < r; ++j)
      if (S.llxrhs(j, dd)) cols.push_back(j);
    if (options.details) {
      double density = r > 1 ? 100.0 * static_cast<double>(cols.size()) / (r - 1) : 0.0;
      io::screen(fmt::free("dense", dd, r, static_cast<std::int64_t>(cols.size()), density));
    }
    merge_row(r, cols, "adjac xhx");
    flush_rows("adjac xhx");
    if (werbose) io::screen(count_line("Elements in MMM - after dense " + fmt::I(dd, 3), L.nrczhz));
  }
  flush_rows("adjac xhx");

  // write
  w.release();
  deall_recdata();
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  if (options.details) io::screen(fmt::free("END \"data2adjac\""));
}

// ---- random-effect blocks ----------------------------------------------------------

void add_nrmblox(int irand, std::int32_t ii, std::int32_t jj, int kfit, bool ddiagonal) {
  // set up
  static thread_local std::vector<std::int32_t> cols;
  std::int64_t base = mudmap.rn_start(irand);
  auto row_of = [&](std::int32_t l, int t) { return jeq_of(base + static_cast<std::int64_t>(kfit) * (l - 1) + t); };
  if (ii == jj && ddiagonal) return;

  // compute: rows of level ii, columns of level jj (jj <= ii)
  for (int t = 1; t <= kfit; ++t) {
    std::int32_t r = row_of(ii, t);
    if (r <= 0) continue;
    cols.clear();
    if (ddiagonal) {
      if (std::int32_t c = row_of(jj, t); c > 0) cols.push_back(c);
    } else {
      int tmax = ii == jj ? t - 1 : kfit;
      for (int u = 1; u <= tmax; ++u)
        if (std::int32_t c = row_of(jj, u); c > 0) cols.push_back(c);
    }
    // the store keeps each element once, in the larger row
    static thread_local std::vector<std::int32_t> lower, upper;
    lower.clear();
    upper.clear();
    for (std::int32_t c : cols) {
      if (c < r) {
        lower.push_back(c);
      } else if (c > r) {
        upper.push_back(c);
      }
    }
    std::sort(lower.begin(), lower.end());
    merge_row(r, lower, "lnk nrmblox");
    for (std::int32_t c : upper) merge_row(c, {r}, "lnk nrmblox");
  }
}

void covar2adjac(bool truecov_ran, int irand) {
  // set up
  auto& L = linked_list;
  L.lnktxt = "PAdjac";
  bool ddiagonal = truecov_ran && ((model.diagonal.allocated() && model.diagonal(irand) != 0) || options.principal);
  if (options.details) {
    io::screen(fmt::free("covar2adjac", irand));
    io::screen(fmt::free("covar2adjac ddiagonal ", ddiagonal));
  }
  int kfit = model.krfit(irand);
  CovOption opt = cov_option(model.kovrnd(irand));

  // compute, by covariance option
  if (pedigree_based(opt)) {
    // the relationship inverse file: header, counts, diagonal, then one
    // record (column, row, value) per element
    std::string name = nrm_effect_file(irand);
    io::BinReader in;
    std::int32_t nnrm = 0;
    double detl = 0.0;
    bool ok = in.open(name) && in.next_record() == io::ReadStatus::Ok && in.next_record() == io::ReadStatus::Ok &&
              in.i4(nnrm) && in.r8(detl) && in.next_record() == io::ReadStatus::Ok;
    for (std::int32_t k = 1; ok && k <= nnrm; ++k) {
      std::int32_t jj = 0, ii = 0;
      double v = 0.0;
      ok = in.next_record() == io::ReadStatus::Ok && in.i4(jj) && in.i4(ii) && in.r8(v) && jj >= 1 && ii >= jj;
      if (ok) add_nrmblox(irand, ii, jj, kfit, ddiagonal);
    }
    in.close();
    if (!ok) {
      errl_set(1, fmt::free("***** ERROR reading relationship inverse file : " + name));
      errl_set(2, fmt::free("      ... file missing, short or damaged"));
      write_errlines(1, 2, true);
    }
  } else if (opt == CovOption::Gin) {
    // the elements the check of the general inverse holds, each the block
    // of the coefficients of two levels (one coefficient a level: gin2adjac)
    if (kfit == 1) throw std::logic_error("covar2adjac: a general inverse of one coefficient a level goes by gin2adjac");
    for_each_held_block(irand, [&](const GinBlock& b) {
      for (std::size_t k = 0; k < b.n; ++k)
        add_nrmblox(irand, std::max(b.col[k], b.row[k]), std::min(b.col[k], b.row[k]), kfit, ddiagonal);
      return true;
    });
  } else if (opt == CovOption::Ide) {
    if (!ddiagonal)
      for (std::int32_t l = 1; l <= levels.rn_nlev(irand, 1); ++l) add_nrmblox(irand, l, l, kfit, false);
  } else if (options.semipar) {
    // every B-spline with a covariance structure: its file's elements on
    // the equations of the covariables that carry it
    for (int p = 1; p <= splines.nbspl; ++p) {
      if (fmt::trim(splines.bsplcov(p)) == "XXX") continue;
      io::BinReader in;
      double x = 0.0;
      if (!open_semip88(p, x, in)) continue;
      // a nested covariable repeats the structure for every curve
      int nest = 1;
      for (const auto& [cov, trait] : splines.bsplmap[static_cast<std::size_t>(p - 1)]) {
        int kk = 1, jn = 0;
        get_cvnest_lev(cov, trait, kk, jn);
        nest = std::max(nest, kk);
      }
      const std::int32_t nspl = splines.bsplncoef(p);
      std::int32_t ii = 0, jj = 0;
      while (in.next_record() == io::ReadStatus::Ok && in.i4(ii) && in.i4(jj))
        for (int v = 0; v < nest; ++v) add_semiblox(ii + v * nspl, jj + v * nspl, p);
      in.close();
    }
  }
  flush_rows("lnk nrmblox");
}

bool gin_pairwise(int irand) {
  return cov_option(model.kovrnd(irand)) == CovOption::Gin && model.krfit(irand) == 1;
}

void gin2adjac(int irand) {
  // set up: room for the elements, the full lists adjac2full makes of them
  // and a right-hand-side row, so that the column store grows once, and
  // the second build of the ordering stage (with the right-hand side)
  // finds it long enough and writes into pages already in use
  auto& L = linked_list;
  L.lnktxt = "PAdjac";
  const std::int64_t nsrow = numbers.nsrow, base = mudmap.rn_start(irand);
  const auto& G = geninverse;
  const std::int64_t nel = G.nnginv.allocated() && irand <= G.nnginv.hi() ? G.nnginv(irand) : 0;
  const std::int64_t room = 2 * (2 * nsrow + 1 + L.nrczhz + nel);

  // compute: each off-diagonal element the check holds is the pair of the
  // rows of its two levels
  auto pairs = [&](auto&& emit) {
    for_each_held_block(irand, [&](const GinBlock& b) {
      for (std::size_t k = 0; k < b.n; ++k) {
        if (b.col[k] == b.row[k]) continue;
        const std::int32_t p = jeq_of(base + b.row[k]), q = jeq_of(base + b.col[k]);
        if (p <= 0 || q <= 0 || p == q) continue;
        emit(std::max(p, q), std::min(p, q));
      }
      return true;
    });
  };
  if (ll_merge_pairs(nsrow, room, pairs) != LlStatus::Ok) plain_stop("lnk nrmblox");
}

void add_semiblox(std::int32_t ii, std::int32_t jj, int ispl) {
  // set up: the (covariable, trait) pairs of the spline
  const auto& pairs = splines.bsplmap[static_cast<std::size_t>(ispl - 1)];
  const int nn = static_cast<int>(pairs.size());
  auto eq = [&](int a, std::int32_t l) {
    const auto& [cov, trait] = pairs[static_cast<std::size_t>(a - 1)];
    return jeq_of(mudmap.cv_start(cov, trait) + l);
  };

  // compute: each element alone
  for (int a = 1; a <= nn; ++a) {
    const std::int32_t r = eq(a, ii);
    const int bmax = ii == jj ? a - 1 : nn;
    for (int b = 1; b <= bmax; ++b) {
      const std::int32_t c = eq(b, jj);
      if (r <= 0 || c <= 0 || r == c) continue;
      const std::int32_t hi = std::max(r, c), lo = std::min(r, c);
      merge_row(hi, {lo}, "lnk nrmblox");
    }
  }
}

// ---- dense rows ---------------------------------------------------------------------

void set_dense_nos(std::int32_t nsrow, int& nxrhs) {
  // set up: the levels of the named effect over all traits
  auto& D = denseadjac;
  std::string_view name = fmt::trim(D.dense_name);
  std::int64_t n = 0;
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= numbers.nfix(q); ++i)
      if (fmt::trim(model.fixed(i, q)) == name) n += levels.fx_nlev(i, q);
  if (n < 1) {
    D.dense_adjacency = false;
    return;
  }

  // compute
  D.idense_nos.alloc("idense_nos", 1, n + 1, 0);
  D.idense_seq.alloc("idense_seq", 1, std::max(nsrow, 1), 0);
  D.idense_nos(1) = -nsrow;
  for (int q = 1; q <= numbers.nq; ++q) {
    for (int i = 1; i <= numbers.nfix(q); ++i) {
      if (fmt::trim(model.fixed(i, q)) != name) continue;
      for (int l = 1; l <= levels.fx_nlev(i, q); ++l) {
        std::int32_t r = jeq_of(mudmap.fx_start(i, q) + l);
        if (r <= 0) continue;
        ++nxrhs;
        D.idense_nos(nxrhs) = r;
        D.idense_seq(r) = nxrhs;
      }
    }
  }

  // write
  io::screen(fmt::free("Adjacency: Dense equations", nxrhs));
  std::string s;
  for (std::int64_t k = 1; k <= D.idense_nos.size(); ++k) s += " " + std::to_string(D.idense_nos(k));
  io::screen(s);
  if (options.details) zlm_pause();
}

// ---- full lists ---------------------------------------------------------------------

void adjac2full(std::int32_t nsrow) {
  // set up: upper neighbours of each row
  auto& L = linked_list;
  std::int64_t nnz = L.nrczhz;
  std::vector<std::int64_t> w(static_cast<std::size_t>(nsrow) + 2, 0);
  for (std::int64_t p = 1; p <= nnz; ++p) ++w[static_cast<std::size_t>(L.ivcol(p))];

  // compute: move each row up by the upper neighbours of the rows before it,
  // from the last row down, then place the upper neighbours
  std::int64_t next_start = nnz + 1;
  L.ifirst(nsrow + 1) = 2 * nnz + 1;
  std::int64_t s = nnz;
  for (std::int32_t r = nsrow; r >= 1; --r) {
    std::int64_t k1 = L.ifirst(r), k2 = next_start - 1;
    next_start = k1;
    s -= w[static_cast<std::size_t>(r)];
    for (std::int64_t k = k2; k >= k1; --k) L.ivcol(k + s) = L.ivcol(k);
    L.ifirst(r) = k1 + s;
    w[static_cast<std::size_t>(r)] = k2 + s;
  }
  for (std::int32_t r = 1; r <= nsrow; ++r) {
    for (std::int64_t k = L.ifirst(r); k <= w[static_cast<std::size_t>(r)]; ++k) {
      std::int32_t c = L.ivcol(k);
      L.ivcol(++w[static_cast<std::size_t>(c)]) = r;
    }
  }
}

}  // namespace zl
