// Benchmark of the supernodal factorisation and the supernodal sparse
// inverse on simulated univariate animal models, against CHOLMOD's
// supernodal factorisation of the same matrix in the same order.
//
// Model: a base generation and 8 generations of 2,500 animals (and the same
// five times larger), one record per animal of generations 1-8; fixed
// effects sex and 200 herd-years per generation; animal effects with the
// relationship inverse (24,102 equations at scale 1).  The program's own
// stages build everything: pedigree and data passes, relationship inverse,
// numbering with the least-squares check, the structure, ordering and
// symbolic factorisation (eqnorders), the set-up (setup4mmm: supernode
// partition) and the assembly (build_mmm).  CHOLMOD factorises the same
// assembled matrix, in the program's order (CHOLMOD_GIVEN, identity on the
// ordered matrix), supernodal.
//
// One line per model:
//   equations= nnzL= zelmor_s= cholmod_s= ratio= inverse_x=
// (seconds are medians of 5; ratio = zelmor_s / cholmod_s; inverse_x =
// the median of the supernodal inverse over the factorisation's).  A check
// line gives the partition, CHOLMOD's supernode count and both log
// determinants of the augmented matrix.
//
// Usage: bench_factorise [scale...]   (default: 1 5); run it in a scratch
// directory, it writes the model's files there.
#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "io/units.h"
#include "mmm/adjacency.h"
#include "mmm/buildmmm.h"
#include "mmm/factmmm.h"
#include "mmm/setups.h"
#include "run/zelmor.h"
#include "simulate/animal_model.h"
#include "sparse/takahashi.h"
#include "state/estimates.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"
#include "state/sparse.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const char* what) {
  io::flush_screen();
  std::fprintf(stderr, "bench_factorise: %s\n", what);
  std::exit(1);
}

// Pedigree and data of the simulated population: per generation g = 1..8,
// 2,500 animals whose sires are the first half of generation g-1 and dams
// the second half, each parent used twice in random pairs (so that no
// animal is pruned), with a random sex and herd-year of that generation;
// the record is sex, herd-year and breeding value plus noise.
void simulate(int scale) {
  sim::Scheme s;
  s.per_generation = 2500 * scale;
  s.mating = sim::Mating::EachTwice;
  s.herd_years = 200 * scale;
  s.herd_year_sd = 5.0;
  s.sex_effect = {3.0};
  s.genetic = {40.0};
  s.residual = {60.0};
  sim::write_files(sim::simulate(s), s, "p.ped", "d.dat");
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  hy "
                              << 10 * s.herd_years * s.generations
                              << "\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n  FIX hy\n  RAN animal NRM\n"
                                 "  TRAIT y\nEND\nVARIANCE animal 1\n  40.0\nVARIANCE residual 1\n  60.0\n";
}

// The program's stages up to the assembled augmented matrix in sparse.
void build_model() {
  read_inputs();
  set_up_equations();
  order_equations();
  setup4like();
  setup4mmm();
  if (rinverse(decode_point(estimates.parvec, PointScope::Residual), 0).invalid() ||
      g_inverse(decode_point(estimates.parvec, PointScope::Random), 0) != CovStatus::Ok)
    fail("invalid starting point");
  bool redo = false;
  build_mmm(redo);
  if (redo) fail("assembly met an element without a place");
}

std::string run_model(int scale) {
  // set up: the model's matrix, and a copy of its values
  reset_state();
  options.batchrun = true;
  simulate(scale);
  build_model();
  const std::int64_t n = numbers.nsrow;
  Arr1<double> dia0 = sparse.dia, x0 = sparse.xspars;
  auto restore = [&] {
    sparse.dia = dia0;
    sparse.xspars = x0;
  };
  Factor f = mmm_factor();

  // ours: factorisation stage and supernodal inverse
  std::vector<double> tf, ti;
  double detc = 0, ypy = 0;
  Arr1<double> solns;
  for (int rep = 0; rep < 5; ++rep) {
    restore();
    bool invalid = false;
    double t0 = now();
    factorise_mmm(detc, ypy, invalid);
    double t1 = now();
    if (invalid) fail("factorisation: invalid point");
    FactResult st = takainv_nodes(f, solns, {});
    double t2 = now();
    if (!st.ok()) fail("inverse failed");
    tf.push_back(t1 - t0);
    ti.push_back(t2 - t1);
  }
  // CHOLMOD: the assembled (ordered) matrix, lower triangle by columns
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
  std::vector<double> tc;
  for (int rep = 0; rep < 5; ++rep) {
    double t0 = now();
    cholmod_factorize(A, L, &c);
    tc.push_back(now() - t0);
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
  double zs = median(tf), cs = median(tc), is = median(ti);
  char line[512];
  std::snprintf(line, sizeof line,
                "equations= %lld nnzL= %lld zelmor_s= %.4f cholmod_s= %.4f ratio= %.3f inverse_x= %.3f\n"
                "  check: nodes= %d cholmod_supernodes= %zu detc+ln(ypy)= %.10g cholmod_logdet= %.10g",
                static_cast<long long>(n - 1), static_cast<long long>(sparse.maxlnz + n), zs, cs, zs / cs, is / zs,
                sparse.nnode, csuper, detc + std::log(ypy), cdet);
  io::close_all_units();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> scales;
  for (int i = 1; i < argc; ++i) scales.push_back(std::atoi(argv[i]));
  if (scales.empty()) scales = {1, 5};
  std::vector<std::string> report;
  try {
    for (int scale : scales) report.push_back(run_model(scale));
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
