#include "output/apprxaicovs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "covariance/canondec.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "output/variancesum.h"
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

// The title of "AvInfoCovs" of a reduced-rank fit, after "#  ".
constexpr const char* kSamplingCovsTitle =
    "Sampling covariances of the covariance components (the inverse AI matrix carried from the parameters)";

// A direction of no information comes from a sweep of a matrix scaled to a
// unit diagonal with a pivot limit of 1e-8: its entries, and the
// components of a gradient along it, are known to about 1e-4 of their
// largest; below that they are rounding.
constexpr double kNullEntry = 1e-4;
constexpr double kNullLoad = 1e-4;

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

// What the best point file says of its point: its log likelihood (first
// value of its first record) and the checksum of its matrices.
struct BestHead {
  double logl = 0.0;
  bool have_sum = false;
  std::uint64_t sum = 0;
};

// best_head: false when the log likelihood cannot be read.
bool best_head(BestHead& b) {
  if (!open_input(io::kBestIn, filenames.bestfile)) return false;
  const bool ok = read_first_value(io::kBestIn, b.logl);
  close_input(io::kBestIn);
  b.have_sum = ok && bestpoint_checksum(filenames.bestfile, b.sum);
  return ok;
}

// of_best_point: the AI file name, of log L xl, belongs to the point of
// the best point file, by the stamp st that ends "AvInfoParms" where it
// has one; otherwise its matrix is that of another point, and the screen
// and the log say so and what to do.
bool of_best_point(const std::string& name, const BestHead& b, double xl, const AiStamp& st) {
  const AiTie tie = ai_tie(xl, st, b.logl, b.have_sum, b.sum);
  if (tie == AiTie::Same) return true;
  int l = 1;
  errl_set(l, fmt::free("Approximation of sampling covariances failed"));
  if (tie == AiTie::OtherLogL) errl_set(++l, fmt::free("-> discrepancy in log L too big", b.logl, xl));
  l = ai_tie_lines(tie, name, fmt::trimmed(filenames.bestfile), fmt::trimmed(filenames.aiparsfile), l + 1);
  errl_set(++l, fmt::free("  No sampling errors are given"));
  write_errlines(1, l, false);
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


// approxai_covs.approx_svars, covariance-scale route: hess2 = generalised
// inverse of the AI matrix of the covariance components (of the canonical
// parameters, for a canonical block, carried to its components).  dirs:
// the directions of no information of the components (none looked for
// with a canonical block, whose parameters are not the components).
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

  // compute: over the estimated components only
  clear_held(ai, n, component_held);
  const auto& pf = estimates.para_form;
  const bool canonical = pf.allocated() && pf.hi() >= 1 && pf(1) == ParForm::CanonDec;
  if (!canonical) dirs = ai_null_directions(ai, n, numbers.zero);
  invert_scaled(ai, n);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) derivs.hess2(i, j) = derivs.hess2(j, i) = ai[static_cast<std::size_t>(ihmssf(i, j, n) - 1)];
  if (canonical) canonical_to_components(n);
  return true;
}

// What a reading of "AvInfoParms" found.
enum class ParmsRead { Ok, NoHead, NoBest, OtherPoint, Short, NoForms };

// read_parms_file: from "AvInfoParms", open on kAvInfoIn (closed here) under
// the name name, its log L into xl and its stamp into st, its elements
// into ai (half-stored, order nparm) and the forms and pivot orders after
// them into forms; the file must belong to the point of best (nullptr: the
// best point's log L could not be read).  got and beyond: how far the
// element list was read, and whether an element beyond range ended it.
ParmsRead read_parms_file(const std::string& name, const BestHead* best, std::vector<double>& ai, AiForms& forms,
                          double& xl, AiStamp& st, std::int64_t& got, bool& beyond) {
  // check inputs: the file against the point of the best point file
  st = ai_file_stamp(name);
  const bool head = read_first_value(io::kAvInfoIn, xl);
  const ParmsRead early = !head  ? ParmsRead::NoHead
                          : !best ? ParmsRead::NoBest
                          : ai_tie(xl, st, best->logl, best->have_sum, best->sum) != AiTie::Same
                              ? ParmsRead::OtherPoint
                              : ParmsRead::Ok;
  if (early != ParmsRead::Ok) {
    close_input(io::kAvInfoIn);
    return early;
  }

  // compute: the elements, the separator line and the forms
  const int np = estimates.nparm;
  const std::int64_t nn = static_cast<std::int64_t>(np) * (np + 1) / 2;
  ai.assign(static_cast<std::size_t>(nn), 0.0);
  beyond = false;
  got = read_elements(io::kAvInfoIn, nn, ai.data(), beyond);
  std::string_view line;
  const bool have_forms = got == nn && next_input_line(io::kAvInfoIn, line) == LineRead::Ok &&
                          read_ai_forms(io::kAvInfoIn, numbers.krand, model.rr_resteps * numbers.mfit, forms);
  close_input(io::kAvInfoIn);
  return got < nn ? ParmsRead::Short : have_forms ? ParmsRead::Ok : ParmsRead::NoForms;
}

// The information matrix of "AvInfoParms" into ai (half-stored, order
// nparm), with the forms that say what its parameters are, and the log L
// of the file in xl; false (with the screen lines that say why) when the
// file is not that of the best point, or is short or without its forms.
bool read_ai_parms(std::vector<double>& ai, AiForms& forms, double& xl) {
  // check inputs: the log L of the best point
  const std::string name(fmt::trim(filenames.aiparsfile));
  BestHead best;
  const bool have_best = best_head(best);
  open_ai_file(name);

  // compute
  std::int64_t got = 0;
  bool beyond = false;
  AiStamp st;
  switch (read_parms_file(name, have_best ? &best : nullptr, ai, forms, xl, st, got, beyond)) {
    case ParmsRead::Ok: break;
    case ParmsRead::NoHead: no_head(name); return false;
    case ParmsRead::NoBest: return false;
    case ParmsRead::OtherPoint: of_best_point(name, best, xl, st); return false;
    case ParmsRead::Short:
      short_file(name, got, static_cast<std::int64_t>(ai.size()), beyond);
      return false;
    case ParmsRead::NoForms:
      io::screen(fmt::free("Approximation of sampling covariances failed"));
      io::screen(fmt::free("-> no forms and pivot orders of the matrices after the elements of file \"" + name + "\""));
      return false;
  }
  // each step's block of a pivot order holds the matrix's rows
  for (int m = 0; m <= numbers.krand; ++m) {
    const int kk = model.kkfit(m), steps = m == 0 ? model.rr_resteps : 1;
    for (int s = 0; s < steps; ++s)
      if (!pivot_order_sound(forms.order[static_cast<std::size_t>(m)].data() + static_cast<std::ptrdiff_t>(kk) * s, kk)) {
        io::screen(fmt::free("Approximation of sampling covariances failed"));
        io::screen(fmt::free("-> the pivot order of " + ai_matrix_label(m) + " in file \"" + name + "\" is no order of its rows"));
        io::screen(fmt::free("-> one more iterate (run options -c --aireml1) writes the file anew"));
        return false;
      }
  }
  return true;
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

// approxai_covs.approx_svars, parameter-scale route (reduced-rank fits):
// the inverse AI matrix of the parameters carried to the covariance
// components, each the sum of products of two factor elements.  The
// parameters are those of the forms and pivot orders that "AvInfoParms"
// records: a later run (--best) may pivot otherwise, and its own would
// take the file's information for other elements.
bool approx_par_scale() {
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
  if (same_forms(forms, krand, model.rr_resteps * mfit)) {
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
  invert_scaled(ai, np);
  std::vector<double> hess(static_cast<std::size_t>(np) * np);
  half2full(ai.data(), hess.data(), np, np);
  auto H = [&](int a, int b) { return hess[static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(b - 1) * np]; };

  // compute: product tables, component c = sum over its pairs (a, b) of la lb
  std::vector<std::vector<std::pair<int, int>>> pairs(static_cast<std::size_t>(nsigs) + 1);
  std::vector<int> ivv(static_cast<std::size_t>(mfit) * mfit);
  auto IV = [&](int i, int k) -> int& { return ivv[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(k - 1) * mfit]; };
  int ipar = 0, icomp = 0;
  for (int m = 0; m <= krand; ++m) {
    const int kk = model.kkfit(m), kr = model.krfit(m);
    const bool diag = model.diagonal(m) != 0;
    const auto km = static_cast<std::size_t>(m);
    const int steps = m == 0 ? model.rr_resteps : 1;
    for (estimates.mestep = 1; estimates.mestep <= steps; ++estimates.mestep) {
      const int k1 = kk * (estimates.mestep - 1);
      std::fill(ivv.begin(), ivv.end(), 0);
      for (int i = 1; i <= kr; ++i)
        for (int j = i; j <= kk; ++j) {
          if (i < j && diag) break;
          IV(forms.order[km][static_cast<std::size_t>(k1 + j - 1)], i) = ++ipar;
        }
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= kk; ++j) {
          if (i < j && diag) break;
          if (++icomp > nsigs) break;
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
// formed (a function may name derived quantities before it); a sampling
// variance within rounding of 0 is 0 (VarianceSum).
void calc_add_svars(const LinFun& lf) {
  auto& h2 = derivs.hess2;
  for (int p = estimates.nsigs + 1; p <= estimates.nsigz; ++p)
    for (int q = 1; q <= p; ++q) {
      VarianceSum s;
      for (const auto& [u, cu] : lf[static_cast<std::size_t>(p)])
        for (const auto& [v, cv] : lf[static_cast<std::size_t>(q)]) s.add(cu * cv * h2(v, u));
      h2(p, q) = h2(q, p) = p == q ? s.value() : s.raw();
    }
}

// The forms of "AvInfoParms" when it belongs to the best point; false when
// the file is missing, of another point or without its forms.
bool best_point_forms(AiForms& forms) {
  BestHead best;
  const std::string name = fmt::trimmed(filenames.aiparsfile);
  if (!best_head(best) || !open_input(io::kAvInfoIn, name)) return false;
  std::vector<double> ai;
  std::int64_t got = 0;
  bool beyond = false;
  double xl = 0.0;
  AiStamp st;
  return read_parms_file(name, &best, ai, forms, xl, st, got, beyond) == ParmsRead::Ok;
}

// approxai_covs.set_null_loads: the directions of no information carried
// to every position of the covariance vector: the components' own entries,
// then each derived quantity from the rows of lf, in order (a function may
// name derived quantities before it).
void set_null_loads(const LinFun& lf, const std::vector<std::vector<double>>& dirs) {
  auto& d = derivs;
  const int nsigz = estimates.nsigz, np = estimates.nparm, nk = static_cast<int>(dirs.size());
  d.nnull = nk;
  d.nullload.alloc("nullload", 1, std::max(nsigz, 1), 1, std::max(nk, 1), 0.0);
  d.nullabs.alloc("nullabs", 1, std::max(nsigz, 1), 1, std::max(nk, 1), 0.0);
  for (int k = 1; k <= nk; ++k) {
    const std::vector<double>& w = dirs[static_cast<std::size_t>(k - 1)];
    for (int p = 1; p <= std::min(np, nsigz); ++p) {
      d.nullload(p, k) = w[static_cast<std::size_t>(p - 1)];
      d.nullabs(p, k) = std::fabs(w[static_cast<std::size_t>(p - 1)]);
    }
    for (int p = estimates.nsigs + 1; p <= nsigz; ++p)
      for (const auto& [u, c] : lf[static_cast<std::size_t>(p)]) {
        if (u < 1 || u > nsigz || u == p) continue;
        d.nullload(p, k) += c * d.nullload(u, k);
        d.nullabs(p, k) += std::fabs(c) * d.nullabs(u, k);
      }
  }
}

// approxai_covs.report_inseparable: the components that the AI matrix
// cannot separate, on the screen and in the log.
void report_inseparable() {
  const std::vector<std::string> names = inseparable_components();
  if (names.empty()) return;
  errl_set(1, fmt::free("The average information matrix is singular: the data cannot separate these"));
  errl_set(2, fmt::free("components, and only combinations of them are estimable:"));
  write_errlines(1, 2, false);
  for (const std::string& n : names) {
    errl_set(1, fmt::X(4) + n);
    write_errlines(1, 1, false);
  }
  errl_set(1, fmt::free("... they are given no sampling errors"));
  write_errlines(1, 1, false);
}

}  // namespace

void check_readai_files() {
  // check inputs: the covariance-scale route takes the information of
  // "AvInfoCovs" for the components, the reduced-rank route that of
  // "AvInfoParms" for factor elements; canonical parameters are neither
  if (!options.readaipars) return;
  const std::string pars(fmt::trim(filenames.aiparsfile));
  const std::string held(fmt::trim(options.principal ? filenames.aiparsfile : filenames.aicovsfile));

  // compute: the form this run is in, and that of the analysis the files come from
  std::string why;
  const auto& pf = estimates.para_form;
  bool canonical = options.penalize && !penalties.no_canon;
  for (int m = pf.allocated() ? pf.lo() : 0; pf.allocated() && m <= pf.hi(); ++m) canonical = canonical || pf(m) == ParForm::CanonDec;
  if (canonical) {
    why = " ... the parameter file asks for it (PENALTY CANEIG)";
  } else if (AiForms forms; best_point_forms(forms)) {
    for (int m = 0; m <= numbers.krand && why.empty(); ++m)
      if (forms.form[static_cast<std::size_t>(m)] == ParForm::CanonDec)
        why = " ... \"" + pars + "\" gives the form \"CanonDec\" for matrix " + std::to_string(m) + " (\"" +
              fmt::trimmed(model.krandom(m)) + "\")";
  }
  if (why.empty()) return;

  // write: the run stops before its summary is begun
  errl_set(1, fmt::free("--readai not implemented for the canonical decomposition (form \"CanonDec\")"));
  errl_set(2, fmt::free(why));
  errl_set(3, fmt::free(" ... \"" + held +
                        "\" holds the information on its canonical parameters, which the estimation run alone"));
  errl_set(4, fmt::free("     carries to the covariances: its sampling errors are in \"" +
                        std::string(fmt::trim(filenames.estfile)) + "\""));
  write_errlines(1, 4, true);
}

std::vector<std::vector<double>> ai_null_directions(const std::vector<double>& ai, int n, double zero) {
  // set up: the matrix scaled to a unit diagonal; rows without information
  // (held ones among them) take no part
  std::vector<double> sc = unit_diagonal_scales(ai.data(), n);
  for (int i = 1; i <= n; ++i)
    if (!(ai[static_cast<std::size_t>(ihmii(i, n) - 1)] > 0.0)) sc[static_cast<std::size_t>(i - 1)] = 0.0;
  std::vector<double> s = ai;
  scale_half(s.data(), n, sc);
  auto S = [&](int i, int j) { return s[static_cast<std::size_t>(ihmssf(i, j, n) - 1)]; };

  // compute: the sweep of the generalised inverse, which pivots the rows
  // it can and leaves the others out
  std::vector<double> g = s;
  double det = 0.0;
  int rank = 0;
  dxjxhf(g.data(), det, zero, rank, n, false);
  auto G = [&](int i, int j) { return g[static_cast<std::size_t>(ihmssf(i, j, n) - 1)]; };
  std::vector<int> swept, left;
  for (int i = 1; i <= n; ++i) {
    if (sc[static_cast<std::size_t>(i - 1)] == 0.0) continue;
    (G(i, i) != 0.0 ? swept : left).push_back(i);
  }

  // compute: each row left out, less its combination of the rows swept
  std::vector<std::vector<double>> dirs;
  for (const int u : left) {
    std::vector<double> v(static_cast<std::size_t>(n), 0.0);
    v[static_cast<std::size_t>(u - 1)] = 1.0;
    for (const int p : swept) {
      double x = 0.0;
      for (const int q : swept) x += G(p, q) * S(q, u);
      v[static_cast<std::size_t>(p - 1)] = -x;
    }
    double big = 0.0;
    for (const double x : v) big = std::max(big, std::fabs(x));
    for (int i = 1; i <= n; ++i) {
      double& x = v[static_cast<std::size_t>(i - 1)];
      x = std::fabs(x) < kNullEntry * big ? 0.0 : x * sc[static_cast<std::size_t>(i - 1)];
    }
    dirs.push_back(std::move(v));
  }
  return dirs;
}

bool separable(const std::vector<std::pair<int, double>>& g) {
  const auto& d = derivs;
  if (d.nnull <= 0 || !d.nullload.allocated()) return true;
  for (int k = 1; k <= d.nnull; ++k) {
    double load = 0.0, size = 0.0;
    for (const auto& [p, c] : g) {
      if (p < 1 || p > d.nullload.hi1()) continue;
      load += c * d.nullload(p, k);
      size += std::fabs(c) * d.nullabs(p, k);
    }
    if (size > 0.0 && std::fabs(load) > kNullLoad * size) return false;
  }
  return true;
}

std::vector<std::string> inseparable_components() {
  std::vector<std::string> names;
  for (int p = 1; p <= std::min(estimates.nsigs, estimates.nsigz); ++p)
    if (!separable(p)) names.push_back(fmt::trimmed(estimates.covnames(p)) + " (no." + fmt::I(p, 4) + ")");
  return names;
}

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

void approxai_covs() {
  // set up: results of an earlier call are replaced (the penalised series
  // writes the summary once per tuning factor)
  const int nsigz = estimates.nsigz, mfit = numbers.mfit, nmat = numbers.krand + 2;
  auto& d = derivs;
  d.hess2.alloc("hess2", 1, nsigz, 1, nsigz, 0.0);
  d.c2v_mfit = mfit;
  d.c2v_nmat = nmat;
  d.cov2vec_flat.alloc("cov2vec", 1, static_cast<std::int64_t>(mfit) * mfit * nmat, 0);

  d.nnull = 0;

  // compute
  runresults.serrors = false;
  std::vector<std::vector<double>> dirs;
  const bool ok = options.principal ? approx_par_scale() : approx_cov_scale(dirs);
  if (!ok) return;
  runresults.serrors = true;
  LinFun lf(static_cast<std::size_t>(nsigz) + 1);
  set_lin_funcs(lf);
  calc_add_svars(lf);

  // write: what the AI matrix cannot separate
  set_null_loads(lf, dirs);
  report_inseparable();
}

}  // namespace zl
