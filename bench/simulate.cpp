// Benchmark of the data simulation run, one record per animal, animals in
// 10 generations (parents from the generation before).  The pedigree stage
// takes at most 550,000 animals, so the animal model runs on 500,000
// animals with their relationship matrix ("NRM"), and 1,000,000 records
// run with the animal effect independent ("IDE").  The program runs twice
// in a scratch directory for each, with one replicate and with three; the
// difference is the cost of two replicates, so the set-up (pedigree,
// inverse, data scan, coding pass) drops out; a first run leaves the
// relationship inverse files that both timed runs reuse.  Prints the records and the
// seconds per replicate.
//
//   bench_simulate [records] [generations]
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
#include "state/reset.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_inputs(int animals, int generations, bool nrm) {
  const int per = animals / generations;
  std::mt19937 g(7);
  std::ofstream ped("p.ped"), dat("d.dat");
  std::normal_distribution<double> y(100.0, 10.0);
  char buf[64];
  for (int a = 1; a <= per * generations; ++a) {
    const int gen = (a - 1) / per;
    int s = 0, d = 0;
    if (gen > 0) {
      const int lo = (gen - 1) * per + 1;
      s = lo + static_cast<int>(g() % (per / 2));
      d = lo + per / 2 + static_cast<int>(g() % (per / 2));
    }
    ped << a << ' ' << s << ' ' << d << '\n';
    std::snprintf(buf, sizeof buf, "%d %d %.3f\n", a, 1 + gen, y(g));
    dat << buf;
  }
  std::ofstream("run.par") << "ANALYSIS UNI\nDATA d.dat\n  animal " << animals << "\n  gen " << generations
                           << "\n  y\nEND\n" << (nrm ? "PEDIGREE p.ped\n" : "") << "MODEL\n  FIX gen\n  RAN animal "
                           << (nrm ? "NRM" : "IDE")
                           << "\n  TRAIT y\nEND\nVARIANCE animal 1\n  30\nVARIANCE residual 1\n  70\n";
}

// One run of the program with the screen sent to /dev/null; its seconds.
double run(const std::string& option) {
  std::ofstream("RandomSeeds") << "1234567890 123456789\n";
  std::fflush(stdout);
  const int saved = dup(1);
  std::FILE* null = std::freopen("/dev/null", "w", stdout);
  std::string a0 = "zelmor", a1 = option, a2 = "--batch", a3 = "run";
  std::vector<char*> argv = {a0.data(), a1.data(), a2.data(), a3.data()};
  zl::reset_state();
  const double t0 = now();
  const int status = zl::zelmor_main(static_cast<int>(argv.size()), argv.data());
  const double t = now() - t0;
  std::fflush(stdout);
  if (null) dup2(saved, 1);
  close(saved);
  if (status != 0) {
    std::fprintf(stderr, "bench_simulate: the run %s ended with status %d\n", option.c_str(), status);
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int generations = argc > 2 ? std::atoi(argv[2]) : 10;
  const auto dir = std::filesystem::temp_directory_path() / ("bench-simulate-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  struct Config {
    int animals;
    bool nrm;
  };
  for (const Config& c : {Config{std::min(records, 500000), true}, Config{records, false}}) {
    write_inputs(c.animals, generations, c.nrm);
    run("--simul1");  // builds the relationship inverse files the two timed runs reuse
    const double one = run("--simul1");
    const double three = run("--simul3");
    std::printf("records= %d effect= %s run_1_replicate_s= %.2f run_3_replicates_s= %.2f s_per_replicate= %.3f\n",
                c.animals / generations * generations, c.nrm ? "NRM" : "IDE", one, three, (three - one) / 2.0);
    std::fflush(stdout);
  }

  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  return 0;
}
