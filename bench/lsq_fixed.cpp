// Benchmark of the least-squares check of the fixed effects on the
// simulated animal model with sex and herd-years fixed: a base generation
// and 8 generations of G animals (default 12,500: 112,500 animals and
// 100,000 records), H herd-years per generation (default 1,000: 8,000),
// with the model lines in both orders, "FIX sex" then "FIX hy" (the sex
// rows come first and leave the herd-year rows a dense block) and the
// reverse.  Prints per order the seconds of the input and recoding stages,
// of lsq_fixed alone (wall and processor time, as a busy machine stretches
// the first), the rank found and the zero equations, then the ratio of the
// two orders' lsq_fixed times.
//
//   bench_lsq_fixed [G] [H]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/units.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recodedata.h"
#include "run/zelmor.h"
#include "simulate/animal_model.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_parfile(const sim::Scheme& s, bool sex_first) {
  const char* first = sex_first ? "sex" : "hy";
  const char* second = sex_first ? "hy" : "sex";
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  hy "
                              << 10 * s.herd_years * s.generations << "\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX "
                              << first << "\n  FIX " << second
                              << "\n  RAN animal NRM\n  TRAIT y\nEND\n"
                                 "VARIANCE animal 1\n  30.0\nVARIANCE residual 1\n  70.0\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int g = argc > 1 ? std::max(std::atoi(argv[1]), 10) : 12500;
  const int h = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 1000;
  const auto dir = std::filesystem::temp_directory_path() / ("bench-lsq-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  sim::Scheme s;
  s.per_generation = g;
  s.herd_years = h;
  s.herd_year_sd = 6.0;
  s.sex_effect = {5.0};
  s.genetic = {30.0};
  s.residual = {70.0};
  sim::write_files(sim::simulate(s), s, "p.ped", "d.dat");

  std::vector<std::string> report;
  double lsq_s[2] = {0.0, 0.0};
  for (int k = 0; k < 2; ++k) {
    const bool sex_first = k == 0;
    write_parfile(s, sex_first);
    reset_state();
    options.batchrun = true;
    try {
      auto t0 = std::chrono::steady_clock::now();
      read_inputs();
      equation_nos();
      data_recode();
      const double inputs = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      const std::clock_t c0 = std::clock();
      lsq_fixed();
      lsq_s[k] = seconds_since(t0);
      const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
      char line[300];
      std::snprintf(line, sizeof line,
                    "order %-9s animals %d records %lld fixed_rows %d  inputs_s= %.2f lsq_fixed_s= %.3f (cpu %.3f) rank= %d zeros= %d",
                    sex_first ? "sex,hy" : "hy,sex", s.per_generation * (s.generations + 1),
                    static_cast<long long>(numbers.nsubject), mmequations.neq_fix, inputs, lsq_s[k], cpu, numbers.nrankx,
                    mmequations.nzero);
      report.push_back(line);
    } catch (const Stop& e) {
      io::close_all_units();
      std::fprintf(stderr, "run stopped: %s\n", e.text.c_str());
      return 1;
    }
    io::close_all_units();
  }
  io::flush_screen();
  for (const auto& l : report) std::printf("%s\n", l.c_str());
  std::printf("lsq_fixed sex,hy / hy,sex = %.2f\n", lsq_s[0] / std::max(lsq_s[1], 1e-6));

  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  return 0;
}
