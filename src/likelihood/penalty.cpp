#include "likelihood/penalty.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace {

using Mat = std::vector<double>;

inline std::size_t at(int i, int j, int m) {
  return static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(m);
}

// c = a b, all m x m.
void mult(const double* a, const double* b, double* c, int m) {
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) {
      double x = 0.0;
      for (int k = 1; k <= m; ++k) x += a[at(i, k, m)] * b[at(k, j, m)];
      c[at(i, j, m)] = x;
    }
}

// out += a b c, all m x m.
void add_mult3(const double* a, const double* b, const double* c, double* out, int m) {
  Mat ab(static_cast<std::size_t>(m) * m), abc(static_cast<std::size_t>(m) * m);
  mult(a, b, ab.data(), m);
  mult(ab.data(), c, abc.data(), m);
  for (std::size_t k = 0; k < abc.size(); ++k) out[k] += abc[k];
}

Mat full2half_of(const double* a, int m) {
  Mat h(static_cast<std::size_t>(m) * (m + 1) / 2);
  full2half(a, h.data(), m, m);
  return h;
}

void zero_block(double* p, int m) {
  if (p) std::fill(p, p + static_cast<std::ptrdiff_t>(m) * m, 0.0);
}

// ln|A| and, when inv is given, A^-1 (full) of the m x m matrix a, the
// target or a penalised matrix, by the generalised inverse with the
// tolerance eigzer.  The tolerance applies to A scaled to a unit diagonal:
// the variances of a trait in small units lie below any absolute one, and
// the penalty, which is the same for the matrices rescaled together, would
// lose them.  With S A S (S = diag(a_ii^-1/2)), ln|A| = ln|S A S| + sum of
// ln a_ii, and A^-1 = S (S A S)^-1 S.  NaN (inv untouched) where the
// decomposition cannot take the matrix.
double logdet_inverse(const double* a, int m, double eigzer, double* inv) {
  // set up: the matrix scaled to a unit diagonal
  Mat h = full2half_of(a, m), eig(static_cast<std::size_t>(m));
  const std::vector<double> sc = unit_diagonal_scales(h.data(), m);
  scale_half(h.data(), m, sc);

  // compute
  double det = 0.0;
  int nrank = 0;
  if (ginverse(h.data(), eig.data(), det, eigzer, nrank, m, false) != EigStatus::Ok) return std::nan("");
  for (const double x : sc) det -= 2.0 * std::log(x);

  // write
  if (inv) {
    scale_half(h.data(), m, sc);
    half2full(h.data(), inv, m, m);
  }
  return det;
}

PenResult status(PenStatus st) {
  PenResult r;
  r.status = st;
  return r;
}

}  // namespace

// ---- settings and factors ---------------------------------------------------

PenSettings pen_settings() {
  const auto& p = penalties;
  PenSettings s;
  s.ptune = p.ptune;
  s.penchoice = p.penchoice;
  s.kind = p.penchoice == "CANEIG"   ? PenKind::Caneig
           : p.penchoice == "COVARM" ? PenKind::Covarm
           : p.penchoice == "CORREL" ? PenKind::Correl
                                     : PenKind::None;
  s.pen_form = p.pen_form == "ORIGINAL"   ? PenForm::Original
               : p.pen_form == "LOGARITH" ? PenForm::Logarith
               : p.pen_form == "BETAORDS" ? PenForm::Betaords
                                          : PenForm::Other;
  s.can_form = p.can_form == "ORIGINAL"   ? CanForm::Original
               : p.can_form == "LOGARITH" ? CanForm::Logarith
               : p.can_form == "LOGISTIC" ? CanForm::Logistic
                                          : CanForm::Other;
  s.bothlogs = p.bothlogs;
  s.kulleib = p.kulleib;
  s.splitpen = p.splitpen;
  s.lambda_low = p.lambda_low;
  s.lambda_upp = p.lambda_upp;
  s.small = numbers.small;
  s.zero = numbers.zero;
  s.eigzer = numbers.eigzer;
  return s;
}

PenFactors pen_factors(const PenSettings& s, int m) {
  const double psi = s.ptune;
  PenFactors f;
  f.penscale = 1.0 / m;
  if (s.kind == PenKind::Correl && !s.kulleib) f.penscale /= 10.0;
  f.ffwish = s.kulleib ? 1.0 : (psi + m + 1.0) / psi;
  f.spread_weight = f.penscale * psi;
  f.logdet_weight = f.penscale * psi * f.ffwish;
  f.trace_weight = f.penscale * psi;
  return f;
}

// ---- messages ----------------------------------------------------------------

void penalty_stop(const PenResult& r, const PenSettings& s) {
  switch (r.status) {
    case PenStatus::Negative:
      errl_set(1, fmt::free("Penalty on likelihood is negative " + s.penchoice, " KLDIV=", s.kulleib));
      errl_set(2, fmt::free(" -> this can occur for low tuning factors ", r.a));
      errl_set(3, fmt::free("    try larger factor or KLDIV option "));
      write_errlines(1, 3, true);
      break;
    case PenStatus::DfBelowOrder:
      io::screen(fmt::free("get_logiwd: DF < nq", r.a, r.b));
      stopzelmor();
    case PenStatus::ZeroVariance:
      errl_set(1, fmt::free("\"COV2COR\": Error calculating correlation matrix"));
      errl_set(2, fmt::free("Variance zero or negative?", r.i, r.j, r.a, r.b));
      write_errlines(1, 2, true);
      break;
    case PenStatus::NotYet:
      if (r.flag) io::screen(fmt::free("both penalties; logistic param"));
      zlm_notyet();
    case PenStatus::LogDiagonals:
      io::screen(fmt::free("penal 2nd der.logdiagonals"));
      zlm_notyet();
    case PenStatus::BadForm:
      io::screen(fmt::free("pen4der2 ", r.i, r.text));
      stopzelmor();
    case PenStatus::OrderMismatch: {
      std::string name = model.krandom.allocated() ? std::string(fmt::trim(model.krandom(r.i))) : std::to_string(r.i);
      errl_set(1, fmt::free("Penalized estimation: matrix \"" + name + "\" has order", r.j));
      errl_set(2, fmt::free("  penalized matrices and shrinkage target must have order", static_cast<int>(r.a)));
      errl_set(3, fmt::free("  (the order of the first random effect)"));
      write_errlines(1, 3, true);
      break;
    }
    case PenStatus::NegativeEigen:
      errl_set(1, fmt::free("Error: Negative eigenvalue(s) in shrinkage target matrix"));
      errl_set(2, fmt::free("last eigenvalue =", r.a));
      errl_set(3, fmt::free(" ... check that you have specified the UPPER triangle  of the matrix"));
      write_errlines(1, 3, true);
      break;
    case PenStatus::Singular:
      errl_set(1, fmt::free("Error: shrinkage target matrix is singular"));
      errl_set(2, fmt::free("smallest eigenvalue of its correlation matrix =", r.a));
      errl_set(3, fmt::free(" ... the target must be positive definite: its log determinant and inverse"));
      errl_set(4, fmt::free("     enter the penalty (is a row the sum of others, or a correlation 1?)"));
      write_errlines(1, 4, true);
      break;
    case PenStatus::NotCorrelation:
      errl_set(1, fmt::free("Penalized estimation: CORREL specified but"));
      errl_set(2, fmt::free("shrinkage target is not a correlation matrix"));
      errl_set(3, fmt::free("Diagonal element", r.i, r.a));
      write_errlines(1, 3, true);
      break;
    case PenStatus::NoDecomposition:
      io::screen(fmt::free("eigenvalue decomposition failed "));
      zlm_stop("numerical problems");
    case PenStatus::Ok:
      break;
  }
  stopzelmor();
}

// ---- small numeric routines --------------------------------------------------

double ddlgama(double x) {
  // check inputs: the values kept at the ends of the range
  if (x <= 0.0 || x > 2.55e305) return 1.79e308;
  if (x <= 2.22e-16) return -std::log(x);
  if (x == 1.0 || x == 2.0) return 0.0;
  // compute
  return std::lgamma(x);
}

PenResult get_logiwd(int nq, double df, double detsig, double detomg, double trace) {
  // check inputs: fewer degrees of freedom than rows has no density
  const double p = nq;
  if (df < p) {
    PenResult r = status(PenStatus::DfBelowOrder);
    r.a = df;
    r.b = p;
    return r;
  }
  // compute
  double x = 0.5 * (df * detomg - (df + p + 1.0) * detsig - trace - p * df * std::numbers::ln2 -
                    p * (p - 1.0) / 2.0 * std::log(std::numbers::pi));
  for (int i = 1; i <= nq; ++i) x -= ddlgama((df + 1.0 - i) / 2.0);
  PenResult r;
  r.value = x;
  return r;
}

PenResult cov2cor(double* cc, int mfit, int kfit) {
  auto c = [&](int i, int j) -> double& { return cc[at(i, j, kfit)]; };
  // compute: the diagonal stays as it was until every pair is done.  Only
  // a variance that is not positive has no correlations: a tolerance on
  // the product of two variances would refuse traits in small units.
  for (int i = 1; i <= mfit; ++i)
    for (int j = i + 1; j <= mfit; ++j) {
      const double x = c(i, i) * c(j, j);
      if (!(x > 0.0)) {
        PenResult r = status(PenStatus::ZeroVariance);
        r.i = i;
        r.j = j;
        r.a = c(i, i);
        r.b = c(j, j);
        return r;
      }
      c(j, i) /= std::sqrt(x);
      c(i, j) = c(j, i);
    }
  for (int i = 1; i <= mfit; ++i) c(i, i) = 1.0;
  return {};
}

void varpar2var(ParForm pform, int mfit, const double* vv, double* ghat) {
  if (pform == ParForm::Variance || pform == ParForm::Cholesky) {
    Mat g(static_cast<std::size_t>(mfit) * mfit, 0.0);
    for (int j = 1; j <= mfit; ++j)
      for (int i = 1; i <= mfit; ++i) {
        double x = 0.0;
        for (int k = 1; k <= mfit; ++k) x += vv[at(i, k, mfit)] * vv[at(j, k, mfit)];
        g[at(i, j, mfit)] = x;
      }
    std::copy(g.begin(), g.end(), ghat);
  } else if (pform == ParForm::Original) {
    std::copy(vv, vv + static_cast<std::ptrdiff_t>(mfit) * mfit, ghat);
  }
}

bool canonical_eigenvalues(const double* g, const double* e, int m, double zero, double eigzer,
                           double* lambda) {
  // set up: P0 = G + E
  const auto mm = static_cast<std::size_t>(m) * m;
  Mat p0(mm), v(mm), eig(static_cast<std::size_t>(m));
  for (std::size_t k = 0; k < mm; ++k) p0[k] = g[k] + e[k];
  Mat h = full2half_of(p0.data(), m);
  double es = 0.0;
  int ineg = 0;
  // compute: L = V diag(e)^-1/2 whitens P0; the eigenvalues of L' G L
  // are those of G relative to P0
  if (eigem(h.data(), eig.data(), zero, eigzer, es, m, v.data(), m, ineg) != EigStatus::Ok) return false;
  Mat l(mm), lgl(mm), gl(mm);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) l[at(i, j, m)] = v[at(i, j, m)] / std::sqrt(eig[static_cast<std::size_t>(j - 1)]);
  mult(g, l.data(), gl.data(), m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) {
      double x = 0.0;
      for (int k = 1; k <= m; ++k) x += l[at(k, i, m)] * gl[at(k, j, m)];
      lgl[at(i, j, m)] = x;
    }
  h = full2half_of(lgl.data(), m);
  return eigem(h.data(), lambda, zero, eigzer, es, m, v.data(), m, ineg) == EigStatus::Ok;
}

// ---- the value --------------------------------------------------------------

double caneig_penalty(const PenSettings& s, int m, const double* lambda) {
  // set up: eigenvalues kept away from 0 and 1 before any logarithm
  const double lo = s.small, hi = 1.0 - s.small;
  auto bound = [&](double x) { return x < lo ? lo : (x > hi ? hi : x); };
  std::vector<double> lam(static_cast<std::size_t>(m));
  for (int i = 0; i < m; ++i) lam[static_cast<std::size_t>(i)] = bound(lambda[i]);
  const PenFactors f = pen_factors(s, m);

  // compute
  if (s.pen_form == PenForm::Betaords) {
    double p = 0.0;
    for (int i = 1; i <= m; ++i) {
      const double u = bound((lam[static_cast<std::size_t>(i - 1)] - s.lambda_low) / (s.lambda_upp - s.lambda_low));
      p -= (i - 1) * std::log(u) + (m - i) * std::log(1.0 - u);
    }
    return p;
  }
  if (s.pen_form != PenForm::Original && s.pen_form != PenForm::Logarith) return 0.0;
  auto spread = [&](auto fx) {
    double mean = 0.0, sum = 0.0;
    for (double x : lam) mean += fx(x);
    mean /= m;
    for (double x : lam) sum += (fx(x) - mean) * (fx(x) - mean);
    return sum;
  };
  double sp = s.pen_form == PenForm::Original ? spread([](double x) { return x; })
                                              : spread([](double x) { return std::log(x); });
  if (s.bothlogs) sp += spread([](double x) { return std::log(1.0 - x); });
  return f.spread_weight * sp;
}

PenResult matrix_penalty(const PenSettings& s, int m, const double* sigma, const double* omega,
                         double ldomega, const PenBlocks& out) {
  // set up: the penalised matrix, Sigma or its correlations
  const auto mm = static_cast<std::size_t>(m) * m;
  Mat pen(sigma, sigma + mm), inv(mm), prod(mm);
  if (out.sig) std::copy(sigma, sigma + mm, out.sig);
  if (s.kind == PenKind::Correl) {
    if (out.ss)
      for (int i = 1; i <= m; ++i) out.ss[at(i, i, m)] = 1.0 / std::sqrt(sigma[at(i, i, m)]);
    PenResult r = cov2cor(pen.data(), m, m);
    if (!r.ok()) return r;
    if (out.corr) std::copy(pen.begin(), pen.end(), out.corr);
  }

  // compute: penscale psi [ffwish ln|S| + tr(S^-1 Omega)] less its value
  // at its minimum S = Omega/ffwish, ffwish (ln|Omega| - m ln ffwish) +
  // m ffwish
  const PenFactors f = pen_factors(s, m);
  const double ldsig = logdet_inverse(pen.data(), m, s.eigzer, inv.data());
  if (std::isnan(ldsig)) return status(PenStatus::NoDecomposition);
  mult(inv.data(), omega, prod.data(), m);
  const double tr = trace(prod.data(), m, m);
  const double lnff = m * std::log(f.ffwish);
  PenResult r;
  r.value = f.logdet_weight * (ldsig - ldomega + lnff) + f.trace_weight * (tr - m * f.ffwish);
  // at the minimum the terms cancel to rounding: no penalty below zero
  // from it
  const double size = f.logdet_weight * (std::abs(ldsig) + std::abs(ldomega) + std::abs(lnff)) +
                      f.trace_weight * (std::abs(tr) + m * f.ffwish);
  if (r.value < 0.0 && r.value > -1e-10 * size) r.value = 0.0;

  // write
  if (out.siginv) std::copy(inv.begin(), inv.end(), out.siginv);
  if (out.prod) std::copy(prod.begin(), prod.end(), out.prod);
  return r;
}

PenResult penalty_value(const PenSettings& s, int m, const PenPoint& pt, PenWork& w) {
  // check inputs: an unpenalised evaluation leaves everything as it was
  if (s.ptune == 0.0) return {};
  const PenFactors f = pen_factors(s, m);
  w.penscale = f.penscale;
  PenResult res;

  // compute
  if (s.kind == PenKind::Caneig) {
    if (w.caneig) std::copy(pt.lambda, pt.lambda + m, w.caneig);
    res.value = caneig_penalty(s, m, pt.lambda);
  } else if (s.kind == PenKind::Covarm || s.kind == PenKind::Correl) {
    w.ffwish = f.ffwish;
    for (auto& b : w.blocks) {
      zero_block(b.sig, m);
      if (s.splitpen) continue;
      zero_block(b.siginv, m);
      zero_block(b.prod, m);
      zero_block(b.ss, m);
    }
    if (!s.splitpen) {
      const double ldomega = logdet_inverse(pt.omega, m, s.eigzer, nullptr);
      if (std::isnan(ldomega)) return status(PenStatus::NoDecomposition);
      for (std::size_t k = 0; k < pt.sigma.size(); ++k) {
        if (!pt.sigma[k]) continue;
        PenBlocks out = k < w.blocks.size() ? w.blocks[k] : PenBlocks{};
        PenResult r = matrix_penalty(s, m, pt.sigma[k], pt.omega, ldomega, out);
        if (!r.ok()) return r;
        res.value += r.value;
      }
    }
  }

  // check the result: a negative penalty would reward the shrinkage
  if (res.value < 0.0) {
    res.status = PenStatus::Negative;
    res.a = w.ffwish;
  }
  return res;
}

PenResult check_pen_orders(int krand, const int* kkfit, const int* iirndpen, bool randreg) {
  const int m = kkfit[1];
  for (int k = randreg ? 1 : 0; k <= krand; ++k)
    if (iirndpen[k] != 0 && kkfit[k] != m) {
      PenResult r = status(PenStatus::OrderMismatch);
      r.i = k;
      r.j = kkfit[k];
      r.a = m;
      return r;
    }
  return {};
}

// ---- first derivatives --------------------------------------------------------

PenResult caneig_der1(const PenSettings& s, int m, double penscale, const double* lambda, double* d) {
  // check inputs: the combinations that have no terms
  const bool logistic = s.can_form == CanForm::Logistic;
  if (s.pen_form == PenForm::Betaords && (s.can_form == CanForm::Logarith || logistic))
    return status(PenStatus::NotYet);
  if (s.pen_form == PenForm::Logarith && s.bothlogs && logistic) {
    PenResult r = status(PenStatus::NotYet);
    r.flag = true;
    return r;
  }

  // set up: means of the penalised transforms
  const double c = 2.0 * s.ptune * penscale;
  double xbar = 0.0, tbar = 0.0, sbar = 0.0;
  for (int i = 0; i < m; ++i) {
    xbar += lambda[i];
    tbar += std::log(lambda[i]);
    if (s.bothlogs) sbar += std::log(1.0 - lambda[i]);
  }
  xbar /= m;
  tbar /= m;
  sbar /= m;

  // compute: the term on the penalised scale, then the chain factor of the
  // parameter scale
  for (int i = 1; i <= m; ++i) {
    const double l = lambda[i - 1];
    double t = 0.0;
    switch (s.pen_form) {
      case PenForm::Original:
        t = c * (l - xbar);
        t *= s.can_form == CanForm::Logarith ? l : (logistic ? l * (1.0 - l) : 1.0);
        break;
      case PenForm::Logarith:
        t = c * (std::log(l) - tbar);
        if (s.can_form == CanForm::Original) t /= l;
        else if (logistic) t *= 1.0 - l;
        if (s.bothlogs) {
          const double e = c * (std::log(1.0 - l) - sbar);
          if (s.can_form == CanForm::Original) t -= e / (1.0 - l);
          else if (s.can_form == CanForm::Logarith) t -= l * e / (1.0 - l);
        }
        break;
      case PenForm::Betaords: {
        const double a = std::max(l - s.lambda_low, s.small);
        const double b = std::max(s.lambda_upp - l, s.small);
        t = -((i - 1) / a - (m - i) / b);
        break;
      }
      case PenForm::Other:
        break;
    }
    d[i - 1] = t;
  }
  return {};
}

double matrix_der1(const PenFactors& f, int m, int kfit, const double* td00, const double* prod) {
  Mat h(static_cast<std::size_t>(m) * m);
  mult(td00, prod, h.data(), m);
  return f.logdet_weight * trace(td00, m, kfit) - f.trace_weight * trace(h.data(), m, kfit);
}

// ---- second derivatives ---------------------------------------------------------

PenResult caneig_der2(const PenSettings& s, int m, const double* lambda, double* h) {
  // check inputs
  const bool logistic = s.can_form == CanForm::Logistic;
  if (s.pen_form == PenForm::Logarith && s.bothlogs && logistic) {
    PenResult r = status(PenStatus::NotYet);
    r.flag = true;
    return r;
  }
  const bool spread = s.pen_form == PenForm::Original || s.pen_form == PenForm::Logarith;
  if ((spread && s.can_form == CanForm::Other) ||
      (s.pen_form == PenForm::Betaords && s.can_form != CanForm::Original && s.can_form != CanForm::Logarith))
    return status(PenStatus::NotYet);
  std::fill(h, h + static_cast<std::ptrdiff_t>(m) * (m + 1) / 2, 0.0);
  auto hh = [&](int i, int j) -> double& { return h[ihmssf(i, j, m) - 1]; };

  // compute: order statistics, diagonal only and free of the tuning factor
  if (s.pen_form == PenForm::Betaords) {
    for (int i = 1; i <= m; ++i) {
      const double l = lambda[i - 1];
      if (s.can_form == CanForm::Original) {
        const double dlo = std::max(l - s.lambda_low, s.small);
        const double dhi = std::max(s.lambda_upp - l, s.small);
        hh(i, i) = (i - 1) / (dlo * dlo) + (m - i) / (dhi * dhi);
      } else {
        hh(i, i) = (m - i) * l / ((1.0 - l) * (1.0 - l));
      }
    }
    return {};
  }
  if (!spread) return {};

  // compute: second derivatives of penscale psi sum (f - fbar)^2, F and F'
  // the first two derivatives of the penalised transform by the parameter
  const double c = 2.0 * pen_factors(s, m).spread_weight;
  const std::size_t n = static_cast<std::size_t>(m);
  std::vector<double> fv(n), F(n), F2(n), gv(n), G(n), G2(n);
  double fbar = 0.0, gbar = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double l = lambda[i];
    if (s.pen_form == PenForm::Original) {
      fv[i] = l;
      switch (s.can_form) {
        case CanForm::Original: F[i] = 1.0; F2[i] = 0.0; break;
        case CanForm::Logarith: F[i] = l; F2[i] = l; break;
        default: F[i] = l * (1.0 - l); F2[i] = l * (1.0 - l) * (1.0 - 2.0 * l); break;
      }
    } else {
      fv[i] = std::log(l);
      switch (s.can_form) {
        case CanForm::Original: F[i] = 1.0 / l; F2[i] = -1.0 / (l * l); break;
        case CanForm::Logarith: F[i] = 1.0; F2[i] = 0.0; break;
        default: F[i] = 1.0 - l; F2[i] = -l * (1.0 - l); break;
      }
    }
    if (s.bothlogs) {
      gv[i] = std::log(1.0 - l);
      const bool orig = s.can_form == CanForm::Original;
      G[i] = orig ? -1.0 / (1.0 - l) : -l / (1.0 - l);
      G2[i] = orig ? -1.0 / ((1.0 - l) * (1.0 - l)) : -l / ((1.0 - l) * (1.0 - l));
    }
    fbar += fv[i] / m;
    gbar += gv[i] / m;
  }
  for (int i = 1; i <= m; ++i) {
    const std::size_t a = static_cast<std::size_t>(i - 1);
    hh(i, i) = c * ((1.0 - 1.0 / m) * F[a] * F[a] + (fv[a] - fbar) * F2[a]);
    if (s.bothlogs) hh(i, i) += c * ((1.0 - 1.0 / m) * G[a] * G[a] + (gv[a] - gbar) * G2[a]);
    for (int j = i + 1; j <= m; ++j) {
      const std::size_t b = static_cast<std::size_t>(j - 1);
      hh(i, j) = -c / m * F[a] * F[b];
      if (s.bothlogs) hh(i, j) -= c / m * G[a] * G[b];
    }
  }
  return {};
}

PenResult get_d2sigma(ParForm pform, bool logdiag, int m, const double* ua, const double* ub,
                      double* hh2) {
  const auto mm = static_cast<std::ptrdiff_t>(m) * m;
  if (pform == ParForm::Variance || pform == ParForm::Original) {
    // Sigma is linear in its components
    std::fill(hh2, hh2 + mm, 0.0);
    return {};
  }
  if (pform != ParForm::Cholesky) {
    PenResult r = status(PenStatus::BadForm);
    r.text = par_form_name(pform);
    return r;
  }
  if (logdiag) return status(PenStatus::LogDiagonals);
  // d2 (L L') = Ua Ub' + Ub Ua'
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) {
      double x = 0.0;
      for (int k = 1; k <= m; ++k) x += ua[at(i, k, m)] * ub[at(j, k, m)] + ub[at(i, k, m)] * ua[at(j, k, m)];
      hh2[at(i, j, m)] = x;
    }
  return {};
}

PenResult get_d1sigma(ParForm pform, int m, const double* factor, const double* ua, double* dsig) {
  const auto mm = static_cast<std::ptrdiff_t>(m) * m;
  if (pform == ParForm::Variance || pform == ParForm::Original) {
    std::copy(ua, ua + mm, dsig);
    return {};
  }
  if (pform != ParForm::Cholesky) {
    PenResult r = status(PenStatus::BadForm);
    r.text = par_form_name(pform);
    return r;
  }
  // d(L L') = Ua L' + L Ua'
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) {
      double x = 0.0;
      for (int k = 1; k <= m; ++k) x += ua[at(i, k, m)] * factor[at(j, k, m)] + factor[at(i, k, m)] * ua[at(j, k, m)];
      dsig[at(i, j, m)] = x;
    }
  return {};
}

void correl_td00(int m, const double* sig, const double* ss, const double* rinv, const double* siga, double* td00,
                 double* da) {
  // set up: dD/dtheta from the derivatives of the variances, so that a
  // covariance parameter of the "Variance" form has none
  const auto mm = static_cast<std::size_t>(m) * m;
  std::fill(da, da + mm, 0.0);
  for (int q = 1; q <= m; ++q) {
    const double v = sig[at(q, q, m)];
    da[at(q, q, m)] = -0.5 * siga[at(q, q, m)] / (v * std::sqrt(v));
  }
  // compute: dR = H' + H + D Sigma_a D with H = D Sigma Da
  Mat dr(mm, 0.0), h(mm, 0.0);
  add_mult3(ss, sig, da, h.data(), m);
  add_mult3(ss, siga, ss, dr.data(), m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) dr[at(i, j, m)] += h[at(i, j, m)] + h[at(j, i, m)];
  mult(rinv, dr.data(), td00, m);
}

void get_d2corr(int m, const double* sig, const double* ss, const double* siga, const double* sigb,
                const double* da, const double* db, const double* s2, double* hh) {
  // set up: d2 D, the second derivative of Sigma(q,q)^-1/2
  const auto mm = static_cast<std::size_t>(m) * m;
  Mat dab(mm, 0.0);
  for (int q = 1; q <= m; ++q) {
    const double v = sig[at(q, q, m)], d = ss[at(q, q, m)];
    dab[at(q, q, m)] = 0.75 * d / (v * v) * siga[at(q, q, m)] * sigb[at(q, q, m)] - 0.5 * d / v * s2[at(q, q, m)];
  }
  // compute: the product rule on D Sigma D, term by term
  std::fill(hh, hh + mm, 0.0);
  add_mult3(ss, s2, ss, hh, m);
  add_mult3(da, sigb, ss, hh, m);
  add_mult3(ss, sigb, da, hh, m);
  add_mult3(db, siga, ss, hh, m);
  add_mult3(ss, siga, db, hh, m);
  add_mult3(da, sig, db, hh, m);
  add_mult3(db, sig, da, hh, m);
  add_mult3(dab.data(), sig, ss, hh, m);
  add_mult3(ss, sig, dab.data(), hh, m);
}

double matrix_der2(const PenFactors& f, int m, const double* minv, const double* prod, const double* ta,
                   const double* tb, const double* s2) {
  // compute: xx = d2 ln|S|, yy = d2 tr(S^-1 Omega)
  const auto mm = static_cast<std::size_t>(m) * m;
  Mat ms(mm), tba(mm), tab(mm), w(mm);
  mult(minv, s2, ms.data(), m);
  mult(tb, ta, tba.data(), m);
  mult(ta, tb, tab.data(), m);
  const double xx = trace(ms.data(), m, m) - trace(tba.data(), m, m);
  for (std::size_t k = 0; k < mm; ++k) w[k] = tab[k] + tba[k] - ms[k];
  const double yy = two_trace(w.data(), prod, m, m);
  return f.trace_weight * yy + f.logdet_weight * xx;
}

// ---- the shrinkage target -----------------------------------------------------

TargetCheck pentarget_check(const double* ww, int m, bool correl, double zero, double eigzer) {
  // set up: the target scaled to a unit diagonal, whose eigenvalues are
  // those of its correlations: the target of traits in small units has
  // eigenvalues below any absolute tolerance, and is not near singular for
  // that.  A regular scaling keeps the signs of the eigenvalues.
  const auto n = static_cast<std::size_t>(m);
  std::vector<double> scaled(ww, ww + n * (n + 1) / 2), eig(n), v(n * n);
  scale_half(scaled.data(), m, unit_diagonal_scales(ww, m));
  double es = 0.0;
  int ineg = 0;
  TargetCheck res;

  // compute: from the largest eigenvalue down, so that small ones are
  // listed before a negative one stops; the message of a negative one
  // gives the smallest eigenvalue of the target as given
  if (const EigStatus est = eigem(scaled.data(), eig.data(), zero, eigzer, es, m, v.data(), m, ineg); est != EigStatus::Ok)
    eigem_stop(est, m);
  for (int i = 1; i <= m; ++i) {
    const double e = eig[static_cast<std::size_t>(i - 1)];
    if (e >= eigzer && e < 10.0 * eigzer) res.small.emplace_back(i, e);
  }
  const double emin = eig[n - 1];
  if (emin < -eigzer) {
    std::vector<double> own(n);
    if (const EigStatus est = eigem(ww, own.data(), zero, eigzer, es, m, v.data(), m, ineg); est != EigStatus::Ok)
      eigem_stop(est, m);
    res.result.status = PenStatus::NegativeEigen;
    res.result.a = own[n - 1];
    return res;
  }
  // an eigenvalue the inverse takes for 0: the penalty would have no
  // log determinant of the target, and no minimum
  if (emin < eigzer) {
    res.result.status = PenStatus::Singular;
    res.result.a = emin;
    return res;
  }
  if (correl)
    for (int i = 1; i <= m; ++i) {
      const double x = ww[ihmii(i, m) - 1];
      if (std::abs(x - 1.0) > eigzer) {
        res.result.status = PenStatus::NotCorrelation;
        res.result.i = i;
        res.result.a = x;
        return res;
      }
    }
  return res;
}

void check_pentarget(const double* ww) {
  const PenSettings s = pen_settings();
  TargetCheck c = pentarget_check(ww, numbers.mfit, s.kind == PenKind::Correl, s.zero, s.eigzer);
  for (const auto& [i, e] : c.small) {
    io::screen(fmt::free("         eigenvalue no.", i, "  Value =", e));
    zlm_caution();
  }
  if (!c.result.ok()) penalty_stop(c.result, s);
}

}  // namespace zl
