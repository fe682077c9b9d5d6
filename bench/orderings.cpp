// Benchmark of the fill-reducing orderings on the graph of the mixed model
// matrix of simulated univariate animal models: per method the time of the
// ordering (the processor time of its thread, which other work on a shared
// machine changes little: the orderings run on one thread; the median of 5
// runs on the small and the generations models, of 3 on the large one; one
// run of a method whose first takes more than a minute) and the fill it
// leaves, as the symbolic factorisation counts it (off-diagonal non-zeros
// of the factor of the matrix with its right-hand-side row, maxlnz; nnzL
// the same with the diagonal; and the operation count); and the default
// method's time over the wall-clock time of one numeric factorisation in
// its order.
//
// Models: the small (24,101 equations) and large (112,500 animals) models
// of simulate/models.h, and the generations models: animal models of
// 5,000, 10,000, ..., 25,000 animals in overlapping generations of 2,500
// with 50 herds (write_generations_model), where the factor is small and
// the ordering a large share of a run; each built by the program's own
// stages up to the assembled matrix: the graph ordered here is the one the
// run ordered (the assembled matrix's non-zeros, back in the numbering
// before the ordering, without the right-hand-side row), and the numeric
// factorisation is the run's factorisation stage on the run's order, that
// of the default method (median of 3; the line says whether the method
// here gave the run's order again).
// The methods (the keys of --methods):
//   genmmd, amd            multiple minimum degree and amd on the whole
//                          graph (as before nearly dense rows were set
//                          aside)
//   genmmd-aside, amd-aside  the same with the rows of more than 10·√n
//                          entries set aside and placed last (as the
//                          ordering step runs them)
//   genmmd-lists           genmmd-aside with every degree counted over the
//                          element lists, as before the bit rows of the
//                          last nodes; the table says whether its order is
//                          genmmd-aside's
//   metis                  METIS with the option set the automatic choice
//                          uses for the model's size
//   amd-ref, amd-ref-nodense  when the benchmark was built with it, the
//                          SuiteSparse AMD routine as a yardstick, at its
//                          default controls and with its dense-row
//                          removal off
//   default                the one of genmmd-aside, amd-aside and metis
//                          the run chose; only with it the factorisation
//                          is timed
// Without --methods: every method on the small model, every one but
// genmmd, genmmd-aside and genmmd-lists on the large model (the first
// spends more than an hour there, the others minutes), and default; on the
// generations models genmmd-aside, genmmd-lists, amd-aside and METIS, with
// the default's time over amd-aside's (the target: at most 2).
//
//   bench_orderings [small|large|both|generations] [--methods M1,M2,...]
//   run it in a scratch directory, it writes the models' files there
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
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

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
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
  std::string key, name;
  double seconds = 0.0;
  int reps = 0;
  Fill fill;
  V32 order;  // the last run's, row -> equation
};

using OrderFn = std::function<void(std::vector<std::int64_t>&, V32&, V32&)>;

// time_median: runs order() reps times (each on a fresh copy of the graph,
// copied outside the timing) and keeps the median time and the last order;
// a method whose first run takes more than kOnceSeconds runs once, as a
// repeat would not change what its figure says
constexpr double kOnceSeconds = 60.0;

Result time_median(const std::string& key, const std::string& name, const Mme& m, int reps, const OrderFn& order) {
  std::vector<double> t;
  V32 ivperm;
  for (int rep = 0; rep < reps && !(rep == 1 && t[0] > kOnceSeconds); ++rep) {
    std::vector<std::int64_t> xadj = m.xadj;
    V32 adj = m.adj;
    // elbow room as the ordering step has it (the store's capacity is far
    // above the graph's size); a fifth more plus one per row here
    adj.resize(adj.size() + adj.size() / 5 + m.neqns + 1);
    V32 perm(m.neqns);
    double t0 = thread_seconds();
    order(xadj, adj, perm);
    t.push_back(thread_seconds() - t0);
    ivperm = perm;
  }
  std::sort(t.begin(), t.end());
  Result r{key, name, t[t.size() / 2], static_cast<int>(t.size()), fill_of(m, ivperm), ivperm};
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
    (void)held_factor().assembled();  // the matrix again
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

// The methods by the keys --methods takes, in the order of the table.
// "default" is whichever of genmmd-aside, amd-aside and metis the run chose.
const std::vector<std::string> kAllMethods = {"genmmd", "amd",   "genmmd-aside", "genmmd-lists",   "amd-aside",
                                              "metis",  "amd-ref", "amd-ref-nodense"};

// A model of the benchmark: its label, how it is built, the repeats of
// each ordering (the median is kept) and the methods timed when --methods
// is not given.
struct BenchModel {
  std::string label;
  std::function<void()> build;
  int reps = 5;
  std::vector<std::string> methods;
};

// write_generations_model: an animal model of `animals` animals (a
// multiple of 2,500) in overlapping generations of 2,500: sires drawn from
// every tenth male of the last three generations, dams from the females of
// the last four, 5 % and 8 % unknown; one record per animal after the base
// generation; 50 herds over all generations, fixed.  Pedigree "p.ped", data
// "d.dat" and "zelmor.par" in the working directory.
void write_generations_model(int animals) {
  sim::Scheme s;
  s.per_generation = 2500;
  s.generations = std::max(animals / s.per_generation, 2) - 1;
  s.mating = sim::Mating::Overlapping;
  s.sexes = false;
  s.herd_years = 50;
  s.herd_years_by_generation = false;
  s.herd_year_sd = 5.0;
  s.genetic = {40.0};
  s.residual = {60.0};
  sim::write_files(sim::simulate(s), s, "p.ped", "d.dat");
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal\n  herd 50\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
                              << "  FIX herd\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  40\n"
                              << "VARIANCE residual 1\n  60\n";
}

// The models: small and large, five repeats on the first, three on the
// second, where one whole-graph ordering may take minutes (and one of a
// method slower than kOnceSeconds, on either); all methods on the small
// model, on the large one all but multiple minimum degree, which spends an
// hour and more on the whole graph there and several factorisations' time
// with the dense rows set aside (it is the run's method on small models
// only); the generations models, each with the run's method (multiple
// minimum degree), the same over the lists alone, amd and METIS.
std::vector<BenchModel> models_of(const std::string& which) {
  std::vector<BenchModel> v;
  if (which == "small" || which == "both") {
    std::vector<std::string> m = kAllMethods;
    m.push_back("default");
    v.push_back({"small", [] { sim::build_bench_model(false, "bench_orderings"); }, 5, m});
  }
  if (which == "large" || which == "both") {
    std::vector<std::string> m;
    for (const auto& k : kAllMethods)
      if (k != "genmmd" && k != "genmmd-aside" && k != "genmmd-lists") m.push_back(k);
    m.push_back("default");
    v.push_back({"large", [] { sim::build_bench_model(true, "bench_orderings"); }, 3, m});
  }
  if (which == "generations")
    for (int animals = 5000; animals <= 25000; animals += 5000)
      v.push_back({"generations " + std::to_string(animals),
                   [animals] {
                     reset_state();
                     options.batchrun = true;
                     write_generations_model(animals);
                     sim::build_model_here("bench_orderings");
                   },
                   5,
                   {"genmmd-aside", "genmmd-lists", "amd-aside", "metis", "default"}});
  return v;
}

// order_fn: the ordering of a method key on a graph of n vertices
OrderFn order_fn(const std::string& key, int n, const std::array<int, 8>& metis_opts) {
  if (key == "genmmd")
    return [n](auto& xadj, V32& adj, V32& perm) {
      V32 inv(n);
      std::int64_t nofsub = 0;
      ggenmmd(n, xadj.data(), adj.data(), inv.data(), perm.data(), 0, 2147483647, nofsub,
              static_cast<std::int64_t>(adj.size()));
    };
  if (key == "amd")
    return [n](auto& xadj, V32& adj, V32& perm) {
      V32 len(n), nv(n), next(n), head(n), elen(n), degree(n), w(n);
      for (int v = 0; v < n; ++v) len[v] = static_cast<std::int32_t>(xadj[v + 1] - xadj[v]);
      std::int64_t pfree = xadj[n], ncmpa = 0;
      amd(n, xadj.data(), adj.data(), len.data(), static_cast<std::int64_t>(adj.size()), pfree, nv.data(),
          next.data(), perm.data(), head.data(), elen.data(), degree.data(), ncmpa, w.data());
    };
  // the same two with the nearly dense rows set aside and placed last, as
  // the ordering step runs them
  if (key == "genmmd-aside" || key == "genmmd-lists") {
    const std::int32_t rows_below = key == "genmmd-lists" ? 0 : -1;
    return [n, rows_below](auto& xadj, V32& adj, V32& perm) {
      V32 inv(n);
      std::int64_t nofsub = 0;
      DenseAside aside;
      const std::int32_t k = set_dense_aside(n, xadj.data(), adj.data(), aside);
      if (rows_below < 0)
        ggenmmd(k, xadj.data(), adj.data(), inv.data(), perm.data(), 0, 2147483647, nofsub,
                static_cast<std::int64_t>(adj.size()));
      else
        detail::ggenmmd_rows_below(rows_below, k, xadj.data(), adj.data(), inv.data(), perm.data(), 0, 2147483647,
                                   nofsub, static_cast<std::int64_t>(adj.size()));
      place_dense_last(n, k, aside, perm.data(), inv.data());
    };
  }
  if (key == "amd-aside")
    return [n](auto& xadj, V32& adj, V32& perm) {
      DenseAside aside;
      const std::int32_t k = set_dense_aside(n, xadj.data(), adj.data(), aside);
      V32 len(n), nv(n), next(n), head(n), elen(n), degree(n), w(n);
      for (int v = 0; v < k; ++v) len[v] = static_cast<std::int32_t>(xadj[v + 1] - xadj[v]);
      std::int64_t pfree = xadj[k], ncmpa = 0;
      amd(k, xadj.data(), adj.data(), len.data(), static_cast<std::int64_t>(adj.size()), pfree, nv.data(),
          next.data(), perm.data(), head.data(), elen.data(), degree.data(), ncmpa, w.data());
      place_dense_last(n, k, aside, perm.data(), elen.data());
    };
  if (key == "metis")
    return [n, metis_opts](auto& xadj, V32& adj, V32& perm) {
      V32 inv(n);
      int rc = 0;
      Quiet q;
      metis_order(n, xadj.data(), adj.data(), metis_opts, perm.data(), inv.data(), rc);
    };
#ifdef ZELMOR_YARDSTICK_AMD
  // the outside AMD at its default controls, and once more with its
  // dense-row removal off (the kernel amd removes none; amdpre is the
  // variant that does, but only rows joined to more than four fifths of
  // the others: none in these graphs, whose longest rows, the two sexes,
  // reach less than half)
  if (key == "amd-ref" || key == "amd-ref-nodense") {
    const bool dense_off = key == "amd-ref-nodense";
    return [n, dense_off](auto& xadj, V32& adj, V32& perm) {
      V32 ap(n + 1);
      for (int v = 0; v <= n; ++v) ap[v] = static_cast<std::int32_t>(xadj[v] - 1);
      V32 ai(adj.begin(), adj.begin() + (xadj[n] - 1));
      for (auto& x : ai) --x;
      double control[AMD_CONTROL], info[AMD_INFO];
      amd_defaults(control);
      if (dense_off) control[AMD_DENSE] = -1.0;
      amd_order(n, ap.data(), ai.data(), perm.data(), control, info);
      for (auto& x : perm) ++x;
    };
  }
#endif
  return nullptr;
}

const char* method_name(const std::string& key) {
  if (key == "genmmd") return "GENMMD";
  if (key == "amd") return "amd";
  if (key == "genmmd-aside") return "GENMMD aside";
  if (key == "genmmd-lists") return "GENMMD lists";
  if (key == "amd-aside") return "amd aside";
  if (key == "metis") return "METIS";
  if (key == "amd-ref") return "SuiteSparse AMD";
  return "SS AMD no dense";
}

void bench(const BenchModel& model, const std::vector<std::string>& asked) {
  // the methods: the run's own choice stands for "default" once the model
  // says which it is; a method asked twice is timed once
  const std::vector<std::string> wanted = asked.empty() ? model.methods : asked;
  const bool want_default = std::find(wanted.begin(), wanted.end(), "default") != wanted.end();

  // set up: the run's model, graph, order and (for the default method's
  // line) one factorisation in that order; the run's screen is kept off
  // the benchmark's table
  V32 run_order;
  Mme m;
  int run_method = 0;
  std::array<int, 8> metis_opts{};
  double fact_s = 0.0;
  {
    Quiet q;
    model.build();
    m = graph_of_run(run_order);
    run_method = orders.order_type;
    // the set the automatic choice takes below 200,000 equations, where
    // the run chose another method
    metis_opts = run_method == 3 ? orders.metis_opts : std::array<int, 8>{3, 1, 2, 1, 0, 1, 0, 5};
    if (want_default) fact_s = factorise_seconds();
    io::close_all_units();
  }
  reset_state();
  // the automatic choice as the run made it (multiple minimum degree
  // below 25,000 equations, amd below 100,000, METIS above; each
  // minimum-degree method with its nearly dense rows set aside)
  const std::string default_key = run_method == 1 ? "genmmd-aside" : (run_method == 2 ? "amd-aside" : "metis");
  std::vector<std::string> keys;
  for (const auto& k : kAllMethods)
    for (const auto& w : wanted)
      if ((w == k || (w == "default" && k == default_key)) && std::find(keys.begin(), keys.end(), k) == keys.end())
        keys.push_back(k);

  const int n = m.neqns;
  const int reps = model.reps;
  std::printf("\n%s: %d equations, %lld off-diagonal entries in the graph; orderings the median of %d runs\n", model.label.c_str(),
              n, static_cast<long long>(m.xadj[n] - 1), reps);
  std::fflush(stdout);
  std::vector<Result> res;
  std::printf("%-16s %10s %14s %14s %18s %5s\n", "method", "seconds", "maxlnz", "nnzL", "operations", "runs");
  for (const auto& k : keys) {
    const OrderFn fn = order_fn(k, n, metis_opts);
    if (!fn) {
      std::printf("%-16s (not built into this benchmark)\n", method_name(k));
      continue;
    }
    res.push_back(time_median(k, method_name(k), m, reps, fn));
    // each line as it is done: a slow method shows which one it is
    const Result& r = res.back();
    std::printf("%-16s %10.4f %14lld %14lld %18.0f %5d%s\n", r.name.c_str(), r.seconds,
                static_cast<long long>(r.fill.maxlnz), static_cast<long long>(r.fill.maxlnz + n + 1), r.fill.ops,
                r.reps, k == default_key ? "  (the default)" : "");
    std::fflush(stdout);
  }
  auto find = [&](const char* key) -> const Result* {
    for (const auto& r : res)
      if (r.key == key) return &r;
    return nullptr;
  };

  // ratios of the methods present: setting the dense rows aside, against
  // the same method on the whole graph; amd against the outside AMD; the
  // default's fill against the best; the default's time against one
  // factorisation
  for (const auto& [aside, whole] : {std::pair{"genmmd-aside", "genmmd"}, std::pair{"amd-aside", "amd"}}) {
    const Result *a = find(aside), *w = find(whole);
    if (a != nullptr && w != nullptr)
      std::printf("%s / %s: time %.3f, maxlnz %.3f, operations %.3f\n", a->name.c_str(), w->name.c_str(),
                  a->seconds / w->seconds, static_cast<double>(a->fill.maxlnz) / w->fill.maxlnz,
                  a->fill.ops / w->fill.ops);
  }
  if (const Result* yard = find("amd-ref"); yard != nullptr)
    for (const char* ours : {"amd", "amd-aside"})
      if (const Result* o = find(ours); o != nullptr)
        std::printf("%s / %s: time %.2f, maxlnz %.3f, operations %.3f (target <= 1.2)\n", o->name.c_str(),
                    yard->name.c_str(), o->seconds / yard->seconds,
                    static_cast<double>(o->fill.maxlnz) / yard->fill.maxlnz, o->fill.ops / yard->fill.ops);
  // the bit rows of the last nodes against the lists alone: the same order
  // is the point, the time their gain
  if (const Result *rows = find("genmmd-aside"), *lists = find("genmmd-lists"); rows != nullptr && lists != nullptr)
    std::printf("%s / %s: time %.3f; the same order: %s\n", rows->name.c_str(), lists->name.c_str(),
                rows->seconds / lists->seconds, rows->order == lists->order ? "yes" : "NO");
  if (const Result *o = find("amd"), *plain = find("amd-ref-nodense"); o != nullptr && plain != nullptr)
    std::printf("%s / %s: time %.2f, maxlnz %.3f, operations %.3f\n", o->name.c_str(), plain->name.c_str(),
                o->seconds / plain->seconds, static_cast<double>(o->fill.maxlnz) / plain->fill.maxlnz,
                o->fill.ops / plain->fill.ops);
  const Result* chosen = find(default_key.c_str());
  if (chosen == nullptr) return;
  const Result* best = chosen;
  for (const auto& r : res)
    if (r.fill.maxlnz < best->fill.maxlnz) best = &r;
  const double ratio = static_cast<double>(chosen->fill.maxlnz) / best->fill.maxlnz;
  std::printf("default method %s: %.4f s, maxlnz %.3f of the best timed here (%s); within 1.1: %s\n",
              chosen->name.c_str(), chosen->seconds, ratio, best->name.c_str(), ratio <= 1.1 ? "yes" : "no");
  if (const Result* a = find("amd-aside"); a != nullptr && a != chosen)
    std::printf("default method / %s: time %.3f (target <= 2), maxlnz %.3f, operations %.3f\n", a->name.c_str(),
                chosen->seconds / a->seconds, static_cast<double>(chosen->fill.maxlnz) / a->fill.maxlnz,
                chosen->fill.ops / a->fill.ops);
  if (want_default)
    std::printf("default method / one factorisation (%.4f s): time %.3f (target <= 0.5); the run's order: %s\n",
                fact_s, chosen->seconds / fact_s, chosen->order == run_order ? "the same" : "another");
}

}  // namespace

int main(int argc, char** argv) {
  // arguments: the model and --methods LIST, in either order
  std::string which = "both";
  std::vector<std::string> methods;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--methods" && i + 1 < argc) {
      std::string list = argv[++i];
      for (std::size_t p = 0; p <= list.size();) {
        const std::size_t q = std::min(list.find(',', p), list.size());
        const std::string k = list.substr(p, q - p);
        if (k != "default" && std::find(kAllMethods.begin(), kAllMethods.end(), k) == kAllMethods.end()) {
          std::fprintf(stderr, "bench_orderings: unknown method \"%s\"; methods are default", k.c_str());
          for (const auto& m : kAllMethods) std::fprintf(stderr, ", %s", m.c_str());
          std::fprintf(stderr, "\n");
          return 1;
        }
        methods.push_back(k);
        p = q + 1;
      }
    } else if (a == "small" || a == "large" || a == "both" || a == "generations") {
      which = a;
    } else {
      std::fprintf(stderr, "usage: bench_orderings [small|large|both|generations] [--methods M1,M2,...]\n");
      return 1;
    }
  }
  try {
    for (const BenchModel& model : models_of(which)) bench(model, methods);
  } catch (const Stop& s) {
    io::close_all_units();
    io::flush_screen();
    std::fprintf(stderr, "run stopped: %s\n", s.text.c_str());
    return 1;
  }
  return 0;
}
