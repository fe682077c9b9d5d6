// Benchmark of one iterate of iterative summation: 42 traits combined from
// all 861 bivariate parts, each the true 2 x 2 block plus noise.  Times the
// update in its closed form (V[:,p] Vpp^-1 S Vpp^-1 V[p,:] and the Schur
// complement of Vpp) and in the form of generalised inverses of order 42,
// and prints the largest difference between the two matrices.
//
//   bench_itsum [traits]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "parts/sumpart.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  // set up: a true matrix with correlations of a factor structure, and
  // its pairs with noise
  const int n = argc > 1 ? std::max(3, std::atoi(argv[1])) : 42;
  std::mt19937 g(7);
  std::normal_distribution<double> z;
  std::vector<double> load(static_cast<std::size_t>(n) * 3), var(static_cast<std::size_t>(n));
  for (double& x : load) x = 0.5 * z(g);
  for (double& x : var) x = 1.0 + std::fabs(z(g));
  auto truth = [&](int i, int j) {
    double s = i == j ? var[static_cast<std::size_t>(i - 1)] : 0.0;
    for (int f = 0; f < 3; ++f) s += load[static_cast<std::size_t>((i - 1) * 3 + f)] * load[static_cast<std::size_t>((j - 1) * 3 + f)];
    return s;
  };
  PartStore store;
  for (int a = 1; a <= n; ++a)
    for (int b = a + 1; b <= n; ++b) {
      const double e = 0.05 * z(g);
      store.push_back({{a, b}, {truth(a, a) * (1 + 0.1 * std::fabs(z(g))), truth(a, b) + e, truth(b, b) * (1 + 0.1 * std::fabs(z(g)))}, 1.0});
    }
  std::vector<int> jq(static_cast<std::size_t>(n) + 1);
  for (int t = 1; t <= n; ++t) jq[static_cast<std::size_t>(t)] = t;
  std::vector<double> V(static_cast<std::size_t>(n) * n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) V[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = truth(i, j);

  // compute: each form, the closed one repeated for a stable time
  std::vector<double> closed(V.size()), sweep(V.size());
  double t0 = now();
  sumpart_update(n, V.data(), store, jq, SumForm::Sweep, sweep.data());
  const double t_sweep = now() - t0;
  const int reps = 20;
  t0 = now();
  for (int r = 0; r < reps; ++r) sumpart_update(n, V.data(), store, jq, SumForm::Closed, closed.data());
  const double t_closed = (now() - t0) / reps;

  // write
  double diff = 0.0, scale = 0.0;
  for (std::size_t k = 0; k < V.size(); ++k) {
    diff = std::max(diff, std::fabs(closed[k] - sweep[k]));
    scale = std::max(scale, std::fabs(sweep[k]));
  }
  std::printf("traits %d, parts %zu\n", n, store.size());
  std::printf("generalised inverses of order %d : %10.4f s per iterate\n", n, t_sweep);
  std::printf("closed form                      : %10.4f s per iterate\n", t_closed);
  std::printf("speed-up                         : %10.1f\n", t_sweep / t_closed);
  std::printf("largest difference               : %10.3e (largest element %.3f)\n", diff, scale);
  return 0;
}
