// Shared fixture of the pooling tests: a parameter file and part
// estimates written into the scratch directory, read as a --pool run reads
// them, and the pooled likelihood at given matrices.
#pragma once

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "data/model.h"
#include "parfile/readparfile.h"
#include "parts/penpool.h"
#include "parts/poollike.h"
#include "parts/poolparams.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace zl::testing {

// A full parameter file of two traits with a genetic random effect
// "animal", for the POOL block to follow.
inline constexpr const char* kPoolFull =
    "ANALYSIS MUV 2\nPEDIGREE p.ped\nDATA d.dat\nTR1 trno\nanimal\ny1\nTR2 trno\nanimal\ny2\nEND\n"
    "MODEL\n  RAN animal NRM\n  TR y1 1\n  TR y2 2\nEND\n"
    "VARIANCE animal 2\n  4 1 3\nVARIANCE residual 2\n  10 3 8\n";

// Dense algebra of small symmetric matrices, written out here so that the
// tests check the pooled likelihood apart from its own kernels.
namespace dense {

using Mat = std::vector<std::vector<double>>;

inline Mat inverse(Mat a) {
  const std::size_t n = a.size();
  Mat r(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) r[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t i = c + 1; i < n; ++i)
      if (std::fabs(a[i][c]) > std::fabs(a[p][c])) p = i;
    std::swap(a[c], a[p]);
    std::swap(r[c], r[p]);
    const double d = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= d, r[c][j] /= d;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == c) continue;
      const double f = a[i][c];
      for (std::size_t j = 0; j < n; ++j) a[i][j] -= f * a[c][j], r[i][j] -= f * r[c][j];
    }
  }
  return r;
}

// log|a| of a positive definite a, by elimination without pivoting.
inline double logdet(Mat a) {
  const std::size_t n = a.size();
  double s = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    s += std::log(a[c][c]);
    for (std::size_t i = c + 1; i < n; ++i) {
      const double f = a[i][c] / a[c][c];
      for (std::size_t j = c; j < n; ++j) a[i][j] -= f * a[c][j];
    }
  }
  return s;
}

inline double trace_ab(const Mat& a, const Mat& b) {
  double t = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) t += a[i][j] * b[j][i];
  return t;
}

// The symmetric matrix of a half-stored (upper triangle row by row) one.
inline Mat full(const std::vector<double>& h, int n) {
  Mat m(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
  std::size_t k = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = m[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = h[k++];
  return m;
}

// A part: its traits (1-based), its residual and genetic estimates, weight.
struct Part {
  std::vector<int> traits;
  Mat e, g;
  double w;
};

// f = sum over parts and the two half-sib strata (lsire sires, lpro
// progeny) of n w df (log|V| + tr(V^-1 H)).
inline double halfsib_f(const std::vector<Part>& parts, const Mat& e, const Mat& g, int lsire = 10, int lpro = 4) {
  double f = 0.0;
  for (const Part& p : parts) {
    const std::size_t n = p.traits.size();
    for (int s = 0; s < 2; ++s) {
      const double a = s == 0 ? 0.75 : 0.75 + 0.25 * lpro, df = s == 0 ? (lpro - 1.0) * lsire : lsire - 1.0;
      Mat v(n, std::vector<double>(n)), h(n, std::vector<double>(n));
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          const std::size_t ti = static_cast<std::size_t>(p.traits[i] - 1), tj = static_cast<std::size_t>(p.traits[j] - 1);
          v[i][j] = e[ti][tj] + a * g[ti][tj];
          h[i][j] = p.e[i][j] + a * p.g[i][j];
        }
      f += static_cast<double>(n) * p.w * df * (logdet(v) + trace_ab(inverse(v), h));
    }
  }
  return f;
}

// One copy of the pooled best point of three traits written per tuning
// factor: log L, the number of parameters, the factor, then E and G
// half-stored by rows.
struct BestCopy {
  double like = 0.0, factor = 0.0;
  Mat e, g;
};

// A pooled best point of n traits as written: log L, the count of
// parameters, the factor, then E and G half-stored.
struct BestPacked {
  double like = 0.0, factor = 0.0;
  std::vector<double> e, g;
};

inline BestPacked read_best_packed(const std::string& name, int n) {
  std::ifstream in(name);
  BestPacked c;
  double np = 0.0;
  in >> c.like >> np >> c.factor;
  c.e.resize(static_cast<std::size_t>(n * (n + 1) / 2));
  c.g.resize(c.e.size());
  for (double& x : c.e) in >> x;
  for (double& x : c.g) in >> x;
  return c;
}

inline BestCopy read_best_copy(const std::string& name) {
  const BestPacked p = read_best_packed(name, 3);
  return {p.like, p.factor, full(p.e, 3), full(p.g, 3)};
}

}  // namespace dense

class PoolTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    pool_options();
  }

  // The settings of run option --pool.
  static void pool_options() {
    options.batchrun = true;
    options.poolcovs = options.penpool = true;
    options.emalgorithm = options.aireml = false;
    plpool.pseuped_set = false;
    plpool.part_small = numbers.small;
    penalties.ptune = -1.0;
  }

  // Reads the parameter file text (and maps the model unless it is
  // minimal); then, with setup, the pooling run up to its maximisation.
  static RunResult read_pool(const std::string& par, bool setup = true) {
    write_file("pool.par", par);
    filenames.parfile = "pool.par";
    return run([setup] {
      read_parfile();
      if (!options.minpar) model2mudmap();
      if (setup) {
        pool_setup();
        pool_dfs();
      }
    });
  }

  // A minimal parameter file: nq traits, the residual and the named random
  // effects (all of order nq, values irrelevant), then the POOL lines.
  static std::string minimal(int nq, const std::vector<std::string>& effects, const std::string& pool) {
    std::string s = nq == 1 ? "ANALYSIS UNI\n" : "ANALYSIS MUV " + std::to_string(nq) + "\n";
    auto identity = [nq] {
      std::string v;
      int n = 0;
      for (int i = 1; i <= nq; ++i)
        for (int j = i; j <= nq; ++j) v += std::string(i == j ? " 1" : " 0") + (++n % 30 == 0 ? "\n" : "");
      return v + "\n";
    };
    for (const std::string& e : effects) s += "VARIANCE " + e + " " + std::to_string(nq) + "\n" + identity();
    s += "VARIANCE residual " + std::to_string(nq) + "\n" + identity();
    return s + "POOL\nMINPAR\n" + pool + "END\n";
  }

  // The pooled function value with matrix k (0 the residual) in its
  // half-stored form halves[k].
  static double fvalue_at(const std::vector<std::vector<double>>& halves) {
    for (std::size_t k = 0; k < halves.size(); ++k)
      for (std::size_t i = 0; i < halves[k].size(); ++i)
        model.cov(static_cast<std::int64_t>(i) + 1, static_cast<std::int64_t>(k)) = halves[k][i];
    Arr1<double> pv("pv", 1, estimates.nparm, 0.0);
    part_covs2parvec(pv);
    double f = 0.0, x = 0.0;
    part_like(estimates.nparm, pv, f, x);
    return f;
  }
};

}  // namespace zl::testing
