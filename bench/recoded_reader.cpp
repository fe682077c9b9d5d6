// Speed of the recoded-data reader: writes the recoded files of 10^6
// subjects for (a) a univariate animal model, one record per subject
// (mean, herd, animal), and (b) a bivariate model with repeated records
// (1 to 4 records per subject, two fixed effects and a permanent
// environmental and an animal effect per record), then reports subjects
// per second through get_recdata over whole passes, from memory (the files
// held) and from file (read in blocks).
//
// Usage: bench_recoded_reader [subjects] [passes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/zlmroutines.h"
#include "recode/recfiles.h"
#include "state/datavecs.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes n subjects of the model: nq traits, up to mobs records each,
// meff equations per record.
void write_files(long n, int nq, int mobs, int meff) {
  reset_state();
  numbers.nq = nq;
  numbers.mobs = mobs;
  numbers.mrand = 2;
  numbers.mreg = 0;
  auto& d = datavecs;
  d.yvec.alloc("yvec", 1, mobs, 0.0);
  d.ynq.alloc("ynq", 1, mobs, 1);
  d.jvec.alloc("jvec", 1, meff * mobs, 0);
  d.ieqnr.alloc("ieqnr", 1, meff, 1, mobs, -9);
  d.iraand.alloc("iraand", 1, 2, 1, mobs, 0);
  d.xcov.alloc("xcov", 1, 0, 1, mobs, 0.0);
  d.icov.alloc("icov", 1, 0, 1, mobs, 0);
  std::mt19937_64 rng(4711);
  std::uniform_int_distribution<int> nrec(1, mobs), herd(1, 5000);
  open_recwrite(52, "recoded1.bin");
  open_recwrite(53, "recoded2.bin");
  for (long s = 1; s <= n; ++s) {
    int k = mobs == 1 ? 1 : nrec(rng);
    d.nobs = d.kobs = k;
    d.icombi = k;
    int h = herd(rng);
    d.nr = 0;
    for (int r = 1; r <= k; ++r) {
      d.yvec(r) = 200.0 + r;
      d.ynq(r) = 1 + (r - 1) % nq;
      for (int m = 1; m <= meff; ++m) d.ieqnr(m, r) = m;
      d.iraand(1, r) = static_cast<std::int32_t>(s);
      d.iraand(2, r) = static_cast<std::int32_t>(s);
    }
    for (int m = 1; m <= meff; ++m) d.jvec(++d.nr) = h + 6000 * m + static_cast<std::int32_t>(s % 1000);
    write_recdata(52, 53, k);
  }
  close_recwrite(52);
  close_recwrite(53);
  numbers.nsubject = n;
  numbers.maxnr = meff * mobs;
  numbers.meff = meff;
  deall_recdata();
}

void time_passes(const char* label, long n, int passes, bool hold) {
  datavecs.hold_bytes = hold ? -1 : 0;
  datavecs.streams.clear();
  double best = 1e30, check = 0.0;
  for (int p = 0; p < passes; ++p) {
    auto t0 = std::chrono::steady_clock::now();
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, "recoded2.bin");
    for (long s = 1; s <= n; ++s) {
      get_recdata(s, 52, 53);
      check += datavecs.yvec(1) + datavecs.jvec(datavecs.nr);
    }
    double t = seconds_since(t0);
    if (p > 0 || passes == 1) best = std::min(best, t);  // the first pass may load the files
  }
  std::printf("%-44s %8.3f s per pass  %10.2f million subjects/s  (check %.0f)\n", label, best, n / best / 1e6,
              check);
  deall_recdata();
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  int passes = argc > 2 ? std::atoi(argv[2]) : 5;
  try {
    write_files(n, 1, 1, 3);
    std::printf("univariate animal model, %ld single-record subjects\n", n);
    time_passes("  from memory", n, passes, true);
    time_passes("  from file (blocks)", n, passes, false);

    write_files(n, 2, 4, 4);
    std::printf("bivariate model with repeated records (1-4 per subject), %ld subjects\n", n);
    time_passes("  from memory", n, passes, true);
    time_passes("  from file (blocks)", n, passes, false);
  } catch (const Stop& s) {
    std::printf("stopped: %s\n", s.text.c_str());
    return 1;
  }
  std::remove("recoded1.bin");
  std::remove("recoded2.bin");
  return 0;
}
