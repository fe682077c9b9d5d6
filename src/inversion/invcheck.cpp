#include "inversion/invcheck.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "inversion/inversion.h"
#include "io/fmt.h"

namespace zl::inverse_only_detail {

// ---- numbers on a scale of their own ----------------------------------------

Wide::Wide(double x) {
  if (x == 0.0 || !std::isfinite(x)) {
    m = x;
    return;
  }
  int q = 0;
  m = std::frexp(x, &q);
  e = q;
}

namespace {

// m 2^e normalised: m a double of any size, e an exponent.
Wide wide(double m, std::int64_t e) {
  Wide w(m);
  if (w.m != 0.0 && std::isfinite(w.m)) w.e += e;
  return w;
}

std::int64_t clamp_exponent(std::int64_t e) { return std::clamp<std::int64_t>(e, -4000, 4000); }

// The mantissas' product lies in [0.25, 1): no product overflows.
Wide operator*(const Wide& a, const Wide& b) { return wide(a.m * b.m, a.e + b.e); }

Wide operator+(const Wide& a, const Wide& b) {
  if (b.m == 0.0) return a;
  if (a.m == 0.0) return b;
  const Wide& hi = a.e >= b.e ? a : b;
  const Wide& lo = a.e >= b.e ? b : a;
  return wide(hi.m + std::ldexp(lo.m, static_cast<int>(clamp_exponent(lo.e - hi.e))), hi.e);
}

Wide& operator+=(Wide& a, const Wide& b) { return a = a + b; }
Wide operator-(Wide a) {
  a.m = -a.m;
  return a;
}
Wide operator-(const Wide& a, const Wide& b) { return a + (-b); }

// The operations the products below take from the number they sum in.
double mag(double x) { return std::fabs(x); }
Wide mag(Wide x) {
  x.m = std::fabs(x.m);
  return x;
}
double nonneg(double x) { return std::max(x, 0.0); }
Wide nonneg(const Wide& x) { return x.m < 0.0 ? Wide(0.0) : x; }
bool finite(double x) { return std::isfinite(x); }
bool finite(const Wide& x) { return std::isfinite(x.m); }

// r > a, and r / a as a double (0 when r is 0, infinite when a alone is),
// for r, a >= 0
bool above(double r, double a) { return r > a; }
bool above(const Wide& r, const Wide& a) {
  if (r.m == 0.0) return false;
  if (a.m == 0.0) return true;
  return r.e != a.e ? r.e > a.e : r.m > a.m;
}
double ratio(double r, double a) { return a > 0.0 ? r / a : (r > 0.0 ? INFINITY : 0.0); }
double ratio(const Wide& r, const Wide& a) {
  if (r.m == 0.0) return 0.0;
  if (a.m == 0.0) return INFINITY;
  return std::ldexp(r.m / a.m, static_cast<int>(clamp_exponent(r.e - a.e)));
}

// A double that the plain sums hold with all their digits: a finite
// number, 0, or one not below the normal numbers.
bool plain(double x) { return std::isfinite(x) && (x == 0.0 || std::fabs(x) >= DBL_MIN); }

// The value as the messages show it: the free form of a double, or beyond
// its range the decimal exponent worked out from the binary one.
std::string text(double x) { return fmt::free_item(x); }
std::string text(const Wide& x) {
  if (!std::isfinite(x.m) || x.m == 0.0 || (x.e > -1000 && x.e < 1000))
    return fmt::free_item(std::ldexp(x.m, static_cast<int>(x.e)));
  const double l = std::log10(std::fabs(x.m)) + static_cast<double>(x.e) * std::log10(2.0);
  double k = std::floor(l);
  double mant = std::pow(10.0, l - k);
  if (mant >= 9.9999999995) {
    mant /= 10.0;
    k += 1.0;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%.10GE%+.0f", x.m < 0.0 ? "-" : "", mant, k);
  return buf;
}

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i - 1); }

// ---- the products, in doubles or on scales of their own -------------------

// probe_rows: av = A v and absav = |A| |v| for the half-stored a of order n,
// summed in T, in one sweep of the triangle.
template <class T>
void probe_rows(const double* a, std::int64_t n, const std::vector<double>& v, std::vector<T>& av,
                std::vector<T>& absav) {
  av.assign(static_cast<std::size_t>(n), T(0.0));
  absav.assign(static_cast<std::size_t>(n), T(0.0));
  for (std::int64_t i = 1; i <= n; ++i) {
    const double* ai = a + (ihmii(i, n) - 1) - i;  // ai[j] = element (i, j), j >= i
    const double xi = v[at(i)], axi = std::fabs(xi);
    // |v| <= 1: a term is never beyond the range, only a sum
    T yi(ai[i] * xi), zi(std::fabs(ai[i]) * axi);
    for (std::int64_t j = i + 1; j <= n; ++j) {
      const double e = ai[j];
      if (e == 0.0) continue;
      yi += e * v[at(j)];
      zi += std::fabs(e * v[at(j)]);
      av[at(j)] += e * xi;
      absav[at(j)] += std::fabs(e) * axi;
    }
    av[at(i)] += yi;
    absav[at(i)] += zi;
  }
}

// inverse_rows: x = G av and z = |G| absav for the half-stored g of order
// n, and which rows of g hold an element.
template <class T>
void inverse_rows(const double* g, std::int64_t n, const std::vector<T>& av, const std::vector<T>& absav,
                  std::vector<T>& x, std::vector<T>& z, std::vector<char>& held) {
  const std::size_t m = static_cast<std::size_t>(n);
  x.assign(m, T(0.0));
  z.assign(m, T(0.0));
  held.assign(m, 0);
  for (std::int64_t i = 1; i <= n; ++i) {
    const double* gi = g + (ihmii(i, n) - 1) - i;
    T xi(0.0), zi(0.0);
    for (std::int64_t j = i; j <= n; ++j) {
      const double e = gi[j];
      if (e == 0.0) continue;
      held[at(i)] = held[at(j)] = 1;
      xi += e * av[at(j)];
      zi += std::fabs(e) * absav[at(j)];
      if (j == i) continue;
      x[at(j)] += e * av[at(i)];
      z[at(j)] += std::fabs(e) * absav[at(i)];
    }
    x[at(i)] += xi;
    z[at(i)] += zi;
  }
}

// file_products: the rows of the file summed into y = A x and ay = |A| z:
// every record counted (an element in either triangle, a diagonal once),
// then each superseded value taken back out, so that the products are
// those of the matrix the dense store held.  A record beyond the order (a
// file changed since its first pass) belongs to no row of it and is
// passed over; the check then fails where the matrix differs.
template <class T>
void file_products(const MatrixFile& mf, const std::vector<Superseded>& sup, const std::vector<T>& x,
                   const std::vector<T>& z, std::int64_t n, std::vector<T>& y, std::vector<T>& ay) {
  // set up
  y.assign(static_cast<std::size_t>(n), T(0.0));
  ay.assign(static_cast<std::size_t>(n), T(0.0));
  auto add = [&](std::int64_t i, std::int64_t j, double e, double sign) {
    if (i < 1 || j < 1 || i > n || j > n) return;
    y[at(i)] += sign * e * x[at(j)];
    ay[at(i)] += sign * std::fabs(e) * z[at(j)];
    if (i == j) return;
    y[at(j)] += sign * e * x[at(i)];
    ay[at(j)] += sign * std::fabs(e) * z[at(i)];
  };
  // compute
  MatrixFile again = open_matrix_file(mf.name);
  MatrixRecord rec;
  for (std::int64_t k = 0; k < mf.nrec; ++k) {
    again.next(k, true, rec);
    add(rec.row, rec.col, rec.value, 1.0);
  }
  again.close();
  for (const Superseded& s : sup) add(s.row, s.col, s.value, -1.0);
  for (T& e : ay) e = nonneg(e);  // rounding of the superseded terms
}

// judge_rows: judge_inverse in T.  With T a double, overflow is set when
// some row's sums leave what a double holds with all its digits, and the
// verdict is then of no use.
template <class T>
InverseVerdict judge_rows(const MatrixFile& mf, const InverseProbe& p, const std::vector<T>& av,
                          const std::vector<T>& absav, const std::vector<Superseded>& sup, const double* g,
                          std::int64_t n, double tol, double zero, bool dependent, bool& overflow) {
  // set up: x = G (A v), z = |G| (|A| |v|)
  const std::size_t m = static_cast<std::size_t>(n);
  std::vector<T> x, z;
  std::vector<char> held;
  inverse_rows(g, n, av, absav, x, z, held);
  const bool full_rank = !dependent || std::all_of(held.begin(), held.end(), [](char h) { return h != 0; });

  // compute: each row's residual and what it is allowed
  std::vector<T> r(m), allow(m);
  if (full_rank) {
    for (std::size_t i = 0; i < m; ++i) {
      r[i] = mag(x[i] - T(p.v[i]));
      allow[i] = T(tol) * z[i];
    }
  } else {
    std::vector<T> ax, az;
    file_products(mf, sup, x, z, n, ax, az);
    double left = 0.0;  // sum over the rows left out of sqrt(ref_j) |v_j|
    for (std::size_t j = 0; j < m; ++j)
      if (!held[j]) left += std::sqrt(p.ref[j]) * std::fabs(p.v[j]);
    for (std::size_t i = 0; i < m; ++i) {
      r[i] = mag(ax[i] - av[i]);
      allow[i] = T(tol) * az[i] + T(held[i] ? 0.0 : 10.0 * zero * std::sqrt(p.ref[i]) * left);
    }
  }
  overflow = false;
  if constexpr (std::is_same_v<T, double>) {
    for (std::size_t i = 0; i < m && !overflow; ++i) overflow = !plain(r[i]) || !plain(allow[i]);
    if (overflow) return {};
  }

  // write: the row furthest above its allowance; a number that is no
  // finite number fails at once
  InverseVerdict vd;
  vd.full_rank = full_rank;
  double worst = 1.0;
  for (std::size_t i = 0; i < m; ++i) {
    const bool fin = finite(r[i]) && finite(allow[i]);
    if (fin && !above(r[i], allow[i])) continue;
    const double q = fin ? ratio(r[i], allow[i]) : INFINITY;
    if (vd.row != 0 && !(q > worst)) continue;
    vd.pass = false;
    vd.finite = fin;
    vd.row = static_cast<std::int64_t>(i) + 1;
    vd.residual = text(r[i]);
    vd.scale = text(allow[i]);
    worst = q;
    if (!fin) break;
  }
  return vd;
}

std::vector<Wide> widen(const std::vector<double>& x) { return {x.begin(), x.end()}; }

}  // namespace

InverseProbe probe_matrix(const double* a, std::int64_t n) {
  // set up: the probe, from a fixed seed
  InverseProbe p;
  const std::size_t m = static_cast<std::size_t>(n);
  p.v.resize(m);
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (double& e : p.v) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // sizes bounded away from 0: no row's own term is lost from |A| |v|
    const double u = static_cast<double>(seed >> 11) / 9007199254740992.0;  // 2^53: [0, 1)
    e = (seed & 1U) ? -(0.5 + 0.5 * u) : 0.5 + 0.5 * u;
  }
  // compute: A v and |A| |v| in doubles, and where a row's sum is beyond
  // what a double holds, every row on a scale of its own
  probe_rows(a, n, p.v, p.av, p.absav);
  if (!std::all_of(p.absav.begin(), p.absav.end(), plain)) probe_rows(a, n, p.v, p.wav, p.wabsav);
  std::vector<double> diag(m);
  for (std::int64_t i = 1; i <= n; ++i) diag[at(i)] = a[ihmii(i, n) - 1];
  p.ref = row_scales(std::move(diag));
  return p;
}

InverseVerdict judge_inverse(const MatrixFile& mf, const InverseProbe& p, const std::vector<Superseded>& sup,
                             const double* g, std::int64_t n, double tol, double zero, bool dependent) {
  bool overflow = false;
  if (p.wav.empty()) {
    InverseVerdict vd = judge_rows(mf, p, p.av, p.absav, sup, g, n, tol, zero, dependent, overflow);
    if (!overflow) return vd;
  }
  // Beyond what a double holds: the rows again, each on its own scale.
  const std::vector<Wide> wav = p.wav.empty() ? widen(p.av) : p.wav;
  const std::vector<Wide> wabsav = p.wav.empty() ? widen(p.absav) : p.wabsav;
  return judge_rows(mf, p, wav, wabsav, sup, g, n, tol, zero, dependent, overflow);
}

void check_inverse(const MatrixFile& mf, const std::string& how, const InverseProbe& p,
                   const std::vector<Superseded>& sup, const double* g, std::int64_t n, double zero, bool dependent) {
  // check
  const double tol = std::max(1e-6, 10.0 * zero);
  const InverseVerdict vd = judge_inverse(mf, p, sup, g, n, tol, zero, dependent);
  if (vd.pass) return;

  // write: the file, the method, the row and the measure
  const std::string row = "row " + std::to_string(vd.row);
  const std::string res = vd.full_rank ? "G A v - v" : "A G A v - A v";
  const std::string size = vd.full_rank ? "|G| |A| |v|" : "|A| |G| |A| |v|";
  int k = 0;
  errl_set(++k, fmt::free("***** ERROR : INVERSE - the inverse of \"" + mf.name + "\" by " + how + " fails its check"));
  if (!vd.finite) {
    errl_set(++k, fmt::free("   " + row + " of " + res + " is not a finite number"));
  } else {
    errl_set(++k, fmt::free("   " + row + " of " + res + " is " + vd.residual + ", above " + vd.scale + ", " +
                            fmt::free_item(tol) + " times " + row + " of " + size));
    if (!vd.full_rank)
      errl_set(++k, fmt::free("       (for a row left out as dependent, plus the Schur complement taken for zero)"));
  }
  errl_set(++k, fmt::free("   (v a fixed vector, |.| the absolute values element by element)"));
  errl_set(++k, fmt::free("   ... the method lost the matrix to rounding: a pivot drowned the other elements of its"));
  errl_set(++k, fmt::free("       row (elements that span many orders of size), so that neither the inverse nor the"));
  errl_set(++k, fmt::free("       rank and log determinant found would be those of the matrix"));
  errl_set(++k, fmt::free("   No inverse written"));
  write_errlines(1, k, true);
}

ElementAt first_not_finite(const double* a, std::int64_t n) {
  const double* ai = a;  // element (i, i) of row i
  for (std::int64_t i = 1; i <= n; ++i) {
    for (std::int64_t j = i; j <= n; ++j)
      if (!std::isfinite(ai[j - i])) return {i, j};
    ai += n - i + 1;
  }
  return {};
}

void stop_beyond(const MatrixFile& mf, const std::string& how, Beyond what, ElementAt at) {
  const std::string row = "   row " + std::to_string(at.row) + ": ";
  const std::string element = "element (" + std::to_string(at.row) + ", " + std::to_string(at.col) + ")";
  std::string line;
  switch (what) {
    case Beyond::Element: line = row + element + " of the inverse is"; break;
    case Beyond::Raised: line = row + element + " of the matrix with its eigenvalues raised is"; break;
    case Beyond::Sweep: line = row + "its diagonal in the sweep, after the rows swept before it, is"; break;
    case Beyond::Scaled: line = row + "its elements scaled to a unit diagonal, as the method takes them, are"; break;
    case Beyond::LogDet: line = "   the log determinant is"; break;
  }
  int k = 0;
  errl_set(++k, fmt::free("***** ERROR : INVERSE - the inverse of \"" + mf.name + "\" by " + how +
                          " is not representable in double precision"));
  errl_set(++k, fmt::free(line + " beyond the range of a double (" + fmt::free_item(DBL_MAX) + ")"));
  errl_set(++k, fmt::free("   ... the elements of the matrix span too many orders of size for its inverse, or for"));
  errl_set(++k, fmt::free("       the steps that compute it"));
  errl_set(++k, fmt::free("   No inverse written"));
  write_errlines(1, k, true);
  throw Stop{1, ""};  // not reached
}

void stop_empty_row(const MatrixFile& mf, const std::string& how, std::int64_t row) {
  int k = 0;
  errl_set(++k, fmt::free("***** ERROR : INVERSE - row " + std::to_string(row) + " of \"" + mf.name +
                          "\" holds no element: the matrix (of order " + std::to_string(mf.nrow) + ") is singular"));
  errl_set(++k, fmt::free("   ... \"" + how + "\" inverts a positive definite matrix only; \"--inv\", \"--invert\""));
  errl_set(++k, fmt::free("       and \"--invrev\" give a generalised inverse of a singular matrix (to order 10000)"));
  errl_set(++k, fmt::free("   No inverse written"));
  write_errlines(1, k, true);
  throw Stop{1, ""};  // not reached
}

}  // namespace zl::inverse_only_detail
