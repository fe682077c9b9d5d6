// Speed of the single-step run on a simulated univariate animal model of
// 50,000 animals (5 generations of 10,000, the first without parents and
// records, every later animal with a random sire and dam of the
// generation before and one record; sex and 100 herd-years per recorded
// generation; sigma2a = 30, sigma2e = 70) whose animal effect has a
// general inverse: A^-1 (Henderson's rules, inbreeding ignored) plus, on
// the block of the genotyped animals (the last ones of the pedigree), the
// dense positive definite matrix 0.2 * 0.9^|i-j|.
//
// Per case and preconditioner: genotyped, precond, factor_s (the dense
// block factorised once, "genoblock" only), s_per_iter (seconds per
// iterate of the conjugate gradients) and iterates.  Each run is a process
// of its own.
//
// Usage: bench_singlestep [genotyped ...]   (default: 2000 4000)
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
#include "covariance/variances.h"
#include "data/checkdata.h"
#include "data/data.h"
#include "data/model.h"
#include "dense/blaslapack.h"
#include "io/units.h"
#include "parfile/readparfile.h"
#include "pedigree/nrminverse.h"
#include "recode/equations.h"
#include "recode/recodedata.h"
#include "run/tweaks.h"
#include "solvers/singlestep.h"
#include "solvers/solvit.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/reset.h"
#include "state/singlestep_record.h"
#include "state/solveits.h"

using namespace zl;

namespace {

constexpr int kPer = 10000, kGens = 5, kHy = 100;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Data, general inverse, codes and parameter file with ng genotyped animals.
void simulate(int ng) {
  const int n = kPer * kGens;
  std::mt19937_64 rng(20261213);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> sex(1, 2), herd(1, kHy);
  std::vector<int> sire(static_cast<std::size_t>(n) + 1, 0), dam(static_cast<std::size_t>(n) + 1, 0);
  std::vector<double> bv(static_cast<std::size_t>(n) + 1, 0.0);
  std::ofstream dat("d.dat");
  const double sa = std::sqrt(30.0), se = std::sqrt(70.0);
  for (int a = 1; a <= kPer; ++a) bv[static_cast<std::size_t>(a)] = sa * gauss(rng);
  for (int g = 2; g <= kGens; ++g) {
    const int p0 = (g - 2) * kPer;
    std::uniform_int_distribution<int> ps(p0 + 1, p0 + kPer / 2), pd(p0 + kPer / 2 + 1, p0 + kPer);
    for (int k = 1; k <= kPer; ++k) {
      const int a = (g - 1) * kPer + k, s = ps(rng), d = pd(rng);
      sire[static_cast<std::size_t>(a)] = s;
      dam[static_cast<std::size_t>(a)] = d;
      const double u = 0.5 * (bv[static_cast<std::size_t>(s)] + bv[static_cast<std::size_t>(d)]) +
                       std::sqrt(0.5) * sa * gauss(rng);
      bv[static_cast<std::size_t>(a)] = u;
      const int x = sex(rng), h = (g - 2) * kHy + herd(rng);
      dat << a << " " << x << " " << h << " " << 100.0 + 3.0 * x + u + se * gauss(rng) << "\n";
    }
  }

  // the general inverse, one triangle: A^-1 by Henderson's rules, then the
  // dense block of the genotyped animals added on top
  std::vector<std::vector<std::pair<int, double>>> rows(static_cast<std::size_t>(n) + 1);
  auto add = [&rows](int i, int j, double v) {
    if (i < j) std::swap(i, j);
    for (auto& [c, x] : rows[static_cast<std::size_t>(i)])
      if (c == j) {
        x += v;
        return;
      }
    rows[static_cast<std::size_t>(i)].emplace_back(j, v);
  };
  for (int a = 1; a <= n; ++a) {
    const int s = sire[static_cast<std::size_t>(a)], d = dam[static_cast<std::size_t>(a)];
    const double w = s > 0 ? 2.0 : 1.0;
    add(a, a, w);
    if (s > 0) {
      add(a, s, -w / 2);
      add(a, d, -w / 2);
      add(s, s, w / 4);
      add(d, d, w / 4);
      add(s, d, w / 4);
    }
  }
  std::ofstream gin("animal.gin"), codes("animal.codes");
  gin << "0.0\n";
  const int g0 = n - ng;
  for (int i = 1; i <= n; ++i) {
    for (const auto& [j, v] : rows[static_cast<std::size_t>(i)]) {
      double x = v;
      if (i > g0 && j > g0) x += 0.2 * std::pow(0.9, i - j);
      gin << j << " " << i << " " << x << "\n";
    }
    if (i > g0)
      for (int j = g0 + 1; j < i; ++j) {
        bool have = false;
        for (const auto& e : rows[static_cast<std::size_t>(i)]) have = have || e.first == j;
        if (!have) gin << j << " " << i << " " << 0.2 * std::pow(0.9, i - j) << "\n";
      }
    codes << i << " " << i << " " << (i > g0 ? 2 : 1) << "\n";
  }
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal " << n << "\n  sex 10\n  hy " << 10 * kHy * kGens
                              << "\n  y\nEND\nMODEL\n  FIX sex\n  FIX hy\n  RAN animal GIN\n  TRAIT y\nEND\n"
                                 "VARIANCE animal 1\n  30.0\nVARIANCE residual 1\n  70.0\n";
}

int run_case(int ng, const char* precond, int out) {
  reset_state();
  options.batchrun = true;
  options.s1step = options.solvitonly = true;
  options.aireml = options.emalgorithm = options.pxem = options.dense_mme = false;
  singlestep.how_precond = precond;
  simulate(ng);
  try {
    read_parfile();
    tweak_options();
    model2mudmap();
    chkdata_sorted();
    data_scan1st();
    gen_inverses();
    s1step_setup1();
    equation_nos();
    data_recode();
    covs2parvec(true, false);
    s1step_setup2();
    auto& ss = singlestep;
    llmme_equations(DenseRange{ss.kkstart, ss.kkeqns, ss.zhzden.data()}, false);

    // the factorisation of the dense block alone, then the whole solve
    double factor_s = 0.0;
    if (s1_precond(ss.how_precond) == S1Precond::genoblock) {
      std::vector<double> chol(ss.zhzden.data(), ss.zhzden.data() + ss.zhzden.size());
      const auto t0 = std::chrono::steady_clock::now();
      if (lapack::dpptrf('L', static_cast<int>(ss.kkeqns), chol.data()) != 0) throw Stop{1, "dpptrf"};
      factor_s = seconds_since(t0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    s1step_pcg();
    const double solve = seconds_since(t0) - factor_s;
    const int iter = solveits.iter;
    dprintf(out, "genotyped=%d precond=%s factor_s=%.3f s_per_iter=%.5f iterates=%d equations=%lld nnz=%lld\n", ng,
            precond, factor_s, solve / iter, iter, static_cast<long long>(mmequations.neqns),
            static_cast<long long>(px_lnklst.nrczhz));
  } catch (const Stop& s) {
    io::close_all_units();
    dprintf(out, "genotyped=%d precond=%s run stopped: %s\n", ng, precond, s.text.c_str());
    std::fflush(stdout);
    std::ifstream in("screen.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
      dprintf(out, "  | %s\n", lines[i].c_str());
    return 1;
  }
  io::close_all_units();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> cases;
  for (int i = 1; i < argc; ++i) cases.push_back(std::atoi(argv[i]));
  if (cases.empty()) cases = {2000, 4000};
  std::fflush(stdout);
  int rc = 0;
  const std::filesystem::path home = std::filesystem::current_path();
  for (int ng : cases)
    for (const char* precond : {"genoblock", "diagblock", "diagonals"}) {
      std::string dir = (std::filesystem::temp_directory_path() / "bench-s1step-XXXXXX").string();
      if (!mkdtemp(dir.data())) return 1;
      const pid_t pid = fork();
      if (pid == 0) {
        std::filesystem::current_path(dir);
        const int out = dup(1);
        if (!std::freopen("screen.txt", "w", stdout)) _exit(1);
        const int r = run_case(ng, precond, out);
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
