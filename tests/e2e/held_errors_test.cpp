// Sampling errors of a model with held components (case
// cov_residual_held_zero: four traits, the six residual covariances held at
// zero).  The errors of the estimated components are those of the inverse
// of the block of the AI matrix that belongs to them, worked out here from
// "AvInfoCovs" through its Cholesky factor; the errors of correlations and
// variance ratios follow from that block by the delta method, written out
// here term by term.  The held components have no information in the file
// and no line with an error in the summary.
//
// Case figures_held_ratio (the data of muv_maternal, first trait) holds a
// variance (FIXVAR) while the others are estimated: inside a ratio or
// correlation it is a constant, so their errors come from the estimated
// parts alone, and are 0 only when every part is held.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"
#include "test_matrices.h"

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

// A component line of the summary: position, name (four words),
// estimate, error and, for a correlation or ratio, its tag, value and error.
struct Component {
  double est = 0, se = 0, derived_se = -1;
  std::string tag;
};

std::map<int, Component> component_lines(const std::string& text) {
  std::map<int, Component> out;
  for (const auto& line : zl::testing_files::split_lines(text)) {
    std::istringstream in(line);
    int pos = 0;
    std::string covs, m, i, j;
    Component c;
    if (!(in >> pos >> covs >> m >> i >> j >> c.est >> c.se) || covs != "COVS") continue;
    double value = 0;
    if (in >> c.tag >> value) in >> c.derived_se;
    out[pos] = c;
  }
  return out;
}

// Runs "run.par" of case `name` in a fresh folder under the test's own,
// with the files listed (paths under the cases folder).
fs::path run_case(const std::string& name, const std::vector<std::string>& files) {
  const fs::path w = fs::current_path() / ("held-" + name);
  fs::remove_all(w);
  fs::create_directories(w);
  fs::copy(fs::path(ZELMOR_CASES_DIR) / name / "run.par", w / "run.par");
  for (const std::string& f : files) fs::copy(fs::path(ZELMOR_CASES_DIR) / f, w / fs::path(f).filename());
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch run > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << zl::testing_files::slurp(w / "stdout.txt");
  return w;
}

// The n x n AI matrix of "AvInfoCovs" (0-based).
Matrix ai_matrix(const fs::path& w, int n) {
  Matrix ai(n, std::vector<double>(n, 0.0));
  const auto lines = zl::testing_files::file_lines((w / "AvInfoCovs").string());
  EXPECT_EQ(lines.size(), 1u + n * (n + 1) / 2);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::istringstream in(lines[k]);
    int i = 0, j = 0;
    double x = 0;
    EXPECT_TRUE(in >> i >> j >> x) << lines[k];
    if (i >= 1 && j >= 1 && i <= n && j <= n) ai[i - 1][j - 1] = ai[j - 1][i - 1] = x;
  }
  return ai;
}

// The sampling covariances: the inverse of the block of the components
// not held, 1-based, zero rows for the held ones.
Matrix free_inverse(const Matrix& ai, const std::vector<bool>& held) {
  const int n = static_cast<int>(ai.size());
  std::vector<int> freed;
  for (int c = 1; c <= n; ++c)
    if (!held[c]) freed.push_back(c);
  const auto nf = static_cast<std::int64_t>(freed.size());
  zl::testing_spd::Dense block(nf);
  for (std::int64_t a = 0; a < nf; ++a)
    for (std::int64_t b = 0; b < nf; ++b) block(a, b) = ai[freed[a] - 1][freed[b] - 1];
  const zl::testing_spd::Dense inv = zl::testing_spd::dense_inverse(block);
  Matrix v(n + 1, std::vector<double>(n + 1, 0.0));
  for (std::int64_t a = 0; a < nf; ++a)
    for (std::int64_t b = 0; b < nf; ++b) v[freed[a]][freed[b]] = inv(a, b);
  return v;
}

// The delta method: sqrt(g' V g) over the components of the gradient g
// (component position, derivative).
double delta_se(const Matrix& v, const std::vector<std::pair<int, double>>& g) {
  double s = 0;
  for (const auto& [a, ga] : g)
    for (const auto& [b, gb] : g) s += ga * gb * v[a][b];
  return std::sqrt(s);
}

TEST(HeldComponents, ErrorsComeFromTheBlockOfTheEstimatedOnes) {
  // run the case; the AI matrix of the 20 components: residual 1..10,
  // animal 11..20, each upper triangle row by row
  const fs::path w = run_case("cov_residual_held_zero", {"cov_residual_held_zero/d.dat", "cov_residual_held_zero/p.ped"});
  const int n = 20;
  auto pos = [](int m, int i, int j) { return 10 * m + (i - 1) * 4 - (i - 1) * (i - 2) / 2 + (j - i) + 1; };
  const Matrix ai = ai_matrix(w, n);
  std::vector<bool> held(n + 1, false);
  for (int i = 1; i <= 4; ++i)
    for (int j = i + 1; j <= 4; ++j) held[pos(0, i, j)] = true;

  // the inverse of the block of the estimated components
  const Matrix v = free_inverse(ai, held);

  // components: held ones carry no information and have no error line
  const auto comps = component_lines(zl::testing_files::slurp(w / "SumEstimates.out"));
  for (int c = 1; c <= n; ++c) {
    if (held[c]) {
      for (int k = 0; k < n; ++k) EXPECT_EQ(ai[c - 1][k], 0.0) << "row " << c << " of AvInfoCovs";
      EXPECT_EQ(comps.count(c), 0u) << c;
      continue;
    }
    ASSERT_EQ(comps.count(c), 1u) << c;
    EXPECT_NEAR(comps.at(c).se, std::sqrt(v[c][c]), 6e-6 * std::sqrt(v[c][c])) << c;  // six digits printed
  }

  // genetic correlations: var(r) = r^2 [Vxx/x^2 + Vyy/4y^2 + Vzz/4z^2
  // - Vxy/xy - Vxz/xz + Vyz/2yz], x the covariance, y and z the variances
  auto est = [&](int c) { return comps.at(c).est; };
  for (int i = 1; i <= 4; ++i)
    for (int j = i + 1; j <= 4; ++j) {
      const int x = pos(1, i, j), y = pos(1, i, i), z = pos(1, j, j);
      const Component& c = comps.at(x);
      ASSERT_EQ(c.tag, "corr") << x;
      const double r = est(x) / std::sqrt(est(y) * est(z));
      const double q = v[x][x] / (est(x) * est(x)) + v[y][y] / (4 * est(y) * est(y)) + v[z][z] / (4 * est(z) * est(z)) -
                       v[x][y] / (est(x) * est(y)) - v[x][z] / (est(x) * est(z)) + v[y][z] / (2 * est(y) * est(z));
      const double se = std::fabs(r) * std::sqrt(q);
      if (se >= 1.0) continue;  // printed as "failed"
      EXPECT_NEAR(c.derived_se, se, 6e-4) << "correlation " << i << " " << j;
    }

  // variance ratios a / (a + e) of both matrices, trait by trait
  for (int t = 1; t <= 4; ++t) {
    const int a = pos(1, t, t), e = pos(0, t, t);
    const double p = est(a) + est(e);
    const double va = (est(e) * est(e) * v[a][a] - 2 * est(a) * est(e) * v[a][e] + est(a) * est(a) * v[e][e]) / (p * p * p * p);
    EXPECT_NEAR(comps.at(a).derived_se, std::sqrt(va), 6e-4) << "ratio of trait " << t;
    EXPECT_NEAR(comps.at(e).derived_se, std::sqrt(va), 6e-4) << "residual ratio of trait " << t;
  }
}

// User-defined ratios and correlations (SE+): name, value and error.
std::map<std::string, std::pair<double, double>> user_lines(const std::string& text) {
  std::map<std::string, std::pair<double, double>> out;
  bool in_block = false;
  for (const auto& line : zl::testing_files::split_lines(text)) {
    if (line.find("Variance ratios and correlations") != std::string::npos) in_block = true;
    if (!in_block) continue;
    std::istringstream in(line);
    int g = 0;
    std::string name;
    double value = 0, se = 0;
    if (in >> g >> name >> value >> se) out[name] = {value, se};
  }
  return out;
}

TEST(HeldComponents, AHeldVarianceIsAConstantOfItsRatios) {
  // run the case: residual 1, animal 2 (held), maternal environment 3
  const fs::path w = run_case("figures_held_ratio", {"muv_maternal/d.dat", "muv_maternal/p.ped"});
  const Matrix ai = ai_matrix(w, 3);
  const Matrix v = free_inverse(ai, {false, false, true, false});
  const std::string text = zl::testing_files::slurp(w / "SumEstimates.out");
  const auto comps = component_lines(text);
  ASSERT_EQ(comps.size(), 4u) << text;  // three components and the phenotypic variance
  const double e = comps.at(1).est, a = comps.at(2).est, m = comps.at(3).est, p = e + a + m;
  ASSERT_EQ(a, 3.0);
  EXPECT_EQ(comps.at(2).se, 0.0);

  // ratios to the phenotypic variance p = e + a + m, a constant
  struct Ratio {
    int pos;
    std::vector<std::pair<int, double>> gradient;  // over e and m
  };
  const std::vector<Ratio> ratios = {
      {1, {{1, (a + m) / (p * p)}, {3, -e / (p * p)}}},
      {2, {{1, -a / (p * p)}, {3, -a / (p * p)}}},
      {3, {{1, -m / (p * p)}, {3, (a + e) / (p * p)}}},
  };
  for (const Ratio& r : ratios) {
    const Component& c = comps.at(r.pos);
    ASSERT_EQ(c.tag, "vrat") << r.pos;
    const double se = delta_se(v, r.gradient);
    EXPECT_GT(se, 0.005) << r.pos;  // printed with three decimals
    EXPECT_NEAR(c.derived_se, se, 6e-4) << "ratio of component " << r.pos;
  }

  // user-defined: a / m, a / sqrt(m e), and a / a, whose parts are all held
  const auto users = user_lines(text);
  ASSERT_EQ(users.size(), 3u) << text;
  const double q = a / std::sqrt(m * e);
  const std::map<std::string, std::pair<double, double>> want = {
      {"a_over_m", {a / m, delta_se(v, {{3, -a / (m * m)}})}},
      {"a_by_m_z", {q, delta_se(v, {{3, -q / (2 * m)}, {1, -q / (2 * e)}})}},
      {"a_over_a", {1.0, 0.0}},
  };
  for (const auto& [name, vw] : want) {
    ASSERT_EQ(users.count(name), 1u) << name;
    EXPECT_NEAR(users.at(name).first, vw.first, 1e-5 * vw.first) << name;
    EXPECT_NEAR(users.at(name).second, vw.second, 1e-5 * vw.second + 1e-12) << name;  // six digits printed
  }
}

}  // namespace
