#include "output/apprxaicovs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/canondec.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/usrdefcovs.h"

namespace zl {

namespace {

// Largest distance between the log likelihood of an AI file and that of the
// best point for the file to belong to the point.
constexpr double kLikeTolerance = 0.01;

// Coefficient rows of the covariance vector: row p lists (position,
// coefficient) of the quantity at position p; sparse, since a component is
// its own unit row and a derived quantity names a few components.
using LinRow = std::vector<std::pair<int, double>>;
using LinFun = std::vector<LinRow>;

void set_lf(LinFun& lf, int p, int u, double c) {
  for (auto& t : lf[static_cast<std::size_t>(p)])
    if (t.first == u) {
      t.second = c;
      return;
    }
  lf[static_cast<std::size_t>(p)].emplace_back(u, c);
}

// add_lf: adds c to the coefficient of position u in row p.
void add_lf(LinFun& lf, int p, int u, double c) {
  for (auto& t : lf[static_cast<std::size_t>(p)])
    if (t.first == u) {
      t.second += c;
      return;
    }
  lf[static_cast<std::size_t>(p)].emplace_back(u, c);
}

// The first value of the next non-empty line of input unit iun (a line that
// starts with "#" is a heading and is passed over).
bool read_first_value(int iun, double& v) {
  std::string_view line, tok;
  while (next_input_line(iun, line) == LineRead::Ok) {
    if (blank_line(line)) continue;
    if (fmt::strip(line).substr(0, 1) == "#") continue;
    io::FreeItems items(line);
    return items.next(tok) && io::parse_real(tok, v);
  }
  return false;
}

// The third value of each of the next n lines into a(1..n); the number of
// lines read before a line is missing or its third value is no number or
// lies beyond io::kLargestValue in magnitude, which no information matrix
// holds (n when all are read; out_of_range says which stopped it).
std::int64_t read_elements(int iun, std::int64_t n, double* a, bool& out_of_range) {
  std::string_view line, tok;
  out_of_range = false;
  for (std::int64_t k = 0; k < n; ++k) {
    if (next_input_line(iun, line) != LineRead::Ok) return k;
    io::FreeItems items(line);
    for (int t = 1; t <= 3; ++t)
      if (!items.next(tok)) return k;
    if (!io::parse_real(tok, a[k])) return k;
    if (std::fabs(a[k]) > io::kLargestValue) {
      out_of_range = true;
      return k;
    }
  }
  return n;
}

// Opens an AI file that must exist; a failed opening ends the run.
void open_ai_file(const std::string& name) {
  if (open_input(io::kAvInfoIn, name)) return;
  errl_set(1, fmt::free("***** ERROR : cannot open file \"" + name + "\" for reading"));
  errl_set(2, fmt::free("  ... needed for approximate sampling errors"));
  write_errlines(1, 2, true);
}

// The log likelihood of the best point file (first value of its first
// record); false when it cannot be read.
bool bestpoint_like(double& xl) {
  if (!open_input(io::kBestIn, filenames.bestfile)) return false;
  const bool ok = read_first_value(io::kBestIn, xl);
  close_input(io::kBestIn);
  return ok;
}

// The AI file is refused when its log likelihood is not that of the best
// point: its matrix belongs to another point.
bool same_point(double xl1, double xl2) {
  if (std::fabs(xl1 - xl2) <= kLikeTolerance) return true;
  io::screen(fmt::free("Approximation of sampling covariances failed"));
  io::screen(fmt::free("-> discrepancy in log L too big", xl1, xl2));
  return false;
}

// A file without its head (empty, as a run stopped while writing it leaves
// it) or with a short or unreadable element list gives no sampling errors
// at all, and the screen says why.
void no_head(const std::string& name) {
  io::screen(fmt::free("Approximation of sampling covariances failed"));
  io::screen(fmt::free(io::file_size(name) == 0 ? "-> file \"" + name + "\" is empty"
                                                 : "-> no log L at the start of file \"" + name + "\""));
}
void short_file(const std::string& name, std::int64_t got, std::int64_t n, bool out_of_range) {
  io::screen(fmt::free("Approximation of sampling covariances failed"));
  io::screen(fmt::free("-> error reading the elements of file \"" + name + "\""));
  if (out_of_range)
    io::screen(fmt::free("-> element", got + 1, "of", n, "beyond +-" + fmt::free_item(io::kLargestValue)));
  else
    io::screen(fmt::free("-> element", got + 1, "of", n, "not read"));
}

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
  // set up: the scale of each row
  std::vector<double> sc(static_cast<std::size_t>(n) + 1, 1.0);
  for (int i = 1; i <= n; ++i) {
    const double d = ai[static_cast<std::size_t>(ihmii(i, n) - 1)];
    if (d > 0.0) sc[static_cast<std::size_t>(i)] = 1.0 / std::sqrt(d);
  }
  auto rescale = [&] {
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) ai[static_cast<std::size_t>(ihmssf(i, j, n) - 1)] *= sc[static_cast<std::size_t>(i)] * sc[static_cast<std::size_t>(j)];
  };

  // compute: (S A S)^-1 = S^-1 A^-1 S^-1, so A^-1 = S (S A S)^-1 S
  rescale();
  double det = 0.0;
  int rank = 0;
  dxjxhf(ai.data(), det, numbers.zero, rank, n, false);
  rescale();
}


// approxai_covs.approx_svars, covariance-scale route: hess2 = generalised
// inverse of the AI matrix of the covariance components (of the canonical
// parameters, for a canonical block, carried to its components).
bool approx_cov_scale() {
  // set up: the AI matrix, from memory or from "AvInfoCovs"
  const int n = estimates.nparm;
  const std::int64_t nn = static_cast<std::int64_t>(n) * (n + 1) / 2;
  std::vector<double> ai(static_cast<std::size_t>(nn), 0.0);
  if (options.readaipars) {
    const std::string name(fmt::trim(filenames.aicovsfile));
    open_ai_file(name);
    double xl1 = 0.0, xl2 = 0.0;
    const bool head = read_first_value(io::kAvInfoIn, xl2);
    if (!head) no_head(name);
    if (!head || !bestpoint_like(xl1) || !same_point(xl1, xl2)) {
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

  // compute: over the estimated components only
  clear_held(ai, n, component_held);
  invert_scaled(ai, n);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) derivs.hess2(i, j) = derivs.hess2(j, i) = ai[static_cast<std::size_t>(ihmssf(i, j, n) - 1)];
  const auto& pf = estimates.para_form;
  if (pf.allocated() && pf.hi() >= 1 && pf(1) == ParForm::CanonDec) canonical_to_components(n);
  return true;
}

// approxai_covs.approx_svars, parameter-scale route (reduced-rank fits):
// the inverse AI matrix of the parameters carried to the covariance
// components, each the sum of products of two factor elements.
bool approx_par_scale() {
  // set up: the AI matrix of "AvInfoParms", which must be that of the best point
  const int np = estimates.nparm, nsigs = estimates.nsigs, mfit = numbers.mfit;
  const std::string name(fmt::trim(filenames.aiparsfile));
  double xl1 = 0.0, xl2 = 0.0;
  const bool have_best = bestpoint_like(xl1);
  open_ai_file(name);
  const bool head = read_first_value(io::kAvInfoIn, xl2);
  if (!head) no_head(name);
  if (!head || !have_best || !same_point(xl1, xl2)) {
    close_input(io::kAvInfoIn);
    return false;
  }
  const std::int64_t nn = static_cast<std::int64_t>(np) * (np + 1) / 2;
  std::vector<double> ai(static_cast<std::size_t>(nn), 0.0);
  bool beyond = false;
  const std::int64_t got = read_elements(io::kAvInfoIn, nn, ai.data(), beyond);
  close_input(io::kAvInfoIn);
  if (got < nn) {
    short_file(name, got, nn, beyond);
    return false;
  }
  clear_held(ai, np, parameter_held);
  invert_scaled(ai, np);
  std::vector<double> hess(static_cast<std::size_t>(np) * np);
  half2full(ai.data(), hess.data(), np, np);
  auto H = [&](int a, int b) { return hess[static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(b - 1) * np]; };

  // compute: product tables, component c = sum over its pairs (a, b) of la lb
  std::vector<std::vector<std::pair<int, int>>> pairs(static_cast<std::size_t>(nsigs) + 1);
  std::vector<int> ivv(static_cast<std::size_t>(mfit) * mfit);
  auto IV = [&](int i, int k) -> int& { return ivv[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(k - 1) * mfit]; };
  int ipar = 0, icomp = 0;
  for (int m = 0; m <= numbers.krand; ++m) {
    const int kk = model.kkfit(m), kr = model.krfit(m);
    const bool diag = model.diagonal(m) != 0;
    const int steps = m == 0 ? model.rr_resteps : 1;
    for (estimates.mestep = 1; estimates.mestep <= steps; ++estimates.mestep) {
      const int k1 = kk * (estimates.mestep - 1);
      std::fill(ivv.begin(), ivv.end(), 0);
      for (int i = 1; i <= kr; ++i)
        for (int j = i; j <= kk; ++j) {
          if (i < j && diag) break;
          IV(estimates.index(k1 + j, m), i) = ++ipar;
        }
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= kk; ++j) {
          if (i < j && diag) break;
          if (++icomp > nsigs) break;
          if (estimates.para_form(m) != ParForm::Cholesky) continue;
          for (int k = 1; k <= kk; ++k)
            if (IV(i, k) > 0 && IV(j, k) > 0) pairs[static_cast<std::size_t>(icomp)].emplace_back(IV(i, k), IV(j, k));
        }
    }
  }

  // compute: the residual block when its covariances are the parameters
  int ne = 0;
  if (estimates.para_form(0) == ParForm::Original) {
    if (estimates.logdiagonals(0)) return false;
    const int k0 = model.kkfit(0);
    ne = model.diagonal(0) ? k0 : k0 * (k0 + 1) / 2;
    if (options.randreg) ne *= model.rr_resteps;
  }
  auto& h2 = derivs.hess2;
  for (int r = 1; r <= ne; ++r) {
    for (int q = r; q <= ne; ++q) h2(r, q) = h2(q, r) = H(r, q);
    for (int q = ne + 1; q <= nsigs; ++q) {
      double s = 0.0;
      for (const auto& [c, d] : pairs[static_cast<std::size_t>(q)]) s += dpartial(c, d) * H(r, c) + dpartial(d, c) * H(r, d);
      h2(r, q) = h2(q, r) = s;
    }
  }

  // compute: every other pair of components
  for (int r = ne + 1; r <= nsigs; ++r)
    for (int q = r; q <= nsigs; ++q) {
      double s = 0.0;
      for (const auto& [a, b] : pairs[static_cast<std::size_t>(r)]) {
        const double pab = dpartial(a, b), pba = dpartial(b, a);
        for (const auto& [c, d] : pairs[static_cast<std::size_t>(q)]) {
          const double pcd = dpartial(c, d), pdc = dpartial(d, c);
          s += pab * pcd * H(a, c) + pab * pdc * H(a, d) + pba * pcd * H(b, c) + pba * pdc * H(b, d);
        }
      }
      h2(r, q) = h2(q, r) = s;
    }

  // write: the sampling covariances of the components
  const std::string cname(fmt::trim(filenames.aicovsfile));
  // under a temporary name until complete, as the AI-REML run writes it
  io::open_unit(io::kAiFiles, cname, io::Mode::Replace);
  io::write_line(io::kAiFiles, "#  Average information matrix: covariances");
  io::write_line(io::kAiFiles, fmt::free(xl2, nsigs));
  for (int i = 1; i <= nsigs; ++i)
    for (int j = i; j <= nsigs; ++j) io::write_line(io::kAiFiles, fmt::free(i, j, h2(i, j)));
  io::close_unit(io::kAiFiles);
  return true;
}

// approxai_covs.set_lin_funcs: the coefficient rows of every position and
// the position of every matrix element.  The phenotypic block has the
// layout of the covariance vector (i <= j <= mfit), so that its positions
// are those of its values and names.
void set_lin_funcs(LinFun& lf) {
  const int krand = numbers.krand, mfit = numbers.mfit;
  const int peq = residualvars.krndpeq >= 1 ? residualvars.krndpeq : -99;
  auto& d = derivs;
  int p = 0;
  auto unit_rows = [&](int m, int rows) {
    const int kk = model.kkfit(m);
    for (int i = 1; i <= rows; ++i)
      for (int j = i; j <= kk; ++j) {
        if (j > i && model.diagonal(m)) break;
        ++p;
        set_lf(lf, p, p, 1.0);
        d.cov2vec(i, j, m) = d.cov2vec(j, i, m) = p;
      }
  };

  // residual (no rows of its own in random regression analyses)
  const int k0 = model.kkfit(0);
  for (int s = 1; s <= model.rr_resteps; ++s)
    for (int i = 1; i <= k0; ++i)
      for (int j = i; j <= k0; ++j) {
        if (j > i && model.diagonal(0)) break;
        ++p;
        if (options.randreg) continue;
        set_lf(lf, p, p, 1.0);
        d.cov2vec(i, j, 0) = d.cov2vec(j, i, 0) = p;
      }

  // the effect absorbed into the residual, then the other random effects
  if (residualvars.peq_model && peq >= 1) unit_rows(peq, numbers.nq_repeats);
  for (int m = 1; m <= krand; ++m)
    if (m != peq) unit_rows(m, model.kkfit(m));

  // phenotypic covariances
  if (model.anal_type == 1 || model.anal_type == 2) {
    for (int i = 1; i <= mfit; ++i)
      for (int j = i; j <= mfit; ++j) {
        ++p;
        d.cov2vec(i, j, krand + 1) = d.cov2vec(j, i, krand + 1) = p;
      }
    auto P = [&](int t, int u) { return d.cov2vec(t, u, krand + 1); };
    for (int i = 1; i <= k0; ++i)
      for (int j = i; j <= k0; ++j) {
        if (j > i && model.diagonal(0)) break;
        set_lf(lf, P(j, i), d.cov2vec(j, i, 0), 1.0);
      }
    for (int m = 1; m <= krand; ++m) {
      // the random part of a semi-parametric covariable is no part of the
      // phenotypic variance
      if (model.semiprnd.allocated() && model.semiprnd(m)) continue;
      const int kk = model.kkfit(m);
      if (!model.ksigam(m)) {
        const int rows = m == peq ? numbers.nq_repeats : kk;
        for (int i = 1; i <= rows; ++i) {
          const int ti = model.kqrun(i, m);
          if (ti <= 0) continue;
          for (int j = i; j <= kk; ++j) {
            if (j > i && model.diagonal(m)) break;
            const int tj = model.kqrun(j, m);
            if (tj > 0) set_lf(lf, P(tj, ti), d.cov2vec(j, i, m), 1.0);
          }
        }
        continue;
      }
      const int n1 = model.nnq(m), n2 = model.nnq2(m);
      for (int i = 1; i <= n1; ++i) {
        const int ti = model.kqrun(i, m);
        for (int j = i; j <= n1; ++j) set_lf(lf, P(model.kqrun(j, m), ti), d.cov2vec(j, i, m), 1.0);
        for (int j = 1; j <= n2; ++j) {
          const int tj = model.kqrun(n1 + j, m);
          set_lf(lf, P(tj, ti), d.cov2vec(n1 + j, i, m), ti == tj ? 1.0 : 0.5);
        }
      }
      for (int i = 1; i <= n2; ++i) {
        const int ti = model.kqrun(n1 + i, m);
        for (int j = i; j <= n2; ++j) set_lf(lf, P(model.kqrun(n1 + j, m), ti), d.cov2vec(n1 + j, n1 + i, m), 1.0);
      }
    }
  }

  // user-defined linear functions, in the last positions
  const int nsigz = estimates.nsigz;
  for (int f = 1; f <= usrdefcovs.naddsigs; ++f) {
    const int row = nsigz - usrdefcovs.naddsigs + f;
    for (int t = 1; t <= usrdefcovs.icovadd(0, f); ++t) {
      const int q = usrdefcovs.icovadd(t, f);
      if (q < 1 || q > nsigz) {
        io::screen(" invalid no. in definition of add. cov");
        stopzelmor();
      }
      // a component named twice counts twice, as in the function's value
      add_lf(lf, row, q, usrdefcovs.fcovadd(t, f));
    }
  }
}

// approxai_covs.calc_add_svars: sampling covariances of the derived
// quantities, L H L' row by row, each from the values present when it is
// formed (a function may name derived quantities before it).
void calc_add_svars(const LinFun& lf) {
  auto& h2 = derivs.hess2;
  for (int p = estimates.nsigs + 1; p <= estimates.nsigz; ++p)
    for (int q = 1; q <= p; ++q) {
      double s = 0.0;
      for (const auto& [u, cu] : lf[static_cast<std::size_t>(p)])
        for (const auto& [v, cv] : lf[static_cast<std::size_t>(q)]) s += cu * cv * h2(v, u);
      h2(p, q) = h2(q, p) = s;
    }
}

}  // namespace

void clear_held(std::vector<double>& ai, int n, bool (*held)(int)) {
  for (int i = 1; i <= n; ++i) {
    if (!held(i)) continue;
    for (int j = 1; j <= n; ++j) ai[static_cast<std::size_t>(ihmssf(std::min(i, j), std::max(i, j), n) - 1)] = 0.0;
  }
}

double dpartial(int a, int b) {
  auto ell = [](int x) { return estimates.parlogs(x) ? std::exp(estimates.parvec(x)) : estimates.parvec(x); };
  return estimates.parlogs(a) ? ell(b) * ell(a) : ell(b);
}

void approxai_covs() {
  // set up: results of an earlier call are replaced (the penalised series
  // writes the summary once per tuning factor)
  const int nsigz = estimates.nsigz, mfit = numbers.mfit, nmat = numbers.krand + 2;
  auto& d = derivs;
  d.hess2.alloc("hess2", 1, nsigz, 1, nsigz, 0.0);
  d.c2v_mfit = mfit;
  d.c2v_nmat = nmat;
  d.cov2vec_flat.alloc("cov2vec", 1, static_cast<std::int64_t>(mfit) * mfit * nmat, 0);

  // compute
  runresults.serrors = false;
  const bool ok = options.principal ? approx_par_scale() : approx_cov_scale();
  if (!ok) return;
  runresults.serrors = true;
  LinFun lf(static_cast<std::size_t>(nsigz) + 1);
  set_lin_funcs(lf);
  calc_add_svars(lf);
}

}  // namespace zl
