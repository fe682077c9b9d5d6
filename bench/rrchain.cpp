// One likelihood evaluation of a random-regression animal model: the
// record chain (the data part of the matrix, subject by subject) against
// the whole assembly and the supernodal factorisation.
//
// Model: N animals in 8 generations with 8 records each at ages 1..8 (one
// per age), a base generation of N/8 animals without records; herd-years
// fixed (N/20),
// Legendre order 3 for animal (relationship inverse) and permanent
// environment (identity), residual variances in 2 classes of ages.  The
// set-up stages of a run order the equations (structure builder, ordering,
// symbolic factor); then the chain, the assembly and the factorisation
// are timed (median of 3).
//
// Usage: bench_rrchain [N]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "mmm/adjacency.h"
#include "mmm/buildmmm.h"
#include "mmm/orderings.h"
#include "mmm/rrchain.h"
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
#include "sparse/factorise.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"
#include "state/sparse.h"

using namespace zl;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void simulate(int n) {
  // a base generation of N/8 animals, then 8 generations of N/8 with a
  // sire from the first and a dam from the second half of the previous
  // generation
  const int g = std::max(n / 8, 2), base = g, hy = std::max(n / 20, 1);
  std::mt19937_64 rng(20261212);
  std::ofstream ped("p.ped"), dat("d.dat");
  for (int a = 1; a <= base; ++a) ped << a << " 0 0\n";
  std::normal_distribution<double> noise(0.0, 3.0);
  std::uniform_int_distribution<int> herd(1, hy);
  for (int k = 1; k <= 8 * g; ++k) {
    const int a = base + k, gen = (k - 1) / g + 1, first = (gen - 1) * g + 1;
    std::uniform_int_distribution<int> sire(first, first + g / 2 - 1), dam(first + g / 2, first + g - 1);
    ped << a << " " << sire(rng) << " " << dam(rng) << "\n";
    const int h = herd(rng);
    for (int age = 1; age <= 8; ++age) dat << a << " " << a << " " << h << " " << age << " " << 10.0 + age + noise(rng) << "\n";
  }
  std::ofstream("zelmor.par") << "ANALYSIS RR\nDATA d.dat\n  animal\n  pe " << 10 * (base + 8 * g) << "\n  hy " << 10 * hy
                              << "\n  age 8\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  RRC age\n  FIX hy\n"
                                 "  RAN animal(3,LEG) NRM\n  RAN pe(3,LEG) IDE\n  TRAIT y\nEND\n"
                                 "VARIANCE animal 3\n  3 0.5 0.1 2 0.2 1\nVARIANCE pe 3\n  2 0.3 0.1 2 0.2 2\n"
                                 "VARIANCE residual 1 HET 2\n  1 4 1.0\n  5 8 1.5\n";
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  reset_state();
  options.batchrun = true;
  simulate(n);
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
    double t0 = now();
    if (options.principal) structure_inverses(decode_point(estimates.parvec, PointScope::Random));
    eqnorders();
    new_eqnnos();
    const double tset = now() - t0;
    options.supernode = false;  // the partition is made here, for the supernodal kernel
    setup4like();
    setup4mmm();
    if (rinverse(decode_point(estimates.parvec, PointScope::Residual), 0).invalid() ||
        g_inverse(decode_point(estimates.parvec, PointScope::Random), 0) != CovStatus::Valid) {
      std::fprintf(stderr, "starting values invalid\n");
      return 1;
    }
    auto& sp = sparse;
    std::vector<double> tchain, tbuild, tfact;
    NodePartition part;
    Arr2<double> ttt2;
    Factor f{numbers.nsrow, sp.ixvec1, sp.ixvec2, sp.ixsub, sp.xspars, sp.dia, part, ttt2};
    supernode_partition(f, part);
    FactSettings set;
    for (int rep = 0; rep < 3; ++rep) {
      // the chain alone: the data part into a zeroed store
      RecordWork w;
      w.alloc(numbers.maxnr, numbers.lim1);
      setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
      sp.xspars.fill(0.0);
      sp.dia.fill(0.0);
      sp.xrhs.fill(0.0);
      bool redo = false;
      double a = now();
      mmm_data_rreg(0, redo, w);
      tchain.push_back(now() - a);
      close_recunit(52);
      close_recunit(53);
      w.release();
      deall_recdata();
      // the whole assembly, then the factorisation
      a = now();
      build_mmm(redo);
      tbuild.push_back(now() - a);
      if (redo) {
        std::fprintf(stderr, "assembly met an element without a place\n");
        return 1;
      }
      double detc = 0.0, ypy = 0.0;
      a = now();
      FactStatus st = factorise_mmm_core(f, set, detc, ypy);
      tfact.push_back(now() - a);
      if (!st.ok()) {
        std::fprintf(stderr, "factorisation failed\n");
        return 1;
      }
    }
    io::close_all_units();
    io::flush_screen();
    const double c = median(tchain), b = median(tbuild), fa = median(tfact);
    std::printf("animals %d  records %lld  equations %d  maxlnz %lld  set-up ordering %.2f s\n", n,
                static_cast<long long>(numbers.nsubject) * 8, mmequations.neqns, static_cast<long long>(sp.maxlnz), tset);
    std::printf("record chain %.3f s  build_mmm %.3f s  factorisation %.3f s  (medians of 3)\n", c, b, fa);
    std::printf("chain / evaluation (build + factorisation) = %.3f  (target <= 0.25)\n", c / (b + fa));
  } catch (const Stop& s) {
    io::close_all_units();
    std::fprintf(stderr, "run stopped: %s\n", s.text.c_str());
    return 1;
  }
  return 0;
}
