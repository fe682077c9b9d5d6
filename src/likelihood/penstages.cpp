#include "likelihood/penstages.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/transforms.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/penalty.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/likelihoods.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {

namespace {

using Mat = std::vector<double>;

// The penalty work arrays are allocated for the largest matrix of the
// model, the penalty itself is of the order m of the first random effect:
// blocks are copied through element by element so that the two leading
// dimensions never mix.
Mat get_block(const Arr3<double>& a, int m, int k) {
  Mat b(static_cast<std::size_t>(m) * m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) b[(i - 1) + static_cast<std::size_t>(j - 1) * m] = a(i, j, k);
  return b;
}

void put_block(Arr3<double>& a, const Mat& b, int m, int k) {
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) a(i, j, k) = b[(i - 1) + static_cast<std::size_t>(j - 1) * m];
}

Mat leading_block(const Arr2<double>& a, int m) {
  Mat b(static_cast<std::size_t>(m) * m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) b[(i - 1) + static_cast<std::size_t>(j - 1) * m] = a(i, j);
  return b;
}

void ensure_block(Arr3<double>& a, const char* name, int m, int krand) {
  if (!a.allocated()) a.alloc(name, {1, m, 1, m, 0, krand}, 0.0);
}

// Parameters of the residual matrices in front of the random effects of a
// random regression model: every step holds one matrix.
int residual_parameters() {
  int n = 0;
  const bool diag = model.diagonal(0) != 0;
  for (int i = 1; i <= model.krfit(0); ++i) n += diag ? 1 : model.kkfit(0) - i + 1;
  return model.rr_resteps * n;
}

// The factors of the derivative terms: the scale factors are those the
// evaluation of the point left in the record.
PenFactors derivative_factors(const PenSettings& s, int m) {
  PenFactors f = pen_factors(s, m);
  f.penscale = penalties.penscale;
  f.ffwish = penalties.ffwish;
  f.logdet_weight = f.penscale * s.ptune * f.ffwish;
  f.trace_weight = f.penscale * s.ptune;
  return f;
}

// The CANEIG eigenvalues of the point: its canonical decomposition, or
// those of its G and E.  False where the decomposition cannot take them.
bool point_eigenvalues(const CovPoint& point, int m, double* lambda) {
  const int lf = std::max(numbers.mfit, m);
  if (estimates.para_form(1) == ParForm::CanonDec) {
    for (int i = 1; i <= m; ++i) lambda[i - 1] = point.canon.caneig[static_cast<std::size_t>(i - 1)];
    return true;
  }
  Mat vv(static_cast<std::size_t>(lf) * lf), g(static_cast<std::size_t>(m) * m), e(g.size());
  auto take = [&](Mat& out) {
    for (int j = 1; j <= m; ++j)
      for (int i = 1; i <= m; ++i)
        out[(i - 1) + static_cast<std::size_t>(j - 1) * m] = vv[(i - 1) + static_cast<std::size_t>(j - 1) * lf];
  };
  auto factor_to_cov = [&](int k, Mat& out) {
    Mat f(static_cast<std::size_t>(m) * m);
    take(f);
    varpar2var(estimates.para_form(k), m, f.data(), out.data());
  };
  if (!options.randreg) {
    point.copy(0, 1, lf, vv.data());
    chol2resvar(lf, vv.data());
    take(e);
    point.copy(1, 1, lf, vv.data());
    factor_to_cov(1, g);
  } else {
    point.copy(1, 1, lf, vv.data());
    factor_to_cov(1, g);
    point.copy(2, 1, lf, vv.data());
    factor_to_cov(2, e);
  }
  return canonical_eigenvalues(g.data(), e.data(), m, numbers.zero, numbers.eigzer, lambda);
}

// The lines of a trial point whose penalty is refused: the message of
// the stop at the start, as a caution, for the first such point (every
// one with options.details).
void penalty_refused(const PenResult& r, const PenSettings& s) {
  const int n = ++likelihoods.npenrefused;
  if (n > 1 && !options.details) return;
  if (r.status == PenStatus::Negative)
    io::screen(fmt::free("Penalty on likelihood is negative " + s.penchoice, " KLDIV=", s.kulleib, "at a trial point"));
  else if (r.status == PenStatus::NoDecomposition)
    io::screen("Penalty on likelihood: eigenvalue decomposition failed at a trial point");
  else
    io::screen(fmt::free("\"COV2COR\": Variance zero or negative? at a trial point", r.i, r.j, r.a, r.b));
  io::screen("      ... such points count as invalid (log L -1E+36)" +
             std::string(n == 1 && !options.details ? "; later ones are not shown" : ""));
}

}  // namespace

bool add_penalty(const CovPoint& point, int mfit, double& fvalue) {
  // check inputs: an unpenalised evaluation changes nothing
  auto& p = penalties;
  const PenSettings s = pen_settings();
  p.penvalue = 0.0;
  if (s.ptune == 0.0) return true;
  const int m = mfit, krand = numbers.krand;
  const auto mm = static_cast<std::size_t>(m) * m;

  // set up: the point as the kernels take it
  PenPoint pt;
  PenWork w;
  Mat lambda(static_cast<std::size_t>(m)), caneig(static_cast<std::size_t>(m));
  std::vector<Mat> sig(static_cast<std::size_t>(krand) + 1), fac(sig.size());
  std::vector<Mat> corr(sig.size(), Mat(mm)), ss(sig.size(), Mat(mm)), inv(sig.size(), Mat(mm)),
      prod(sig.size(), Mat(mm));
  Mat omega;
  const bool matrices = s.kind == PenKind::Covarm || s.kind == PenKind::Correl;
  bool decomposed = true;
  if (s.kind == PenKind::Caneig) {
    decomposed = point_eigenvalues(point, m, lambda.data());
    pt.lambda = lambda.data();
    w.caneig = caneig.data();
  } else if (matrices) {
    const int lf = std::max(numbers.mfit, m);
    Mat vv(static_cast<std::size_t>(lf) * lf);
    pt.sigma.assign(sig.size(), nullptr);
    for (int k = options.randreg ? 1 : 0; k <= krand; ++k) {
      if (p.iirndpen(k) == 0) continue;
      point.copy(k, 1, lf, vv.data());
      if (k == 0) chol2resvar(lf, vv.data());
      Mat f(mm);
      for (int j = 1; j <= m; ++j)
        for (int i = 1; i <= m; ++i) f[(i - 1) + (j - 1) * m] = vv[(i - 1) + static_cast<std::size_t>(j - 1) * lf];
      sig[k] = f;
      if (k > 0) varpar2var(estimates.para_form(k), m, f.data(), sig[k].data());
      fac[k] = f;
      pt.sigma[k] = sig[k].data();
    }
    omega = leading_block(p.pentarget, m);
    pt.omega = omega.data();
    w.blocks.resize(sig.size());
    for (std::size_t k = 0; k < sig.size(); ++k)
      if (pt.sigma[k]) w.blocks[k] = PenBlocks{nullptr, corr[k].data(), ss[k].data(), inv[k].data(), prod[k].data()};
  }

  // compute
  PenResult r;
  if (decomposed)
    r = penalty_value(s, m, pt, w);
  else
    r.status = PenStatus::NoDecomposition;
  if (!r.ok()) {
    p.ffwish = w.ffwish;
    // a fault of the point (not of the settings) at a trial point of a
    // search: the point is invalid, the search goes on; at the start the
    // run stops as it must
    const bool of_point = r.status == PenStatus::Negative || r.status == PenStatus::ZeroVariance ||
                          r.status == PenStatus::NoDecomposition;
    if (!of_point || runresults.firstlogl) penalty_stop(r, s);
    penalty_refused(r, s);
    return false;
  }
  const double pen = r.value;

  // write: what the derivative steps read
  p.penscale = w.penscale;
  if (s.kind == PenKind::Caneig) {
    for (int i = 1; i <= m; ++i) p.caneig(i) = caneig[static_cast<std::size_t>(i - 1)];
  } else if (matrices) {
    p.ffwish = w.ffwish;
    ensure_block(p.pensig, "pensig", m, krand);
    ensure_block(p.pencorr, "pencorr", m, krand);
    ensure_block(p.penss, "penss", m, krand);
    ensure_block(p.pensiginv, "pensiginv", m, krand);
    ensure_block(p.penprod, "penprod", m, krand);
    ensure_block(p.penfac, "penfac", m, krand);
    const Mat zero(mm, 0.0);
    for (int k = 0; k <= krand; ++k) {
      const bool pen_k = pt.sigma[static_cast<std::size_t>(k)] != nullptr;
      put_block(p.pensig, pen_k ? sig[k] : zero, m, k);
      if (s.splitpen) continue;
      put_block(p.pensiginv, pen_k ? inv[k] : zero, m, k);
      put_block(p.penprod, pen_k ? prod[k] : zero, m, k);
      put_block(p.penss, pen_k ? ss[k] : zero, m, k);
      if (pen_k) {
        put_block(p.pencorr, corr[k], m, k);
        put_block(p.penfac, fac[k], m, k);
      }
    }
  }
  fvalue += pen;
  p.penvalue = pen;
  if ((options.verbose && options.loglikeonly) || options.details) {
    io::screen(fmt::free("logL: Tuning factor for penalty  =", s.ptune, s.penchoice));
    io::screen(fmt::free("      Penalty                    =", pen, pen * s.ptune, p.penscale));
    io::screen(fmt::free("      -2 logL so far             =", fvalue, -0.5 * fvalue));
  }
  return true;
}

void add_pen4der1() {
  // check inputs
  auto& p = penalties;
  const PenSettings s = pen_settings();
  if (s.ptune == 0.0) return;
  const int m = numbers.mfit;
  auto& devl1 = derivs.devl1;

  // compute: CANEIG, the eigenvalue parameters behind npreres
  if (s.kind == PenKind::Caneig) {
    Mat lam(static_cast<std::size_t>(m)), d(static_cast<std::size_t>(m));
    for (int i = 1; i <= m; ++i) lam[i - 1] = p.caneig(i);
    const PenResult r = caneig_der1(s, m, p.penscale, lam.data(), d.data());
    if (!r.ok()) penalty_stop(r, s);
    for (int i = 1; i <= m; ++i) {
      const int ip = estimates.npreres + i;
      const double before = devl1(ip);
      devl1(ip) += d[i - 1];
      if (options.details) io::screen(fmt::free(i, ip, before, d[i - 1], devl1(ip)));
    }
    return;
  }
  if (s.kind != PenKind::Covarm && s.kind != PenKind::Correl) return;

  // compute: COVARM and CORREL, walking the parameter vector matrix by matrix
  const PenFactors f = derivative_factors(s, m);
  int k = options.randreg ? residual_parameters() : 0;
  for (int r = options.randreg ? 1 : 0; r <= numbers.krand; ++r) {
    const bool pen_r = p.iirndpen(r) != 0;
    const Mat prod = pen_r ? get_block(p.penprod, m, r) : Mat();
    const bool diag = model.diagonal(r) != 0;
    for (int i = 1; i <= model.krfit(r); ++i)
      for (int j = i; j <= (diag ? i : model.kkfit(r)); ++j) {
        ++k;
        if (!pen_r) continue;
        const Mat td = get_block(p.td00, m, k);
        const double before = devl1(k);
        devl1(k) += matrix_der1(f, m, model.kkfit(r), td.data(), prod.data());
        if (options.details) io::screen(fmt::free(k, before, devl1(k)));
      }
  }
}

void add_pen4der2() {
  // check inputs
  auto& p = penalties;
  const PenSettings s = pen_settings();
  if (s.ptune == 0.0) return;
  const int m = numbers.mfit, nparm = estimates.nparm;
  const auto mm = static_cast<std::size_t>(m) * m;
  auto& dypy2 = derivs.dypy2;
  auto add = [&](int a, int b, double x) { dypy2(ihmssf(std::min(a, b), std::max(a, b), nparm)) += x; };

  // compute: CANEIG, the block of the eigenvalue parameters
  if (s.kind == PenKind::Caneig) {
    Mat lam(static_cast<std::size_t>(m)), h(static_cast<std::size_t>(m) * (m + 1) / 2);
    for (int i = 1; i <= m; ++i) lam[i - 1] = p.caneig(i);
    const PenResult r = caneig_der2(s, m, lam.data(), h.data());
    if (!r.ok()) penalty_stop(r, s);
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j) add(estimates.npreres + i, estimates.npreres + j, h[ihmssf(i, j, m) - 1]);
    return;
  }
  if (s.kind != PenKind::Covarm && s.kind != PenKind::Correl) return;
  const bool correl = s.kind == PenKind::Correl;
  const PenFactors f = derivative_factors(s, m);
  auto matrix_of = [&](int a) { return estimates.iparnos(1, a); };
  // derivative matrix of parameter a: of the residual's or of the random
  // effect's matrix (of its factor in the Cholesky form)
  auto deriv = [&](int a) { return matrix_of(a) == 0 ? get_block(residualvars.rd0, m, a) : get_block(randomvars.td0, m, a); };
  auto d2sigma = [&](int k, int a, int b, Mat& out) {
    const Mat ua = deriv(a), ub = deriv(b);
    const PenResult r = get_d2sigma(estimates.para_form(k), estimates.logdiagonals(k) != 0, m, ua.data(), ub.data(),
                                    out.data());
    if (r.ok()) return;
    PenResult named = r;
    named.i = k;
    penalty_stop(named, s);
  };

  // CORREL: R^-1 dR/dtheta and dD/dtheta of every penalised parameter first
  std::vector<Mat> da(static_cast<std::size_t>(nparm) + 1), dsig(da.size());
  if (correl) {
    p.td00.fill(0.0);
    p.d1sinv.fill(0.0);
    for (int a = 1; a <= nparm; ++a) {
      const int k = matrix_of(a);
      if (p.iirndpen(k) == 0) continue;
      const Mat sg = get_block(p.pensig, m, k), ss = get_block(p.penss, m, k), rinv = get_block(p.pensiginv, m, k);
      const Mat fac = get_block(p.penfac, m, k), ua = deriv(a);
      // dSigma: the derivative matrix itself, or U L' + L U' of a factor
      dsig[a].assign(mm, 0.0);
      const PenResult r = get_d1sigma(estimates.para_form(k), m, fac.data(), ua.data(), dsig[a].data());
      if (!r.ok()) {
        PenResult named = r;
        named.i = k;
        penalty_stop(named, s);
      }
      Mat td(mm);
      da[a].assign(mm, 0.0);
      correl_td00(m, sg.data(), ss.data(), rinv.data(), dsig[a].data(), td.data(), da[a].data());
      for (int j = 1; j <= m; ++j)
        for (int i = 1; i <= m; ++i) {
          p.td00(i, j, a) = td[(i - 1) + static_cast<std::size_t>(j - 1) * m];
          p.d1sinv(i, j, a) = da[a][(i - 1) + static_cast<std::size_t>(j - 1) * m];
        }
    }
  }

  // the pairs of parameters of one penalised matrix
  Mat s2(mm), hh(mm);
  for (int a = 1; a <= nparm; ++a) {
    const int k = matrix_of(a);
    if (p.iirndpen(k) == 0) continue;
    const Mat minv = get_block(p.pensiginv, m, k), prod = get_block(p.penprod, m, k);
    const Mat ta = get_block(p.td00, m, a);
    for (int b = a; b <= nparm && matrix_of(b) == k; ++b) {
      const Mat tb = get_block(p.td00, m, b);
      d2sigma(k, a, b, s2);
      const double* second = s2.data();
      if (correl) {
        const Mat sg = get_block(p.pensig, m, k), ss = get_block(p.penss, m, k);
        get_d2corr(m, sg.data(), ss.data(), dsig[a].data(), dsig[b].data(), da[a].data(), da[b].data(), s2.data(),
                   hh.data());
        second = hh.data();
      }
      add(a, b, matrix_der2(f, m, minv.data(), prod.data(), ta.data(), tb.data(), second));
    }
  }
}

bool penalty_acts_on(int k) {
  const auto& p = penalties;
  if (p.ptune == 0.0 || k < 0 || k > numbers.krand) return false;
  if (p.penchoice == "CANEIG") return k == 1 || k == (options.randreg ? 2 : 0);
  if (p.penchoice != "COVARM" && p.penchoice != "CORREL") return false;
  if (p.splitpen || (options.randreg && k == 0)) return false;
  return p.iirndpen.allocated() && k <= p.iirndpen.hi() && p.iirndpen(k) != 0;
}

void check_penalty_orders() {
  const std::string& c = penalties.penchoice;
  if (c != "COVARM" && c != "CORREL") return;
  const int krand = numbers.krand;
  std::vector<int> kk(static_cast<std::size_t>(krand) + 1), pen(kk.size());
  for (int k = 0; k <= krand; ++k) {
    kk[static_cast<std::size_t>(k)] = model.kkfit(k);
    pen[static_cast<std::size_t>(k)] = penalties.iirndpen(k);
  }
  const PenResult r = check_pen_orders(krand, kk.data(), pen.data(), options.randreg);
  if (!r.ok()) penalty_stop(r, pen_settings());
}

}  // namespace zl
