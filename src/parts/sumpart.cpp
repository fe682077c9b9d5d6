#include "parts/sumpart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "dense/blaslapack.h"
#include "dense/xjroutines.h"

namespace zl {

namespace {

// Pivots at or below this count as zero in every inverse of the update.
constexpr double kPivotTol = 1e-10;
// Floor of the smallest eigenvalue after every iterate.
constexpr double kIterFloor = 1e-4;

using Mat = std::vector<double>;

std::size_t sq(int n) { return static_cast<std::size_t>(n) * static_cast<std::size_t>(n); }
std::size_t at_ld(int i, int j, int ld) {
  return static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(ld);
}

// The part's traits as positions in V (0: not in it).
void map_traits(const PartMatrix& part, const std::vector<int>& jqnew, std::vector<int>& e) {
  e.resize(part.traits.size());
  for (std::size_t i = 0; i < part.traits.size(); ++i) {
    const int t = part.traits[i];
    e[i] = t >= 0 && static_cast<std::size_t>(t) < jqnew.size() ? jqnew[static_cast<std::size_t>(t)] : 0;
  }
}

// Element (i, j) of the part's half-stored estimate, part positions 1-based.
double part_el(const PartMatrix& part, int i, int j) {
  return part.half[static_cast<std::size_t>(ihmssf(i, j, static_cast<std::int64_t>(part.traits.size())) - 1)];
}

// ---- the Part's form: generalised inverses of order n -------------------------

void sweep_terms(int n, const double* V, const double* G, const PartMatrix& part, const std::vector<int>& e, double w,
                 double* vknew, Mat& S, Mat& Q, Mat& VQ, Mat& T, Mat& A) {
  // set up: S and Q on the part's traits, zero elsewhere
  const int nk = static_cast<int>(e.size());
  std::fill(S.begin(), S.end(), 0.0);
  std::fill(Q.begin(), Q.end(), 0.0);
  for (int i = 1; i <= nk; ++i) {
    const int ei = e[static_cast<std::size_t>(i - 1)];
    if (ei == 0) continue;
    for (int j = 1; j <= nk; ++j) {
      const int ej = e[static_cast<std::size_t>(j - 1)];
      if (ej == 0) continue;
      S[at_ld(ei, ej, n)] = part_el(part, i, j);
      Q[at_ld(ei, ej, n)] = V[at_ld(ei, ej, n)];
    }
  }
  gen_inv(Q.data(), n);

  // compute: A = (V Q) S (V Q)'
  lapack::dgemm('N', 'N', n, n, n, 1.0, V, n, Q.data(), n, 0.0, VQ.data(), n);
  lapack::dgemm('N', 'N', n, n, n, 1.0, VQ.data(), n, S.data(), n, 0.0, T.data(), n);
  lapack::dgemm('N', 'T', n, n, n, 1.0, T.data(), n, VQ.data(), n, 0.0, A.data(), n);
  for (std::size_t k = 0; k < sq(n); ++k) vknew[k] += w * A[k];

  // compute: B = generalised inverse of P G P, the part's rows and columns cleared
  std::copy(G, G + sq(n), A.begin());
  for (int ei : e) {
    if (ei == 0) continue;
    for (int k = 1; k <= n; ++k) A[at_ld(ei, k, n)] = A[at_ld(k, ei, n)] = 0.0;
  }
  gen_inv(A.data(), n);
  for (std::size_t k = 0; k < sq(n); ++k) vknew[k] += w * A[k];
}

// ---- the closed form: order n^2 per part ----------------------------------------

// Cholesky factor of the small m x m matrix a (leading dimension m) in
// place, lower triangle; false when a pivot is at or below the tolerance.
bool small_chol(double* a, int m) {
  for (int j = 1; j <= m; ++j) {
    double d = a[at_ld(j, j, m)];
    for (int k = 1; k < j; ++k) d -= a[at_ld(j, k, m)] * a[at_ld(j, k, m)];
    if (!(d > kPivotTol)) return false;
    d = std::sqrt(d);
    a[at_ld(j, j, m)] = d;
    for (int i = j + 1; i <= m; ++i) {
      double s = a[at_ld(i, j, m)];
      for (int k = 1; k < j; ++k) s -= a[at_ld(i, k, m)] * a[at_ld(j, k, m)];
      a[at_ld(i, j, m)] = s / d;
    }
  }
  return true;
}

// Solves (L L') x = b in place for one column b of length m.
void small_solve(const double* l, int m, double* b) {
  for (int i = 1; i <= m; ++i) {
    double s = b[i - 1];
    for (int k = 1; k < i; ++k) s -= l[at_ld(i, k, m)] * b[k - 1];
    b[i - 1] = s / l[at_ld(i, i, m)];
  }
  for (int i = m; i >= 1; --i) {
    double s = b[i - 1];
    for (int k = i + 1; k <= m; ++k) s -= l[at_ld(k, i, m)] * b[k - 1];
    b[i - 1] = s / l[at_ld(i, i, m)];
  }
}

// Work of the closed form, sized once per update.
struct ClosedWork {
  std::vector<int> p;     // the part's positions in V, mapped traits only
  std::vector<int> ppos;  // the part position of each entry of p
  std::vector<int> a_of;  // a_of[i]: index in p of position i, -1 outside the part
  Mat lpp, d, wt, g;
};

// With K = V[:,p] and W = K Vpp^-1, the terms are A = W S W' and, outside
// the part, B = V - W K'; W K' equals V on the part's rows and columns, so
// A + B = V + W (S - Vpp) W' over the whole matrix: a rank-m update.
// Adds w W (S - Vpp) W' to the upper triangle of delta (the caller adds
// w V); false when Vpp has a pivot at or below the tolerance (the caller
// takes the Sweep form for the part).
bool closed_terms(int n, const double* V, const PartMatrix& part, const std::vector<int>& e, double w, double* delta,
                  ClosedWork& c) {
  // set up: the part's positions, Vpp and D = S - Vpp
  c.p.clear();
  c.ppos.clear();
  for (std::size_t i = 0; i < e.size(); ++i)
    if (e[i] > 0) {
      c.p.push_back(e[i]);
      c.ppos.push_back(static_cast<int>(i) + 1);
    }
  const int m = static_cast<int>(c.p.size());
  if (m == 0) return true;  // A = 0, B = V
  c.lpp.resize(sq(m));
  c.d.resize(sq(m));
  for (int b = 1; b <= m; ++b)
    for (int a = 1; a <= m; ++a) {
      const double v = V[at_ld(c.p[static_cast<std::size_t>(a - 1)], c.p[static_cast<std::size_t>(b - 1)], n)];
      c.lpp[at_ld(a, b, m)] = v;
      c.d[at_ld(a, b, m)] = part_el(part, c.ppos[static_cast<std::size_t>(a - 1)], c.ppos[static_cast<std::size_t>(b - 1)]) - v;
    }
  if (!small_chol(c.lpp.data(), m)) return false;

  // compute: Wt = Vpp^-1 V[p,:] (m x n), exactly the unit vector on the
  // part's own columns; G = D Wt
  for (int a = 0; a < m; ++a) c.a_of[static_cast<std::size_t>(c.p[static_cast<std::size_t>(a)])] = a;
  c.wt.resize(static_cast<std::size_t>(m) * n);
  c.g.resize(static_cast<std::size_t>(m) * n);
  for (int j = 1; j <= n; ++j) {
    double* wj = c.wt.data() + static_cast<std::size_t>(j - 1) * m;
    const int aj = c.a_of[static_cast<std::size_t>(j)];
    if (aj >= 0) {
      std::fill(wj, wj + m, 0.0);
      wj[aj] = 1.0;
    } else {
      for (int a = 0; a < m; ++a) wj[a] = V[at_ld(j, c.p[static_cast<std::size_t>(a)], n)];
      small_solve(c.lpp.data(), m, wj);
    }
    double* gj = c.g.data() + static_cast<std::size_t>(j - 1) * m;
    for (int a = 0; a < m; ++a) {
      double x = 0.0;
      for (int b = 0; b < m; ++b) x += c.d[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * m] * wj[b];
      gj[a] = w * x;
    }
  }
  for (int a = 0; a < m; ++a) c.a_of[static_cast<std::size_t>(c.p[static_cast<std::size_t>(a)])] = -1;

  // compute: delta(i, j) += sum_a Wt(a, i) G(a, j), upper triangle
  for (int j = 1; j <= n; ++j) {
    const double* gj = c.g.data() + static_cast<std::size_t>(j - 1) * m;
    double* out = delta + static_cast<std::size_t>(j - 1) * n;
    for (int i = 1; i <= j; ++i) {
      const double* wi = c.wt.data() + static_cast<std::size_t>(i - 1) * m;
      double x = 0.0;
      for (int a = 0; a < m; ++a) x += wi[a] * gj[a];
      out[i - 1] += x;
    }
  }
  return true;
}

// V is positive definite with every pivot of its factor above the
// tolerance: then the generalised inverses of the Part's form are the
// ordinary inverses the closed form uses.
bool clearly_pd(int n, const double* V) {
  Mat l(V, V + sq(n));
  if (lapack::dpotrf('L', n, l.data(), n) != 0) return false;
  for (int i = 1; i <= n; ++i)
    if (!(l[at_ld(i, i, n)] * l[at_ld(i, i, n)] > kPivotTol)) return false;
  return true;
}

}  // namespace

void gen_inv(double* a, int n) {
  // set up: the upper triangle row by row
  std::vector<double> h(static_cast<std::size_t>(n) * (n + 1) / 2);
  std::size_t k = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) h[k++] = a[at_ld(i, j, n)];

  // compute
  double det = 0.0;
  int nrank = 0;
  dxjxhf(h.data(), det, kPivotTol, nrank, n, false);

  // write: both triangles
  k = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) a[at_ld(i, j, n)] = a[at_ld(j, i, n)] = h[k++];
}

void tweak_matrix(double* rr, double eemin, int nqeff, int ld, int& neg, bool opt, double eigzero,
                  std::vector<double>* eigs) {
  // set up
  neg = 0;
  if (nqeff < 1) return;
  const int n = nqeff;
  std::vector<double> h(static_cast<std::size_t>(n) * (n + 1) / 2), eig(static_cast<std::size_t>(n)), vv(sq(n));
  std::size_t k = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) h[k++] = rr[at_ld(i, j, ld)];

  // compute: eigenvalues, largest first
  double es = 0.0;
  if (const EigStatus est = eigem(h.data(), eig.data(), 1e-8, eigzero, es, n, vv.data(), n, neg); est != EigStatus::Ok)
    eigem_stop(est, n);
  if (eigs) *eigs = eig;
  if (neg == 0) return;

  // compute: every eigenvalue up by the same amount, the smallest to eemin
  const double x = eemin - eig[static_cast<std::size_t>(n - 1)];
  for (int i = 1; i <= n; ++i) rr[at_ld(i, i, ld)] += x;
  if (!opt) return;
  std::vector<double> d(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) d[static_cast<std::size_t>(i - 1)] = rr[at_ld(i, i, ld)];
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i)
      rr[at_ld(i, j, ld)] /= std::sqrt(d[static_cast<std::size_t>(i - 1)] * d[static_cast<std::size_t>(j - 1)]);
}

bool sumpart_update(int n, const double* V, const PartStore& store, const std::vector<int>& jqnew, SumForm form,
                    double* vknew) {
  // check inputs
  double wsum = 0.0;
  for (const PartMatrix& part : store) wsum += part.weight;
  if (!(wsum != 0.0)) return false;

  // set up: the Part's form needs G for some part only when V or a Vpp
  // is near singular, so G is formed on first use
  std::fill(vknew, vknew + sq(n), 0.0);
  bool closed = form == SumForm::Closed && clearly_pd(n, V);
  Mat G, S, Q, VQ, T, A;
  auto sweep_work = [&]() {
    if (!G.empty()) return;
    G.assign(V, V + sq(n));
    gen_inv(G.data(), n);
    S.resize(sq(n));
    Q.resize(sq(n));
    VQ.resize(sq(n));
    T.resize(sq(n));
    A.resize(sq(n));
  };
  ClosedWork cw;
  cw.a_of.assign(static_cast<std::size_t>(n) + 1, -1);
  Mat delta(closed ? sq(n) : 0, 0.0);
  double wclosed = 0.0;

  // compute
  std::vector<int> e;
  for (const PartMatrix& part : store) {
    map_traits(part, jqnew, e);
    if (closed && closed_terms(n, V, part, e, part.weight, delta.data(), cw)) {
      wclosed += part.weight;
      continue;
    }
    sweep_work();
    sweep_terms(n, V, G.data(), part, e, part.weight, vknew, S, Q, VQ, T, A);
  }
  if (closed)
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= j; ++i) {
        const double x = delta[at_ld(i, j, n)];
        vknew[at_ld(i, j, n)] += wclosed * V[at_ld(i, j, n)] + x;
        if (i != j) vknew[at_ld(j, i, n)] += wclosed * V[at_ld(j, i, n)] + x;
      }
  for (std::size_t k = 0; k < sq(n); ++k) vknew[k] /= wsum;
  return true;
}

SumResult iter_sumpart(int nqeff, int nq, const PartStore& store, int maxiter, const std::vector<int>& jqnew,
                       double convcrit, double* vk1, const char* mm0, double eigzero, SumForm form,
                       const SumHooks& hooks) {
  // set up
  const int n = nqeff;
  SumResult res;
  Mat V(sq(n)), vknew(sq(n));
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) V[at_ld(i, j, n)] = vk1[at_ld(i, j, nq)];
  std::vector<double> eigs;
  const double npairs = 0.5 * n * (n + 1);

  // compute
  int it = 1;
  for (; it <= maxiter; ++it) {
    if (!sumpart_update(n, V.data(), store, jqnew, form, vknew.data())) {
      res.status = SumStatus::ZeroWeights;
      return res;
    }
    if (mm0)
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i)
          if (mm0[at_ld(i, j, nq)]) vknew[at_ld(i, j, n)] = 0.0;
    int neg = 0;
    tweak_matrix(vknew.data(), kIterFloor, n, n, neg, false, eigzero, hooks.tweak_eigs ? &eigs : nullptr);
    if (hooks.tweak_eigs) hooks.tweak_eigs(eigs);
    // the change of each element relative to its variances, which is the
    // same number in any units of the traits
    double rel = 0.0;
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) {
        const double d = V[at_ld(i, j, n)] - vknew[at_ld(i, j, n)];
        const double scale = vknew[at_ld(i, i, n)] * vknew[at_ld(j, j, n)];
        rel += scale > 0.0 ? d * d / scale : (d == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
      }
    res.relative = rel / npairs;
    if (it % 50 == 0 && hooks.progress) hooks.progress(it, res.relative);
    V.swap(vknew);
    if (res.relative < convcrit) {
      res.converged = true;
      break;
    }
  }

  // write
  res.iterates = it;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) vk1[at_ld(i, j, nq)] = V[at_ld(i, j, n)];
  return res;
}

}  // namespace zl
