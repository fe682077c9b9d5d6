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
// group, and the kinds of group (the records of each trait a group
// holds): r.trait, group, first, members, kind, one_per_trait; the
// counts of each kind in counts.
void place_records(int nq, const int* mark, RecordInverse& r, std::vector<std::vector<int>>& counts) {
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

  // write: the kind of each group
  std::map<std::vector<int>, int> kinds;
  std::vector<int> key(sz(nq));
  r.kind.assign(sz(ngroup), 0);
  r.one_per_trait = true;
  counts.clear();
  for (int g = 0; g < ngroup; ++g) {
    std::fill(key.begin(), key.end(), 0);
    for (int i = r.first[sz(g)]; i < r.first[sz(g) + 1]; ++i) ++key[sz(r.trait[sz(r.members[sz(i)])])];
    if (*std::max_element(key.begin(), key.end()) > 1) r.one_per_trait = false;
    const auto [it, fresh] = kinds.emplace(key, static_cast<int>(kinds.size()));
    if (fresh) counts.push_back(key);
    r.kind[sz(g)] = it->second;
  }
}

// group_inverses: A_g^-1 of each kind of group.  With G = S_g' D^-1 S_g =
// L^2 (diagonal) and K = I + L E_o L, A_g^-1 = D^-1 - D^-1 S_g H_g S_g'
// D^-1, H_g = L^-1 K^-1 (L E_o L) L^-1, and |A_g| = |D| |K|.  Fills r.bk
// and adds the kinds' log|K| to r.logdet; g2 receives S' A^-1 S, fk the
// rows of F = A^-1 S of each kind and trait (nq values each), least a
// lower bound on A's least eigenvalue.  False when a K is not positive
// definite.
bool group_inverses(const std::vector<std::vector<int>>& counts, const Small& e, bool grouped, RecordInverse& r,
                    Small& g2, std::vector<double>& fk, double& least) {
  // set up
  const int nq = r.nq, nk = static_cast<int>(counts.size());
  std::vector<int> groups_of(sz(nk), 0);
  for (int k : r.kind) ++groups_of[sz(k)];
  r.bk.assign(sz(nk) * sz(nq) * sz(nq), 0.0);
  fk.assign(r.bk.size(), 0.0);
  g2 = Small(nq);
  least = std::numeric_limits<double>::infinity();

  // compute: kind by kind, over the traits it holds
  for (int k = 0; k < nk; ++k) {
    const std::vector<int>& m = counts[sz(k)];
    std::vector<int> pt;
    for (int t = 0; t < nq; ++t)
      if (m[sz(t)] > 0) pt.push_back(t);
    const int p = static_cast<int>(pt.size());
    std::vector<double> l(sz(p)), gh(sz(p));
    double dmin = std::numeric_limits<double>::infinity();
    for (int i = 0; i < p; ++i) {
      const int t = pt[sz(i)];
      gh[sz(i)] = m[sz(t)] * r.dinv[sz(t)];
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
    r.logdet += groups_of[sz(k)] * ld;
    least = std::min(least, dmin * std::min(1.0, lk));

    // write: H_g / (d_t d_s), the kind's share of S' A^-1 S, and the rows
    // of F, (1 / d_t) (e_t - H_g(t, :) G)
    double* bk = r.bk.data() + sz(k) * sz(nq) * sz(nq);
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < p; ++i) {
        const int t = pt[sz(i)], s = pt[sz(j)];
        const double h = x(i, j) / (l[sz(i)] * l[sz(j)]);
        bk[sz(t) + sz(s) * sz(nq)] = h * r.dinv[sz(t)] * r.dinv[sz(s)];
        g2(t, s) += groups_of[sz(k)] * ((i == j ? gh[sz(i)] : 0.0) - gh[sz(i)] * h * gh[sz(j)]);
        fk[(sz(k) * sz(nq) + sz(t)) * sz(nq) + sz(s)] = r.dinv[sz(t)] * ((i == j ? 1.0 : 0.0) - h * gh[sz(j)]);
      }
  }
  return true;
}

// combination_level: H of R^-1 = A^-1 - F H F', over the traits recorded.
// With S' A^-1 S = L2 L2' and K2 = I + L2' C L2, H = L2^-T K2^-1 (L2' C
// L2) L2^-1 and |R| = |A| |K2|.  Fills r.h and adds log|K2| to r.logdet;
// least a lower bound on K2's least eigenvalue.  False when S' A^-1 S or
// K2 is not positive definite.
bool combination_level(const Small& g2, const Small& c, RecordInverse& r, double& least) {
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
      l2(i, j) = i >= j ? g2(pt[sz(i)], pt[sz(j)]) : 0.0;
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

}  // namespace

bool record_inverse(int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                    RecordInverse& r) {
  // check inputs: every trait recorded has a residual variance
  r = RecordInverse{};
  r.nq = nq;
  Small e(nq), peq(nq);
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i) {
      e(i, j) = sige[i + static_cast<std::int64_t>(j) * kk];
      peq(i, j) = sigr[i + static_cast<std::int64_t>(j) * kk];
    }
  for (int t = 0; t < nq; ++t) {
    if (mark[t] < 0 || (mark[t] > 0 && !(e(t, t) > 0.0))) return false;
    r.n += mark[t];
  }

  // set up: the groups of A, and C.  The residual covariances are taken
  // within a group (ALIGNED, TSELECT), between all records of two traits
  // (in C: the default option and INDESCR) or not at all, the PEQ
  // covariances as the pairing rule says
  const Repeats opt = residual_detail::repeat_option(residualvars.repeat_resids);
  r.groups = opt == Repeats::Aligned ? ResidualGroups::Aligned
             : opt == Repeats::Tselect ? ResidualGroups::Times
                                       : ResidualGroups::Single;
  const bool residual_all = opt == Repeats::Default || opt == Repeats::Indescr;
  const bool peq_across = residual_detail::cross_peq(opt);
  Small c(nq);
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i)
      c(i, j) = i == j ? peq(i, i) : (residual_all ? e(i, j) : 0.0) + (peq_across ? peq(i, j) : 0.0);
  std::vector<std::vector<int>> counts;
  place_records(nq, mark, r, counts);
  r.dinv.assign(sz(nq), 0.0);
  for (int t = 0; t < nq; ++t)
    if (mark[t] > 0) {
      r.dinv[sz(t)] = 1.0 / e(t, t);
      r.logdet += mark[t] * std::log(e(t, t));
    }

  // compute: both levels; every pivot of a factorisation of R is at least
  // R's least eigenvalue, and that at least A's times K2's (or 1)
  Small g2;
  std::vector<double> fk;
  double least_a = 0.0, least_k = 0.0;
  if (!group_inverses(counts, e, r.groups != ResidualGroups::Single, r, g2, fk, least_a)) return false;
  if (!combination_level(g2, c, r, least_k)) return false;
  if (!(least_a * std::min(1.0, least_k) > 100.0 * zz)) return false;

  // write: the rows of F and F H of each record
  std::vector<double> pk(fk.size(), 0.0);
  for (std::size_t row = 0; row < fk.size() / sz(nq); ++row)
    for (int s = 0; s < nq; ++s) pk[row * sz(nq) + sz(s)] = dot(fk.data() + row * sz(nq), r.h.data() + sz(s) * sz(nq), nq);
  r.f.assign(sz(r.n) * sz(nq), 0.0);
  r.p.assign(r.f.size(), 0.0);
  for (int y = 0; y < r.n; ++y) {
    const std::size_t row = sz(r.kind[sz(r.group[sz(y)])]) * sz(nq) + sz(r.trait[sz(y)]);
    std::copy_n(fk.begin() + static_cast<std::ptrdiff_t>(row * sz(nq)), nq, r.f.begin() + static_cast<std::ptrdiff_t>(sz(y) * sz(nq)));
    std::copy_n(pk.begin() + static_cast<std::ptrdiff_t>(row * sz(nq)), nq, r.p.begin() + static_cast<std::ptrdiff_t>(sz(y) * sz(nq)));
  }
  return true;
}

void record_inverse_half(const RecordInverse& r, double* h) {
  // compute: -F H F' everywhere
  const int n = r.n, nq = r.nq;
  const std::size_t q2 = sz(nq) * sz(nq);
  for (int j = 0; j < n; ++j) {
    double* col = h + ihmii(j + 1, n) - 1;
    const double* fj = r.f.data() + sz(j) * sz(nq);
    for (int i = j; i < n; ++i) col[i - j] = -dot(r.p.data() + sz(i) * sz(nq), fj, nq);
  }

  // write: A^-1 within each group (col[y]: element (y, x), y >= x)
  for (std::size_t g = 0; g < r.kind.size(); ++g) {
    const double* bk = r.bk.data() + sz(r.kind[g]) * q2;
    for (int a = r.first[g]; a < r.first[g + 1]; ++a) {
      const int x = r.members[sz(a)], t = r.trait[sz(x)];
      double* col = h + ihmii(x + 1, n) - 1 - x;
      col[x] += r.dinv[sz(t)];
      for (int c = a; c < r.first[g + 1]; ++c) {
        const int y = r.members[sz(c)];
        col[y] -= bk[sz(t) + sz(r.trait[sz(y)]) * sz(nq)];
      }
    }
  }
}

bool record_unit_product(const RecordInverse& r, int a, int b, double* h) {
  // check inputs
  const bool own = b < 0;
  if (!r.one_per_trait || (!own && r.groups != ResidualGroups::Aligned)) return false;

  // set up: the record of each trait in each group, and A^-1 within one
  const int n = r.n, nq = r.nq;
  const std::size_t ngroup = r.kind.size(), q2 = sz(nq) * sz(nq);
  std::vector<int> in_group(ngroup * sz(nq), -1);
  for (int x = 0; x < n; ++x) in_group[sz(r.group[sz(x)]) * sz(nq) + sz(r.trait[sz(x)])] = x;
  auto B = [&](int x, int z) {
    const double* bk = r.bk.data() + sz(r.kind[sz(r.group[sz(x)])]) * q2;
    return (x == z ? r.dinv[sz(r.trait[sz(x)])] : 0.0) - bk[sz(r.trait[sz(x)]) + sz(r.trait[sz(z)]) * sz(nq)];
  };
  auto F = [&](int x) { return r.f.data() + sz(x) * sz(nq); };
  auto pair_of = [&](std::size_t g, int& za, int& zb) {
    za = in_group[g * sz(nq) + sz(a)];
    zb = own ? za : in_group[g * sz(nq) + sz(b)];
    return za >= 0 && zb >= 0;
  };

  // compute: Y = A^-1 U F, Z = F' U F and W = F (H Z H); the unit's pairs
  // lie within the groups of A
  std::vector<double> y(sz(n) * sz(nq), 0.0);
  Small z(nq), hz(nq), m(nq);
  for (std::size_t g = 0; g < ngroup; ++g) {
    int za = 0, zb = 0;
    if (!pair_of(g, za, zb)) continue;
    for (int i = r.first[g]; i < r.first[g + 1]; ++i) {
      const int x = r.members[sz(i)];
      double* yx = y.data() + sz(x) * sz(nq);
      const double ba = B(x, za), bb = own ? 0.0 : B(x, zb);
      for (int s = 0; s < nq; ++s) yx[s] += own ? ba * F(za)[s] : ba * F(zb)[s] + bb * F(za)[s];
    }
    for (int v = 0; v < nq; ++v)
      for (int u = 0; u < nq; ++u) z(u, v) += own ? F(za)[u] * F(za)[v] : F(za)[u] * F(zb)[v] + F(zb)[u] * F(za)[v];
  }
  for (int v = 0; v < nq; ++v)
    for (int u = 0; u < nq; ++u)
      for (int l = 0; l < nq; ++l) hz(u, v) += r.h[sz(u) + sz(l) * sz(nq)] * z(l, v);
  for (int v = 0; v < nq; ++v)
    for (int u = 0; u < nq; ++u)
      for (int l = 0; l < nq; ++l) m(u, v) += hz(u, l) * r.h[sz(l) + sz(v) * sz(nq)];
  std::vector<double> w(sz(n) * sz(nq), 0.0);
  for (int x = 0; x < n; ++x)
    for (int s = 0; s < nq; ++s) w[sz(x) * sz(nq) + sz(s)] = dot(F(x), &m(0, s), nq);

  // write: -R^-1 U R^-1 = -A^-1 U A^-1 + Y H F' + F H Y' - F (H Z H) F'
  for (int j = 0; j < n; ++j) {
    double* col = h + ihmii(j + 1, n) - 1;
    const double* yj = y.data() + sz(j) * sz(nq);
    const double* pj = r.p.data() + sz(j) * sz(nq);
    const double* fj = F(j);
    for (int i = j; i < n; ++i)
      col[i - j] = dot(y.data() + sz(i) * sz(nq), pj, nq) + dot(r.p.data() + sz(i) * sz(nq), yj, nq) -
                   dot(w.data() + sz(i) * sz(nq), fj, nq);
  }
  for (std::size_t g = 0; g < ngroup; ++g) {
    int za = 0, zb = 0;
    if (!pair_of(g, za, zb)) continue;
    for (int i = r.first[g]; i < r.first[g + 1]; ++i) {
      const int x = r.members[sz(i)];
      double* col = h + ihmii(x + 1, n) - 1 - x;
      for (int c = i; c < r.first[g + 1]; ++c) {
        const int v = r.members[sz(c)];
        col[v] -= own ? B(x, za) * B(za, v) : B(x, za) * B(zb, v) + B(x, zb) * B(za, v);
      }
    }
  }
  return true;
}

bool residual_inverse(int nobs, int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                      double* work, double& det, int& nrank, int& nneg) {
  RecordInverse r;
  if (nobs >= kStructuredRecords && record_inverse(nq, kk, mark, sige, sigr, zz, r) && r.n == nobs) {
    record_inverse_half(r, work);
    det = r.logdet;
    nrank = nobs;
    nneg = 0;
    return true;
  }
  get_sigres(nobs, nobs, nq, kk, mark, sige, sigr, work);
  invert_residual(work, nobs, zz, det, nrank, nneg);
  return false;
}

}  // namespace zl
