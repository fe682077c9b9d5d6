// The two routes to the sampling covariances of the covariance components:
// the generalised inverse of their AI matrix (covariance scale, with a
// canonical block carried to its components), or the inverse AI matrix of
// the factor elements of a reduced-rank fit carried to the components by
// the delta method (parameter scale).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "covariance/aiforms.h"
#include "covariance/canondec.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "output/aicovsteps.h"
#include "output/apprxaicovs.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace approxai_covs_detail {

namespace {

// The title of "AvInfoCovs" of a reduced-rank fit, after "#  ".
constexpr const char* kSamplingCovsTitle =
    "Sampling covariances of the covariance components (the inverse AI matrix carried from the parameters)";

// The canonical block (parameters npreres+1 .. nparm) carried to the
// components of its pair, which take the same positions: with J the
// derivatives of the components (upper triangles row by row, the first
// matrix of the pair first) with respect to the block's parameters,
// hess2 = J H J' within the block and H J' against the parameters before
// it, H the inverse AI matrix of the parameters.  The pair is the residual
// (T (I - L) T') and effect 1 (T L T'), or in random regression effect 1
// (T L T') and effect 2 (T (I - L) T').
void canonical_to_components(int n) {
  // set up: the point's eigenvalues and T
  const int o = estimates.npreres, m = numbers.mfit, nb = n - o;
  const std::size_t mm = static_cast<std::size_t>(m) * m;
  Arr1<double> par = estimates.parvec, lam;
  std::vector<double> lg(mm), le(mm), tt(mm);
  bool invalid = false;
  parvec2canon(penalties.can_form, par, lam, lg.data(), le.data(), tt.data(), invalid);
  if (invalid || nb != m + m * m) return;
  const CanScale scale = can_scale(penalties.can_form);
  auto T = [&](int j, int i) { return tt[static_cast<std::size_t>((j - 1) + (i - 1) * m)]; };

  // compute: J, components by parameters of the block
  const int half = m * (m + 1) / 2;
  std::vector<double> jac(static_cast<std::size_t>(nb) * nb, 0.0);
  auto J = [&](int c, int p) -> double& { return jac[static_cast<std::size_t>((c - 1) + (p - 1) * nb)]; };
  for (int part = 0; part < 2; ++part) {
    const bool with_l = (part == 0) == options.canrreg;  // T L T' (else T (I - L) T')
    int c = part * half;
    for (int r = 1; r <= m; ++r)
      for (int s = r; s <= m; ++s) {
        ++c;
        for (int i = 1; i <= m; ++i) {
          const double l = with_l ? lam(i) : 1.0 - lam(i);
          const double dl = with_l ? dlambda(scale, lam(i)) : -dlambda(scale, lam(i));
          J(c, i) = dl * T(r, i) * T(s, i);
          for (int j = 1; j <= m; ++j)
            J(c, m + (i - 1) * m + j) = l * ((r == j ? T(s, i) : 0.0) + (s == j ? T(r, i) : 0.0));
        }
      }
  }
  std::vector<double> h(static_cast<std::size_t>(n) * n);
  auto H = [&](int i, int j) -> double& { return h[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; };
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) H(i, j) = derivs.hess2(i, j);
  std::vector<double> hj(static_cast<std::size_t>(n) * nb, 0.0);  // H J', n x nb
  for (int c = 1; c <= nb; ++c)
    for (int i = 1; i <= n; ++i) {
      double x = 0.0;
      for (int p = 1; p <= nb; ++p) x += H(i, o + p) * J(c, p);
      hj[static_cast<std::size_t>((i - 1) + (c - 1) * n)] = x;
    }

  // write
  for (int c = 1; c <= nb; ++c) {
    for (int i = 1; i <= o; ++i) derivs.hess2(i, o + c) = derivs.hess2(o + c, i) = hj[static_cast<std::size_t>((i - 1) + (c - 1) * n)];
    for (int d = c; d <= nb; ++d) {
      double x = 0.0;
      for (int p = 1; p <= nb; ++p) x += J(d, p) * hj[static_cast<std::size_t>((o + p - 1) + (c - 1) * n)];
      derivs.hess2(o + c, o + d) = derivs.hess2(o + d, o + c) = x;
    }
  }
}

// invert_scaled: the generalised inverse of the half-stored AI matrix ai
// (order n) in place.  The operational zero of the sweep is absolute, but
// the AI matrix scales with the data: for variances of order 1e5 its
// elements are of order 1e-9 and would all be taken for zeros (errors of 0
// on every estimate).  Sweeping D^-1/2 A D^-1/2 (D the diagonal) makes the
// zero relative; rows without information (a zero diagonal) stay zero.
void invert_scaled(std::vector<double>& ai, int n) {
  // set up: the scale of each row; a negative diagonal (no information
  // matrix) keeps its row as it is
  std::vector<double> sc = unit_diagonal_scales(ai.data(), n);
  for (int i = 1; i <= n; ++i)
    if (ai[static_cast<std::size_t>(ihmii(i, n) - 1)] < 0.0) sc[static_cast<std::size_t>(i - 1)] = 1.0;

  // compute: (S A S)^-1 = S^-1 A^-1 S^-1, so A^-1 = S (S A S)^-1 S
  scale_half(ai.data(), n, sc);
  double det = 0.0;
  int rank = 0;
  dxjxhf(ai.data(), det, numbers.zero, rank, n, false);
  scale_half(ai.data(), n, sc);
}

// The factor elements of the best point (model.cov) in the forms, log
// diagonals and pivot orders of forms, at their places in the parameter
// vector; the parameters of other forms are left 0, as no component is
// formed from them.  False when a matrix has no factor in its pivot order.
bool stored_point(const AiForms& forms, FactorElements& pt) {
  pt.par.assign(static_cast<std::size_t>(estimates.nparm) + 1, 0.0);
  pt.logs.assign(pt.par.size(), 0);
  int ipar = 0;
  std::vector<double> el;
  for (int m = 0; m <= numbers.krand; ++m) {
    const int kk = model.kkfit(m), kr = model.krfit(m);
    const bool diag = model.diagonal(m) != 0;
    const auto km = static_cast<std::size_t>(m);
    const int nval = diag ? kk : kk * (kk + 1) / 2, npar = diag ? kr : kr * (2 * kk - kr + 1) / 2;
    const int steps = m == 0 ? model.rr_resteps : 1;
    for (int s = 1; s <= steps; ++s, ipar += npar) {
      if (forms.form[km] != ParForm::Cholesky) continue;
      // the matrix half-stored; model.cov holds a diagonal matrix's
      // variances only, and the residual's steps one after the other
      std::vector<double> half(static_cast<std::size_t>(kk) * (kk + 1) / 2, 0.0);
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= (diag ? i : kk); ++j)
          half[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)] = model.cov((s - 1) * nval + (diag ? i : ihmssf(i, j, kk)), m);
      const int* order = forms.order[km].data() + static_cast<std::ptrdiff_t>(kk) * (s - 1);
      if (!factor_elements(half.data(), kk, kr, diag, order, forms.logs[km] != 0, el)) return false;
      // factor_elements lists them as the parameter vector does
      std::size_t at = static_cast<std::size_t>(ipar), k = 0;
      for (int i = 1; i <= kr; ++i)
        for (int j = i; j <= (diag ? i : kk); ++j) {
          pt.par[++at] = el[k++];
          pt.logs[at] = i == j && forms.logs[km] != 0;
        }
    }
  }
  return true;
}

// component_directions: the directions of no information of the
// parameters (pdirs) carried to the components 1..pairs.size()-1 at the
// point pt: component c is the sum of the products of its pairs of factor
// elements, or (c <= ne) a residual covariance that is its own parameter;
// cvar(c) the components of the variances of its row and column, prow(p)
// that of the row of factor element p.
std::vector<std::vector<double>> component_directions(const FactorElements& pt,
                                                      const std::vector<std::vector<std::pair<int, int>>>& pairs,
                                                      const std::vector<std::pair<int, int>>& cvar,
                                                      const std::vector<int>& prow, int ne,
                                                      const std::vector<std::vector<double>>& pdirs) {
  // set up: the components' values at the point
  if (pdirs.empty()) return {};
  const std::size_t nc = pairs.size() - 1, np = prow.size() - 1;
  auto ell = [&](int a) {
    const auto k = static_cast<std::size_t>(a);
    return pt.logs[k] ? std::exp(pt.par[k]) : pt.par[k];
  };
  std::vector<double> val(nc + 1, 0.0);
  for (std::size_t c = 1; c <= nc; ++c) {
    if (static_cast<int>(c) <= ne) val[c] = pt.par[c];
    for (const auto& [a, b] : pairs[c]) val[c] += ell(a) * ell(b);
  }
  auto scale_of = [&](int i, int j) {
    const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
    return i >= 1 && j >= 1 && a <= nc && b <= nc ? std::sqrt(std::fabs(val[a] * val[b])) : 0.0;
  };

  // compute: the derivatives of each component, the scale of each
  // component and the unit of each parameter
  std::vector<std::vector<std::pair<int, double>>> jac(nc + 1);
  std::vector<double> cscale(nc + 1, 0.0), punit(np + 1, 0.0);
  for (std::size_t c = 1; c <= nc; ++c) {
    if (static_cast<int>(c) <= ne) jac[c].emplace_back(static_cast<int>(c), 1.0);
    for (const auto& [a, b] : pairs[c]) {
      jac[c].emplace_back(a, dpartial(pt, a, b));
      jac[c].emplace_back(b, dpartial(pt, b, a));
    }
    cscale[c] = scale_of(cvar[c].first, cvar[c].second);
  }
  for (std::size_t p = 1; p <= np; ++p) {
    if (static_cast<int>(p) <= ne)
      punit[p] = cscale[p];
    else
      punit[p] = pt.logs[p] ? 1.0 : std::sqrt(scale_of(prow[p], prow[p]));
  }
  return carry_null_directions(pdirs, jac, punit, cscale);
}

}  // namespace

bool approx_cov_scale(std::vector<std::vector<double>>& dirs) {
  // set up: the AI matrix, from memory or from "AvInfoCovs"
  const int n = estimates.nparm;
  const std::int64_t nn = static_cast<std::int64_t>(n) * (n + 1) / 2;
  std::vector<double> ai(static_cast<std::size_t>(nn), 0.0);
  if (options.readaipars) {
    const std::string name(fmt::trim(filenames.aicovsfile));
    open_ai_file(name);
    double xl2 = 0.0;
    BestHead best;
    const AiStamp st = ai_file_stamp(fmt::trimmed(filenames.aiparsfile));
    const bool head = read_first_value(io::kAvInfoIn, xl2);
    if (!head) no_head(name);
    if (!head || !best_head(best) || !of_best_point(name, best, xl2, st)) {
      close_input(io::kAvInfoIn);
      return false;
    }
    bool beyond = false;
    const std::int64_t got = read_elements(io::kAvInfoIn, nn, ai.data(), beyond);
    close_input(io::kAvInfoIn);
    if (got < nn) {
      short_file(name, got, nn, beyond);
      return false;
    }
  } else {
    if (!derivs.devl2.allocated() || derivs.devl2.hi() < nn) return false;
    for (std::int64_t k = 0; k < nn; ++k) ai[static_cast<std::size_t>(k)] = -derivs.devl2(k + 1);
  }

  // compute: over the estimated components only, and what the matrix
  // cannot separate (none looked for in a canonical block, whose
  // parameters are not the components)
  clear_held(ai, n, component_held);
  const auto& pf = estimates.para_form;
  const bool canonical = pf.allocated() && pf.hi() >= 1 && pf(1) == ParForm::CanonDec;
  if (!canonical) {
    AiSeparation sep = separate_components(ai, n, numbers.zero, component_held);
    derivs.noinfo = std::move(sep.noinfo);
    dirs = std::move(sep.dirs);
  }
  invert_scaled(ai, n);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) derivs.hess2(i, j) = derivs.hess2(j, i) = ai[static_cast<std::size_t>(ihmssf(i, j, n) - 1)];
  if (canonical) canonical_to_components(n);
  return true;
}

bool approx_par_scale(std::vector<std::vector<double>>& dirs) {
  // set up: the AI matrix of "AvInfoParms", which must be that of the best point
  const int np = estimates.nparm, nsigs = estimates.nsigs, mfit = numbers.mfit, krand = numbers.krand;
  std::vector<double> ai;
  AiForms forms;
  double xl2 = 0.0;
  if (!read_ai_parms(ai, forms, xl2)) return false;

  // set up: the point the matrix belongs to.  In the forms of this run it
  // is this run's parameter vector, and what the run holds is cleared; in
  // others the file's rows of what was held are 0 already.
  FactorElements pt;
  const bool own_forms = same_forms(forms, krand, model.rr_resteps * mfit);
  if (own_forms) {
    pt.par.assign(estimates.parvec.data(), estimates.parvec.data() + np);
    pt.par.insert(pt.par.begin(), 0.0);
    pt.logs.assign(static_cast<std::size_t>(np) + 1, 0);
    for (int p = 1; p <= np; ++p) pt.logs[static_cast<std::size_t>(p)] = estimates.parlogs(p);
    clear_held(ai, np, parameter_held);
  } else if (!stored_point(forms, pt)) {
    io::screen(fmt::free("Approximation of sampling covariances failed"));
    io::screen(fmt::free("-> the best point has no Cholesky factor in the pivot order of file \"" +
                         std::string(fmt::trim(filenames.aiparsfile)) + "\""));
    return false;
  }
  // what the matrix cannot separate, in the parameters; a zero row of the
  // file's own forms is one held
  const std::vector<std::vector<double>> pdirs =
      own_forms ? ai_null_directions(ai, np, numbers.zero, parameter_held)
                : ai_null_directions(ai, np, numbers.zero, [](int) { return true; });
  invert_scaled(ai, np);
  std::vector<double> hess(static_cast<std::size_t>(np) * np);
  half2full(ai.data(), hess.data(), np, np);
  auto H = [&](int a, int b) { return hess[static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(b - 1) * np]; };

  // compute: product tables, component c = sum over its pairs (a, b) of la
  // lb; the variances of each component's row and column (cvar) and of
  // each parameter's row (prow), as components
  std::vector<std::vector<std::pair<int, int>>> pairs(static_cast<std::size_t>(nsigs) + 1);
  std::vector<std::pair<int, int>> cvar(static_cast<std::size_t>(nsigs) + 1, {0, 0});
  std::vector<int> prow(static_cast<std::size_t>(np) + 1, 0);
  std::vector<int> ivv(static_cast<std::size_t>(mfit) * mfit);
  auto IV = [&](int i, int k) -> int& { return ivv[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(k - 1) * mfit]; };
  int ipar = 0, icomp = 0;
  for (int m = 0; m <= krand; ++m) {
    const int kk = model.kkfit(m), kr = model.krfit(m);
    const bool diag = model.diagonal(m) != 0;
    const auto km = static_cast<std::size_t>(m);
    const int steps = m == 0 ? model.rr_resteps : 1;
    for (estimates.mestep = 1; estimates.mestep <= steps; ++estimates.mestep) {
      const int k1 = kk * (estimates.mestep - 1), base = icomp;
      // the position of element (i, j), i <= j, among the step's components
      auto comp = [&](int i, int j) { return base + (diag ? i : (i - 1) * kk - (i - 1) * (i - 2) / 2 + j - i + 1); };
      std::fill(ivv.begin(), ivv.end(), 0);
      for (int i = 1; i <= kr; ++i)
        for (int j = i; j <= kk; ++j) {
          if (i < j && diag) break;
          const int row = forms.order[km][static_cast<std::size_t>(k1 + j - 1)];
          IV(row, i) = ++ipar;
          if (ipar <= np) prow[static_cast<std::size_t>(ipar)] = comp(row, row);
        }
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= kk; ++j) {
          if (i < j && diag) break;
          if (++icomp > nsigs) break;
          cvar[static_cast<std::size_t>(icomp)] = {comp(i, i), comp(j, j)};
          if (forms.form[km] != ParForm::Cholesky) continue;
          for (int k = 1; k <= kk; ++k)
            if (IV(i, k) > 0 && IV(j, k) > 0) pairs[static_cast<std::size_t>(icomp)].emplace_back(IV(i, k), IV(j, k));
        }
    }
  }

  // compute: the residual block when its covariances are the parameters
  int ne = 0;
  if (forms.form[0] == ParForm::Original) {
    if (forms.logs[0]) return false;
    const int k0 = model.kkfit(0);
    ne = model.diagonal(0) ? k0 : k0 * (k0 + 1) / 2;
    if (options.randreg) ne *= model.rr_resteps;
  }
  auto& h2 = derivs.hess2;
  for (int r = 1; r <= ne; ++r) {
    for (int q = r; q <= ne; ++q) h2(r, q) = h2(q, r) = H(r, q);
    for (int q = ne + 1; q <= nsigs; ++q) {
      double s = 0.0;
      for (const auto& [c, d] : pairs[static_cast<std::size_t>(q)])
        s += dpartial(pt, c, d) * H(r, c) + dpartial(pt, d, c) * H(r, d);
      h2(r, q) = h2(q, r) = s;
    }
  }

  // compute: every other pair of components
  for (int r = ne + 1; r <= nsigs; ++r)
    for (int q = r; q <= nsigs; ++q) {
      double s = 0.0;
      for (const auto& [a, b] : pairs[static_cast<std::size_t>(r)]) {
        const double pab = dpartial(pt, a, b), pba = dpartial(pt, b, a);
        for (const auto& [c, d] : pairs[static_cast<std::size_t>(q)]) {
          const double pcd = dpartial(pt, c, d), pdc = dpartial(pt, d, c);
          s += pab * pcd * H(a, c) + pab * pdc * H(a, d) + pba * pcd * H(b, c) + pba * pdc * H(b, d);
        }
      }
      h2(r, q) = h2(q, r) = s;
    }

  // compute: the directions of no information carried to the components
  dirs = component_directions(pt, pairs, cvar, prow, ne, pdirs);

  // write: the sampling covariances of the components
  const std::string cname(fmt::trim(filenames.aicovsfile));
  // under a temporary name until complete, as the AI-REML run writes it
  io::open_unit(io::kAiFiles, cname, io::Mode::Replace);
  // what a reduced-rank fit writes here is no information matrix: its
  // title says what it is, and a reader takes the "#" for this layout
  io::write_line(io::kAiFiles, std::string("#  ") + kSamplingCovsTitle);
  io::write_line(io::kAiFiles, fmt::free(xl2, nsigs));
  for (int i = 1; i <= nsigs; ++i)
    for (int j = i; j <= nsigs; ++j) io::write_line(io::kAiFiles, fmt::free(i, j, h2(i, j)));
  io::close_unit(io::kAiFiles);
  return true;
}

}  // namespace approxai_covs_detail

void clear_held(std::vector<double>& ai, int n, bool (*held)(int)) {
  for (int i = 1; i <= n; ++i) {
    if (!held(i)) continue;
    for (int j = 1; j <= n; ++j) ai[static_cast<std::size_t>(ihmssf(std::min(i, j), std::max(i, j), n) - 1)] = 0.0;
  }
}

double dpartial(const FactorElements& pt, int a, int b) {
  auto ell = [&](int x) {
    const auto k = static_cast<std::size_t>(x);
    return pt.logs[k] ? std::exp(pt.par[k]) : pt.par[k];
  };
  return pt.logs[static_cast<std::size_t>(a)] ? ell(b) * ell(a) : ell(b);
}

}  // namespace zl
