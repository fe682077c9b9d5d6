// Benchmark of the fill-reducing orderings on the graph of the mixed model
// matrix of simulated univariate animal models: per method the time of the
// ordering (median of 5 runs) and the fill it leaves, as the symbolic
// factorisation counts it (off-diagonal non-zeros of the factor of the
// matrix with its right-hand-side row, and the operation count); and the
// default method's time over one numeric factorisation in its order.
//
// Models: the small (24,101 equations) and large (112,500 animals) models
// of simulate/models.h, built by the program's own stages up to the
// assembled matrix: the graph ordered here is the one the run ordered
// (the assembled matrix's non-zeros, back in the numbering before the
// ordering, without the right-hand-side row), and the numeric
// factorisation is the run's factorisation stage on the run's order, that
// of the default method (median of 3; the line says whether the method
// here gave the run's order again).
// The methods: multiple minimum degree and amd on the whole graph (as
// before nearly dense rows were set aside) and with the rows of more than
// 10·√n entries set aside and placed last (as the ordering step runs them),
// METIS with the option set the automatic choice uses for the model's size,
// and, when the benchmark was built with it, the SuiteSparse AMD routine at
// its default controls as a yardstick.
//
//   bench_orderings [small|large|both]   run it in a scratch directory, it
//   writes the models' files there
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mmm/factmmm.h"
#include "simulate/models.h"
#include "sparse/amd_v11.h"
#include "sparse/amdpre.h"
#include "sparse/genmmd.h"
#include "sparse/metis_order.h"
#include "sparse/symbfact.h"
#include "state/numbers.h"
#include "state/orders.h"
#include "state/sparse.h"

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

// graph_of_run: the graph the run ordered, from the assembled matrix in
// sparse: every non-zero off-diagonal element below the right-hand-side
// row is an edge, taken back to the numbering before the ordering
// (orders.ivperm); an element in the right-hand-side row marks its
// equation.  The run's own order (ivperm, factor row -> row) comes along.
Mme graph_of_run(V32& run_order) {
  const Factor f = mmm_factor();
  const std::int32_t nrow = numbers.nsrow;  // the right-hand-side row last
  Mme m;
  m.neqns = nrow - 1;
  std::vector<std::vector<std::int32_t>> nb(static_cast<std::size_t>(nrow));
  m.has_rhs.assign(static_cast<std::size_t>(nrow), 0);
  for (std::int32_t j = 1; j < nrow; ++j) {
    const std::int32_t a = orders.ivperm(j);
    for (std::int64_t t = 0; t < f.count(j); ++t) {
      if (f.xspars.data()[f.val0(j) + t] == 0.0) continue;
      const std::int32_t r = f.nzsub.data()[f.sub0(j) + t];
      if (r == nrow) {
        m.has_rhs[static_cast<std::size_t>(a)] = 1;
        continue;
      }
      const std::int32_t b = orders.ivperm(r);
      nb[static_cast<std::size_t>(a)].push_back(b);
      nb[static_cast<std::size_t>(b)].push_back(a);
    }
  }
  m.xadj.assign(static_cast<std::size_t>(m.neqns) + 1, 1);
  for (int v = 1; v <= m.neqns; ++v) {
    auto& l = nb[static_cast<std::size_t>(v)];
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    m.xadj[static_cast<std::size_t>(v)] = m.xadj[static_cast<std::size_t>(v) - 1] + static_cast<std::int64_t>(l.size());
    m.adj.insert(m.adj.end(), l.begin(), l.end());
  }
  run_order.assign(static_cast<std::size_t>(m.neqns), 0);
  for (int k = 1; k <= m.neqns; ++k) run_order[static_cast<std::size_t>(k) - 1] = orders.ivperm(k);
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
  V32 order;  // the last run's, row -> equation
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
  Result r{name, t[2], fill_of(m, ivperm), ivperm};
  return r;
}

// factorise_seconds: the median of 3 runs of the factorisation stage on
// the assembled matrix in sparse (its values restored before each).
double factorise_seconds() {
  const Arr1<double> dia0 = sparse.dia, x0 = sparse.xspars;
  std::vector<double> t;
  for (int rep = 0; rep < 3; ++rep) {
    sparse.dia = dia0;
    sparse.xspars = x0;
    double detc = 0.0, ypy = 0.0;
    bool invalid = false;
    const double t0 = now();
    factorise_mmm(detc, ypy, invalid);
    t.push_back(now() - t0);
    if (invalid) sim::bench_fail("bench_orderings", "factorisation: invalid point");
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

void bench(const char* label, bool large) {
  // set up: the run's model, graph, order and one factorisation in that
  // order; the run's screen is kept off the benchmark's table
  V32 run_order;
  Mme m;
  int run_method = 0;
  std::array<int, 8> metis_opts{};
  double fact_s = 0.0;
  {
    Quiet q;
    sim::build_bench_model(large, "bench_orderings");
    m = graph_of_run(run_order);
    run_method = orders.order_type;
    // the set the automatic choice takes below 200,000 equations, where
    // the run chose another method
    metis_opts = run_method == 3 ? orders.metis_opts : std::array<int, 8>{3, 1, 2, 1, 0, 1, 0, 5};
    fact_s = factorise_seconds();
    io::close_all_units();
  }
  reset_state();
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
  // the automatic choice as the run made it (multiple minimum degree
  // below 25,000 equations, amd below 100,000, METIS above; each
  // minimum-degree method with its nearly dense rows set aside)
  const Result& chosen = run_method == 1 ? res[2] : (run_method == 2 ? res[3] : res[4]);
  const Result* best = &res[0];
  for (std::size_t k = 1; k < 5; ++k)
    if (res[k].fill.maxlnz < best->fill.maxlnz) best = &res[k];
  double ratio = static_cast<double>(chosen.fill.maxlnz) / best->fill.maxlnz;
  std::printf("default method %s: %.4f s, maxlnz %.3f of the best method's (%s); within 1.1: %s\n",
              chosen.name.c_str(), chosen.seconds, ratio, best->name.c_str(), ratio <= 1.1 ? "yes" : "no");
  std::printf("default method / one factorisation (%.4f s): time %.3f (target <= 0.5); the run's order: %s\n", fact_s,
              chosen.seconds / fact_s, chosen.order == run_order ? "the same" : "another");
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "both";
  try {
    if (which == "small" || which == "both") bench("small", false);
    if (which == "large" || which == "both") bench("large", true);
  } catch (const Stop& s) {
    io::close_all_units();
    io::flush_screen();
    std::fprintf(stderr, "run stopped: %s\n", s.text.c_str());
    return 1;
  }
  return 0;
}
