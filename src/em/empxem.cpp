#include "em/empxem.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/zlmroutines.h"
#include "covariance/cholesky.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "em/emaccess.h"
#include "em/emquads.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/iterates.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "pedigree/pseudolevels.h"
#include "recode/equations.h"
#include "state/densemme.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl {

namespace {

// Row of coefficient b of level i of effect k in the ordered system.
inline std::int64_t urow(int k, std::int64_t i, int b) {
  return orders.ieqnew(mudmap.rn_start(k) + static_cast<std::int64_t>(model.krfit(k)) * (i - 1) + b);
}

// Trait row of design position a of effect k (the pivot order of the first
// residual step).
inline int pivot_row(int k, int a) {
  const auto& ix = estimates.index;
  if (!ix.allocated() || a > ix.hi1() || k > ix.hi2()) return a;
  const int t = ix(a, k);
  return t > 0 ? t : a;
}

// Row of design position a of level i of effect k: in the ordered system,
// or (reduced rank) the full-model equation.
inline std::int64_t grow(int k, std::int64_t i, int a) {
  if (options.principal)
    return pxempc.rn_start2(k) + static_cast<std::int64_t>(model.kkfit(k)) * (i - 1) + pivot_row(k, a);
  return orders.ieqnew(mudmap.rn_start(k) + static_cast<std::int64_t>(model.kkfit(k)) * (i - 1) + pivot_row(k, a));
}

// Calls f(y, d) for the stored off-diagonal elements of the data part with
// one end at row x, so that over all x every stored pair is met once: the
// column x of the records-only copy (rows y > x, the right-hand-side row
// excluded), or (reduced rank) the row x of the Z'HZ store (columns y < x).
template <class F>
void walk_column(std::int64_t x, F f) {
  if (options.principal) {
    const auto& st = px_lnklst;
    for (std::int64_t p = st.jfirst(x); p < st.jfirst(x + 1); ++p) f(static_cast<std::int64_t>(st.jvcol(p)), st.zhz(p));
    return;
  }
  for_each_below(lhs2_matrix(), x, last_equation_row(), f);
}

// Diagonal of the data part at row x.
inline double data_diag(std::int64_t x) {
  return options.principal ? px_lnklst.zdia(x) : get_lhs2elm(lhs2_matrix(), x, x);
}

// Number of levels the covariance of effect k is divided by.
double levels_without_pseudofixed(int k) {
  return static_cast<double>(levels.rn_nlev(k, 1) - levels_without_prior(k));
}

// Fixed by the user, or a covariance the data carry no information on.
bool held(int i) { return parameter_held(i); }

// hh2 = a hh a' on the leading q x q blocks of the mfit x mfit arrays, the
// upper triangle stored into the parameter vector after ibegin.
void store_expanded(int q, const Arr2<double>& a, const Arr2<double>& hh, int& ibegin) {
  std::vector<double> h1(static_cast<std::size_t>(q) * q, 0.0), h2(h1.size(), 0.0);
  auto H1 = [&](int i, int j) -> double& { return h1[static_cast<std::size_t>((i - 1) + (j - 1) * q)]; };
  auto H2 = [&](int i, int j) -> double& { return h2[static_cast<std::size_t>((i - 1) + (j - 1) * q)]; };
  for (int i = 1; i <= q; ++i)
    for (int j = 1; j <= q; ++j)
      for (int l = 1; l <= q; ++l) H1(i, j) += a(i, l) * hh(l, j);
  for (int i = 1; i <= q; ++i)
    for (int j = 1; j <= q; ++j)
      for (int l = 1; l <= q; ++l) H2(i, j) += H1(i, l) * a(j, l);
  for (int i = 1; i <= q; ++i)
    for (int j = i; j <= q; ++j) {
      ++ibegin;
      print_estimates(ibegin, 0, estimates.parvec(ibegin), H2(j, i));
      if (!held(ibegin)) estimates.parvec(ibegin) = H2(j, i);
    }
}

// Reduced rank: the new matrix of effect k in trait order from the loadings
// ww (q x m, rows in pivot order): ww alpha ww' when expanded, else ww ww';
// with floor, diagonal elements below 1e-6 are raised to it.  Stored as
// its factor of rank m in the effect's pivot order after ibegin (log
// diagonals where the effect has them; held parameters keep their
// values); ibegin advanced.
void store_factor(int k, const std::vector<double>& ww, bool expanded, bool floor, int& ibegin) {
  // set up
  const int q = model.kkfit(k), m = model.krfit(k);
  const bool diag = model.diagonal(k) != 0;
  auto W = [&](int a, int b) { return ww[static_cast<std::size_t>((a - 1) + (b - 1) * q)]; };
  std::vector<double> h2(static_cast<std::size_t>(q) * q, 0.0);
  auto H2 = [&](int i, int j) -> double& { return h2[static_cast<std::size_t>((i - 1) + (j - 1) * q)]; };

  // compute: the matrix, from pivot to trait order
  const auto& al = pxempc.alpha;
  for (int a = 1; a <= q; ++a)
    for (int c = 1; c <= q; ++c) {
      double v = 0.0;
      for (int b = 1; b <= m; ++b) {
        if (!expanded) {
          v += W(a, b) * W(c, b);
          continue;
        }
        double t = 0.0;
        for (int e = 1; e <= m; ++e) t += al(b, e) * W(c, e);
        v += W(a, b) * t;
      }
      H2(pivot_row(k, a), pivot_row(k, c)) = v;
    }
  if (floor)
    for (int a = 1; a <= q; ++a) H2(a, a) = std::max(H2(a, a), 1e-6);

  // compute: the factor of rank m in the pivot order kept
  std::vector<double> www(static_cast<std::size_t>(q) * (q + 1) / 2);
  std::size_t ij = 0;
  for (int i = 1; i <= q; ++i)
    for (int j = i; j <= q; ++j) www[ij++] = H2(j, i);
  CholSettings cs;
  cs.reorder = false;
  cs.first = false;
  cs.neworder = false;
  cs.nologdiags = options.nologdiags;
  auto& es = estimates;
  // the pivot floor and its repair on the rows' units, as for every other
  // factor: an absolute floor would repair sound pivots of small traits
  if (es.unitsc.allocated()) cs.unit = es.unitsc.ptr(1, k);
  cholesky(www.data(), numbers.small, q, m, std::max(ibegin, 0), es.index.ptr(1, k), es.logdiagonals(k), cs);

  // write
  int n = 0;
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= q; ++j) {
      if (diag && j > i) break;
      ++n;
      const double x = www[static_cast<std::size_t>(ihmssf(pivot_row(k, i), pivot_row(k, j), q) - 1)];
      print_estimates(ibegin + n, 0, es.parvec(ibegin + n), x);
      if (!held(ibegin + n)) es.parvec(ibegin + n) = x;
    }
  ibegin += n;
}

void alpha_lines(int q) {
  if (!options.details) return;
  for (int i = 1; i <= q; ++i)
    for (int j = 1; j <= q; ++j)
      io::screen(" " + fmt::A("alpha", 5) + fmt::I(i, 3) + fmt::I(j, 3) + fmt::F(pxempc.alpha(i, j), 20, 6));
}

}  // namespace

bool wholly_fixed(int k) {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && k <= f.fixedrand.hi() && f.fixedrand(k) && f.fix_ivarno.allocated() &&
         f.fix_ivarno(0, k) < 0;
}

namespace {

// collect_fxnos of reduced-rank models: the fixed-effect levels and the
// mean of each trait, then the covariable coefficients, in the ordered
// system (ieqfx) and in the full model (ieqfx2).
void collect_fxnos_rr() {
  // set up: the upper bound of the list
  auto& px = pxempc;
  const int nq = numbers.nq;
  std::int64_t nmax = 0;
  auto nfix_of = [](int q) { return numbers.nfix(options.equal_model ? 1 : q); };
  for (int q = 1; q <= nq; ++q) {
    for (int i = 1; i <= nfix_of(q); ++i) nmax += levels.fx_nlev(i, q);
    if (model.mean(q)) ++nmax;
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      int kk = 1, jj = 0;
      get_cvnest_lev(i, q, kk, jj);
      nmax += static_cast<std::int64_t>(model.nreg(i, q) - model.nreg0(i, q) + 1) * kk;
    }
  }
  try {
    if (!px.ieqfx.allocated() || px.ieqfx.size() < nmax) {
      px.ieqfx.alloc("ieqfx", 1, std::max<std::int64_t>(nmax, 1), 0);
      px.ieqfx2.alloc("ieqfx2", 1, std::max<std::int64_t>(nmax, 1), 0);
    }
  } catch (const Stop& st) {
    if (st.status == 0) throw;
    zlm_stop("alloc fx");
  }

  // compute
  std::int64_t n = 0;
  auto put = [&](std::int64_t e, std::int64_t e2) {
    const std::int32_t r = orders.ieqnew(e);
    if (r <= 0) return;
    ++n;
    px.ieqfx(n) = r;
    px.ieqfx2(n) = static_cast<std::int32_t>(e2);
  };
  for (int q = 1; q <= nq; ++q) {
    for (int i = 1; i <= nfix_of(q); ++i)
      for (std::int64_t l = 1; l <= levels.fx_nlev(i, q); ++l) put(mudmap.fx_start(i, q) + l, px.fx_start2(i, q) + l);
    if (model.mean(q)) put(mmequations.neq_mean(q), px.neq_mean2(q));
  }
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      int kk = 1, jj = 0;
      get_cvnest_lev(i, q, kk, jj);
      const std::int64_t nc = static_cast<std::int64_t>(model.nreg(i, q) - model.nreg0(i, q) + 1) * kk;
      for (std::int64_t c = 1; c <= nc; ++c) put(mudmap.cv_start(i, q) + c, px.cv_start2(i, q) + c);
    }

  // write
  px.nnfx = n;
  px.redo_fxnos = false;
}

}  // namespace

void collect_fxnos() {
  if (options.principal) {
    collect_fxnos_rr();
    return;
  }
  // set up: the random effects' ranges of equations
  auto& px = pxempc;
  const std::int32_t neqns = mmequations.neqns;
  std::vector<char> random(static_cast<std::size_t>(neqns) + 1, 0);
  for (int k = 1; k <= numbers.krand; ++k) {
    const std::int64_t first = mudmap.rn_start(k) + 1;
    const std::int64_t last = mudmap.rn_start(k) + static_cast<std::int64_t>(model.krfit(k)) * levels.rn_nlev(k, 1);
    for (std::int64_t e = std::max<std::int64_t>(first, 1); e <= std::min<std::int64_t>(last, neqns); ++e)
      random[static_cast<std::size_t>(e)] = 1;
  }

  // compute and write
  if (!px.ieqfx.allocated()) px.ieqfx.alloc("ieqfx", 1, std::max(neqns, 1), 0);
  std::int64_t n = 0;
  for (std::int32_t e = 1; e <= neqns; ++e)
    if (!random[static_cast<std::size_t>(e)] && orders.ieqnew(e) > 0) px.ieqfx(++n) = orders.ieqnew(e);
  px.nnfx = n;
  px.redo_fxnos = false;
}

void px_rows(PxRows& r) {
  const bool rr = options.principal;
  const std::int64_t nsrow = rr ? static_cast<std::int64_t>(pxempc.nsrow2) + 1 : numbers.nsrow;
  r.effect.alloc("pxeffect", 0, nsrow, 0);
  r.level.alloc("pxlevel", 0, nsrow, 0);
  r.pos.alloc("pxpos", 0, nsrow, 0);
  for (int k = 1; k <= numbers.krand; ++k) {
    const int q = model.kkfit(k);
    for (std::int64_t l = 1; l <= levels.rn_nlev(k, 1); ++l)
      for (int a = 1; a <= q; ++a) {
        const std::int64_t x = grow(k, l, a);
        if (x <= 0) continue;
        r.effect(x) = k;
        r.level(x) = static_cast<std::int32_t>(l);
        r.pos(x) = a;
      }
  }
  if (rr) {
    r.fxrow.alloc("pxfxrow", 0, nsrow, 0);
    for (std::int64_t f = 1; f <= pxempc.nnfx; ++f) {
      r.effect(pxempc.ieqfx2(f)) = -1;
      r.fxrow(pxempc.ieqfx2(f)) = pxempc.ieqfx(f);
    }
  } else {
    for (std::int64_t f = 1; f <= pxempc.nnfx; ++f) r.effect(pxempc.ieqfx(f)) = -1;
  }
  r.effect(0) = 0;
  r.rows.clear();
  const std::int64_t last = rr ? static_cast<std::int64_t>(pxempc.nsrow2) : last_equation_row();
  for (std::int64_t x = 1; x <= last; ++x)
    if (r.effect(x) != 0) r.rows.push_back(x);
}

void set_noacross2(const PxRows& r) {
  auto& px = pxempc;
  const int krand = numbers.krand;
  px.noacross.alloc("noacross", 1, std::max(krand, 1), 0);
  if (krand == 1) {
    px.noacross(1) = 1;
    return;
  }
  for (int k = 1; k <= krand; ++k) px.noacross(k) = 1;
  for (std::int64_t x : r.rows) {
    const int k = r.effect(x);
    if (k <= 0 || !px.noacross(k)) continue;
    // an element of the full model's store links its levels whatever its value
    walk_column(x, [&](std::int64_t y, double d) {
      if ((d != 0.0 || options.principal) && r.effect(y) == k && r.level(y) != r.level(x)) px.noacross(k) = 0;
    });
  }
  if (options.details) {
    std::string s = " noacross";
    for (int k = 1; k <= krand; ++k) s += px.noacross(k) ? " T" : " F";
    io::screen(s);
  }
}

void pxem_lhs(int kk, const PxRows& r) {
  // set up
  auto& px = pxempc;
  px.pxlhs.fill(0.0);
  const PatternMatrix c = lhs_matrix();
  const auto& s = solutions.solns;
  const auto& ix = px.ijndx;
  bool approx = false;
  auto in_scope = [&](int e) { return kk == 0 ? e > 0 : e == kk; };
  auto moment = [&](std::int64_t x, std::int64_t y) {
    const double cxy = get_lhselm(c, x, y);
    if (cxy == 0.0) approx = true;
    return s(x) * s(y) + cxy;
  };
  // d times the second moments of (effect k, level i, position a) with
  // (effect l, level j, position c)
  auto add = [&](std::int64_t x, std::int64_t y, double d) {
    const int k = r.effect(x), a = r.pos(x), l = r.effect(y), cp = r.pos(y);
    const std::int64_t i = r.level(x), j = r.level(y);
    const int mk = model.krfit(k), ml = model.krfit(l);
    for (int b = 1; b <= mk; ++b) {
      const int ij = ix(a, b, k);
      if (ij <= 0) continue;
      const std::int64_t ub = urow(k, i, b);
      for (int e = 1; e <= ml; ++e) {
        const int kl = ix(cp, e, l);
        if (kl <= 0) continue;
        px.pxlhs(kl, ij) += d * moment(ub, urow(l, j, e));
      }
    }
  };

  // compute: the diagonal, then each stored pair once in both orders
  for (std::int64_t x : r.rows) {
    if (!in_scope(r.effect(x))) continue;
    const double dd = data_diag(x);
    if (dd != 0.0) add(x, x, dd);
    walk_column(x, [&](std::int64_t y, double d) {
      if (d == 0.0 || !in_scope(r.effect(y))) return;
      add(x, y, d);
      add(y, x, d);
    });
  }
  if (approx) runresults.approx_px = true;
}

void pxem_rhs(int k, const PxRows& r) {
  // set up
  auto& px = pxempc;
  const PatternMatrix c = lhs_matrix(), dmat = lhs2_matrix();
  const auto& s = solutions.solns;
  const auto& ix = px.ijndx;
  const int q = model.kkfit(k), m = model.krfit(k);
  const std::int64_t n = levels.rn_nlev(k, 1);
  bool approx = false;

  // compute: the data term
  for (int b = 1; b <= m; ++b)
    for (int a = 1; a <= q; ++a) {
      const int ij = ix(a, b, k);
      if (ij <= 0) continue;
      double sum = 0.0;
      for (std::int64_t i = 1; i <= n; ++i) {
        // a level without a data right-hand side is no approximation in
        // the full model's store, which holds every listed equation
        const double y =
            options.principal ? px_lnklst.zrhs(grow(k, i, a)) : get_lhs2elm(dmat, grow(k, i, a), data_rhs_col());
        if (y == 0.0)
          approx = approx || !options.principal;
        else
          sum += s(urow(k, i, b)) * y;
      }
      px.pxrhs(ij) = sum;
    }

  // the fixed-part terms, over the stored elements linking the two
  auto correct = [&](std::int64_t x, std::int64_t fx, double d) {
    const int a = r.pos(x);
    const std::int64_t i = r.level(x);
    const std::int64_t f = options.principal ? r.fxrow(fx) : fx;
    const double z = s(f);
    for (int b = 1; b <= m; ++b) {
      const int ij = ix(a, b, k);
      if (ij <= 0) continue;
      const std::int64_t u = urow(k, i, b);
      const double cuf = get_lhselm(c, u, f);
      if (cuf == 0.0) approx = true;
      px.pxrhs(ij) -= d * (z * s(u) + cuf);
    }
  };
  for (std::int64_t x : r.rows) {
    const int e = r.effect(x);
    if (e == k)
      walk_column(x, [&](std::int64_t y, double d) {
        if (d != 0.0 && r.effect(y) == -1) correct(x, y, d);
      });
    else if (e == -1)
      walk_column(x, [&](std::int64_t y, double d) {
        if (d != 0.0 && r.effect(y) == k) correct(y, x, d);
      });
  }
  if (approx) runresults.approx_px = true;
}

void check_alpha(int nfit, double& aalpha) {
  auto& al = pxempc.alpha;
  double sq = 0.0;
  for (int i = 1; i <= nfit; ++i)
    for (int j = 1; j <= nfit; ++j) {
      const double d = al(j, i) - (i == j ? 1.0 : 0.0);
      sq += d * d;
    }
  aalpha += sq;
  const double rms = std::sqrt(sq / (static_cast<double>(nfit) * nfit));
  if (!(rms > 1.5)) return;
  if (options.verbose && !runresults.approx_px) {
    io::screen("Matrix \"alpha\" deviates greatly from Identity");
    io::screen(fmt::free("SQRT of average squared deviation =", rms));
    for (int i = 1; i <= nfit; ++i) {
      std::string line = fmt::I(i, 3);
      for (int j = 1; j <= nfit; ++j) {
        if (j > 1 && (j - 1) % 10 == 0) {
          io::screen(line);
          line.clear();
        }
        line += fmt::F(al(i, j), 8, 3);
      }
      io::screen(line);
    }
    io::screen("Set \"alpha\" to Identity for this iterate");
  }
  al.fill(0.0);
  for (int i = 1; i <= nfit; ++i) al(i, i) = 1.0;
}

bool pxem_solve(int k, int& ibegin, bool skip_px, double& aalpha) {
  // set up
  auto& px = pxempc;
  const int q = model.kkfit(k), m = model.krfit(k);
  const bool diag = model.diagonal(k) != 0;
  const int nn = !options.principal ? q * m : diag ? m : m * (2 * q - m + 1) / 2;
  const std::int64_t ld = px.pxlhs.hi1() - px.pxlhs.lo1() + 1;

  // compute: the equations
  bool invalid = false;
  invvert(px.pxlhs.ptr(1, 1), ld, nn, invalid);
  // a singular system has no solution: the caller ends the rounds
  if (invalid) return false;
  std::vector<double> ww(static_cast<std::size_t>(q) * m, 0.0);
  for (int b = 1; b <= m; ++b)
    for (int a = 1; a <= q; ++a) {
      const int ij = px.ijndx(a, b, k);
      if (ij <= 0) continue;
      double w = 0.0;
      for (int kl = 1; kl <= nn; ++kl) w += px.pxlhs(kl, ij) * px.pxrhs(kl);
      if (options.details) io::screen(fmt::free(ij, " est", w, "  rhs", px.pxrhs(ij)));
      ww[static_cast<std::size_t>((a - 1) + (b - 1) * q)] = w;
    }
  if (options.principal) {
    // the loadings; alpha holds the scores' covariance of this round
    if (!skip_px && options.pxem) check_alpha(m, aalpha);
    estimates.mestep = 1;
    store_factor(k, ww, !skip_px && options.pxem && !diag, false, ibegin);
    return true;
  }
  px.alpha.fill(0.0);
  for (int b = 1; b <= m; ++b)
    for (int a = 1; a <= q; ++a) px.alpha(a, b) = ww[static_cast<std::size_t>((a - 1) + (b - 1) * q)];
  if (!skip_px && options.pxem) check_alpha(q, aalpha);
  estimates.mestep = 1;
  alpha_lines(q);

  // write
  store_expanded(q, px.alpha, px.hh, ibegin);
  return true;
}

bool pxem_solve_all(int mmparm, bool expanding, int& ibegin, const Arr2<double>& quads,
                    const Arr2<double>& traces, bool& alphopt, double& aalpha,
                    std::vector<std::vector<double>>& alphas) {
  // set up
  auto& px = pxempc;
  const int krand = numbers.krand;
  alphas.assign(static_cast<std::size_t>(krand) + 1, {});
  std::vector<double> qq(static_cast<std::size_t>(mmparm) + 1, 0.0);

  // compute: the joint equations (reduced rank: always)
  if (expanding || options.principal) {
    const std::int64_t ld = px.pxlhs.hi1() - px.pxlhs.lo1() + 1;
    bool invalid = false;
    invvert(px.pxlhs.ptr(1, 1), ld, mmparm, invalid);
    // a singular system has no solution: the caller ends the rounds
    if (invalid) return false;
    for (int ij = 1; ij <= mmparm; ++ij) {
      double w = 0.0;
      for (int kl = 1; kl <= mmparm; ++kl) w += px.pxrhs(kl) * px.pxlhs(kl, ij);
      qq[static_cast<std::size_t>(ij)] = w;
    }
  }
  estimates.mestep = 1;

  // write: effect by effect, each into its own block
  for (int k = 1; k <= krand; ++k) {
    if (k == residualvars.krndpeq || wholly_fixed(k)) {
      ibegin += estimates.nnparm(k);
      continue;
    }
    const double n = levels_without_pseudofixed(k);
    if (options.principal) {
      // the loadings, and with expansion the scores' covariance
      const int q = model.kkfit(k), m = model.krfit(k);
      std::vector<double> ww(static_cast<std::size_t>(q) * m, 0.0);
      for (int b = 1; b <= m; ++b)
        for (int a = b; a <= q; ++a) {
          const int ij = px.ijndx(a, b, k);
          if (ij > 0) ww[static_cast<std::size_t>((a - 1) + (b - 1) * q)] = qq[static_cast<std::size_t>(ij)];
        }
      if (options.pxem) {
        px.alpha.fill(0.0);
        int ij = 0;
        for (int i = 1; i <= m; ++i)
          for (int j = i; j <= m; ++j) {
            ++ij;
            const double v = (traces(ij, k) + quads(ij, k)) / n;
            if (options.verbose && px.ijndx(j, i, k) > 0)
              io::screen(" " + fmt::A("var(u*)", 7) + fmt::I(i, 3) + fmt::I(j, 3) + fmt::F(v, 15, 6));
            px.alpha(j, i) = px.alpha(i, j) = v;
          }
        check_alpha(m, aalpha);
        for (int i = 1; i <= m; ++i)
          if (std::fabs(px.alpha(i, i)) < 1e-5) px.alpha(i, i) = 1.0;
      }
      store_factor(k, ww, options.pxem, options.pxem, ibegin);
      continue;
    }
    if (!expanding) {
      em_covariances(k, n, ibegin, quads, traces, true);
      continue;
    }
    const int q = model.kkfit(k);
    px.alpha.fill(0.0);
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= q; ++j) px.alpha(j, i) = qq[static_cast<std::size_t>(px.ijndx(j, i, k))];
    alpha_lines(q);
    check_alpha(q, aalpha);
    px.hh.fill(0.0);
    int ij = 0;
    for (int i = 1; i <= q; ++i)
      for (int j = i; j <= q; ++j) {
        ++ij;
        const double v = (traces(ij, k) + quads(ij, k)) / n;
        px.hh(j, i) = px.hh(i, j) = v;
        if (options.details) io::screen(fmt::free("cov", i, j, ij, v));
      }
    store_expanded(q, px.alpha, px.hh, ibegin);
    auto& keep = alphas[static_cast<std::size_t>(k)];
    keep.resize(static_cast<std::size_t>(q) * q);
    for (int j = 1; j <= q; ++j)
      for (int i = 1; i <= q; ++i) keep[static_cast<std::size_t>((i - 1) + (j - 1) * q)] = px.alpha(i, j);
  }
  aalpha /= krand;
  if (aalpha < 1e-4) alphopt = true;
  return true;
}

void pxem_scale_inverse(const PxRows& r, const std::vector<std::vector<double>>& alphas) {
  // set up: the store, written in place, and the units of rows: a level of
  // a rescaled effect (its rows in trait order, 0 where absent), else a
  // single row
  const PatternMatrix c = lhs_matrix();
  const Factor fac = mmm_factor();
  const std::int64_t last = last_equation_row();
  auto place = [&](std::int64_t x, std::int64_t y) -> double* {
    if (options.dense_mme) return &densemme.zdense(ijdense(x, y, numbers.nsrow));
    if (x == y) return &fac.dia(x);
    const std::int64_t k = pattern_place(c, x, y);
    return k < 1 ? nullptr : &fac.xspars(k);
  };
  auto alpha_of = [&](std::int64_t x) -> const double* {
    const int k = x <= r.effect.hi() ? r.effect(x) : 0;
    if (k <= 0 || k >= static_cast<int>(alphas.size()) || alphas[static_cast<std::size_t>(k)].empty()) return nullptr;
    return alphas[static_cast<std::size_t>(k)].data();
  };
  auto unit = [&](std::int64_t x, std::vector<std::int64_t>& rows) {
    rows.clear();
    if (!alpha_of(x)) {
      rows.push_back(x);
      return;
    }
    const int k = r.effect(x), q = model.kkfit(k);
    for (int a = 1; a <= q; ++a)
      rows.push_back(orders.ieqnew(mudmap.rn_start(k) + static_cast<std::int64_t>(q) * (r.level(x) - 1) + a));
  };
  // a block is met once, at the pair of its units' first present rows
  auto first_of_unit = [&](std::int64_t x, const std::vector<std::int64_t>& rows) {
    for (std::int64_t y : rows)
      if (y > 0) return y == x;
    return false;
  };
  std::vector<std::int64_t> ru, rv;
  std::vector<double> b, t;
  bool lacking = false;
  // B <- a_u B a_v' for the block of the units ru (with a_u) and rv (a_v)
  auto transform = [&](const double* au, const double* av, bool diagonal) {
    const std::size_t nu = ru.size(), nv = rv.size();
    b.assign(nu * nv, 0.0);
    for (std::size_t i = 0; i < nu; ++i)
      for (std::size_t j = 0; j < nv; ++j)
        if (ru[i] > 0 && rv[j] > 0) b[i + j * nu] = get_lhselm(c, ru[i], rv[j]);
    t.assign(nu * nv, 0.0);
    for (std::size_t i = 0; i < nu; ++i)
      for (std::size_t j = 0; j < nv; ++j) {
        double v = 0.0;
        for (std::size_t l = 0; l < nu; ++l) v += (au ? au[i + l * nu] : (i == l ? 1.0 : 0.0)) * b[l + j * nu];
        t[i + j * nu] = v;
      }
    for (std::size_t i = 0; i < nu; ++i)
      for (std::size_t j = diagonal ? i : 0; j < nv; ++j) {
        double v = 0.0;
        for (std::size_t l = 0; l < nv; ++l) v += t[i + l * nu] * (av ? av[j + l * nv] : (j == l ? 1.0 : 0.0));
        if (ru[i] <= 0 || rv[j] <= 0) continue;
        double* p = place(ru[i], rv[j]);
        if (p)
          *p = v;
        else if (v != 0.0)
          lacking = true;
      }
  };

  // compute: the blocks of each rescaled level with itself
  for (std::int64_t x : r.rows) {
    if (!alpha_of(x)) continue;
    unit(x, ru);
    if (!first_of_unit(x, ru)) continue;
    rv = ru;
    transform(alpha_of(x), alpha_of(x), true);
  }
  // the blocks between two units, one of them rescaled, met at a stored
  // element in one column walk
  for (std::int64_t x = 1; x <= last; ++x) {
    const double* ax = alpha_of(x);
    for_each_below(c, x, last, [&](std::int64_t y, double) {
      const double* ay = alpha_of(y);
      if (!ax && !ay) return;
      if (ax && ay && r.effect(x) == r.effect(y) && r.level(x) == r.level(y)) return;
      unit(x, ru);
      if (!first_of_unit(x, ru)) return;
      unit(y, rv);
      if (!first_of_unit(y, rv)) return;
      transform(ax, ay, false);
    });
  }

  // write: a lacking place leaves that second moment unscaled
  if (lacking) runresults.approx_px = true;
}

void pxem_update(int k, const double* a) {
  auto& so = solutions;
  std::copy(so.solns.data(), so.solns.data() + so.solns.size(), so.solsave.data());
  const int q = model.kkfit(k);
  std::vector<double> u(static_cast<std::size_t>(q));
  std::vector<std::int64_t> rows(static_cast<std::size_t>(q));
  for (std::int64_t i = 1; i <= levels.rn_nlev(k, 1); ++i) {
    for (int c = 1; c <= q; ++c) {
      rows[static_cast<std::size_t>(c - 1)] = orders.ieqnew(mudmap.rn_start(k) + static_cast<std::int64_t>(q) * (i - 1) + c);
      u[static_cast<std::size_t>(c - 1)] = so.solns(rows[static_cast<std::size_t>(c - 1)]);
    }
    for (int r = 1; r <= q; ++r) {
      const std::int64_t x = rows[static_cast<std::size_t>(r - 1)];
      if (x <= 0) continue;
      double v = 0.0;
      for (int c = 1; c <= q; ++c) v += a[(r - 1) + static_cast<std::int64_t>(c - 1) * q] * u[static_cast<std::size_t>(c - 1)];
      so.solns(x) = v;
    }
  }
}

}  // namespace zl
