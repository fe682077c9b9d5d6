// Canonical decomposition of a pair of covariance matrices.
#include "covariance/canondec.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/errorlines.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace {

// The eigenvalue parameter of lambda on the scale.
double lambda2par(CanScale scale, double lam) {
  if (scale == CanScale::Logarith) return std::log(lam);
  if (scale == CanScale::Logistic) return std::log(lam / (1.0 - lam));
  return lam;
}

// The eigenvalue of parameter p on the scale.
double par2lambda(CanScale scale, double p) {
  if (scale == CanScale::Logarith) return std::exp(p);
  if (scale == CanScale::Logistic) return std::exp(p) / (std::exp(p) + 1.0);
  return p;
}

std::string eig_tag(CanScale scale) {
  if (scale == CanScale::Logarith) return "LEIG";
  if (scale == CanScale::Logistic) return "TEIG";
  return "CEIG";
}

std::string all_eigenvalues(const Arr1<double>& caneig, int m) {
  std::string s;
  for (int i = 1; i <= m; ++i) s += " " + fmt::free_item(caneig(i));
  return s;
}

// Ends the run at set-up with the restriction the model breaks.
[[noreturn]] void canon_refused(const std::string& why) {
  errl_set(1, fmt::free("***** ERROR : canonical decomposition of covariance matrices"));
  errl_set(2, fmt::free("      " + why));
  write_errlines(1, 2, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

}  // namespace

CanScale can_scale(const std::string& can_form) {
  if (can_form == "ORIGINAL") return CanScale::Original;
  if (can_form == "LOGARITH") return CanScale::Logarith;
  if (can_form == "LOGISTIC") return CanScale::Logistic;
  return CanScale::None;
}

double dlambda(CanScale scale, double lam) {
  switch (scale) {
    case CanScale::Original:
      return 1.0;
    case CanScale::Logarith:
      return lam;
    case CanScale::Logistic:
      return (1.0 - lam) * lam;
    default:
      return 0.0;
  }
}

void get_caneig(int mfit, const double* hfghat, const double* hfehat, double* hh, double* caneig) {
  // set up: P = G + E and G, both scaled by the unit diagonal scales of P.
  // The floor on the eigenvalues of P is then relative: the matrices of
  // traits in small units have eigenvalues below any absolute floor, which
  // would make another P of them.  T itself does not depend on the scaling
  // but for the signs of its columns (its columns are the eigenvectors of
  // G P^-1, each of the length that makes T T' = P), and those are fixed
  // below, so that a trait in other units has its row of T in those units.
  const int m = mfit;
  const std::size_t mm = static_cast<std::size_t>(m) * m;
  const std::int64_t nh = ihmii(m, m);
  std::vector<double> p(static_cast<std::size_t>(nh)), gh(hfghat, hfghat + nh), d(static_cast<std::size_t>(m)), v(mm),
      g(mm), s(mm), w(mm), lam(static_cast<std::size_t>(m)), sh(static_cast<std::size_t>(nh));
  for (std::int64_t k = 0; k < nh; ++k) p[k] = hfehat[k] + hfghat[k];
  const std::vector<double> sc = unit_diagonal_scales(p.data(), m);
  scale_half(p.data(), m, sc);
  scale_half(gh.data(), m, sc);

  // compute: P = V D V', then S = D^-1/2 V' G V D^-1/2 = W Lambda W'
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(p.data(), d.data(), numbers.zero, numbers.eigzer, es, m, v.data(), m, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, m);
  for (auto& x : d)
    if (x < numbers.eigzer) x = numbers.eigzer;
  half2full(gh.data(), g.data(), m, m);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      double x = 0.0;
      for (int a = 0; a < m; ++a) {
        const double va = v[a + i * m];
        if (va == 0.0) continue;
        for (int b = 0; b < m; ++b) x += va * g[a + b * m] * v[b + j * m];
      }
      s[i + j * m] = x / std::sqrt(d[i] * d[j]);
    }
  full2half(s.data(), sh.data(), m, m);
  if (const EigStatus est = eigem(sh.data(), lam.data(), numbers.zero, numbers.eigzer, es, m, w.data(), m, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, m);
  if (options.details) {
    io::screen(fmt::free("Eigenvalues of P^(-1)G"));
    for (int i0 = 0; i0 < m; i0 += 10) {
      std::string line;
      for (int i = i0; i < std::min(m, i0 + 10); ++i) line += fmt::F(lam[i], 12, 6);
      io::screen(line);
    }
    io::screen(fmt::free("Eigenvectors of P^(-1)G"));
    for (int i = 0; i < m; ++i) {
      std::string line = fmt::I(i + 1, 4);
      for (int j = 0; j < m; ++j) line += fmt::F(w[i + j * m], 12, 6);
      io::screen(line);
    }
  }

  // write: bounded eigenvalues, T = S^-1 V D^1/2 W
  for (int i = 0; i < m; ++i) {
    double x = lam[i];
    const double bound = x < penalties.ceig_min ? penalties.ceig_min : x > penalties.ceig_max ? penalties.ceig_max : x;
    if (bound != x && options.details) io::screen(fmt::free("canon", i + 1, x, " set to", bound));
    caneig[i] = bound;
  }
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < m; ++i) {
      double x = 0.0;
      for (int a = 0; a < m; ++a) x += v[i + a * m] * std::sqrt(d[a]) * w[a + j * m];
      hh[i + j * m] = x / sc[static_cast<std::size_t>(i)];
    }
    // each column with a diagonal element that is not negative
    if (hh[j + j * m] < 0.0)
      for (int i = 0; i < m; ++i) hh[i + j * m] = -hh[i + j * m];
  }
}

void covs2canon() {
  // check inputs: the pair must exist and fill the whole block of order mfit
  const int m = numbers.mfit;
  const bool rr = options.randreg;
  if (rr && numbers.krand < 2)
    canon_refused("needs two random effects in a random regression model");
  const int ig = 1, ie = rr ? 2 : 0;
  if (model.kkfit(ig) < m || model.kkfit(ie) < m)
    canon_refused("needs both matrices of the pair of the largest order," + fmt::free(m));

  // set up
  const std::string& cf = penalties.can_form;
  const CanScale scale = can_scale(cf);
  if (options.details) io::screen(fmt::free("COVS2CANON", penalties.pen_form + " " + cf));
  if (!penalties.caneig.allocated()) penalties.caneig.alloc("caneig", 1, m);
  estimates.npreres = rr ? estimates.nrparm1 : 0;
  const int o = estimates.npreres;

  // compute
  std::vector<double> tt(static_cast<std::size_t>(m) * m);
  get_caneig(m, model.cov.ptr(1, ig), model.cov.ptr(1, ie), tt.data(), penalties.caneig.ptr(1));

  // write: eigenvalues moved off 0 and 1, then T column by column
  const bool known = scale != CanScale::None;
  const double small = numbers.small;
  for (int i = 1; i <= m; ++i) {
    double lam = penalties.caneig(i);
    if (lam < small) lam = 1.2 * small;
    if (lam > 1.0 - small) lam = 1.0 - 1.2 * small;
    penalties.caneig(i) = lam;
    if (known) estimates.parvec(o + i) = lambda2par(scale, lam);
    estimates.parnames(o + i) = fmt::pad(eig_tag(scale) + " Q" + fmt::I(i, 2), 14);
  }
  int p = o + m;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) {
      ++p;
      estimates.parvec(p) = tt[(j - 1) + static_cast<std::size_t>(i - 1) * m];
      estimates.parnames(p) = fmt::pad("CTRA Q" + fmt::I(i, 2) + fmt::I(j, 2), 14);
    }
}

void parvec2canon(const std::string& can_form, Arr1<double>& parvec, Arr1<double>& caneig, double* lambg,
                  double* lambe, double* tt, bool& invalid) {
  // set up
  const int m = numbers.mfit;
  const int o = estimates.npreres;
  const std::size_t mm = static_cast<std::size_t>(m) * m;
  const CanScale scale = can_scale(can_form);
  if (!caneig.allocated()) caneig.alloc("caneig", 1, m);
  caneig.fill(0.0);
  if (scale != CanScale::None)
    for (int i = 1; i <= m; ++i) caneig(i) = par2lambda(scale, parvec(o + i));
  std::fill(lambg, lambg + mm, 0.0);
  std::fill(lambe, lambe + mm, 0.0);
  std::fill(tt, tt + mm, 0.0);
  invalid = false;

  // compute: eigenvalues within their bounds
  const double lo = penalties.ceig_min, hi = penalties.ceig_max;
  for (int i = 1; i <= m; ++i) {
    const double c = caneig(i);
    if (!(c >= lo && c <= hi)) {
      if (options.details)
        io::screen(fmt::free("pick_canon") + [&] {
          std::string s;
          for (std::int64_t k = parvec.lo(); k <= parvec.hi(); ++k) s += " " + fmt::free_item(parvec(k));
          return s;
        }() + " " + can_form + " eig" + all_eigenvalues(caneig, m));
      // clearly negative (or not a number): no valid point
      if (!(c > 0.99 * lo) && !(1.0 - c < 1.01 * hi) && !options.override_invalid) {
        io::screen(fmt::free("invalid caneig", i) + all_eigenvalues(caneig, m));
        caneig.fill(0.0);
        invalid = true;
        return;
      }
      caneig(i) = c < lo ? lo : c > hi ? hi : c;
      parvec(o + i) = lambda2par(scale, caneig(i));
      io::screen(fmt::free(" override", i, o + i, caneig(i), parvec(o + i)));
    }
    lambg[(i - 1) + (i - 1) * static_cast<std::size_t>(m)] = caneig(i);
    lambe[(i - 1) + (i - 1) * static_cast<std::size_t>(m)] = 1.0 - caneig(i);
  }

  // write: T column by column
  int p = o + m;
  for (std::size_t k = 0; k < mm; ++k) tt[k] = parvec(++p);
}

void canon_covs(int irand, Arr1<double>& parvec, int lfit, double* vv, bool& invalid) {
  // set up: kept between calls, the back transform runs on every evaluation
  const int m = numbers.mfit;
  const std::size_t mm = static_cast<std::size_t>(m) * m;
  static std::vector<double> lambg, lambe, tt;
  if (lambg.size() < mm) lambg.resize(mm), lambe.resize(mm), tt.resize(mm);
  std::fill(vv, vv + static_cast<std::size_t>(lfit) * lfit, 0.0);

  // compute
  bool bad = false;
  parvec2canon(penalties.can_form, parvec, penalties.caneig, lambg.data(), lambe.data(), tt.data(), bad);
  if (bad) {
    invalid = true;
    return;
  }
  const std::vector<double>& lam = irand == 1 ? lambg : lambe;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += tt[i + k * m] * lam[k + k * static_cast<std::size_t>(m)] * tt[j + k * m];
      vv[i + static_cast<std::size_t>(j) * lfit] = s;
    }
}

}  // namespace zl
