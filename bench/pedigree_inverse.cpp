// Benchmark of inbreeding and the relationship inverse on a large
// generated pedigree: 500,000 animals in 12 discrete generations (every
// animal counts as recorded, so nothing is pruned), a deep pedigree of
// 20 generations for Meuwissen and Luo, and pedigrees of sires with many
// mates numbered above or below them; on the first, 399 sires with
// parents treated as fixed (PSEUDOFIX).  Prints seconds per step.
//
//   bench_pedigree_inverse [animals] [generations]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "io/binfile.h"
#include "io/units.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pseudofixed.h"
#include "base/zlmroutines.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/reset.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// start_pedigree: a fresh state with room for one pruned pedigree of n
// animals (matrix 1 of random effect 1, with sexes); end_pedigree: its
// size and the inbreeding arrays.
void start_pedigree(int n) {
  reset_state();
  options.terse = true;
  options.batchrun = true;
  linked_list.lnktxt = "NRMInv";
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
}

void end_pedigree(int n) {
  pedigreelist.nannew.alloc("nannew", 1, 1, n);
  pedigreelist.iranno.alloc("iranno", 1, 1, 1);
  setup_inbreed();
}

// Discrete generations of equal size; in every generation after the first,
// one animal in 40 of the previous generation's males is used as a sire
// (AI-like families), dams are any female of the previous generation, and
// 3 % of the sires and 5 % of the dams are unknown.
void make_pedigree(int n, int ngen, unsigned seed) {
  std::mt19937_64 rng(seed);
  int per = n / ngen;
  n = per * ngen;
  start_pedigree(n);
  auto& P = pedigreelist;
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
  end_pedigree(n);
}

// Sires with many mates: nsire sires, each mated to ndam dams once, one
// offspring per mating, all animals recorded.  With sires_above the sires'
// identities follow the dams' (an AI bull born after his mates), else they
// come first.
void make_many_mates(int nsire, int ndam, bool sires_above) {
  const int ndams = nsire * ndam;
  const int n = nsire + 2 * ndams;
  start_pedigree(n);
  auto& P = pedigreelist;
  const int sire0 = sires_above ? ndams : 0, dam0 = sires_above ? 0 : nsire;
  for (int i = 1; i <= n; ++i) {
    P.idwec(i, 1) = i;
    P.jwsex(i, 1) = 2;
  }
  for (int k = 1; k <= nsire; ++k) P.jwsex(sire0 + k, 1) = 1;
  for (int j = 1; j <= ndams; ++j) {
    int i = nsire + ndams + j;
    P.jdwec(i, 1) = sire0 + 1 + (j - 1) % nsire;
    P.kdwec(i, 1) = dam0 + j;
    P.jwsex(i, 1) = 1 + j % 2;
  }
  end_pedigree(n);
}

// Seconds of the inverse stage of matrix 1 as built now (inbreeding, count,
// store, file, pruned pedigree file): the best of three runs, as the
// machine may be shared.
double inverse_stage() {
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    io::open_unit(9, "SumPedigree.out", io::Mode::Write);
    double t = now();
    io::BinWriter out;
    out.open(nrm_file_name(1));
    if (options.siremodel)
      nrm_invsire(1, out);
    else
      nrm_inverse(1, out);
    out.close();
    best = std::min(best, now() - t);
    io::close_all_units();
  }
  return best;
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
    // the terms of log|A|, summed plainly and in quadruple precision, for
    // the compensated value the build reports below
    double plain = 0.0;
    __float128 wide = 0;  // 113-bit significand: as good as exactly rounded here
    for (int i = 1; i <= n; ++i) {
      double x = std::log(nrminverse.nrmdiag(i));
      plain += x;
      wide += x;
    }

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
    nrminverse.detl = 0.0;
    animal_nrm_alt(1, n);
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
    std::printf("  log|A| quadruple-precision sum       : %.10f\n", static_cast<double>(wide));
    std::printf("  log|A| compensated sum (the build's) : %.10f   (off by %.2e)\n", nrminverse.detl,
                nrminverse.detl - static_cast<double>(wide));
    std::printf("  log|A| plain sum                     : %.10f   (off by %.2e)\n", plain,
                plain - static_cast<double>(wide));

    options.meuwissen = true;
    t = now();
    out.open(nrm_file_name(1));
    nrm_inverse(1, out);
    out.close();
    std::printf("  full inverse build (M&L) with files  : %8.2f s\n", now() - t);
    options.meuwissen = false;

    // PSEUDOFIX with its largest list: 399 sires with parents of their own
    // (the block among them full), the build given their values, and the
    // variance of every other animal given them, as the accuracies take it
    {
      auto& P = pedigreelist;
      auto& R = randasfix;
      std::vector<int> fixed;
      for (int i = 1; i <= n && fixed.size() < 399; ++i) {
        const int s = P.jdwec(i, 1);
        if (s > 0 && P.jdwec(s, 1) > 0 && std::find(fixed.begin(), fixed.end(), s) == fixed.end()) fixed.push_back(s);
      }
      options.pseudofix = true;
      R.npsfix = static_cast<int>(fixed.size());
      R.psfixname.alloc("psfixname", 1, R.npsfix, "animal");
      R.psfixcode.alloc("psfixcode", 1, R.npsfix, 0);
      for (int k = 1; k <= R.npsfix; ++k) R.psfixcode(k) = P.idwec(fixed[static_cast<std::size_t>(k - 1)], 1);
      R.psfixrand.alloc("psfixrand", 1, 1, 1);
      io::open_unit(9, "SumPedigree.out", io::Mode::Write);
      t = now();
      out.open(nrm_file_name(1));
      nrm_inverse(1, out);
      out.close();
      std::printf("  inverse build given %3d fixed sires  : %8.2f s   (%d elements)\n", R.npsfix, now() - t,
                  nrminverse.nnrm);
      io::close_all_units();
      nrminverse.nrmdiag.alloc("nrmdiag", 1, n, 0.0);
      nrm_inverse_detail::inbreed_tivok(1, n);
      LevelPedigree ped = animal_levels(n, P.jdwec.ptr(1, 1), P.kdwec.ptr(1, 1));
      std::vector<double> whole(static_cast<std::size_t>(n)), c;
      for (int i = 1; i <= n; ++i) {
        ped.row[static_cast<std::size_t>(i)].var = nrminverse.nrmdiag(i);
        whole[static_cast<std::size_t>(i - 1)] = 1.0 + nrminverse.inbreed(i, 1);
      }
      for (int f : fixed) ped.fixed[static_cast<std::size_t>(f)] = 1;
      t = now();
      conditional_diagonal(ped, whole.data(), c);
      std::printf("  variances given them, from 1 + F     : %8.2f s\n", now() - t);
      t = now();
      conditional_diagonal(ped, nullptr, c);
      std::printf("  variances given them, all traced     : %8.2f s\n", now() - t);
      options.pseudofix = false;
      R.psfixrand.dealloc();
    }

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

    // sires with many mates: the inverse stage must not depend on whether
    // their running numbers lie above or below their mates'
    struct Case {
      int nsire, ndam;
      bool above;
    };
    for (Case c : {Case{2, 100000, true}, Case{2, 100000, false}, Case{1000, 200, true}}) {
      make_many_mates(c.nsire, c.ndam, c.above);
      std::printf("pedigree: %d sires x %d dams, sires %s dams (%d animals)\n", c.nsire, c.ndam,
                  c.above ? "above" : "below", pedigreelist.nannew(1));
      double ta = inverse_stage();
      std::printf("  inverse stage, autosomal             : %8.2f s   (%d elements)\n", ta, nrminverse.nnrm);
      model.kovrnd(1) = "SEX";
      double tx = inverse_stage();
      std::printf("  inverse stage, X-linked              : %8.2f s   (%d elements)\n", tx, nrminverse.nnrm);
      model.kovrnd(1) = "NRM";
      options.siremodel = true;
      double ts = inverse_stage();
      std::printf("  inverse stage, sire model            : %8.2f s   (%d elements)\n", ts, nrminverse.nnrm);
      options.siremodel = false;
    }
  } catch (const Stop& s) {
    std::printf("stopped: %s\n", s.text.c_str());
    return 1;
  }
  return 0;
}
