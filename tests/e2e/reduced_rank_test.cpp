// Reduced-rank fits on tests/cases/pc_ridge (two traits; "animal" at rank
// 1 beside "dnimal", a diagonal matrix, both on the animals' relationship
// matrix), against dense REML of the same model:
//  - a start of higher rank than the fit: every run at the starting values
//    stops naming the matrix of rank 1 it would use (the first column of
//    the start's pivoted Cholesky factor), a search starts from that
//    matrix and says so, and a start of rank 1 is taken as it stands;
//  - the ridge of equal log L along which the common and the specific
//    variances trade: no sampling error for what moves along it, the dense
//    delta-method error for what does not.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

namespace fs = std::filesystem;
using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::slurp;

const char* kRidgeCase = "pc_ridge";

// The case's model as dense REML: sex per trait, the residual, then
// "animal" (A 11 12 22) and "dnimal" (B 11 22) on the relationship matrix.
Fixture ridge_model(const char* name = kRidgeCase) {
  Fixture f;
  int N = 0;
  const Mat A = zl_e2e::nrm(case_dir(name) / "p.ped", N);
  for (const auto& r : rows_of(case_dir(name) / "d.dat"))
    for (int t = 1; t <= 2; ++t) {
      std::vector<double> x(4, 0.0);
      x[static_cast<std::size_t>(2 * (t - 1) + static_cast<int>(r[2]) - 1)] = 1;
      f.add(t, static_cast<int>(r[0]), r[static_cast<std::size_t>(2 + t)], x);
    }
  f.finish_design(4);
  f.residual(2);
  auto at = [&f](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; };
  f.random(2, A, N, at);
  f.random(2, A, N, at);
  f.d.K.erase(f.d.K.begin() + 7);  // a diagonal matrix has no covariance
  return f;
}

int run_ridge(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The matrix of rank 1 of the first column of the pivoted Cholesky factor
// of [a b; b c] (the larger diagonal first), as its upper triangle.
std::vector<double> first_column_matrix(double a, double b, double c) {
  if (c > a) {
    const std::vector<double> s = first_column_matrix(c, b, a);
    return {s[2], s[1], s[0]};
  }
  return {a, b, b * b / a};
}

// The numbers of the lines after the line of the screen s that ends with
// `head`, up to the first line that is not numbers alone.
std::vector<double> numbers_after(const std::string& s, const std::string& head) {
  std::vector<double> v;
  const auto at = s.find(head);
  if (at == std::string::npos) return v;
  std::istringstream in(s.substr(at + head.size()));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    for (std::string word; ls >> word;) {
      std::size_t used = 0;
      try {
        row.push_back(std::stod(word, &used));
      } catch (const std::exception&) {
        return v;
      }
      if (used != word.size()) return v;
    }
    if (row.empty()) return v;
    v.insert(v.end(), row.begin(), row.end());
  }
  return v;
}

using zl::testing_files::count_of;

// Each run at the starting values refuses a start of rank 2 for the
// effect of rank 1, naming the matrix it would have used; AI-REML starts
// from that matrix (its first log L is the dense one there) and says so
// once; a start of rank 1 passes on every route, as it stands.
TEST(ReducedRankStart, RankAboveTheFitStopsEveryRunAtTheStartAndIsReducedForASearch) {
  Fixture f = ridge_model();
  const fs::path w = fs::current_path() / "pc-start-rank";
  const std::string head = "***** ERROR : starting values of \"animal\" (VARIANCE block) are of rank 2, above its rank of fit 1";
  const char* routes[] = {"--blup", "--like1", "--solvit", "--solvitGS", "--solvit --sweet1"};
  struct Start {
    double a, b, c;
  };
  // the second: trait 2 pivots first, and the factor's diagonal (0.55) is
  // held as its logarithm
  for (const Start& st : {Start{20, 10, 15}, Start{0.2, 0.1, 0.3}}) {
    std::ostringstream values;
    values << st.a << " " << st.b << " " << st.c;
    SCOPED_TRACE(values.str());
    const std::vector<double> used = first_column_matrix(st.a, st.b, st.c);
    zl::testing_cases::copy_cases(w, kRidgeCase);
    std::string text;
    ASSERT_NE(zl::testing_cases::apply_edit(w, {"run.par", "  20 10 5\n", "  " + values.str() + "\n"}, text),
              std::string::npos);
    for (const char* route : routes) {
      SCOPED_TRACE(route);
      EXPECT_EQ(run_ridge(w, route), 1);
      const std::string out = slurp(w / "stdout.txt");
      EXPECT_NE(out.find(head), std::string::npos) << out;
      const std::vector<double> m = numbers_after(out, "upper triangle row by row:");
      ASSERT_EQ(m.size(), 3u) << out;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(m[k], used[k], 1e-7 * std::fabs(used[0])) << out;
      EXPECT_FALSE(fs::exists(w / "LogLikeOnly"));
    }

    // the search: said once, on the screen and in the log, and started there
    ASSERT_EQ(run_ridge(w, "--aireml1"), 0);
    const std::string out = slurp(w / "stdout.txt");
    const std::string said = "Starting values of \"animal\" (VARIANCE block) are of rank 2, above its rank of fit 1:";
    EXPECT_EQ(count_of(out, said), 1) << out;
    EXPECT_EQ(count_of(slurp(w / "ZELMOR.log"), said), 1);
    const std::vector<double> m = numbers_after(out, "upper triangle row by row:");
    ASSERT_EQ(m.size(), 3u) << out;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m[k], used[k], 1e-7 * std::fabs(used[0]));
    ASSERT_TRUE(f.d.eval({40, 10, 30, used[0], used[1], used[2], 5, 5}, nullptr, nullptr));
    const auto it0 = out.find("AI iterate     0  log L =");
    ASSERT_NE(it0, std::string::npos) << out;
    EXPECT_NEAR(std::stod(out.substr(it0 + 25)), f.d.logl, 1e-5);
  }

  // a start of rank 1: every route runs at it; log L is the dense one
  zl::testing_cases::copy_cases(w, kRidgeCase);
  for (const char* route : routes) {
    EXPECT_EQ(run_ridge(w, route), 0) << route << "\n" << slurp(w / "stdout.txt");
    EXPECT_EQ(slurp(w / "stdout.txt").find("rank of fit"), std::string::npos) << route;
  }
  double l1 = 0;
  std::istringstream(slurp(w / "LogLikeOnly")) >> l1;
  ASSERT_TRUE(f.d.eval({40, 10, 30, 20, 10, 5, 5, 5}, nullptr, nullptr));
  EXPECT_NEAR(l1, f.d.logl, 1e-6);
}

// The data see only the sum of the two genetic matrices: at the estimates
// the dense information matrix of the components has the null vectors
// A11 - B11 and A22 - B22, and that of the factor elements (l1, l2 of
// "animal", d1, d2 of "dnimal", with the residual's components) the null
// vector w = (l1, -l2, -A11/d1, A22/d2), which moves A11, A22, B11 and B22
// and keeps A12.  Those four have no sampling error, nor their ratios;
// the others, and the phenotypic covariances, have the error of the
// delta method over the information of the factor elements, which is the
// same in any generalised inverse as they are estimable.
// "pc_ridge_null" converges with "dnimal" near 0 (held as log
// diagonals): the ridge is the same, and so are the errors.
TEST(ReducedRankRidge, ComponentsAlongTheRidgeHaveNoErrorAndTheTotalsKeepTheirs) {
  for (const char* name : {kRidgeCase, "pc_ridge_null"}) {
    SCOPED_TRACE(name);
    const fs::path w = fs::current_path() / "pc-ridge";
    ASSERT_EQ(zl_e2e::run_case_files(name, w, "--batch run"), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = zl_e2e::best_point(w, logl);
    ASSERT_EQ(best.size(), 8u);

    // reference: the dense information matrices at the point of "BestPoint"
    Fixture f = ridge_model(name);
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(f.d.eval(best, &g, &ai));
    EXPECT_NEAR(f.d.logl, logl, 1e-6 * std::fabs(logl));
    auto AI = [&ai](int i, int j) { return ai[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * 8]; };
    for (int k = 0; k < 8; ++k) {  // A11 and B11, A22 and B22 enter V alike
      EXPECT_NEAR(AI(3, k), AI(6, k), 1e-9 * AI(0, 0));
      EXPECT_NEAR(AI(5, k), AI(7, k), 1e-9 * AI(0, 0));
    }
    const double l1 = std::sqrt(best[3]), l2 = best[4] / l1, d1 = std::sqrt(best[6]), d2 = std::sqrt(best[7]);
    EXPECT_NEAR(l2 * l2, best[5], 1e-6 * best[5]);  // rank 1
    // J: components by parameters (Z11 Z12 Z22 l1 l2 d1 d2)
    Mat J(8 * 7, 0.0);
    auto j = [&J](int c, int p) -> double& { return J[static_cast<std::size_t>(c) + static_cast<std::size_t>(p) * 8]; };
    for (int k = 0; k < 3; ++k) j(k, k) = 1;
    j(3, 3) = 2 * l1, j(4, 3) = l2, j(4, 4) = l1, j(5, 4) = 2 * l2, j(6, 5) = 2 * d1, j(7, 6) = 2 * d2;
    Mat ip(49, 0.0);
    for (int a = 0; a < 7; ++a)
      for (int b = 0; b < 7; ++b)
        for (int r = 0; r < 8; ++r)
          for (int s = 0; s < 8; ++s) ip[static_cast<std::size_t>(a + 7 * b)] += j(r, a) * AI(r, s) * j(s, b);
    const std::vector<double> nullv = {0, 0, 0, l1, -l2, -best[3] / d1, best[5] / d2};
    double big = 0, trace = 0, norm = 0;
    for (int a = 0; a < 7; ++a) {
      trace += ip[static_cast<std::size_t>(a * 8)];
      norm += nullv[static_cast<std::size_t>(a)] * nullv[static_cast<std::size_t>(a)];
      for (int b = 0; b < 7; ++b) big = std::max(big, std::fabs(ip[static_cast<std::size_t>(a + 7 * b)]));
    }
    for (int a = 0; a < 7; ++a) {
      double x = 0;
      for (int b = 0; b < 7; ++b) x += ip[static_cast<std::size_t>(a + 7 * b)] * nullv[static_cast<std::size_t>(b)];
      EXPECT_NEAR(x, 0.0, 1e-9 * big * std::sqrt(norm)) << a;
    }
    // the generalised inverse I + (trace/7) u u' (u = w / |w|) serves every
    // quantity whose gradient is orthogonal to w
    Mat m = ip;
    for (int a = 0; a < 7; ++a)
      for (int b = 0; b < 7; ++b)
        m[static_cast<std::size_t>(a + 7 * b)] += trace / 7 * nullv[static_cast<std::size_t>(a)] * nullv[static_cast<std::size_t>(b)] / norm;
    auto variance = [&m](const std::vector<double>& grad) {
      const std::vector<double> x = zl_e2e::spd_solve(m, grad);
      double v = 0;
      for (std::size_t k = 0; k < grad.size(); ++k) v += grad[k] * x[k];
      return v;
    };
    std::map<std::string, double> want = {
        {"Z 1 1", variance({1, 0, 0, 0, 0, 0, 0})},
        {"Z 1 2", variance({0, 1, 0, 0, 0, 0, 0})},
        {"Z 2 2", variance({0, 0, 1, 0, 0, 0, 0})},
        {"A 1 2", variance({0, 0, 0, l2, l1, 0, 0})},
        {"T 1 1", variance({1, 0, 0, 2 * l1, 0, 2 * d1, 0})},
        {"T 1 2", variance({0, 1, 0, l2, l1, 0, 0})},
        {"T 2 2", variance({0, 0, 1, 0, 2 * l2, 0, 2 * d2})},
    };

    // the summary: the four on the ridge without errors (nor their ratios),
    // named in its WARNING; the others with the dense errors
    const std::string summary = slurp(w / "SumEstimates.out");
    std::map<std::string, std::vector<std::string>> lines;
    for (const std::string& l : zl::testing_files::split_lines(summary)) {
      std::istringstream s(l);
      std::vector<std::string> t;
      for (std::string x; s >> x;) t.push_back(x);
      if (t.size() >= 6 && t[1] == "COVS") lines[t[2] + " " + t[3] + " " + t[4]] = {t.begin() + 5, t.end()};
    }
    for (const char* n : {"A 1 1", "A 2 2", "B 1 1", "B 2 2"}) {
      SCOPED_TRACE(n);
      ASSERT_EQ(lines.count(n), 1u) << summary;
      const std::vector<std::string>& t = lines[n];
      ASSERT_EQ(t.size(), 3u) << summary;  // estimate, "vrat", the ratio
      EXPECT_EQ(t[1], "vrat");
      EXPECT_NE(summary.find("           COVS " + std::string(n)), std::string::npos) << summary;
    }
    for (const auto& [n, v] : want) {
      SCOPED_TRACE(n);
      ASSERT_EQ(lines.count(n), 1u) << summary;
      ASSERT_GE(lines[n].size(), 2u);
      const double se = std::stod(lines[n][1]);
      EXPECT_NEAR(se * se, v, 2e-3 * v);
    }
    EXPECT_NE(summary.find("the data cannot\n           separate these components"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("separable and have theirs"), std::string::npos);
  }
}

}  // namespace
