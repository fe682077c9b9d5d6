// Speed of the SNP regression run on a simulated univariate animal model
// of 20,000 animals (5 generations of 4,000, the first without parents and
// records, every later animal with a random sire and dam of the
// generation before and one record; sex and 50 herd-years per recorded
// generation; sigma2a = 30, sigma2e = 70) with 1,000 SNPs of random
// allele counts.
//
// Prints factor_s (the base model assembled and factorised once, by the
// numeric engine's stages) and s_per_snp (the rest of the run per SNP:
// its assembly pass over the records, the forward solves and the
// estimates), and the ratio s_per_snp / factor_s.
//
// Usage: bench_snap [animals_per_generation [snps]]   (default: 4000 1000)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "data/checkdata.h"
#include "data/data.h"
#include "data/model.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/factmmm.h"
#include "mmm/orderings.h"
#include "mmm/setups.h"
#include "parfile/readparfile.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pedigrees.h"
#include "pedigree/reducepeds.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "run/tweaks.h"
#include "solvers/snappy.h"
#include "state/estimates_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void simulate(int per, int nsnp) {
  const int gens = 5, hy = 50;
  std::mt19937_64 rng(20261213);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> sex(1, 2), herd(1, hy), count(0, 2);
  std::ofstream ped("p.ped"), dat("d.dat");
  for (int a = 1; a <= per; ++a) ped << a << " 0 0\n";
  for (int g = 2; g <= gens; ++g) {
    const int p0 = (g - 2) * per;
    std::uniform_int_distribution<int> ps(p0 + 1, p0 + per / 2), pd(p0 + per / 2 + 1, p0 + per);
    for (int k = 1; k <= per; ++k) {
      const int a = (g - 1) * per + k;
      ped << a << " " << ps(rng) << " " << pd(rng) << "\n";
      dat << a << " " << sex(rng) << " " << (g - 2) * hy + herd(rng) << " " << 100.0 + 10.0 * gauss(rng) << " "
          << 1 + count(rng) << "\n";
    }
  }
  const int nsub = per * (gens - 1);
  std::ofstream snps("QTLAllels.dat");
  std::string line(static_cast<std::size_t>(nsub), '0');
  for (int s = 0; s < nsnp; ++s) {
    for (char& c : line) c = static_cast<char>('0' + count(rng));
    snps << line << "\n";
  }
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  hy " << 10 * hy * gens
                              << "\n  y\n  snp\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n  FIX hy\n  COV snp(1)\n"
                                 "  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  30.0\nVARIANCE residual 1\n"
                                 "  70.0\nSPECIAL\n  QTLEFF snp(1)\nEND\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int per = argc > 1 ? std::atoi(argv[1]) : 4000, nsnp = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::filesystem::path home = std::filesystem::current_path();
  std::string dir = (std::filesystem::temp_directory_path() / "bench-snap-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  std::filesystem::current_path(dir);
  const int out = dup(1);
  if (!std::freopen("screen.txt", "w", stdout)) return 1;
  reset_state();
  options.batchrun = true;
  options.snipit = true;
  simulate(per, nsnp);
  int rc = 0;
  try {
    read_parfile();
    tweak_options();
    model2mudmap();
    chkdata_sorted();
    reducepeds();
    pedigree_list();
    secateurs();
    data_scan1st();
    gen_inverses();
    equation_nos();
    data_recode();
    covs2parvec(true, false);
    lsq_fixed();
    eqnorders();
    new_eqnnos();
    setup4like();
    setup4mmm();

    // the base model as the run does it first: once to warm the files and
    // caches, then timed
    auto base = [] {
      CovPoint pt = decode_point(estimates.parvec, PointScope::All);
      if (rinverse(pt, 0).invalid() || g_inverse(pt, 0) == CovStatus::Invalid) throw Stop{1, "invalid point"};
      bool redo = false;
      build_mmm(redo);
      double detc = 0.0, ypy = 0.0;
      bool invalid = false;
      factorise_mmm(detc, ypy, invalid);
      if (redo || invalid) throw Stop{1, "base model"};
    };
    base();
    auto t0 = std::chrono::steady_clock::now();
    base();
    const double factor_s = seconds_since(t0);

    // the run: the base model again, then the SNPs
    t0 = std::chrono::steady_clock::now();
    try {
      snp_snappy();
    } catch (const Stop& s) {
      if (s.status != 0) throw;
    }
    const double per_snp = (seconds_since(t0) - factor_s) / nsnp;
    dprintf(out, "animals=%d snps=%d subjects=%lld s_per_snp=%.5f factor_s=%.4f ratio=%.3f\n", per * 5, nsnp,
            static_cast<long long>(numbers.nsubject), per_snp, factor_s, per_snp / factor_s);
  } catch (const Stop& s) {
    dprintf(out, "run stopped: %s (screen in %s/screen.txt)\n", s.text.c_str(), dir.c_str());
    rc = 1;
  }
  io::close_all_units();
  std::fflush(stdout);
  std::filesystem::current_path(home);
  std::error_code ec;
  if (rc == 0) std::filesystem::remove_all(dir, ec);
  return rc;
}
