// Speed of the data record reader: writes a data file of 2,000,000 records
// with 10 numeric columns (integers codes and reals, as data files hold
// them) and reports records per second of getrec_dvec over whole passes.
//
// Usage: bench_data_reader [records] [passes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "data/datareader.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/means.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;

namespace {

void write_data(const char* path, long n) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) {
    std::perror(path);
    std::exit(1);
  }
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> herd(1, 3000), sex(1, 2), age(300, 1500), pen(1, 40);
  std::normal_distribution<double> y(250.0, 35.0), z(0.0, 1.0);
  std::fprintf(f, "# id herd sex age pen sire dam weight fat protein\n");
  for (long i = 1; i <= n; ++i)
    std::fprintf(f, "%ld %d %d %d %d %ld %ld %.2f %.4f %.3e\n", 1000000 + i, herd(rng), sex(rng), age(rng), pen(rng),
                 i / 50 + 1, i / 3 + 1, y(rng), 4.0 + 0.5 * z(rng), 3.2 + 0.3 * z(rng));
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* path = "bench_data_reader.dat";
  write_data(path, n);

  // One trait, one record per line with every column (the all-traits layout).
  reset_state();
  numbers.nq = 1;
  numbers.ncov.alloc("ncov", 1, 1, 0);
  options.equal_model = true;
  datafile.ndatcol(1) = 10;
  mudmap.tr_dcolno.alloc("trdcol", 1, 1, 8);
  means.nrecskip.alloc("nrecskip", 1, 1, 0);
  filenames.datfile = path;
  int mcol = max_datcol();
  Arr1<double> dvec("dvec", 1, mcol);

  double checksum = 0.0;
  try {
    open_datfile(1);
    for (int p = 1; p <= passes; ++p) {
      if (p > 1) rewind_datfile(1);
      auto t0 = std::chrono::steady_clock::now();
      for (;;) {
        int iq;
        bool skip, eof;
        getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
        if (eof) break;
        checksum += dvec(8);
      }
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("pass %d: %lld records in %.3f s = %.0f records/s\n", p, static_cast<long long>(datafile.ndatrec), s,
                  static_cast<double>(datafile.ndatrec) / s);
    }
  } catch (const Stop& s) {
    std::printf("stopped: %s\n", s.text.c_str());
    return 1;
  }
  close_input(1);
  std::remove(path);
  std::printf("(checksum %.6g)\n", checksum);
  return 0;
}
