/*
 * Evaluates the pooled function at one parameter vector by turning it into full covariance
 * matrices and summing a log-determinant and a trace term over parts and strata. part_like drives
 * the evaluation, and pooled_terms builds for each part the expectation V from the current
 * matrices and H from the part's own estimates, using the same stratum formulas for both. Each
 * pair goes to add_likep, which on request overwrites it with what part_derivatives needs before
 * the next part reuses the work arrays. Settings and results are shared through plpool, derivs and
 * estimates. pool_dfs must have set the degrees of freedom before pool_design copies them.
 */
#include "parts/poollike.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "parts/poolderivs.h"
#include "parts/poolparams.h"
#include "parts/poolpenalty.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/itsum.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace {

// Orders up to this are factorised in plain loops: a library call costs
// more than the arithmetic of the two-trait parts that dominate pooling.
constexpr int kSmallOrder = 32;

[[noreturn]] void unknown_design(const char* head) {
  io::screen(std::string(head) + std::string(fmt::trim(plpool.pseudoped)));
  stopzelmor();
}

// In-place Cholesky factor (lower triangle) of the n x n matrix a (leading
// dimension n); false at a pivot that is not positive.
bool small_cholesky(double* a, int n) {
  // Works column by column from the lower triangle alone. For V = (4, 2; 2, 5) the first column
  // becomes 2 and 2/2 = 1, the second pivot is 5 - 1 = 4, giving 2.
  for (int j = 0; j < n; ++j) {
    double* cj = a + static_cast<std::size_t>(j) * n;
    double d = cj[j];
    for (int l = 0; l < j; ++l) d -= a[j + static_cast<std::size_t>(l) * n] * a[j + static_cast<std::size_t>(l) * n];
    // Written as a negated test so that a NaN pivot fails too. Earlier columns are already
    // overwritten here, so the caller must restart from its own copy of the matrix.
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    cj[j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = cj[i];
      for (int l = 0; l < j; ++l) s -= a[i + static_cast<std::size_t>(l) * n] * a[j + static_cast<std::size_t>(l) * n];
      cj[i] = s / d;
    }
  }
  return true;
}

// The inverse of L L' from the factor L in the lower triangle of a, into
// the lower triangle of a.
void small_cholinv(double* a, int n) {
  auto A = [a, n](int i, int j) -> double& { return a[i + static_cast<std::size_t>(j) * n]; };
  // L^-1 in place
  for (int j = 0; j < n; ++j) {
    // Columns go left to right because column j still needs the untouched factor in the columns
    // after it. With L = (2; 1, 2) this column becomes 0.5 and -(1 * 0.5) / 2 = -0.25.
    A(j, j) = 1.0 / A(j, j);
    for (int i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (int l = j; l < i; ++l) s -= A(i, l) * A(l, j);
      A(i, j) = s / A(i, i);
    }
  }
  // (L^-1)' L^-1, lower triangle, each column from the rows at and below it
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      double s = 0.0;
      // Entry (i, j) uses rows i and below only, so overwriting it spoils nothing read later. The
      // factor (2; 1, 2) ends as 0.3125, -0.125 and 0.25, the inverse of (4, 2; 2, 5).
      for (int l = i; l < n; ++l) s += A(l, i) * A(l, j);
      A(i, j) = s;
    }
}

}  // namespace

PoolDesign pool_design() {
  const auto& pp = plpool;
  PoolDesign d;
  const std::string label(fmt::trim(pp.pseudoped));
  if (label == "pathalf") {
    d.kind = PoolDesignKind::HalfSib;
  } else if (label == "fullsib") {
    d.kind = PoolDesignKind::FullSib;
  } else if (label == "bondari" || label == "family7" || label == "famil11" || label == "famil17" ||
             label == "userdef" || label == "nonenon") {
    d.kind = PoolDesignKind::Family;
    // Only the family kind gets these fields; the sib kinds keep null pointers, so build_vfam must
    // not be called for them. The two pointers refer to plpool's own storage and hold only while
    // it stays allocated.
    d.nfam = pp.nfam;
    d.nff = pp.nff;
    d.kqvec = pp.kqvec.ptr(0);
    d.pseucov = pp.pseucov.ptr(1, 0);
  } else {
    unknown_design("invalid pseudoped ");
  }
  d.krand = numbers.krand;
  d.ires = pp.ires;
  d.igen = pp.igen;
  d.icsq = pp.icsq;
  d.lpro = pp.lpro;
  d.ldam = pp.ldam;
  d.dfw = pp.dfw;
  d.dfc = pp.dfc;
  d.dfb = pp.dfb;
  return d;
}

PoolParts pool_parts() {
  PoolParts p;
  p.nparts = itsum.nfiles;
  p.mfit = numbers.mfit;
  p.krand = numbers.krand;
  // These are pointers into plpool and itsum, not copies, so the view must not outlive a
  // reallocation of either.
  p.itr = plpool.itr.data();
  p.pcovs = plpool.pcovs.data();
  p.weights = itsum.weights.data();
  return p;
}

void pick_submat(int nq, const int* traits, const double* sig, int mfit, double* ss) {
  for (int j = 1; j <= nq; ++j) {
    // Trait numbers count from 1. With traits 2 and 5 and mfit 6, ss(1,2) comes from offset 4 * 6
    // + 1 = 25 of sig and lands at offset 6 of ss.
    const std::size_t cj = static_cast<std::size_t>(traits[j - 1] - 1) * mfit;
    for (int i = 1; i <= nq; ++i) ss[(i - 1) + static_cast<std::size_t>(j - 1) * mfit] = sig[cj + traits[i - 1] - 1];
  }
}

void get_phsmat(int nq, int m, const double* e, const double* g, double lpro, double* vw, double* vb) {
  // The formulas are linear in E and G, so they serve the current matrices and the part's
  // estimates alike. With lpro = 8, cb is 2 and vb is E + 2.75 G.
  const double cb = 0.25 * lpro;
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i) {
      const std::size_t p = i + static_cast<std::size_t>(j) * m;
      vw[p] = e[p] + 0.75 * g[p];
      vb[p] = vw[p] + cb * g[p];
    }
}

void get_hfsmat(int nq, int m, const double* e, const double* g, const double* c, double lpro, double ldam,
                double* vw, double* vc, double* vb) {
  // Each stratum builds on the one before it. With lpro = 10 and ldam = 3, vc is E + 3 G + 10 C,
  // cb is 7.5 and vb is E + 10.5 G + 10 C.
  const double cb = 0.25 * ldam * lpro;
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i) {
      const std::size_t p = i + static_cast<std::size_t>(j) * m;
      vw[p] = e[p] + 0.5 * g[p];
      vc[p] = vw[p] + lpro * (c[p] + 0.25 * g[p]);
      vb[p] = vc[p] + cb * g[p];
    }
}

void add_gg2vv(int nq, int m, const double* g, int nfam, const double* acoef, double* vvv, int mobs) {
  for (int f = 1; f <= nfam; ++f)
    for (int h = 1; h <= nfam; ++h) {
      const double a = acoef[ihmssf(f, h, nfam) - 1];
      if (a == 0.0) continue;
      // Start of block (f, h). For nq = 2, f = 2, h = 3 and mobs = 20 the offset is 2 + 80 = 82.
      // Both orders of f and h are visited, so both triangles are filled.
      double* block = vvv + static_cast<std::size_t>(f - 1) * nq + static_cast<std::size_t>(h - 1) * nq * mobs;
      for (int j = 0; j < nq; ++j)
        for (int i = 0; i < nq; ++i) block[i + static_cast<std::size_t>(j) * mobs] += a * g[i + static_cast<std::size_t>(j) * m];
    }
}

void build_vfam(const PoolDesign& d, int nq, int m, const std::function<const double*(int k)>& mat, double* vvv,
                int mobs) {
  const int order = nq * d.nfam;
  // add_gg2vv accumulates, so without this the previous part's family matrix would remain in the
  // sum.
  for (int j = 0; j < order; ++j) std::fill(vvv + static_cast<std::size_t>(j) * mobs, vvv + static_cast<std::size_t>(j) * mobs + order, 0.0);
  for (int n = 0; n <= d.krand; ++n) {
    const int k = d.kqvec[n];
    // The matrix from mat(k) is used up before the next call, so mat may return the same scratch
    // array for each k.
    add_gg2vv(nq, m, mat(k), d.nfam, d.pseucov + static_cast<std::size_t>(k) * d.nff, vvv, mobs);
  }
}

double trace_ahb(int n, int m, const double* a, const double* b) {
  double s = 0.0;
  for (int i = 1; i <= m; ++i) {
    const double* ai = a + (ihmii(i, m) - 1);  // row i of the upper triangle: (i,i), (i,i+1), ...
    const double* bi = b + (i - 1) + static_cast<std::size_t>(i - 1) * n;  // column i from the diagonal down
    s += ai[0] * bi[0];
    double off = 0.0;
    for (int j = 1; j <= m - i; ++j) off += ai[j] * bi[j];
    // Each off-diagonal product stands for two equal ones. With A half-stored as 1, 2, 3 and B =
    // (4, 5; 5, 6), the sum is 4 + 2 * 10 + 18 = 42.
    s += 2.0 * off;
  }
  return s;
}

double add_likep(double c, int nq, int mm, double* hh, double* vv, bool derivs, double* work) {
  // set up: V's lower triangle, packed to leading dimension nq
  auto W = [work, nq](int i, int j) -> double& { return work[i + static_cast<std::size_t>(j) * nq]; };
  for (int j = 0; j < nq; ++j)
    for (int i = j; i < nq; ++i) W(i, j) = vv[i + static_cast<std::size_t>(j) * mm];

  // compute: log|V| and V^-1 from the Cholesky factor; a V that is not
  // positive definite takes the generalised inverse
  double logdet = 0.0;
  bool pd = nq <= kSmallOrder ? small_cholesky(work, nq) : lapack::dpotrf('L', nq, work, nq) == 0;
  if (pd) {
    // Taken before the inversion below, which overwrites the factor. For the factor diagonal 2, 2
    // this gives log 16, the log determinant of (4, 2; 2, 5).
    for (int i = 0; i < nq; ++i) logdet += 2.0 * std::log(W(i, i));
    if (nq <= kSmallOrder) {
      small_cholinv(work, nq);
    } else {
      lapack::dpotri('L', nq, work, nq);
    }
  } else {
    std::vector<double> half(static_cast<std::size_t>(nq) * (nq + 1) / 2);
    // Starts again from vv, which is still intact, because the failed factorisation has left work
    // partly overwritten.
    full2half(vv, half.data(), mm, nq);
    int rank = 0;
    dxjxhf(half.data(), logdet, numbers.zero, rank, nq, false);
    for (int i = 1; i <= nq; ++i)
      for (int j = i; j <= nq; ++j) W(j - 1, i - 1) = half[static_cast<std::size_t>(ihmssf(i, j, nq) - 1)];
  }

  // compute: tr(V^-1 H) from the lower triangles of both
  double tr = 0.0;
  for (int j = 0; j < nq; ++j) {
    // This must come before hh is overwritten below. Only the lower triangle of hh is read here,
    // so hh has to be symmetric.
    tr += W(j, j) * hh[j + static_cast<std::size_t>(j) * mm];
    double off = 0.0;
    for (int i = j + 1; i < nq; ++i) off += W(i, j) * hh[i + static_cast<std::size_t>(j) * mm];
    tr += 2.0 * off;
  }

  // write: V^-1 into vv and V^-1 H into hh for the derivatives
  if (derivs) {
    std::fill(vv, vv + static_cast<std::size_t>(mm) * mm, 0.0);
    // Both triangles are filled because the product below reads whole rows of V^-1.
    for (int j = 0; j < nq; ++j)
      for (int i = j; i < nq; ++i) vv[i + static_cast<std::size_t>(j) * mm] = vv[j + static_cast<std::size_t>(i) * mm] = W(i, j);
    for (int j = 0; j < nq; ++j) {
      for (int i = 0; i < nq; ++i) {
        double s = 0.0;
        for (int l = 0; l < nq; ++l) s += vv[i + static_cast<std::size_t>(l) * mm] * hh[l + static_cast<std::size_t>(j) * mm];
        // The product is collected in work since hh is still being read. This destroys the V^-1
        // held there, which vv has already received. V^-1 H is in general not symmetric, so the
        // whole block is kept.
        work[i + static_cast<std::size_t>(j) * nq] = s;
      }
    }
    for (int j = 0; j < nq; ++j)
      for (int i = 0; i < nq; ++i) hh[i + static_cast<std::size_t>(j) * mm] = W(i, j);
  }
  return c * (logdet + tr);
}

double pooled_terms(const PoolDesign& d, const PoolParts& parts, const double* sigall, PoolWork& w,
                    const PoolDerivs* dv, PoolDerivWork* dw) {
  // set up
  const int mfit = parts.mfit, mobs = w.mobs;
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  auto sig = [&](int k) { return sigall + static_cast<std::size_t>(k) * m2; };
  double* chol = w.chol.data();
  const bool derivs = dv != nullptr;
  double f = 0.0;

  // compute: per part, V from the point and H from the part's estimates
  for (int p = 1; p <= parts.nparts; ++p) {
    const double wp = parts.weights[p - 1];
    // Skips the derivative pass as well, so such a part leaves der1 and der2 unchanged.
    if (wp == 0.0) continue;
    const int nq = parts.ntraits(p);
    const int* tr = parts.traits(p);
    // The factor common to the part's strata: with 2 traits, weight 0.5 and dfw = 70, the within
    // term is multiplied by 70.
    const double c = nq * wp;
    switch (d.kind) {
      case PoolDesignKind::HalfSib: {
        pick_submat(nq, tr, sig(d.ires), mfit, w.e.data());
        pick_submat(nq, tr, sig(d.igen), mfit, w.g.data());
        get_phsmat(nq, mfit, w.e.data(), w.g.data(), d.lpro, w.v[0].data(), w.v[1].data());
        // The part's estimates go in without pick_submat, so they must already be stored in the
        // part's own trait order with leading dimension mfit.
        get_phsmat(nq, mfit, parts.est(d.ires, p), parts.est(d.igen, p), d.lpro, w.h[0].data(), w.h[1].data());
        f += add_likep(c * d.dfw, nq, mfit, w.h[0].data(), w.v[0].data(), derivs, chol);
        f += add_likep(c * d.dfb, nq, mfit, w.h[1].data(), w.v[1].data(), derivs, chol);
        break;
      }
      case PoolDesignKind::FullSib: {
        pick_submat(nq, tr, sig(d.ires), mfit, w.e.data());
        pick_submat(nq, tr, sig(d.igen), mfit, w.g.data());
        const double* hc = w.c.data();
        if (d.icsq >= 0) {
          pick_submat(nq, tr, sig(d.icsq), mfit, w.c.data());
          hc = parts.est(d.icsq, p);
        } else {
          // Without a C matrix, hc still points at w.c, so these zeros remove C from both V and H.
          std::fill(w.c.begin(), w.c.end(), 0.0);
        }
        get_hfsmat(nq, mfit, w.e.data(), w.g.data(), w.c.data(), d.lpro, d.ldam, w.v[0].data(), w.v[1].data(),
                   w.v[2].data());
        get_hfsmat(nq, mfit, parts.est(d.ires, p), parts.est(d.igen, p), hc, d.lpro, d.ldam, w.h[0].data(),
                   w.h[1].data(), w.h[2].data());
        f += add_likep(c * d.dfw, nq, mfit, w.h[0].data(), w.v[0].data(), derivs, chol);
        f += add_likep(c * d.dfc, nq, mfit, w.h[1].data(), w.v[1].data(), derivs, chol);
        f += add_likep(c * d.dfb, nq, mfit, w.h[2].data(), w.v[2].data(), derivs, chol);
        break;
      }
      case PoolDesignKind::Family: {
        build_vfam(d, nq, mfit, [&](int k) {
          pick_submat(nq, tr, sig(k), mfit, w.g.data());
          return static_cast<const double*>(w.g.data());
        }, w.vfam.data(), mobs);
        build_vfam(d, nq, mfit, [&](int k) { return parts.est(k, p); }, w.hfam.data(), mobs);
        // The matrix has order nq * nfam, but the multiplier c still counts nq traits only.
        f += add_likep(c * d.dfb, nq * d.nfam, mobs, w.hfam.data(), w.vfam.data(), derivs, chol);
        break;
      }
    }
    // Must run before the next part, whose matrices replace the V^-1 and V^-1 H left in w.
    if (derivs) part_derivatives(d, parts, p, w, *dv, *dw);
  }
  return f;
}

void part_like(int nparm, Arr1<double>& parvec, double& fvalue, double& xlike) {
  // set up
  PoolWork& w = pool_work();
  const int mfit = numbers.mfit;
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  estimates.mestep = 1;
  bool invalid = false;
  // tpos carries the last parameter position from one matrix to the next, so the matrices must be
  // taken in the order 0 to krand.
  int pos = 0, tpos = 0;
  const bool with_derivs = plpool.part_derivs;
  if (with_derivs) {
    // The part terms are added to der1 and der2, so old values must go first. Clearing before the
    // loop also leaves both zero when an invalid matrix returns early.
    plpool.der1sig.fill(0.0);
    derivs.der1.fill(0.0);
    derivs.der2.fill(0.0);
  }

  // compute: the full matrices; the first unusable one ends the evaluation
  for (int k = 0; k <= numbers.krand; ++k) {
    double* lk = w.lfac.data() + k * m2;
    part_parvec2covs(parvec, k, pos, mfit, plpool.sigall.ptr(1, 1, k), lk, invalid);
    if (invalid) {
      fvalue = 1e36;
      xlike = -1e36;
      // Returning here skips the best-point test, so an invalid point cannot replace the stored
      // one.
      return;
    }
    // Needs the factor lk that part_parvec2covs has just written for this matrix.
    if (with_derivs) get_der1sig(k, tpos, mfit, lk, plpool.der1sig.data());
  }

  // compute: the terms of every part, then the penalty
  if (with_derivs) {
    PoolDerivs dv;
    dv.nparm = nparm;
    dv.der1sig = plpool.der1sig.data();
    dv.notfixed = estimates.notfixed.data();
    dv.iparnos = estimates.iparnos.data();
    dv.der1 = derivs.der1.data();
    dv.der2 = derivs.der2.data();
    dv.qqall0 = plpool.qqall0.data();
    fvalue = pooled_terms(pool_design(), pool_parts(), plpool.sigall.data(), w, &dv, &plpool.dwork);
  } else {
    fvalue = pooled_terms(pool_design(), pool_parts(), plpool.sigall.data(), w);
  }
  // Added before xlike is formed, so in a penalised run the best point is chosen on the penalised
  // value.
  if (options.penalize) addpen_likep(fvalue);
  xlike = -0.5 * fvalue;

  // write: the best point; the first of equal values stays
  if (xlike > estimates.xbest) {
    estimates.xbest = xlike;
    // Copies parvec after any in-place correction of its factor diagonals, so the stored point
    // matches the value computed.
    for (int t = 1; t <= nparm; ++t) estimates.parbest(t) = parvec(t);
  }
}

void pool_dfs() {
  auto& pp = plpool;
  const std::string label(fmt::trim(pp.pseudoped));
  // ll must cover the strata written below: 2 for half-sibs, 3 for full-sibs, 1 for the family
  // designs.
  pp.dfvec.alloc("dfvec", 1, std::max(pp.ll, 1), 0.0);
  if (label == "pathalf") {
    // With lpro = 8 and lsire = 10 the strata get 70 and 9. dfc is left as it was, since the
    // half-sib terms do not use it.
    pp.dfw = static_cast<double>(pp.lpro - 1) * pp.lsire;
    pp.dfb = pp.lsire - 1;
    pp.dfvec(1) = pp.dfw;
    pp.dfvec(2) = pp.dfb;
  } else if (label == "fullsib") {
    pp.dfw = static_cast<double>(pp.lpro - 1) * pp.lsire * pp.ldam;
    // With ldam = 1 this is 0, and the middle stratum then adds nothing to the function value.
    pp.dfc = static_cast<double>(pp.ldam - 1) * pp.lsire;
    pp.dfb = pp.lsire - 1;
    pp.dfvec(1) = pp.dfw;
    pp.dfvec(2) = pp.dfc;
    pp.dfvec(3) = pp.dfb;
  } else if (label == "bondari" || label == "family7" || label == "famil11" || label == "famil17" ||
             label == "userdef" || label == "nonenon") {
    // A single family would give 0 and cancel the design's only term, so 1 is used instead.
    pp.dfb = pp.lsire < 2 ? 1.0 : pp.lsire - 1;
    pp.dfvec(1) = pp.dfb;
  } else {
    unknown_design("pseudoped ");
  }
}

}  // namespace zl
