// First and expected second derivatives of the pooled function value
// (-2 log L, unpenalised) with respect to the parameters:
//
//   der1_t  = sum over p, s of c_ps (tr(V^-1 D_ts) - tr(V^-1 D_ts V^-1 H)),
//   der2_tu = sum over p, s of c_ps tr(V^-1 D_ts V^-1 D_us),
//
// with D_ts = dV_ps / d theta_t.  The derivative of a part's expectation is
// linear in the derivative S_t of the parameter's matrix, reduced to the
// part's traits; so per part the terms are formed once for each element
// (x, y), x <= y, of each matrix entering the design (the basis B_xy =
// e_x e_y' + e_y e_x', or e_x e_x') and carried to every parameter by its
// S_t(x, y).  V^-1 D is kept per part, at the part's order and for those
// elements only, never per parameter of the whole model.
#pragma once

#include <vector>

#include "parts/poollike.h"

namespace zl {

// The derivative inputs and outputs of one evaluation.
struct PoolDerivs {
  int nparm = 0;
  const double* der1sig = nullptr;  // mfit x mfit x nparm: dSigma_m / d theta_t, full
  const int* notfixed = nullptr;    // notfixed[t-1]: parameter t is estimated
  const int* iparnos = nullptr;     // iparnos[4 (t-1)]: matrix of parameter t
  double* der1 = nullptr;           // der1[t-1]
  double* der2 = nullptr;           // half-stored of order nparm
  int* qqall0 = nullptr;            // qqall0[t-1]: parameter t does not touch the current part
};

// get_der1sig: dSigma_k / d theta for every parameter of matrix k into
// der1sig (slices t+1.., leading dimension mfit); t comes back at the
// last.  "Cholesky": theta = L(r, i) at row r = index(j, k), dSigma = T +
// T' with T = e_r (column i of L)'; "Original" (and "Variance"): the unit
// matrix of the element.  "CanonDec" is not available.
// Reads: model.kkfit, diagonal, estimates.para_form, index.
void get_der1sig(int k, int& t, int mfit, const double* chol, double* der1sig);

// add_der1: one stratum of a part of order o = nq * nf (leading dimension
// mq): w = V^-1 and tmat = V^-1 H as add_likep leaves them; coef the nf x
// nf half-stored coefficient of each basis block in this stratum (nullptr
// for a matrix that does not enter it).  Fills qq with V^-1 D_b (its
// non-zero columns) and adds c (tr Q_b - tr(Q_b V^-1 H)) to g(b).
void add_der1(double c, int nq, int nf, int mq, const double* w, const double* tmat,
              const std::vector<const double*>& coef, PoolDerivWork& pw);

// add_der2: adds c tr(Q_b Q_b') to h(b, b') for all b <= b', from the qq of
// the same stratum's add_der1.
void add_der2(double c, int nq, int nf, const std::vector<const double*>& coef, PoolDerivWork& pw);

// part_derivatives: the derivative pass of part p after its likelihood
// terms, which left V^-1 in v[s] and V^-1 H in h[s] of each stratum (or
// in vfam and hfam): the basis terms, then their share in der1 and der2 of
// every parameter that touches the part.
void part_derivatives(const PoolDesign& d, const PoolParts& parts, int p, PoolWork& w, const PoolDerivs& dv,
                      PoolDerivWork& pw);

}  // namespace zl
