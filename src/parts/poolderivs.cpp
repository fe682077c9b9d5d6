/*
 * Computes one part's contribution to the first and second derivatives of the pooled likelihood
 * with respect to the parameters. The derivatives are first formed for a basis of single
 * covariance elements on the part's own traits, stratum by stratum, and then carried over to the
 * parameters through the slices of get_der1sig, which must be filled beforehand. PoolDerivWork
 * holds the state shared between the steps: add_der1 leaves its products in qq, and add_der2 reads
 * them, so the two run as a pair for each stratum.
 */
#include "parts/poolderivs.h"

#include <algorithm>
#include <string>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "state/estimates_record.h"
#include "state/model_record.h"

namespace zl {

namespace {

// The basis elements of one block: (x, y), x <= y, in half-stored order;
// the columns of B_xy are x (partner y) and y (partner x), or x alone.
template <class F>
void each_element(int nq, F&& f) {
  // For nq = 3 the numbers 0 to 5 go to (1,1), (1,2), (1,3), (2,2), (2,3), (3,3); g, h and st are
  // all indexed this way within a block.
  int b = 0;
  for (int x = 1; x <= nq; ++x)
    for (int y = x; y <= nq; ++y) f(b++, x, y);
}

}  // namespace

// Fills the mfit x mfit slice of dSigma for each parameter of matrix k. On entry t is the number
// of parameters before this matrix, on return it includes them, so matrices must be taken in the
// order of the parameter vector.
void get_der1sig(int k, int& t, int mfit, const double* chol, double* der1sig) {
  // set up
  const int kfit = model.kkfit(k);
  const bool diag = model.diagonal(k) != 0;
  const ParForm form = estimates.para_form(k);
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  auto D = [&](int i, int j) -> double& { return der1sig[static_cast<std::size_t>(t - 1) * m2 + (i - 1) + static_cast<std::size_t>(j - 1) * mfit]; };
  if (form == ParForm::CanonDec) zlm_notyet();
  if (form != ParForm::Cholesky && form != ParForm::Original && form != ParForm::Variance) return;

  // compute: one slice per parameter, in the order the vector holds them
  for (int i = 1; i <= kfit; ++i)
    for (int j = i; j <= kfit; ++j) {
      if (diag && j != i) continue;
      ++t;
      std::fill(der1sig + static_cast<std::size_t>(t - 1) * m2, der1sig + static_cast<std::size_t>(t) * m2, 0.0);
      if (form == ParForm::Cholesky) {
        // dSigma = T + T', T = e_r l_i' with l_i column i of L
        const int r = estimates.index(j, k);
        // At c = r both lines hit the same element, which gives the factor 2 of a squared term:
        // with r = 2 and l_i = (2, 3), D(2,1) and D(1,2) become 2 and D(2,2) becomes 6.
        for (int c = 1; c <= kfit; ++c) {
          const double l = chol[(c - 1) + static_cast<std::size_t>(i - 1) * mfit];
          D(r, c) += l;
          D(c, r) += l;
        }
      } else {
        // Assigned, not added, so that a variance (i = j) gets 1 and not 2.
        D(i, j) = 1.0;
        D(j, i) = 1.0;
      }
    }
}

// Adds c (tr(Q_b) - tr(Q_b T)) to g for each basis element b, where Q_b = W B_b and B_b spreads
// the element over the nf members with the half-stored coefficients a. Only the columns of Q_b
// that B_b can make non-zero are formed, at most 2 nf of length o. W and T have leading dimension
// mq, which may exceed o.
void add_der1(double c, int nq, int nf, int mq, const double* w, const double* tmat,
              const std::vector<const double*>& coef, PoolDerivWork& pw) {
  const int o = nq * nf, nh = nq * (nq + 1) / 2;
  const std::size_t per = static_cast<std::size_t>(2 * nf) * o;
  auto W = [w, mq](int i, int j) { return w[(i - 1) + static_cast<std::size_t>(j - 1) * mq]; };
  auto T = [tmat, mq](int i, int j) { return tmat[(i - 1) + static_cast<std::size_t>(j - 1) * mq]; };
  for (std::size_t bl = 0; bl < coef.size(); ++bl) {
    const double* a = coef[bl];
    if (!a) continue;
    each_element(nq, [&](int e, int x, int y) {
      const std::size_t b = bl * nh + static_cast<std::size_t>(e);
      double* q = pw.qq.data() + b * per;
      double trq = 0.0, trqt = 0.0;
      int col = 0;
      for (int g = 1; g <= nf; ++g)
        for (int side = 0; side < (x == y ? 1 : 2); ++side) {
          // Column x of B_xy picks up column y of W and the reverse, hence the swap of the two
          // roles.
          const int qi = side == 0 ? x : y, pi = side == 0 ? y : x;
          const int jcol = (g - 1) * nq + qi;
          double* qc = q + static_cast<std::size_t>(col++) * o;
          std::fill(qc, qc + o, 0.0);
          for (int f = 1; f <= nf; ++f) {
            const double afg = a[ihmssf(f, g, nf) - 1];
            if (afg == 0.0) continue;
            const int pcol = (f - 1) * nq + pi;
            for (int i = 1; i <= o; ++i) qc[i - 1] += afg * W(i, pcol);
          }
          trq += qc[jcol - 1];
          double s = 0.0;
          for (int i = 1; i <= o; ++i) s += qc[i - 1] * T(jcol, i);
          trqt += s;
        }
      pw.g[b] += c * (trq - trqt);
    });
  }
}

// Adds c tr(Q_b Q_b2) to the upper triangle of h, for b2 from b on. It needs qq as add_der1 left
// it for the same coef: blocks with a null coefficient were not formed there and are passed over
// here too.
void add_der2(double c, int nq, int nf, const std::vector<const double*>& coef, PoolDerivWork& pw) {
  // set up: the column numbers of every element
  const int o = nq * nf, nh = nq * (nq + 1) / 2;
  const std::size_t per = static_cast<std::size_t>(2 * nf) * o, nb = coef.size() * nh;
  std::vector<int> cols;  // per element: up to 2 nf column numbers (1-based), 0 beyond
  cols.assign(nb * 2 * nf, 0);
  std::vector<int> ncol(nb, 0);
  for (std::size_t bl = 0; bl < coef.size(); ++bl)
    each_element(nq, [&](int e, int x, int y) {
      const std::size_t b = bl * nh + static_cast<std::size_t>(e);
      int n = 0;
      // The order must match that of col in add_der1. With nq = 3 and nf = 2, element (1,3) has
      // columns 1, 3, 4, 6 and element (2,2) has 2, 5.
      for (int g = 1; g <= nf; ++g)
        for (int side = 0; side < (x == y ? 1 : 2); ++side) cols[b * 2 * nf + n++] = (g - 1) * nq + (side == 0 ? x : y);
      ncol[b] = n;
    });

  // compute: tr(Q_b Q_b') over the non-zero columns of both
  for (std::size_t b = 0; b < nb; ++b) {
    if (!coef[b / nh]) continue;
    const double* qb = pw.qq.data() + b * per;
    for (std::size_t b2 = b; b2 < nb; ++b2) {
      if (!coef[b2 / nh]) continue;
      const double* qb2 = pw.qq.data() + b2 * per;
      double s = 0.0;
      for (int jc = 0; jc < ncol[b]; ++jc) {
        const int j = cols[b * 2 * nf + jc];
        for (int ic = 0; ic < ncol[b2]; ++ic) {
          const int i = cols[b2 * 2 * nf + ic];
          s += qb[static_cast<std::size_t>(jc) * o + (i - 1)] * qb2[static_cast<std::size_t>(ic) * o + (j - 1)];
        }
      }
      pw.h[b * nb + b2] += c * s;
    }
  }
}

// Adds to der1 and der2 without clearing them, so the contributions of successive parts sum up;
// qqall0 is instead set anew for each part.
void part_derivatives(const PoolDesign& d, const PoolParts& parts, int p, PoolWork& w, const PoolDerivs& dv,
                      PoolDerivWork& pw) {
  // set up: the matrices entering the design, one basis block each
  const int nq = parts.ntraits(p), mfit = parts.mfit, nh = nq * (nq + 1) / 2;
  const int* tr = parts.traits(p);
  const double c = nq * parts.weights[p - 1];
  auto& blocks = pw.block_mat;
  blocks.clear();
  if (d.kind == PoolDesignKind::Family) {
    // A matrix named more than once in kqvec gets a single block.
    for (int n = 0; n <= d.krand; ++n)
      if (std::find(blocks.begin(), blocks.end(), d.kqvec[n]) == blocks.end()) blocks.push_back(d.kqvec[n]);
  } else {
    blocks = {d.ires, d.igen};
    if (d.kind == PoolDesignKind::FullSib && d.icsq >= 0) blocks.push_back(d.icsq);
  }
  const std::size_t nbl = blocks.size(), nb = nbl * nh;
  const int nf = d.kind == PoolDesignKind::Family ? d.nfam : 1;
  pw.qq.assign(nb * 2 * nf * nq * nf, 0.0);
  pw.g.assign(nb, 0.0);
  pw.h.assign(nb * nb, 0.0);

  // compute: the basis terms of every stratum
  std::vector<const double*> coef(nbl, nullptr);
  if (d.kind == PoolDesignKind::Family) {
    pw.coef.assign(nbl * static_cast<std::size_t>(d.nff), 0.0);
    for (std::size_t bl = 0; bl < nbl; ++bl) {
      double* a = pw.coef.data() + bl * d.nff;
      for (int n = 0; n <= d.krand; ++n)
        if (d.kqvec[n] == blocks[bl])
          for (int i = 0; i < d.nff; ++i) a[i] += d.pseucov[static_cast<std::size_t>(blocks[bl]) * d.nff + i];
      coef[bl] = a;
    }
    add_der1(c * d.dfb, nq, nf, w.mobs, w.vfam.data(), w.hfam.data(), coef, pw);
    add_der2(c * d.dfb, nq, nf, coef, pw);
  } else {
    // per stratum the factor of each role in the expectation
    const bool full = d.kind == PoolDesignKind::FullSib;
    const int ns = full ? 3 : 2;
    // Outside FullSib only the first two entries are used, as ns is 2.
    const double df[3] = {d.dfw, full ? d.dfc : d.dfb, d.dfb};
    pw.coef.assign(nbl * 3, 0.0);
    for (int s = 0; s < ns; ++s) {
      for (std::size_t bl = 0; bl < nbl; ++bl) {
        const int m = blocks[bl];
        double a = 0.0;
        if (m == d.ires) {
          a = 1.0;
        } else if (!full) {
          a = s == 0 ? 0.75 : 0.75 + 0.25 * d.lpro;
        } else if (m == d.igen) {
          // With lpro = 4 and ldam = 5 the three strata give 0.5, 1.5 and 6.5, and the icsq block
          // below gives 0, 4 and 4.
          a = s == 0 ? 0.5 : s == 1 ? 0.5 + 0.25 * d.lpro : 0.5 + 0.25 * d.lpro + 0.25 * d.ldam * d.lpro;
        } else {
          a = s == 0 ? 0.0 : d.lpro;
        }
        pw.coef[bl * 3 + s] = a;
        // A null pointer makes both routines skip the block in this stratum. One value is enough
        // otherwise, because nf is 1.
        coef[bl] = a != 0.0 ? &pw.coef[bl * 3 + s] : nullptr;
      }
      add_der1(c * df[s], nq, 1, mfit, w.v[s].data(), w.h[s].data(), coef, pw);
      add_der2(c * df[s], nq, 1, coef, pw);
    }
  }

  // compute: the parameters touching the part, with S_t on its traits
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  pw.touch.clear();
  pw.st.clear();
  std::vector<int> tblock;
  for (int t = 1; t <= dv.nparm; ++t) {
    // Stays 1 for a parameter that is fixed or leaves this part's matrices unchanged.
    dv.qqall0[t - 1] = 1;
    if (!dv.notfixed[t - 1]) continue;
    const int m = dv.iparnos[static_cast<std::size_t>(t - 1) * 4];
    const auto it = std::find(blocks.begin(), blocks.end(), m);
    if (it == blocks.end()) continue;
    const double* ds = dv.der1sig + static_cast<std::size_t>(t - 1) * m2;
    bool any = false;
    const std::size_t at = pw.st.size();
    pw.st.resize(at + static_cast<std::size_t>(nh));
    each_element(nq, [&](int e, int x, int y) {
      // Maps the part's traits to those of the full matrix: for a part with traits 2 and 4,
      // element (1,2) reads row 2, column 4.
      const double v = ds[(tr[x - 1] - 1) + static_cast<std::size_t>(tr[y - 1] - 1) * mfit];
      pw.st[at + static_cast<std::size_t>(e)] = v;
      any = any || v != 0.0;
    });
    if (!any) {
      // Taking the values back keeps st, touch and tblock in step, one entry per touching
      // parameter.
      pw.st.resize(at);
      continue;
    }
    dv.qqall0[t - 1] = 0;
    pw.touch.push_back(t);
    tblock.push_back(static_cast<int>(it - blocks.begin()));
  }

  // write: der1 and der2 through S_t
  const std::size_t nt = pw.touch.size();
  pw.zt.assign(nt * nb, 0.0);
  auto H = [&](std::size_t a, std::size_t b) { return a <= b ? pw.h[a * nb + b] : pw.h[b * nb + a]; };
  for (std::size_t k = 0; k < nt; ++k) {
    const double* s = pw.st.data() + k * nh;
    const std::size_t b0 = static_cast<std::size_t>(tblock[k]) * nh;
    double d1 = 0.0;
    // An off-diagonal basis element covers both triangles, so each covariance enters once, without
    // a factor 2.
    for (int e = 0; e < nh; ++e) d1 += s[e] * pw.g[b0 + e];
    dv.der1[pw.touch[k] - 1] += d1;
    double* z = pw.zt.data() + k * nb;
    for (std::size_t b = 0; b < nb; ++b) {
      double v = 0.0;
      // z is H times S_k, kept for all blocks, so that each pair (k, l) below needs only one sum
      // over the nh elements of the block of l.
      for (int e = 0; e < nh; ++e) v += H(b, b0 + e) * s[e];
      z[b] = v;
    }
  }
  const std::int64_t np = dv.nparm;
  for (std::size_t k = 0; k < nt; ++k) {
    const double* z = pw.zt.data() + k * nb;
    for (std::size_t l = k; l < nt; ++l) {
      const double* s = pw.st.data() + l * nh;
      const std::size_t b0 = static_cast<std::size_t>(tblock[l]) * nh;
      double v = 0.0;
      for (int e = 0; e < nh; ++e) v += s[e] * z[b0 + e];
      dv.der2[ihmssf(pw.touch[k], pw.touch[l], np) - 1] += v;
    }
  }
}

}  // namespace zl
