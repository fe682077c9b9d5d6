// Covariances of a random effect that the data carry no information on:
// trait 1 recorded on the animals of one herd book, trait 2 on those of
// another, unrelated one (tests/cases/noinfo_herdbooks, "run.par"; in
// "run3.par" trait 1 in both, traits 2 and 3 in one each).  The dense REML
// builds V from the files with a structure matrix for every component;
// those that come out 0 (a residual covariance of traits never recorded
// together, a genetic covariance of traits on unrelated animals) are what
// log L does not depend on, and what every route of the program must hold
// at zero, name, and leave out of errors, correlations and p.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::nrm;
using zl_e2e::rows_of;
using zl_e2e::slurp;
namespace fs = std::filesystem;

const char* kHerdbooks = "noinfo_herdbooks";

// The dense model of the case's data file (animal herd y1 .. ynq, -9
// missing): herd within trait, residuals of one animal's traits
// correlated, animal NRM; names[k] is the component of K[k] ("Z 1 2").
Fixture herdbooks(int nq, const std::string& file, std::vector<std::string>& names) {
  Fixture f;
  int N = 0;
  const Mat A = nrm(case_dir(kHerdbooks) / "p.ped", N);
  for (const auto& r : rows_of(case_dir(kHerdbooks) / file))
    for (int t = 1; t <= nq; ++t) {
      if (r[1 + t] == -9) continue;
      std::vector<double> x(2 * nq, 0.0);
      x[2 * (t - 1) + static_cast<int>(r[1]) - 1] = 1;
      f.add(t, static_cast<int>(r[0]), r[1 + t], x);
    }
  f.finish_design(2 * nq);
  f.residual(nq);
  f.random(nq, A, N, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; });
  names.clear();
  for (const char* m : {"Z", "A"})
    for (int i = 1; i <= nq; ++i)
      for (int j = i; j <= nq; ++j) names.push_back(std::string(m) + " " + std::to_string(i) + " " + std::to_string(j));
  return f;
}

// Drops the structure matrices that are 0 (the components log L does not
// depend on), from names and from point too when it is given; returns
// their names.
std::vector<std::string> drop_empty(Fixture& f, std::vector<std::string>& names, std::vector<double>* point) {
  std::vector<std::string> empty;
  for (std::size_t k = f.d.K.size(); k-- > 0;) {
    const Mat& m = f.d.K[k];
    if (std::any_of(m.begin(), m.end(), [](double x) { return x != 0.0; })) continue;
    empty.insert(empty.begin(), names[k]);
    f.d.K.erase(f.d.K.begin() + static_cast<std::ptrdiff_t>(k));
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(k));
    if (point) point->erase(point->begin() + static_cast<std::ptrdiff_t>(k));
  }
  return empty;
}

// A fresh folder w with the case's files, and a run of the program there.
int run_herdbooks(const fs::path& w, const std::string& args, bool fresh = true) {
  if (fresh) {
    fs::remove_all(w);
    fs::create_directories(w);
    for (auto& e : fs::directory_iterator(case_dir(kHerdbooks))) fs::copy(e.path(), w / e.path().filename());
  }
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The lines of text that list component `name` ("COVS A 1 2") with a
// number before it: the lines of the blocks with its error.
int component_lines(const std::string& text, const std::string& name) {
  int n = 0;
  for (const std::string& l : zl::testing_files::split_lines(text)) {
    const auto at = l.find(name);
    if (at == std::string::npos || at < 4) continue;
    const std::string head = zl::testing_files::trim_blanks(l.substr(0, at));
    n += !head.empty() && std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return n;
}

// 0.5 g' AI^-1 g: the gain in log L a Newton step would promise.
double newton_decrement(const std::vector<double>& g, Mat ai) {
  const int m = static_cast<int>(g.size());
  EXPECT_EQ(zl::lapack::dpotrf('L', m, ai.data(), m), 0);
  EXPECT_EQ(zl::lapack::dpotri('L', m, ai.data(), m), 0);
  double dec = 0;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      dec += 0.5 * g[static_cast<std::size_t>(i)] * ai[static_cast<std::size_t>(std::max(i, j) + std::min(i, j) * m)] *
             g[static_cast<std::size_t>(j)];
  return dec;
}

const char* kHeldLine =
    "Covariance COVS A 1 2 of \"animal\" held at zero (not estimated, no information): no level with records of "
    "trait 1 (y1) is related to one with records of trait 2 (y2)";

// AI-REML and EM rounds: the genetic covariance (and the residual one of
// traits never recorded together) stays at its start, zero, in
// "BestPoint", which records it as held; the summary names it and the
// phenotypic covariance formed from held ones alone, lists neither with
// an error or a correlation, and counts 4 of the 6 parameters in p
// (-1/2 AIC = log L - 4).  The dense REML of the model without the two
// has the run's log L at the run's point, and (AI-REML) its maximum there.
TEST(NoInformation, EveryRouteHoldsTheGeneticCovarianceOfUnrelatedHerdBooks) {
  for (const char* route : {"", "--emalg"}) {
    SCOPED_TRACE(route);
    const fs::path w = fs::current_path() / "noinfo-herdbooks";
    ASSERT_EQ(run_herdbooks(w, std::string("--batch ") + route + " run"), 0) << slurp(w / "stdout.txt");
    const std::string screen = slurp(w / "stdout.txt");
    EXPECT_NE(screen.find(kHeldLine), std::string::npos) << screen;
    double logl = 0;
    std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(best.size(), 6u);
    EXPECT_EQ(best[1], 0.0);
    EXPECT_EQ(best[4], 0.0);
    EXPECT_NE(slurp(w / "BestPoint").find("\n#held COVS A 1 2\n"), std::string::npos) << slurp(w / "BestPoint");

    const zl_e2e::SummaryFile s = zl_e2e::summary_file(w);
    EXPECT_NE(s.text.find(kHeldLine), std::string::npos) << s.text;
    EXPECT_NE(s.text.find("Phenotypic covariance COVS T 1 2 is 0: it sums covariances held at zero"), std::string::npos);
    EXPECT_EQ(s.covs.count("A 1 2") + s.covs.count("T 1 2") + s.covs.count("Z 1 2"), 0u) << s.text;
    EXPECT_EQ(component_lines(s.text, "CHOL A 1 2") + component_lines(s.text, "COVS A 1 2"), 0) << s.text;
    EXPECT_EQ(s.head.at("No. of parameters").at(0), 6);
    EXPECT_EQ(s.head.at("... not estimated").at(0), 2);
    EXPECT_NEAR(s.head.at("-1/2 AIC & AICC").at(0), s.head.at("Maximum log L").at(0) - 4, 1.5e-3);

    std::vector<std::string> names;
    Fixture f = herdbooks(2, "d.dat", names);
    EXPECT_EQ(drop_empty(f, names, &best), (std::vector<std::string>{"Z 1 2", "A 1 2"}));
    std::vector<double> g;
    Mat ai;
    ASSERT_TRUE(f.d.eval(best, &g, &ai));
    EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(logl));
    // AI-REML stops at a change in log L below 5e-4; the EM rounds, slow
    // near the top, at a change in the parameters
    EXPECT_LT(newton_decrement(g, ai), *route ? 0.05 : 1e-3);
  }
}

// The results of the AI-REML run's point (--best, no data read): the
// covariance is named from the record "BestPoint" keeps of it; with the
// run's AI files (--readai) it has no line with an error, and its rows
// of "AvInfoCovs" are 0.
TEST(NoInformation, BestPointNamesWhatTheRunHeld) {
  const fs::path w = fs::current_path() / "noinfo-best";
  ASSERT_EQ(run_herdbooks(w, "--batch run"), 0) << slurp(w / "stdout.txt");
  for (const char* extra : {"", " --readai"}) {
    SCOPED_TRACE(extra);
    ASSERT_EQ(run_herdbooks(w, std::string("--batch --best") + extra + " run", false), 0) << slurp(w / "stdout.txt");
    const std::string text = slurp(w / "BestSoFar.out");
    EXPECT_NE(text.find("Covariance COVS A 1 2 of \"animal\" held at zero (not estimated, no information)"),
              std::string::npos)
        << text;
    EXPECT_EQ(component_lines(text, "COVS A 1 2"), 0) << text;
    if (*extra) {
      EXPECT_GT(component_lines(text, "COVS A 1 1"), 0) << text;
    }
  }
  for (const auto& r : rows_of(w / "AvInfoCovs"))
    if (r.size() == 3 && (r[0] == 5 || r[1] == 5)) {
      EXPECT_EQ(r[2], 0.0) << r[0] << " " << r[1];
    }
}

// Traits 2 and 3 on unrelated herd books, trait 1 on both: the genetic
// covariance of 2 and 3 is held, whose zero the factor in the natural
// order of the traits would fill in (trait 1 links both), by a pivot order
// of its own; AI-REML converges, and the dense REML without the two held
// covariances has its maximum at the run's point.
TEST(NoInformation, APivotOrderHoldsTheCovarianceOfTraitsLinkedThroughAThird) {
  const fs::path w = fs::current_path() / "noinfo-order";
  ASSERT_EQ(run_herdbooks(w, "--batch run3"), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "stdout.txt").find("*** AIREML has converged"), std::string::npos);
  double logl = 0;
  std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 12u);
  EXPECT_EQ(best[4], 0.0);
  EXPECT_EQ(best[10], 0.0);
  std::vector<std::string> names;
  Fixture f = herdbooks(3, "d3.dat", names);
  EXPECT_EQ(drop_empty(f, names, &best), (std::vector<std::string>{"Z 2 3", "A 2 3"}));
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(logl));
  EXPECT_LT(newton_decrement(g, ai), 1e-3);
}

// Which covariances are held, from small pedigrees (set-up runs): a
// relationship needs a common ancestor, an animal being its own, however
// far back; mates with offspring in the pedigree are unrelated; the levels
// of an IDE effect are related to themselves only.  A BLUP run at given
// covariances holds nothing: there the covariance shapes the predictions.
TEST(NoInformation, RelatedLevelsDecideWhatIsHeld) {
  // sires 1-3 and dams 4-6 (base), offspring 7-12, grand-offspring 13, 14
  // of 7 x 10 and 8 x 11, 15 of 13 x 14 and 16 of 9 x 12: 15 and 16 share
  // only dams 4 and 6, three and two generations back; with --noprune the
  // offspring keep mates 1-3 and 4-6, and 7 and 9, in one pedigree
  const std::string ped = "1 0 0\n2 0 0\n3 0 0\n4 0 0\n5 0 0\n6 0 0\n7 1 4\n8 2 5\n9 3 6\n10 1 5\n11 2 6\n12 3 4\n"
                          "13 7 10\n14 8 11\n15 13 14\n16 9 12\n";
  auto records = [](std::vector<int> t1, std::vector<int> t2) {
    std::string d;
    for (int a : t1) d += std::to_string(a) + " " + std::to_string(a) + " 1 " + std::to_string(10 + a % 7 + 3 * a) + " -9\n";
    for (int a : t2) d += std::to_string(a) + " " + std::to_string(a) + " 2 -9 " + std::to_string(20 + a % 5 + 2 * a) + "\n";
    return d;
  };
  struct Case {
    const char* name;
    std::string data;
    const char* effect;  // the effect whose covariance is looked at
    const char* args;
    bool held;
  };
  const std::vector<Case> cases = {
      {"mates", records({1, 2, 3}, {4, 5, 6}), "animal", "--noprune", true},
      {"offspring", records({1, 2, 3}, {7, 8, 9}), "animal", "", false},
      {"far back", records({15, 13}, {16, 12}), "animal", "", false},
      {"other families", records({7, 10}, {9, 3}), "animal", "--noprune", true},
      {"pe apart", records({1, 2, 3}, {4, 5, 6}), "pe", "", true},
      {"pe together", records({1, 2, 3}, {3, 5, 6}), "pe", "", false},
      {"blup", records({1, 2, 3}, {4, 5, 6}), "animal", "--blup", false},
  };
  const std::string par =
      "ANALYSIS MUV 2\nDATA d.dat\n  animal\n  pe 16\n  herd 2\n  y1\n  y2\nEND\nPEDIGREE p.ped\nMODEL EQ\n  FIX herd\n"
      "  RAN animal NRM\n  RAN pe IDE\n  TRAIT y1 1 -9\n  TRAIT y2 2 -9\nEND\nVARIANCE animal 2\n  4.0 1.0\n      2.0\n"
      "VARIANCE pe 2\n  2.0 0.5\n      1.0\nVARIANCE residual 2\n  6.0 0.0\n      3.0\n";
  const fs::path w = fs::current_path() / "noinfo-related";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(w);
    fs::create_directories(w);
    zl::testing_files::write_file((w / "p.ped").string(), ped);
    zl::testing_files::write_file((w / "d.dat").string(), c.data);
    zl::testing_files::write_file((w / "run.par").string(), par);
    const std::string args = std::string("--batch --setup ") + c.args + " run";
    ASSERT_EQ(run_herdbooks(w, args, false), 0) << slurp(w / "stdout.txt");
    const std::string screen = slurp(w / "stdout.txt");
    const std::string line = std::string("Covariance COVS ") + (std::string(c.effect) == "pe" ? "B" : "A") +
                             " 1 2 of \"" + c.effect + "\" held at zero";
    EXPECT_EQ(screen.find(line) != std::string::npos, c.held) << screen;
    if (std::string(c.effect) == "pe" && c.held) {
      EXPECT_NE(screen.find("no level has records of both trait 1 (y1) and trait 2 (y2)"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

void gin_without_information(int links);

// A general inverse (GIN) whose graph is connected while the relationship
// of the levels with records of trait 1 to those with records of trait 2
// is 0: four link levels without records are related to both sets.  The
// data cannot be seen to leave the genetic covariance out before the
// search; its row of the AI matrix is 0 within rounding (the inverse given
// to 15 digits), and AI-REML holds it at zero from the first iterate on,
// names it on the screen and in the summary, and leaves it and the
// phenotypic covariance formed from it without an error or a correlation,
// out of p (-1/2 AIC = log L - 4).  So do a continuation from a point
// where it is not 0 (-c), and EM rounds, which see it in the AI matrix of
// their final point only; the results of the point (--best) name it.
// Without the link levels the graph falls apart in two, and the
// covariance is held at zero from the start.  The dense REML with the
// relationship matrix itself: its structure matrix of the genetic
// covariance is 0; its log L at each run's point is the run's, and its
// maximum (over the other components) is where the runs end.
TEST(NoInformation, AZeroRowOfTheAiMatrixHoldsTheCovarianceAtZero) {
  for (const int links : {4, 0}) {
    SCOPED_TRACE(links);
    gin_without_information(links);
  }
}

const char* kHeldGin = "Covariance COVS A 1 2 of \"animal\" held at zero";
const char* kFromAi =
    "(not estimated, no information): its row of the average information matrix is 0 (log L does not depend on it)";

// The summary of a run in w names the genetic covariance as held, has no
// WARNING of components without information, no line with an error or a
// correlation of it or of the phenotypic covariance, and counts 4
// parameters in p.
void check_held_summary(const fs::path& w, bool from_ai) {
  const zl_e2e::SummaryFile s = zl_e2e::summary_file(w);
  const std::string line = std::string(kHeldGin) + " " + (from_ai ? kFromAi : "(not estimated, no information): no");
  EXPECT_NE(s.text.find(line), std::string::npos) << s.text;
  EXPECT_EQ(s.text.find("WARNING : the data carry no information"), std::string::npos) << s.text;
  EXPECT_NE(s.text.find("Phenotypic covariance COVS T 1 2 is 0: it sums covariances held at zero"), std::string::npos);
  EXPECT_EQ(component_lines(s.text, "COVS A 1 2") + component_lines(s.text, "COVS T 1 2") +
                component_lines(s.text, "CHOL A 1 2"),
            0)
      << s.text;
  EXPECT_EQ(s.head.at("... not estimated").at(0), 2);
  EXPECT_NEAR(s.head.at("-1/2 AIC & AICC").at(0), s.head.at("Maximum log L").at(0) - 4, 1.5e-3);
}

// The point of "BestPoint" in w: the genetic covariance exactly 0, log L
// that of the dense REML f (without the two covariances log L does not
// depend on) there and, given its maximum top (with top_logl), the
// components and log L of that maximum within what the run's criterion
// leaves.  The log L agree within rel of their size, the rounding of the
// sparse factor at a point inside the parameter space.
void check_dense_point(const fs::path& w, Fixture f, const std::vector<double>* top, double top_logl,
                       double rel = 1e-8) {
  double logl = 0;
  std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 6u);
  EXPECT_EQ(best[4], 0.0);
  std::vector<std::string> names = {"Z 1 1", "Z 1 2", "Z 2 2", "A 1 1", "A 1 2", "A 2 2"};
  EXPECT_EQ(drop_empty(f, names, &best), (std::vector<std::string>{"Z 1 2", "A 1 2"}));
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, f.d.logl, rel * std::fabs(logl));
  if (!top) return;
  EXPECT_NEAR(logl, top_logl, 5e-4);
  EXPECT_LT(newton_decrement(g, ai), 1e-3);
  for (std::size_t k = 0; k < top->size(); ++k) EXPECT_NEAR(best[k], (*top)[k], 0.01 * (*top)[k]) << names[k];
}

// The case of a connected general inverse (links > 0) in a fresh folder
// w: G, its inverse in "animal.gin" to 15 digits, the data simulated from
// seed and "run.par"; the dense REML with G itself in f, and (with the
// link levels) its maximum top over the components log L depends on,
// which lies inside the parameter space (without them the variances of
// trait 2 go to the bound), with its log L top_logl.
struct GinCase {
  Fixture f;
  std::vector<double> top;
  double top_logl = 0;
};
GinCase gin_case(const fs::path& w, int links, std::uint64_t seed) {
  // set up: G, its inverse in the file, the data
  const int fams = 10, per = 4, nx = fams * per, n = 2 * nx + links;
  Mat G(static_cast<std::size_t>(n) * n, 0.0);
  auto at = [n](int i, int j) { return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n; };
  for (int set = 0; set < 2; ++set)
    for (int f = 0; f < fams; ++f)
      for (int a = 0; a < per; ++a)
        for (int b = 0; b < per; ++b) G[at(set * nx + f * per + a, set * nx + f * per + b)] = a == b ? 1.0 : 0.25;
  for (int l = 0; l < links; ++l) {
    const int k = 2 * nx + l;
    G[at(k, k)] = 1.0;
    for (int set = 0; set < 2; ++set)
      for (int t = 0; t < 3; ++t) {
        const int a = set * nx + (7 * l + 11 * t + 3 * set) % nx;
        G[at(a, k)] = G[at(k, a)] = 0.1;
      }
  }
  Mat H = G;
  EXPECT_EQ(zl::lapack::dpotrf('L', n, H.data(), n), 0);
  double logdet = 0;
  for (int i = 0; i < n; ++i) logdet += 2 * std::log(H[at(i, i)]);
  Mat Lg = H;  // the factor, for the simulation
  EXPECT_EQ(zl::lapack::dpotri('L', n, H.data(), n), 0);
  fs::remove_all(w);
  fs::create_directories(w);
  {
    std::ofstream gin(w / "animal.gin"), codes(w / "animal.codes");
    gin.precision(15);
    gin << -logdet << "\n";
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i)
        if (std::fabs(H[at(i, j)]) > 1e-13) gin << j + 1 << " " << i + 1 << " " << H[at(i, j)] << "\n";
    for (int i = 0; i < n; ++i) codes << i + 1 << " " << 1001 + i << "\n";
  }
  zl_e2e::Rng rng(seed);
  std::vector<double> z1(static_cast<std::size_t>(n)), z2(z1.size());
  for (int i = 0; i < n; ++i) z1[static_cast<std::size_t>(i)] = rng.normal(), z2[static_cast<std::size_t>(i)] = rng.normal();
  {
    std::ofstream d(w / "d.dat");
    d.setf(std::ios::fixed);
    d.precision(2);
    for (int i = 0; i < 2 * nx; ++i) {
      double u = 0;
      for (int k = 0; k <= i; ++k) u += Lg[at(i, k)] * (i < nx ? z1 : z2)[static_cast<std::size_t>(k)];
      const int herd = 1 + i % 2;
      if (i < nx) d << 1001 + i << " " << herd << " " << 50 + herd + 4 * u + 4 * rng.normal() << " -9\n";
      if (i >= nx) d << 1001 + i << " " << herd << " -9 " << 20 + herd + 2 * u + 2 * rng.normal() << "\n";
    }
  }
  zl::testing_files::write_file((w / "run.par").string(),
                                "ANALYSIS MUV 2\nDATA d.dat\n  animal " + std::to_string(n) +
                                    "\n  herd 2\n  y1\n  y2\nEND\nMODEL EQ\n  FIX herd\n  RAN animal GIN\n  TRAIT y1 1 -9\n"
                                    "  TRAIT y2 2 -9\nEND\nVARIANCE animal 2\n  15.0 2.0\n       4.0\n"
                                    "VARIANCE residual 2\n  15.0 0.0\n       4.0\n");

  // set up: the dense REML with G itself, and its maximum
  GinCase c;
  Fixture& f = c.f;
  const std::vector<std::vector<double>> rows = rows_of(w / "d.dat");
  for (int i = 0; i < 2 * nx; ++i) {
    const int t = i < nx ? 1 : 2;
    const std::vector<double>& row = rows[static_cast<std::size_t>(i)];
    std::vector<double> x(4, 0.0);
    x[2 * (t - 1) + static_cast<int>(row[1]) - 1] = 1;
    f.add(t, i + 1, row[1 + t], x);
  }
  f.finish_design(4);
  f.residual(2);
  f.random(2, G, n, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; });
  Fixture held = f;
  std::vector<std::string> names = {"Z 1 1", "Z 1 2", "Z 2 2", "A 1 1", "A 1 2", "A 2 2"};
  std::vector<double> start = {15, 0, 4, 15, 2, 4};
  EXPECT_EQ(drop_empty(held, names, &start), (std::vector<std::string>{"Z 1 2", "A 1 2"}));
  c.top = links > 0 ? held.d.maximise(start) : start;
  c.top_logl = held.d.logl;
  return c;
}

void gin_without_information(int links) {
  const fs::path w = fs::current_path() / "noinfo-gin";
  GinCase gc = gin_case(w, links, 96);
  Fixture& f = gc.f;
  const std::vector<double>& top = gc.top;
  const double top_logl = gc.top_logl;
  for (const double x : top) EXPECT_GT(x, 0.0);
  const std::vector<double>* at_top = links > 0 ? &top : nullptr;

  // compute, check: AI-REML
  ASSERT_EQ(run_herdbooks(w, "--batch run", false), 0) << slurp(w / "stdout.txt");
  const std::string screen = slurp(w / "stdout.txt");
  EXPECT_EQ(screen.find(std::string(kHeldGin) + " from iterate 1 on " + kFromAi) != std::string::npos, links > 0)
      << screen;
  check_held_summary(w, links > 0);
  check_dense_point(w, f, at_top, top_logl);
  if (links == 0) return;

  // compute, check: a continuation from a point where the covariance is
  // not 0, as a run that moved it left it (no "#held" line)
  std::string point;
  int line = 0;  // the head, the residual matrix, the genetic one
  for (const std::string& l : zl::testing_files::split_lines(slurp(w / "BestPoint"))) {
    if (l.rfind("#held", 0) == 0) continue;
    if (++line == 3) {
      std::vector<double> v;
      std::istringstream in(l);
      for (double x; in >> x;) v.push_back(x);
      ASSERT_EQ(v.size(), 3u) << l;
      std::ostringstream o;
      o.precision(17);
      o << " " << v[0] << " 4.5 " << v[2];
      point += o.str() + "\n";
      continue;
    }
    point += l + "\n";
  }
  zl::testing_files::write_file((w / "BestPoint").string(), point);
  ASSERT_EQ(run_herdbooks(w, "--batch -c run", false), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "stdout.txt").find(std::string(kHeldGin) + " from iterate 1 on"), std::string::npos);
  check_held_summary(w, true);
  check_dense_point(w, f, at_top, top_logl);

  // compute, check: the results of that point
  ASSERT_EQ(run_herdbooks(w, "--batch --best run", false), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "BestSoFar.out").find(std::string(kHeldGin) + " (not estimated, no information)"),
            std::string::npos)
      << slurp(w / "BestSoFar.out");
  EXPECT_EQ(component_lines(slurp(w / "BestSoFar.out"), "COVS A 1 2"), 0);

  // compute, check: EM rounds from the start
  fs::remove(w / "BestPoint");
  ASSERT_EQ(run_herdbooks(w, "--batch --emalg run", false), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "stdout.txt").find(std::string(kHeldGin) + " at the end of the search " + kFromAi),
            std::string::npos)
      << slurp(w / "stdout.txt");
  check_held_summary(w, true);
  double logl = 0;
  const std::vector<double> em = best_point(w, logl);
  ASSERT_EQ(em.size(), 6u);
  EXPECT_EQ(em[4], 0.0);
  std::vector<std::string> em_names = {"Z 1 1", "Z 1 2", "Z 2 2", "A 1 1", "A 1 2", "A 2 2"};
  std::vector<double> em_point = em;
  drop_empty(f, em_names, &em_point);
  ASSERT_TRUE(f.d.eval(em_point, nullptr, nullptr));
  EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(logl));
}

}  // namespace

namespace {

// Powell's search beside the covariance without information, on the data
// of seed 9 (its maximum on the edge of the second residual variance):
// the search moved the covariance with the elements of the factor it
// shares and ended with it far from 0, unnamed, after "error : should not
// occur" on the screen.  The AI matrix of the start holds it at zero from
// there on, as AI-REML holds it from its first iterate; the point has the
// log L of the dense REML without the covariances log L does not depend on
// (to 1e-7 of it: on that edge, a residual variance of 2e-8, the inverse
// residual of 4e7 costs the sparse factor six digits).
TEST(NoInformation, PowellHoldsTheCovarianceFromTheStart) {
  const fs::path w = fs::current_path() / "noinfo-gin-powell";
  const GinCase gc = gin_case(w, 4, 9);
  ASSERT_EQ(run_herdbooks(w, "--batch --powell run", false), 0) << slurp(w / "stdout.txt");
  const std::string screen = slurp(w / "stdout.txt");
  EXPECT_NE(screen.find(std::string(kHeldGin) + " from the start of the search " + kFromAi), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("should not occur"), std::string::npos) << screen;
  EXPECT_NE(slurp(w / "BestPoint").find("\n#held COVS A 1 2\n"), std::string::npos) << slurp(w / "BestPoint");
  check_held_summary(w, true);
  check_dense_point(w, gc.f, nullptr, 0.0, 1e-7);
}

}  // namespace
