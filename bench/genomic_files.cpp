// Writes the files of two genomic analyses with a general inverse
// (simulate/genomic.h), for runs of the program measured from outside
// (/usr/bin/time -v: wall time and peak memory):
//
//   bench_genomic_files single-step [dense]   (default 3000)
//     20,000 animals (a base generation and 7 generations of 2,500, 25
//     mating groups), one record each in generations 1-7; "animal.gin" holds
//     A^-1 with a dense block on the last `dense` animals; sex and
//     herd-years (4 per mating group and generation) fixed; sigma2a 30,
//     sigma2e 70.  For `--blup`.
//   bench_genomic_files gblup [animals [snps]]   (default 8000 2000)
//     `animals` unrelated animals with one record each; "animal.gin" holds
//     the dense G^-1 of random SNP genotypes (its lower triangle,
//     animals (animals+1)/2 elements), the breeding values drawn from G;
//     sex and 100 herd-years fixed; sigma2a 30, sigma2e 70 in the data,
//     starting values 20 and 80.  For a REML run.
//
// The files, in the working directory: "zelmor.par", "d.dat",
// "animal.gin", "animal.codes".  Prints the counts of levels, records and
// elements.
//
//   bench_genomic_files checksum [file]   (default "animal.gin")
//     the time of the checksum a run takes of the text of a general
//     inverse (the identity of its held elements and of the structure's
//     fingerprint): the best of 5 passes after one that brings the file
//     into the page cache, with its size and the rate.  Run it after
//     `gblup` (8000 animals: a text of 765 MB).
//
//   bench_genomic_files step-memory [dense] [--program P] [--previous Q]
//     (default 1500; P the "zelmor" beside this command) writes the
//     single-step files in a folder of its own and runs `P --blup` there
//     twice, fresh (no files of an earlier run) and cached (the held
//     inverse, structure, order and symbolic factor of the first run),
//     with the probe libzelmor_step_peak.so (beside this command)
//     preloaded, and prints the peak resident memory of each run and of
//     its accuracy step (the inversion of the file's matrix for the
//     accuracies of "animal"), with the resident memory the step starts
//     from and how many times that the step's peak is.  With --previous,
//     program Q (another version's build) on the same files in a second
//     folder, side by side.  One core (OPENBLAS_NUM_THREADS=1); the
//     figures are MiB of 2^20 bytes.  The folder is "step-memory" in the
//     working directory, removed at the end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "io/binfile.h"
#include "simulate/genomic.h"

using namespace zl;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_genomic_files: %s\n", what);
  std::exit(1);
}

// "zelmor.par" of a univariate model with the animal effect's general
// inverse, sex and herd-years fixed.
void write_par(int animals, int herd_years, double sigma2a, double sigma2e) {
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal " << animals << "\n  sex 10\n  hy "
                              << herd_years << "\n  y\nEND\nMODEL\n  FIX sex\n  FIX hy\n  RAN animal GIN\n"
                              << "  TRAIT y\nEND\nVARIANCE animal 1\n  " << sigma2a << "\nVARIANCE residual 1\n  "
                              << sigma2e << "\n";
}

void write_codes(int animals) {
  std::ofstream codes("animal.codes");
  for (int a = 1; a <= animals; ++a) codes << a << " " << a << "\n";
}

void single_step(int dense) {
  // set up
  const sim::Scheme s = sim::pedigree_scheme(2500);
  const sim::Population p = sim::simulate(s);
  const int n = p.animals();
  if (dense < 1 || dense > n) fail("the dense block must have 1 to 20000 rows");

  // write: the herd-years follow the mating groups (4 a group and
  // generation), as herds keep to their own lines; across groups they
  // would join the whole population into one dense factor
  {
    std::ofstream dat("d.dat");
    const int per = s.per_generation, group = per / s.lines;
    for (const sim::Record& r : p.records) {
      const int g = (r.animal - 1) / per, k = (r.animal - 1) % per;
      dat << r.animal << " " << r.sex << " " << (g - 1) * 4 * s.lines + 4 * (k / group) + k % 4 + 1 << " " << r.y
          << "\n";
    }
  }
  std::FILE* gin = std::fopen("animal.gin", "w");
  if (gin == nullptr) fail("cannot write animal.gin");
  std::fprintf(gin, "0.0\n");
  std::int64_t count = 0;
  sim::for_each_single_step_element(p, dense, [&](std::int32_t i, std::int32_t j, double v) {
    std::fprintf(gin, "%d %d %.12g\n", j, i, v);
    ++count;
  });
  std::fclose(gin);
  write_codes(n);
  write_par(n, 4 * s.lines * s.generations, 30.0, 70.0);
  std::printf("single-step: levels=%d dense=%d records=%zu elements=%lld\n", n, dense, p.records.size(),
              static_cast<long long>(count));
}

void gblup(int animals, int snps) {
  // set up: G^-1 and breeding values
  std::vector<double> ginv, u;
  double logdet = 0.0;
  if (!sim::gblup_inverse(animals, snps, 30.0, 20261231, ginv, u, logdet)) fail("G is not positive definite");

  // write: one record per animal
  constexpr int kHy = 100;
  std::mt19937_64 rng(20261232);
  std::normal_distribution<double> gauss(0.0, 1.0), herd(0.0, 5.0);
  std::uniform_int_distribution<int> sex(1, 2), hy(1, kHy);
  std::vector<double> hy_effect(kHy + 1);
  for (double& x : hy_effect) x = herd(rng);
  {
    std::ofstream dat("d.dat");
    for (int a = 1; a <= animals; ++a) {
      const int x = sex(rng), h = hy(rng);
      const double y = 100.0 + 3.0 * x + hy_effect[static_cast<std::size_t>(h)] +
                       u[static_cast<std::size_t>(a - 1)] + std::sqrt(70.0) * gauss(rng);
      dat << a << " " << x << " " << h << " " << std::round(y * 1000.0) / 1000.0 << "\n";
    }
  }
  std::FILE* gin = std::fopen("animal.gin", "w");
  if (gin == nullptr) fail("cannot write animal.gin");
  std::fprintf(gin, "%.10g\n", logdet);
  const std::size_t nn = static_cast<std::size_t>(animals);
  for (int j = 1; j <= animals; ++j)
    for (int i = j; i <= animals; ++i)
      std::fprintf(gin, "%d %d %.10g\n", j, i, ginv[static_cast<std::size_t>(i - 1) + nn * static_cast<std::size_t>(j - 1)]);
  std::fclose(gin);
  write_codes(animals);
  write_par(animals, kHy, 20.0, 80.0);
  std::printf("gblup: levels=%d snps=%d records=%d elements=%lld\n", animals, snps, animals,
              static_cast<long long>(animals) * (animals + 1) / 2);
}

// ---- the checksum of the text ---------------------------------------------------------------

int checksum_time(const std::string& file) {
  // set up: the file must be there, and in the page cache before timing
  const std::int64_t bytes = io::file_size(file);
  if (bytes < 0) fail("no such file (write it with `bench_genomic_files gblup` first)");
  double best = 1e30;
  io::Digest seen;

  // compute: best of 5 timed passes after an untimed one
  for (int pass = 0; pass <= 5; ++pass) {
    io::Digester h;
    const auto t0 = std::chrono::steady_clock::now();
    io::checksum_file(h, file);
    const io::Digest d = h.digest();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (pass > 0) best = std::min(best, s);
    if (pass > 0 && d != seen) fail("the checksum differs between passes");
    seen = d;
  }
  std::printf("checksum of \"%s\": %.1f MB in %.3f s (%.2f GB/s), best of 5\n", file.c_str(), bytes / 1e6, best,
              bytes / 1e9 / best);
  return 0;
}

// ---- the memory of the accuracy step ------------------------------------------------------

// What one run of the program under the probe measured, in kB.
struct StepMemory {
  long run_peak = 0;      // the run's peak resident memory
  long step_start = 0;    // resident when the step starts
  long step_peak = 0;     // the step's own peak
};

// run_probed: `program --blup` in folder dir with the probe preloaded,
// screen output to "screen.txt" there.  Fails the command when the run
// fails or the probe saw no step.
StepMemory run_probed(const std::string& program, const std::string& probe, const std::filesystem::path& dir) {
  // set up
  const std::filesystem::path out = dir / "step_peak.txt";
  std::filesystem::remove(out);

  // compute: the run as a process of its own (this command's lines out
  // first, or the child would write them again)
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) fail("cannot start the program");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!std::freopen("screen.txt", "w", stdout) || !std::freopen("screen.txt", "a", stderr)) _exit(127);
    setenv("LD_PRELOAD", probe.c_str(), 1);
    setenv("ZELMOR_STEP_PEAK", out.c_str(), 1);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    execl(program.c_str(), program.c_str(), "--blup", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_genomic_files: %s --blup failed in %s (see screen.txt there)\n", program.c_str(),
                 dir.c_str());
    std::exit(1);
  }

  // the probe's figures: the peak before the step, resident at its start
  // and the step's peak; the process's maximum size is its peak since the
  // probe reset it at the step's start
  long before = 0;
  StepMemory m;
  std::ifstream in(out);
  if (!(in >> before >> m.step_start >> m.step_peak)) fail("the probe saw no accuracy step (no RnSoln_ file)");
  m.run_peak = std::max(before, use.ru_maxrss);
  return m;
}

double mib(long kb) { return kb / 1024.0; }

void print_memory(const char* state, const char* version, const StepMemory& m) {
  std::printf("%-7s %-9s %9.1f %11.1f %10.1f %8.2f\n", state, version, mib(m.run_peak), mib(m.step_start),
              mib(m.step_peak), static_cast<double>(m.step_peak) / static_cast<double>(m.step_start));
}

int step_memory(int argc, char** argv) {
  // set up: the arguments, and the probe and program beside this command
  int dense = 1500;
  const std::filesystem::path here = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::string program = (here / "zelmor").string(), previous;
  for (int a = 2; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--program" && a + 1 < argc) {
      program = std::filesystem::absolute(argv[++a]).string();
    } else if (arg == "--previous" && a + 1 < argc) {
      previous = std::filesystem::absolute(argv[++a]).string();
    } else if (!arg.empty() && arg[0] != '-') {
      dense = std::atoi(arg.c_str());
    } else {
      fail("usage: bench_genomic_files step-memory [dense] [--program P] [--previous Q]");
    }
  }
  const std::string probe = (here / "libzelmor_step_peak.so").string();
  if (!std::filesystem::exists(probe)) fail("libzelmor_step_peak.so is not beside this command");

  // set up: the files, once, in a folder per version
  const std::filesystem::path home = std::filesystem::current_path();
  const std::filesystem::path root = home / "step-memory";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "this");
  std::filesystem::current_path(root / "this");
  single_step(dense);
  std::filesystem::current_path(home);
  struct Version {
    const char* name;
    std::string program;
    std::filesystem::path dir;
  };
  std::vector<Version> versions = {{"this", program, root / "this"}};
  if (!previous.empty()) {
    std::filesystem::create_directories(root / "previous");
    for (const char* f : {"zelmor.par", "d.dat", "animal.gin", "animal.codes"})
      std::filesystem::copy_file(root / "this" / f, root / "previous" / f);
    versions.push_back({"previous", previous, root / "previous"});
  }

  // compute and print: fresh, then cached, each version in turn
  std::printf("single-step --blup, dense block of %d: peak resident memory (MiB)\n", dense);
  std::printf("%-7s %-9s %9s %11s %10s %8s\n", "run", "version", "run peak", "step starts", "step peak", "x start");
  for (const char* state : {"fresh", "cached"})
    for (const Version& v : versions) {
      if (std::string(state) == "fresh")
        for (const auto& e : std::filesystem::directory_iterator(v.dir))
          if (e.path().extension() == ".bin") std::filesystem::remove(e.path());
      print_memory(state, v.name, run_probed(v.program, probe, v.dir));
    }
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "single-step") {
    single_step(argc > 2 ? std::atoi(argv[2]) : 3000);
  } else if (what == "gblup") {
    gblup(argc > 2 ? std::atoi(argv[2]) : 8000, argc > 3 ? std::atoi(argv[3]) : 2000);
  } else if (what == "checksum") {
    return checksum_time(argc > 2 ? argv[2] : "animal.gin");
  } else if (what == "step-memory") {
    return step_memory(argc, argv);
  } else {
    std::fprintf(stderr,
                 "usage: bench_genomic_files single-step [dense] | gblup [animals [snps]] | checksum [file] |\n"
                 "       step-memory [dense] [--program P] [--previous Q]\n");
    return 1;
  }
  return 0;
}
