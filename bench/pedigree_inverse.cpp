// Benchmark of inbreeding and the relationship inverse on a large
// generated pedigree: 500,000 animals in 12 discrete generations (every
// animal counts as recorded, so nothing is pruned), and a deep pedigree of
// 20 generations for Meuwissen and Luo.  Prints seconds per step.
//
//   bench_pedigree_inverse [animals] [generations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "io/binfile.h"
#include "io/units.h"
#include "pedigree/nrminverse.h"
#include "base/zlmroutines.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/nrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/reset.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Discrete generations of equal size; in every generation after the first,
// one animal in 40 of the previous generation's males is used as a sire
// (AI-like families), dams are any female of the previous generation, and
// 3 % of the sires and 5 % of the dams are unknown.
void make_pedigree(int n, int ngen, unsigned seed) {
  reset_state();
  options.terse = true;
  options.batchrun = true;
  std::mt19937_64 rng(seed);
  int per = n / ngen;
  n = per * ngen;
  numbers.krand = 1;
  numbers.nanim = n;
  model.kovrnd.alloc("kovrnd", 1, 1, "NRM");
  model.krandom.alloc("krandom", 1, 1, "animal");
  auto& P = pedigreelist;
  P.idwec.alloc("idwec", 1, n, 1, 1, 0);
  P.jdwec.alloc("jdwec", 1, n, 1, 1, 0);
  P.kdwec.alloc("kdwec", 1, n, 1, 1, 0);
  P.jwsex.alloc("jwsex", 1, n, 1, 1, 0);
  P.sexpredef = true;
  for (int i = 1; i <= n; ++i) {
    int g = (i - 1) / per;
    P.idwec(i, 1) = 1000000 + i;
    P.jwsex(i, 1) = (i % 2) ? 1 : 2;
    if (g == 0) continue;
    int base = (g - 1) * per;
    if (rng() % 100 >= 3) {
      int nsire = per / 80;  // males of the previous generation used as sires
      int k = static_cast<int>(rng() % static_cast<unsigned>(nsire));
      P.jdwec(i, 1) = base + 1 + 2 * (k * 40 % (per / 2));  // odd running numbers are male
    }
    if (rng() % 100 >= 5) P.kdwec(i, 1) = base + 2 + 2 * static_cast<int>(rng() % static_cast<unsigned>(per / 2));
  }
  P.nannew.alloc("nannew", 1, 1, n);
  P.iranno.alloc("iranno", 1, 1, 1);
  setup_inbreed();
}

double mean_f() {
  double s = 0.0;
  int n = pedigreelist.nannew(1);
  for (int i = 1; i <= n; ++i) s += nrminverse.inbreed(i, 1);
  return s / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500000;
  int ngen = argc > 2 ? std::atoi(argv[2]) : 12;
  try {
    make_pedigree(n, ngen, 1);
    n = pedigreelist.nannew(1);
    std::printf("pedigree: %d animals, %d generations\n", n, ngen);

    nrminverse.nrmdiag.alloc("nrmdiag", 1, n, 0.0);
    double t = now();
    nrm_inverse_detail::inbreed_tivok(1, n);
    std::printf("  inbreeding, Tier's algorithm         : %8.2f s   (mean F %.6f)\n", now() - t, mean_f());

    t = now();
    bool opt = false;
    inbreed_meuwissen(1, n, opt);
    std::printf("  inbreeding, Meuwissen and Luo        : %8.2f s   (mean F %.6f)\n", now() - t, mean_f());

    // Quaas's algorithm gives inbreeding and the inverse together
    io::open_unit(9, "SumPedigree.out", io::Mode::Write);
    t = now();
    auto& L = linked_list;
    L.lnktxt = "NRMInv";
    L.ifirst.alloc("IFIRST", 1, n + 1, 0);
    std::int64_t guess = 25LL * n;
    nnrm_count("NRM", n, 1, guess);
    std::int64_t cap = L.nrczhz + 1;
    nrm_inverse_detail::alloc_store(n, cap);
    nrminverse.detl = 0.0;
    animal_nrm_alt(1, n, cap);
    std::printf("  inbreeding + inverse, Quaas          : %8.2f s   (mean F %.6f, %d elements)\n", now() - t, mean_f(),
                nrminverse.nnrm);
    nrm_inverse_detail::release_store();

    // the default build: Tier's algorithm, element count, Henderson's
    // rules, the inverse file and the pruned pedigree file
    t = now();
    io::BinWriter out;
    out.open(nrm_file_name(1));
    nrm_inverse(1, out);
    out.close();
    std::printf("  full inverse build (Tier) with files : %8.2f s   (%d elements, log|A| %.4f)\n", now() - t,
                nrminverse.nnrm, nrminverse.detl);

    options.meuwissen = true;
    t = now();
    out.open(nrm_file_name(1));
    nrm_inverse(1, out);
    out.close();
    std::printf("  full inverse build (M&L) with files  : %8.2f s\n", now() - t);
    options.meuwissen = false;

    // X-linked inbreeding and inverse on the same pedigree
    model.kovrnd(1) = "SEX";
    t = now();
    out.open(nrm_file_name(1));
    nrm_inverse(1, out);
    out.close();
    std::printf("  full X-linked build with files       : %8.2f s   (%d elements)\n", now() - t, nrminverse.nnrm);
    io::close_all_units();

    // a deep pedigree for Meuwissen and Luo
    make_pedigree(n, 20, 2);
    nrminverse.nrmdiag.alloc("nrmdiag", 1, pedigreelist.nannew(1), 0.0);
    t = now();
    inbreed_meuwissen(1, pedigreelist.nannew(1), opt);
    std::printf("pedigree: %d animals, 20 generations\n", pedigreelist.nannew(1));
    std::printf("  inbreeding, Meuwissen and Luo        : %8.2f s   (mean F %.6f)\n", now() - t, mean_f());
  } catch (const Stop& s) {
    std::printf("stopped: %s\n", s.text.c_str());
    return 1;
  }
  return 0;
}
