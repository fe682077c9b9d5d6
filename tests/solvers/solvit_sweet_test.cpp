// "--sweet1" on a model with a covariable, a fixed effect, the pair
// animal (NRM) and pe, and a group effect (IDE) outside the pair: the
// pair's equations alternate level by level, both with the relationship
// inverse at unit variance (factor and specific part of unit variance),
// the group effect with its own variance.  The solutions of the run's
// files, and the right-hand sides and solutions of every line of
// "MMEEqNos+Solns.dat" with "--mmeout", against the same equations built
// and solved densely here.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense/blaslapack.h"
#include "e2e/dense_reml.h"

namespace {

using zl_e2e::case_dir;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
using zl_e2e::spd_solve;
namespace fs = std::filesystem;

// The dense equations of the case: unknowns x coefficient, sex 1..2,
// (animal, pe) of animals 1..8, grp 1..3; keys as the files name them.
struct SweetReference {
  std::map<std::string, int> at;  // key -> unknown
  std::vector<double> rhs, sol;
};

SweetReference sweet_reference() {
  int N = 0;
  const Mat a = zl_e2e::nrm(case_dir("solvit_sweet_more") / "p.ped", N);
  const int n = 3 + 2 * N + 3;
  Mat ainv(a.size(), 0.0);
  for (int j = 0; j < N; ++j) {
    std::vector<double> e(static_cast<std::size_t>(N), 0.0);
    e[static_cast<std::size_t>(j)] = 1.0;
    const std::vector<double> x = spd_solve(a, e);
    for (int i = 0; i < N; ++i) ainv[i + static_cast<std::size_t>(j) * N] = x[static_cast<std::size_t>(i)];
  }
  Mat c(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<double> r(static_cast<std::size_t>(n), 0.0);
  auto C = [&](int i, int j) -> double& { return c[i + static_cast<std::size_t>(j) * n]; };
  // records: animal sex pe grp x y, residual variance 40; the covariable
  // is taken as a deviation from its mean
  const auto recs = rows_of(case_dir("solvit_sweet_more") / "d.dat");
  double xbar = 0.0;
  for (const auto& rec : recs) xbar += rec[4] / static_cast<double>(recs.size());
  for (const auto& rec : recs) {
    const int an = static_cast<int>(rec[0]), sx = static_cast<int>(rec[1]), g = static_cast<int>(rec[3]);
    const std::vector<std::pair<int, double>> w{
        {0, rec[4] - xbar}, {sx, 1.0}, {3 + 2 * (an - 1), 1.0}, {4 + 2 * (an - 1), 1.0}, {3 + 2 * N + g - 1, 1.0}};
    for (const auto& [i, wi] : w) {
      r[static_cast<std::size_t>(i)] += wi * rec[5] / 40.0;
      for (const auto& [j, wj] : w) C(i, j) += wi * wj / 40.0;
    }
  }
  for (int p = 0; p < N; ++p)
    for (int q = 0; q < N; ++q)
      for (int t = 0; t < 2; ++t) C(3 + 2 * p + t, 3 + 2 * q + t) += ainv[p + static_cast<std::size_t>(q) * N];
  for (int g = 0; g < 3; ++g) C(3 + 2 * N + g, 3 + 2 * N + g) += 1.0 / 5.0;

  SweetReference ref;
  ref.rhs = r;
  ref.sol = spd_solve(c, r);
  ref.at["x"] = 0;
  for (int s = 1; s <= 2; ++s) ref.at["sex " + std::to_string(s)] = s;
  for (int p = 1; p <= N; ++p) {
    ref.at["animal " + std::to_string(p)] = 3 + 2 * (p - 1);
    ref.at["pe " + std::to_string(p)] = 4 + 2 * (p - 1);
  }
  for (int g = 1; g <= 3; ++g) ref.at["grp " + std::to_string(g)] = 3 + 2 * N + g - 1;
  return ref;
}

std::vector<std::string> sweet_lines(const fs::path& f) {
  std::ifstream in(f);
  std::vector<std::string> l;
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}

// Gauss-Seidel with the criterion 1e-12: with the default 1e-8 on the
// squared change it stops with solutions about 2e-5 from the system's.
TEST(SolvitSweet, PairAndOutsideEffectAgainstDenseSolve) {
  const SweetReference ref = sweet_reference();
  for (const char* args : {"--batch --solvit --sweet1 --nocent run", "--batch --solvitGS12 --sweet1 --nocent run"}) {
    SCOPED_TRACE(args);
    const fs::path work = fs::current_path() / "solvit-sweet-more";
    ASSERT_EQ(run_case_files("solvit_sweet_more", work, args), 0) << slurp(work / "stdout.txt");
    // each file: identity in columns 7-20, coefficient 21-23, solution 24-39
    int seen = 0;
    for (const char* name : {"animal", "pe", "grp"}) {
      for (const auto& l : sweet_lines(work / ("RnSoln_" + std::string(name) + ".dat"))) {
        if (l.size() < 39 || l.find("Run N") != std::string::npos) continue;
        const std::string id = zl::testing_files::trim_blanks(l.substr(6, 14));
        ASSERT_FALSE(id.empty()) << l;
        const std::string key = std::string(name) + " " + id;
        ASSERT_TRUE(ref.at.count(key)) << key;
        EXPECT_NEAR(std::stod(l.substr(23, 16)), ref.sol[static_cast<std::size_t>(ref.at.at(key))], 1e-5) << key;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 8 + 8 + 3);
  }
}

// "MMEEqNos+Solns.dat": label 1 in columns 15-26, label 2 in 27-38, code
// 40-53, running number 54-60, right-hand side 61-76, solution 77-92.
TEST(SolvitSweet, EquationFileOfThePairAndTheCovariable) {
  const SweetReference ref = sweet_reference();
  const fs::path work = fs::current_path() / "solvit-sweet-mme";
  ASSERT_EQ(run_case_files("solvit_sweet_more", work, "--batch --mmeout --sweet1 --nocent run"), 0)
      << slurp(work / "stdout.txt");
  const auto eq = sweet_lines(work / "MMEEqNos+Solns.dat");
  ASSERT_EQ(eq.size(), ref.sol.size());
  int cf = 0, sf = 0, cov = 0;
  for (std::size_t k = 0; k < eq.size(); ++k) {
    const std::string& l = eq[k];
    ASSERT_GE(l.size(), 92u) << l;
    EXPECT_EQ(std::stol(l.substr(0, 12)), static_cast<long>(k + 1));
    const std::string l1 = zl::testing_files::trim_blanks(l.substr(14, 12)), l2 = zl::testing_files::trim_blanks(l.substr(26, 12));
    const long code = std::stol(l.substr(39, 14)), runno = std::stol(l.substr(53, 7));
    std::string key;
    if (l1 == "CF 1") {
      ++cf;
      EXPECT_EQ(l2, "animal");
      key = "animal " + std::to_string(code);
    } else if (l1 == "SF 1") {
      ++sf;
      EXPECT_EQ(l2, "pe");
      key = "pe " + std::to_string(code);
    } else if (l2.rfind("x", 0) == 0) {
      ++cov;
      EXPECT_EQ(l1, "y");
      EXPECT_EQ(code, 1);   // not nested
      EXPECT_EQ(runno, 1);  // its one coefficient
      key = "x";
    } else {
      EXPECT_EQ(l1, "y");
      key = l2 + " " + std::to_string(code);
    }
    ASSERT_TRUE(ref.at.count(key)) << l;
    const std::size_t u = static_cast<std::size_t>(ref.at.at(key));
    EXPECT_NEAR(std::stod(l.substr(60, 16)), ref.rhs[u], 1e-6 * (1.0 + std::fabs(ref.rhs[u]))) << l;
    EXPECT_NEAR(std::stod(l.substr(76, 16)), ref.sol[u], 1e-5) << l;
  }
  EXPECT_EQ(cf, 8);
  EXPECT_EQ(sf, 8);
  EXPECT_EQ(cov, 1);
  // the pair's equations alternate: animal k then its pe
  for (std::size_t k = 0; k + 1 < eq.size(); ++k) {
    if (zl::testing_files::trim_blanks(eq[k].substr(14, 12)) == "CF 1") {
      EXPECT_EQ(zl::testing_files::trim_blanks(eq[k + 1].substr(14, 12)), "SF 1");
    }
  }
}

}  // namespace
