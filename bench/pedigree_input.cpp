// Benchmark of the pedigree stages of a run on files: a generated pedigree
// of 500,000 animals in 12 discrete generations, its lines in random order,
// and a data file.  Prints seconds per stage.
//
//   A: records for part of the younger animals: reduction (reading, column
//      and duplicate checks, data pass, ancestors, reduced file), the
//      pedigree list (reading, record checks, sorted identities, parents)
//      and pruning with the statistics;
//   B: every animal with a record: list, pruning and the relationship
//      inverse stage (inbreeding, inverse, file, pruned pedigree file).
//
//   bench_pedigree_input [animals] [generations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "data/datareader.h"
#include "io/units.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pedigrees.h"
#include "pedigree/reducepeds.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/reset.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Animal {
  int id, sire, dam;
};

// Discrete generations; odd running numbers male, even female; a sire is
// one of the males of the previous generation used in 40, dams any female
// of it; 3 % of sires and 5 % of dams unknown.  Identities ascend with the
// generation, with gaps.
std::vector<Animal> make_pedigree(int n, int ngen, unsigned seed) {
  std::mt19937_64 rng(seed);
  int per = n / ngen;
  n = per * ngen;
  std::vector<Animal> ped(static_cast<std::size_t>(n));
  int id = 1000;
  for (int i = 1; i <= n; ++i) {
    id += 1 + static_cast<int>(rng() % 3);
    ped[static_cast<std::size_t>(i - 1)] = {id, 0, 0};
  }
  for (int i = 1; i <= n; ++i) {
    int g = (i - 1) / per;
    if (g == 0) continue;
    int base = (g - 1) * per;
    auto& a = ped[static_cast<std::size_t>(i - 1)];
    if (rng() % 100 >= 3) {
      int k = static_cast<int>(rng() % static_cast<unsigned>(per / 80));
      a.sire = ped[static_cast<std::size_t>(base + 2 * (k * 40 % (per / 2)))].id;
    }
    if (rng() % 100 >= 5) a.dam = ped[static_cast<std::size_t>(base + 1 + 2 * static_cast<int>(rng() % static_cast<unsigned>(per / 2)))].id;
  }
  return ped;
}

void write_files(std::vector<Animal> ped, double recorded_share, int first_recorded_gen, int ngen, unsigned seed) {
  std::mt19937_64 rng(seed);
  int per = static_cast<int>(ped.size()) / ngen;
  // data: in running order, so that each animal's records stand together
  std::string d;
  for (std::size_t i = 0; i < ped.size(); ++i) {
    if (static_cast<int>(i) / per < first_recorded_gen) continue;
    if (static_cast<double>(rng() % 1000) >= 1000.0 * recorded_share) continue;
    d += std::to_string(ped[i].id) + " " + std::to_string(200 + static_cast<int>(rng() % 100)) + ".5\n";
  }
  std::FILE* f = std::fopen("bench_data.dat", "w");
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
  std::shuffle(ped.begin(), ped.end(), rng);
  std::string p = "# animal sire dam\n";
  for (auto& a : ped) p += std::to_string(a.id) + " " + std::to_string(a.sire) + " " + std::to_string(a.dam) + "\n";
  f = std::fopen("bench_ped.dat", "w");
  std::fwrite(p.data(), 1, p.size(), f);
  std::fclose(f);
}

// One trait, one animal effect with a relationship matrix: "animal y".
void set_model() {
  reset_state();
  close_all_inputs();
  options.terse = true;
  options.batchrun = true;
  options.pedigrees = true;
  options.equal_model = true;
  numbers.ibig = 2147483647;
  numbers.nq = 1;
  numbers.krand = 1;
  numbers.mrand = 1;
  numbers.ncov.alloc("ncov", 1, 1, 0);
  numbers.nrand.alloc("nrand", 1, 1, 1);
  datafile.ndatcol(1) = 2;
  mudmap.tr_dcolno.alloc("trdcol", 1, 1, 2);
  mudmap.rn_dcolno.alloc("rndcol", 1, 1, 1, 1, 1);
  model.kranno.alloc("kranno", 1, 1, 1, 1, 1);
  model.kovrnd.alloc("kovrnd", 1, 1, "NRM");
  model.krandom.alloc("krandom", 1, 1, "animal");
  model.kkfit.alloc("kkfit", 0, 1, 1);
  model.diagonal.alloc("diagonal", 0, 1, 0);
  filenames.datfile = "bench_data.dat";
  filenames.pedfile = "bench_ped.dat";
}

template <class F>
double timed(F f) {
  double t = now();
  f();
  io::flush_screen();
  return now() - t;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500000;
  int ngen = argc > 2 ? std::atoi(argv[2]) : 12;
  auto dir = std::filesystem::temp_directory_path() / "zelmor-bench-pedigree";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  try {
    auto ped = make_pedigree(n, ngen, 1);
    n = static_cast<int>(ped.size());

    // A: half of the animals of the last three generations recorded
    write_files(ped, 0.5, ngen - 3, ngen, 2);
    set_model();
    std::printf("A: pedigree of %d animals, %d generations, lines in random order\n", n, ngen);
    std::printf("   records for half of the animals of the last 3 generations\n");
    double t1 = timed(reducepeds);
    std::printf("  reduction (read, checks, ancestors, file)  : %8.2f s\n", t1);
    double t2 = timed(pedigree_list);
    std::printf("  pedigree list (read, checks, ranks)        : %8.2f s   (%d animals)\n", t2, numbers.nanim);
    double t3 = timed(secateurs);
    std::printf("  pruning and statistics                     : %8.2f s   (%d animals kept)\n", t3,
                pedigreelist.nannew(1));
    std::printf("  together                                   : %8.2f s\n", t1 + t2 + t3);
    io::close_all_units();

    // B: every animal recorded: nothing to reduce or prune
    write_files(ped, 1.0, 0, ngen, 3);
    std::filesystem::remove("nrminvers1.bin");
    set_model();
    std::printf("B: the same pedigree, every animal with a record\n");
    double u1 = timed(reducepeds);
    std::printf("  reduction (nothing to reduce)              : %8.2f s\n", u1);
    double u2 = timed(pedigree_list);
    std::printf("  pedigree list                              : %8.2f s   (%d animals)\n", u2, numbers.nanim);
    double u3 = timed(secateurs);
    std::printf("  pruning and statistics                     : %8.2f s   (%d animals kept)\n", u3,
                pedigreelist.nannew(1));
    double u4 = timed(gen_inverses);
    std::printf("  inbreeding, inverse and files (Tier)       : %8.2f s   (%d elements)\n", u4, nrminverse.nnrm);
    std::printf("  together                                   : %8.2f s\n", u1 + u2 + u3 + u4);
    io::close_all_units();
  } catch (const Stop& s) {
    io::flush_screen();
    std::printf("stopped: %s\n", s.text.c_str());
    return 1;
  }
  return 0;
}
