// Sampling one matrix of a reduced-rank analysis (tests/cases/
// sample_reduced_rank: the group matrix of three traits at rank 2, its
// factor pivoted as 2, 1, 3).  Its five factor elements L (3 x 2, lower
// trapezoidal, in pivot order) are drawn around the estimate with the
// covariance Q, the block of the inverse of the parameter-scale AI matrix
// (inverted here from "AvInfoParms"); each sample is L L', so the mean of
// element (a, b) is sum_c (Lhat_ac Lhat_bc + cov(L_ac, L_bc)).  Lhat is
// the pivoted Cholesky factor of the estimate of "BestPoint", of rank 2.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim_run.h"

namespace zl::testing {

namespace {

using RrMat = std::vector<std::vector<double>>;

RrMat rr_inverse(RrMat a) {
  const std::size_t n = a.size();
  RrMat b(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    const double d = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= d, b[c][j] /= d;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
    }
  }
  return b;
}

}  // namespace

TEST(SampleAiReduced, FactorElementsOfARankTwoMatrix) {
  const std::filesystem::path src = std::filesystem::path(ZELMOR_CASES_DIR) / "sample_reduced_rank";
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* f : {"run.par", "d.dat", "BestPoint", "AvInfoParms", "AvInfoCovs", "RandomSeeds"})
    files.emplace_back(f, testing_files::slurp((src / f).string()));
  auto dir = fresh_dir("sample-reduced", files);
  const int n = 20000;
  ProgramRun r = run_program(dir, "--sample" + std::to_string(n) + " --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;

  // the estimate: "BestPoint" holds log L, counts, then the residual and
  // the group matrix (upper triangles row by row)
  std::vector<double> bp;
  {
    std::istringstream in(files[2].second);
    std::string head;
    std::getline(in, head);
    for (double x; in >> x;) bp.push_back(x);
  }
  ASSERT_EQ(bp.size(), 12u);
  RrMat s(3, std::vector<double>(3));
  for (int i = 0, k = 6; i < 3; ++i)
    for (int j = i; j < 3; ++j) s[i][j] = s[j][i] = bp[static_cast<std::size_t>(k++)];
  const int piv[3] = {1, 0, 2};  // traits 2, 1, 3
  double L[3][2] = {};
  L[0][0] = std::sqrt(s[piv[0]][piv[0]]);
  L[1][0] = s[piv[1]][piv[0]] / L[0][0];
  L[2][0] = s[piv[2]][piv[0]] / L[0][0];
  L[1][1] = std::sqrt(s[piv[1]][piv[1]] - L[1][0] * L[1][0]);
  L[2][1] = (s[piv[2]][piv[1]] - L[2][0] * L[1][0]) / L[1][1];
  // rank 2: the third pivot is spent
  EXPECT_NEAR(s[piv[2]][piv[2]], L[2][0] * L[2][0] + L[2][1] * L[2][1], 1e-6 * s[piv[2]][piv[2]]);

  // Q: parameters 7..11 of the inverse AI (residual first, 6 parameters)
  RrMat ai(11, std::vector<double>(11, 0.0));
  {
    std::istringstream in(files[3].second);
    std::string line;
    std::getline(in, line);
    int i = 0, j = 0;
    double v = 0.0;
    for (int k = 0; k < 66 && in >> i >> j >> v; ++k) ai[i - 1][j - 1] = ai[j - 1][i - 1] = v;
  }
  const RrMat inv = rr_inverse(ai);
  // parameter order: L11, L21, L31, L22, L32 (column by column)
  const int prow[5] = {0, 1, 2, 1, 2}, pcol[5] = {0, 0, 0, 1, 1};
  auto cov_l = [&](int a, int c1, int b, int c2) {
    int pa = -1, pb = -1;
    for (int p = 0; p < 5; ++p) {
      if (prow[p] == a && pcol[p] == c1) pa = p;
      if (prow[p] == b && pcol[p] == c2) pb = p;
    }
    return pa < 0 || pb < 0 ? 0.0 : inv[static_cast<std::size_t>(6 + pa)][static_cast<std::size_t>(6 + pb)];
  };

  // the samples: six components of the group matrix in trait order
  const auto rows = table(r.file("CovSamples_group.dat"));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
  int k = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j, ++k) {
      int a = 0, b = 0;  // pivot positions of traits i and j
      for (int p = 0; p < 3; ++p) {
        if (piv[p] == i) a = p;
        if (piv[p] == j) b = p;
      }
      double want = 0.0;
      for (int c = 0; c < 2; ++c) want += L[a][c] * L[b][c] + cov_l(a, c, b, c);
      double sum = 0.0, ss = 0.0;
      for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 6u);
        sum += row[static_cast<std::size_t>(k)];
        ss += row[static_cast<std::size_t>(k)] * row[static_cast<std::size_t>(k)];
      }
      const double m = sum / n, sd = std::sqrt((ss - n * m * m) / (n - 1));
      EXPECT_NEAR(m, want, 5.0 * sd / std::sqrt(static_cast<double>(n))) << "component " << i + 1 << "," << j + 1;
    }
}

}  // namespace zl::testing
