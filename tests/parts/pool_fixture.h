// Shared fixture of the pooling tests: a parameter file and part
// estimates written into the scratch directory, read as a --pool run reads
// them, and the pooled likelihood at given matrices.
#pragma once

#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "data/model.h"
#include "parfile/readparfile.h"
#include "parts/penpool.h"
#include "parts/poollike.h"
#include "parts/poolparams.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/model.h"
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
