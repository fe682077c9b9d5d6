// Benchmarks of the matrix inversion run.
//
//   bench_inversion [animals]
// The sparse method: the relationship inverse of a generated pedigree
// (default 200,000 animals in 10 discrete generations), written as a
// matrix file and inverted within the pattern of its factor, in this
// process.  Prints seconds per phase.
//
//   bench_inversion dense ORDER [singular] [PROGRAM ...]
// The sweeps ("--inv" and "--invrev") on a dense positive definite matrix
// of the given order (random elements off a dominant diagonal; with
// "singular" its last row is made the sum of the first two, rank ORDER-1),
// each program a process of its own on one BLAS thread, in a folder of
// its own beside the one file (named to it as "../m.dat"): wall and CPU seconds and the peak resident
// memory (MB) of each run, and the bytes of one triangle of the matrix.
// Without a program, the zelmor beside this command.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "inversion/invfile.h"
#include "inversion/invsparse.h"
#include "io/units.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;
using namespace zl::inverse_only_detail;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The inverse of the numerator relationship matrix by the rules for a
// pedigree without inbreeding: each animal adds a block of 1/d over itself
// and its known parents, d = 1 - (known parents)/4.  Ten discrete
// generations in herds of 100: dams come from the animal's herd in the
// previous generation, sires from the herd as well or, for one animal in
// five, from 50 AI sires of the previous generation shared by all herds;
// 5 % of the parents are unknown.
void write_nrm_inverse(int n, const char* name) {
  const int ngen = 10, per = n / ngen;
  std::mt19937 gen(5);
  std::map<std::pair<int, int>, double> a;  // (row, column), row >= column
  for (int i = 1; i <= n; ++i) {
    int g = (i - 1) / per;
    int par[2] = {0, 0};
    if (g > 0) {
      int first = (g - 1) * per + 1;           // previous generation
      int herd = ((i - 1) % per) / 100 * 100;  // the herd's first place in it
      par[1] = first + herd + static_cast<int>(gen() % 100);
      par[0] = gen() % 5 == 0 ? first + static_cast<int>(gen() % 50) * (per / 50)
                              : first + herd + static_cast<int>(gen() % 100);
      for (int& p : par)
        if (gen() % 20 == 0) p = 0;
    }
    if (par[0] == par[1]) par[1] = 0;
    int known = (par[0] > 0) + (par[1] > 0);
    double w = 1.0 / (1.0 - 0.25 * known);
    int ids[3] = {i, par[0], par[1]};
    double c[3] = {1.0, -0.5, -0.5};
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y) {
        if (ids[x] == 0 || ids[y] == 0 || ids[x] < ids[y]) continue;
        a[{ids[x], ids[y]}] += w * c[x] * c[y];
      }
  }
  std::FILE* f = std::fopen(name, "w");
  for (const auto& [ij, v] : a) std::fprintf(f, "%d %d %.17g\n", ij.first, ij.second, v);
  std::fclose(f);
  std::printf("matrix file: %d rows, %zu elements\n", n, a.size());
}

}  // namespace

// write_dense: the upper triangle of a dense positive definite matrix B
// of order n, row by row, as a matrix file; with singular, B is of order
// n - 1 and row n is the sum of its rows 1 and 2 (the matrix [B, B c;
// c'B, c'B c], c = e1 + e2: rank n - 1).
void write_dense(int n, bool singular, const char* name) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> off(-0.5, 0.5);
  const int m = singular ? n - 1 : n;
  std::vector<double> lastcol(static_cast<std::size_t>(n) + 1, 0.0);  // B c
  std::FILE* f = std::fopen(name, "w");
  for (int i = 1; i <= m; ++i) {
    std::vector<double> r(static_cast<std::size_t>(m) + 1, 0.0);
    r[static_cast<std::size_t>(i)] = n + 0.5 * (off(gen) + 0.5);
    for (int j = i + 1; j <= m; ++j) r[static_cast<std::size_t>(j)] = off(gen);
    for (int j = i; j <= m; ++j) std::fprintf(f, "%d %d %.17g\n", i, j, r[static_cast<std::size_t>(j)]);
    // (B c)(j) = B(j, 1) + B(j, 2): row 1 gives B(1, j), row 2 B(2, j)
    if (i <= 2)
      for (int j = i; j <= m; ++j) {
        lastcol[static_cast<std::size_t>(j)] += r[static_cast<std::size_t>(j)];
        if (j == 2 && i == 1) lastcol[1] += r[2];  // B(1, 2) in row 1 of B c too
      }
  }
  if (singular) {
    for (int j = 1; j <= m; ++j) std::fprintf(f, "%d %d %.17g\n", j, n, lastcol[static_cast<std::size_t>(j)]);
    std::fprintf(f, "%d %d %.17g\n", n, n, lastcol[1] + lastcol[2]);
  }
  std::fclose(f);
}

// What one run of a program measured.
struct RunFigures {
  int status = -1;
  double wall = 0.0, cpu = 0.0, peak_mb = 0.0;
};

// run_program: program OPTION file in folder dir, screen to "screen.txt"
// there, one BLAS thread.
RunFigures run_program(const std::string& program, const char* option, const std::filesystem::path& file,
                       const std::filesystem::path& dir) {
  std::fflush(stdout);
  const double t0 = now();
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!std::freopen("screen.txt", "w", stdout) || !std::freopen("screen.txt", "a", stderr)) _exit(127);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
    execl(program.c_str(), program.c_str(), "--batch", option, file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  RunFigures f;
  if (wait4(pid, &status, 0, &use) != pid) return f;
  f.wall = now() - t0;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  f.peak_mb = static_cast<double>(use.ru_maxrss) / 1024.0;
  return f;
}

int dense_runs(int argc, char** argv) {
  // set up: order, kind, programs
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_inversion dense ORDER [singular] [PROGRAM ...]\n");
    return 2;
  }
  const int n = std::atoi(argv[2]);
  int a = 3;
  const bool singular = argc > 3 && std::string(argv[3]) == "singular";
  if (singular) ++a;
  std::vector<std::string> programs;
  for (; a < argc; ++a) programs.push_back(std::filesystem::absolute(argv[a]).string());
  if (programs.empty())
    programs.push_back((std::filesystem::canonical("/proc/self/exe").parent_path() / "zelmor").string());
  const std::filesystem::path root = std::filesystem::current_path() / "bench-inversion-dense";
  std::filesystem::create_directories(root);
  const std::filesystem::path file = root / "m.dat";
  double t0 = now();
  write_dense(n, singular, file.c_str());
  std::printf("matrix file: order %d%s, written in %.1f s; one triangle %.1f MB\n", n,
              singular ? " (rank one less)" : "", now() - t0, 8.0 * n * (n + 1.0) / 2.0 / 1048576.0);

  // compute: each program, each sweep, in a folder of its own
  std::printf("%-8s %-44s %6s %9s %9s %9s\n", "method", "program", "exit", "wall s", "cpu s", "peak MB");
  for (const char* option : {"--inv", "--invrev"}) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const std::filesystem::path dir = root / ("run" + std::to_string(p) + option);
      std::filesystem::create_directories(dir);
      // the name as the run takes it: 30 characters at most
      const RunFigures f = run_program(programs[p], option, "../m.dat", dir);
      std::string shown = programs[p];
      if (shown.size() > 44) shown = "..." + shown.substr(shown.size() - 41);
      std::printf("%-8s %-44s %6d %9.2f %9.2f %9.1f\n", option, shown.c_str(), f.status, f.wall, f.cpu, f.peak_mb);
      std::filesystem::remove(file.string() + ".inv");
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "dense") return dense_runs(argc, argv);
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const char* name = "bench_nrminv.dat";
  write_nrm_inverse(n, name);

  reset_state();
  options.terse = true;
  SparseTimes tm;
  double t0 = now();
  try {
    MatrixFile mf = open_matrix_file(name);
    mf.first_pass();
    sparse_run(mf, &tm);
  } catch (const Stop& s) {
    std::printf("stopped: %d %s\n", s.status, s.text.c_str());
    return 1;
  }
  io::close_all_units();
  double total = now() - t0;
  std::printf("reading + graph             %8.2f s\n", tm.read);
  std::printf("ordering                     %8.2f s\n", tm.order);
  std::printf("symbolic factorisation       %8.2f s\n", tm.symbolic);
  std::printf("numeric factorisation        %8.2f s\n", tm.factor);
  std::printf("inversion (Takahashi)        %8.2f s\n", tm.inverse);
  std::printf("output                       %8.2f s\n", tm.output);
  std::printf("total                        %8.2f s\n", total);
  return 0;
}
