// Speed and memory of the iterative solution run on simulated univariate
// animal models: 10 generations of n animals (the first without parents
// and records, every later animal with a random sire and dam of the
// generation before and one record), sex and n/450 herd-years in every
// recorded generation (about 2,000 for the model of 1,000,000),
// sigma2a = 30 and sigma2e = 70.  The set-up stages run on the simulated
// files, then the solver run's equations are assembled and solved by
// preconditioned conjugate gradients.  Each model runs in a process of
// its own, so that its peak resident memory is its own.
//
// Per model: animals, equations, nnz (off-diagonal elements of one
// triangle), iterates, s_per_iter (seconds of the solve per iterate),
// ns_per_elem (nanoseconds per stored element per iterate), assemble_s
// (both passes over the data and the relationship inverse) and
// bytes_per_animal (peak resident memory over animals).  With --direct
// (the default for the model of 100,000) also rel_diff, |PCG - direct| /
// |direct| over all equations, the direct solution from the sparse
// Cholesky factor of the numeric engine.
//
// Usage: bench_solvit [animals_per_generation[:direct] ...]
//        (default: 10000:direct 100000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "io/units.h"
#include "mmm/residuals.h"
#include "solvers/blup.h"
#include "mmm/setups.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "run/tweaks.h"
#include "run/zelmor.h"
#include "solvers/solvit.h"
#include "mmm/factmmm.h"
#include "state/estimates_record.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/reset.h"
#include "state/solutions.h"
#include "state/solveits.h"

using namespace zl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Pedigree, data and parameter file of the model with per animals per
// generation.
void simulate(int per) {
  const int gens = 10, hy = std::max(1, static_cast<int>(static_cast<std::int64_t>(per) * 2000 / 900000));
  std::mt19937_64 rng(20261213);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> sex(1, 2);
  std::ofstream ped("p.ped"), dat("d.dat");
  std::vector<double> bv(static_cast<std::size_t>(per) * gens + 1, 0.0);
  std::vector<double> hy_eff(static_cast<std::size_t>(hy) * gens + 1);
  for (double& h : hy_eff) h = 5.0 * gauss(rng);
  const double sa = std::sqrt(30.0), se = std::sqrt(70.0);
  for (int a = 1; a <= per; ++a) {
    ped << a << " 0 0\n";
    bv[static_cast<std::size_t>(a)] = sa * gauss(rng);
  }
  for (int g = 2; g <= gens; ++g) {
    // sires from the first half of the previous generation, dams from the second
    const int p0 = (g - 2) * per;
    std::uniform_int_distribution<int> sire(p0 + 1, p0 + per / 2), dam(p0 + per / 2 + 1, p0 + per), herd(1, hy);
    for (int k = 1; k <= per; ++k) {
      const int a = (g - 1) * per + k, s = sire(rng), d = dam(rng);
      const double u = 0.5 * (bv[static_cast<std::size_t>(s)] + bv[static_cast<std::size_t>(d)]) +
                       std::sqrt(0.5) * sa * gauss(rng);
      bv[static_cast<std::size_t>(a)] = u;
      const int x = sex(rng), h = (g - 1) * hy + herd(rng);
      ped << a << " " << s << " " << d << "\n";
      dat << a << " " << x << " " << h << " " << 100.0 + 3.0 * x + hy_eff[static_cast<std::size_t>(h)] + u + se * gauss(rng)
          << "\n";
    }
  }
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  hy " << 10 * hy * gens
                              << "\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n  FIX hy\n  RAN animal NRM\n  TRAIT y\nEND\n"
                                 "VARIANCE animal 1\n  30.0\nVARIANCE residual 1\n  70.0\n";
}

// The direct solutions of the same equations, by equation: the numeric
// engine's ordering, assembly, factorisation and back-substitution.
std::vector<double> direct_solutions() {
  options.solvitonly = false;
  lsq_fixed();
  order_equations();
  setup4like();
  setup4mmm();
  CovPoint pt = decode_point(estimates.parvec, PointScope::All);
  if (rinverse(pt, 0).invalid() || g_inverse(pt, 0) == CovStatus::Invalid)
    throw Stop{1, "invalid point"};
  build_mmm_complete();
  double detc = 0.0, ypy = 0.0;
  bool invalid = false;
  factorise_mmm(detc, ypy, invalid);
  if (invalid) throw Stop{1, "factorisation failed"};
  mmm_backsolve();
  std::vector<double> x(static_cast<std::size_t>(mmequations.neqns) + 1, 0.0);
  for (std::int32_t e = 1; e <= mmequations.neqns; ++e) {
    const std::int32_t r = orders.ieqnew(e);
    x[static_cast<std::size_t>(e)] = r > 0 ? solutions.solns(r) : 0.0;
  }
  return x;
}

// One model, in the calling process; the figures go to fd out.
int run_model(int per, bool direct, int out) {
  reset_state();
  options.batchrun = true;
  options.solvitonly = true;
  options.aireml = options.emalgorithm = options.pxem = false;
  simulate(per);
  try {
    read_inputs();
    // set_up_equations up to its solver run, which is taken here in its two
    // stages so that each is timed
    equation_nos();
    data_recode();
    covs2parvec(true, false);
    setup_solvit();
    auto t0 = std::chrono::steady_clock::now();
    solvit_equations();
    const double assemble = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    solvit_solve();
    const double solve = seconds_since(t0);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double peak = 1024.0 * static_cast<double>(ru.ru_maxrss);
    const std::int64_t n = mmequations.neqns, nnz = px_lnklst.nrczhz;
    const int iter = solveits.iter;
    const std::int64_t animals = static_cast<std::int64_t>(per) * 10;
    dprintf(out,
            "animals=%lld equations=%lld nnz=%lld iterates=%d s_per_iter=%.4f ns_per_elem=%.2f assemble_s=%.2f "
            "bytes_per_animal=%.0f",
            static_cast<long long>(animals), static_cast<long long>(n), static_cast<long long>(nnz), iter,
            solve / iter, 1e9 * solve / iter / static_cast<double>(nnz), assemble, peak / static_cast<double>(animals));
    if (direct) {
      std::vector<double> pcg(static_cast<std::size_t>(n) + 1, 0.0);
      for (std::int64_t e = 1; e <= n; ++e) pcg[static_cast<std::size_t>(e)] = solutions.solns(e);
      const std::vector<double> d = direct_solutions();
      double num = 0.0, den = 0.0;
      for (std::int64_t e = 1; e <= n; ++e) {
        num += std::pow(pcg[static_cast<std::size_t>(e)] - d[static_cast<std::size_t>(e)], 2);
        den += std::pow(d[static_cast<std::size_t>(e)], 2);
      }
      dprintf(out, " rel_diff=%.3g", std::sqrt(num / den));
    }
    dprintf(out, "\n");
  } catch (const Stop& s) {
    io::close_all_units();
    dprintf(out, "animals=%lld run stopped: %s\n", static_cast<long long>(per) * 10, s.text.c_str());
    return 1;
  }
  io::close_all_units();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, bool>> models;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    models.emplace_back(std::atoi(a.c_str()), a.find(":direct") != std::string::npos);
  }
  if (models.empty()) models = {{10000, true}, {100000, false}};
  std::fflush(stdout);
  int rc = 0;
  const std::filesystem::path home = std::filesystem::current_path();
  for (const auto& [per, direct] : models) {
    // a scratch directory and a process of its own; its screen to a file
    std::string dir = (std::filesystem::temp_directory_path() / "bench-solvit-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      std::filesystem::current_path(dir);
      const int out = dup(1);
      if (!std::freopen("screen.txt", "w", stdout)) _exit(1);
      const int r = run_model(per, direct, out);
      std::fflush(stdout);
      _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    std::filesystem::current_path(home);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
