// Benchmark of the supernodal factorisation, the supernodal sparse inverse
// and the derivative sweep on simulated univariate animal models, against
// CHOLMOD's supernodal factorisation of the same matrix in the same order,
// each side on the same number of BLAS threads.
//
// Models: the small (24,101 equations) and large (112,500 animals) models
// of simulate/models.h, built by the program's own stages up to the
// assembled matrix.  CHOLMOD factorises the same assembled matrix, in the
// program's order (CHOLMOD_GIVEN, identity on the ordered matrix),
// supernodal.
//
// Threads: the program takes its BLAS threads from OPENBLAS_NUM_THREADS
// (or the machine's cores) and keeps the library on one thread but for its
// large calls; around CHOLMOD's factorisations the library, and OpenMP for
// CHOLMOD's own loops, are set to that same number, and back after them,
// so that both sides may use the threads the run was given and no more.
// CHOLMOD's loops ask OpenMP for a fixed 4 threads whatever it was told,
// which only the thread limit read at start-up caps: the benchmark starts
// itself again with OMP_THREAD_LIMIT at the program's count when the
// environment holds another.
//
// One line per model:
//   equations= nnzL= L_bytes= zelmor_s= cholmod_s= ratio= inverse_x= sweep_x=
//   threads= zelmor/cholmod reps=
// (seconds are medians of reps runs, 5 on the small model, 3 on the large
// one, each side's runs in turn with the other's; ratio = zelmor_s / cholmod_s; inverse_x and sweep_x = the medians of
// the supernodal inverse and of the reverse-mode derivative sweep (seeds
// and autodiff_2) over the factorisation's; L_bytes = one factor's values
// (diagonal and off-diagonal, 8 bytes each) and subscripts (4 bytes each,
// and the two 8-byte pointers per column); threads = the BLAS threads each
// side was allowed).  A check line gives the partition, CHOLMOD's
// supernode count and both log determinants of the augmented matrix.
//
// Usage: bench_factorise [small|large ...]   (default: small large); run it
// in a scratch directory, it writes the model's files there.
#include <cholmod.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dense/blasthreads.h"
#include "io/units.h"
#include "mmm/factmmm.h"
#include "run/zelmor.h"
#include "simulate/models.h"
#include "sparse/autodiff.h"
#include "sparse/takahashi.h"
#include "state/numbers.h"
#include "state/sparse.h"

// OpenBLAS's thread controls, as the program reaches them, and OpenMP's,
// which CHOLMOD's own parallel loops follow (weak: another BLAS, or a
// CHOLMOD without OpenMP, leaves the yardstick on whatever it does).
extern "C" int openblas_get_num_threads(void) __attribute__((weak));
extern "C" void openblas_set_num_threads(int) __attribute__((weak));
extern "C" int omp_get_max_threads(void) __attribute__((weak));
extern "C" void omp_set_num_threads(int) __attribute__((weak));

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const char* what) { sim::bench_fail("bench_factorise", what); }

// The BLAS library and OpenMP on `threads` threads for the scope's life,
// back on the counts they had before after it.  The BLAS count in force
// inside is what the yardstick's line reports.  Without the OpenMP setting
// CHOLMOD's loops would take every core of the machine whatever the run
// was given, and on a busy machine wait for them.
class YardstickThreads {
 public:
  explicit YardstickThreads(int threads) {
    if (omp_get_max_threads != nullptr && omp_set_num_threads != nullptr) {
      omp_saved_ = omp_get_max_threads();
      omp_set_num_threads(threads);
    }
    if (openblas_get_num_threads == nullptr || openblas_set_num_threads == nullptr) return;
    saved_ = openblas_get_num_threads();
    openblas_set_num_threads(threads);
    used_ = openblas_get_num_threads();
  }
  ~YardstickThreads() {
    if (saved_ > 0) openblas_set_num_threads(saved_);
    if (omp_saved_ > 0) omp_set_num_threads(omp_saved_);
  }
  YardstickThreads(const YardstickThreads&) = delete;
  YardstickThreads& operator=(const YardstickThreads&) = delete;
  int used() const { return used_; }

 private:
  int saved_ = 0, omp_saved_ = 0, used_ = 1;
};

std::string run_model(bool large) {
  // set up: the model's matrix, and a copy of its values
  sim::build_bench_model(large, "bench_factorise");
  const int reps = large ? 3 : 5;
  const std::int64_t n = numbers.nsrow;
  Arr1<double> dia0 = sparse.dia, x0 = sparse.xspars;
  auto restore = [&] {
    sparse.dia = dia0;
    sparse.xspars = x0;
    (void)held_factor().assembled();  // the matrix again
  };
  Factor f = mmm_factor();
  const double lbytes = 8.0 * static_cast<double>(sparse.maxlnz + n) + 4.0 * static_cast<double>(sparse.maxsub) +
                        16.0 * static_cast<double>(n + 1);

  // CHOLMOD: the assembled (ordered) matrix, lower triangle by columns,
  // analysed once in the given order
  cholmod_common c;
  cholmod_start(&c);
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.supernodal = CHOLMOD_SUPERNODAL;
  std::int64_t nnz = n;
  for (std::int64_t p = 1; p <= x0.size(); ++p) nnz += x0(p) != 0.0;
  cholmod_sparse* A = cholmod_allocate_sparse(n, n, nnz, 1, 1, -1, CHOLMOD_REAL, &c);
  auto* ap = static_cast<int*>(A->p);
  auto* ai = static_cast<int*>(A->i);
  auto* ax = static_cast<double*>(A->x);
  std::int64_t k = 0;
  for (std::int64_t j = 1; j <= n; ++j) {
    ap[j - 1] = static_cast<int>(k);
    ai[k] = static_cast<int>(j - 1), ax[k++] = dia0(j);
    for (std::int64_t t = 0; t < f.count(j); ++t) {
      double v = x0.data()[f.val0(j) + t];
      if (v != 0.0) ai[k] = f.nzsub.data()[f.sub0(j) + t] - 1, ax[k++] = v;
    }
  }
  ap[n] = static_cast<int>(k);
  std::vector<int> cperm(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) cperm[static_cast<std::size_t>(j)] = static_cast<int>(j);
  cholmod_factor* L = cholmod_analyze_p(A, cperm.data(), nullptr, 0, &c);

  // the two sides in turn, one repeat each, so that a machine whose load
  // changes over the run weighs on both alike: ours the factorisation
  // stage, the derivative sweep and the supernodal inverse, then CHOLMOD's
  // factorisation
  std::vector<double> tf, ts, ti, tc;
  double detc = 0, ypy = 0;
  Arr1<double> solns, fdia, foff;
  int cthreads = 1;
  for (int rep = 0; rep < reps; ++rep) {
    restore();
    bool invalid = false;
    double t0 = now();
    factorise_mmm(detc, ypy, invalid);
    double t1 = now();
    if (invalid) fail("factorisation: invalid point");
    autodiff_seeds(f, fdia, foff);
    AdResult ad = autodiff_2(f, fdia, foff, {});
    double t2 = now();
    if (!ad.ok()) fail("sweep failed");
    FactResult st = takainv_nodes(f, solns, {});
    double t3 = now();
    if (!st.ok()) fail("inverse failed");
    tf.push_back(t1 - t0);
    ts.push_back(t2 - t1);
    ti.push_back(t3 - t2);
    YardstickThreads yt(blas::max_threads());
    cthreads = yt.used();
    double t4 = now();
    cholmod_factorize(A, L, &c);
    tc.push_back(now() - t4);
    if (c.status != CHOLMOD_OK) fail("CHOLMOD failed");
  }
  double cdet = 0;
  {
    auto* super = static_cast<int*>(L->super);
    auto* pi = static_cast<int*>(L->pi);
    auto* px = static_cast<int*>(L->px);
    auto* lx = static_cast<double*>(L->x);
    for (std::size_t s = 0; s < L->nsuper; ++s) {
      int nc = super[s + 1] - super[s], nr = pi[s + 1] - pi[s];
      for (int j = 0; j < nc; ++j) cdet += 2 * std::log(lx[px[s] + j + static_cast<std::int64_t>(j) * nr]);
    }
  }
  std::size_t csuper = L->nsuper;
  cholmod_free_factor(&L, &c);
  cholmod_free_sparse(&A, &c);
  cholmod_finish(&c);

  // write
  double zs = median(tf), cs = median(tc), is = median(ti), ss = median(ts);
  char line[640];
  std::snprintf(line, sizeof line,
                "equations= %lld nnzL= %lld L_bytes= %.4g zelmor_s= %.4f cholmod_s= %.4f ratio= %.3f inverse_x= %.3f "
                "sweep_x= %.3f threads= %d/%d reps= %d\n"
                "  check: nodes= %d cholmod_supernodes= %zu detc+ln(ypy)= %.10g cholmod_logdet= %.10g",
                static_cast<long long>(n - 1), static_cast<long long>(sparse.maxlnz + n), lbytes, zs, cs, zs / cs,
                is / zs, ss / zs, blas::max_threads(), cthreads, reps, sparse.nnode, csuper, detc + std::log(ypy),
                cdet);
  io::close_all_units();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // the yardstick's OpenMP loops on no more threads than the program has
  const std::string limit = std::to_string(blas::max_threads());
  const char* had = std::getenv("OMP_THREAD_LIMIT");
  if (had == nullptr || limit != had) {
    if (setenv("OMP_THREAD_LIMIT", limit.c_str(), 1) != 0) fail("cannot set OMP_THREAD_LIMIT");
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    fail("cannot start again with OMP_THREAD_LIMIT set");
  }
  std::vector<bool> models;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "small" && a != "large") fail("models are small and large");
    models.push_back(a == "large");
  }
  if (models.empty()) models = {false, true};
  std::vector<std::string> report;
  try {
    for (bool large : models) report.push_back(run_model(large));
  } catch (const Stop& s) {
    io::close_all_units();
    io::flush_screen();
    std::fprintf(stderr, "run stopped: %s\n", s.text.c_str());
    return 1;
  }
  io::flush_screen();
  for (const auto& l : report) std::printf("%s\n", l.c_str());
  return 0;
}
