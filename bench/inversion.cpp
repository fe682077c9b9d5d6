// Benchmark of the sparse method of the matrix inversion run: the
// relationship inverse of a generated pedigree (default 200,000 animals in
// 10 discrete generations), written as a matrix file and inverted within
// the pattern of its factor.  Prints seconds per phase.
//
//   bench_inversion [animals]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "base/zlmroutines.h"
#include "inversion/invfile.h"
#include "inversion/invsparse.h"
#include "io/units.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;
using namespace zl::inverse_only_detail;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The inverse of the numerator relationship matrix by the rules for a
// pedigree without inbreeding: each animal adds a block of 1/d over itself
// and its known parents, d = 1 - (known parents)/4.  Ten discrete
// generations in herds of 100: dams come from the animal's herd in the
// previous generation, sires from the herd as well or, for one animal in
// five, from 50 AI sires of the previous generation shared by all herds;
// 5 % of the parents are unknown.
void write_nrm_inverse(int n, const char* name) {
  const int ngen = 10, per = n / ngen;
  std::mt19937 gen(5);
  std::map<std::pair<int, int>, double> a;  // (row, column), row >= column
  for (int i = 1; i <= n; ++i) {
    int g = (i - 1) / per;
    int par[2] = {0, 0};
    if (g > 0) {
      int first = (g - 1) * per + 1;           // previous generation
      int herd = ((i - 1) % per) / 100 * 100;  // the herd's first place in it
      par[1] = first + herd + static_cast<int>(gen() % 100);
      par[0] = gen() % 5 == 0 ? first + static_cast<int>(gen() % 50) * (per / 50)
                              : first + herd + static_cast<int>(gen() % 100);
      for (int& p : par)
        if (gen() % 20 == 0) p = 0;
    }
    if (par[0] == par[1]) par[1] = 0;
    int known = (par[0] > 0) + (par[1] > 0);
    double w = 1.0 / (1.0 - 0.25 * known);
    int ids[3] = {i, par[0], par[1]};
    double c[3] = {1.0, -0.5, -0.5};
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y) {
        if (ids[x] == 0 || ids[y] == 0 || ids[x] < ids[y]) continue;
        a[{ids[x], ids[y]}] += w * c[x] * c[y];
      }
  }
  std::FILE* f = std::fopen(name, "w");
  for (const auto& [ij, v] : a) std::fprintf(f, "%d %d %.17g\n", ij.first, ij.second, v);
  std::fclose(f);
  std::printf("matrix file: %d rows, %zu elements\n", n, a.size());
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const char* name = "bench_nrminv.dat";
  write_nrm_inverse(n, name);

  reset_state();
  options.terse = true;
  SparseTimes tm;
  double t0 = now();
  try {
    MatrixFile mf = open_matrix_file(name);
    mf.first_pass();
    sparse_run(mf, &tm);
  } catch (const Stop& s) {
    std::printf("stopped: %d %s\n", s.status, s.text.c_str());
    return 1;
  }
  io::close_all_units();
  double total = now() - t0;
  std::printf("reading + graph             %8.2f s\n", tm.read);
  std::printf("ordering                     %8.2f s\n", tm.order);
  std::printf("symbolic factorisation       %8.2f s\n", tm.symbolic);
  std::printf("numeric factorisation        %8.2f s\n", tm.factor);
  std::printf("inversion (Takahashi)        %8.2f s\n", tm.inverse);
  std::printf("output                       %8.2f s\n", tm.output);
  std::printf("total                        %8.2f s\n", total);
  return 0;
}
