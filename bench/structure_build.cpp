// Benchmark of the set-up of an animal model whose pedigree has two sires
// of 100,000 dams each (one progeny per dam, dams and progeny recorded,
// 100 herds): the whole set-up run ("--setup") with the sires numbered before
// the dams and after them, and the merges of the relationship inverse's
// pattern into the structure store alone, one by one (lnkzhz) and in
// batches (LnkBatch), in both numberings.  Prints seconds and the ratio of
// the two numberings.
//
//   bench_structure_build [dams per sire] [repeats]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "run/zelmor.h"
#include "sparse/linkedlist.h"
#include "state/linked_list.h"
#include "state/reset.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Identities: the two sires 1 and 2 and the dams 3..2n+2 (before), or the
// dams 1..2n and the sires 2n+1 and 2n+2 (after); the progeny 2n+3..4n+2
// either way (parents come before their progeny).  Dams and progeny are
// recorded, so that every dam stays in the model as a mate of its sire.
struct Ids {
  int n;
  bool sires_last;
  int sire(int k) const { return (sires_last ? 2 * n : 0) + (k <= n ? 1 : 2); }
  int dam(int k) const { return sires_last ? k : k + 2; }
  int progeny(int k) const { return 2 * n + 2 + k; }
};

void write_inputs(int n, bool sires_last) {
  const Ids id{n, sires_last};
  std::mt19937 g(11);
  std::normal_distribution<double> y(100.0, 10.0);
  std::ofstream ped("p.ped"), dat("d.dat");
  char buf[80];
  for (int a = 1; a <= 2 * n + 2; ++a) ped << a << " 0 0\n";
  for (int k = 1; k <= 2 * n; ++k) ped << id.progeny(k) << ' ' << id.sire(k) << ' ' << id.dam(k) << '\n';
  for (int k = 1; k <= 2 * n; ++k)
    for (int a : {id.dam(k), id.progeny(k)}) {
      std::snprintf(buf, sizeof buf, "%d %d %.3f\n", a, 1 + static_cast<int>(g() % 100), y(g));
      dat << buf;
    }
  std::ofstream("run.par") << "ANALYSIS UNI\nDATA d.dat\n  animal " << 4 * n + 2
                           << "\n  herd 100\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX herd\n  RAN animal NRM"
                           << "\n  TRAIT y\nEND\nVARIANCE animal 1\n  30\nVARIANCE residual 1\n  70\n";
}

// One set-up run with the screen sent to /dev/null, in a fresh directory
// state (no cache files); its seconds.
double setup_run() {
  for (const char* f : {"adjacency.bin", "eqnsorder.bin", "symbfact.bin"}) std::filesystem::remove(f);
  std::fflush(stdout);
  const int saved = dup(1);
  std::FILE* null = std::freopen("/dev/null", "w", stdout);
  std::string a0 = "zelmor", a1 = "--setup", a2 = "--batch", a3 = "run";
  std::vector<char*> argv = {a0.data(), a1.data(), a2.data(), a3.data()};
  zl::reset_state();
  const double t0 = now();
  const int status = zl::zelmor_main(static_cast<int>(argv.size()), argv.data());
  const double t = now() - t0;
  std::fflush(stdout);
  if (null) dup2(saved, 1);
  close(saved);
  if (status != 0) {
    std::fprintf(stderr, "bench_structure_build: the set-up ended with status %d\n", status);
    std::exit(1);
  }
  return t;
}

// The pattern the relationship inverse adds, as the structure build merges
// it (row above column), in the order of its records: per progeny the
// elements to its sire and dam and between sire and dam.
struct Merge {
  std::int32_t row, col;
};
std::vector<Merge> nrm_merges(int n, bool sires_last) {
  const Ids id{n, sires_last};
  std::vector<Merge> m;
  for (int k = 1; k <= 2 * n; ++k) {
    const int a = id.progeny(k), dam = id.dam(k), sire = id.sire(k);
    for (auto [x, y] : {std::pair{a, sire}, std::pair{a, dam}, std::pair{sire, dam}})
      m.push_back({std::max(x, y), std::min(x, y)});
  }
  return m;
}

double merge_seconds(const std::vector<Merge>& merges, int nrow, bool batched) {
  auto& L = zl::linked_list;
  const std::int64_t cap = static_cast<std::int64_t>(merges.size()) + 1;
  L.ifirst.alloc("ifirst", 1, nrow + 1, 0);
  L.inext.alloc("inext", 1, cap, 0);
  L.ivcol.alloc("ivcol", 1, cap, 0);
  L.lmxcol = cap;
  L.lmx1st = nrow + 1;
  L.nrczhz = 0;
  L.lnktxt = "PAdjac";
  zl::LnkBatch batch;
  const double t0 = now();
  for (const Merge& x : merges) {
    if (batched) {
      batch.add(x.row, 1, &x.col);
      if (batch.due()) batch.flush();
    } else {
      zl::lnkzhz(x.row, 1, &x.col, nullptr, false);
    }
  }
  batch.flush();
  return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  const auto dir = std::filesystem::temp_directory_path() / ("bench-structure-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  // the structure merges alone, old (one by one) and new (batched)
  for (bool sires_last : {false, true}) {
    const auto merges = nrm_merges(n, sires_last);
    double one = 1e30, batch = 1e30;
    for (int r = 0; r < repeats; ++r) {
      zl::reset_state();
      one = std::min(one, merge_seconds(merges, 4 * n + 2, false));
      zl::reset_state();
      batch = std::min(batch, merge_seconds(merges, 4 * n + 2, true));
    }
    std::printf("merges sires=%s elements= %zu one_by_one_s= %.3f batched_s= %.3f\n",
                sires_last ? "after " : "before", merges.size(), one, batch);
    std::fflush(stdout);
  }

  // the whole set-up in both numberings
  double t[2] = {1e30, 1e30};
  for (int r = 0; r < repeats; ++r)
    for (int k = 0; k < 2; ++k) {
      write_inputs(n, k == 1);
      t[k] = std::min(t[k], setup_run());
    }
  std::printf("setup dams_per_sire= %d sires_before_s= %.2f sires_after_s= %.2f ratio= %.2f\n", n, t[0], t[1],
              std::max(t[0], t[1]) / std::min(t[0], t[1]));

  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  return 0;
}
