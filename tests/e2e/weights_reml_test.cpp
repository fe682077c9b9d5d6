// Residual weights ("WEIGHT w RESI": the residual variance of a record
// multiplied by its weight): the values of the weighted cases against the
// dense REML log L of V = sigma_a^2 A + sigma_e^2 diag(w).  Weights applied
// before the analysis ("WEIGHT w" without a mode): the dense REML and BLUP
// of the observations w*y with V = sigma_a^2 A + sigma_e^2 I.  Weights at
// the ends of the range the run takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::case_value;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;

enum class Weights { none, residual, prescaled };

// The case's animal model (animal sex w y, sex fixed, animal NRM), the
// records' weights w (times scale) on the residual variances, on the
// observations, or none; relationships of the records' animals in Ar.
DenseReml dense_model(const std::string& name, Weights how, Mat& Ar, double scale = 1.0) {
  const auto dir = case_dir(name);
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  const auto recs = rows_of(dir / "d.dat");
  DenseReml d;
  d.n = static_cast<int>(recs.size());
  d.p = 2;
  d.X.assign(static_cast<std::size_t>(d.n) * 2, 0.0);
  Mat W(static_cast<std::size_t>(d.n) * d.n, 0.0);
  Ar = W;
  for (int i = 0; i < d.n; ++i) {
    const double w = scale * recs[i][2];
    d.y.push_back(how == Weights::prescaled ? w * recs[i][3] : recs[i][3]);
    d.X[i + static_cast<std::size_t>(recs[i][1] - 1) * d.n] = 1;
    W[i + static_cast<std::size_t>(i) * d.n] = how == Weights::residual ? w : 1.0;
    for (int j = 0; j < d.n; ++j)
      Ar[i + static_cast<std::size_t>(j) * d.n] =
          A[(static_cast<int>(recs[i][0]) - 1) + static_cast<std::size_t>(recs[j][0] - 1) * N];
  }
  d.K = {W, Ar};
  return d;
}

double dense_logl(const std::string& name, double sa, double se, bool weighted) {
  Mat Ar;
  DenseReml d = dense_model(name, weighted ? Weights::residual : Weights::none, Ar);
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

// Weights without a mode word scale the observations before the analysis:
// log L at the starting values, the REML maximum and the BLUP of the
// animals (u = sigma_a^2 A Z'P y, every animal with one record) all those
// of the model of w*y.
TEST(PrescaledWeights, RunsAreThoseOfTheWeightedObservations) {
  const std::string name = "weight_prescale_like1";
  Mat Ar;
  DenseReml d = dense_model(name, Weights::prescaled, Ar);
  ASSERT_TRUE(d.eval({2.0, 1.5}, nullptr, nullptr));
  EXPECT_NEAR(case_value(name, "LogLikeOnly"), d.logl, 1e-9);

  // REML
  const std::vector<double> th = d.maximise({2.0, 1.5});
  ASSERT_GT(th[1], 0.1);  // an inner maximum: both variances estimated
  const std::filesystem::path w = std::filesystem::current_path() / (name + "-reml");
  ASSERT_EQ(run_case_files(name, w, "--batch run"), 0) << slurp(w / "stdout.txt");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_NEAR(logl, d.logl, 1e-5);
  EXPECT_NEAR(best[0], th[0], 1e-2 * th[0]);
  EXPECT_NEAR(best[1], th[1], 1e-2 * th[1]);

  // BLUP at the starting values
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval({2.0, 1.5}, &g, &ai));
  const auto recs = rows_of(case_dir(name) / "d.dat");
  const std::filesystem::path wb = std::filesystem::current_path() / (name + "-blup");
  ASSERT_EQ(run_case_files(name, wb, "--batch --blup run"), 0) << slurp(wb / "stdout.txt");
  int count = 0;
  for (const auto& r : rows_of(wb / "RnSoln_animal.dat")) {
    if (r.size() < 4) continue;
    int i = 0;
    while (i < d.n && recs[i][0] != r[1]) ++i;
    ASSERT_LT(i, d.n) << "animal " << r[1];
    double u = 0;
    for (int j = 0; j < d.n; ++j) u += 1.5 * Ar[i + static_cast<std::size_t>(j) * d.n] * d.Py[j];
    EXPECT_NEAR(r[3], u, 1e-5 * std::max(std::fabs(u), 0.1)) << "animal " << r[1];
    ++count;
  }
  EXPECT_EQ(count, d.n);
}

// The weights of weight_resi_like1 (0.5 to 4) times a factor that takes
// the largest to 1e6 or the smallest to 1e-6, the ends of the range the
// run takes, as residual weights and as weights of the observations: the
// run's log L at the starting values is the dense one.  (Beyond the range
// the equations lost the digits of the records or of the animals: weights
// times 1e18 gave a log L wrong by 40.)
TEST(WeightsAtTheEndsOfTheirRange, HoldTheDenseLogLikelihood) {
  const std::string name = "weight_resi_like1";
  const auto recs = rows_of(case_dir(name) / "d.dat");
  for (const double scale : {1e6 / 4, 1e-6 / 0.5})
    for (const Weights how : {Weights::residual, Weights::prescaled}) {
      const std::string mode = how == Weights::residual ? "resi" : "prescaled";
      SCOPED_TRACE(mode + " times " + std::to_string(scale));
      const std::filesystem::path w = std::filesystem::current_path() / ("weights-range-" + mode);
      std::filesystem::remove_all(w);
      std::filesystem::create_directories(w);
      for (const char* f : {"p.ped", "run.par"}) std::filesystem::copy(case_dir(name) / f, w / f);
      std::ostringstream data;
      data.precision(17);
      for (const auto& r : recs) data << r[0] << " " << r[1] << " " << scale * r[2] << " " << r[3] << "\n";
      std::ofstream(w / "d.dat", std::ios::trunc) << data.str();
      if (how == Weights::prescaled) {
        std::string par = slurp(w / "run.par");
        par.replace(par.find("WEIGHT w RESI"), 13, "WEIGHT w");
        std::ofstream(w / "run.par", std::ios::trunc) << par;
      }
      const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --like1 run > stdout.txt 2>&1 < /dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
      std::istringstream in(slurp(w / "LogLikeOnly"));
      double logl = 0;
      ASSERT_TRUE(in >> logl) << slurp(w / "stdout.txt");
      Mat Ar;
      DenseReml d = dense_model(name, how, Ar, scale);
      ASSERT_TRUE(d.eval({2.0, 1.5}, nullptr, nullptr));
      EXPECT_NEAR(logl, d.logl, 1e-7 * std::max(1.0, std::fabs(d.logl)));
    }
}
