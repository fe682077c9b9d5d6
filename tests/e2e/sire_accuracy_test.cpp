// Accuracies of the sires of a sire model: relative to each sire's own
// diagonal a of the relationship matrix the run uses, sqrt(1 - PEV /
// (a sigma2)), PEV the squared standard error.  a comes here from a dense
// inverse of the run's own relationship inverse file (without the rows and
// columns of a sire treated as fixed, whose accuracy is 0; the others'
// accuracies are then those of their deviations from their means given his
// value, which pseudofix_test.cpp checks against dense algebra).  Case
// figures_sire_accuracy: 28 bulls, sire 5 a son of his maternal grandsire
// (a = 1.125), sire 7 with sire and maternal grandsire one bull; with
// maternal grand-dams (BLUP on the sparse and dense routes, REML with
// sigma2 the estimate, two traits, sire 4 pseudo-fixed) and without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "pedigree/pedtest_util.h"
#include "test_matrices.h"

namespace {

namespace fs = std::filesystem;
using zl::testing_spd::Dense;

struct SireRun {
  const char* args;
  std::vector<double> sigma2;  // per trait; empty: the estimate of "BestPoint"
  std::int64_t fixed_code;     // a sire treated as fixed, 0 none
};

// One sire: its code and per trait standard error and accuracy.
struct SireLine {
  long code = 0;
  std::vector<double> se, acc;
};

std::vector<SireLine> sire_lines(const fs::path& file, std::size_t ntraits, std::size_t nsires) {
  const auto lines = zl::testing_files::file_lines(file.string());
  EXPECT_EQ(lines.size(), 1 + nsires * ntraits);
  std::vector<SireLine> out;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::istringstream in(lines[k]);
    const std::size_t t = (k - 1) % ntraits;
    long level = 0, trait = 0;
    double u = 0, se = 0, acc = 0;
    if (t == 0) {
      out.emplace_back();
      in >> level >> out.back().code;
    } else {
      in >> level;
    }
    EXPECT_TRUE(in >> trait >> u >> se >> acc) << lines[k];
    EXPECT_EQ(level, static_cast<long>(out.size()));
    EXPECT_EQ(trait, static_cast<long>(t + 1));
    out.back().se.push_back(se);
    out.back().acc.push_back(acc);
  }
  return out;
}

TEST(SireAccuracy, RelativeToTheDiagonalOfTheSireModelMatrix) {
  const SireRun runs[] = {
      {"--blup --batch run", {1.0}, 0},
      {"--blup --dense --batch run", {1.0}, 0},
      {"--batch run", {}, 0},
      {"--blup --batch two", {1.0, 0.6}, 0},
      {"--blup --batch plain", {1.0}, 0},
      {"--blup --batch fixed", {1.0}, 4},
  };
  for (const SireRun& r : runs) {
    SCOPED_TRACE(r.args);
    const fs::path w = fs::current_path() / "sire-accuracy";
    ASSERT_EQ(zl_e2e::run_case_files("figures_sire_accuracy", w, r.args), 0) << zl_e2e::slurp(w / "stdout.txt");
    std::vector<double> sigma2 = r.sigma2;
    if (sigma2.empty()) {
      double logl = 0;
      const std::vector<double> best = zl_e2e::best_point(w, logl);  // residual, sire
      ASSERT_EQ(best.size(), 2u);
      sigma2 = {best[1]};
    }

    // the run's own inverse ("nrminvers1.bin", or named after the effect
    // with fixed sires), less a fixed sire, inverted
    fs::path file;
    for (const auto& e : fs::directory_iterator(w))
      if (e.path().filename().string().rfind("nrminvers1", 0) == 0) file = e.path();
    const pedtest::NrmFile f = pedtest::dump_nrm(file.string());
    ASSERT_TRUE(f.ok);
    const pedtest::Dense q = pedtest::to_dense(f);
    std::vector<int> keep;
    for (int i = 1; i <= f.nan; ++i)
      if (f.diag[static_cast<std::size_t>(i - 1)] > 0) keep.push_back(i);
    ASSERT_EQ(keep.size(), static_cast<std::size_t>(f.nan) - (r.fixed_code ? 1 : 0));
    Dense qr(static_cast<std::int64_t>(keep.size()));
    for (std::size_t a = 0; a < keep.size(); ++a)
      for (std::size_t b = 0; b < keep.size(); ++b)
        qr(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)) =
            q[static_cast<std::size_t>(keep[a])][static_cast<std::size_t>(keep[b])];
    const Dense A = zl::testing_spd::dense_inverse(qr);
    std::vector<double> diag(static_cast<std::size_t>(f.nan) + 1, 0.0);
    for (std::size_t a = 0; a < keep.size(); ++a)
      diag[static_cast<std::size_t>(keep[a])] = A(static_cast<std::int64_t>(a), static_cast<std::int64_t>(a));

    // every sire and trait against sqrt(1 - PEV / (a sigma2))
    const std::vector<SireLine> sires = sire_lines(w / "RnSoln_sire.dat", sigma2.size(), static_cast<std::size_t>(f.nan));
    ASSERT_EQ(sires.size(), static_cast<std::size_t>(f.nan));
    double moved = 0;  // the largest change from relating to 1
    int above = 0;
    for (std::size_t i = 1; i <= sires.size(); ++i) {
      const SireLine& s = sires[i - 1];
      const double a = diag[i];
      if (s.code == 5 && r.fixed_code == 0) {
        EXPECT_NEAR(a, 1.125, 1e-12);  // his sire a son of his maternal grandsire
      }
      if (a > 1 + 1e-9) ++above;
      for (std::size_t t = 0; t < sigma2.size(); ++t) {
        if (s.code == r.fixed_code) {
          EXPECT_EQ(s.acc[t], 0.0) << "fixed sire";
          continue;
        }
        if (r.fixed_code != 0) continue;
        const double pev = s.se[t] * s.se[t];
        const double want = std::sqrt(1 - pev / (a * sigma2[t]));
        EXPECT_NEAR(s.acc[t], want, 6e-4) << "sire " << s.code << ", trait " << t + 1 << ", a = " << a;
        moved = std::max(moved, std::fabs(want - std::sqrt(std::max(0.0, 1 - pev / sigma2[t]))));
      }
    }
    EXPECT_GE(above, 8);
    if (r.fixed_code == 0) {
      EXPECT_GT(moved, 0.05);  // the case tells the two apart
    }
  }
}

}  // namespace
