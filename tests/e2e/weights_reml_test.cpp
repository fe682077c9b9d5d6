// Residual weights ("WEIGHT w RESI": the residual variance of a record
// multiplied by its weight): the values of the weighted cases against the
// dense REML log L of V = sigma_a^2 A + sigma_e^2 diag(w).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dense_reml.h"

namespace {

using zl_e2e::case_dir;
using zl_e2e::case_value;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::rows_of;

// The case's animal model (animal sex w y, sex fixed, animal NRM) at the
// given variances; weights all 1 when unweighted.
double dense_logl(const std::string& name, double sa, double se, bool weighted) {
  const auto dir = case_dir(name);
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  const auto recs = rows_of(dir / "d.dat");
  DenseReml d;
  d.n = static_cast<int>(recs.size());
  d.p = 2;
  d.X.assign(static_cast<std::size_t>(d.n) * 2, 0.0);
  Mat W(static_cast<std::size_t>(d.n) * d.n, 0.0), Ar = W;
  for (int i = 0; i < d.n; ++i) {
    d.y.push_back(recs[i][3]);
    d.X[i + static_cast<std::size_t>(recs[i][1] - 1) * d.n] = 1;
    W[i + static_cast<std::size_t>(i) * d.n] = weighted ? recs[i][2] : 1.0;
    for (int j = 0; j < d.n; ++j)
      Ar[i + static_cast<std::size_t>(j) * d.n] =
          A[(static_cast<int>(recs[i][0]) - 1) + static_cast<std::size_t>(recs[j][0] - 1) * N];
  }
  d.K = {W, Ar};
  EXPECT_TRUE(d.eval({se, sa}, nullptr, nullptr));
  return d.logl;
}

}  // namespace

TEST(WeightedResiduals, LikeOnlyCasesHoldTheDenseLogLikelihood) {
  EXPECT_NEAR(case_value("weight_resi_like1", "LogLikeOnly"), dense_logl("weight_resi_like1", 1.5, 2.0, true), 1e-9);
  // weights 2 with sigma_e^2 20 is the unweighted model with 40
  const double l40 = dense_logl("weight_none_sigma40", 1.5, 40.0, false);
  EXPECT_NEAR(dense_logl("weight_resi_all2", 1.5, 20.0, true), l40, 1e-12);
  EXPECT_NEAR(case_value("weight_resi_all2", "LogLikeOnly"), l40, 1e-9);
  EXPECT_NEAR(case_value("weight_none_sigma40", "LogLikeOnly"), l40, 1e-9);
}
