// Benchmark of the symbolic factorisation (ssmbfct) on a general inverse
// with a dense block: the single-step form of simulate/genomic.h, 20,000
// pedigree-like rows (a base generation and 7 generations of 2,500
// animals) whose last `dense` rows form one dense block.  The graph is
// ordered as the accuracy step of a GIN effect orders it (inv_order:
// multiple minimum degree below 25,000 rows); the symbolic factorisation
// of that order is timed, and, when CHOLMOD is installed, CHOLMOD's
// symbolic analysis (cholmod_analyze_p, supernodal, the same order given)
// in the same run as the yardstick.  Both sides run on one thread (neither
// calls the BLAS).
//
// One line per block size:
//   dense= rows= entries= maxlnz= maxsub= order_s= symbolic_s= x_per_doubling=
//   cholmod_s= ratio= check=
// (seconds are medians of 3 runs, each side's runs in turn with the
// other's; entries = off-diagonal entries of the graph, both triangles;
// x_per_doubling = symbolic_s over that of the block half as large, when
// it was measured; ratio = symbolic_s / cholmod_s; check = whether
// CHOLMOD's count of the factor's entries equals maxlnz + rows).
//
// Usage: bench_symbolic [dense ...]   (default: 1000 2000 4000 8000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef ZELMOR_YARDSTICK_CHOLMOD
#include <cholmod.h>
#endif

#include "inversion/invkernels.h"
#include "simulate/genomic.h"
#include "sparse/symbfact.h"
#include "state/reset.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_symbolic: %s\n", what);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The graph of the matrix, 1-based as the kernels take it: xadj[1..n+1],
// adjncy[1..]; the lower triangle by columns beside it (0-based) for the
// yardstick.
struct Graph {
  std::int64_t n = 0;
  std::vector<std::int64_t> xadj;
  std::vector<std::int32_t> adjncy;
  std::vector<int> colp, rowi;  // lower triangle, columns ascending, diagonal included
};

Graph graph_of(const sim::Population& p, int dense) {
  // set up: the elements of the lower triangle, by rows
  Graph g;
  g.n = p.animals();
  std::vector<std::pair<std::int32_t, std::int32_t>> el;
  sim::for_each_single_step_element(p, dense, [&](std::int32_t i, std::int32_t j, double) { el.emplace_back(i, j); });

  // compute: both triangles by rows (elements come by rows, columns
  // ascending, so the lists are built in order), and the lower triangle by
  // columns
  const std::size_t n = static_cast<std::size_t>(g.n);
  std::vector<std::int64_t> deg(n + 2, 0);
  std::vector<int> cdeg(n + 1, 0);
  for (const auto& [i, j] : el) {
    ++cdeg[static_cast<std::size_t>(j - 1)];
    if (i == j) continue;
    ++deg[static_cast<std::size_t>(i)];
    ++deg[static_cast<std::size_t>(j)];
  }
  g.xadj.assign(n + 2, 1);
  for (std::size_t i = 1; i <= n; ++i) g.xadj[i + 1] = g.xadj[i] + deg[i];
  g.adjncy.assign(static_cast<std::size_t>(g.xadj[n + 1]), 0);
  std::vector<std::int64_t> put(g.xadj.begin(), g.xadj.end());
  g.colp.assign(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j) g.colp[j + 1] = g.colp[j] + cdeg[j];
  g.rowi.assign(static_cast<std::size_t>(g.colp[n]), 0);
  std::vector<int> cput(g.colp.begin(), g.colp.end());
  for (const auto& [i, j] : el) {
    g.rowi[static_cast<std::size_t>(cput[static_cast<std::size_t>(j - 1)]++)] = i - 1;
    if (i == j) continue;
    g.adjncy[static_cast<std::size_t>(put[static_cast<std::size_t>(i)]++)] = j;
    g.adjncy[static_cast<std::size_t>(put[static_cast<std::size_t>(j)]++)] = i;
  }
  return g;
}

// One symbolic factorisation of g in the order perm/invp: seconds, and the
// counts of the result.
double symbolic_once(const Graph& g, const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp,
                     std::int64_t& maxlnz, std::int64_t& maxsub) {
  const std::size_t n = static_cast<std::size_t>(g.n);
  std::vector<std::int64_t> xlnz(n + 2), xnzsub(n + 2);
  std::int64_t room = std::max<std::int64_t>(maxsub, 1), nzend = 0;
  for (;;) {
    std::vector<std::int32_t> nzsub(static_cast<std::size_t>(room) + 1);
    std::int64_t used = room;
    const double t0 = now();
    const SparseStatus st = ssmbfct(static_cast<std::int32_t>(g.n), g.xadj.data() + 1, g.adjncy.data() + 1,
                                    perm.data() + 1, invp.data() + 1, xlnz.data() + 1, maxlnz, xnzsub.data() + 1,
                                    nzsub.data() + 1, used, nzend);
    const double s = now() - t0;
    if (st == SparseStatus::Ok) {
      maxsub = used;
      return s;
    }
    if (st != SparseStatus::TooFewSubscripts) fail("ssmbfct failed");
    room = std::max(nzend, 2 * room);
  }
}

#ifdef ZELMOR_YARDSTICK_CHOLMOD
// CHOLMOD's supernodal symbolic analysis of g in the same order: seconds,
// and its count of the factor's entries (diagonal included).
double cholmod_once(const Graph& g, const std::vector<std::int32_t>& perm, double& lnz) {
  cholmod_common c;
  cholmod_start(&c);
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.supernodal = CHOLMOD_SUPERNODAL;
  const std::size_t n = static_cast<std::size_t>(g.n);
  cholmod_sparse* a = cholmod_allocate_sparse(n, n, g.rowi.size(), 1, 1, -1, CHOLMOD_PATTERN, &c);
  std::copy(g.colp.begin(), g.colp.end(), static_cast<int*>(a->p));
  std::copy(g.rowi.begin(), g.rowi.end(), static_cast<int*>(a->i));
  std::vector<int> cperm(n);
  for (std::size_t k = 0; k < n; ++k) cperm[k] = perm[k + 1] - 1;
  const double t0 = now();
  cholmod_factor* l = cholmod_analyze_p(a, cperm.data(), nullptr, 0, &c);
  const double s = now() - t0;
  if (l == nullptr) fail("cholmod_analyze_p failed");
  lnz = c.lnz;
  cholmod_free_factor(&l, &c);
  cholmod_free_sparse(&a, &c);
  cholmod_finish(&c);
  return s;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 2000, 4000, 8000};
  reset_state();
  const sim::Population p = sim::simulate(sim::pedigree_scheme(2500));

  double previous = 0.0;
  int previous_dense = 0;
  for (int dense : sizes) {
    // set up: graph and order
    const Graph g = graph_of(p, dense);
    std::vector<std::int32_t> perm, invp;
    std::int64_t nofsub = 0;
    double t0 = now();
    inverse_only_detail::inv_order(g.n, g.xadj, g.adjncy, perm, invp, nofsub, false);
    const double order_s = now() - t0;

    // compute: each side's runs in turn with the other's
    std::vector<double> ours, theirs;
    std::int64_t maxlnz = 0, maxsub = nofsub;
    double lnz = -1.0;
    for (int rep = 0; rep < 3; ++rep) {
      ours.push_back(symbolic_once(g, perm, invp, maxlnz, maxsub));
#ifdef ZELMOR_YARDSTICK_CHOLMOD
      theirs.push_back(cholmod_once(g, perm, lnz));
#endif
    }

    // write
    const double s = median(ours);
    std::printf("dense=%d rows=%lld entries=%lld maxlnz=%lld maxsub=%lld order_s=%.2f symbolic_s=%.4f", dense,
                static_cast<long long>(g.n), static_cast<long long>(g.xadj[g.n + 1] - 1),
                static_cast<long long>(maxlnz), static_cast<long long>(maxsub), order_s, s);
    if (previous > 0.0 && dense == 2 * previous_dense) std::printf(" x_per_doubling=%.2f", s / previous);
    if (!theirs.empty()) {
      const double c = median(theirs);
      std::printf(" cholmod_s=%.4f ratio=%.2f check=%s", c, s / c,
                  lnz == static_cast<double>(maxlnz + g.n) ? "ok" : "MISMATCH");
    }
    std::printf("\n");
    std::fflush(stdout);
    previous = s;
    previous_dense = dense;
  }
  return 0;
}
