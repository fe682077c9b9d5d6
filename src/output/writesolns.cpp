// "FixSolutions.out" and the covariable curves.
//
// The record counts and trait means per level that the file shows come
// from one pass over the data file that fills the counts of every fixed
// effect, extra effect and covariable of every trait at once (instead of
// one pass per effect); each count sees the same records in the same order,
// so the file is the same.
#include "output/writesolns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "data/datapass.h"
#include "io/fmt.h"
#include "io/units.h"
#include "output/solnfiles.h"
#include "recode/codes.h"
#include "recode/equations.h"
#include "recode/legendre.h"
#include "recode/lsqfixed.h"
#include "recode/splines.h"
#include "recode/usrfuncs.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/solutions.h"
#include "state/splines_record.h"
#include "state/usrfuncs_record.h"

namespace zl {

// ---- solutions of equations ----------------------------------------------------

EqnSolution eqn_solution(std::int64_t e) {
  // set up: the equation's row of the ordered system, 0 when not in it
  const auto& so = solutions;
  const auto& ieq = orders.ieqnew;
  std::int64_t r = (ieq.allocated() && e >= ieq.lo() && e <= ieq.hi()) ? ieq(e) : 0;

  // compute
  EqnSolution s;
  s.row = r;
  if (r > 0) {
    s.u = so.solsave(r);
    if (so.solserrors) s.v = so.solerrs(r);
  }
  s.se = s.v > 0.0 ? std::sqrt(s.v) : s.v;
  return s;
}

std::int64_t nearest_int(double x) { return static_cast<std::int64_t>(std::llround(x)); }

std::string curve_file_name(int i, int q) {
  std::string name = "Curve_" + std::string(fmt::trim(model.covar(i, q)));
  if (numbers.nq >= 2) name += "_" + std::string(fmt::trim(model.trait(q)));
  return name + ".dat";
}

// ---- the counting pass ---------------------------------------------------------

namespace {

constexpr int kFixOut = io::kFixSolns;
constexpr int kCurve = io::kCurveOut;

void put_fixed_line(const std::string& s) { io::write_line(kFixOut, s); }

// Counts and trait sums per level of one effect (or per covariable value
// low..high); the first code met that has no level, for the report.
struct Tally {
  std::int64_t lo = 1;
  std::vector<std::int64_t> n;
  std::vector<double> sum;
  bool bad = false;
  std::int64_t bad_code = 0;

  void size(std::int64_t l, std::int64_t h) {
    lo = l;
    std::size_t m = h >= l ? static_cast<std::size_t>(h - l + 1) : 0;
    n.assign(m, 0);
    sum.assign(m, 0.0);
  }
  bool holds(std::int64_t k) const { return k >= lo && k - lo < static_cast<std::int64_t>(n.size()); }
  void add(std::int64_t k, double y) {
    auto at = static_cast<std::size_t>(k - lo);
    ++n[at];
    sum[at] += y;
  }
  void miss(std::int64_t code) {
    if (bad) return;
    bad = true;
    bad_code = code;
  }
  std::int64_t count(std::int64_t k) const { return holds(k) ? n[static_cast<std::size_t>(k - lo)] : 0; }
  // The trait mean of a level: sum / count, the one value itself for a
  // single record, 0 without records.
  double mean(std::int64_t k) const {
    if (!holds(k)) return 0.0;
    auto at = static_cast<std::size_t>(k - lo);
    return n[at] > 1 ? sum[at] / static_cast<double>(n[at]) : sum[at];
  }
};

// The tallies of every effect of every trait.
struct Tallies {
  Arr2<Tally> fx, ex, cv;  // (effect, trait)
};

// nest_count: levels of the effect covariable i of trait q is nested in (1
// when it is not nested).
int nest_count(int i, int q) {
  int kk = 1, jj = 0;
  get_cvnest_lev(i, q, kk, jj);
  return kk;
}

// level_of: the level of a data code in a code table; with pre-processed
// data the code itself, when it lies in 1..nlev; 0 when there is none.
std::int64_t level_of(std::int32_t code, std::int64_t nlev, const CodeList& codes) {
  if (options.datpreproc) return (code >= 1 && code <= nlev) ? code : 0;
  return find_code(code, nlev, codes);
}

// tally_records: one pass over the data file filling the tallies of every
// fixed effect, extra effect and covariable that is not nested.  A code
// without a level is kept (first per effect) for the report after the pass;
// a covariable value outside its range low..high is not counted.
void tally_records(Tallies& t) {
  // set up
  const int nq = numbers.nq;
  int mfix = std::max(numbers.mfix, 1), mext = std::max(numbers.mext, 1), mcov = std::max(numbers.mcov, 1);
  for (int q = 1; q <= nq; ++q) {
    mfix = std::max(mfix, numbers.nfix(q));
    mext = std::max(mext, numbers.next(q));
    mcov = std::max(mcov, numbers.ncov(q));
  }
  t.fx.alloc("fx tally", 1, mfix, 1, nq);
  t.ex.alloc("ex tally", 1, mext, 1, nq);
  t.cv.alloc("cv tally", 1, mcov, 1, nq);
  std::vector<char> cv_used(static_cast<std::size_t>(mcov) * nq, 0);
  for (int q = 1; q <= nq; ++q) {
    for (int i = 1; i <= numbers.nfix(q); ++i) t.fx(i, q).size(1, levels.fx_nlev(i, q));
    for (int i = 1; i <= numbers.next(q); ++i) t.ex(i, q).size(1, levels.ex_nlev(i, q));
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      if (nest_count(i, q) >= 2) continue;
      t.cv(i, q).size(nearest_int(means.cv_min(i, q) - 1.0), nearest_int(means.cv_max(i, q) + 1.0));
      cv_used[static_cast<std::size_t>((i - 1) + mcov * (q - 1))] = 1;
    }
  }
  bool any = false;  // no effect to count: no pass
  for (int q = 1; q <= nq; ++q) any = any || numbers.nfix(q) > 0 || numbers.next(q) > 0;
  for (char c : cv_used) any = any || c;
  if (!any) {
    datafile.ndatrec = datafile.ndatsub = 0;
    return;
  }
  const bool all_traits = one_line_records();
  DataPass pass;
  DataRecord rec;

  // compute
  while (pass.next(rec)) {
    const int q1 = all_traits ? 1 : rec.trait, q2 = all_traits ? nq : rec.trait;
    for (int q = q1; q <= q2; ++q) {
      const double y = rec(mudmap.tr_dcolno(q));
      if (y == static_cast<double>(datafile.missvalue(q))) continue;
      for (int i = 1; i <= numbers.ncov(q); ++i) {
        if (!cv_used[static_cast<std::size_t>((i - 1) + mcov * (q - 1))]) continue;
        Tally& c = t.cv(i, q);
        std::int64_t v = nearest_int(rec(mudmap.cv_dcolno(i, q)));
        if (c.holds(v)) c.add(v, y);
      }
      for (int i = 1; i <= numbers.nfix(q); ++i) {
        std::int32_t code;
        if (mudmap.fx_interact(i, q)) {
          const int ca = mudmap.fx_dcolno(i, q), cb = mudmap.fx_dcolno2(i, q);
          code = code_of(static_cast<double>(datafile.mlevels(ca, q)) * rec(ca) + rec(cb));
        } else {
          code = code_of(rec(mudmap.fx_dcolno(i, q)));
        }
        Tally& f = t.fx(i, q);
        std::int64_t l = level_of(code, levels.fx_nlev(i, q), levels.fx_codes(i, q));
        if (l == 0) {
          f.miss(code);
        } else {
          f.add(l, y);
        }
      }
      for (int i = 1; i <= numbers.next(q); ++i) {
        std::int32_t code = code_of(rec(mudmap.ex_dcolno(i, q)));
        Tally& x = t.ex(i, q);
        std::int64_t l = level_of(code, levels.ex_nlev(i, q), levels.ex_codes(i, q));
        if (l == 0) {
          x.miss(code);
        } else {
          x.add(l, y);
        }
      }
    }
  }
  pass.close();

  // check: the first effect, in the order of the file, with a code that
  // has no level stops the run
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.nfix(q); ++i)
      if (t.fx(i, q).bad) not_found(t.fx(i, q).bad_code, i, q, 2, levels.fx_nlev(i, q));
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.next(q); ++i)
      if (t.ex(i, q).bad) not_found(t.ex(i, q).bad_code, i, q, 3, levels.ex_nlev(i, q));
}

// ---- covariables and their curves ------------------------------------------------

// zeroed: equation e was set to zero for the analysis (given, or found
// dependent by the least-squares check); its line carries "**".
bool zeroed(std::int64_t e) {
  const auto& sz = solutions.setzero;
  return sz.allocated() && e >= sz.lo() && e <= sz.hi() && sz(e) != 0;
}

// The fitted value of the curve at basis values b (position j of
// coefficient j): t plus the sum of b(j) times the solution of j.
struct Curve {
  int i = 0, q = 0;
  std::vector<double> coeff;  // 0..nreg: solutions of the coefficients
};

// curve_lines: the lines of the curve of covariable c.i of trait c.q
// (not nested) with the counts of t.
void curve_lines(const Curve& c, const Tally& t) {
  // set up
  const int i = c.i, q = c.q;
  const int p0 = model.nreg0(i, q), p1 = model.nreg(i, q);
  const double off = options.ycenter ? means.tr_xbar(q) : 0.0;
  const std::string type(fmt::strip(mudmap.cv_type(i, q)));
  auto line = [&](std::int64_t v, double f) {
    std::string l;
    fmt::put_count(l, v, 6);
    fmt::put_real(l, fmt::Real::G, f, 20, 8);
    fmt::put_count(l, t.count(v), 8);
    fmt::put_real(l, fmt::Real::G, t.mean(v), 13, 6);
    io::write_line(kCurve, l);
  };
  const std::int64_t low = t.lo, high = t.lo + static_cast<std::int64_t>(t.n.size()) - 1;

  // compute
  if (type == "POL" || type == "LEG") {
    std::vector<double> xv(static_cast<std::size_t>(p1) + 2, 0.0);
    const double xmin = means.cv_min(i, q), xmax = means.cv_max(i, q), xbar = means.cv_xbar(i, q);
    for (std::int64_t v = low; v <= high; ++v) {
      if ((v == low || v == high) && t.count(v) == 0) continue;
      double f = off;
      if (type == "POL") {
        double b = 1.0;
        for (int j = 0; j <= p1; ++j) {
          if (j > 0) b *= static_cast<double>(v) - xbar;
          if (j >= p0) f += b * c.coeff[static_cast<std::size_t>(j)];
        }
      } else {
        double x = -1.0 + 2.0 * (static_cast<double>(v) - xmin) / (xmax - xmin);
        if (x > 1.0) x = 1.0;
        legendre_pols(x, 1, p1 + 1, xv.data());
        for (int j = p0; j <= p1; ++j) f += xv[static_cast<std::size_t>(j)] * c.coeff[static_cast<std::size_t>(j)];
      }
      line(v, f);
    }
  } else if (type == "BSP") {
    const int s = splines.bsplno(i, q);
    const Arr2<double>& tab = splines.bspmat(s);
    for (int k = 1; k <= splines.bsp_nlev(s); ++k) {
      const std::int32_t v = splines.bsp_codes(s)(k);
      const int r = bsp_runno(v, s);
      double f = off;
      for (int j = p0; j <= p1; ++j) {
        double b = tab(j + 1, r);
        if (b != 0.0) f += b * c.coeff[static_cast<std::size_t>(j)];
      }
      line(v, f);
    }
  } else if (type == "USR") {
    const int u = usrfuncs.usrfno(i, q);
    const Arr2<double>& tab = usrfuncs.usrfmat(u);
    for (int k = 1; k <= covmeans.cv_nlev(i, q); ++k) {
      const std::int32_t v = covmeans.cv_codes(i, q)(k);
      // the row of the value in the function's own table, which may
      // hold the values of other traits as well
      const int r = usrf_runno(v, i, q);
      double f = off;
      for (int j = 1; j <= p1; ++j) {
        double b = tab(j, r);
        if (b != 0.0) f += b * c.coeff[static_cast<std::size_t>(j)];
      }
      line(v, f);
    }
  }
}

// covariable_section: the coefficients of every covariable of trait q and
// its curve file.
void covariable_section(int q, const Tallies& t) {
  put_fixed_line("");
  put_fixed_line(fmt::Line(" Covariables for trait no.").tab(32) << fmt::I(q, 3) << fmt::X(3)
      << "\"" + std::string(fmt::trim(model.trait(q))) + "\"");
  const bool se = solutions.solserrors;
  for (int i = 1; i <= numbers.ncov(q); ++i) {
    // set up
    int kk = 1, jj = 0;
    get_cvnest_lev(i, q, kk, jj);
    const bool nested = kk >= 2;
    const int p0 = model.nreg0(i, q), p1 = model.nreg(i, q), per = p1 - p0 + 1;
    const std::string name(fmt::trim(model.covar(i, q)));
    fmt::Line head(fmt::X(5) + "Covariable");
    head.tab(25);
    if (nested) {
      head << fmt::X(4) << " Nested" << fmt::X(1) << "Reg.coeff" << fmt::X(4) << "Solution";
    } else {
      head << fmt::X(12) << "Reg.coeff" << fmt::X(4) << "Solution";
    }
    if (se) head << fmt::X(8) << "S.Error";
    put_fixed_line(head);
    Curve c;
    c.i = i;
    c.q = q;
    c.coeff.assign(static_cast<std::size_t>(p1) + 1, 0.0);
    const std::string fname = curve_file_name(i, q);
    io::open_unit(kCurve, fname, io::Mode::Write);

    // compute and write: per nesting level its coefficients, then its curve
    for (int lev = 1; lev <= kk; ++lev) {
      for (int j = p0; j <= p1; ++j) {
        const std::int64_t eq = static_cast<std::int64_t>(mudmap.cv_start(i, q)) + (lev - 1) * per + (j - p0 + 1);
        EqnSolution s = eqn_solution(eq);
        fmt::Line l(fmt::I(i, 3) + fmt::X(2) + name);
        l.tab(25);
        if (nested) {
          l << fmt::I(lev, 11) << fmt::X(3);
        } else {
          l << fmt::X(14);
        }
        l << fmt::I(j, 7) << fmt::G(s.u, 16, 6);
        if (se) l << fmt::G(s.se, 16, 6);
        if (zeroed(eq)) l << "**";
        put_fixed_line(l);
        c.coeff[static_cast<std::size_t>(j)] = s.u;
      }
      if (!nested) {
        curve_lines(c, t.cv(i, q));
      } else {
        const int e = jj;
        const std::int32_t code = e > 0 ? levels.fx_codes(e, q)(lev) : levels.ex_codes(-e, q)(lev);
        io::write_line(kCurve, "Nested curve no. =" + fmt::I(lev, 5) + "  Code" + fmt::I(code, 10));
        io::write_line(kCurve, fmt::free("Writing out of curve for nested covariable disabled"));
      }
    }
    io::close_unit(kCurve);
  }
}

// ---- fixed and extra effects ------------------------------------------------------

void write_fixhead() {
  fmt::Line l(fmt::X(5) + "Effect");
  l.tab(20);
  l << fmt::X(5) << "Orig.code" << fmt::X(2) << "Level" << fmt::X(4) << "Solution";
  if (solutions.solserrors) l << fmt::X(8) << " S.Error";
  l << fmt::X(8) << "SolSum=0" << fmt::X(6) << "No.recs" << fmt::X(3) << "Eff.Mean";
  put_fixed_line(l);
}

void fixed_section(int q, const Tallies& t) {
  // set up
  const bool se = solutions.solserrors;
  put_fixed_line("");
  put_fixed_line(fmt::Line(" Fixed effects for trait no.").tab(32) << fmt::I(q, 3) << fmt::X(3)
      << "\"" + std::string(fmt::trim(model.trait(q))) + "\"");

  // write: the overall mean
  if (model.mean(q)) {
    write_fixhead();
    EqnSolution s = eqn_solution(mmequations.neq_mean(q));
    fmt::Line l(fmt::I(0, 3) + fmt::X(2) + "Overall Mean");
    l.tab(34);
    l << fmt::I(1, 7) << fmt::G(s.u, 16, 6);
    if (se) l << fmt::G(s.se, 16, 6);
    l << fmt::G(s.u, 16, 6);
    l.count(means.nrec(q), 9) << fmt::G(means.tr_xbar(q), 15, 5);
    put_fixed_line(l);
  }

  // write: each fixed effect
  for (int i = 1; i <= numbers.nfix(q); ++i) {
    write_fixhead();
    const int nlev = levels.fx_nlev(i, q);
    const std::int64_t start = mudmap.fx_start(i, q);
    std::vector<EqnSolution> sol(static_cast<std::size_t>(nlev) + 1);
    double b = 0.0;
    for (int l = 1; l <= nlev; ++l) {
      sol[static_cast<std::size_t>(l)] = eqn_solution(start + l);
      b += sol[static_cast<std::size_t>(l)].u;
    }
    if (nlev > 0) b /= nlev;
    const std::string name(fmt::trim(model.fixed(i, q)));
    const Tally& ct = t.fx(i, q);
    int one = 0, two = 0;
    for (int l = 1; l <= nlev; ++l) {
      const EqnSolution& s = sol[static_cast<std::size_t>(l)];
      const std::int64_t n = ct.count(l);
      if (n == 1) ++one;
      if (n == 2) ++two;
      fmt::Line ln(fmt::I(i, 3) + fmt::X(2) + name);
      ln.tab(20);
      ln << fmt::I(levels.fx_codes(i, q)(l), 14);
      ln.count(l, 7) << fmt::G(s.u, 16, 6);
      if (se) ln << fmt::G(s.se, 16, 6);
      ln << fmt::G(s.u - b, 16, 6);
      ln.count(n, 9) << fmt::G(ct.mean(l), 15, 5) << (zeroed(start + l) ? "**" : "  ");
      put_fixed_line(ln);
    }
    if (nlev > 1) {
      fmt::Line ln(fmt::I(i, 3) + fmt::X(2) + name);
      ln.tab(20);
      ln << fmt::X(21) << fmt::G(b, 16, 6);
      put_fixed_line(ln);
    }
    if (one > 0) put_fixed_line(fmt::X(5) + "No. of subclasses with only 1 record  =" + fmt::I(one, 8));
    if (two > 0) put_fixed_line(fmt::X(5) + "No. of subclasses with only 2 records =" + fmt::I(two, 8));
  }
}

void extra_section(int q, const Tallies& t) {
  put_fixed_line("");
  put_fixed_line(fmt::Line(" Extra effects for trait no.").tab(32) << fmt::I(q, 3) << fmt::X(3)
      << "\"" + std::string(fmt::trim(model.trait(q))) + "\"");
  for (int i = 1; i <= numbers.next(q); ++i) {
    fmt::Line h(fmt::X(5) + "Effect");
    h.tab(20);
    h << fmt::X(5) << "Orig.code" << fmt::X(2) << "Level" << fmt::X(2) << "No.recs" << fmt::X(3) << "Eff.Mean";
    put_fixed_line(h);
    const std::string name(fmt::trim(model.extra(i, q)));
    const Tally& ct = t.ex(i, q);
    for (int l = 1; l <= levels.ex_nlev(i, q); ++l) {
      fmt::Line ln(fmt::I(i, 3) + fmt::X(2) + name);
      ln.tab(20);
      ln << fmt::I(levels.ex_codes(i, q)(l), 14);
      ln.count(l, 7).count(ct.count(l), 9) << fmt::G(ct.mean(l), 15, 5);
      put_fixed_line(ln);
    }
  }
}

}  // namespace

// ---- the stage ------------------------------------------------------------------------

namespace {

// Solutions that are not numbers come from covariance matrices that give
// no valid equations: no results file is written with them.
void check_finite_solutions() {
  const auto& s = solutions.solns;
  if (!s.allocated()) return;
  for (std::int64_t i = s.lo(); i <= s.hi(); ++i) {
    if (std::isfinite(s(i))) continue;
    errl_set(1, fmt::free("Solutions are not finite numbers (equation", i, ")"));
    errl_set(2, fmt::free("   ... the covariance matrices given (VARIANCE blocks or \"BestPoint\") are not valid"));
    write_errlines(1, 2, true);
  }
}

}  // namespace

void write_fixsolns() {
  // set up: counts and means of every level first, then the file
  check_finite_solutions();
  const int nq = numbers.nq;
  Tallies t;
  tally_records(t);
  const std::string fname(fmt::strip(filenames.fixsolfile));
  io::open_unit(kFixOut, fname, io::Mode::Write);
  const bool wide = options.wide_output;
  options.wide_output = true;
  write_zlmhead(kFixOut, "GLS solutions for fixed effects");
  if (options.comment) {
    put_fixed_line(" " + fmt::pad(model.commentline, 75));
    put_fixed_line("");
  }

  // write
  for (int q = 1; q <= nq; ++q)
    if (numbers.ncov(q) > 0) covariable_section(q, t);
  for (int q = 1; q <= nq; ++q)
    if (numbers.nfix(q) >= 1 || model.mean(q)) fixed_section(q, t);
  int mext = 0;
  for (int q = 1; q <= nq; ++q) mext = std::max(mext, numbers.next(q));
  if (mext > 0)
    for (int q = 1; q <= nq; ++q)
      if (numbers.next(q) != 0) extra_section(q, t);
  put_fixed_line(fmt::free(" "));
  put_fixed_line(fmt::free("**  marks effects which have been set to zero for the analysis "));
  // ZEROUT levels that are no dependency: their solutions are not those of the model without them
  for (const std::string& l : zerofree_lines()) put_fixed_line(l);
  write_zlmbottom(kFixOut);
  options.wide_output = wide;
}

}  // namespace zl
