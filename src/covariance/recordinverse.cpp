// The inverse of a record-level residual matrix from its structure.
#include "covariance/recordinverse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "covariance/combiresid.h"
#include "covariance/recordmatrices.h"
#include "covariance/residualvars.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

using residual_detail::Repeats;

inline std::size_t sz(int i) { return static_cast<std::size_t>(i); }

inline double dot(const double* a, const double* b, int m) {
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += a[i] * b[i];
  return s;
}

// A square matrix of trait level, full, by columns.
struct Small {
  int m = 0;
  std::vector<double> v;
  explicit Small(int order = 0) : m(order), v(sz(order) * sz(order), 0.0) {}
  double& operator()(int i, int j) { return v[sz(i) + sz(j) * sz(m)]; }
  double operator()(int i, int j) const { return v[sz(i) + sz(j) * sz(m)]; }
  bool zero() const {
    return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
  }
};

// solve_small: with K = I + b (b symmetric), x = K^-1 b (symmetric: b and
// K^-1 commute), logdet = log|K| and least a lower bound on K's least
// eigenvalue (the reciprocal of the largest absolute row sum of K^-1).
// False when K is not positive definite.
bool solve_small(const Small& b, Small& x, double& logdet, double& least) {
  // compute: K's factor and inverse
  const int m = b.m;
  Small c = b;
  for (int i = 0; i < m; ++i) c(i, i) += 1.0;
  if (lapack::dpotrf('L', m, c.v.data(), m) != 0) return false;
  logdet = 0.0;
  for (int i = 0; i < m; ++i) logdet += 2.0 * std::log(c(i, i));
  if (lapack::dpotri('L', m, c.v.data(), m) != 0) return false;
  double row = 0.0;
  for (int i = 0; i < m; ++i) {
    double s = 0.0;
    for (int j = 0; j < m; ++j) {
      if (j > i) c(i, j) = c(j, i);
      s += std::fabs(c(i, j));
    }
    row = std::max(row, s);
  }
  if (!(row > 0.0) || !std::isfinite(row)) return false;
  least = 1.0 / row;

  // write: K^-1 b, its two triangles averaged
  x = Small(m);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i)
      for (int l = 0; l < m; ++l) x(i, j) += c(i, l) * b(l, j);
  for (int j = 0; j < m; ++j)
    for (int i = j + 1; i < m; ++i) x(i, j) = x(j, i) = 0.5 * (x(i, j) + x(j, i));
  return true;
}

// place_records: each record's trait and group, the records of each
// group, the kinds of group (the records of each trait a group holds) with
// their counts, and the classes: r.trait, group, first, members, kind,
// counts, groups_of, cls, cls_kind, cls_trait.
void place_records(int nq, const int* mark, RecordInverse& r) {
  // set up: trait and group of each record
  const int n = r.n;
  r.trait.assign(sz(n), 0);
  r.group.assign(sz(n), 0);
  int ngroup = r.groups == ResidualGroups::Single ? n : 0;
  std::map<std::int32_t, int> time_group;
  int x = 0;
  for (int t = 0; t < nq; ++t)
    for (int k = 0; k < mark[t]; ++k, ++x) {
      int g = x;
      if (r.groups == ResidualGroups::Aligned) {
        g = k;
        ngroup = std::max(ngroup, k + 1);
      } else if (r.groups == ResidualGroups::Times) {
        const auto [it, fresh] = time_group.emplace(residualvars.iitime(x + 1), ngroup);
        if (fresh) ++ngroup;
        g = it->second;
      }
      r.trait[sz(x)] = t;
      r.group[sz(x)] = g;
    }

  // compute: the records of each group, ascending
  r.first.assign(sz(ngroup) + 1, 0);
  for (int g : r.group) ++r.first[sz(g) + 1];
  for (int g = 0; g < ngroup; ++g) r.first[sz(g) + 1] += r.first[sz(g)];
  r.members.assign(sz(n), 0);
  std::vector<int> next(r.first.begin(), r.first.end() - 1);
  for (int y = 0; y < n; ++y) r.members[sz(next[sz(r.group[sz(y)])]++)] = y;

  // compute: the kind of each group
  std::map<std::vector<int>, int> kinds;
  std::vector<int> key(sz(nq));
  r.kind.assign(sz(ngroup), 0);
  r.counts.clear();
  r.groups_of.clear();
  for (int g = 0; g < ngroup; ++g) {
    std::fill(key.begin(), key.end(), 0);
    for (int i = r.first[sz(g)]; i < r.first[sz(g) + 1]; ++i) ++key[sz(r.trait[sz(r.members[sz(i)])])];
    const auto [it, fresh] = kinds.emplace(key, static_cast<int>(kinds.size()));
    if (fresh) {
      r.counts.insert(r.counts.end(), key.begin(), key.end());
      r.groups_of.push_back(0);
    }
    r.kind[sz(g)] = it->second;
    ++r.groups_of[sz(it->second)];
  }

  // write: the classes, the traits each kind holds
  const int nk = static_cast<int>(r.groups_of.size());
  std::vector<int> class_of(sz(nk) * sz(nq), -1);
  r.cls_kind.clear();
  r.cls_trait.clear();
  for (int k = 0; k < nk; ++k)
    for (int t = 0; t < nq; ++t)
      if (r.counts[sz(k) * sz(nq) + sz(t)] > 0) {
        class_of[sz(k) * sz(nq) + sz(t)] = static_cast<int>(r.cls_kind.size());
        r.cls_kind.push_back(k);
        r.cls_trait.push_back(t);
      }
  r.cls.assign(sz(n), 0);
  for (int y = 0; y < n; ++y) r.cls[sz(y)] = class_of[sz(r.kind[sz(r.group[sz(y)])]) * sz(nq) + sz(r.trait[sz(y)])];
}

// group_inverses: A_g^-1 of each kind of group.  With G = S_g' D^-1 S_g =
// L^2 (diagonal) and K = I + L E_o L, A_g^-1 = D^-1 - D^-1 S_g H_g S_g'
// D^-1, H_g = L^-1 K^-1 (L E_o L) L^-1, and |A_g| = |D| |K|.  Fills r.bk,
// r.g2 (S' A^-1 S) and r.f (the rows of F = A^-1 S of each class) and
// adds the kinds' log|K| to r.logdet; least a lower bound on A's least
// eigenvalue.  False when a K is not positive definite.
bool group_inverses(const Small& e, bool grouped, RecordInverse& r, double& least) {
  // set up
  const int nq = r.nq, nk = static_cast<int>(r.groups_of.size());
  const std::size_t q2 = sz(nq) * sz(nq);
  r.bk.assign(sz(nk) * q2, 0.0);
  r.g2.assign(q2, 0.0);
  r.f.assign(r.cls_kind.size() * sz(nq), 0.0);
  std::vector<double> fk(sz(nk) * q2, 0.0);  // rows of F by kind and trait
  least = std::numeric_limits<double>::infinity();

  // compute: kind by kind, over the traits it holds
  for (int k = 0; k < nk; ++k) {
    const int* m = r.counts.data() + sz(k) * sz(nq);
    const int ng = r.groups_of[sz(k)];
    std::vector<int> pt;
    for (int t = 0; t < nq; ++t)
      if (m[t] > 0) pt.push_back(t);
    const int p = static_cast<int>(pt.size());
    std::vector<double> l(sz(p)), gh(sz(p));
    double dmin = std::numeric_limits<double>::infinity();
    for (int i = 0; i < p; ++i) {
      const int t = pt[sz(i)];
      gh[sz(i)] = m[t] * r.dinv[sz(t)];
      l[sz(i)] = std::sqrt(gh[sz(i)]);
      dmin = std::min(dmin, e(t, t));
    }
    Small b(p), x(p);
    if (grouped)
      for (int j = 0; j < p; ++j)
        for (int i = 0; i < p; ++i)
          if (i != j) b(i, j) = l[sz(i)] * e(pt[sz(i)], pt[sz(j)]) * l[sz(j)];
    double ld = 0.0, lk = 1.0;
    if (!b.zero() && !solve_small(b, x, ld, lk)) return false;
    r.logdet += ng * ld;
    least = std::min(least, dmin * std::min(1.0, lk));

    // write: B_k = H_g / (d_t d_s), the kind's share of S' A^-1 S, and the
    // rows of F, (1 / d_t) (e_t - H_g(t, :) G)
    double* bk = r.bk.data() + sz(k) * q2;
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < p; ++i) {
        const int t = pt[sz(i)], s = pt[sz(j)];
        const double h = x(i, j) / (l[sz(i)] * l[sz(j)]);
        bk[sz(t) + sz(s) * sz(nq)] = h * r.dinv[sz(t)] * r.dinv[sz(s)];
        r.g2[sz(t) + sz(s) * sz(nq)] += ng * ((i == j ? gh[sz(i)] : 0.0) - gh[sz(i)] * h * gh[sz(j)]);
        fk[(sz(k) * sz(nq) + sz(t)) * sz(nq) + sz(s)] = r.dinv[sz(t)] * ((i == j ? 1.0 : 0.0) - h * gh[sz(j)]);
      }
  }
  for (std::size_t c = 0; c < r.cls_kind.size(); ++c)
    std::copy_n(fk.begin() + static_cast<std::ptrdiff_t>((sz(r.cls_kind[c]) * sz(nq) + sz(r.cls_trait[c])) * sz(nq)), nq,
                r.f.begin() + static_cast<std::ptrdiff_t>(c * sz(nq)));
  return true;
}

// combination_level: H of R^-1 = A^-1 - F H F', over the traits recorded.
// With S' A^-1 S = L2 L2' and K2 = I + L2' C L2, H = L2^-T K2^-1 (L2' C
// L2) L2^-1 and |R| = |A| |K2|.  Fills r.h and adds log|K2| to r.logdet;
// least a lower bound on K2's least eigenvalue.  False when S' A^-1 S or
// K2 is not positive definite.
bool combination_level(const Small& c, RecordInverse& r, double& least) {
  // set up: the traits recorded
  const int nq = r.nq;
  std::vector<int> pt;
  for (int t = 0; t < nq; ++t)
    if (r.dinv[sz(t)] > 0.0) pt.push_back(t);
  const int q = static_cast<int>(pt.size());
  r.h.assign(sz(nq) * sz(nq), 0.0);
  least = 1.0;
  if (q == 0) return true;
  Small l2(q), cq(q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) {
      l2(i, j) = i >= j ? r.g2[sz(pt[sz(i)]) + sz(pt[sz(j)]) * sz(nq)] : 0.0;
      cq(i, j) = c(pt[sz(i)], pt[sz(j)]);
    }

  // compute: L2, B2 = L2' C L2 and K2^-1 B2
  if (lapack::dpotrf('L', q, l2.v.data(), q) != 0) return false;
  Small cl(q), b(q), x(q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i)
      for (int u = j; u < q; ++u) cl(i, j) += cq(i, u) * l2(u, j);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i)
      for (int u = i; u < q; ++u) b(i, j) += l2(u, i) * cl(u, j);
  if (b.zero()) return true;
  double ld = 0.0;
  if (!solve_small(b, x, ld, least)) return false;
  r.logdet += ld;

  // write: H = L2^-T (K2^-1 B2) L2^-1
  lapack::dtrsm('L', 'L', 'T', 'N', q, q, 1.0, l2.v.data(), q, x.v.data(), q);
  lapack::dtrsm('R', 'L', 'N', 'N', q, q, 1.0, l2.v.data(), q, x.v.data(), q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) r.h[sz(pt[sz(i)]) + sz(pt[sz(j)]) * sz(nq)] = 0.5 * (x(i, j) + x(j, i));
  return true;
}

// ---- derivatives at trait level ---------------------------------------------

// The trait-level parts of a derivative dR = dA + S dC S' that its
// products share: per kind J_k, with A_g^-1 dA_g = diag(dinv own) + S_g
// J_k S_g', J_k = D^-1 W - B_k Own - B_k K W (K the kind's counts, W
// within); per class y = A^-1 dA F and yd = dA F (rows of nq values); and
// Z = F' dA F.
struct DerivativeParts {
  std::vector<Small> j;
  std::vector<double> y, yd;
  Small z;
};

// x' M y for nq-vectors and M (nq x nq by columns).
double quad(const double* x, const double* m, const double* y, int nq) {
  double s = 0.0;
  for (int b = 0; b < nq; ++b) s += dot(x, m + sz(b) * sz(nq), nq) * y[b];
  return s;
}

// out = M x for M (nq x nq by columns).
void times(const double* m, const double* x, int nq, double* out) {
  std::fill(out, out + nq, 0.0);
  for (int b = 0; b < nq; ++b)
    for (int a = 0; a < nq; ++a) out[a] += m[sz(a) + sz(b) * sz(nq)] * x[b];
}

DerivativeParts derivative_parts(const RecordInverse& r, const RecordDerivative& dr) {
  // set up
  const int nq = r.nq, nk = static_cast<int>(r.groups_of.size()), nc = static_cast<int>(r.cls_kind.size());
  const std::size_t q2 = sz(nq) * sz(nq);
  DerivativeParts dp;
  dp.z = Small(nq);
  auto W = [&](int t, int s) { return dr.within[sz(t) + sz(s) * sz(nq)]; };
  auto F = [&](int c) { return r.f.data() + sz(c) * sz(nq); };
  std::vector<int> class_of(sz(nk) * sz(nq), -1);
  for (int c = 0; c < nc; ++c) class_of[sz(r.cls_kind[sz(c)]) * sz(nq) + sz(r.cls_trait[sz(c)])] = c;

  // compute: J_k and the kinds' share of Z
  for (int k = 0; k < nk; ++k) {
    const int* m = r.counts.data() + sz(k) * sz(nq);
    const double* bk = r.bk.data() + sz(k) * q2;
    Small j(nq);
    for (int s = 0; s < nq; ++s)
      for (int t = 0; t < nq; ++t) {
        double x = r.dinv[sz(t)] * W(t, s) - bk[sz(t) + sz(s) * sz(nq)] * dr.own[sz(s)];
        for (int u = 0; u < nq; ++u) x -= bk[sz(t) + sz(u) * sz(nq)] * m[u] * W(u, s);
        j(t, s) = x;
      }
    dp.j.push_back(j);
    const int ng = r.groups_of[sz(k)];
    for (int t = 0; t < nq; ++t) {
      const int ct = class_of[sz(k) * sz(nq) + sz(t)];
      if (ct < 0) continue;
      for (int s = 0; s < nq; ++s) {
        const int cs = class_of[sz(k) * sz(nq) + sz(s)];
        if (cs < 0) continue;
        const double w = static_cast<double>(ng) * m[t] * ((t == s ? dr.own[sz(t)] : 0.0) + m[s] * W(t, s));
        if (w == 0.0) continue;
        for (int b = 0; b < nq; ++b)
          for (int a = 0; a < nq; ++a) dp.z(a, b) += w * F(ct)[a] * F(cs)[b];
      }
    }
  }

  // write: the rows of Y and dA F of each class
  dp.y.assign(sz(nc) * sz(nq), 0.0);
  dp.yd.assign(dp.y.size(), 0.0);
  for (int c = 0; c < nc; ++c) {
    const int k = r.cls_kind[sz(c)], t = r.cls_trait[sz(c)];
    const int* m = r.counts.data() + sz(k) * sz(nq);
    double* y = dp.y.data() + sz(c) * sz(nq);
    double* yd = dp.yd.data() + sz(c) * sz(nq);
    for (int a = 0; a < nq; ++a) {
      y[a] = r.dinv[sz(t)] * dr.own[sz(t)] * F(c)[a];
      yd[a] = dr.own[sz(t)] * F(c)[a];
    }
    for (int s = 0; s < nq; ++s) {
      const int cs = class_of[sz(k) * sz(nq) + sz(s)];
      if (cs < 0) continue;
      const double js = dp.j[sz(k)](t, s) * m[s], ws = W(t, s) * m[s];
      for (int a = 0; a < nq; ++a) {
        y[a] += js * F(cs)[a];
        yd[a] += ws * F(cs)[a];
      }
    }
  }
  return dp;
}

// The rows of F2 = R^-1 S = F (I - H G2) of each class.
std::vector<double> f2_rows(const RecordInverse& r) {
  const int nq = r.nq, nc = static_cast<int>(r.cls_kind.size());
  Small gh(nq);  // G2 H
  for (int b = 0; b < nq; ++b)
    for (int a = 0; a < nq; ++a)
      for (int u = 0; u < nq; ++u) gh(a, b) += r.g2[sz(a) + sz(u) * sz(nq)] * r.h[sz(u) + sz(b) * sz(nq)];
  std::vector<double> f2(sz(nc) * sz(nq));
  std::vector<double> t(sz(nq));
  for (int c = 0; c < nc; ++c) {
    const double* f = r.f.data() + sz(c) * sz(nq);
    times(gh.v.data(), f, nq, t.data());
    for (int a = 0; a < nq; ++a) f2[sz(c) * sz(nq) + sz(a)] = f[a] - t[sz(a)];
  }
  return f2;
}

}  // namespace

void record_placement(int nq, const int* mark, RecordInverse& r) {
  r = RecordInverse{};
  r.nq = nq;
  for (int t = 0; t < nq; ++t) r.n += std::max(mark[t], 0);
  const Repeats opt = residual_detail::repeat_option(residualvars.repeat_resids);
  r.groups = opt == Repeats::Aligned ? ResidualGroups::Aligned
             : opt == Repeats::Tselect ? ResidualGroups::Times
                                       : ResidualGroups::Single;
  place_records(nq, mark, r);
}

bool record_inverse(int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                    RecordInverse& r) {
  // check inputs: every trait recorded has a residual variance
  Small e(nq), peq(nq);
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i) {
      e(i, j) = sige[i + static_cast<std::int64_t>(j) * kk];
      peq(i, j) = sigr[i + static_cast<std::int64_t>(j) * kk];
    }
  for (int t = 0; t < nq; ++t)
    if (mark[t] < 0 || (mark[t] > 0 && !(e(t, t) > 0.0))) return false;

  // set up: the groups of A, and C.  The residual covariances are taken
  // within a group (ALIGNED, TSELECT), between all records of two traits
  // (in C: the default option and INDESCR) or not at all, the PEQ
  // covariances as the pairing rule says
  record_placement(nq, mark, r);
  const Repeats opt = residual_detail::repeat_option(residualvars.repeat_resids);
  const bool residual_all = opt == Repeats::Default || opt == Repeats::Indescr;
  const bool peq_across = residual_detail::cross_peq(opt);
  Small c(nq);
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i)
      c(i, j) = i == j ? peq(i, i) : (residual_all ? e(i, j) : 0.0) + (peq_across ? peq(i, j) : 0.0);
  r.dinv.assign(sz(nq), 0.0);
  for (int t = 0; t < nq; ++t)
    if (mark[t] > 0) {
      r.dinv[sz(t)] = 1.0 / e(t, t);
      r.logdet += mark[t] * std::log(e(t, t));
    }

  // compute: both levels; every pivot of a factorisation of R is at least
  // R's least eigenvalue, and that at least A's times K2's (or 1)
  double least_a = 0.0, least_k = 0.0;
  if (!group_inverses(e, r.groups != ResidualGroups::Single, r, least_a)) return false;
  if (!combination_level(c, r, least_k)) return false;
  return least_a * std::min(1.0, least_k) > 100.0 * zz;
}

RecordDerivative record_derivative(int nq, int irand, const double* hh, std::int64_t ld) {
  // the pairs of get_wwrdr: a PEQ element takes every pair of records of
  // its traits (across traits as the option says); a residual variance its
  // records each with itself, a residual covariance the pairs of all
  // records (default option, INDESCR) or of one group (ALIGNED, TSELECT)
  const Repeats opt = residual_detail::repeat_option(residualvars.repeat_resids);
  RecordDerivative dr;
  dr.own.assign(sz(nq), 0.0);
  dr.within.assign(sz(nq) * sz(nq), 0.0);
  dr.all.assign(dr.within.size(), 0.0);
  const bool grouped = opt == Repeats::Aligned || opt == Repeats::Tselect;
  const bool residual_all = opt == Repeats::Default || opt == Repeats::Indescr;
  for (int s = 0; s < nq; ++s)
    for (int t = 0; t < nq; ++t) {
      const double x = hh[t + s * ld];
      const std::size_t ts = sz(t) + sz(s) * sz(nq);
      if (irand > 0) {
        if (t == s || residual_detail::cross_peq(opt)) dr.all[ts] = x;
      } else if (t == s) {
        dr.own[sz(t)] = x;
      } else if (grouped) {
        dr.within[ts] = x;
      } else if (residual_all) {
        dr.all[ts] = x;
      }
    }
  return dr;
}

RecordForm inverse_form(const RecordInverse& r) {
  const int nq = r.nq, nc = static_cast<int>(r.cls_kind.size());
  RecordForm m;
  m.p.assign(sz(nc) * sz(nc), 0.0);
  for (int b = 0; b < nc; ++b)
    for (int a = 0; a < nc; ++a)
      m.p[sz(a) + sz(b) * sz(nc)] = -quad(r.f.data() + sz(a) * sz(nq), r.h.data(), r.f.data() + sz(b) * sz(nq), nq);
  m.q.resize(r.bk.size());
  std::transform(r.bk.begin(), r.bk.end(), m.q.begin(), [](double x) { return -x; });
  m.d = r.dinv;
  return m;
}

namespace {

// The forms of derivative_product, derivative_left and derivative_trace
// from the parts they share (dp of derivative_parts, f2 of f2_rows).
RecordForm product_form(const RecordInverse& r, const RecordDerivative& dr, const DerivativeParts& dp,
                        const std::vector<double>& f2) {
  // set up: per class H y, H f, (H Z H) f and dC F2
  const int nq = r.nq, nc = static_cast<int>(r.cls_kind.size()), nk = static_cast<int>(r.groups_of.size());
  const std::size_t q2 = sz(nq) * sz(nq);
  Small hz(nq), hzh(nq);
  for (int b = 0; b < nq; ++b)
    for (int a = 0; a < nq; ++a)
      for (int u = 0; u < nq; ++u) hz(a, b) += r.h[sz(a) + sz(u) * sz(nq)] * dp.z(u, b);
  for (int b = 0; b < nq; ++b)
    for (int a = 0; a < nq; ++a)
      for (int u = 0; u < nq; ++u) hzh(a, b) += hz(a, u) * r.h[sz(u) + sz(b) * sz(nq)];
  std::vector<double> hf(sz(nc) * sz(nq)), w(hf.size()), ef(hf.size());
  for (int c = 0; c < nc; ++c) {
    const std::size_t o = sz(c) * sz(nq);
    times(r.h.data(), r.f.data() + o, nq, hf.data() + o);
    times(hzh.v.data(), r.f.data() + o, nq, w.data() + o);
    times(dr.all.data(), f2.data() + o, nq, ef.data() + o);
  }

  // compute: Y H F' + F H Y' - F (H Z H) F' - F2 dC F2' between classes
  RecordForm m;
  m.p.assign(sz(nc) * sz(nc), 0.0);
  for (int b = 0; b < nc; ++b)
    for (int a = 0; a < nc; ++a) {
      const std::size_t oa = sz(a) * sz(nq), ob = sz(b) * sz(nq);
      m.p[sz(a) + sz(b) * sz(nc)] = dot(dp.y.data() + oa, hf.data() + ob, nq) + dot(hf.data() + oa, dp.y.data() + ob, nq) -
                                    dot(r.f.data() + oa, w.data() + ob, nq) - dot(f2.data() + oa, ef.data() + ob, nq);
    }

  // write: -A^-1 dA A^-1 within the groups, M_k = J_k D^-1 - (D^-1 own) B_k - J_k K B_k
  m.q.assign(sz(nk) * q2, 0.0);
  for (int k = 0; k < nk; ++k) {
    const int* cnt = r.counts.data() + sz(k) * sz(nq);
    const double* bk = r.bk.data() + sz(k) * q2;
    const Small& j = dp.j[sz(k)];
    double* q = m.q.data() + sz(k) * q2;
    for (int s = 0; s < nq; ++s)
      for (int t = 0; t < nq; ++t) {
        double x = j(t, s) * r.dinv[sz(s)] - r.dinv[sz(t)] * dr.own[sz(t)] * bk[sz(t) + sz(s) * sz(nq)];
        for (int u = 0; u < nq; ++u) x -= j(t, u) * cnt[u] * bk[sz(u) + sz(s) * sz(nq)];
        q[sz(t) + sz(s) * sz(nq)] = -x;
      }
    // its two triangles averaged: M_k is symmetric
    for (int s = 0; s < nq; ++s)
      for (int t = s + 1; t < nq; ++t)
        q[sz(t) + sz(s) * sz(nq)] = q[sz(s) + sz(t) * sz(nq)] =
            0.5 * (q[sz(t) + sz(s) * sz(nq)] + q[sz(s) + sz(t) * sz(nq)]);
  }
  m.d.assign(sz(nq), 0.0);
  for (int t = 0; t < nq; ++t) m.d[sz(t)] = -r.dinv[sz(t)] * r.dinv[sz(t)] * dr.own[sz(t)];
  return m;
}

RecordForm left_form(const RecordInverse& r, const RecordDerivative& dr, const DerivativeParts& dp,
                     const std::vector<double>& f2) {
  // R^-1 dR = A^-1 dA - F H (dA F)' + F2 dC S'
  const int nq = r.nq, nc = static_cast<int>(r.cls_kind.size()), nk = static_cast<int>(r.groups_of.size());
  const std::size_t q2 = sz(nq) * sz(nq);
  std::vector<double> hf(sz(nc) * sz(nq)), ef(hf.size());
  for (int c = 0; c < nc; ++c) {
    const std::size_t o = sz(c) * sz(nq);
    times(r.h.data(), r.f.data() + o, nq, hf.data() + o);
    times(dr.all.data(), f2.data() + o, nq, ef.data() + o);
  }
  RecordForm m;
  m.p.assign(sz(nc) * sz(nc), 0.0);
  for (int b = 0; b < nc; ++b)
    for (int a = 0; a < nc; ++a)
      m.p[sz(a) + sz(b) * sz(nc)] =
          -dot(hf.data() + sz(a) * sz(nq), dp.yd.data() + sz(b) * sz(nq), nq) + ef[sz(a) * sz(nq) + sz(r.cls_trait[sz(b)])];
  m.q.assign(sz(nk) * q2, 0.0);
  for (int k = 0; k < nk; ++k) std::copy(dp.j[sz(k)].v.begin(), dp.j[sz(k)].v.end(), m.q.begin() + static_cast<std::ptrdiff_t>(sz(k) * q2));
  m.d.assign(sz(nq), 0.0);
  for (int t = 0; t < nq; ++t) m.d[sz(t)] = r.dinv[sz(t)] * dr.own[sz(t)];
  return m;
}

double trace_of(const RecordInverse& r, const RecordDerivative& dr, const DerivativeParts& dp) {
  // tr(A^-1 dA) - tr(H Z) + tr(G3 dC), G3 = S' R^-1 S = G2 - G2 H G2
  const int nq = r.nq, nk = static_cast<int>(r.groups_of.size());
  double t = 0.0;
  for (int k = 0; k < nk; ++k) {
    const int* cnt = r.counts.data() + sz(k) * sz(nq);
    double s = 0.0;
    for (int a = 0; a < nq; ++a) s += cnt[a] * (r.dinv[sz(a)] * dr.own[sz(a)] + dp.j[sz(k)](a, a));
    t += r.groups_of[sz(k)] * s;
  }
  Small g2h(nq);
  for (int b = 0; b < nq; ++b)
    for (int a = 0; a < nq; ++a)
      for (int u = 0; u < nq; ++u) g2h(a, b) += r.g2[sz(a) + sz(u) * sz(nq)] * r.h[sz(u) + sz(b) * sz(nq)];
  for (int b = 0; b < nq; ++b)
    for (int a = 0; a < nq; ++a) {
      double g3 = r.g2[sz(a) + sz(b) * sz(nq)];
      for (int u = 0; u < nq; ++u) g3 -= g2h(a, u) * r.g2[sz(u) + sz(b) * sz(nq)];
      t += g3 * dr.all[sz(b) + sz(a) * sz(nq)] - r.h[sz(a) + sz(b) * sz(nq)] * dp.z(b, a);
    }
  return t;
}

}  // namespace

RecordForm derivative_product(const RecordInverse& r, const RecordDerivative& dr) {
  return product_form(r, dr, derivative_parts(r, dr), f2_rows(r));
}

RecordForm derivative_left(const RecordInverse& r, const RecordDerivative& dr) {
  return left_form(r, dr, derivative_parts(r, dr), f2_rows(r));
}

double derivative_trace(const RecordInverse& r, const RecordDerivative& dr) {
  return trace_of(r, dr, derivative_parts(r, dr));
}

DerivativeForms derivative_forms(const RecordInverse& r, const RecordDerivative& dr, bool left_too) {
  const DerivativeParts dp = derivative_parts(r, dr);
  const std::vector<double> f2 = f2_rows(r);
  DerivativeForms out;
  out.trace = trace_of(r, dr, dp);
  out.product = product_form(r, dr, dp, f2);
  if (left_too) out.left = left_form(r, dr, dp, f2);
  return out;
}

void form_half(const RecordInverse& r, const RecordForm& m, double* h) {
  // compute: the classes' part everywhere, the diagonal's
  const int n = r.n, nq = r.nq;
  const std::size_t nc = r.cls_kind.size(), q2 = sz(nq) * sz(nq);
  for (int j = 0; j < n; ++j) {
    double* col = h + ihmii(j + 1, n) - 1;
    const double* pj = m.p.data() + sz(r.cls[sz(j)]) * nc;
    for (int i = j; i < n; ++i) col[i - j] = pj[r.cls[sz(i)]];
    col[0] += m.d[sz(r.trait[sz(j)])];
  }

  // write: within each group (col[y]: element (y, x), y >= x)
  for (std::size_t g = 0; g < r.kind.size(); ++g) {
    const double* q = m.q.data() + sz(r.kind[g]) * q2;
    for (int a = r.first[g]; a < r.first[g + 1]; ++a) {
      const int x = r.members[sz(a)];
      const double* qx = q + sz(r.trait[sz(x)]) * sz(nq);
      double* col = h + ihmii(x + 1, n) - 1 - x;
      for (int c = a; c < r.first[g + 1]; ++c) {
        const int y = r.members[sz(c)];
        col[y] += qx[r.trait[sz(y)]];
      }
    }
  }
}

void form_full(const RecordInverse& r, const RecordForm& m, double* a, std::int64_t ld) {
  // compute: the classes' part everywhere, the diagonal's
  const int n = r.n, nq = r.nq;
  const std::size_t nc = r.cls_kind.size(), q2 = sz(nq) * sz(nq);
  for (int j = 0; j < n; ++j) {
    double* col = a + j * ld;
    const double* pj = m.p.data() + sz(r.cls[sz(j)]) * nc;
    for (int i = 0; i < n; ++i) col[i] = pj[r.cls[sz(i)]];
    col[j] += m.d[sz(r.trait[sz(j)])];
  }

  // write: within each group
  for (std::size_t g = 0; g < r.kind.size(); ++g) {
    const double* q = m.q.data() + sz(r.kind[g]) * q2;
    for (int b = r.first[g]; b < r.first[g + 1]; ++b) {
      const int z = r.members[sz(b)];
      const double* qz = q + sz(r.trait[sz(z)]) * sz(nq);
      double* col = a + z * ld;
      for (int c = r.first[g]; c < r.first[g + 1]; ++c) {
        const int y = r.members[sz(c)];
        col[y] += qz[r.trait[sz(y)]];
      }
    }
  }
}

void record_inverse_half(const RecordInverse& r, double* h) { form_half(r, inverse_form(r), h); }

void derivative_times(const RecordInverse& r, const RecordDerivative& dr, const double* x, double* y) {
  // set up: the sums of x over the records of each trait, and of each
  // trait in each group
  const int n = r.n, nq = r.nq;
  std::vector<double> st(sz(nq), 0.0), sg(r.kind.size() * sz(nq), 0.0);
  for (int i = 0; i < n; ++i) {
    st[sz(r.trait[sz(i)])] += x[i];
    sg[sz(r.group[sz(i)]) * sz(nq) + sz(r.trait[sz(i)])] += x[i];
  }
  std::vector<double> cs(sz(nq));
  times(dr.all.data(), st.data(), nq, cs.data());

  // compute: dC over all records, own on each record, within over its group
  for (int i = 0; i < n; ++i) {
    const int t = r.trait[sz(i)];
    const double* g = sg.data() + sz(r.group[sz(i)]) * sz(nq);
    double v = cs[sz(t)] + dr.own[sz(t)] * x[i];
    for (int s = 0; s < nq; ++s) v += dr.within[sz(t) + sz(s) * sz(nq)] * g[s];
    y[i] = v;
  }
}

bool structured_inverse(int nobs, int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                        RecordInverse& r) {
  return nobs >= kStructuredRecords && record_inverse(nq, kk, mark, sige, sigr, zz, r) && r.n == nobs;
}

bool derivative_reaches(const RecordInverse& r, const RecordDerivative& dr) {
  // own and all reach the traits recorded, within the traits a group
  // holds together
  const int nq = r.nq;
  std::vector<char> recorded(sz(nq), 0);
  for (int t : r.trait) recorded[sz(t)] = 1;
  for (int s = 0; s < nq; ++s)
    for (int t = 0; t < nq; ++t) {
      if (!recorded[sz(t)] || !recorded[sz(s)]) continue;
      if ((t == s && dr.own[sz(t)] != 0.0) || dr.all[sz(t) + sz(s) * sz(nq)] != 0.0) return true;
      if (dr.within[sz(t) + sz(s) * sz(nq)] == 0.0) continue;
      for (std::size_t k = 0; k < r.groups_of.size(); ++k)
        if (r.counts[k * sz(nq) + sz(t)] > 0 && r.counts[k * sz(nq) + sz(s)] > 0) return true;
    }
  return false;
}

}  // namespace zl
