// The residual matrices of the trait combinations.
#include "covariance/combiresid.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/recordinverse.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

// Which record pairs of a combination take an element (a, b) of the
// trait-level matrix: none, each record of trait a with itself, every
// record of a with every record of b, or the k-th of a with the k-th of b.
enum class Pairs { None, Own, All, Aligned };

// The repeated-records option as the patterns read it: records of
// different traits share the residual covariance always (the default and
// INDESCR) or when aligned (ALIGNED), the PEQ covariance always (INDESCR,
// ALIGNED, TSELECT).  TSELECT pairs records by their time classes, which
// belong to a subject, not to a combination: its subjects have matrices
// of their own (options.carry_tvar) and no units.
struct CrossRule {
  bool residual_all = true, residual_aligned = false, peq_all = false;
};

CrossRule cross_rule() {
  const std::string& o = residualvars.repeat_resids;
  CrossRule r;
  r.residual_aligned = o == "ALIGNED";
  r.residual_all = o != "ALIGNED" && o != "ZEROALL" && o != "TSELECT";
  r.peq_all = o == "INDESCR" || o == "ALIGNED" || o == "TSELECT";
  return r;
}

// The unit's pairs among records counted by mark (records per trait).
Pairs unit_pairs(const RdUnit& u, const std::int32_t* mark, const CrossRule& r) {
  if (mark[u.a - 1] < 1 || mark[u.b - 1] < 1) return Pairs::None;
  if (u.irand == 0) {
    if (u.a == u.b) return Pairs::Own;
    return r.residual_all ? Pairs::All : r.residual_aligned ? Pairs::Aligned : Pairs::None;
  }
  if (u.a == u.b) return Pairs::All;
  return r.peq_all ? Pairs::All : Pairs::None;
}

// First record (0-based) of every trait of a combination; offsets[q - 1]
// for trait q, offsets[nq] the records of the combination.
std::vector<int> record_starts(const std::int32_t* mark, int nq) {
  std::vector<int> off(static_cast<std::size_t>(nq) + 1, 0);
  for (int q = 1; q <= nq; ++q) off[static_cast<std::size_t>(q)] = off[static_cast<std::size_t>(q - 1)] + mark[q - 1];
  return off;
}

// Position (0-based) of the first element of column j (0-based) of the
// lower triangle, that is of row j of the half-stored upper triangle.
inline std::int64_t column_start(std::int64_t j, std::int64_t n) { return j * n - j * (j - 1) / 2; }

// The half-stored h of order n as a full matrix f (both triangles).
void unpack_full(const double* h, std::int64_t n, double* f) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double* col = h + column_start(j, n);
    for (std::int64_t i = j; i < n; ++i) f[i + j * n] = f[j + i * n] = col[i - j];
  }
}

// The lower triangle of the full f (order n) half-stored into h.
void pack_lower(const double* f, std::int64_t n, double* h) {
  for (std::int64_t j = 0; j < n; ++j) std::copy(f + j + j * n, f + (j + 1) * n, h + column_start(j, n));
}

// Element (i, j) (0-based, either order) of the half-stored h of order n.
inline double half_at(const double* h, std::int64_t n, std::int64_t i, std::int64_t j) {
  return i >= j ? h[column_start(j, n) + (i - j)] : h[column_start(i, n) + (j - i)];
}

// s = the sum of columns j0 .. j0 + m - 1 of the symmetric h (half-stored,
// order n), in one pass over its lower triangle.
void column_sums(const double* h, std::int64_t n, int j0, int m, std::vector<double>& s) {
  s.assign(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t j = 0; j < n; ++j) {
    const double* col = h + column_start(j, n);
    const bool in_j = j >= j0 && j < j0 + m;
    double sj = 0.0;
    for (std::int64_t i = j; i < n; ++i) {
      const double x = col[i - j];
      if (in_j) s[static_cast<std::size_t>(i)] += x;
      if (i != j && i >= j0 && i < j0 + m) sj += x;
    }
    s[static_cast<std::size_t>(j)] += sj;
  }
}

// A unit's pairs in combination c: their kind and where its traits'
// records start.
struct UnitPlace {
  Pairs pairs = Pairs::None;
  int a0 = 0, na = 0, b0 = 0, nb = 0;
};

UnitPlace unit_place(const RdUnit& u, const std::int32_t* mark, const std::vector<int>& off, const CrossRule& r) {
  UnitPlace p;
  p.pairs = unit_pairs(u, mark, r);
  p.a0 = off[static_cast<std::size_t>(u.a - 1)];
  p.b0 = off[static_cast<std::size_t>(u.b - 1)];
  p.na = mark[u.a - 1];
  p.nb = mark[u.b - 1];
  return p;
}

// tr(M U) of the symmetric M (half-stored, order n) and the unit's
// pattern U.
double pattern_trace(const UnitPlace& p, const double* m, std::int64_t n) {
  double t = 0.0;
  switch (p.pairs) {
    case Pairs::Own:
      for (int i = 0; i < p.na; ++i) t += half_at(m, n, p.a0 + i, p.a0 + i);
      break;
    case Pairs::All:
      if (p.a0 == p.b0) {
        for (int j = 0; j < p.na; ++j) {
          t += half_at(m, n, p.a0 + j, p.a0 + j);
          for (int i = j + 1; i < p.na; ++i) t += 2.0 * half_at(m, n, p.a0 + i, p.a0 + j);
        }
      } else {
        for (int j = 0; j < p.nb; ++j)
          for (int i = 0; i < p.na; ++i) t += half_at(m, n, p.a0 + i, p.b0 + j);
        t *= 2.0;
      }
      break;
    case Pairs::Aligned:
      for (int k = 0; k < std::min(p.na, p.nb); ++k) t += half_at(m, n, p.a0 + k, p.b0 + k);
      t *= 2.0;
      break;
    case Pairs::None:
      break;
  }
  return t;
}

// The units present in combination c with their places.
struct PresentUnit {
  int unit = 0, slot = 0;
  UnitPlace place;
};

std::vector<PresentUnit> present_units(const ResidualVars& rv, int c) {
  std::vector<PresentUnit> out;
  if (!rv.rdslot.allocated() || rv.rdunits.empty()) return out;
  const std::int32_t* mark = combinations.nqcombi.ptr(1, c);
  const std::vector<int> off = record_starts(mark, numbers.nq);
  const CrossRule r = cross_rule();
  for (int u = 1; u <= static_cast<int>(rv.rdunits.size()); ++u) {
    const int s = rv.rdslot(u, c);
    if (s > 0) out.push_back({u, s, unit_place(rv.rdunits[static_cast<std::size_t>(u - 1)], mark, off, r)});
  }
  return out;
}

// Allocates m for the orders and counts given, or stops naming what.
void alloc_or_room_stop(CombiMats& m, const char* name, const std::string& what, const std::vector<int>& orders,
                        const std::vector<int>& counts) {
  const std::int64_t el = CombiMats::elements(orders, counts);
  const double bytes = el < 0 ? -1.0 : 8.0 * static_cast<double>(el);
  try {
    m.alloc(name, orders, counts);
  } catch (const std::bad_alloc&) {
    m.dealloc();
    residual_room_stop(what, bytes);
  }
}

}  // namespace

// ---- sizes and room ---------------------------------------------------------------

int combination_records(int c) {
  int n = 0;
  for (int q = 1; q <= numbers.nq; ++q) n += combinations.nqcombi(q, c);
  // one combination for every subject: its slice serves the largest
  if (combinations.mxcombi == 1) n = std::max(n, numbers.mobs_written());
  return n;
}

std::vector<int> combination_orders() {
  std::vector<int> n(static_cast<std::size_t>(std::max(combinations.ncombi, 0)));
  for (int c = 1; c <= combinations.ncombi; ++c) n[static_cast<std::size_t>(c - 1)] = combination_records(c);
  return n;
}

void alloc_combination_inverses() {
  auto& rv = residualvars;
  if (rv.eei.allocated()) return;
  const int ncombi = std::max(combinations.ncombi, 0);
  std::vector<int> orders(static_cast<std::size_t>(ncombi)), counts(orders.size(), 1);
  for (int c = 1; c <= ncombi; ++c) orders[static_cast<std::size_t>(c - 1)] = combination_records(c);
  alloc_or_room_stop(rv.eei, "EEI", "The inverse residual matrices of the trait combinations (EEI)", orders, counts);
}

void alloc_combination_derivatives() {
  // set up: the units.  The residual matrix's elements each, the
  // diagonal ones only when its parameters are the variances of a
  // diagonal matrix; those of the PEQ matrix that are its parameters.
  auto& rv = residualvars;
  const int nq = numbers.nq, ncombi = std::max(combinations.ncombi, 0);
  const int nrd = std::max(estimates.nrderivs, 0);
  rv.rdunits.clear();
  if (!options.carry_tvar) {
    const ParForm f0 = estimates.para_form.allocated() ? estimates.para_form(0) : ParForm::Variance;
    const bool diag_only =
        model.diagonal.allocated() && model.diagonal(0) && (f0 == ParForm::Variance || f0 == ParForm::Original);
    for (int a = 1; a <= nq; ++a)
      for (int b = a; b <= (diag_only ? a : nq); ++b) rv.rdunits.push_back({0, a, b});
    const int kp = rv.krndpeq;
    if (kp > 0) {
      const int kpeq = model.kkfit(kp);
      const bool diag = model.diagonal(kp) != 0;
      for (int i = 1; i <= std::min(numbers.nq_repeats, kpeq); ++i)
        for (int j = i; j <= (diag ? i : kpeq); ++j) {
          const int a = model.kqrun(i, kp), b = model.kqrun(j, kp);  // as the derivatives place them
          if (a < 1 || b < 1) continue;
          const RdUnit u{kp, std::min(a, b), std::max(a, b)};
          const bool seen = std::any_of(rv.rdunits.begin(), rv.rdunits.end(),
                                        [&](const RdUnit& x) { return x.irand == u.irand && x.a == u.a && x.b == u.b; });
          if (!seen) rv.rdunits.push_back(u);
        }
    }
  }
  const int nunit = static_cast<int>(rv.rdunits.size());

  // set up: each unit's matrix in the combinations whose records it pairs
  rv.rdslot.alloc("rdslot", 1, nunit, 1, ncombi, 0);
  std::vector<int> orders(static_cast<std::size_t>(ncombi)), counts(orders.size(), 0);
  const CrossRule r = cross_rule();
  for (int c = 1; c <= ncombi; ++c) {
    orders[static_cast<std::size_t>(c - 1)] = combination_records(c);
    const std::int32_t* mark = combinations.nqcombi.ptr(1, c);
    for (int u = 1; u <= nunit; ++u)
      if (unit_pairs(rv.rdunits[static_cast<std::size_t>(u - 1)], mark, r) != Pairs::None)
        rv.rdslot(u, c) = ++counts[static_cast<std::size_t>(c - 1)];
  }

  // write
  rv.rdcoef.alloc("rdcoef", 1, nunit, 1, nrd, 0.0);
  rv.trunit.alloc("trunit", 1, nunit, 1, ncombi, 0.0);
  alloc_or_room_stop(rv.rdr, "RDR", "The residual derivative matrices of the trait combinations (RDR)", orders, counts);
}

// ---- inverses ---------------------------------------------------------------

void invert_residual(double* a, std::int64_t n, double zz, double& det, int& nrank, int& nneg) {
  // set up: a positive definite matrix takes LAPACK's pivoted Cholesky
  // factor, which pivots as the sweeps do; any other the sweeps, for
  // their rank and pivots
  det = 0.0;
  nrank = 0;
  nneg = 0;
  if (n < 1) return;
  WorkBlock<double> fb, work;
  fb.grow(static_cast<std::size_t>(n * n));
  work.grow(static_cast<std::size_t>(2 * n));
  double* f = fb.data();
  unpack_full(a, n, f);
  std::vector<int> piv(static_cast<std::size_t>(n));
  int rank = 0;
  const int info =
      lapack::dpstrf('L', static_cast<int>(n), f, static_cast<int>(n), piv.data(), rank, zz, work.data());
  // (LAPACK tests the first pivot, the largest diagonal, for a positive
  // value only, not against the tolerance)
  double first = 0.0;
  for (std::int64_t i = 0; i < n; ++i) first = std::max(first, a[column_start(i, n)]);
  if (info != 0 || rank < n || !(first > zz)) {
    dxjxhf(a, det, zz, nrank, n, false, &nneg);
    return;
  }

  // compute: P' A P = L L', so A^-1 = P (L L')^-1 P'
  for (std::int64_t i = 0; i < n; ++i) det += 2.0 * std::log(f[i + i * n]);
  if (lapack::dpotri('L', static_cast<int>(n), f, static_cast<int>(n)) != 0) {
    dxjxhf(a, det, zz, nrank, n, false, &nneg);
    return;
  }

  // write
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = j; i < n; ++i) {
      const std::int64_t r = piv[static_cast<std::size_t>(i)] - 1, s = piv[static_cast<std::size_t>(j)] - 1;
      const std::int64_t lo = std::min(r, s), hi = std::max(r, s);
      a[column_start(lo, n) + (hi - lo)] = f[i + j * n];
    }
  nrank = static_cast<int>(n);
}

// ---- derivative products ------------------------------------------------------

void form_unit_products(const std::vector<char>& structured) {
  // set up
  auto& rv = residualvars;
  if (!rv.rdr.allocated() || rv.rdunits.empty()) return;
  WorkBlock<double> ainvb, cb;
  std::vector<double> u, w;
  RecordInverse ri;

  // compute: combination by combination
  for (int ic = 1; ic <= rv.rdr.combinations(); ++ic) {
    const std::vector<PresentUnit> units = present_units(rv, ic);
    if (units.empty()) continue;
    const int n = rv.eei.order(ic);
    const double* h = rv.eei.mat(ic);
    const int* mark = combinations.nqcombi.ptr(1, ic);
    const int nq = numbers.nq;
    const bool by_structure = static_cast<std::size_t>(ic) <= structured.size() &&
                              structured[static_cast<std::size_t>(ic - 1)] != 0 &&
                              record_inverse(nq, model.kkfit(0), mark, rv.sige.ptr(1, 1), rv.sigr.ptr(1, 1),
                                             0.01 * numbers.zero, ri) &&
                              ri.n == n;
    // the unit's matrix by the structure of R^-1 where it serves: O(n^2)
    bool dense = false;
    for (const PresentUnit& pu : units) {
      const UnitPlace& p = pu.place;
      if (p.pairs != Pairs::Own && p.pairs != Pairs::Aligned) continue;
      if (!by_structure) {
        dense = true;
        continue;
      }
      const RdUnit& x = rv.rdunits[static_cast<std::size_t>(pu.unit - 1)];
      std::vector<double> hh(static_cast<std::size_t>(nq) * nq, 0.0);
      hh[static_cast<std::size_t>((x.a - 1) + (x.b - 1) * nq)] = hh[static_cast<std::size_t>((x.b - 1) + (x.a - 1) * nq)] = 1.0;
      form_half(ri, derivative_product(ri, record_derivative(nq, 0, hh.data(), nq)), rv.rdr.mat(ic, pu.slot));
    }
    // else R^-1 full, once
    double* ainv = nullptr;
    double* c = nullptr;
    if (dense) {
      const std::size_t nn = static_cast<std::size_t>(n) * n;
      ainvb.grow(nn);
      cb.grow(nn);
      ainv = ainvb.data();
      c = cb.data();
      unpack_full(h, n, ainv);
    }
    for (const PresentUnit& pu : units) {
      const UnitPlace& p = pu.place;
      double* out = rv.rdr.mat(ic, pu.slot);
      double tr = 0.0;
      switch (p.pairs) {
        case Pairs::Own:
          // -R^-1_a R^-1_a' over the columns of trait a
          if (dense) {
            lapack::dsyrk('L', 'N', n, p.na, -1.0, ainv + static_cast<std::size_t>(p.a0) * n, n, 0.0, c, n);
            pack_lower(c, n, out);
          }
          for (int i = 0; i < p.na; ++i) tr += half_at(h, n, p.a0 + i, p.a0 + i);
          break;
        case Pairs::Aligned: {
          const int m = std::min(p.na, p.nb);
          if (dense) {
            lapack::dsyr2k('L', 'N', n, m, -1.0, ainv + static_cast<std::size_t>(p.a0) * n, n,
                           ainv + static_cast<std::size_t>(p.b0) * n, n, 0.0, c, n);
            pack_lower(c, n, out);
          }
          for (int k = 0; k < m; ++k) tr += 2.0 * half_at(h, n, p.a0 + k, p.b0 + k);
          break;
        }
        case Pairs::All: {
          // the pattern is 1 1' between the traits: a rank-one or rank-two
          // update by the sums of the columns
          column_sums(h, n, p.a0, p.na, u);
          const bool same = p.a0 == p.b0;
          if (!same) column_sums(h, n, p.b0, p.nb, w);
          const std::vector<double>& v = same ? u : w;
          for (int j = 0; j < n; ++j) {
            double* col = out + column_start(j, n);
            const double uj = u[static_cast<std::size_t>(j)], vj = v[static_cast<std::size_t>(j)];
            for (int i = j; i < n; ++i) {
              const double ui = u[static_cast<std::size_t>(i)], vi = v[static_cast<std::size_t>(i)];
              col[i - j] = same ? -(ui * uj) : -(ui * vj + vi * uj);
            }
          }
          for (int i = 0; i < p.na; ++i) tr += v[static_cast<std::size_t>(p.a0 + i)];
          if (!same) tr *= 2.0;
          break;
        }
        case Pairs::None:
          break;
      }
      rv.trunit(pu.unit, ic) = tr;
    }
  }
}

void unit_coefficients(int irand, int ijpar, int kfit, const std::vector<double>& hh) {
  // set up: the unit of every element of the trait-level matrix
  auto& rv = residualvars;
  const int nunit = static_cast<int>(rv.rdunits.size());
  const int nq = numbers.nq;
  std::vector<int> index(static_cast<std::size_t>(nq) * nq, 0);
  for (int u = 1; u <= nunit; ++u) {
    const RdUnit& x = rv.rdunits[static_cast<std::size_t>(u - 1)];
    if ((x.irand == 0) == (irand == 0)) index[static_cast<std::size_t>((x.a - 1) + (x.b - 1) * nq)] = u;
  }

  // compute: the coefficients, elements (b, a) of hh, b >= a
  for (int u = 1; u <= nunit; ++u) rv.rdcoef(u, ijpar) = 0.0;
  for (int a = 1; a <= std::min(kfit, nq); ++a)
    for (int b = a; b <= std::min(kfit, nq); ++b) {
      const double x = hh[static_cast<std::size_t>((b - 1) + (a - 1) * kfit)];
      if (x == 0.0) continue;
      const int u = index[static_cast<std::size_t>((a - 1) + (b - 1) * nq)];
      if (u == 0) zlm_stop("rdr units");
      rv.rdcoef(u, ijpar) = x;
    }

  // write: per combination the flags and the trace of R^-1 dR
  for (int ic = 1; ic <= combinations.ncombi; ++ic) {
    bool any = false;
    double tr = 0.0;
    for (int u = 1; u <= nunit; ++u) {
      const double x = rv.rdcoef(u, ijpar);
      if (rv.rdslot(u, ic) == 0 || x == 0.0) continue;
      any = true;
      tr += x * rv.trunit(u, ic);
    }
    rv.llrdr(ic, ijpar) = any;
    rv.llrd2(ijpar, ic) = any;
    rv.trres1(ijpar, ic) = tr;
  }
}

// ---- for one subject ------------------------------------------------------------

void combination_rinv(const ResidualVars& rv, int c, int nobs, double* out, std::int64_t ld) {
  const int n = rv.eei.order(c);
  if (nobs > n) zlm_stop("combination_rinv");
  const double* h = rv.eei.mat(c);
  for (std::int64_t j = 0; j < nobs; ++j) {
    const double* col = h + column_start(j, n);
    for (std::int64_t i = j; i < nobs; ++i) out[i + j * ld] = out[j + i * ld] = col[i - j];
  }
}

void combination_rdr(const ResidualVars& rv, int c, int iparm, double* out, std::int64_t ld) {
  const int n = rv.eei.order(c);
  for (int j = 0; j < n; ++j) std::fill(out + j * ld, out + j * ld + n, 0.0);
  for (const PresentUnit& pu : present_units(rv, c)) {
    const double x = rv.rdcoef(pu.unit, iparm);
    if (x == 0.0) continue;
    const double* m = rv.rdr.mat(c, pu.slot);
    for (int j = 0; j < n; ++j) {
      const double* col = m + column_start(j, n);
      double* o = out + j * ld;
      for (int i = j; i < n; ++i) o[i] += x * col[i - j];
    }
  }
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i) out[j + i * ld] = out[i + j * ld];
}

void combination_dr_times(const ResidualVars& rv, int c, int iparm, const double* x, double* y) {
  const int n = rv.eei.order(c);
  std::fill(y, y + n, 0.0);
  for (const PresentUnit& pu : present_units(rv, c)) {
    const double h = rv.rdcoef(pu.unit, iparm);
    if (h == 0.0) continue;
    const UnitPlace& p = pu.place;
    switch (p.pairs) {
      case Pairs::Own:
        for (int i = 0; i < p.na; ++i) y[p.a0 + i] += h * x[p.a0 + i];
        break;
      case Pairs::Aligned:
        for (int k = 0; k < std::min(p.na, p.nb); ++k) {
          y[p.a0 + k] += h * x[p.b0 + k];
          y[p.b0 + k] += h * x[p.a0 + k];
        }
        break;
      case Pairs::All: {
        double sa = 0.0, sb = 0.0;
        for (int i = 0; i < p.na; ++i) sa += x[p.a0 + i];
        for (int i = 0; i < p.nb; ++i) sb += x[p.b0 + i];
        if (p.a0 == p.b0) {
          for (int i = 0; i < p.na; ++i) y[p.a0 + i] += h * sa;
        } else {
          for (int i = 0; i < p.na; ++i) y[p.a0 + i] += h * sb;
          for (int i = 0; i < p.nb; ++i) y[p.b0 + i] += h * sa;
        }
        break;
      }
      case Pairs::None:
        break;
    }
  }
}

double combination_rdr_trace(const ResidualVars& rv, int c, int iparm, const double* s, std::int64_t lds) {
  const int n = rv.eei.order(c);
  double t = 0.0;
  for (const PresentUnit& pu : present_units(rv, c)) {
    const double h = rv.rdcoef(pu.unit, iparm);
    if (h == 0.0) continue;
    // sum over both triangles of S times the unit's matrix
    const double* m = rv.rdr.mat(c, pu.slot);
    double d = 0.0, o = 0.0;
    for (int j = 0; j < n; ++j) {
      const double* col = m + column_start(j, n);
      const double* sc = s + j * lds;
      d += sc[j] * col[0];
      if (j + 1 < n) o += lapack::ddot(n - j - 1, sc + j + 1, col + 1);
    }
    t += h * (d + 2.0 * o);
  }
  return t;
}

void combination_dr_traces(const ResidualVars& rv, int c, int nd, std::vector<double>& t) {
  // set up: tr(R^-1 U R^-1 V) of every pair of units present
  const int n = rv.eei.order(c);
  const std::vector<PresentUnit> units = present_units(rv, c);
  const std::size_t m = units.size();
  std::vector<double> uv(m * m, 0.0);
  for (std::size_t x = 0; x < m; ++x)
    for (std::size_t y = 0; y < m; ++y)
      uv[x + y * m] = -pattern_trace(units[y].place, rv.rdr.mat(c, units[x].slot), n);

  // compute: the parameters' sums
  t.assign(static_cast<std::size_t>(nd) * nd, 0.0);
  for (int i = 1; i <= nd; ++i)
    for (int j = 1; j <= nd; ++j) {
      double s = 0.0;
      for (std::size_t x = 0; x < m; ++x) {
        const double hi = rv.rdcoef(units[x].unit, i);
        if (hi == 0.0) continue;
        for (std::size_t y = 0; y < m; ++y) {
          const double hj = rv.rdcoef(units[y].unit, j);
          if (hj != 0.0) s += hi * hj * uv[x + y * m];
        }
      }
      t[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * nd] = s;
    }
}

}  // namespace zl
