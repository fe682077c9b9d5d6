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

inline double dot(const double* a, const double* b, int m) {
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += a[i] * b[i];
  return s;
}

// solve_small: with K = I + b (b symmetric, order m, full), x = K^-1 b
// (symmetric: b and K^-1 commute), logdet = log|K| and least a lower bound
// on K's least eigenvalue (the reciprocal of the largest absolute row sum
// of K^-1).  False when K is not positive definite.
bool solve_small(const std::vector<double>& b, int m, std::vector<double>& x, double& logdet, double& least) {
  // compute: K's factor and inverse
  std::vector<double> c(b);
  for (int i = 0; i < m; ++i) c[static_cast<std::size_t>(i) * (m + 1)] += 1.0;
  if (lapack::dpotrf('L', m, c.data(), m) != 0) return false;
  logdet = 0.0;
  for (int i = 0; i < m; ++i) logdet += 2.0 * std::log(c[static_cast<std::size_t>(i) * (m + 1)]);
  if (lapack::dpotri('L', m, c.data(), m) != 0) return false;
  for (int j = 0; j < m; ++j)
    for (int i = j + 1; i < m; ++i) c[j + static_cast<std::size_t>(i) * m] = c[i + static_cast<std::size_t>(j) * m];
  double row = 0.0;
  for (int i = 0; i < m; ++i) {
    double s = 0.0;
    for (int j = 0; j < m; ++j) s += std::fabs(c[i + static_cast<std::size_t>(j) * m]);
    row = std::max(row, s);
  }
  if (!(row > 0.0) || !std::isfinite(row)) return false;
  least = 1.0 / row;

  // write: K^-1 b, its two triangles averaged
  x.assign(static_cast<std::size_t>(m) * m, 0.0);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int l = 0; l < m; ++l) s += c[i + static_cast<std::size_t>(l) * m] * b[l + static_cast<std::size_t>(j) * m];
      x[i + static_cast<std::size_t>(j) * m] = s;
    }
  for (int j = 0; j < m; ++j)
    for (int i = j + 1; i < m; ++i) {
      const double s = 0.5 * (x[i + static_cast<std::size_t>(j) * m] + x[j + static_cast<std::size_t>(i) * m]);
      x[i + static_cast<std::size_t>(j) * m] = x[j + static_cast<std::size_t>(i) * m] = s;
    }
  return true;
}

bool all_zero(const std::vector<double>& b) {
  return std::all_of(b.begin(), b.end(), [](double v) { return v == 0.0; });
}

// Each record's trait and group, the groups' records and kinds.
void place_records(int nq, const int* mark, RecordInverse& r) {
  // set up: trait and group of each record
  const int n = r.n;
  r.trait.assign(static_cast<std::size_t>(n), 0);
  r.group.assign(static_cast<std::size_t>(n), 0);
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
      r.trait[static_cast<std::size_t>(x)] = t;
      r.group[static_cast<std::size_t>(x)] = g;
    }

  // compute: the records of each group, ascending
  r.first.assign(static_cast<std::size_t>(ngroup) + 1, 0);
  for (int g : r.group) ++r.first[static_cast<std::size_t>(g) + 1];
  for (int g = 0; g < ngroup; ++g) r.first[static_cast<std::size_t>(g) + 1] += r.first[static_cast<std::size_t>(g)];
  r.members.assign(static_cast<std::size_t>(n), 0);
  std::vector<int> next(r.first.begin(), r.first.end() - 1);
  for (int y = 0; y < n; ++y) r.members[static_cast<std::size_t>(next[static_cast<std::size_t>(r.group[static_cast<std::size_t>(y)])]++)] = y;

  // write: the kind of each group, the records of each trait it holds
  std::map<std::vector<int>, int> kinds;
  std::vector<int> key(static_cast<std::size_t>(nq));
  r.kind.assign(static_cast<std::size_t>(ngroup), 0);
  r.one_per_trait = true;
  for (int g = 0; g < ngroup; ++g) {
    std::fill(key.begin(), key.end(), 0);
    for (int i = r.first[static_cast<std::size_t>(g)]; i < r.first[static_cast<std::size_t>(g) + 1]; ++i)
      ++key[static_cast<std::size_t>(r.trait[static_cast<std::size_t>(r.members[static_cast<std::size_t>(i)])])];
    if (*std::max_element(key.begin(), key.end()) > 1) r.one_per_trait = false;
    const auto it = kinds.emplace(key, static_cast<int>(kinds.size())).first;
    r.kind[static_cast<std::size_t>(g)] = it->second;
  }
}

// The records of each trait that a kind's groups hold, by kind.
std::vector<std::vector<int>> kind_counts(const RecordInverse& r) {
  int nk = 0;
  for (int k : r.kind) nk = std::max(nk, k + 1);
  std::vector<std::vector<int>> m(static_cast<std::size_t>(nk));
  for (std::size_t g = 0; g < r.kind.size(); ++g) {
    std::vector<int>& c = m[static_cast<std::size_t>(r.kind[g])];
    if (!c.empty()) continue;
    c.assign(static_cast<std::size_t>(r.nq), 0);
    for (int i = r.first[g]; i < r.first[g + 1]; ++i)
      ++c[static_cast<std::size_t>(r.trait[static_cast<std::size_t>(r.members[static_cast<std::size_t>(i)])])];
  }
  return m;
}

}  // namespace

bool record_inverse(int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                    RecordInverse& r) {
  // check inputs: every trait recorded has a residual variance
  const Repeats opt = residual_detail::repeat_option(residualvars.repeat_resids);
  auto E = [&](int i, int j) { return sige[i + static_cast<std::int64_t>(j) * kk]; };
  auto P = [&](int i, int j) { return sigr[i + static_cast<std::int64_t>(j) * kk]; };
  r = RecordInverse{};
  r.nq = nq;
  for (int t = 0; t < nq; ++t) {
    if (mark[t] < 0 || (mark[t] > 0 && !(E(t, t) > 0.0))) return false;
    r.n += mark[t];
  }
  r.groups = opt == Repeats::Aligned ? ResidualGroups::Aligned
             : opt == Repeats::Tselect ? ResidualGroups::Times
                                       : ResidualGroups::Single;
  // the residual covariances: within a group (ALIGNED, TSELECT), between
  // all records of two traits (C, the default option and INDESCR), or none
  const bool grouped = r.groups != ResidualGroups::Single;
  const bool residual_all = opt == Repeats::Default || opt == Repeats::Indescr;
  const bool peq_across = residual_detail::cross_peq(opt);

  // set up
  place_records(nq, mark, r);
  const std::vector<std::vector<int>> counts = kind_counts(r);
  const int nk = static_cast<int>(counts.size());
  std::vector<int> groups_of(static_cast<std::size_t>(nk), 0);
  for (int k : r.kind) ++groups_of[static_cast<std::size_t>(k)];
  const std::size_t q2 = static_cast<std::size_t>(nq) * nq;
  r.dinv.assign(static_cast<std::size_t>(nq), 0.0);
  r.logdet = 0.0;
  for (int t = 0; t < nq; ++t)
    if (mark[t] > 0) {
      r.dinv[static_cast<std::size_t>(t)] = 1.0 / E(t, t);
      r.logdet += mark[t] * std::log(E(t, t));
    }

  // compute: A_g^-1 of each kind of group.  With G = S_g' D^-1 S_g = L^2
  // (diagonal) and K = I + L E_o L, A_g^-1 = D^-1 - D^-1 S_g H_g S_g' D^-1
  // with H_g = L^-1 K^-1 (L E_o L) L^-1 and |A_g| = |D| |K|
  r.bk.assign(static_cast<std::size_t>(nk) * q2, 0.0);
  std::vector<double> fk(static_cast<std::size_t>(nk) * q2, 0.0);  // row of F of (kind, trait)
  std::vector<double> g2(q2, 0.0);                                  // S' A^-1 S
  double least_a = std::numeric_limits<double>::infinity();
  std::vector<double> b, x;
  for (int k = 0; k < nk; ++k) {
    const std::vector<int>& m = counts[static_cast<std::size_t>(k)];
    std::vector<int> pt;  // traits present
    for (int t = 0; t < nq; ++t)
      if (m[static_cast<std::size_t>(t)] > 0) pt.push_back(t);
    const int p = static_cast<int>(pt.size());
    std::vector<double> l(static_cast<std::size_t>(p)), gh(static_cast<std::size_t>(p));
    double dmin = std::numeric_limits<double>::infinity();
    for (int i = 0; i < p; ++i) {
      const int t = pt[static_cast<std::size_t>(i)];
      gh[static_cast<std::size_t>(i)] = m[static_cast<std::size_t>(t)] * r.dinv[static_cast<std::size_t>(t)];
      l[static_cast<std::size_t>(i)] = std::sqrt(gh[static_cast<std::size_t>(i)]);
      dmin = std::min(dmin, E(t, t));
    }
    b.assign(static_cast<std::size_t>(p) * p, 0.0);
    if (grouped)
      for (int j = 0; j < p; ++j)
        for (int i = 0; i < p; ++i)
          if (i != j)
            b[i + static_cast<std::size_t>(j) * p] =
                l[static_cast<std::size_t>(i)] * E(pt[static_cast<std::size_t>(i)], pt[static_cast<std::size_t>(j)]) *
                l[static_cast<std::size_t>(j)];
    double ld = 0.0, least = 1.0;
    x.assign(b.size(), 0.0);
    if (!all_zero(b) && !solve_small(b, p, x, ld, least)) return false;
    r.logdet += groups_of[static_cast<std::size_t>(k)] * ld;
    least_a = std::min(least_a, dmin * std::min(1.0, least));
    double* bk = r.bk.data() + static_cast<std::size_t>(k) * q2;
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < p; ++i) {
        const int t = pt[static_cast<std::size_t>(i)], s = pt[static_cast<std::size_t>(j)];
        const double h1 = x[i + static_cast<std::size_t>(j) * p] / (l[static_cast<std::size_t>(i)] * l[static_cast<std::size_t>(j)]);
        const double gi = gh[static_cast<std::size_t>(i)], gj = gh[static_cast<std::size_t>(j)];
        bk[t + static_cast<std::size_t>(s) * nq] = h1 * r.dinv[static_cast<std::size_t>(t)] * r.dinv[static_cast<std::size_t>(s)];
        g2[t + static_cast<std::size_t>(s) * nq] += groups_of[static_cast<std::size_t>(k)] * ((i == j ? gi : 0.0) - gi * h1 * gj);
        // F = A^-1 S: row (1 / d_t) (e_t - H_g(t, :) G)
        fk[(static_cast<std::size_t>(k) * nq + t) * nq + s] = r.dinv[static_cast<std::size_t>(t)] * ((i == j ? 1.0 : 0.0) - h1 * gj);
      }
  }

  // compute: R^-1 = A^-1 - F H F'.  With S' A^-1 S = L2 L2' and K2 = I +
  // L2' C L2 over the traits recorded, H = L2^-T K2^-1 (L2' C L2) L2^-1
  // and |R| = |A| |K2|
  std::vector<int> pt;
  for (int t = 0; t < nq; ++t)
    if (mark[t] > 0) pt.push_back(t);
  const int q = static_cast<int>(pt.size());
  r.h.assign(q2, 0.0);
  double least2 = 1.0;
  if (q > 0) {
    std::vector<double> l2(static_cast<std::size_t>(q) * q, 0.0), c(l2.size(), 0.0);
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < q; ++i) {
        const int t = pt[static_cast<std::size_t>(i)], s = pt[static_cast<std::size_t>(j)];
        l2[i + static_cast<std::size_t>(j) * q] = i >= j ? g2[t + static_cast<std::size_t>(s) * nq] : 0.0;
        double v = P(t, s);
        if (i != j) v = (residual_all ? E(t, s) : 0.0) + (peq_across ? P(t, s) : 0.0);
        c[i + static_cast<std::size_t>(j) * q] = v;
      }
    if (lapack::dpotrf('L', q, l2.data(), q) != 0) return false;
    // B2 = L2' C L2
    std::vector<double> cl(l2.size(), 0.0);
    b.assign(l2.size(), 0.0);
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < q; ++i)
        for (int u = j; u < q; ++u) cl[i + static_cast<std::size_t>(j) * q] += c[i + static_cast<std::size_t>(u) * q] * l2[u + static_cast<std::size_t>(j) * q];
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < q; ++i)
        for (int u = i; u < q; ++u) b[i + static_cast<std::size_t>(j) * q] += l2[u + static_cast<std::size_t>(i) * q] * cl[u + static_cast<std::size_t>(j) * q];
    if (!all_zero(b)) {
      double ld = 0.0;
      if (!solve_small(b, q, x, ld, least2)) return false;
      r.logdet += ld;
      lapack::dtrsm('L', 'L', 'T', 'N', q, q, 1.0, l2.data(), q, x.data(), q);
      lapack::dtrsm('R', 'L', 'N', 'N', q, q, 1.0, l2.data(), q, x.data(), q);
      for (int j = 0; j < q; ++j)
        for (int i = 0; i < q; ++i) {
          const double v = 0.5 * (x[i + static_cast<std::size_t>(j) * q] + x[j + static_cast<std::size_t>(i) * q]);
          r.h[pt[static_cast<std::size_t>(i)] + static_cast<std::size_t>(pt[static_cast<std::size_t>(j)]) * nq] = v;
        }
    }
  }
  // every pivot of a factorisation is at least R's least eigenvalue
  if (!(least_a * std::min(1.0, least2) > 100.0 * zz)) return false;

  // write: the rows of F and F H of each record
  std::vector<double> pk(fk.size(), 0.0);
  for (std::size_t row = 0; row < static_cast<std::size_t>(nk) * nq; ++row)
    for (int s = 0; s < nq; ++s) pk[row * nq + s] = dot(fk.data() + row * nq, r.h.data() + static_cast<std::size_t>(s) * nq, nq);
  r.f.assign(static_cast<std::size_t>(r.n) * nq, 0.0);
  r.p.assign(r.f.size(), 0.0);
  for (int y = 0; y < r.n; ++y) {
    const std::size_t row = static_cast<std::size_t>(r.kind[static_cast<std::size_t>(r.group[static_cast<std::size_t>(y)])]) * nq +
                            r.trait[static_cast<std::size_t>(y)];
    std::copy(fk.begin() + row * nq, fk.begin() + (row + 1) * nq, r.f.begin() + static_cast<std::ptrdiff_t>(y) * nq);
    std::copy(pk.begin() + row * nq, pk.begin() + (row + 1) * nq, r.p.begin() + static_cast<std::ptrdiff_t>(y) * nq);
  }
  return true;
}

void record_inverse_half(const RecordInverse& r, double* h) {
  // compute: -F H F' everywhere
  const int n = r.n, nq = r.nq;
  const std::size_t q2 = static_cast<std::size_t>(nq) * nq;
  for (int j = 0; j < n; ++j) {
    double* col = h + ihmii(j + 1, n) - 1;
    const double* fj = r.f.data() + static_cast<std::size_t>(j) * nq;
    for (int i = j; i < n; ++i) col[i - j] = -dot(r.p.data() + static_cast<std::size_t>(i) * nq, fj, nq);
  }

  // write: A^-1 within each group
  for (std::size_t g = 0; g < r.kind.size(); ++g) {
    const double* bk = r.bk.data() + static_cast<std::size_t>(r.kind[g]) * q2;
    for (int a = r.first[g]; a < r.first[g + 1]; ++a) {
      const int x = r.members[static_cast<std::size_t>(a)], t = r.trait[static_cast<std::size_t>(x)];
      double* col = h + ihmii(x + 1, n) - 1 - x;
      col[x] += r.dinv[static_cast<std::size_t>(t)];
      for (int c = a; c < r.first[g + 1]; ++c) {
        const int y = r.members[static_cast<std::size_t>(c)];
        col[y] -= bk[t + static_cast<std::size_t>(r.trait[static_cast<std::size_t>(y)]) * nq];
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
  const std::size_t ngroup = r.kind.size(), q2 = static_cast<std::size_t>(nq) * nq;
  std::vector<int> at(ngroup * nq, -1);
  for (int x = 0; x < n; ++x)
    at[static_cast<std::size_t>(r.group[static_cast<std::size_t>(x)]) * nq + r.trait[static_cast<std::size_t>(x)]] = x;
  auto B = [&](int x, int z) {
    const std::size_t t = static_cast<std::size_t>(r.trait[static_cast<std::size_t>(x)]);
    const std::size_t s = static_cast<std::size_t>(r.trait[static_cast<std::size_t>(z)]);
    const double* bk = r.bk.data() + static_cast<std::size_t>(r.kind[static_cast<std::size_t>(r.group[static_cast<std::size_t>(x)])]) * q2;
    return (x == z ? r.dinv[t] : 0.0) - bk[t + s * nq];
  };
  auto F = [&](int x) { return r.f.data() + static_cast<std::size_t>(x) * nq; };
  auto Pr = [&](int x) { return r.p.data() + static_cast<std::size_t>(x) * nq; };

  // compute: Y = A^-1 U F, Z = F' U F and W = F (H Z H); the unit's pairs
  // lie within the groups of A
  std::vector<double> y(static_cast<std::size_t>(n) * nq, 0.0), z(q2, 0.0);
  for (std::size_t g = 0; g < ngroup; ++g) {
    const int za = at[g * nq + a], zb = own ? za : at[g * nq + b];
    if (za < 0 || zb < 0) continue;
    for (int i = r.first[g]; i < r.first[g + 1]; ++i) {
      const int x = r.members[static_cast<std::size_t>(i)];
      double* yx = y.data() + static_cast<std::size_t>(x) * nq;
      const double ba = B(x, za), bb = own ? 0.0 : B(x, zb);
      for (int s = 0; s < nq; ++s) yx[s] += own ? ba * F(za)[s] : ba * F(zb)[s] + bb * F(za)[s];
    }
    for (int v = 0; v < nq; ++v)
      for (int u = 0; u < nq; ++u)
        z[u + static_cast<std::size_t>(v) * nq] += own ? F(za)[u] * F(za)[v] : F(za)[u] * F(zb)[v] + F(zb)[u] * F(za)[v];
  }
  std::vector<double> hz(q2, 0.0), m(q2, 0.0);
  for (int v = 0; v < nq; ++v)
    for (int u = 0; u < nq; ++u)
      for (int l = 0; l < nq; ++l) hz[u + static_cast<std::size_t>(v) * nq] += r.h[u + static_cast<std::size_t>(l) * nq] * z[l + static_cast<std::size_t>(v) * nq];
  for (int v = 0; v < nq; ++v)
    for (int u = 0; u < nq; ++u)
      for (int l = 0; l < nq; ++l) m[u + static_cast<std::size_t>(v) * nq] += hz[u + static_cast<std::size_t>(l) * nq] * r.h[l + static_cast<std::size_t>(v) * nq];
  std::vector<double> w(static_cast<std::size_t>(n) * nq, 0.0);
  for (int x = 0; x < n; ++x)
    for (int s = 0; s < nq; ++s) w[static_cast<std::size_t>(x) * nq + s] = dot(F(x), m.data() + static_cast<std::size_t>(s) * nq, nq);

  // write: -R^-1 U R^-1 = -A^-1 U A^-1 + Y H F' + F H Y' - F (H Z H) F'
  for (int j = 0; j < n; ++j) {
    double* col = h + ihmii(j + 1, n) - 1;
    const double* yj = y.data() + static_cast<std::size_t>(j) * nq;
    const double* pj = Pr(j);
    const double* fj = F(j);
    for (int i = j; i < n; ++i)
      col[i - j] = dot(y.data() + static_cast<std::size_t>(i) * nq, pj, nq) + dot(Pr(i), yj, nq) -
                   dot(w.data() + static_cast<std::size_t>(i) * nq, fj, nq);
  }
  for (std::size_t g = 0; g < ngroup; ++g) {
    const int za = at[g * nq + a], zb = own ? za : at[g * nq + b];
    if (za < 0 || zb < 0) continue;
    for (int i = r.first[g]; i < r.first[g + 1]; ++i) {
      const int x = r.members[static_cast<std::size_t>(i)];
      double* col = h + ihmii(x + 1, n) - 1 - x;
      for (int c = i; c < r.first[g + 1]; ++c) {
        const int v = r.members[static_cast<std::size_t>(c)];
        col[v] -= own ? B(x, za) * B(za, v) : B(x, za) * B(zb, v) + B(x, zb) * B(za, v);
      }
    }
  }
  return true;
}

bool residual_inverse(int nobs, int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                      double* work, double& det, int& nrank, int& nneg) {
  RecordInverse r;
  if (record_inverse(nq, kk, mark, sige, sigr, zz, r) && r.n == nobs) {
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
