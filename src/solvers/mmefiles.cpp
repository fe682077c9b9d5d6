/*
 * Writes the mixed model equations as two text files, one after the other on the same unit. The
 * coefficients come straight from the compressed rows of px_lnklst. The equation list comes from
 * three walks over covariables, fixed effects and random effects: each takes a starting number
 * from mudmap, steps it on by one per line and hands it to EqnosWriter, which looks up the
 * right-hand side and solution under that number. The store, its right-hand sides and the
 * solutions must therefore still be allocated, and the nesting of each loop must match the order
 * in which the equations were numbered.
 */
#include "solvers/mmefiles.h"

#include <algorithm>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/equations.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/px_lnklst.h"
#include "state/solutions.h"

namespace zl {

namespace {

constexpr const char* kCoeffFile = "MMECoeffMatrix.dat";
constexpr const char* kEqnosFile = "MMEEqNos+Solns.dat";

// Writes the lines of every equation in numbering order.
class EqnosWriter {
 public:
  explicit EqnosWriter(std::int64_t n) : n_(n) {}
  void put(std::int64_t eq, std::string_view l1, std::string_view l2, std::int64_t code, std::int64_t runno) {
    // A number outside 1..n still gets its line, with zeros for both values, so the arrays are not
    // read out of range.
    const bool in = eq >= 1 && eq <= n_;
    const double rhs = in ? px_lnklst.zrhs(eq) : 0.0, sol = in ? solutions.solns(eq) : 0.0;
    io::write_line(io::kMmeFiles, eqnos_line(eq, l1, l2, code, runno, rhs, sol));
  }

 private:
  std::int64_t n_;
};

// The first label of coefficient iq of a random effect's level.
std::string coef_label(int k, int iq) {
  if (options.principal) return "PC" + fmt::I(iq, 2);
  if (options.randreg && numbers.nq >= 2) return fmt::I(iq, 4);
  if (options.randreg) return std::string(model.trait(1));
  const auto& kq = model.kqrun;
  // The bounds are tested before the table is read. Without a usable entry the coefficient number
  // itself picks the trait, capped at nq: with nq = 2 and no table, iq = 3 is labelled with trait
  // 2.
  const int t = kq.allocated() && iq >= kq.lo1() && iq <= kq.hi1() && k <= kq.hi2() ? kq(iq, k) : 0;
  return std::string(model.trait(t >= 1 && t <= numbers.nq ? t : std::min(iq, numbers.nq)));
}

// The code of level ii of random effect k: the animal's identity for an
// effect with a relationship matrix, else the level's data code.
std::int64_t level_code(int k, std::int64_t ii) {
  if (pedigree_based(cov_option(model.kovrnd(k)))) return pedigreelist.idwec(ii, pedigreelist.iranno(k));
  return levels.rn_codes(k, 1)(ii);
}

// write_mme.eqnos_covar
void eqnos_covar(EqnosWriter& w) {
  for (int iq = 1; iq <= numbers.nq; ++iq)
    for (int i = 1; i <= numbers.ncov(iq); ++i) {
      int kk = 1, jj = 0;
      get_cvnest_lev(i, iq, kk, jj);
      std::int64_t e = mudmap.cv_start(i, iq);
      // All coefficients of one nesting level precede those of the next: from e = 10 with kk = 3
      // and two coefficients, level 2 has equations 13 and 14.
      for (int l = 1; l <= kk; ++l)
        for (int j = model.nreg0(i, iq); j <= model.nreg(i, iq); ++j)
          w.put(++e, model.trait(iq), model.covar(i, iq), l, j);
    }
}

// write_mme.eqnos_fix
void eqnos_fix(EqnosWriter& w) {
  for (int iq = 1; iq <= numbers.nq; ++iq) {
    // Under an equal model the effect list of trait 1 serves every trait, while starts, level
    // counts and codes stay per trait.
    const int kq = options.equal_model ? 1 : iq;
    for (int i = 1; i <= numbers.nfix(kq); ++i) {
      std::int64_t e = mudmap.fx_start(i, iq);
      for (std::int64_t l = 1; l <= levels.fx_nlev(i, iq); ++l)
        w.put(++e, model.trait(iq), model.fixed(i, kq), levels.fx_codes(i, iq)(l), l);
    }
  }
}

// write_mme.eqnos_rand: "IDE" effects, then the others (or the pairs of
// --sweet); no equations for "PEQ" effects or the random part of a
// B-spline covariable.
void eqnos_rand(EqnosWriter& w) {
  const int npair = options.sweetfa ? numbers.isweet : 0;
  auto own = [](int k) {
    return cov_option(model.kovrnd(k)) != CovOption::Peq && !(model.semiprnd.allocated() && model.semiprnd(k));
  };
  auto effect = [&](int k) {
    // The coefficients of a level are adjacent: from start 100 with krfit = 2, level 3 has
    // equations 105 and 106.
    std::int64_t e = mudmap.rn_start(k);
    for (std::int64_t ii = 1; ii <= levels.rn_nlev(k, 1); ++ii) {
      const std::int64_t code = level_code(k, ii);
      for (int iq = 1; iq <= model.krfit(k); ++iq) w.put(++e, coef_label(k, iq), model.krandom(k), code, ii);
    }
  };
  // Effects 1 to 2*npair belong to pairs and are skipped here; with npair = 0 the loop covers all
  // effects.
  for (int k = 2 * npair + 1; k <= numbers.krand; ++k)
    if (own(k) && cov_option(model.kovrnd(k)) == CovOption::Ide) effect(k);
  if (npair == 0) {
    for (int k = 1; k <= numbers.krand; ++k)
      if (own(k) && cov_option(model.kovrnd(k)) != CovOption::Ide) effect(k);
    return;
  }
  for (int k = 1; k <= 2 * npair - 1; k += 2) {
    // Both effects of a pair share one run of equations, so e carries on from the CF lines into
    // the SF lines and the start of effect k + 1 is not used. With krfit 2 and 1, each level takes
    // three equations.
    std::int64_t e = mudmap.rn_start(k);
    for (std::int64_t ii = 1; ii <= levels.rn_nlev(k, 1); ++ii) {
      const std::int64_t code = pedigreelist.idwec(ii, pedigreelist.iranno(k));
      for (int j = 1; j <= model.krfit(k); ++j) w.put(++e, "CF" + fmt::I(j, 2), model.krandom(k), code, ii);
      for (int j = 1; j <= model.krfit(k + 1); ++j)
        w.put(++e, "SF" + fmt::I(j, 2), model.krandom(k + 1), code, ii);
    }
  }
}

}  // namespace

std::string eqnos_line(std::int64_t eq, std::string_view label1, std::string_view label2, std::int64_t code,
                       std::int64_t runno, double rhs, double sol) {
  fmt::Line l(fmt::I(eq, 12));
  l.tab(15) << fmt::pad(label1, 12) << fmt::pad(label2, 12);
  l.tab(40) << fmt::I(code, 14);
  l.count(runno, 7) << fmt::G(rhs, 16, 7) << fmt::G(sol, 16, 7);
  return l.str();
}

void write_mme(std::int64_t n) {
  // write: the coefficient matrix, row by row, the diagonal last
  const auto& px = px_lnklst;
  io::open_unit(io::kMmeFiles, kCoeffFile, io::Mode::Write);
  std::int64_t nlines = 0;
  for (std::int64_t r = 1; r <= n; ++r) {
    // Row r ends where row r + 1 begins, so jfirst needs n + 1 entries; an empty row yields just
    // its diagonal.
    for (std::int64_t p = px.jfirst(r); p < px.jfirst(r + 1); ++p) {
      io::write_line(io::kMmeFiles, fmt::free(r, static_cast<std::int64_t>(px.jvcol(p)), px.zhz(p)));
      ++nlines;
    }
    io::write_line(io::kMmeFiles, fmt::free(r, r, px.zdia(r)));
    ++nlines;
  }
  io::close_unit(io::kMmeFiles);
  if (options.verbose)
    io::screen("Non-zero elements of coefficient matrix written to file: \"" + std::string(kCoeffFile) + "\"");
  io::screen(fmt::free("No. of elements in coefficient matrix =", nlines));

  // write: the equations with their right-hand sides and solutions
  io::open_unit(io::kMmeFiles, kEqnosFile, io::Mode::Write);
  EqnosWriter w(n);
  eqnos_covar(w);
  eqnos_fix(w);
  eqnos_rand(w);
  io::close_unit(io::kMmeFiles);
  if (options.verbose)
    io::screen("Equation numbers, RHS & solutions written to file:       \"" + std::string(kEqnosFile) + "\"");
  io::screen(fmt::free("No. of equations in MME               =", n));
}

}  // namespace zl
