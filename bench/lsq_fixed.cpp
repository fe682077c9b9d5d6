// Benchmark of the least-squares check of the fixed effects.
//
//   bench_lsq_fixed [G] [H]
// The simulated animal model with sex and herd-years fixed: a base
// generation and 8 generations of G animals (default 12,500: 112,500
// animals and 100,000 records), H herd-years per generation (default
// 1,000: 8,000), with the model lines in both orders, "FIX sex" then "FIX
// hy" (the sex rows come first and reach every herd-year row) and the
// reverse.  Prints per order the seconds of the input and recoding stages,
// of lsq_fixed alone (wall and processor time, as a busy machine stretches
// the first), the route its elimination took, the rank found and the zero
// equations, then the ratio of the two orders' lsq_fixed times.
//
//   bench_lsq_fixed herdbook [--in-order-up-to H] [--write DIR] [H ...]
// Data shaped like a dairy herd book: 10,800 animals (1,800 base animals
// without records, the parents of the rest), 27,000 data lines, three lines per recorded animal in
// three successive years of its herd (herds of six years), three traits
// on each line (RPTCOV ALIGNED), "FIX sex" then "FIX hy", the animal with
// its relationships and a permanent environment; herd-years 600, 2,400,
// 7,200 and 20,000 unless given.  With --write DIR the files of each size
// go to DIR/hH (H the herd-years) instead, for runs of the program.  Per size and route (the route lsq_fixed chooses, then the other
// one: the border always, the elimination in order where H is at most the
// --in-order-up-to value, default 2,400): the seconds of lsq_fixed (wall and processor), the peak
// resident memory while it ran and the memory at its start (MB, from
// /proc), the rank, the zero equations, and whether both routes set the
// same equations to zero.  The check's time against the first size is
// printed last.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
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

const char* route_name(LsqRoute r) {
  return r == LsqRoute::Border ? "border" : r == LsqRoute::InOrder ? "in-order" : "chosen";
}

// The peak resident memory since the last reset and the memory resident
// now, in MB; the reset (Linux) makes the next peak that of what follows.
void memory_mb(double& peak, double& now, bool reset) {
  std::ifstream st("/proc/self/status");
  for (std::string l; std::getline(st, l);) {
    if (l.rfind("VmHWM:", 0) == 0) peak = std::atof(l.c_str() + 6) / 1024.0;
    if (l.rfind("VmRSS:", 0) == 0) now = std::atof(l.c_str() + 6) / 1024.0;
  }
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
}

// One timed check: the inputs read and recoded, then lsq_fixed by the
// route given.
struct Timed {
  double inputs = 0.0, wall = 0.0, cpu = 0.0, peak = 0.0, start = 0.0;
  LsqRoute route = LsqRoute::InOrder;
  std::vector<std::int32_t> zeros;
  std::int64_t rank = 0, rows = 0;
};

bool timed_check(LsqRoute route, Timed& t) {
  reset_state();
  options.batchrun = true;
  try {
    auto t0 = std::chrono::steady_clock::now();
    read_inputs();
    equation_nos();
    data_recode();
    t.inputs = seconds_since(t0);
    double peak = 0.0;
    memory_mb(peak, t.start, true);
    t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    t.route = lsq_fixed_by(route);
    t.wall = seconds_since(t0);
    t.cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    memory_mb(t.peak, peak, false);
    for (std::int32_t k = 1; k <= mmequations.nzero; ++k) t.zeros.push_back(mmequations.ieqzero(k));
    t.rank = numbers.nrankx;
    t.rows = mmequations.neq_fix + mmequations.neq_cov;
  } catch (const Stop& e) {
    io::close_all_units();
    std::fprintf(stderr, "run stopped: %s\n", e.text.c_str());
    return false;
  }
  io::close_all_units();
  io::flush_screen();
  return true;
}

// apart: timed_check in a process of its own, so that each check starts
// from a fresh heap as a run of the program does.
bool apart(LsqRoute route, Timed& t) {
  int fd[2];
  if (pipe(fd) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fd[0]);
    Timed c;
    const bool ok = timed_check(route, c);
    const double head[7] = {ok ? 1.0 : 0.0, c.inputs, c.wall, c.cpu, c.peak, c.start, static_cast<double>(c.route)};
    const std::int64_t sizes[3] = {static_cast<std::int64_t>(c.zeros.size()), c.rank, c.rows};
    bool sent = write(fd[1], head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                write(fd[1], sizes, sizeof sizes) == static_cast<ssize_t>(sizeof sizes);
    if (!c.zeros.empty())
      sent = sent && write(fd[1], c.zeros.data(), c.zeros.size() * sizeof(std::int32_t)) ==
                         static_cast<ssize_t>(c.zeros.size() * sizeof(std::int32_t));
    close(fd[1]);
    _exit(sent ? 0 : 1);
  }
  close(fd[1]);
  double head[7] = {};
  std::int64_t sizes[3] = {};
  auto read_all = [&](void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
      const ssize_t got = read(fd[0], p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  bool ok = read_all(head, sizeof head) && read_all(sizes, sizeof sizes) && head[0] == 1.0;
  if (ok) {
    t.inputs = head[1];
    t.wall = head[2];
    t.cpu = head[3];
    t.peak = head[4];
    t.start = head[5];
    t.route = static_cast<LsqRoute>(static_cast<int>(head[6]));
    t.rank = sizes[1];
    t.rows = sizes[2];
    t.zeros.resize(static_cast<std::size_t>(sizes[0]));
    ok = t.zeros.empty() || read_all(t.zeros.data(), t.zeros.size() * sizeof(std::int32_t));
  }
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

int two_orders(int g, int h) {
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
    Timed t;
    if (!timed_check(LsqRoute::Chosen, t)) return 1;
    lsq_s[k] = t.wall;
    char line[320];
    std::snprintf(line, sizeof line,
                  "order %-9s animals %d records %lld fixed_rows %d  inputs_s= %.2f lsq_fixed_s= %.3f (cpu %.3f) "
                  "route= %s rank= %d zeros= %d",
                  sex_first ? "sex,hy" : "hy,sex", s.per_generation * (s.generations + 1),
                  static_cast<long long>(numbers.nsubject), mmequations.neq_fix, t.inputs, t.wall, t.cpu,
                  route_name(t.route), numbers.nrankx, mmequations.nzero);
    report.push_back(line);
  }
  io::flush_screen();
  for (const auto& l : report) std::printf("%s\n", l.c_str());
  std::printf("lsq_fixed sex,hy / hy,sex = %.2f\n", lsq_s[0] / std::max(lsq_s[1], 1e-6));
  return 0;
}

// The herd book of herd_years herd-years: pedigree, data and parameter
// file.  Herds of six years each; every recorded animal is in one herd,
// its three lines in three successive years from a first year drawn at
// random among the first four.  Parents from the base animals, sires odd
// and dams even.
void write_herdbook(int herd_years) {
  constexpr int animals = 10800, base = 1800, lines_each = 3, years = 6;
  const int herds = std::max(1, herd_years / years);
  std::mt19937_64 gen(20260597);
  auto draw = [&](int lo, int hi) { return lo + static_cast<int>(gen() % static_cast<std::uint64_t>(hi - lo + 1)); };
  auto normal = [&]() {
    double s = -6.0;
    for (int k = 0; k < 12; ++k) s += static_cast<double>(gen() >> 11) * 0x1.0p-53;
    return s;
  };
  std::ofstream ped("p.ped"), dat("d.dat");
  std::vector<int> sex(animals + 1);
  for (int a = 1; a <= animals; ++a) {
    int sire = 0, dam = 0;
    if (a > base) {
      sire = 2 * draw(1, base / 2) - 1;
      dam = 2 * draw(1, base / 2);
    }
    ped << a << ' ' << sire << ' ' << dam << '\n';
    sex[static_cast<std::size_t>(a)] = draw(1, 2);
  }
  char line[160];
  for (int a = base + 1; a <= animals; ++a) {
    const int herd = draw(0, herds - 1), first = draw(0, years - lines_each);
    for (int k = 0; k < lines_each; ++k) {
      const int s = sex[static_cast<std::size_t>(a)];
      const int hy = herd * years + first + k + 1;
      const double y1 = 100.0 + 5.0 * s + 8.0 * normal(), y2 = 50.0 + 2.0 * s + 8.0 * normal(),
                   y3 = 20.0 + 1.0 * s + 8.0 * normal();
      std::snprintf(line, sizeof line, "%d %d %d %d %.2f %.2f %.2f\n", a, a, s, hy, y1, y2, y3);
      dat << line;
    }
  }
  std::ofstream("zelmor.par") << "ANALYSIS MUV 3\nDATA d.dat\n  animal\n  pe " << animals << "\n  sex 2\n  hy "
                              << herd_years
                              << "\n  y1\n  y2\n  y3\nEND\nPEDIGREE p.ped\nMODEL EQ\n  SUB animal\n  FIX sex\n"
                                 "  FIX hy\n  RAN animal NRM\n  RAN pe IDE\n  TRAIT y1 1 -9\n  TRAIT y2 2 -9\n"
                                 "  TRAIT y3 3 -9\nEND\nVARIANCE animal 3\n  30 5 5\n  30 5\n  30\n"
                                 "VARIANCE pe 3\n  10 2 2\n  10 2\n  10\nVARIANCE residual 3\n  50 10 10\n"
                                 "  50 10\n  50\nSPECIAL\n  RPTCOV ALIGNED\nEND\n";
}

int herdbook(std::vector<int> sizes, int in_order_up_to, const std::string& write_to) {
  if (sizes.empty()) sizes = {600, 2400, 7200, 20000};
  if (!write_to.empty()) {
    const auto here = std::filesystem::current_path();
    for (const int h : sizes) {
      const auto to = std::filesystem::absolute(write_to) / ("h" + std::to_string(h));
      std::filesystem::create_directories(to);
      std::filesystem::current_path(to);
      write_herdbook(h);
      std::filesystem::current_path(here);
    }
    return 0;
  }
  std::vector<std::string> report;
  double first = 0.0;
  std::vector<std::pair<int, double>> chosen_s;
  for (const int h : sizes) {
    write_herdbook(h);
    Timed c, o;
    if (!apart(LsqRoute::Chosen, c)) return 1;
    // the other route beside it: the border always, in order up to the size given
    const LsqRoute other = c.route == LsqRoute::InOrder ? LsqRoute::Border : LsqRoute::InOrder;
    const bool second = other == LsqRoute::Border || h <= in_order_up_to;
    if (second && !apart(other, o)) return 1;
    for (const Timed* t : {&c, &o}) {
      if (t == &o && !second) break;
      char line[320];
      std::snprintf(line, sizeof line,
                    "herd_years %6d fixed_rows %6lld route= %-8s lsq_fixed_s= %8.3f (cpu %8.3f) peak_MB= %7.1f "
                    "start_MB= %7.1f rank= %lld zeros= %d%s",
                    h, static_cast<long long>(t->rows), route_name(t->route), t->wall, t->cpu, t->peak, t->start,
                    static_cast<long long>(t->rank), static_cast<int>(t->zeros.size()),
                    t == &o ? (o.zeros == c.zeros ? " same_zeros= yes" : " same_zeros= NO") : "");
      report.push_back(line);
    }
    if (chosen_s.empty()) first = c.cpu;
    chosen_s.emplace_back(h, c.cpu);
  }
  for (const auto& l : report) std::printf("%s\n", l.c_str());
  for (const auto& [h, s] : chosen_s)
    std::printf("herd_years %6d lsq_fixed cpu / first size = %.2f\n", h, s / std::max(first, 1e-6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // the arguments, relative to the folder the command was started in
  const bool book = argc > 1 && std::string(argv[1]) == "herdbook";
  std::vector<int> sizes;
  int up_to = 2400;
  std::string write_to;
  for (int k = 2; book && k < argc; ++k) {
    if (std::string(argv[k]) == "--in-order-up-to" && k + 1 < argc)
      up_to = std::atoi(argv[++k]);
    else if (std::string(argv[k]) == "--write" && k + 1 < argc)
      write_to = std::filesystem::absolute(argv[++k]).string();
    else
      sizes.push_back(std::max(std::atoi(argv[k]), 6));
  }

  const auto dir = std::filesystem::temp_directory_path() / ("bench-lsq-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  const int rc = book ? herdbook(sizes, up_to, write_to)
                      : two_orders(argc > 1 ? std::max(std::atoi(argv[1]), 10) : 12500,
                                   argc > 2 ? std::max(std::atoi(argv[2]), 1) : 1000);
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  return rc;
}
