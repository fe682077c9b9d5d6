// Rounds of EM and PX-EM on a simulated bivariate animal model: 2,500 base
// animals and 7 generations of 2,500 in 50 lines (20,000 animals; scale
// multiplies), both traits recorded on every non-base animal, sex fixed
// per trait, h2 0.3 and 0.2, genetic correlation 0.5.  The program's own
// stages run on the simulated files (ordering, symbolic factorisation,
// estimation driver) with "--emalg" and "--pxem" from the same start;
// printed: the rounds, seconds per round, the final log L and the time of
// one factorisation plus sparse inverse.  AI-REML ("--aireml") is printed
// when the estimation driver runs it.
//
// Usage: bench_em_rounds [scale] [rounds]   (default: 1 5000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "em/emalgorithm.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "run/runoptions.h"
#include "run/zelmor.h"
#include "simulate/animal_model.h"
#include "state/estimates_record.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The files of the model: 2,500 base animals and 7 generations of 2,500
// (scale multiplies) in 50 lines, each animal's parents from its own line
// of the previous generation (the first half of a line sires, the second
// half dams), so that the relationship inverse stays sparse; both traits
// recorded on every non-base animal.
void simulate(int scale) {
  sim::Scheme s;
  s.per_generation = 2500 * scale;
  s.generations = 7;
  s.lines = 50;
  s.mean = {100.0, 50.0};
  s.sex_effect = {5.0, -3.0};
  // G = [30, 12.25; 12.25, 20] (rg 0.5), E = [70, 10; 10, 80]
  const double g12 = 0.5 * std::sqrt(30.0 * 20.0);
  s.genetic = {30.0, g12, g12, 20.0};
  s.residual = {70.0, 10.0, 10.0, 80.0};
  sim::write_files(sim::simulate(s), s, "p.ped", "d.dat");
  std::ofstream("run.par") << "ANALYSIS MUV 2\nDATA d.dat\nTR1\n  animal\n  sex 2\n  y1\nTR2\n  animal\n  sex 2\n  y2\n"
                              "END\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2\n  FIX sex 1 2\n  RAN animal NRM 1 2\n"
                              "  TR y1 1\n  TR y2 2\nEND\nVARIANCE animal 2\n  20 5 20\n"
                              "VARIANCE residual 2\n  80 10 80\n";
}

struct Outcome {
  bool ok = false;
  int rounds = 0;
  double seconds = 0.0, xlike = 0.0, t_fact = 0.0;
  int neq = 0;
};

Outcome run(const std::string& opt) {
  reset_state();
  for (const char* f : {"Iterates", "BestPoint"}) std::filesystem::remove(f);
  set_command_line({opt, "--batch", "run"});
  Outcome o;
  double t_est = 0.0;
  try {
    prepare_run();
    const auto t0 = std::chrono::steady_clock::now();
    estimate_run();
    t_est = seconds_since(t0);
    o.ok = true;
    // one factorisation plus the sparse inverse at the final point
    double f = 0.0, x = 0.0;
    const auto t1 = std::chrono::steady_clock::now();
    loglike(estimates.parvec, estimates.nparm, f, x, LoglikeMode::Derivatives);
    em_services().invert();
    o.t_fact = seconds_since(t1);
    o.neq = numbers.nsrow - 1;
  } catch (const Stop& s) {
    std::fprintf(stderr, "%s: stopped (%s)\n", opt.c_str(), s.text.c_str());
  }
  io::close_all_units();
  std::ifstream it("Iterates");
  std::string line;
  while (std::getline(it, line)) {
    std::istringstream w(line);
    std::string tag;
    int n = 0;
    double x = 0.0;
    if (!(w >> tag >> n >> x)) continue;
    if (tag == "EM" || tag == "PX" || tag == "AI") {
      if (n > 0) o.rounds = n;
      o.xlike = x;
    }
  }
  std::ifstream bp("BestPoint");
  if (std::getline(bp, line)) o.xlike = std::stod(line);
  o.seconds = t_est;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::string dir = "bench_em_rounds.tmp";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  simulate(scale);
  std::printf("animals %d\n", 20000 * scale);
  const std::string its = std::to_string(rounds) + ",1e-6";
  std::vector<std::pair<std::string, Outcome>> all;
  for (const std::string& opt : {"--emalg" + its, "--pxem" + its, std::string("--aireml")}) {
    Outcome o = run(opt);
    all.push_back({opt, o});
    if (!o.ok) {
      std::printf("%-22s not run to its end\n", opt.c_str());
      continue;
    }
    std::printf("%-22s rounds %5d  s/round %8.3f  log L %.6f  factorisation + sparse inverse %.3f s  (%d equations)\n",
                opt.c_str(), o.rounds, o.rounds > 0 ? o.seconds / o.rounds : 0.0, o.xlike, o.t_fact, o.neq);
  }
  return 0;
}
