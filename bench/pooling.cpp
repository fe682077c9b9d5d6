// Benchmark of one evaluation of the pooled likelihood, the inner step of
// every search of pooling:
//  1. 42 traits combined from all 861 bivariate parts under the paternal
//     half-sib design (target: under 5 ms), without and with the first and
//     expected second derivatives of scoring;
//  2. the same parts under the built-in family "famil17" (family matrices
//     of order 34), with derivatives: time and peak memory (target: under
//     0.5 GB);
//  3. one part of all 42 traits under "famil17" (family matrices of order
//     714).
// The true matrices have correlations of a factor structure; each part
// holds its block of them with noise.  The program's own set-up runs on
// the written files (a minimal parameter file and a single file of part
// estimates); then the evaluation at the starting point is repeated.
//
//   bench_pooling [traits]
#include <algorithm>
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
#include "parfile/readparfile.h"
#include "parts/penpool.h"
#include "parts/poollike.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/derivs.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/reset.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A covariance matrix of n traits: variances 1 + |z| plus three factors.
struct Truth {
  int n;
  std::vector<double> load, var;
  Truth(int n_, std::mt19937& g, double scale) : n(n_), load(static_cast<std::size_t>(n_) * 3), var(static_cast<std::size_t>(n_)) {
    std::normal_distribution<double> z;
    for (double& x : load) x = 0.5 * scale * z(g);
    for (double& x : var) x = scale * (1.0 + std::fabs(z(g)));
  }
  double operator()(int i, int j) const {
    double s = i == j ? var[static_cast<std::size_t>(i - 1)] : 0.0;
    for (int f = 0; f < 3; ++f) s += load[static_cast<std::size_t>((i - 1) * 3 + f)] * load[static_cast<std::size_t>((j - 1) * 3 + f)];
    return s;
  }
};

void values(std::ostream& o, const Truth& t, const std::vector<int>& traits, std::mt19937& g) {
  std::normal_distribution<double> z;
  int k = 0;
  for (std::size_t a = 0; a < traits.size(); ++a)
    for (std::size_t b = a; b < traits.size(); ++b) {
      const double v = t(traits[a], traits[b]);
      o << ' ' << (a == b ? v * (1.0 + 0.1 * std::fabs(z(g))) : v + 0.02 * z(g));
      if (++k % 6 == 0) o << '\n';
    }
  o << '\n';
}

// Writes the parameter file and the part estimates, and runs the set-up
// of a --pool run on them.
void set_up(const std::string& tag, int n, const std::vector<std::string>& effects, const std::string& design,
            const std::vector<std::vector<int>>& parts, std::mt19937& g) {
  std::vector<Truth> truth;
  for (std::size_t k = 0; k <= effects.size(); ++k) truth.emplace_back(n, g, k == 0 ? 2.0 : 1.0);
  {
    std::ofstream par(tag + ".par");
    par << "ANALYSIS MUV " << n << "\n";
    std::vector<int> all;
    for (int i = 1; i <= n; ++i) all.push_back(i);
    for (std::size_t k = 0; k <= effects.size(); ++k) {
      par << "VARIANCE " << (k == effects.size() ? "residual" : effects[k]) << " " << n << "\n";
      values(par, truth[(k + 1) % truth.size()], all, g);
    }
    par << "POOL\nMINPAR\nSINGLE " << tag << ".txt\n" << design << "END\n";
  }
  {
    std::ofstream pt(tag + ".txt");
    for (const auto& tr : parts) {
      pt << tr.size();
      for (int t : tr) pt << ' ' << t;
      pt << '\n';
      for (std::size_t k = 0; k <= effects.size(); ++k) values(pt, truth[k], tr, g);
    }
  }
  reset_state();
  options.batchrun = true;
  options.poolcovs = options.penpool = true;
  plpool.part_small = numbers.small;
  penalties.ptune = -1.0;
  filenames.parfile = tag + ".par";
  std::fflush(stdout);
  read_parfile();
  pool_setup();
  pool_dfs();
}

// Mean time of one evaluation at the starting point.
double time_evaluation(int reps, double& f, bool derivs = false) {
  double x = 0.0;
  estimates.xbest = -1e36;
  plpool.part_derivs = derivs;
  part_like(estimates.nparm, estimates.parvec, f, x);
  const double t0 = now();
  for (int r = 0; r < reps; ++r) part_like(estimates.nparm, estimates.parvec, f, x);
  plpool.part_derivs = false;
  return (now() - t0) / reps;
}

// The peak resident memory of the process since the last reset, in MB;
// the reset (Linux) makes the next figure that of the next scenario.
double peak_mb(bool reset) {
  double kb = 0.0;
  std::ifstream st("/proc/self/status");
  for (std::string l; std::getline(st, l);)
    if (l.rfind("VmHWM:", 0) == 0) kb = std::atof(l.c_str() + 6);
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  return kb / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(3, std::atoi(argv[1])) : 42;
  auto dir = std::filesystem::temp_directory_path() / "zelmor-bench-pooling";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::mt19937 g(7);
  try {
    // 1. all bivariate parts, half-sibs
    std::vector<std::vector<int>> pairs;
    for (int a = 1; a <= n; ++a)
      for (int b = a + 1; b <= n; ++b) pairs.push_back({a, b});
    set_up("halfsib", n, {"animal"}, "PSEUPED PHS\nDIRADD animal\n", pairs, g);
    double f1 = 0.0, f1d = 0.0;
    const double t1 = time_evaluation(200, f1);
    const double t1d = time_evaluation(3, f1d, true);
    const int np1 = estimates.nparm;

    // 2. all bivariate parts, "famil17", with derivatives
    set_up("pairs17", n, {"animal", "litter"}, "PSEUPED F17\nDIRADD animal\nMATPE litter\n", pairs, g);
    peak_mb(true);
    double f2 = 0.0, f2d = 0.0;
    const double t2 = time_evaluation(5, f2);
    const double t2d = time_evaluation(2, f2d, true);
    const double mem2 = peak_mb(true);
    const int np2 = estimates.nparm;

    // 3. one part of all traits, "famil17"
    std::vector<int> all;
    for (int i = 1; i <= n; ++i) all.push_back(i);
    set_up("famil17", n, {"animal", "litter"}, "PSEUPED F17\nDIRADD animal\nMATPE litter\n", {all}, g);
    double f3 = 0.0;
    const double t3 = time_evaluation(5, f3);

    std::printf("\ntraits %d, %zu bivariate parts\n", n, pairs.size());
    std::printf("half-sibs, %d parameters        : %10.3f ms per evaluation, %10.1f ms with derivatives\n", np1,
                1e3 * t1, 1e3 * t1d);
    std::printf("famil17 pairs, %d parameters    : %10.3f ms per evaluation, %10.1f ms with derivatives, peak %.0f MB\n",
                np2, 1e3 * t2, 1e3 * t2d, mem2);
    std::printf("famil17, one part of order %d  : %10.3f ms per evaluation\n", n * 17, 1e3 * t3);
    std::printf("(fvalues %.6g, %.6g, %.6g)\n", f1, f2, f3);
  } catch (const Stop& s) {
    std::fprintf(stderr, "stopped: %s\n", s.text.c_str());
    return 1;
  }
  return 0;
}
