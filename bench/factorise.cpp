// Benchmark of the supernodal factorisation and the supernodal sparse
// inverse on simulated univariate animal models, against CHOLMOD's
// supernodal factorisation of the same matrix in the same order.
//
// Model: a base generation and 8 generations of G animals (G = 2500, and
// 5 times that), one record per animal of generations 1-8; fixed effects
// sex (one equation, the other level absorbed by the herd-years) and
// herd-years (200 per generation, scaled with G); animal effects with the
// relationship inverse by Henderson's rules (no inbreeding), variance
// ratio 2.  The augmented matrix [X'X X'Z X'y; . Z'Z+2A^-1 Z'y; . . y'y]
// is ordered by METIS nested dissection (right-hand-side row last) and
// factorised symbolically by an elimination-tree row merge.
//
// One line per model:
//   equations= nnzL= zelmor_s= cholmod_s= ratio= inverse_x=
// (seconds are medians of 5; ratio = zelmor_s / cholmod_s; inverse_x =
// the inverse's median over the factorisation's).
//
//   bench_factorise [G ...]
#include <cholmod.h>
#include <metis.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "sparse/factorise.h"
#include "sparse/takahashi.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Entry {
  std::int32_t row, col;  // row >= col
  double val;
};

// Lower triangle with diagonal, by columns, rows ascending.
struct Lower {
  std::int32_t n = 0;
  std::vector<std::int64_t> colptr;
  std::vector<std::int32_t> row;
  std::vector<double> val;
};

Lower compress(std::int32_t n, std::vector<Entry>& e) {
  std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
    return a.col != b.col ? a.col < b.col : a.row < b.row;
  });
  Lower l;
  l.n = n;
  l.colptr.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::size_t k = 0; k < e.size(); ++k) {
    if (k > 0 && e[k].row == e[k - 1].row && e[k].col == e[k - 1].col) {
      l.val.back() += e[k].val;
      continue;
    }
    l.row.push_back(e[k].row);
    l.val.push_back(e[k].val);
    ++l.colptr[e[k].col + 1];
  }
  for (std::int32_t j = 0; j < n; ++j) l.colptr[j + 1] += l.colptr[j];
  return l;
}

// The augmented mixed model matrix of the simulated animal model.
Lower simulate(int g, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> nd(0.0, 1.0);
  const int ngen = 9, nanim = ngen * g, hy_per_gen = std::max(1, g / 2500 * 200), nhy = 8 * hy_per_gen;
  const std::int32_t first_anim = 1 + nhy, neq = first_anim + nanim, rhs = neq;
  std::vector<int> sex(nanim), sire(nanim, -1), dam(nanim, -1);
  std::vector<double> bv(nanim);
  for (int a = 0; a < nanim; ++a) sex[a] = u(gen) < 0.5;
  std::vector<Entry> e;
  e.reserve(static_cast<std::size_t>(nanim) * 14);
  auto add = [&](std::int32_t i, std::int32_t j, double v) { e.push_back({std::max(i, j), std::min(i, j), v}); };
  std::vector<double> hyeff(nhy);
  for (double& h : hyeff) h = 2 * nd(gen);
  double yy = 0;
  for (int gg = 0; gg < ngen; ++gg) {
    std::vector<int> males, females;
    if (gg > 0)
      for (int a = (gg - 1) * g; a < gg * g; ++a) (sex[a] ? males : females).push_back(a);
    std::vector<int> sires;
    for (std::size_t k = 0; k < males.size(); k += 40) sires.push_back(males[k]);
    for (int a = gg * g; a < (gg + 1) * g; ++a) {
      if (gg == 0) {
        bv[a] = nd(gen);
        continue;
      }
      sire[a] = sires[static_cast<std::size_t>(u(gen) * sires.size())];
      dam[a] = females[static_cast<std::size_t>(u(gen) * females.size())];
      bv[a] = 0.5 * (bv[sire[a]] + bv[dam[a]]) + std::sqrt(0.5) * nd(gen);
      int hy = (gg - 1) * hy_per_gen + static_cast<int>(u(gen) * hy_per_gen);
      double y = 10 + sex[a] + hyeff[hy] + bv[a] + std::sqrt(2.0) * nd(gen);
      std::vector<std::int32_t> eq;
      if (sex[a]) eq.push_back(0);
      eq.push_back(1 + hy);
      eq.push_back(first_anim + a);
      for (std::size_t i = 0; i < eq.size(); ++i) {
        for (std::size_t j = 0; j <= i; ++j) add(eq[i], eq[j], 1.0);
        add(rhs, eq[i], y);
      }
      yy += y * y;
    }
  }
  // relationship inverse times the variance ratio
  const double alpha = 2.0;
  for (int a = 0; a < nanim; ++a) {
    int s = sire[a], d = dam[a];
    double delta = (s >= 0 && d >= 0) ? 2.0 : (s >= 0 || d >= 0) ? 4.0 / 3.0 : 1.0;
    std::int32_t ia = first_anim + a;
    add(ia, ia, alpha * delta);
    std::int32_t par[2] = {s >= 0 ? first_anim + s : -1, d >= 0 ? first_anim + d : -1};
    for (int p = 0; p < 2; ++p) {
      if (par[p] < 0) continue;
      add(ia, par[p], -alpha * delta / 2);
      for (int q = 0; q <= p; ++q)
        if (par[q] >= 0) add(par[p], par[q], alpha * delta / 4);
    }
  }
  add(rhs, rhs, yy);
  return compress(neq + 1, e);
}

// METIS order of the equations; the right-hand-side row stays last.
// perm: new position -> old row, iperm: old row -> new position.
void order(const Lower& a, std::vector<idx_t>& perm, std::vector<idx_t>& iperm) {
  idx_t nv = a.n - 1;
  std::vector<idx_t> deg(static_cast<std::size_t>(nv) + 1, 0);
  for (std::int32_t j = 0; j < nv; ++j)
    for (std::int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p)
      if (a.row[p] != j && a.row[p] < nv) ++deg[j + 1], ++deg[a.row[p] + 1];
  for (idx_t j = 0; j < nv; ++j) deg[j + 1] += deg[j];
  std::vector<idx_t> xadj(deg), adj(static_cast<std::size_t>(deg[nv]));
  std::vector<idx_t> fill(deg.begin(), deg.end() - 1);
  for (std::int32_t j = 0; j < nv; ++j)
    for (std::int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p)
      if (a.row[p] != j && a.row[p] < nv) adj[fill[j]++] = a.row[p], adj[fill[a.row[p]]++] = j;
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  perm.assign(static_cast<std::size_t>(a.n), 0);
  iperm.assign(static_cast<std::size_t>(a.n), 0);
  if (METIS_NodeND(&nv, xadj.data(), adj.data(), nullptr, options, perm.data(), iperm.data()) != METIS_OK) {
    std::fprintf(stderr, "METIS_NodeND failed\n");
    std::exit(1);
  }
  perm[nv] = iperm[nv] = nv;
}

// The factor storage for the ordered matrix, and where each stored element
// of the matrix goes in it.
struct Storage {
  std::int64_t n = 0;
  Arr1<std::int64_t> xlnz, xnzsub;
  Arr1<std::int32_t> nzsub;
  Arr1<double> xspars, dia, dia0;
  std::vector<std::int64_t> place;  // element k of the ordered matrix: its position in xspars (0-based)
  std::vector<double> value;
  NodePartition part;
  Arr2<double> ttt2;
  Factor view() { return Factor{n, xlnz, xnzsub, nzsub, xspars, dia, part, ttt2}; }
  void load() {
    xspars.fill(0.0);
    for (std::int64_t j = 1; j <= n; ++j) dia(j) = dia0(j);
    double* x = xspars.data();
    for (std::size_t k = 0; k < place.size(); ++k) x[place[k]] = value[k];
  }
};

// Symbolic factorisation by the row merge along the elimination tree:
// column k holds its own rows below k and the rows of its children less k.
void symbolic(const Lower& a, const std::vector<idx_t>& iperm, Storage& s) {
  const std::int32_t n = a.n;
  std::vector<Entry> e;
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
      std::int32_t r = iperm[a.row[p]], c = iperm[j];
      e.push_back({std::max(r, c), std::min(r, c), a.val[p]});
    }
  Lower b = compress(n, e);
  std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::int32_t> sub, marker(static_cast<std::size_t>(n), -1), head(static_cast<std::size_t>(n), -1),
      next(static_cast<std::size_t>(n), -1), list;
  for (std::int32_t k = 0; k < n; ++k) {
    list.clear();
    for (std::int64_t p = b.colptr[k]; p < b.colptr[k + 1]; ++p)
      if (b.row[p] > k && marker[b.row[p]] != k) marker[b.row[p]] = k, list.push_back(b.row[p]);
    for (std::int32_t c = head[k]; c >= 0; c = next[c])
      for (std::int64_t p = start[c]; p < start[c + 1]; ++p)
        if (sub[p] > k && marker[sub[p]] != k) marker[sub[p]] = k, list.push_back(sub[p]);
    std::sort(list.begin(), list.end());
    sub.insert(sub.end(), list.begin(), list.end());
    start[k + 1] = static_cast<std::int64_t>(sub.size());
    if (!list.empty()) next[k] = head[list[0]], head[list[0]] = k;
  }
  s.n = n;
  s.xlnz.alloc("xlnz", 1, n + 1, 0);
  s.xnzsub.alloc("xnzsub", 1, n + 1, 0);
  for (std::int32_t j = 0; j <= n; ++j) s.xlnz(j + 1) = s.xnzsub(j + 1) = start[j] + 1;
  s.nzsub.alloc("nzsub", 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(sub.size())), 0);
  for (std::size_t k = 0; k < sub.size(); ++k) s.nzsub(static_cast<std::int64_t>(k) + 1) = sub[k] + 1;
  s.xspars.alloc("xspars", 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(sub.size())), 0.0);
  s.dia.alloc("dia", 1, n, 0.0);
  s.dia0.alloc("dia0", 1, n, 0.0);
  for (std::int32_t j = 0; j < n; ++j) {
    std::int64_t t = start[j];
    for (std::int64_t p = b.colptr[j]; p < b.colptr[j + 1]; ++p) {
      if (b.row[p] == j) {
        s.dia0(j + 1) = b.val[p];
        continue;
      }
      while (sub[t] != b.row[p]) ++t;
      s.place.push_back(t);
      s.value.push_back(b.val[p]);
    }
  }
}

void run_model(int g) {
  Lower a = simulate(g, 20240 + g);
  std::vector<idx_t> perm, iperm;
  order(a, perm, iperm);
  Storage s;
  symbolic(a, iperm, s);
  Factor f = s.view();

  // ours: factorisation and inverse
  std::vector<double> tf, ti;
  double detc = 0, ypy = 0;
  FactSettings set;
  Arr1<double> solns;
  for (int rep = 0; rep < 5; ++rep) {
    s.load();
    double t0 = now();
    FactStatus st = factorise_mmm_core(f, set, detc, ypy);
    double t1 = now();
    if (!st.ok()) {
      std::fprintf(stderr, "factorisation failed\n");
      std::exit(1);
    }
    st = takainv_nodes(f, solns, {});
    double t2 = now();
    if (!st.ok()) {
      std::fprintf(stderr, "inverse failed\n");
      std::exit(1);
    }
    tf.push_back(t1 - t0);
    ti.push_back(t2 - t1);
  }

  // CHOLMOD: the same matrix, the same order (right-hand-side row last)
  cholmod_common c;
  cholmod_start(&c);
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_sparse* A = cholmod_allocate_sparse(a.n, a.n, a.row.size(), 1, 1, -1, CHOLMOD_REAL, &c);
  auto* ap = static_cast<int*>(A->p);
  auto* ai = static_cast<int*>(A->i);
  auto* ax = static_cast<double*>(A->x);
  for (std::int32_t j = 0; j <= a.n; ++j) ap[j] = static_cast<int>(a.colptr[j]);
  for (std::size_t k = 0; k < a.row.size(); ++k) ai[k] = a.row[k], ax[k] = a.val[k];
  std::vector<int> cperm(perm.begin(), perm.end());
  cholmod_factor* L = cholmod_analyze_p(A, cperm.data(), nullptr, 0, &c);
  std::vector<double> tc;
  double cdet = 0;
  for (int rep = 0; rep < 5; ++rep) {
    double t0 = now();
    cholmod_factorize(A, L, &c);
    tc.push_back(now() - t0);
    if (c.status != CHOLMOD_OK) {
      std::fprintf(stderr, "CHOLMOD failed: %d\n", c.status);
      std::exit(1);
    }
  }
  // log determinant from CHOLMOD's supernodes, as a check of ours
  {
    auto* super = static_cast<int*>(L->super);
    auto* pi = static_cast<int*>(L->pi);
    auto* px = static_cast<int*>(L->px);
    auto* lx = static_cast<double*>(L->x);
    for (std::size_t k = 0; k < L->nsuper; ++k) {
      int nc = super[k + 1] - super[k], nr = pi[k + 1] - pi[k];
      for (int j = 0; j < nc; ++j) cdet += 2 * std::log(lx[px[k] + j + static_cast<std::int64_t>(j) * nr]);
    }
  }
  std::size_t csuper = L->nsuper;
  cholmod_free_factor(&L, &c);
  cholmod_free_sparse(&A, &c);
  cholmod_finish(&c);

  double zs = median(tf), cs = median(tc), is = median(ti);
  std::printf("equations= %d nnzL= %lld zelmor_s= %.4f cholmod_s= %.4f ratio= %.3f inverse_x= %.3f\n", a.n - 1,
              static_cast<long long>(s.xlnz(s.n + 1) - 1 + s.n), zs, cs, zs / cs, is / zs);
  std::printf("  check: nodes= %d cholmod_supernodes= %zu detc+ln(ypy)= %.10g cholmod_logdet= %.10g\n",
              s.part.nnode, csuper, detc + std::log(ypy), cdet);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
  if (sizes.empty()) sizes = {2500, 12500};
  for (int g : sizes) run_model(g);
  return 0;
}
