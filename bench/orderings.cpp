// Benchmark of the fill-reducing orderings on the graph of the mixed model
// matrix of simulated univariate animal models: per method the time of the
// ordering (median of 5 runs) and the fill it leaves, as the symbolic
// factorisation counts it (off-diagonal non-zeros of the factor of the
// matrix with its right-hand-side row, and the operation count).
//
// Model: fixed effects sex (2 levels) and herd-year (200 per generation),
// random animal effect with the relationship inverse.  Base animals plus 8
// generations of equal size; every non-base animal has one record; parents
// are random males and females of the previous generation.
//   small: 2,500 base + 8 x 2,500 animals, 20,000 records, 24,102 equations
//   large: 5 times as many animals and records, 114,102 equations
// The methods: multiple minimum degree and amd on the whole graph (as
// before nearly dense rows were set aside) and with the rows of more than
// 10·√n entries set aside and placed last (as the ordering step runs them),
// METIS with the option set the automatic choice uses from 100,000
// equations on, and, when the benchmark was built with it, the SuiteSparse
// AMD routine at its default controls as a yardstick.
//
//   bench_orderings [small|large|both]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sparse/amd_v11.h"
#include "sparse/amdpre.h"
#include "sparse/genmmd.h"
#include "sparse/metis_order.h"
#include "sparse/symbfact.h"

#ifdef ZELMOR_YARDSTICK_AMD
#include <amd.h>
#endif

using namespace zl;

namespace {

using V32 = std::vector<std::int32_t>;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Graph of the coefficient matrix without its right-hand-side row, each
// list ascending, and the equations that carry a right-hand side.
struct Mme {
  int neqns = 0;
  std::vector<std::int64_t> xadj;
  V32 adj;
  std::vector<char> has_rhs;
};

Mme build_mme(int per_gen, unsigned seed) {
  const int ngen = 8, hy_per_gen = 200;
  const int nanim = per_gen * (ngen + 1);
  const int first_hy = 3, first_anim = first_hy + ngen * hy_per_gen;
  Mme m;
  m.neqns = first_anim - 1 + nanim;
  std::vector<std::vector<std::int32_t>> nb(m.neqns + 1);
  m.has_rhs.assign(m.neqns + 1, 0);
  auto link = [&](int a, int b) {
    nb[a].push_back(b);
    nb[b].push_back(a);
  };

  std::mt19937_64 rng(seed);
  std::vector<int> sex(nanim + 1);
  for (int a = 1; a <= nanim; ++a) sex[a] = static_cast<int>(rng() % 2) + 1;
  for (int g = 1; g <= ngen; ++g) {
    // parents from the previous generation
    std::vector<int> males, females;
    for (int a = (g - 1) * per_gen + 1; a <= g * per_gen; ++a) (sex[a] == 1 ? males : females).push_back(a);
    for (int a = g * per_gen + 1; a <= (g + 1) * per_gen; ++a) {
      int s = males[rng() % males.size()], d = females[rng() % females.size()];
      int ea = first_anim - 1 + a, es = first_anim - 1 + s, ed = first_anim - 1 + d;
      link(ea, es);
      link(ea, ed);
      link(es, ed);
      // one record: sex, herd-year of the animal's generation, animal
      int hy = first_hy + (g - 1) * hy_per_gen + static_cast<int>(rng() % hy_per_gen);
      link(sex[a], hy);
      link(sex[a], ea);
      link(hy, ea);
      m.has_rhs[sex[a]] = m.has_rhs[hy] = m.has_rhs[ea] = 1;
    }
  }
  m.xadj.assign(m.neqns + 1, 1);
  for (int v = 1; v <= m.neqns; ++v) {
    auto& l = nb[v];
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    m.xadj[v] = m.xadj[v - 1] + static_cast<std::int64_t>(l.size());
    m.adj.insert(m.adj.end(), l.begin(), l.end());
  }
  return m;
}

// Fill of an ordering: the matrix with its right-hand-side row appended as
// the last row, factorised symbolically in that order.
struct Fill {
  std::int64_t maxlnz = 0, maxsub = 0;
  double ops = 0.0;
};

Fill fill_of(const Mme& m, const V32& ivperm) {
  const int n = m.neqns + 1;
  std::vector<std::int64_t> xadj(n + 1, 1);
  V32 adj;
  adj.reserve(m.adj.size() + 2 * static_cast<std::size_t>(n));
  for (int v = 1; v <= m.neqns; ++v) {
    adj.insert(adj.end(), m.adj.begin() + (m.xadj[v - 1] - 1), m.adj.begin() + (m.xadj[v] - 1));
    if (m.has_rhs[v]) adj.push_back(n);
    xadj[v] = static_cast<std::int64_t>(adj.size()) + 1;
  }
  for (int v = 1; v <= m.neqns; ++v)
    if (m.has_rhs[v]) adj.push_back(v);
  xadj[n] = static_cast<std::int64_t>(adj.size()) + 1;
  V32 perm(ivperm), invp(n);
  perm.push_back(n);
  for (int k = 1; k <= n; ++k) invp[perm[k - 1] - 1] = k;
  std::vector<std::int64_t> xlnz(n + 1), xnzsub(n + 1);
  std::int64_t maxsub = 2 * static_cast<std::int64_t>(adj.size()) + 20 * static_cast<std::int64_t>(n), nzend = 0;
  Fill f;
  for (;;) {
    V32 nzsub(maxsub);
    SparseStatus st = ssmbfct(n, xadj.data(), adj.data(), perm.data(), invp.data(), xlnz.data(), f.maxlnz,
                              xnzsub.data(), nzsub.data(), maxsub, nzend);
    if (st == SparseStatus::Ok) {
      f.maxsub = maxsub;
      opscount(n, xlnz.data(), xnzsub.data(), nzsub.data(), f.ops);
      return f;
    }
    maxsub *= 2;
  }
}

// stdout of the library at debug level: kept off the benchmark's table
struct Quiet {
  int saved;
  Quiet() {
    std::fflush(stdout);
    saved = dup(1);
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    close(nul);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

struct Result {
  std::string name;
  double seconds = 0.0;
  Fill fill;
};

// time_median: runs order() 5 times (each on a fresh copy of the graph,
// copied outside the timing) and keeps the median time and the last order
Result time_median(const std::string& name, const Mme& m,
                   const std::function<void(std::vector<std::int64_t>&, V32&, V32&)>& order) {
  std::vector<double> t;
  V32 ivperm;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<std::int64_t> xadj = m.xadj;
    V32 adj = m.adj;
    // elbow room as the ordering step has it (the store's capacity is far
    // above the graph's size); a fifth more plus one per row here
    adj.resize(adj.size() + adj.size() / 5 + m.neqns + 1);
    V32 perm(m.neqns);
    double t0 = now();
    order(xadj, adj, perm);
    t.push_back(now() - t0);
    ivperm = perm;
  }
  std::sort(t.begin(), t.end());
  Result r{name, t[2], fill_of(m, ivperm)};
  return r;
}

void bench(const char* label, int per_gen) {
  Mme m = build_mme(per_gen, 20240611u + static_cast<unsigned>(per_gen));
  const int n = m.neqns;
  std::printf("\n%s: %d equations, %lld off-diagonal entries in the graph\n", label, n,
              static_cast<long long>(m.xadj[n] - 1));
  std::vector<Result> res;

  res.push_back(time_median("GENMMD", m, [&](auto& xadj, V32& adj, V32& perm) {
    V32 inv(n);
    std::int64_t nofsub = 0;
    ggenmmd(n, xadj.data(), adj.data(), inv.data(), perm.data(), 0, 2147483647, nofsub,
            static_cast<std::int64_t>(adj.size()));
  }));
  res.push_back(time_median("amd", m, [&](auto& xadj, V32& adj, V32& perm) {
    V32 len(n), nv(n), next(n), head(n), elen(n), degree(n), w(n);
    for (int v = 0; v < n; ++v) len[v] = static_cast<std::int32_t>(xadj[v + 1] - xadj[v]);
    std::int64_t pfree = xadj[n], ncmpa = 0;
    amd(n, xadj.data(), adj.data(), len.data(), static_cast<std::int64_t>(adj.size()), pfree, nv.data(), next.data(),
        perm.data(), head.data(), elen.data(), degree.data(), ncmpa, w.data());
  }));
  // the same two with the nearly dense rows set aside and placed last, as
  // the ordering step runs them
  res.push_back(time_median("GENMMD aside", m, [&](auto& xadj, V32& adj, V32& perm) {
    V32 inv(n);
    std::int64_t nofsub = 0;
    DenseAside aside;
    const std::int32_t k = set_dense_aside(n, xadj.data(), adj.data(), aside);
    ggenmmd(k, xadj.data(), adj.data(), inv.data(), perm.data(), 0, 2147483647, nofsub,
            static_cast<std::int64_t>(adj.size()));
    place_dense_last(n, k, aside, perm.data(), inv.data());
  }));
  res.push_back(time_median("amd aside", m, [&](auto& xadj, V32& adj, V32& perm) {
    DenseAside aside;
    const std::int32_t k = set_dense_aside(n, xadj.data(), adj.data(), aside);
    V32 len(n), nv(n), next(n), head(n), elen(n), degree(n), w(n);
    for (int v = 0; v < k; ++v) len[v] = static_cast<std::int32_t>(xadj[v + 1] - xadj[v]);
    std::int64_t pfree = xadj[k], ncmpa = 0;
    amd(k, xadj.data(), adj.data(), len.data(), static_cast<std::int64_t>(adj.size()), pfree, nv.data(), next.data(),
        perm.data(), head.data(), elen.data(), degree.data(), ncmpa, w.data());
    place_dense_last(n, k, aside, perm.data(), elen.data());
  }));
  const std::array<int, 8> metis_opts{3, 1, 2, 1, 0, 1, 0, 5};
  res.push_back(time_median("METIS", m, [&](auto& xadj, V32& adj, V32& perm) {
    V32 inv(n);
    int rc = 0;
    Quiet q;
    metis_order(n, xadj.data(), adj.data(), metis_opts, perm.data(), inv.data(), rc);
  }));
#ifdef ZELMOR_YARDSTICK_AMD
  // at its default controls, and once more with its dense-row removal off
  // (the kernel amd removes none; amdpre is the variant that does, but only
  // rows joined to more than four fifths of the others: none in these
  // graphs, whose longest rows, the two sexes, reach less than half)
  for (bool dense_off : {false, true})
    res.push_back(time_median(dense_off ? "SS AMD no dense" : "SuiteSparse AMD", m,
                              [&](auto& xadj, V32& adj, V32& perm) {
                                V32 ap(n + 1);
                                for (int v = 0; v <= n; ++v) ap[v] = static_cast<std::int32_t>(xadj[v] - 1);
                                V32 ai(adj.begin(), adj.begin() + (xadj[n] - 1));
                                for (auto& x : ai) --x;
                                double control[AMD_CONTROL], info[AMD_INFO];
                                amd_defaults(control);
                                if (dense_off) control[AMD_DENSE] = -1.0;
                                amd_order(n, ap.data(), ai.data(), perm.data(), control, info);
                                for (auto& x : perm) ++x;
                              }));
#endif

  std::printf("%-16s %10s %14s %18s\n", "method", "seconds", "maxlnz", "operations");
  for (const auto& r : res)
    std::printf("%-16s %10.4f %14lld %18.0f\n", r.name.c_str(), r.seconds, static_cast<long long>(r.fill.maxlnz),
                r.fill.ops);

  // res: 0 GENMMD, 1 amd (both as before: dense rows eliminated like the
  // rest), 2 GENMMD aside, 3 amd aside (as the ordering step runs them
  // now), 4 METIS, 5 and 6 SuiteSparse AMD
  std::printf("GENMMD aside / GENMMD: time %.3f, maxlnz %.3f\n", res[2].seconds / res[0].seconds,
              static_cast<double>(res[2].fill.maxlnz) / res[0].fill.maxlnz);
  std::printf("amd aside / amd: time %.3f, maxlnz %.3f\n", res[3].seconds / res[1].seconds,
              static_cast<double>(res[3].fill.maxlnz) / res[1].fill.maxlnz);
  if (res.size() > 5) {
    for (int k : {1, 3}) {
      const Result& ours = res[static_cast<std::size_t>(k)];
      const Result& yard = res[5];
      std::printf("%s / SuiteSparse AMD: time %.2f, maxlnz %.3f, operations %.3f (target <= 1.2)\n",
                  ours.name.c_str(), ours.seconds / yard.seconds,
                  static_cast<double>(ours.fill.maxlnz) / yard.fill.maxlnz, ours.fill.ops / yard.fill.ops);
    }
    const Result& plain = res[6];
    std::printf("amd / SS AMD no dense: time %.2f, maxlnz %.3f, operations %.3f\n", res[1].seconds / plain.seconds,
                static_cast<double>(res[1].fill.maxlnz) / plain.fill.maxlnz, res[1].fill.ops / plain.fill.ops);
  }
  // the automatic choice: multiple minimum degree below 25,000 equations,
  // amd below 100,000, METIS above; each minimum-degree method with its
  // nearly dense rows set aside
  const Result& chosen = n < 25000 ? res[2] : (n < 100000 ? res[3] : res[4]);
  const Result* best = &res[0];
  for (std::size_t k = 1; k < 5; ++k)
    if (res[k].fill.maxlnz < best->fill.maxlnz) best = &res[k];
  double ratio = static_cast<double>(chosen.fill.maxlnz) / best->fill.maxlnz;
  std::printf("default method %s: %.4f s, maxlnz %.3f of the best method's (%s); within 1.1: %s\n",
              chosen.name.c_str(), chosen.seconds, ratio, best->name.c_str(), ratio <= 1.1 ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "both";
  if (which == "small" || which == "both") bench("small", 2500);
  if (which == "large" || which == "both") bench("large", 12500);
  return 0;
}
