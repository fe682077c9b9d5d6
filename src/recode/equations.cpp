#include "recode/equations.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "recode/codes.h"
#include "base/zlmroutines.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/snp_analyses.h"

namespace zl {

namespace {

bool show_numbering() { return (options.verbose && options.setup_only) || options.details; }

// An equation number or count as kept in 32 bits.  Beyond them the count
// check of equation_nos stops the run before any is used, so 0 stands in.
std::int32_t start_of(std::int64_t e) { return e >= 0 && e <= INT32_MAX ? static_cast<std::int32_t>(e) : 0; }

void write_eqnos_line(std::int64_t eq, std::int64_t eff, std::int64_t a, std::int64_t b, std::int64_t c,
                const char* label) {
  std::string l;
  fmt::put_count(l, eq, 10);
  fmt::put_count(l, eff, 6);
  fmt::put_count(l, a, 6);
  fmt::put_count(l, b, 6);
  fmt::put_count(l, c, 10);
  io::write_line(io::kEqnosOut, l + "  " + label);
}

void range_line(const std::string& head, std::string_view name, std::int64_t first, std::int64_t last) {
  fmt::Line l;
  l << " EquationNos:" << head << "  " << std::string(fmt::trim(name));
  l.tab(34) << "From" << fmt::I(first, 10) << "  To" << fmt::I(last, 10);
  io::screen(l.str());
}

void zero_line(const char* text, int iq, std::string_view name, std::int32_t nzero, std::int32_t eq) {
  fmt::Line l;
  l << "    " << text << fmt::I(iq, 2) << "  " << std::string(fmt::trim(name));
  l.tab(44) << fmt::I(nzero, 3) << "  " << " EqNo." << fmt::I(eq, 9);
  io::screen(l.str());
}

void append_zero(Arr1<std::int32_t>& ieqzero, std::int32_t& nzero, std::int32_t eq) {
  if (nzero + 1 > mmequations.mmfix || nzero + 1 > ieqzero.hi()) zlm_stop("too many fixed dependencies");
  ieqzero(++nzero) = eq;
}

// Identity shown in "eqnos.dat" for level j of random effect k: the animal
// of its relationship matrix, else the level's code.
std::int64_t shown_identity(int k, std::int64_t j) {
  const auto& pl = pedigreelist;
  int m = pl.iranno.allocated() && k <= pl.iranno.hi() ? pl.iranno(k) : 0;
  if (m > 0) return pl.idwec(j, m);
  if (levels.rn_codes.allocated()) {
    const CodeList& c = levels.rn_codes(k, 1);
    if (j >= c.lo() && j <= c.hi()) return c(j);
  }
  return 0;
}

}  // namespace

void get_cvnest_lev(int i, int kq, int& kk, int& jj) {
  kk = 1;
  jj = 0;
  if (!mudmap.cv_nested.allocated() || !mudmap.cv_nested(i, kq)) return;
  jj = mudmap.cv_nesteffno(i, kq);
  if (jj > 0) kk = levels.fx_nlev(jj, kq);
  else if (jj < 0) kk = levels.ex_nlev(-jj, kq);
}

void update_cv_start(int icov, int iq, std::int64_t& ibegin, Arr2<std::int32_t>& cv_start) {
  // set up
  if (mudmap.cv_start11 < 0) mudmap.cv_start11 = start_of(ibegin);
  cv_start(icov, iq) = start_of(ibegin);
  int n = model.nreg(icov, iq) - model.nreg0(icov, iq) + 1;
  int kk = 1, jj = 0;
  get_cvnest_lev(icov, iq, kk, jj);

  // write: the listing
  if (options.snpout) {
    if (kk > 1) zlm_stop("snpout: nested cov");
    for (int c = 1; c <= n; ++c) write_eqnos_line(ibegin + c, icov, c, iq, c, "Covariable");
  }

  // compute
  const std::int64_t added = static_cast<std::int64_t>(n) * kk;
  ibegin += added;
  if (show_numbering()) range_line(fmt::I(iq, 2) + fmt::I(icov, 2), model.covar(icov, iq), cv_start(icov, iq) + 1, ibegin);
  numbers.n2fr(iq) = start_of(numbers.n2fr(iq) + added);
}

void update_fx_start(int ifix, int iq, std::int64_t& ibegin, Arr2<std::int32_t>& fx_start) {
  int nlev = levels.fx_nlev(ifix, iq);
  if (options.snpout) {
    const CodeList& codes = levels.fx_codes(ifix, iq);
    for (int j = 1; j <= nlev; ++j) write_eqnos_line(ibegin + j, ifix, j, iq, codes(j), "FixedEff");
  }
  fx_start(ifix, iq) = start_of(ibegin);
  ibegin += nlev;
  if (show_numbering()) range_line(fmt::I(iq, 2) + fmt::I(ifix, 2), model.fixed(ifix, iq), fx_start(ifix, iq) + 1, ibegin);
}

void update_rn_start(int irand, int kfit, std::int64_t& ibegin, Arr1<std::int32_t>& rn_start) {
  std::int64_t nlev = levels.rn_nlev(irand, 1);
  if (options.snpout)
    for (std::int64_t j = 1; j <= nlev; ++j) {
      std::int64_t id = shown_identity(irand, j);
      for (int c = 1; c <= kfit; ++c) write_eqnos_line(ibegin + (j - 1) * kfit + c, irand, j, c, id, "RandEff");
    }
  rn_start(irand) = start_of(ibegin);
  ibegin += nlev * kfit;
  if (show_numbering()) range_line(fmt::I(irand, 4), model.krandom(irand), rn_start(irand) + 1, ibegin);
}

void zero_out_fix(int nfx, int iq, const Arr2<std::int32_t>& fx_start, Arr1<std::int32_t>& ieqzero,
                  std::int32_t& nzero) {
  // compute: level 1 of every effect (of the first only with a mean)
  for (int i = 1; i <= nfx; ++i) {
    if (!own_zero_level(i, iq, 1)) continue;
    std::int32_t eq = fx_start(i, iq) + 1;
    append_zero(ieqzero, nzero, eq);
    if (options.verbose) zero_line("Zero out: 1st level ", iq, model.fixed(i, iq), nzero, eq);
  }

  // compute: the levels named in the ZEROUT block
  for (int d = 1; d <= mmequations.naddzer; ++d) {
    int j = 0;
    std::int32_t l = 0;
    if (!zeroout_level(d, iq, nfx, j, l)) continue;
    std::int32_t eq = fx_start(j, iq) + l;
    if (std::find(ieqzero.data(), ieqzero.data() + nzero, eq) != ieqzero.data() + nzero) continue;
    append_zero(ieqzero, nzero, eq);
    if (options.verbose) zero_line("Zero out: additional ", iq, model.fixed(j, iq), nzero, eq);
  }
}

namespace {

// zero_code_stop: ZEROUT entry d names a code of fixed effect j of trait iq
// that stands in no record (of its nlev levels), so it names no level.
[[noreturn]] void zero_code_stop(int d, int j, int iq, int nlev) {
  const auto& mm = mmequations;
  std::string words = fmt::trimmed(mm.addzername(d)) + " " + std::to_string(mm.iaddzer(1, d));
  if (numbers.nq > 1) words += " " + std::to_string(iq);
  errl_set(1, fmt::free("***** ERROR : ZEROUT names code " + std::to_string(mm.iaddzer(1, d)) + " of fixed effect " +
                        fmt::quoted_trimmed(model.fixed(j, iq)) + ", which stands in no record of trait " +
                        std::to_string(iq)));
  const bool known = mm.zerline.allocated() && d >= mm.zerline.lo() && d <= mm.zerline.hi();
  errl_set(2, fmt::free("      " + (known ? parfile_place(mm.zerline(d), words) : "ZEROUT line \"" + words + "\"")));
  errl_set(3, fmt::free(options.datpreproc
                            ? "      ... with pre-processed data (--dpproc) a ZEROUT code is the level's running number, 1 to " +
                                  std::to_string(nlev)
                            : "      ... a ZEROUT code is the level's code as the data file gives it: a code in no record names "
                              "no level to set to zero"));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

}  // namespace

bool zeroout_level(int d, int iq, int nfx, int& j, std::int32_t& l) {
  const auto& mm = mmequations;
  if (mm.iaddzer(2, d) != iq) return false;
  for (j = 1; j <= nfx; ++j) {
    if (fmt::trim(model.fixed(j, iq)) != fmt::trim(mm.addzername(d))) continue;
    int nlev = levels.fx_nlev(j, iq);
    l = find_code(mm.iaddzer(1, d), nlev, levels.fx_codes(j, iq));
    // pre-processed codes are levels unchecked: one outside the effect
    // would name an equation of another effect
    if (l < 1 || l > nlev) zero_code_stop(d, j, iq, nlev);
    return true;
  }
  return false;
}

bool own_zero_level(int j, int iq, std::int32_t l) { return l == 1 && (j > 1 || model.mean(iq)); }

void order_fixeff(int nfx, int iq, int mfix, Arr1<int>& ind, Arr1<int>& jnd) {
  for (int i = 1; i <= nfx; ++i) {
    ind(i) = i;
    jnd(i) = i;
  }
}

std::vector<std::int32_t> snp_equations() {
  std::vector<std::int32_t> eqs;
  if (!options.snipit) return eqs;
  for (int i = 1; i <= snp_analyses.nqtl; ++i)
    for (int q = 1; q <= numbers.nq; ++q) {
      const int e = snp_analyses.qtleff(q, i);
      if (e <= 0) continue;  // the trait has no such SNP
      std::int32_t j = mudmap.cv_start(e, q);
      for (int c = model.nreg0(e, q); c <= model.nreg(e, q); ++c) eqs.push_back(++j);
    }
  return eqs;
}

void equation_nos() {
  // set up
  auto& mm = mmequations;
  auto& mu = mudmap;
  int nq = numbers.nq;
  int mcov = std::max(numbers.mcov, 1);
  mm.mmfix = static_cast<std::int64_t>(numbers.mfix + 20) * nq + 499;
  mu.fx_start.alloc("fx_start", 1, std::max(numbers.mfix, 1), 1, nq, 0);
  mu.cv_start.alloc("cv_start", 1, mcov, 1, nq, -1);
  mu.rn_start.alloc("rn_start", 1, numbers.krand, 0);
  mm.ieqzero.alloc("ieqzero", 1, mm.mmfix, 0);
  mm.neq_mean.alloc("neq_mean", 1, nq, 0);
  // Counted in 64 bits, and checked against the limit at the end: a model
  // may ask for more equations than 32 bits can count.
  std::int64_t ibegin = 0;
  mm.nzero = 0;
  mu.cv_start11 = -9;
  if (options.snpout) io::open_unit(io::kEqnosOut, "eqnos.dat", io::Mode::Write);
  mm.cv_minus = 0;

  // compute: SNP covariables first, then the other covariables
  if (options.snipit)
    for (int ii = 1; ii <= snp_analyses.nqtl; ++ii)
      for (int q = 1; q <= nq; ++q) {
        int c = snp_analyses.qtleff(q, ii);
        if (c > 0) update_cv_start(c, q, ibegin, mu.cv_start);  // 0: the trait has no such SNP
      }
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i)
      if (mu.cv_start(i, q) < 0) update_cv_start(i, q, ibegin, mu.cv_start);
  const std::int64_t neq_cov = ibegin;

  // compute: fixed effects per trait with their zero constraints
  for (int q = 1; q <= nq; ++q) {
    int kq = options.equal_model ? 1 : q;
    for (int i = 1; i <= numbers.nfix(kq); ++i) update_fx_start(i, q, ibegin, mu.fx_start);
    zero_out_fix(numbers.nfix(kq), q, mu.fx_start, mm.ieqzero, mm.nzero);
  }
  const std::int64_t neq_fix = ibegin - neq_cov;

  // compute: random effects, "IDE" ones first, none for "PEQ"; the random
  // part of a B-spline covariable has none of its own either: its structure
  // matrix lands on the covariable's equations, so an equation of its own
  // would stay empty and the coefficient matrix singular
  auto own_equations = [](int k) {
    return model.kovrnd(k) != "PEQ" && !(model.semiprnd.allocated() && model.semiprnd(k));
  };
  // The factor-analytic pairs of the iterative solver ("--sweet n",
  // effects 1 and 2, ..., 2n-1 and 2n) share one run of equations per
  // level of the pair's first effect, after the "IDE" effects.
  const int npair = options.sweetfa ? std::min(numbers.isweet, numbers.krand / 2) : 0;
  auto in_pair = [npair](int k) { return k <= 2 * npair; };
  for (int k = 1; k <= numbers.krand; ++k)
    if (model.kovrnd(k) == "IDE" && own_equations(k) && !in_pair(k))
      update_rn_start(k, model.krfit(k), ibegin, mu.rn_start);
  for (int k = 1; k <= numbers.krand; ++k) {
    if (in_pair(k)) {
      if (k % 2 == 0) continue;
      update_rn_start(k, model.krfit(k) + model.krfit(k + 1), ibegin, mu.rn_start);
      mu.rn_start(k + 1) = start_of(static_cast<std::int64_t>(mu.rn_start(k)) + model.krfit(k));
    } else if (model.kovrnd(k) != "IDE" && own_equations(k)) {
      update_rn_start(k, model.krfit(k), ibegin, mu.rn_start);
    }
  }
  const std::int64_t neq_rnd = ibegin - neq_cov - neq_fix;

  // compute: one equation per trait mean, after all others
  std::int64_t neqns = ibegin;
  for (int q = 1; q <= nq; ++q) {
    if (!model.mean(q)) continue;
    mm.neq_mean(q) = start_of(++neqns);
    if (show_numbering()) {
      fmt::Line l;
      l << " EquationNos:" << fmt::I(q, 2) << "    Mean";
      l.tab(34) << fmt::I(neqns, 8) << fmt::I(neqns, 8);
      io::screen(l.str());
    }
  }
  std::int64_t lim1 = 0;
  for (int q = 1; q <= nq; ++q) lim1 += numbers.n2fr(q);
  if (options.snpout) io::close_unit(io::kEqnosOut);

  // check: the number of equations, before the counts are kept in 32 bits
  std::int64_t limit = options.solvitonly ? 986711000 : 4933555;
  if (neqns > limit) {
    errl_set(1, fmt::free("Max. no. of equations allowed in mixed model exceeded!"));
    errl_set(2, fmt::free("Current limit is               : ", limit));
    errl_set(3, fmt::free("Number required for analysis is: ", neqns));
    write_errlines(1, 3, true);
  }

  // write
  mm.neqns = start_of(neqns);
  mm.neq_cov = start_of(neq_cov);
  mm.neq_fix = start_of(neq_fix);
  mm.neq_rnd = start_of(neq_rnd);
  numbers.lim1 = start_of(lim1);
  if (options.details) io::screen(fmt::free(mm.neqns, mm.neq_rnd, mm.neq_fix, mm.neq_cov, "lim1", numbers.lim1));
  if (options.details) zlm_pause();
}

}  // namespace zl
