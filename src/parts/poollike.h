// The pooled likelihood: the log likelihood of all part estimates, each
// taken as the mean squares and products of the strata of a balanced
// pseudo design.  For part p and stratum s, with V the expectation from
// the current matrices and H the same from the part's own estimates (both
// reduced to the part's traits),
//
//   fvalue = sum over p, s of nq_p df_s w_p (log|V| + tr(V^-1 H)),
//
// and xlike = -0.5 fvalue; an invalid point has fvalue 1e36.
//
// Full matrices are column-major with a leading dimension; only their
// leading nq x nq (nq * nfam for a pseudo family) block is written or read
// unless a routine says otherwise.
#pragma once

#include <functional>

#include "state/arrays.h"
#include "state/plpool.h"

namespace zl {

struct PoolDerivs;

enum class PoolDesignKind { HalfSib, FullSib, Family };

// The pseudo design as the likelihood reads it.
struct PoolDesign {
  PoolDesignKind kind = PoolDesignKind::Family;
  int krand = 0;
  int ires = 0, igen = -1, icsq = -1;  // matrices of the roles, -1 none
  double lpro = 0.0, ldam = 0.0;
  int nfam = 1, nff = 1;               // members of a pseudo family, nfam(nfam+1)/2
  const int* kqvec = nullptr;          // kqvec[n], n = 0..krand: matrix at position n of the family sum
  const double* pseucov = nullptr;     // coefficient matrix of matrix k, half-stored, at pseucov + k * nff
  double dfw = 0.0, dfc = 0.0, dfb = 0.0;
};

// The part estimates as the likelihood reads them.
struct PoolParts {
  int nparts = 0, mfit = 0, krand = 0;
  const int* itr = nullptr;         // part p: itr[(p-1)(mfit+1)] traits, then their numbers
  const double* pcovs = nullptr;    // part p, matrix k: mfit x mfit at ((p-1)(krand+1) + k) mfit^2
  const double* weights = nullptr;  // weights[p-1]
  int ntraits(int p) const { return itr[static_cast<std::size_t>(p - 1) * (mfit + 1)]; }
  const int* traits(int p) const { return itr + static_cast<std::size_t>(p - 1) * (mfit + 1) + 1; }
  const double* est(int k, int p) const {
    return pcovs + (static_cast<std::size_t>(p - 1) * (krand + 1) + k) * mfit * mfit;
  }
};

// pool_design, pool_parts: the views of plpool (and itsum.weights).  An
// unknown design label shows "invalid pseudoped " with it and stops.
PoolDesign pool_design();
PoolParts pool_parts();

// pick_submat: ss(i,j) = sig(traits[j-1], traits[i-1]), i, j = 1..nq: the
// sub-matrix of the full symmetric sig (mfit x mfit) for a part's traits,
// in the part's order; ss has leading dimension mfit.
void pick_submat(int nq, const int* traits, const double* sig, int mfit, double* ss);

// get_phsmat: half-sib strata: vw = E + 0.75 G, vb = vw + 0.25 lpro G.
void get_phsmat(int nq, int m, const double* e, const double* g, double lpro, double* vw, double* vb);

// get_hfsmat: full-sib strata: vw = E + 0.5 G, vc = vw + lpro (C + 0.25 G),
// vb = vc + 0.25 ldam lpro G.
void get_hfsmat(int nq, int m, const double* e, const double* g, const double* c, double lpro, double ldam,
                double* vw, double* vc, double* vb);

// add_gg2vv: adds acoef (x) G to the family matrix vvv (leading dimension
// mobs): block (f, g) of order nq gains a_fg G; zero coefficients are
// passed over.  acoef is half-stored of order nfam.
void add_gg2vv(int nq, int m, const double* g, int nfam, const double* acoef, double* vvv, int mobs);

// build_vfam: the covariance matrix of a pseudo family, the sum over the
// positions n = 0..krand of A_k (x) Sigma_k with k = kqvec[n]; mat(k)
// gives Sigma_k of the part's traits (leading dimension m).  Order
// nq * nfam; its leading block is zeroed first.
void build_vfam(const PoolDesign& d, int nq, int m, const std::function<const double*(int k)>& mat, double* vvv,
                int mobs);

// trace_ahb: tr(A B) for a half-stored symmetric A of order m and a full
// symmetric B (leading dimension n) of which only the lower triangle is
// read.
double trace_ahb(int n, int m, const double* a, const double* b);

// add_likep: one term c (log|V| + tr(V^-1 H)) of order nq (leading
// dimension mm).  With derivs, vv comes back as V^-1 (its mm x mm array
// zeroed outside the block) and the block of hh as V^-1 H, which the
// derivatives need; otherwise both are left as they were.  A V that is not
// positive definite takes its generalised inverse and the logarithms of
// the absolute pivots used.  work holds nq x nq values.
double add_likep(double c, int nq, int mm, double* hh, double* vv, bool derivs, double* work);

// pooled_terms: the sum over all parts and strata of the likelihood terms
// at the full matrices sigall (mfit x mfit x (krand+1)).  A part of weight
// 0 adds nothing.  With dv, each part's derivative terms are added to
// dv's der1 and der2 (parts/poolderivs.h).
double pooled_terms(const PoolDesign& d, const PoolParts& parts, const double* sigall, PoolWork& w,
                    const PoolDerivs* dv = nullptr, PoolDerivWork* dw = nullptr);

// part_like: the pooled function value of parvec (1..nparm; factor
// diagonals too small in absolute value are corrected in place, as the
// parameterisation says) and xlike = -0.5 fvalue.  A matrix with an
// eigenvalue below plpool.part_small makes the point invalid: fvalue 1e36,
// xlike -1e36, at once.  With options.penalize the penalty is added.  A
// point with xlike above estimates.xbest becomes the best point.
// Reads:  plpool, itsum.weights, model, estimates, numbers, options.
// With plpool.part_derivs the call also forms derivs.der1 and der2 (first
// and expected second derivatives of fvalue; zero at an invalid point).
// Writes: plpool.sigall, der1sig, qqall0, estimates.mestep, xbest,
//         parbest, derivs.der1, der2.
void part_like(int nparm, Arr1<double>& parvec, double& fvalue, double& xlike);

// pool_dfs: the degrees of freedom of the strata: half-sibs (lpro-1) lsire
// and lsire-1; full-sibs (lpro-1) lsire ldam, (ldam-1) lsire and lsire-1;
// the family designs lsire-1, and 1 below 2 families.
// Writes: plpool.dfw, dfc, dfb, dfvec.  Stops for an unknown label.
void pool_dfs();

}  // namespace zl
