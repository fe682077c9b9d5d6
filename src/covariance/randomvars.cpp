// Random-effect covariance matrices of the evaluated point.
#include "covariance/randomvars.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/canondec.h"
#include "covariance/covpoint.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randomvars_record.h"

namespace zl {

namespace {

using Mat = std::vector<double>;

constexpr double kTiny = 1e-14;  // products below it are exact zeros

// Copies the leading k x k block of a (leading dimension lda) into slot p
// of a stack of mfit x mfit matrices.
void put_slot(Arr3<double>& stack, int p, const double* a, int lda, int k) {
  for (int j = 1; j <= k; ++j)
    for (int i = 1; i <= k; ++i) stack(i, j, p) = a[(i - 1) + (j - 1) * lda];
}

// Random effect irand is the random part of a B-spline covariable.
bool semip_matrix(int irand) {
  return model.semiprnd.allocated() && irand >= model.semiprnd.lo() && irand <= model.semiprnd.hi() &&
         model.semiprnd(irand);
}

// td_matrix_muv: derivative matrices of random effect irand, slots from
// ijpar + 1 (from ngdstrt + 1 for the canonical form); advances ijpar.
// kfit: order k; mmfit: rank r; qmat: the matrix of the back transform
// (leading dimension mfit); sig: the generalised inverse S (leading
// dimension mfit), overwritten with S for the "Cholesky" form (sigopt);
// canon: the point's canonical decomposition ("CanonDec").
void td_matrix_muv(const CanonPoint& canon, int irand, int& ijpar, int kfit, int mmfit, int mfit, const double* qmat,
                   double* sig, bool sigopt) {
  auto& rv = randomvars;
  const int k = kfit, r = mmfit;
  const bool diag = model.diagonal(irand) != 0;
  const ParForm form = estimates.para_form(irand);
  const std::size_t kk = static_cast<std::size_t>(k) * k;
  Mat d(kk), h(kk), w(kk), g(kk), ds(kk);

  // reduced rank: S from Sigma = F F', G = S F
  if (sigopt) {
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) {
        double s = 0.0;
        for (int c = 0; c < r; ++c) s += qmat[i + c * mfit] * qmat[j + c * mfit];
        sig[i + j * mfit] = s;
      }
    double det = 0.0;
    int rank = 0;
    fdxjxhf(sig, det, numbers.zero, rank, k, mfit, false);
    acc_matmul(sig, qmat, g.data(), k, k, k, mfit, mfit, k);
  }

  if (form == ParForm::Variance || form == ParForm::Original) {
    for (int i = 1; i <= r; ++i)
      for (int j = i; j <= (diag ? i : k); ++j) {
        ++ijpar;
        std::fill(d.begin(), d.end(), 0.0);
        d[(i - 1) + (j - 1) * k] = d[(j - 1) + (i - 1) * k] = 1.0;
        put_slot(rv.td0, ijpar, d.data(), k, k);
        acc_matmul(sig, d.data(), w.data(), k, k, k, mfit, k, k);
        put_slot(rv.td, ijpar, w.data(), k, k);
        rv.trran1(ijpar) = trace(w.data(), k, r);
        if (options.penalize) put_slot(penalties.td00, ijpar, w.data(), k, k);
      }
  } else if (form == ParForm::Cholesky) {
    const bool logs = estimates.logdiagonals(irand) != 0;
    const bool semip = semip_matrix(irand);
    Mat ft(kk);  // F', leading k x k block
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) ft[i + j * k] = qmat[j + i * mfit];
    for (int i = 1; i <= r; ++i)
      for (int j = i; j <= (diag ? i : k); ++j) {
        ++ijpar;
        const int t = estimates.index(j, irand);
        std::fill(d.begin(), d.end(), 0.0);
        // the derivative of exp(theta) is the stored factor element itself
        d[(t - 1) + (i - 1) * k] = i == j && logs ? qmat[(t - 1) + (i - 1) * mfit] : 1.0;
        acc_matmul(d.data(), ft.data(), h.data(), k, k, k, k, k, k);
        for (int b = 0; b < k; ++b)
          for (int a = 0; a < k; ++a) ds[a + b * k] = h[a + b * k] + h[b + a * k];
        if (semip) {
          // the spline's coefficients take Sigma^-1 (sigs): its derivative
          // matrices are those of the "Variance" form, dSigma in td0 and
          // Sigma^-1 dSigma in td, with the trace term
          put_slot(rv.td0, ijpar, ds.data(), k, k);
          acc_matmul(sig, ds.data(), w.data(), k, k, k, mfit, k, k);
          put_slot(rv.td, ijpar, w.data(), k, k);
          rv.trran1(ijpar) = trace(w.data(), k, k);
          if (options.penalize) put_slot(penalties.td00, ijpar, w.data(), k, k);
          continue;
        }
        put_slot(rv.td0, ijpar, d.data(), k, k);
        if (options.superai) {
          put_slot(rv.td, ijpar, ds.data(), k, k);
        } else {
          acc_matmul(ds.data(), g.data(), w.data(), k, k, k, k, k, k);
          put_slot(rv.td, ijpar, w.data(), k, k);
        }
        if (options.penalize) {
          acc_matmul(sig, ds.data(), w.data(), k, k, k, mfit, k, k);
          put_slot(penalties.td00, ijpar, w.data(), k, k);
        }
      }
  } else if (form == ParForm::CanonDec) {
    const int m = numbers.mfit;
    const Mat& tt = canon.tt;
    const bool second = options.canrreg && irand == 2;
    auto& t0 = second ? rv.td0cc : rv.td0;
    auto& t1 = second ? rv.tdcc : rv.td;
    auto& tr = second ? rv.trran1cc : rv.trran1;
    const CanScale scale = can_scale(penalties.can_form);
    auto T = [&](int i, int j) { return tt[(i - 1) + (j - 1) * m]; };
    auto store = [&] {
      acc_matmul(sig, ds.data(), w.data(), k, k, k, mfit, k, k);
      put_slot(t0, ijpar, ds.data(), k, k);
      put_slot(t1, ijpar, w.data(), k, k);
      tr(ijpar) = trace(w.data(), k, k);
    };
    ijpar = estimates.ngdstrt;
    std::vector<double> ld(static_cast<std::size_t>(k) + 1);  // diagonal of Lambda for this effect
    for (int i = 1; i <= k; ++i) {
      const double li = canon.caneig[static_cast<std::size_t>(i - 1)];
      double dl = dlambda(scale, li);
      ld[i] = li;
      if (second) {
        dl = -dl;
        ld[i] = 1.0 - li;
      }
      // T D T' with D = dlambda_i at (i, i)
      for (int b = 1; b <= k; ++b)
        for (int a = 1; a <= k; ++a) ds[(a - 1) + (b - 1) * k] = dl * T(a, i) * T(b, i);
      ++ijpar;
      store();
    }
    for (int i = 1; i <= k; ++i)
      for (int j = 1; j <= k; ++j) {
        ++ijpar;
        // E Lambda T' with E the unit at (j, i) has row j = lambda_i T(:, i)'
        std::fill(ds.begin(), ds.end(), 0.0);
        for (int c = 1; c <= k; ++c) {
          ds[(j - 1) + (c - 1) * k] += ld[i] * T(c, i);
          ds[(c - 1) + (j - 1) * k] += ld[i] * T(c, i);
        }
        store();
      }
  }
}

// matrix_inverse: the inverse of the positive definite k x k matrix a
// (leading dimension lda) into inv (same leading dimension) with logdet =
// log|a|, through its Cholesky factor.  Returns false, with inv and logdet
// unchanged, where a is not positive definite.
bool matrix_inverse(const double* a, int lda, int k, double* inv, double& logdet) {
  Mat l(static_cast<std::size_t>(k) * k, 0.0);
  for (int j = 0; j < k; ++j)
    for (int i = j; i < k; ++i) l[i + static_cast<std::size_t>(j) * k] = a[i + static_cast<std::size_t>(j) * lda];
  if (lapack::dpotrf('L', k, l.data(), k) != 0) return false;
  return factor_inverse(l.data(), k, k, k, inv, lda, logdet);
}

// ginv_muv: every analysis type.
CovStatus ginv_muv(const CovPoint& pt, int derivatives, InverseRule rule) {
  // set up
  auto& rv = randomvars;
  const int mfit = numbers.mfit;
  const std::size_t mm = static_cast<std::size_t>(mfit) * mfit;
  int ijpar = estimates.ngdstrt;
  rv.sigs.fill(0.0);
  rv.detran.fill(0.0);
  Mat vv(mm, 0.0), zig(mm, 0.0), ww(static_cast<std::size_t>(ihmii(mfit, mfit)) + 1), weig(mfit + 1);
  CovStatus status = CovStatus::Ok;
  if (derivatives >= 1) {
    rv.lltd.fill(0);
    rv.td.fill(0.0);
    rv.td0.fill(0.0);
    if (rv.td0cc.allocated()) rv.td0cc.fill(0.0);
  }

  // compute
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (cov_option(model.kovrnd(irand)) == CovOption::Peq) continue;  // part of the residual matrices
    if (pt.state(irand) == MatrixState::Invalid) return CovStatus::Invalid;
    pt.copy(irand, 1, mfit, vv.data());
    const int k = model.kkfit(irand);
    const ParForm form = estimates.para_form(irand);
    const bool opt = form == ParForm::Cholesky;
    if (!opt) {
      if (form == ParForm::Variance) {
        for (int j = 0; j < mfit; ++j)
          for (int i = 0; i < mfit; ++i) {
            double s = 0.0;
            for (int c = 0; c < mfit; ++c) s += vv[i + c * mfit] * vv[j + c * mfit];
            zig[i + j * mfit] = s;
          }
      } else {
        zig = vv;
      }
      double det = 0.0;
      if (!model.diagonal(irand)) {
        int rank = 0;
        // inverted on the rows' units (estimates.unitsc), so that the rank
        // threshold means the same whatever the units of the traits
        const double* us = estimates.unitsc.allocated() ? estimates.unitsc.ptr(1, irand) : nullptr;
        bool scaled = false;
        for (int i = 0; us && i < k; ++i) scaled = scaled || us[i] != 1.0;
        auto rescale = [&] {
          for (int j = 0; j < k; ++j)
            for (int i = 0; i < k; ++i) zig[i + j * mfit] /= us[i] * us[j];
        };
        if (scaled) rescale();
        full2half(zig.data(), ww.data(), mfit, k);
        // a matrix the decomposition cannot take is no point of the likelihood
        if (ginverse(ww.data(), weig.data(), det, numbers.zero, rank, k, false) != EigStatus::Ok)
          return CovStatus::Invalid;
        // A factor keeps its matrix positive definite down to diagonals of
        // 1.5 times numbers.small, far below the eigenvalues the generalised
        // inverse keeps: its inverse and log determinant would then be those of
        // another model, with part of the effect unpenalised (a log L well
        // above the true one).  Such a point is no point of the likelihood.
        // So is a matrix of a canonical pair, positive definite by its
        // eigenvalues' bounds: a step that lengthened a column of the
        // transformation took a search 100 above the true log L, and the
        // point it wrote evaluated as it stands fell back.
        const bool canon = form == ParForm::CanonDec;
        const bool short_rank = (form == ParForm::Variance || canon) && rank < model.krfit(irand);
        half2full(ww.data(), zig.data(), mfit, k);
        if (scaled) {
          rescale();
          for (int i = 0; i < k; ++i) det += 2.0 * std::log(us[i]);
        }
        // a point taken as it stands: its matrix, when positive definite,
        // inverted in full from the factor the point holds (vv), or from the
        // Cholesky factor of the matrix of a canonical pair
        const bool in_full = short_rank && rule == InverseRule::AsGiven &&
                             (canon ? matrix_inverse(vv.data(), mfit, k, zig.data(), det)
                                    : factor_inverse(vv.data(), mfit, k, k, zig.data(), mfit, det));
        if (short_rank && !in_full) status = CovStatus::RankDeficient;
      } else {
        for (int i = 0; i < k; ++i) {
          det += std::log(zig[i + i * mfit]);
          zig[i + i * mfit] = 1.0 / zig[i + i * mfit];
        }
      }
      rv.detran(irand) = det;
      std::copy(zig.begin(), zig.end(), rv.sigs.ptr(1, 1, irand));
    } else {
      std::copy(vv.begin(), vv.end(), rv.sigs.ptr(1, 1, irand));
      // the random part of a B-spline covariable keeps the spline's
      // coefficients as its equations, not principal components: it takes
      // the inverse of L L' as any other effect takes its inverse, and log L
      // takes log|L L'|.  At reduced rank there is none: sigs keeps L (the
      // assembly stops on it); a full-rank factor without one is no point.
      if (semip_matrix(irand)) {
        Mat inv(mm, 0.0);
        double det = 0.0;
        if (factor_inverse(vv.data(), mfit, k, model.krfit(irand), inv.data(), mfit, det)) {
          std::copy(inv.begin(), inv.end(), rv.sigs.ptr(1, 1, irand));
          rv.detran(irand) = det;
        } else if (model.krfit(irand) >= k) {
          return CovStatus::Invalid;
        }
      }
    }

    if (derivatives >= 1) {
      const int first = form == ParForm::CanonDec ? estimates.ngdstrt : ijpar;
      td_matrix_muv(pt.canon, irand, ijpar, k, model.krfit(irand), mfit, vv.data(), zig.data(), opt);
      // flag the elements that the consumers must not skip
      for (int p = first + 1; p <= ijpar; ++p)
        for (int j = 1; j <= mfit; ++j)
          for (int i = 1; i <= mfit; ++i) rv.lltd(i, j, p) = std::fabs(rv.td(i, j, p)) > kTiny;
    }
  }
  return status;
}

}  // namespace

CovStatus g_inverse(const CovPoint& pt, int derivatives, InverseRule rule) {
  const int t = model.anal_type;
  if (t < 1 || t > 4) zlm_stop("ginverse");
  return ginv_muv(pt, derivatives, rule);
}

bool factor_inverse(const double* l, int ldl, int k, int kr, double* inv, int ldi, double& logdet) {
  // check inputs: fewer factors than rows leave Sigma singular
  if (k < 1 || kr < k) return false;

  // compute: Sigma, its Cholesky factor and the inverse from it
  Mat s(static_cast<std::size_t>(k) * k, 0.0);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) {
      double x = 0.0;
      for (int c = 0; c < kr; ++c) x += l[i + static_cast<std::size_t>(c) * ldl] * l[j + static_cast<std::size_t>(c) * ldl];
      s[i + static_cast<std::size_t>(j) * k] = x;
    }
  if (lapack::dpotrf('L', k, s.data(), k) != 0) return false;
  double det = 0.0;
  for (int i = 0; i < k; ++i) {
    const double d = s[i + static_cast<std::size_t>(i) * k];
    if (!(d > 0.0)) return false;
    det += 2.0 * std::log(d);
  }
  if (lapack::dpotri('L', k, s.data(), k) != 0) return false;

  // write: both triangles
  for (int j = 0; j < k; ++j)
    for (int i = j; i < k; ++i) {
      const double x = s[i + static_cast<std::size_t>(j) * k];
      inv[i + static_cast<std::size_t>(j) * ldi] = x;
      inv[j + static_cast<std::size_t>(i) * ldi] = x;
    }
  logdet = det;
  return true;
}

bool factor_gram(int irand, double& logdet, std::vector<double>* gram_inv) {
  // set up: L, the leading k x kr block of the effect's slice of sigs
  const int k = model.kkfit(irand), kr = model.krfit(irand);
  if (kr < 1 || kr > k) return false;
  const auto& sg = randomvars.sigs;

  // compute: L'L and its Cholesky factor
  Mat g(static_cast<std::size_t>(kr) * kr, 0.0);
  for (int j = 1; j <= kr; ++j)
    for (int i = j; i <= kr; ++i) {
      double x = 0.0;
      for (int t = 1; t <= k; ++t) x += sg(t, i, irand) * sg(t, j, irand);
      g[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * kr] = x;
    }
  if (lapack::dpotrf('L', kr, g.data(), kr) != 0) return false;
  double det = 0.0;
  for (int i = 0; i < kr; ++i) {
    const double d = g[static_cast<std::size_t>(i) * (kr + 1)];
    if (!(d > 0.0)) return false;
    det += 2.0 * std::log(d);
  }

  // write
  logdet = det;
  if (!gram_inv) return true;
  if (lapack::dpotri('L', kr, g.data(), kr) != 0) return false;
  for (int j = 0; j < kr; ++j)
    for (int i = 0; i < j; ++i)
      g[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * kr] =
          g[static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * kr];
  *gram_inv = std::move(g);
  return true;
}

double factor_gram_slope(int irand, int p, const std::vector<double>& gram_inv) {
  // tr((L'L)^-1 L' dL) = sum over a, b of (L'L)^-1(a, b) (L' dL)(b, a)
  const int k = model.kkfit(irand), kr = model.krfit(irand);
  const auto& sg = randomvars.sigs;
  const auto& d0 = randomvars.td0;
  double tr = 0.0;
  for (int a = 1; a <= kr; ++a)
    for (int b = 1; b <= kr; ++b) {
      const double w = gram_inv[static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(b - 1) * kr];
      if (w == 0.0) continue;
      double x = 0.0;  // (L' dL)(b, a)
      for (int t = 1; t <= k; ++t) x += sg(t, b, irand) * d0(t, a, p);
      tr += w * x;
    }
  return 2.0 * tr;
}

void acc_matmul(const double* a, const double* b, double* c, int n1, int n2, int n3, int na, int nb, int nc) {
  // check inputs
  if (na < n1 || na < n3) {
    io::screen(fmt::free("acc_matmul", n1, n2, n3, na, nb, nc));
    zlm_stop("accmul na");
  }
  if (nb < n2 || nb < n3) zlm_stop("accmul nb");

  // compute: derivative matrices hold a few unit entries
  std::fill(c, c + static_cast<std::size_t>(nc) * nc, 0.0);
  for (int j = 0; j < n2; ++j)
    for (int i = 0; i < n1; ++i) {
      double x = 0.0;
      for (int m = 0; m < n3; ++m) {
        const double u = a[i + static_cast<std::size_t>(m) * na];
        const double v = b[m + static_cast<std::size_t>(j) * nb];
        if (u == 0.0 || v == 0.0) continue;
        if (u == 1.0)
          x += v;
        else if (v == 1.0)
          x += u;
        else
          x += u * v;
      }
      if (std::fabs(x) > kTiny) c[i + static_cast<std::size_t>(j) * nc] = x;
    }
}

}  // namespace zl
