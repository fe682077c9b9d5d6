#include "em/emresid.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "em/emquads.h"
#include "maximise/iterates.h"
#include "maximise/residuals.h"
#include "mmm/buildmmm.h"
#include "recode/recfiles.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/wcwnw.h"

namespace zl {

// ---- kernels -------------------------------------------------------------------------

double calc_symtrace(int n, const double* a, std::int64_t lda, const double* b, std::int64_t ldb) {
  double d = 0.0, o = 0.0;
  for (int i = 0; i < n; ++i) {
    const double bii = b[i + i * ldb];
    if (bii != 0.0) d += a[i + i * lda] * bii;
    for (int j = i + 1; j < n; ++j) {
      const double bji = b[j + i * ldb];
      if (bji != 0.0) o += a[j + i * lda] * bji;
    }
  }
  return o + d + o;
}

void alloc_wcwnw(WcwNw& w, int mobs, std::int64_t m, std::int64_t nsrow) {
  mobs = std::max(mobs, 1);
  m = std::max<std::int64_t>(m, 1);
  w.ioptcc = 1;
  w.wcw.alloc("wcw", 1, mobs, 1, mobs, 0.0);
  w.nn.alloc("nn", 1, mobs, 0);
  w.iadd.alloc("iadd", 1, m, 1, mobs, 0);
  w.jadd.alloc("jadd", 1, m, 1, mobs, 0);
  w.row.alloc("row", 1, m, 1, mobs, 0.0);
  w.unity.alloc("unity", 1, m, 1, mobs, 0);
  w.llall.alloc("llall", 1, std::max<std::int64_t>(nsrow, 1), 0);
  w.mmall.alloc("mmall", 1, std::max<std::int64_t>(nsrow, 1), 0);
  w.iiall.alloc("iiall", 1, m, 0);
  w.cc.alloc("cc", 1, m * (m + 1) / 2, 0.0);
  w.llcc.alloc("llcc", 1, m * (m + 1) / 2, 0);
  w.wc.alloc("wc", 1, m, 0.0);
}

void wcwnew(const PatternMatrix& c, WcwNw& w, const DataVecs& d, const DdVecs& dv, const Arr1<std::int32_t>& ieqnew) {
  // set up: the design rows and the local numbering of their rows
  const int nq = numbers.nq, nobs = d.nobs;
  std::int64_t mall = 0;
  for (int r = 1; r <= nobs; ++r) {
    const int q = nq > 1 ? d.ynq(r) : 1;
    int n = 0;
    auto entry = [&](std::int64_t x, double v, bool unit) {
      ++n;
      w.iadd(n, r) = x;
      w.row(n, r) = v;
      w.unity(n, r) = unit;
      if (w.mmall(x) == 0) {
        w.mmall(x) = static_cast<std::int32_t>(++mall);
        w.llall(x) = 1;
        w.iiall(mall) = x;
      }
      w.jadd(n, r) = w.mmall(x);
    };
    for (int k = 1; k <= numbers.nfr(q); ++k) {
      const double xv = d.xcov(k, r);
      if (xv == 0.0) continue;
      const std::int32_t x = ieqnew(d.icov(k, r));
      if (x > 0) entry(x, xv, false);
    }
    for (int k = 1; k <= numbers.neff(q); ++k) {
      const std::int32_t p = d.ieqnr(k, r);
      if (p <= 0) continue;
      if (k > numbers.nfxx(q) && !dv.lldd(k, r)) continue;
      const std::int32_t x = d.jvec(p);
      if (x > 0) entry(x, dv.dd(k, r), dv.l1dd(k, r) != 0);
    }
    w.nn(r) = n;
  }

  // gather C among the subject's rows (0 outside the kept pattern)
  for (std::int64_t a = 1; a <= mall; ++a)
    for (std::int64_t b = a; b <= mall; ++b) {
      const std::int64_t p = ihmssf(a, b, mall);
      w.cc(p) = get_lhselm(c, w.iiall(a), w.iiall(b));
      w.llcc(p) = w.cc(p) != 0.0;
    }

  // compute: wcw(j, i) += w_j' C w_i
  for (int i = 1; i <= nobs; ++i) {
    for (std::int64_t a = 1; a <= mall; ++a) {
      double s = 0.0;
      for (int k = 1; k <= w.nn(i); ++k) {
        const double x = w.cc(ihmssf(a, w.jadd(k, i), mall));
        s += w.unity(k, i) ? x : x * w.row(k, i);
      }
      w.wc(a) = s;
    }
    for (int j = i; j <= nobs; ++j) {
      double v = 0.0;
      for (int k = 1; k <= w.nn(j); ++k) {
        const double x = w.wc(w.jadd(k, j));
        v += w.unity(k, j) ? x : x * w.row(k, j);
      }
      w.wcw(j, i) += v;
    }
  }

  // clear the marks of the subject's rows only
  for (std::int64_t a = 1; a <= mall; ++a) {
    w.mmall(w.iiall(a)) = 0;
    w.llall(w.iiall(a)) = 0;
  }
}

void trace_qr(int np, Arr2<double>& trqr) {
  const auto& rv = residualvars;
  const auto& cb = combinations;
  trqr.fill(0.0);
  const int nd = static_cast<int>(std::min<std::int64_t>(np, rv.rd.hi(3)));
  for (int c = 1; c <= cb.ncombi; ++c) {
    int n = 0;
    for (int q = 1; q <= numbers.nq; ++q) n += cb.nqcombi(q, c);
    for (int i = 1; i <= nd; ++i) {
      if (!rv.llrd2(i, c)) continue;
      for (int j = i; j <= nd; ++j) {
        if (!rv.llrd2(j, c)) continue;
        double x = 0.0;
        for (int a = 1; a <= n; ++a)
          for (int b = 1; b <= n; ++b)
            if (rv.llrd(b, a, j, c) && rv.llrd(a, b, i, c)) x += rv.rd(b, a, j, c) * rv.rd(a, b, i, c);
        trqr(j, i) += x * cb.nncombi(c);
      }
    }
  }
}

void solve_resid(int np, const Arr2<double>& trqr, const Arr1<double>& quadres, Arr1<double>& theta) {
  std::vector<double> w(static_cast<std::size_t>(np) * (np + 1) / 2);
  std::size_t p = 0;
  for (int i = 1; i <= np; ++i)
    for (int j = i; j <= np; ++j) w[p++] = trqr(j, i);
  double det = 0.0;
  int rank = 0;
  if (np > 0) dxjxhf(w.data(), det, 0.0, rank, np, false);
  for (int i = 1; i <= np; ++i) {
    double s = 0.0;
    for (int j = 1; j <= np; ++j) s += w[static_cast<std::size_t>(ihmssf(i, j, np) - 1)] * quadres(j);
    theta(i) = s;
  }
}

// ---- the round's steps ------------------------------------------------------------------

void em_residuals(Arr1<double>& quadres) {
  // check inputs
  if (options.randreg || options.weighted || options.carry_tvar || geneticgroups.gengroups)
    zlm_notyet();  // subject-specific residual matrices, weights and group proportions: not built yet

  // set up
  auto& d = datavecs;
  auto& dv = ddvecs;
  auto& w = wcwnw;
  auto& rv = residualvars;
  const int np = estimates.nrparm, mobs = numbers.mobs;
  const PatternMatrix c = lhs_matrix();
  std::string text;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);

  // compute: subject by subject
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    if (get_dvec_muv(0, d.icombi, dv, d, text) == MmmStatus::not_handled) {
      close_recunit(52);
      close_recunit(53);
      if (text.empty()) stopzelmor();
      zlm_stop(text);
    }
    calc_residuals();
    const int nobs = d.nobs;
    for (int i = 1; i <= nobs; ++i)
      for (int j = i; j <= nobs; ++j) w.wcw(j, i) = d.yvec(i) * d.yvec(j);
    wcwnew(c, w, d, dv, orders.ieqnew);
    for (int i = 1; i <= np; ++i) {
      if (i <= estimates.nrparm1 && rv.fixres.allocated() && i <= rv.fixres.hi() && rv.fixres(i)) continue;
      if (!rv.llrdr(d.icombi, i)) continue;
      // rdr holds -(R^-1 dR_i R^-1)
      quadres(i) -= calc_symtrace(nobs, w.wcw.ptr(1, 1), mobs, rv.rdr.ptr(1, 1, d.icombi, i), rv.rdr.hi(1));
    }
  }

  // write
  close_recunit(52);
  close_recunit(53);
}

void em_covarsres(int np, Arr2<double>& trqr, const Arr1<double>& quadres) {
  // set up: T of the trait combinations; parameters held by FIXVAR move
  // to the right-hand side with their values
  if (!options.randreg) trace_qr(np, trqr);
  const auto& held = fixparameters.fixcovparm;
  auto is_held = [&](int i) { return held.allocated() && i <= held.hi() && held(i) != 0; };
  Arr1<double> q("quadres", 1, std::max(np, 1), 0.0), theta("theta", 1, std::max(np, 1), 0.0);
  Arr2<double> t("trqr", 1, std::max(np, 1), 1, std::max(np, 1), 0.0);
  for (int i = 1; i <= np; ++i) {
    q(i) = quadres(i);
    for (int j = i; j <= np; ++j) t(j, i) = trqr(j, i);
  }
  for (int x = 1; x <= np; ++x) {
    if (!is_held(x)) continue;
    const double v = estimates.parvec(x);
    for (int i = 1; i <= np; ++i) {
      if (is_held(i)) continue;
      q(i) -= (i >= x ? t(i, x) : t(x, i)) * v;
    }
    for (int i = 1; i <= np; ++i) (i >= x ? t(i, x) : t(x, i)) = 0.0;
  }

  // compute
  solve_resid(np, t, q, theta);

  // write
  for (int i = 1; i <= np; ++i) {
    if (is_held(i)) continue;
    print_estimates(i, 0, estimates.parvec(i), theta(i));
    estimates.parvec(i) = theta(i);
  }
}

}  // namespace zl
