// One likelihood evaluation of a random-regression animal model: the
// record chain (the data part of the matrix, subject by subject) against
// the whole assembly and the supernodal factorisation.
//
// Model: N animals in 8 generations with 8 records each at ages 1..8 (one
// per age), a base generation of N/8 animals without records; herd-years
// fixed (N/20), Legendre order 3 for animal (relationship inverse) and
// permanent environment (identity), residual variances in 2 classes of
// ages.  The set-up stages of a run order the equations (structure
// builder, ordering, symbolic factor); then the chain, the assembly and
// the factorisation are timed (median of 3).
//
// Usage: bench_rrchain [N]   (default 100000)
#include <algorithm>
#include <chrono>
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
#include "mmm/rrchain.h"
#include "mmm/setups.h"
#include "recode/recfiles.h"
#include "run/zelmor.h"
#include "simulate/animal_model.h"
#include "sparse/factorise.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"
#include "state/sparse.h"

using namespace zl;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The files of the model: a base generation of N/8 animals, then 8
// generations of N/8 with a sire from the first and a dam from the second
// half of the previous generation, a herd-year of N/20 in all, and a
// record at each age 1..8 with the age as its mean.
void simulate(int n) {
  sim::Scheme s;
  s.per_generation = std::max(n / 8, 2);
  s.sexes = false;
  s.herd_years = std::max(n / 20, 1);
  s.herd_years_by_generation = false;
  s.ages = 8;
  s.mean = {10.0};
  s.age_slope = 1.0;
  s.residual = {9.0};
  sim::write_files(sim::simulate(s), s, "p.ped", "d.dat");
  std::ofstream("zelmor.par") << "ANALYSIS RR\nDATA d.dat\n  animal\n  pe " << 10 * 9 * s.per_generation << "\n  hy "
                              << 10 * s.herd_years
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
    read_inputs();
    set_up_equations();
    double t0 = now();
    order_equations();
    const double tset = now() - t0;
    options.supernode = false;  // the partition is made here, for the supernodal kernel
    setup4like();
    setup4mmm();
    if (rinverse(decode_point(estimates.parvec, PointScope::Residual), 0).invalid() ||
        g_inverse(decode_point(estimates.parvec, PointScope::Random), 0) != CovStatus::Ok) {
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
      FactResult st = factorise_mmm_core(f, set, detc, ypy);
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
