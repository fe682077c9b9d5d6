#include "dense/xjroutines.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/eigendec.h"

namespace zl {

namespace {

// Element (i,j) of a full matrix with leading dimension m (1-based).
inline std::int64_t fpos(std::int64_t i, std::int64_t j, std::int64_t m) { return (i - 1) + (j - 1) * m; }

}  // namespace

// ---- half-stored layout ---------------------------------------------------

void full2half(const double* hh, double* ww, std::int64_t mfit, std::int64_t kfit) {
  // compute: the lower triangle column by column is the half-stored order
  std::int64_t ij = 0;
  for (std::int64_t i = 1; i <= kfit; ++i)
    for (std::int64_t j = i; j <= kfit; ++j) ww[ij++] = hh[fpos(j, i, mfit)];
}

void half2full(const double* ww, double* hh, std::int64_t mfit, std::int64_t kfit) {
  // set up
  std::fill(hh, hh + mfit * mfit, 0.0);
  // compute
  std::int64_t ij = 0;
  for (std::int64_t i = 1; i <= kfit; ++i)
    for (std::int64_t j = i; j <= kfit; ++j) {
      hh[fpos(j, i, mfit)] = ww[ij];
      hh[fpos(i, j, mfit)] = ww[ij];
      ++ij;
    }
}

void vec2diag(const double* ww, double* hh, std::int64_t mfit, std::int64_t kfit) {
  std::fill(hh, hh + mfit * mfit, 0.0);
  for (std::int64_t i = 1; i <= kfit; ++i) hh[fpos(i, i, mfit)] = ww[i - 1];
}

double trace(const double* a, std::int64_t m, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) s += a[fpos(i, i, m)];
  return s;
}

double two_trace(const double* a, const double* b, std::int64_t m, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= n; ++j) s += a[fpos(i, j, m)] * b[fpos(j, i, m)];
  return s;
}

void alloc_eig(std::int64_t mfit) {
  // check inputs: the arrays are kept while the order stays the same, so
  // the iteration loops never reallocate
  if (eigendec.eig.allocated() && eigendec.eig.hi() == mfit) return;
  // set up
  eigendec.eig.dealloc();
  eigendec.vv.dealloc();
  // compute: this allocation stops with its own short text rather than the
  // large-array report, so try the memory before handing it to the arrays
  const std::int64_t n = mfit < 0 ? 0 : mfit;
  if (n > (std::int64_t{1} << 28)) zlm_stop("alloc eig/vv");  // n*n would not fit memory
  {
    std::unique_ptr<double[]> probe(new (std::nothrow) double[static_cast<std::size_t>(n * n + n + 1)]);
    if (!probe) zlm_stop("alloc eig/vv");
  }
  eigendec.eig.alloc("eig", 1, n);
  eigendec.vv.alloc("vv", 1, n, 1, n);
}

// ---- eigen-decomposition --------------------------------------------------

EigStatus eigem(const double* sig, double* eig, double /*zero*/, double eigzer, double& es, std::int64_t iv, double* vv,
                std::int64_t nq, int& ineg) {
  constexpr int kMaxSweeps = kEigemSweeps;
  constexpr double kAccuracy = kEigemAccuracy;
  constexpr double kRotate = 1e-14;
  constexpr double kThetaBig = 1e150;

  // check inputs
  if (nq < 1) return EigStatus::BadOrder;

  // set up: working copy W and rotation accumulator R (the matrices are
  // small: a few allocations cost nothing against the sweeps)
  const std::int64_t nn = ihmii(nq, nq);
  std::vector<double> w(sig, sig + nn), r, d;
  std::vector<std::int64_t> order;
  r.assign(static_cast<std::size_t>(nq * nq), 0.0);
  for (std::int64_t i = 1; i <= nq; ++i) r[fpos(i, i, nq)] = 1.0;
  auto W = [&](std::int64_t i, std::int64_t j) -> double& { return w[ihmssf(i, j, nq) - 1]; };

  // Both thresholds are relative to the size of the matrix, so a matrix of
  // tiny entries is rotated and converged like a scaled copy of itself.
  // The Frobenius norm does not change under rotations; matrices of norm 1
  // and above keep the plain thresholds.
  double frob2 = 0.0;
  for (std::int64_t i = 1; i <= nq; ++i)
    for (std::int64_t j = i; j <= nq; ++j) {
      double v = W(i, j);
      frob2 += (i == j ? 1.0 : 2.0) * v * v;
    }
  const double scale = std::min(1.0, std::sqrt(frob2));
  const double conv_tol = (kAccuracy * scale) * (kAccuracy * scale);
  const double rot_tol = kRotate * scale;

  // compute: cyclic sweeps
  int nsweep = 0;
  for (;;) {
    if (nsweep >= kMaxSweeps) return EigStatus::NoConvergence;
    double sigma = 0.0;
    for (std::int64_t i = 1; i < nq; ++i) {
      const double* row = &w[ihmii(i, nq) - 1];
      for (std::int64_t j = 1; j <= nq - i; ++j) sigma += row[j] * row[j];
    }
    if (2.0 * sigma < conv_tol || sigma == 0.0) break;

    for (std::int64_t p = 1; p < nq; ++p) {
      for (std::int64_t q = p + 1; q <= nq; ++q) {
        double& apq_ref = W(p, q);
        const double apq = apq_ref;
        if (std::fabs(apq) <= rot_tol) continue;
        double& app_ref = W(p, p);
        double& aqq_ref = W(q, q);
        const double app = app_ref, aqq = aqq_ref;
        const double theta = 0.5 * (aqq - app) / apq;
        // beyond kThetaBig theta squared overflows, which left t at 0 and the
        // element unrotated for ever (a variance of 1e200 beside one of 6);
        // there 1/(2 |theta|) is t to the last digit
        double t = 1.0;
        if (std::fabs(theta) >= kRotate) {
          const double at = std::fabs(theta);
          t = at < kThetaBig ? 1.0 / (at + std::sqrt(at * at + 1.0)) : 0.5 / at;
          if (theta < 0.0) t = -t;
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = c * t;
        const double cc = c * c, cs = c * s, ss = s * s, csa = 2.0 * cs * apq;
        app_ref = cc * app - csa + ss * aqq;
        apq_ref = apq * (cc - ss) + cs * (app - aqq);
        aqq_ref = cc * aqq + csa + ss * app;
        for (std::int64_t j = 1; j <= nq; ++j) {
          if (j == p || j == q) continue;
          double& x = W(p, j);
          double& y = W(q, j);
          const double xo = x, yo = y;
          x = c * xo - s * yo;
          y = s * xo + c * yo;
        }
        double* rp = &r[fpos(1, p, nq)];
        double* rq = &r[fpos(1, q, nq)];
        for (std::int64_t i = 0; i < nq; ++i) {
          const double xo = rp[i], yo = rq[i];
          rp[i] = c * xo - s * yo;
          rq[i] = s * xo + c * yo;
        }
      }
    }
    ++nsweep;
  }

  // write: eigenvalues in descending order by a stable sort (equal values
  // keep their diagonal order); a NaN sorts last rather than breaking the
  // ordering
  order.resize(static_cast<std::size_t>(nq));
  std::iota(order.begin(), order.end(), std::int64_t{1});
  d.resize(static_cast<std::size_t>(nq + 1));
  for (std::int64_t i = 1; i <= nq; ++i) d[i] = W(i, i);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    const double x = d[a], y = d[b];
    return x > y || (!std::isnan(x) && std::isnan(y));
  });
  ineg = 0;
  es = 0.0;
  for (std::int64_t i = 1; i <= nq; ++i) {
    const std::int64_t k = order[i - 1];
    eig[i - 1] = d[k];
    if (eig[i - 1] < eigzer) ++ineg;
    std::copy_n(&r[fpos(1, k, nq)], nq, &vv[fpos(1, i, iv)]);
  }
  for (std::int64_t i = 0; i < nq; ++i) es += eig[i];
  return EigStatus::Ok;
}

void eigem_stop(EigStatus st, std::int64_t nq) {
  if (st == EigStatus::BadOrder) {
    io::screen(fmt::free("eigem : n =", nq));
    stopzelmor();
  }
  io::screen(fmt::free("eigenvalue decomposition failed "));
  io::screen(fmt::free("MAX. NO. OF SWEEPS REACHED    =", kEigemSweeps));
  io::screen(fmt::free("ACCURACY TOLERANCE GIVEN      =", kEigemAccuracy));
  zlm_stop("numerical problems");
}

// ---- inversion --------------------------------------------------------------

void invvert(double* a, std::int64_t ia, std::int64_t n, bool& invlid) {
  constexpr double kPivotLimit = 1e-12;
  auto A = [&](std::int64_t i, std::int64_t j) -> double& { return a[fpos(i, j, ia)]; };

  // set up
  std::vector<std::int64_t> p(static_cast<std::size_t>(n + 1));
  std::vector<double> buf(static_cast<std::size_t>(n + 1));
  for (std::int64_t i = 1; i <= n; ++i) p[i] = i;
  invlid = false;

  // compute
  for (std::int64_t i = 1; i <= n; ++i) {
    std::int64_t piv = i;
    double big = std::fabs(A(i, i));
    for (std::int64_t j = i + 1; j <= n; ++j)
      if (std::fabs(A(j, i)) > big) {
        big = std::fabs(A(j, i));
        piv = j;
      }
    if (big < kPivotLimit) {
      io::screen(fmt::free(std::string("\"INVVRT\"") + ": pivot < op. zero", big, kPivotLimit));
      invlid = true;
      return;
    }
    if (piv != i) {
      for (std::int64_t k = 1; k <= n; ++k) std::swap(A(i, k), A(piv, k));
      std::swap(p[i], p[piv]);
    }
    const double s = 1.0 / A(i, i);
    for (std::int64_t j = 1; j <= n; ++j) A(j, i) *= s;
    A(i, i) = s;
    for (std::int64_t k = 1; k <= n; ++k) {
      if (k == i) continue;
      const double aik = A(i, k);
      if (aik != 0.0)
        for (std::int64_t j = 1; j <= n; ++j)
          if (j != i) A(j, k) -= A(j, i) * aik;
      A(i, k) = -aik * s;
    }
  }

  // write: undo the interchanges on the columns
  for (std::int64_t i = 1; i <= n; ++i) {
    for (std::int64_t k = 1; k <= n; ++k) buf[p[k]] = A(i, k);
    for (std::int64_t k = 1; k <= n; ++k) A(i, k) = buf[k];
  }
}

namespace {

// dxjxhf.finish: the rows never pivoted (flag 0) zero, the others
// negated: the sweeps leave the negative inverse, the diagonal in d.
void dxjxhf_write(double* a, const double* d, const std::int64_t* flag, std::int64_t n) {
  for (std::int64_t i = 1; i <= n; ++i) {
    double* row = &a[ihmii(i, n) - 1];
    if (flag[i] == 0) {
      std::fill(row, row + (n - i + 1), 0.0);
      continue;
    }
    row[0] = -d[i];
    for (std::int64_t j = i + 1; j <= n; ++j) row[j - i] = flag[j] == 0 ? 0.0 : -row[j - i];
  }
}

}  // namespace

void dxjxhf_report(std::int64_t n, int nrank, int nneg) {
  if (nrank < n)
    io::screen(" GENERALISED INVERSE OF MATRIX WITH ORDER =" + fmt::I(n, 5) + "   AND RANK =" + fmt::I(nrank, 5));
  if (nneg > 0) io::screen(fmt::free("NO. OF NEGATIVE PIVOTS =", nneg));
  if (nneg % 2 == 1)
    io::screen(fmt::free(std::string("dxjxhf : uneven no. of negative pivots") + " - log determinant not correct !"));
}

void dxjxhf_finish(double* a, const DxjSweeps& s, int nrank, std::int64_t n, bool iopt) {
  dxjxhf_write(a, s.d.data(), s.flag.data(), n);
  if (iopt) dxjxhf_report(n, nrank, s.nneg);
}

void dxjxhf(double* a, double& det, double zero, int& nrank, std::int64_t n, bool iopt, int* nneg_out,
            DxjSweeps* left, std::int64_t* beyond) {
  constexpr double kSmallPivot = 1e-6;
  if (beyond != nullptr) *beyond = 0;

  // order 1 takes no sweeps and prints nothing; a negative value, which
  // is no pivot here, goes to a caller that may sweep on
  if (n == 1) {
    if (left != nullptr && a[0] < -zero) {
      left->d = {0.0, a[0]};
      left->flag = {0, 0};
      left->nneg = 0;
      nrank = 0;
      det = 0.0;
      if (nneg_out) *nneg_out = 0;
      return;
    }
    if (a[0] <= zero) {
      a[0] = 0.0;
      nrank = 0;
      det = 0.0;
    } else {
      det = std::log(a[0]);
      a[0] = 1.0 / a[0];
      nrank = 1;
    }
    if (nneg_out) *nneg_out = 0;
    return;
  }

  // set up: the diagonal is carried in d during the sweeps
  std::vector<double> d(static_cast<std::size_t>(n + 1)), v(static_cast<std::size_t>(n + 1));
  std::vector<std::int64_t> flag(static_cast<std::size_t>(n + 1), 0);
  for (std::int64_t i = 1; i <= n; ++i) d[i] = a[ihmii(i, n) - 1];
  int nneg = 0;
  det = 0.0;
  nrank = static_cast<int>(n);

  // compute
  for (std::int64_t k = 1; k <= n; ++k) {
    std::int64_t r = 0;
    double big = 0.0;
    for (std::int64_t i = 1; i <= n; ++i)
      if (flag[i] == 0 && std::fabs(d[i]) > big) {
        big = std::fabs(d[i]);
        r = i;
      }
    if (!(big > zero) || r == 0) {
      nrank = static_cast<int>(k - 1);
      break;
    }
    // A diagonal that has left the range of a double makes a sweep on it
    // one of infinities: a caller that asks hears of it instead.
    if (beyond != nullptr && std::isinf(big)) {
      *beyond = r;
      nrank = static_cast<int>(k - 1);
      return;
    }
    if (big < kSmallPivot && iopt) io::screen(fmt::free("dxjxhf: small pivot", k, d[r]));
    flag[r] = k;
    det += std::log(std::fabs(d[r]));
    if (d[r] < 0.0) {
      ++nneg;
      if (iopt) io::screen(fmt::free("NEGATIVE PIVOT, IGNORE SIGN FOR LOG DET", k, r, d[r]));
    }

    // sweep on r
    const double dinv = 1.0 / d[r];
    for (std::int64_t i = 1; i <= n; ++i) v[i] = i == r ? 0.0 : a[ihmssf(i, r, n) - 1];
    for (std::int64_t i = 1; i <= n; ++i) {
      if (i == r || v[i] == 0.0) continue;
      const double x = v[i] * dinv;
      d[i] -= v[i] * x;
      double* row = &a[ihmii(i, n) - 1];  // row[j - i] is element (i, j), j >= i
      for (std::int64_t j = i + 1; j <= n; ++j) row[j - i] -= x * v[j];
    }
    for (std::int64_t i = 1; i <= n; ++i)
      if (i != r) a[ihmssf(i, r, n) - 1] = v[i] * dinv;
    d[r] = -dinv;
  }

  // write: or, below full rank, the state of the sweeps to a caller that
  // may go on
  if (nneg_out) *nneg_out = nneg;
  if (left != nullptr && nrank < n) {
    left->d = std::move(d);
    left->flag = std::move(flag);
    left->nneg = nneg;
    return;
  }
  dxjxhf_write(a, d.data(), flag.data(), n);
  if (iopt) dxjxhf_report(n, nrank, nneg);
}

void fdxjxhf(double* a, double& det, double zero, int& nrank, std::int64_t n, std::int64_t m, bool iopt) {
  std::vector<double> w(static_cast<std::size_t>(std::max<std::int64_t>(ihmii(m, m), 1)));
  full2half(a, w.data(), m, n);
  dxjxhf(w.data(), det, zero, nrank, n, iopt);
  half2full(w.data(), a, m, n);
}

std::vector<double> unit_diagonal_scales(const double* a, std::int64_t n) {
  std::vector<double> s(static_cast<std::size_t>(n), 1.0);
  for (std::int64_t i = 1; i <= n; ++i) {
    const double d = std::fabs(a[ihmii(i, n) - 1]);
    if (d > 0.0) s[static_cast<std::size_t>(i - 1)] = 1.0 / std::sqrt(d);
  }
  return s;
}

void scale_half(double* a, std::int64_t n, const std::vector<double>& s) {
  std::int64_t ij = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j) a[ij++] *= s[static_cast<std::size_t>(i)] * s[static_cast<std::size_t>(j)];
}

EigStatus ginverse(double* sig, double* eig, double& det, double zero, int& nrank, std::int64_t n, bool opt) {
  // set up
  const double thresh = 100.0 * zero;
  std::fill(eig, eig + n, 0.0);
  std::vector<double> vv(static_cast<std::size_t>(n * n), 0.0);
  double es = 0.0;
  int nneg = 0;

  // compute
  if (EigStatus st = eigem(sig, eig, zero, thresh, es, n, vv.data(), n, nneg); st != EigStatus::Ok) return st;
  nrank = static_cast<int>(n - nneg);
  det = 0.0;
  for (std::int64_t i = 0; i < nrank; ++i) {
    det += std::log(eig[i]);
    eig[i] = 1.0 / eig[i];
  }
  if (opt) {
    io::screen(fmt::free(std::string("\"ginverse\"") + " : rank, det =", n, nrank, det));
    std::string line = fmt::free("eigs");
    for (std::int64_t i = 0; i < n; ++i) line += ' ' + fmt::free_item(eig[i]);
    io::screen(line);
  }

  // write
  std::int64_t ij = 0;
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = i; j <= n; ++j) {
      double s = 0.0;
      for (std::int64_t k = 1; k <= nrank; ++k) s += vv[fpos(j, k, n)] * vv[fpos(i, k, n)] * eig[k - 1];
      sig[ij++] = s;
    }
  return EigStatus::Ok;
}

}  // namespace zl
