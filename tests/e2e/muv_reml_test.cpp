// Multi-trait animal models against dense REML: "--like1" log L, the
// gradient of one AI iterate ("-d --aireml1"), and the AI-REML maximum with
// its average information ("BestPoint", "AvInfoCovs").  V is built here from
// the data and pedigree files, one structure matrix per covariance
// component: residual components first (upper triangle row by row), then
// the random effects in the order of their VARIANCE blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::boundary;
using zl_e2e::case_dir;
using zl_e2e::DenseReml;
using zl_e2e::equal_missing;
using zl_e2e::Fixture;
using zl_e2e::identity;
using zl_e2e::nonequal;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::repeated;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
namespace fs = std::filesystem;

// Direct and maternal genetic effects (animal+dam, NRM) and a permanent
// maternal environment (mpe, IDE); data lines animal dam mpe sex y1 y2;
// the first trait alone when one_trait; the file d3.dat has missing
// values -99.
Fixture maternal(bool one_trait, const std::string& file = "d.dat") {
  Fixture f;
  const fs::path dir = case_dir("muv_maternal");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  const int nq = one_trait ? 1 : 2;
  std::vector<std::pair<int, int>> ad;  // animal, dam of each observation
  int line = 0;
  for (const auto& r : rows_of(dir / file)) {
    ++line;
    for (int t = 1; t <= nq; ++t) {
      if (r[3 + t] == -99) continue;
      std::vector<double> x(2 * nq, 0.0);
      x[2 * (t - 1) + static_cast<int>(r[3]) - 1] = 1;
      f.add(t, line, r[3 + t], x);
      ad.emplace_back(static_cast<int>(r[0]), static_cast<int>(r[1]));
    }
  }
  f.finish_design(2 * nq);
  f.residual(nq);
  f.random(2 * nq, A, N, [&](int r) {
    const int t = f.obs[r].trait - 1;
    return std::vector<std::pair<int, int>>{{t, ad[r].first - 1}, {nq + t, ad[r].second - 1}};
  });
  f.random(nq, identity(N), N, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, ad[r].second - 1}}; });
  return f;
}

// Maternal effects of one trait only (mt), one line per record (trno
// animal dam mpe sex y): the pair's matrix covers the direct effects of
// both traits and the maternal one of trait mt.
Fixture maternal_one_trait(int mt) {
  Fixture f;
  const fs::path dir = case_dir("muv_maternal");
  int N = 0;
  const Mat A = nrm(dir / "p.ped", N);
  std::vector<std::pair<int, int>> ad;
  for (const auto& r : rows_of(dir / "d2.dat")) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(4, 0.0);
    x[2 * (t - 1) + static_cast<int>(r[4]) - 1] = 1;
    f.add(t, static_cast<int>(r[1]), r[5], x);
    ad.emplace_back(static_cast<int>(r[1]), static_cast<int>(r[2]));
  }
  f.finish_design(4);
  f.residual(2);
  f.random(3, A, N, [&](int r) {
    std::vector<std::pair<int, int>> c{{f.obs[r].trait - 1, ad[r].first - 1}};
    if (f.obs[r].trait == mt) c.emplace_back(2, ad[r].second - 1);
    return c;
  });
  f.random(1, identity(N), N, [&](int r) {
    return f.obs[r].trait == mt ? std::vector<std::pair<int, int>>{{0, ad[r].second - 1}}
                               : std::vector<std::pair<int, int>>{};
  });
  return f;
}

// The smallest pivot of a pivoted Cholesky factorisation (largest
// remaining diagonal first) of the symmetric matrix of order 3 held as its
// upper triangle row by row in v from position at.
double smallest_pivot(const std::vector<double>& v, std::size_t at) {
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) a[i][j] = a[j][i] = v[at++];
  bool done[3] = {false, false, false};
  double last = 0;
  for (int r = 0; r < 3; ++r) {
    int p = -1;
    for (int i = 0; i < 3; ++i)
      if (!done[i] && (p < 0 || a[i][i] > a[p][p])) p = i;
    last = a[p][p];
    done[p] = true;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (!done[i] && !done[j]) a[i][j] -= a[i][p] * a[p][j] / last;
  }
  return last;
}

// The per-parameter lines of "-d" output before the gradient norm: the last
// number of each is d log L.
std::vector<double> gradient_lines(const fs::path& w, int m) {
  std::vector<std::string> lines;
  std::istringstream out(slurp(w / "stdout.txt"));
  for (std::string l; std::getline(out, l);) {
    if (l.find("Norm of gradient vector") != std::string::npos) break;
    lines.push_back(l);
  }
  std::vector<double> g;
  if (static_cast<int>(lines.size()) < m) return g;
  for (int k = 1; k <= m; ++k) {
    std::istringstream ls(lines[lines.size() - m - 1 + k]);
    int i = 0;
    double tr, mat, dl;
    if (!(ls >> i >> tr >> mat >> dl) || i != k) return {};
    g.push_back(dl);
  }
  return g;
}

double max_abs(const std::vector<double>& v) {
  double a = 0;
  for (double x : v) a = std::max(a, std::fabs(x));
  return a;
}

// Whether the matrices of the given orders held in th (upper triangles row
// by row, one after the other) are all positive definite; an order -k
// stands for k parameters that need no check.
bool inside(const std::vector<double>& th, const std::vector<int>& orders) {
  std::size_t at = 0;
  for (int q : orders) {
    if (q < 0) {
      at += static_cast<std::size_t>(-q);
      continue;
    }
    Mat c(static_cast<std::size_t>(q) * q, 0.0);
    for (int i = 0; i < q; ++i)
      for (int j = i; j < q; ++j) c[i + static_cast<std::size_t>(j) * q] = c[j + static_cast<std::size_t>(i) * q] = th[at++];
    if (zl::lapack::dpotrf('L', q, c.data(), q) != 0) return false;
  }
  return true;
}

// log L and gradient at the starting values, then the AI-REML maximum and
// the average information at the program's best point; orders are those
// of the covariance matrices in parameter order.  Without free_max neither
// the dense maximum is sought (its free search leaves the parameter space
// and is slow to give up) nor the program's: the average information is
// checked at the best point of its first iterate.  "BestPoint" holds whole
// matrices: skip is the place of an element there that is no parameter.
void check_case(Fixture f, const std::string& name, const std::string& run, const std::vector<int>& orders,
                const std::vector<double>& start, bool free_max = true, int skip = -1) {
  SCOPED_TRACE(name + " " + run);
  const int m = static_cast<int>(f.d.K.size());
  ASSERT_EQ(static_cast<int>(start.size()), m);
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(start, &g, &ai));
  const double l0 = f.d.logl;

  const fs::path w = fs::current_path() / ("muv-" + name + "-" + run);
  ASSERT_EQ(run_case_files(name, w, "--batch --like1 " + run), 0) << slurp(w / "stdout.txt");
  {
    std::ifstream in(w / "LogLikeOnly");
    double logl = 0;
    ASSERT_TRUE(in >> logl);
    EXPECT_NEAR(logl, l0, 1e-8 * std::fabs(l0));
  }

  ASSERT_EQ(run_case_files(name, w, "--batch -d --aireml1 " + run), 0) << slurp(w / "stdout.txt");
  const std::vector<double> got = gradient_lines(w, m);
  ASSERT_EQ(static_cast<int>(got.size()), m) << slurp(w / "stdout.txt");
  const double gmax = max_abs(g);
  for (int k = 0; k < m; ++k) EXPECT_NEAR(got[k], g[k], 1e-7 * std::max(1.0, gmax)) << "parameter " << k + 1;

  // without the free maximum the iterate's own best point serves
  if (free_max) {
    ASSERT_EQ(run_case_files(name, w, "--batch " + run), 0) << slurp(w / "stdout.txt");
  }
  // the summary's blocks print no line of their own on the screen
  EXPECT_EQ(slurp(w / "stdout.txt").find("krnpeq"), std::string::npos);
  double logl = 0;
  std::vector<double> best = best_point(w, logl);
  if (skip >= 0 && skip < static_cast<int>(best.size())) best.erase(best.begin() + skip);
  ASSERT_EQ(static_cast<int>(best.size()), m);
  if (free_max) {
    const std::vector<double> th = f.d.maximise(start);
    if (inside(th, orders)) {
      EXPECT_NEAR(logl, f.d.logl, 1e-4);
    } else {
      // the free maximum has a matrix that is no covariance matrix: the
      // program's stays within the parameter space, below it
      EXPECT_LT(logl, f.d.logl);
    }
  }
  ASSERT_TRUE(f.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(logl));
  std::ifstream in(w / "AvInfoCovs");
  double lfile = 0;
  in >> lfile;
  const double amax = max_abs(ai);
  int count = 0;
  for (int i, j; in >> i >> j; ++count) {
    double x;
    in >> x;
    // the program's comes from solutions of the mixed-model equations,
    // which the maternal models leave ill-conditioned away from the top
    EXPECT_NEAR(x, ai[(i - 1) + static_cast<std::size_t>(j - 1) * m], 1e-6 * amax) << i << " " << j;
  }
  EXPECT_EQ(count, m * (m + 1) / 2);
}

}  // namespace

TEST(MultiTraitReml, ThreeTraitsOneLinePerRecordWithOwnModels) {
  check_case(nonequal(), "muv_nonequal", "run", {3, 3}, {6, 2, 1, 5, 1.5, 4, 4, 1, 0.5, 3, 0.8, 2});
  check_case(nonequal(true), "muv_nonequal", "part", {3, 2}, {6, 2, 1, 5, 1.5, 4, 4, 1, 3});
}

// With two traits the free maxima of these data lie outside the parameter
// space (a negative maternal variance), so only the program's own end
// point is checked there.
TEST(MultiTraitReml, DirectAndMaternalEffectsWithMaternalEnvironment) {
  check_case(maternal(true), "muv_maternal", "uni", {1, 2, 1}, {5, 4, -1, 3, 2});
  check_case(maternal(false), "muv_maternal", "run", {2, 4, 2},
             {5, 1.5, 4, 4, 1, -1, 0.3, 3, 0.2, -0.5, 3, 0.8, 2.5, 2, 0.5, 1.5}, false);
  check_case(maternal(false, "d3.dat"), "muv_maternal", "miss", {2, 4, 2},
             {5, 1.5, 4, 4, 1, -1, 0.3, 3, 0.2, -0.5, 3, 0.8, 2.5, 2, 0.5, 1.5}, false);
  const std::vector<double> part_start{5, 1.5, 4, 4, 1, -1, 3, 0.2, 3, 2};
  check_case(maternal_one_trait(1), "muv_maternal", "part", {2, 3, 1}, part_start, false);
  check_case(maternal_one_trait(2), "muv_maternal", "part2", {2, 3, 1}, part_start, false);
}

namespace {

// The point of "BestPoint" in w is the maximum of dense REML of the
// maternal data with missing values on the bound where the least
// eigenvalue of the direct-maternal matrix (parameters 4 to 13) is 0:
// the eigenvector of that eigenvalue by inverse iteration gives the
// bound's normal.
void expect_top_of_missing_maternal(const fs::path& w) {
  double logl = 0;
  const std::vector<double> p = best_point(w, logl);
  ASSERT_EQ(p.size(), 16u);
  Mat G(16, 0.0);
  for (int i = 0, k = 3; i < 4; ++i)
    for (int j = i; j < 4; ++j, ++k) G[i + 4 * j] = G[j + 4 * i] = p[k];
  std::vector<double> v(4, 1.0);
  for (int it = 0; it < 20; ++it) {
    v = zl_e2e::spd_solve(G, v);
    double nv = 0;
    for (double x : v) nv += x * x;
    for (double& x : v) x /= std::sqrt(nv);
  }
  std::vector<double> a(16, 0.0);
  for (int i = 0, k = 3; i < 4; ++i)
    for (int j = i; j < 4; ++j, ++k) a[k] = (i == j ? 1 : 2) * v[i] * v[j];
  Fixture f = maternal(false, "d3.dat");
  zl_e2e::expect_top_on_bound(f, p, logl, a, 5e-4);
}

}  // namespace

// The maternal data with missing values (16 parameters), whose maximum
// lies where the direct-maternal matrix is singular: AI-REML crawls
// towards it (steps cut to a fiftieth of the Newton step, each gaining a
// fiftieth of what it promised).  Its fall-back to Powell's search, run to
// that search's convergence, took 1,219 evaluations where AI-REML had
// taken 28, 13.7 times the time, for 0.033 in log L.  Now the crawl is a
// stall, the fall-back is three EM rounds, and AI-REML converges from
// their end: the fall-back and AI-REML after it make no more evaluations
// than the run had made before it (the count in "Iterates"), and the end
// is the maximum of dense REML on the bound where the matrix's least
// eigenvalue is 0 (its log L, and less than the criterion promised along
// that bound while the Newton step leaves it).  Given a count of iterates
// (--aireml12), the fall-back runs within it.
TEST(MultiTraitReml, CrawlTowardsASingularMaternalMatrixFallsBackAtBoundedCost) {
  const fs::path w = fs::current_path() / "muv-maternal-crawl";
  ASSERT_EQ(run_case_files("muv_maternal", w, "--batch miss"), 0) << slurp(w / "stdout.txt");
  const std::string its = slurp(w / "Iterates");
  const auto fell = its.find(
      "*** AI-REML not converged (crawling) - falls back to 3 EM rounds from the best point, then AI-REML again");
  ASSERT_NE(fell, std::string::npos) << its;
  EXPECT_NE(its.find("*** AIREML has converged", fell), std::string::npos) << its;
  // the evaluations of the last iterate line before the fall-back and at
  // the end: field 11, columns 83 to 87
  auto evaluations = [&](std::size_t from, std::size_t to) {
    int n = 0;
    std::istringstream in(its.substr(from, to - from));
    for (std::string l; std::getline(in, l);)
      if ((l.rfind("AI", 0) == 0 || l.rfind("EM", 0) == 0) && l.size() > 87) n = std::stoi(l.substr(82, 5));
    return n;
  };
  const int before = evaluations(0, fell), end = evaluations(fell, its.size());
  EXPECT_GT(before, 0);
  EXPECT_LE(end - before, before) << its;

  expect_top_of_missing_maternal(w);

  // a count of iterates asked for is the whole run's: the crawl still
  // falls back, within the two iterates left after it
  ASSERT_EQ(run_case_files("muv_maternal", w, "--batch --aireml12 miss"), 0) << slurp(w / "stdout.txt");
  const std::string counted = slurp(w / "Iterates");
  EXPECT_NE(counted.find("(crawling) - falls back to 3 EM rounds"), std::string::npos) << counted;
  int iterates = 0;
  std::istringstream in(counted);
  for (std::string l; std::getline(in, l);)
    if ((l.rfind("AI ", 0) == 0 || l.rfind("EM ", 0) == 0) && std::stoi(l.substr(2, 5)) > 0) ++iterates;
  EXPECT_EQ(iterates, 12) << counted;
  EXPECT_NE(counted.find("Max. no. of iterates reached - not converged !"), std::string::npos) << counted;
}

// The same data from 1,000 times their starts, AI-REML: it fell back
// three times and then crept to its count of iterates, "not converged"
// 0.76 below the maximum after 204 evaluations, where a run that falls
// back and converges took 75.  It ends converged at the maximum on the
// bound within those 75.
TEST(MultiTraitReml, FarStartOfTheMaternalDataWithMissingValuesConverges) {
  const fs::path w = fs::current_path() / "muv-maternal-far";
  run_case_files("muv_maternal", w, "--help");  // copies the files
  std::string par = slurp(w / "miss.par");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"  4 1 -1 0.3 3 0.2 -0.5 3 0.8 2.5", "  4e3 1e3 -1e3 0.3e3 3e3 0.2e3 -0.5e3 3e3 0.8e3 2.5e3"},
           {"  2 0.5 1.5", "  2e3 0.5e3 1.5e3"},
           {"  5 1.5 4", "  5e3 1.5e3 4e3"}}) {
    const auto at = par.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    par.replace(at, from.size(), to);
  }
  std::ofstream(w / "miss.par") << par;
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --dare --aireml miss > stdout.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(w / "stdout.txt");
  const std::string its = slurp(w / "Iterates");
  EXPECT_NE(its.find("*** AIREML has converged"), std::string::npos) << its;
  // the evaluations of the last iterate line: field 11, columns 83 to 87
  int evaluations = 0;
  std::istringstream in(its);
  for (std::string l; std::getline(in, l);)
    if ((l.rfind("AI", 0) == 0 || l.rfind("EM", 0) == 0) && l.size() > 87) evaluations = std::stoi(l.substr(82, 5));
  EXPECT_GT(evaluations, 0);
  EXPECT_LE(evaluations, 75) << its;
  expect_top_of_missing_maternal(w);
}

// "IDE" gives the permanent environment equations; "PEQ" absorbs it into
// the residual covariances of the animal's records: the same V.
TEST(MultiTraitReml, RepeatedRecordsWithPermanentEnvironment) {
  const std::vector<double> start{4, 1, 3, 2, 0.6, 1.5, 3, 1, 2};
  check_case(repeated(), "muv_repeated", "ide", {2, 2, 2}, start);
  check_case(repeated(), "muv_repeated", "peq", {2, 2, 2}, start);
  // residual and permanent environment covariances then act alike: only
  // their sum is estimable
  check_case(repeated("d.dat", false), "muv_repeated", "indescr", {2, 2, 2}, start, false);
  check_case(repeated("d1.dat"), "muv_repeated", "peq1", {2, -2, 2}, {4, 1, 3, 2, 0.6, 3, 1, 2}, true, 5);
}

TEST(MultiTraitReml, OneLineForAllTraitsWithMissingValuesAndCovariables) {
  const std::vector<double> start{5, 1.5, 1, 4, 1.2, 3, 3, 1, 0.5, 2.5, 0.7, 2};
  check_case(equal_missing(), "muv_equal_missing", "run", {3, 3}, start);
  check_case(equal_missing(true), "muv_equal_missing", "quad", {3, 3}, start);
}

// ---- starts at zero -----------------------------------------------------

namespace {

// The case's files in w, with one line of run.par replaced; then the run.
int run_with_line_replaced(const std::string& name, const fs::path& w, const std::string& from, const std::string& to,
               const std::string& args) {
  fs::remove_all(w);
  fs::create_directories(w);
  for (auto& e : fs::directory_iterator(case_dir(name)))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
  std::string par = slurp(w / "run.par");
  const auto at = par.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) par.replace(at, from.size(), to);
  std::ofstream(w / "run.par") << par;
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

// RPTCOV INDESCR: every record of trait 1 and every record of trait 2 of
// an animal share the residual covariance r12.  Animal 103 of
// "repeat_indescr_bound" has 3 and 2 records, so its residual matrix needs
// r12^2 < 30 * 30 / (3 * 2) = 150.  Just inside the bound (12.2) the run
// gives the dense REML log L; just outside (12.25) it stops naming the
// animal and the bound, before any log L; the simulation stops before it
// takes its seeds or writes any file, and a continuation run (an
// analysis, or a simulation) judges the values of "BestPoint".
TEST(MultiTraitReml, IndescrStartsWithinTheBoundOfTheLargestRepeats) {
  Fixture f;
  for (const auto& r : rows_of(case_dir("repeat_indescr_bound") / "d.dat")) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(4, 0.0);
    x[2 * (t - 1) + static_cast<int>(r[3]) - 1] = 1;
    f.add(t, static_cast<int>(r[1]) - 100, r[4], x);
  }
  f.finish_design(4);
  f.residual(2);
  f.random(2, identity(10), 10, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}};
  });
  ASSERT_TRUE(f.d.eval({30, 12.2, 30, 5, 0, 4}, nullptr, nullptr));

  const fs::path w = fs::current_path() / "muv-indescr-bound";
  ASSERT_EQ(run_with_line_replaced("repeat_indescr_bound", w, "  30 20\n", "  30 12.2\n", "--batch --like1 run"), 0)
      << slurp(w / "stdout.txt");
  {
    std::ifstream in(w / "LogLikeOnly");
    double logl = 0;
    ASSERT_TRUE(in >> logl);
    EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(f.d.logl));
  }
  ASSERT_EQ(run_with_line_replaced("repeat_indescr_bound", w, "  30 20\n", "  30 12.25\n", "--batch run"), 1);
  std::string out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("Traits 1 and 2 of animal 103 (n = 3 and 2): r12**2 = 150.062, not below 150"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Invalid code returned"), std::string::npos);

  // the simulation draws an animal's residuals jointly from that matrix
  ASSERT_EQ(run_with_line_replaced("repeat_indescr_bound", w, "  30 20\n", "  30 20\n", "--batch --simul run"), 1);
  out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("Animal 103 has 3 records of trait 1 (\"y1\"), 2 records of trait 2 (\"y2\")"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("XJVNINITIAL"), std::string::npos);
  EXPECT_FALSE(fs::exists(w / "RandomSeeds"));
  EXPECT_FALSE(fs::exists(w / "SimData001.dat"));
  EXPECT_FALSE(fs::exists(w / "recoded5.bin"));
  ASSERT_EQ(run_with_line_replaced("repeat_indescr_bound", w, "  30 20\n", "  30 12.2\n", "--batch --simul run"), 0)
      << slurp(w / "stdout.txt");
  EXPECT_TRUE(fs::exists(w / "SimData001.dat"));

  // a continuation run starts from "BestPoint", not from the parameter file
  std::ofstream(w / "BestPoint") << " -100.0 6 24\n 30 20 30\n 5 0 4\n";
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch -c --like1 run > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
  out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("in this continuation run the values of \"BestPoint\""), std::string::npos) << out;
  EXPECT_NE(out.find("r12**2 = 400, not below 150"), std::string::npos) << out;

  // and so does a simulation continued with -c, which draws from it: the
  // same stop, before any file of the run
  for (const char* f : {"SimData001.dat", "recoded5.bin", "RandomSeeds"}) fs::remove(w / f);
  const std::string sim = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch -c --simul run > stdout.txt 2>&1 < /dev/null";
  const int rs = std::system(sim.c_str());
  EXPECT_EQ(WIFEXITED(rs) ? WEXITSTATUS(rs) : -1, 1);
  out = slurp(w / "stdout.txt");
  EXPECT_NE(out.find("in this continuation run the values of \"BestPoint\""), std::string::npos) << out;
  EXPECT_NE(out.find("r12**2 = 400, not below 150"), std::string::npos) << out;
  for (const char* f : {"SimData001.dat", "recoded5.bin", "RandomSeeds"}) EXPECT_FALSE(fs::exists(w / f)) << f;
}

// RPTCOV INDESCR with three traits: the bound is that of the whole matrix
// of an animal's terms, not of its pairs.  Animal 103 of
// "repeat_indescr_three" has 2 records of each trait; with the variances
// 30 and every covariance c its terms (30 / 2 on the diagonal, c off it)
// are positive definite only for c > -7.5 (least eigenvalue 15 + 2c),
// while each pair asks only c**2 < 30 * 30 / 4.  At -7.51 the run stops
// before any log L, naming the animal, its records, its matrix and the
// share of the covariances that fits: 15 / (2 * 7.51) = 0.998668, taken
// down to 0.9986.  At that share the run gives the dense REML log L; the
// simulation stops at -7.51 as the analysis does.
TEST(MultiTraitReml, IndescrBoundOfThreeTraitsIsTheWholeMatrix) {
  Fixture f = zl_e2e::indescr_three();
  const double c = -7.51 * 0.9986;
  ASSERT_TRUE(f.d.eval({30, c, c, 30, c, 30, 5, 0, 0, 5, 0, 5}, nullptr, nullptr));

  const fs::path w = fs::current_path() / "muv-indescr-three";
  const std::string at = "  30 -7.51 -7.51\n     30 -7.51\n";
  ASSERT_EQ(run_with_line_replaced("repeat_indescr_three", w, at, "  30 -7.499486 -7.499486\n 30 -7.499486\n",
                                   "--batch --like1 run"),
            0)
      << slurp(w / "stdout.txt");
  {
    std::ifstream in(w / "LogLikeOnly");
    double logl = 0;
    ASSERT_TRUE(in >> logl);
    EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(f.d.logl));
  }
  for (const std::string args : {"--batch run", "--batch --simul run"}) {
    SCOPED_TRACE(args);
    ASSERT_EQ(run_with_line_replaced("repeat_indescr_three", w, at, at, args), 1);
    const std::string out = slurp(w / "stdout.txt");
    for (const char* said : {"Animal 103 has 2 records of trait 1 (\"y1\"), 2 records of trait 2 (\"y2\"),",
                             "2 records of trait 3 (\"y3\")",
                             "... the covariance matrix of its 6 residuals is not positive definite",
                             "Every pair of traits of animal 103 keeps its bound",
                             "each times 0.9986 or less fits every animal of the data"})
      EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    EXPECT_EQ(out.find("Invalid code returned"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(w / "SimData001.dat"));
    EXPECT_FALSE(fs::exists(w / "recoded5.bin"));
  }
}

// A residual covariance started at exactly 0 is held there: AI-REML
// reaches the maximum under that restriction (dense REML without the
// component), and the screen and the log say which one is held and why.
TEST(MultiTraitReml, ResidualCovarianceStartedAtZeroIsHeldThere) {
  Fixture f = equal_missing();
  f.d.K.erase(f.d.K.begin() + 1);  // residual (1, 2)
  const std::vector<double> th = f.d.maximise({5, 1, 4, 1.2, 3, 3, 1, 0.5, 2.5, 0.7, 2});
  std::vector<double> full = th;
  full.insert(full.begin() + 1, 0.0);
  ASSERT_TRUE(inside(full, {3, 3}));
  const double top = f.d.logl;
  for (const std::string args : {"--batch run", "--batch --aireml100,1e-8 run"}) {
    SCOPED_TRACE(args);
    const fs::path w = fs::current_path() / "muv-held-zero";
    ASSERT_EQ(run_with_line_replaced("muv_equal_missing", w, "5 1.5 1 4 1.2 3", "5 0 1 4 1.2 3", args), 0) << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_GE(best.size(), 2u);
    EXPECT_EQ(best[1], 0.0);
    EXPECT_NEAR(logl, top, 1e-4);
    const std::string said = "Residual covariance COVS Z 1 2 held at zero (not estimated): its starting value is exactly 0";
    EXPECT_NE(slurp(w / "stdout.txt").find(said), std::string::npos) << slurp(w / "stdout.txt");
    EXPECT_NE(slurp(w / "ZELMOR.log").find(said), std::string::npos);
  }
}

// RPTCOV ZEROALL with a PEQ effect: records of different traits share
// neither the residual covariance nor that of the PEQ effect, so both are
// held at 0 whatever their starts.  Started at 1 and 0.6 and at 0 and 0,
// the runs give the same "SumEstimates.out": both named as held, 7 of 9
// parameters estimated (-1/2 AIC = log L - 7), the phenotypic covariance
// the genetic one alone; "BestPoint" holds both at 0, and the dense REML
// of residual and permanent environment variances and the genetic matrix
// has its maximum at the program's point.
TEST(MultiTraitReml, ZeroallHoldsThePeqCovarianceWithTheResidualOne) {
  const fs::path w = fs::current_path() / "muv-peq-zeroall";
  std::vector<zl_e2e::SummaryFile> sums;
  std::vector<double> best;
  double best_logl = 0;
  for (const auto& [res, pe] : {std::pair<const char*, const char*>{"  4 1 3\n", "  2 0.6 1.5\n"}, {"  4 0 3\n", "  2 0 1.5\n"}}) {
    SCOPED_TRACE(std::string(res) + pe);
    fs::remove_all(w);
    fs::create_directories(w);
    for (const char* f : {"d.dat", "p.ped", "peq.par"}) fs::copy(case_dir("muv_repeated") / f, w / f);
    std::string par = slurp(w / "peq.par");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"RPTCOV ALIGNED", "RPTCOV ZEROALL"},
                                   {"  4 1 3\n", res}, {"  2 0.6 1.5\n", pe}}) {
      ASSERT_NE(par.find(from), std::string::npos) << from;
      par.replace(par.find(from), from.size(), to);
    }
    std::ofstream(w / "peq.par") << par;
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch peq > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(w / "stdout.txt");
    const std::string screen = slurp(w / "stdout.txt");
    for (const char* said : {"Residual covariance COVS Z 1 2 held at zero (not estimated): RPTCOV ZEROALL",
                             "Covariance COVS A 1 2 of the PEQ effect \"pe\" held at zero (not estimated)"})
      EXPECT_NE(screen.find(said), std::string::npos) << said << "\n" << screen;
    // the set-up line (the one of the log) names the component as the
    // line after the estimates does
    EXPECT_EQ(screen.find("Covariance  of"), std::string::npos) << screen;
    EXPECT_NE(slurp(w / "ZELMOR.log").find("Covariance COVS A 1 2 of the PEQ effect \"pe\" held at zero"),
              std::string::npos);
    sums.push_back(zl_e2e::summary_file(w));
    best = best_point(w, best_logl);
    ASSERT_EQ(best.size(), 9u);
    EXPECT_EQ(best[1], 0.0);
    EXPECT_EQ(best[4], 0.0);
  }
  for (const zl_e2e::SummaryFile& f : sums) {
    EXPECT_EQ(f.covs.count("Z 1 2") + f.covs.count("A 1 2"), 0u) << f.text;
    EXPECT_NE(f.text.find("Covariance COVS A 1 2 of the PEQ effect \"pe\" held at zero"), std::string::npos) << f.text;
    ASSERT_EQ(f.head.count("... not estimated"), 1u) << f.text;
    EXPECT_EQ(f.head.at("No. of parameters").at(0), 9);
    EXPECT_EQ(f.head.at("... not estimated").at(0), 2);
    EXPECT_NEAR(f.head.at("-1/2 AIC & AICC").at(0), f.head.at("Maximum log L").at(0) - 7, 1.5e-3);
    EXPECT_NEAR(f.covs.at("T 1 2"), f.covs.at("B 1 2"), 1e-5 * f.covs.at("T 1 1"));
    for (const auto& [name, est] : sums[0].covs) {
      ASSERT_EQ(f.covs.count(name), 1u) << name;
      EXPECT_NEAR(f.covs.at(name), est, 1e-6 * std::max(1.0, std::fabs(est))) << name;
    }
  }

  // dense REML without the two covariances: its log L at the program's
  // point, and a Newton decrement there far below the run's criterion
  Fixture f = repeated();
  for (int k : {4, 1}) {
    f.d.K.erase(f.d.K.begin() + k);
    best.erase(best.begin() + k);
  }
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(best, &g, &ai));
  EXPECT_NEAR(best_logl, f.d.logl, 1e-8 * std::fabs(f.d.logl));
  const int m = static_cast<int>(best.size());
  ASSERT_EQ(zl::lapack::dpotrf('L', m, ai.data(), m), 0);
  ASSERT_EQ(zl::lapack::dpotri('L', m, ai.data(), m), 0);
  double dec = 0;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      dec += 0.5 * g[static_cast<std::size_t>(i)] * ai[static_cast<std::size_t>(std::max(i, j) + std::min(i, j) * m)] *
             g[static_cast<std::size_t>(j)];
  EXPECT_LT(dec, 1e-3);
}

// Results for a stored point (--best) whose residual and PEQ covariances
// are not 0 (a point of the model under RPTCOV ALIGNED) under ZEROALL,
// which holds both at zero: the functions of the SE+ block read them as 0,
// the screen says what "BestPoint" held; under ALIGNED they keep their
// values.  The PEQ variance (component 4) is kept either way.
TEST(MultiTraitReml, BestPointUnderZeroallHoldsThePeqCovarianceAtZero) {
  const fs::path w = fs::current_path() / "muv-peq-best";
  for (const char* code : {"ZEROALL", "ALIGNED"}) {
    SCOPED_TRACE(code);
    const bool zeroall = std::string(code) == "ZEROALL";
    fs::remove_all(w);
    fs::create_directories(w);
    for (const char* f : {"d.dat", "p.ped", "peq.par"}) fs::copy(case_dir("muv_repeated") / f, w / f);
    std::string par = slurp(w / "peq.par");
    par.replace(par.find("RPTCOV ALIGNED\nEND\n"), 15, std::string("RPTCOV ") + code +
                                                           "\nEND\nSE+\nSUM z12 2\nSUM pe11 4\nSUM pe12 5\n");
    std::ofstream(w / "peq.par") << par;
    // residual, pe, animal, as the VARIANCE blocks list them
    std::ofstream(w / "BestPoint") << " -582.9 9 286\n  3.5 1.1 2.5\n  1.6 0.8 3.5\n  3.6 1.5 1.9\n";
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --best peq > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    const std::string screen = slurp(w / "stdout.txt");
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << screen;
    const std::string sum = slurp(w / "BestSoFar.out");
    auto value = [&](const std::string& name) {
      const auto at = sum.find("  " + name + " ");
      return at == std::string::npos ? NAN : std::strtod(sum.c_str() + at + name.size() + 3, nullptr);
    };
    EXPECT_EQ(value("z12"), zeroall ? 0.0 : 1.1) << sum;
    EXPECT_EQ(value("pe12"), zeroall ? 0.0 : 0.8) << sum;
    EXPECT_EQ(value("pe11"), 1.6) << sum;
    for (const char* said : {"\"BestPoint\" holds 1.1 for COVS Z 1 2, which is held at zero: taken as 0",
                             "\"BestPoint\" holds 0.8 for COVS A 1 2, which is held at zero: taken as 0"})
      EXPECT_EQ(screen.find(said) != std::string::npos, zeroall) << said << "\n" << screen;
  }
}

// Powell's search and the simplex move a random-effect covariance that
// starts at 0 (their steps are relative to a value) and reach the maximum
// (the simplex with a criterion tighter than its default, whose restarts
// then confirm an end within 1e-4 of it: with 1e-7 its iterates run out
// 0.003 short, where it once "converged" 0.015 short).
TEST(MultiTraitReml, DerivativeFreeSearchesMoveACovarianceStartedAtZero) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs to convergence: checked build only";
  Fixture f = equal_missing();
  const std::vector<double> th = f.d.maximise({5, 1.5, 1, 4, 1.2, 3, 3, 1, 0.5, 2.5, 0.7, 2});
  ASSERT_TRUE(inside(th, {3, 3}));
  const double top = f.d.logl;
  for (const std::string args : {"--batch --powell run", "--batch --simplex3000,1e-8 run"}) {
    SCOPED_TRACE(args);
    const fs::path w = fs::current_path() / "muv-zero-df";
    ASSERT_EQ(run_with_line_replaced("muv_equal_missing", w, "3 1 0.5 2.5 0.7 2", "3 0 0.5 2.5 0.7 2", args), 0)
        << slurp(w / "stdout.txt");
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_GE(best.size(), 8u);
    EXPECT_NE(best[7], 0.0);  // animal (1, 2)
    EXPECT_NEAR(logl, top, 1e-3);
  }
}

// A continuation run ("-c") of a model whose "PEQ" effect is not the first
// random effect: "BestPoint" holds the matrices in model order while the
// parameters list the PEQ effect right after the residual, so the point
// the continued run evaluates first must be the one "BestPoint" holds (its
// log L, and the dense log L there).
TEST(MultiTraitReml, ContinuationWithPermanentEnvironmentSecondStartsAtTheBestPoint) {
  const fs::path w = fs::current_path() / "muv-peq-continue";
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped"}) fs::copy(case_dir("muv_repeated") / f, w / f);
  std::ofstream(w / "peqa.par")
      << "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\npe 200\nsex 2\ny1\nTR2 trno\nanimal\npe 200\nsex 2\ny2\nEND\n"
         "PEDIGREE p.ped\nMODEL\nSUB animal 1 2\nFIX sex 1 2\nRAN animal NRM 1 2\nRAN pe PEQ 1 2\nTR y1 1\nTR y2 2\n"
         "END\nVARIANCE animal 2\n  3 1 2\nVARIANCE pe 2\n  2 0.6 1.5\nVARIANCE residual 2\n  4 1 3\n"
         "SPECIAL\nRPTCOV ALIGNED\nEND\n";
  auto run = [&](const std::string& args) {
    const std::string cmd =
        "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  ASSERT_EQ(run("--batch --aireml3 peqa"), 0) << slurp(w / "stdout.txt");
  double best_logl = 0;
  const std::vector<double> best = best_point(w, best_logl);
  ASSERT_EQ(best.size(), 9u);
  ASSERT_EQ(run("--batch --like1 -c peqa"), 0) << slurp(w / "stdout.txt");
  const std::string out = slurp(w / "stdout.txt");
  const std::string key = "Single log L evaluation:";
  const auto at = out.find(key);
  ASSERT_NE(at, std::string::npos) << out;
  const double logl = std::strtod(out.c_str() + at + key.size(), nullptr);
  EXPECT_NEAR(logl, best_logl, 1e-6);
  // BestPoint: residual, animal, pe; the dense model: residual, pe, animal
  Fixture f = repeated();
  std::vector<double> th(best.begin(), best.begin() + 3);
  th.insert(th.end(), best.begin() + 6, best.end());
  th.insert(th.end(), best.begin() + 3, best.begin() + 6);
  ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
  EXPECT_NEAR(logl, f.d.logl, 1e-6);
}

// A run continued with -c from a "BestPoint" on the edge of the parameter
// space starts at that point: three traits whose maximum has a singular
// genetic matrix, where the run from the parameter file stops with a
// genetic pivot far below 1e-4 (the limit below which a pivot of starting
// values is raised to 0.01).  Its first evaluation gives the log L of the
// file, which is the dense log L at the file's matrices, and the screen
// has no word of invalid starting values.
// The default search of the boundary case: AI-REML stalls near the
// singular genetic matrix, falls back to EM rounds that end at once at an
// invalid point, and AI-REML after them finds no better point.  No leg
// follows where that leg and the AI-REML run after it gained nothing: a
// leg of Powell's search followed once and could not move the point
// either, 190 evaluations where the run had ended after 36 to 45 (a leg
// that moves it, as by other BLAS kernels, may follow).  The log
// L written is the dense log L at the point written.
TEST(MultiTraitReml, NoPowellLegAfterALegThatGainedNothing) {
  const fs::path w = fs::current_path() / "muv-boundary-legs";
  ASSERT_EQ(run_case_files("muv_boundary", w, "--batch -v run"), 0) << slurp(w / "stdout.txt");
  const std::string screen = slurp(w / "stdout.txt");
  int evaluations = 0;
  for (auto at = screen.find("***log L"); at != std::string::npos; at = screen.find("***log L", at + 1))
    evaluations = std::atoi(screen.substr(at + 8, 6).c_str());
  // (by BLAS kernel AI-REML after the EM rounds gains a little, and the
  // Powell legs that follow move the point)
  const std::string its = slurp(w / "Iterates");
  if (its.find("Powell's search from the best point") == std::string::npos) {
    EXPECT_LE(evaluations, 54) << its;
  }
  EXPECT_EQ(its.find("its last leg, Powell's search, could not move the point"), std::string::npos) << its;
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  Fixture f = boundary();
  ASSERT_TRUE(f.d.eval(best, nullptr, nullptr));
  EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(f.d.logl));
}

TEST(MultiTraitReml, ContinuationFromAPointOnTheBoundaryStartsThere) {
  const fs::path w = fs::current_path() / "muv-boundary-continue";
  ASSERT_EQ(run_case_files("muv_boundary", w, "--batch run"), 0) << slurp(w / "stdout.txt");
  double best_logl = 0;
  const std::vector<double> best = best_point(w, best_logl);
  ASSERT_EQ(best.size(), 12u);
  const double pivot = smallest_pivot(best, 6);
  EXPECT_GT(pivot, 0.0);
  EXPECT_LT(pivot, 1e-4) << "the genetic matrix of \"BestPoint\" is not near singular";

  // the file's log L is the model's at its matrices
  Fixture f = boundary();
  ASSERT_TRUE(f.d.eval(best, nullptr, nullptr));
  EXPECT_NEAR(best_logl, f.d.logl, 1e-8 * std::fabs(f.d.logl));

  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch -c --aireml1 run > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(w / "stdout.txt");
  const std::string screen = slurp(w / "stdout.txt");
  // (the stall's hint of other starting values is advice, not a word on
  // the stored point)
  for (const char* word : {"CHOLESKY", "Matrix of starting values", "invalid"})
    EXPECT_EQ(screen.find(word), std::string::npos) << word << "\n" << screen;
  const std::string log = slurp(w / "ZELMOR.log");
  const std::string key = "Starting AI-REML Iterates -- log L =";
  const auto at = log.rfind(key);
  ASSERT_NE(at, std::string::npos) << log;
  const double start = std::strtod(log.c_str() + at + key.size(), nullptr);
  EXPECT_NEAR(start, best_logl, 1e-8 * std::fabs(best_logl));
}
