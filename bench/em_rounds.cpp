// Rounds of EM and PX-EM on a simulated bivariate animal model: 2,500 base
// animals and 7 generations of 2,500 in 50 lines (20,000 animals; scale
// multiplies),
// both traits recorded on every non-base animal, sex fixed per trait,
// h2 0.3 and 0.2, genetic correlation 0.5.  The program's own stages run
// on the simulated files (ordering, symbolic factorisation, estimation
// driver) with "--emalg" and "--pxem" from the same start; printed: the
// rounds, seconds per round, the final log L and the time of one
// factorisation plus sparse inverse.  AI-REML ("--aireml") is printed when
// the estimation driver runs it.
//
// Usage: bench_em_rounds [scale] [rounds]   (default: 1 5000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/variances.h"
#include "data/checkdata.h"
#include "data/data.h"
#include "data/model.h"
#include "em/emalgorithm.h"
#include "em/pxem.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "maximise/estimates.h"
#include "mmm/adjacency.h"
#include "mmm/orderings.h"
#include "mmm/setups.h"
#include "parfile/readparfile.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pedigrees.h"
#include "pedigree/reducepeds.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "run/runoptions.h"
#include "run/tweaks.h"
#include "state/estimates.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"

using namespace zl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void simulate(int scale) {
  const int per = 2500 * scale, gens = 7;
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> z(0.0, 1.0);
  // G = [30, 12.25; 12.25, 20] (rg 0.5), E = [70, 10; 10, 80]
  const double g11 = 30.0, g22 = 20.0, g12 = 0.5 * std::sqrt(g11 * g22), e11 = 70.0, e22 = 80.0, e12 = 10.0;
  auto chol2 = [&](double a11, double a12, double a22, double s) {
    const double l11 = std::sqrt(a11 * s), l21 = a12 * s / l11, l22 = std::sqrt(a22 * s - l21 * l21);
    const double x1 = z(rng), x2 = z(rng);
    return std::pair<double, double>{l11 * x1, l21 * x1 + l22 * x2};
  };
  const int n = per * (gens + 1);
  std::vector<double> u1(static_cast<std::size_t>(n) + 1), u2(u1.size());
  std::ofstream ped("p.ped"), dat("d.dat");
  for (int a = 1; a <= per; ++a) {
    ped << a << " 0 0\n";
    auto [x, y] = chol2(g11, g12, g22, 1.0);
    u1[a] = x, u2[a] = y;
  }
  // 50 lines of per/50 animals each generation, parents from the same line
  // of the previous generation (the first half of a line sires, the second
  // half dams), so that the relationship inverse stays sparse
  const int lines = 50, size = per / lines;
  std::uniform_int_distribution<int> pick(0, size / 2 - 1), sex(1, 2);
  for (int g = 1; g <= gens; ++g) {
    for (int k = 1; k <= per; ++k) {
      const int line = (k - 1) / size, first = (g - 1) * per + line * size + 1;
      const int a = g * per + k, s = first + pick(rng), d = first + size / 2 + pick(rng), sx = sex(rng);
      auto [m1, m2] = chol2(g11, g12, g22, 0.5);
      u1[a] = 0.5 * (u1[s] + u1[d]) + m1;
      u2[a] = 0.5 * (u2[s] + u2[d]) + m2;
      auto [r1, r2] = chol2(e11, e12, e22, 1.0);
      ped << a << " " << s << " " << d << "\n";
      dat << "1 " << a << " " << sx << " " << 100.0 + 5.0 * sx + u1[a] + r1 << "\n";
      dat << "2 " << a << " " << sx << " " << 50.0 - 3.0 * sx + u2[a] + r2 << "\n";
    }
  }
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
    runoptions();
    read_parfile();
    tweak_options();
    model2mudmap();
    chkdata_sorted();
    if (options.pedigrees) {
      reducepeds();
      pedigree_list();
      secateurs();
    }
    data_scan1st();
    gen_inverses();
    equation_nos();
    data_recode();
    covs2parvec(true, false);
    lsq_fixed();
    if (options.principal) structure_inverses(decode_point(estimates.parvec, PointScope::Random));
    eqnorders();
    new_eqnnos();
    tweak_more();
    setup4like();
    if ((options.principal && options.emalgorithm) || options.pxem) pxem_setup();
    setup4mmm();
    alloc_resids();
    const auto t0 = std::chrono::steady_clock::now();
    get_estimates();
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
