// AI-REML runs of the real program on simulated animal models, checked
// against REML estimates maximised in the test on the dense variance
// matrix V = sum_k theta_k K_k (Newton steps with the average information
// of V, P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1): no part of the program's
// sparse machinery is involved in the reference values.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense/blaslapack.h"
#include "dense_reml.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using zl_e2e::best_point;
using zl_e2e::DenseReml;
using zl_e2e::Mat;
using zl_e2e::Rng;

// ---- pedigree, relationship matrix, data ----
struct Sim {
  std::vector<int> sire, dam;  // 1-based animals, parents before offspring
  int nanim() const { return static_cast<int>(sire.size()); }
  Mat A() const {
    const int N = nanim();
    Mat a(static_cast<std::size_t>(N) * N, 0.0);
    auto at = [&](int i, int j) -> double& { return a[(i - 1) + static_cast<std::size_t>(j - 1) * N]; };
    for (int i = 1; i <= N; ++i) {
      const int s = sire[i - 1], d = dam[i - 1];
      for (int j = 1; j < i; ++j) {
        double v = 0;
        if (s) v += 0.5 * at(j, s);
        if (d) v += 0.5 * at(j, d);
        at(i, j) = at(j, i) = v;
      }
      at(i, i) = 1 + (s && d ? 0.5 * at(s, d) : 0);
    }
    return a;
  }
};

Sim pedigree(Rng& r, int g0, int g1, int g2) {
  Sim s;
  for (int i = 0; i < g0; ++i) s.sire.push_back(0), s.dam.push_back(0);
  auto gen = [&](int n, int lo, int hi) {  // sires from the first half of lo..hi, dams from the second
    const int mid = (lo + hi) / 2;
    for (int i = 0; i < n; ++i) {
      int a = lo + r.below(mid - lo + 1), b = mid + 1 + r.below(hi - mid);
      s.sire.push_back(a), s.dam.push_back(r.uniform() < 0.1 ? 0 : b);
    }
  };
  gen(g1, 1, g0);
  gen(g2, g0 + 1, g0 + g1);
  return s;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A fresh folder of the working directory holding the files of case
// name, its parameter file par with each of the texts starts (old, new)
// replaced (a text not found fails the test).
fs::path case_with_starts(const std::string& name, const std::string& folder, const std::vector<std::string>& files,
                          const std::string& par, const std::vector<std::pair<std::string, std::string>>& starts) {
  const fs::path w = fs::current_path() / folder;
  fs::remove_all(w);
  fs::create_directories(w);
  for (const std::string& f : files) fs::copy(zl_e2e::case_dir(name) / f, w / f);
  std::string text = zl::testing_files::slurp(zl_e2e::case_dir(name) / par);
  for (const auto& [from, to] : starts) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  write(w / par, text);
  return w;
}

int run_zelmor(const fs::path& dir, const std::string& args) {
  std::string cmd = "cd '" + dir.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// ---- univariate: sex, herd-year, a linear covariable, animal NRM ----
class AiremlUni : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Rng r(20261212);
    sim = pedigree(r, 250, 900, 1150);
    const int N = sim.nanim(), first = 251;  // records on generations 1 and 2
    const double sa = 30, se = 70;
    std::vector<double> bv(N + 1, 0.0);
    for (int i = 1; i <= N; ++i) {
      const int s = sim.sire[i - 1], d = sim.dam[i - 1];
      const double par = 0.5 * (s ? bv[s] : 0) + 0.5 * (d ? bv[d] : 0);
      const double ms = (s ? 0.25 : 0) + (d ? 0.25 : 0);
      bv[i] = par + std::sqrt(sa * (1 - ms)) * r.normal();
    }
    const int nhy = 24;
    std::vector<double> hy(nhy + 1);
    for (auto& h : hy) h = 10 * r.normal();
    std::ostringstream data, ped;
    for (int i = 1; i <= N; ++i) ped << i << ' ' << sim.sire[i - 1] << ' ' << sim.dam[i - 1] << '\n';
    recs.clear();
    for (int i = first; i <= N; ++i) {
      Rec rc;
      rc.animal = i;
      rc.sex = 1 + r.below(2);
      rc.hy = 1 + r.below(nhy);
      rc.x = 20 + 5 * r.normal();
      rc.y = 100 + (rc.sex == 2 ? 8 : 0) + hy[rc.hy] + 0.6 * rc.x + bv[i] + std::sqrt(se) * r.normal();
      recs.push_back(rc);
      data << i << ' ' << rc.sex << ' ' << rc.hy << ' ' << rc.x << ' ' << rc.y << '\n';
    }
    dir = fs::current_path() / "aireml-uni";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(dir / "d.dat", data.str());
    write(dir / "p.ped", ped.str());
    write(dir / "run.par",
          "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  hy 30\n  x\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
          "  FIX sex\n  FIX hy\n  COV x(1)\n  RAN animal NRM\n  TRAIT y\nEND\n"
          "VARIANCE animal 1\n  50.0\nVARIANCE residual 1\n  50.0\n");

    // the dense reference: X = [sex1 sex2 hy2..hy24 x], K = {I, A_rr}
    DenseReml d;
    d.n = static_cast<int>(recs.size());
    d.p = 2 + (nhy - 1) + 1;
    d.X.assign(static_cast<std::size_t>(d.n) * d.p, 0.0);
    const Mat a = sim.A();
    Mat I(static_cast<std::size_t>(d.n) * d.n, 0.0), Ar = I;
    for (int i = 0; i < d.n; ++i) {
      const Rec& c = recs[i];
      d.y.push_back(c.y);
      auto x = [&](int col) -> double& { return d.X[i + static_cast<std::size_t>(col) * d.n]; };
      x(c.sex - 1) = 1;
      if (c.hy > 1) x(2 + c.hy - 2) = 1;
      x(d.p - 1) = c.x;
      I[i + static_cast<std::size_t>(i) * d.n] = 1;
      for (int j = 0; j < d.n; ++j)
        Ar[i + static_cast<std::size_t>(j) * d.n] = a[(c.animal - 1) + static_cast<std::size_t>(recs[j].animal - 1) * N];
    }
    d.K = {I, Ar};
    reml = d.maximise({50, 50});
    reml_logl = d.logl;
  }

  struct Rec {
    int animal, sex, hy;
    double x, y;
  };
  static inline Sim sim;
  static inline std::vector<Rec> recs;
  static inline fs::path dir;
  static inline std::vector<double> reml;
  static inline double reml_logl = 0;

  void check_run(const std::string& args) {
    fs::path w = fs::current_path() / ("aireml-uni-run" + std::to_string(std::hash<std::string>{}(args) % 1000));
    fs::remove_all(w);
    fs::copy(dir, w);
    ASSERT_EQ(run_zelmor(w, args), 0) << zl::testing_files::slurp(w / "stdout.txt");
    EXPECT_NE(zl::testing_files::slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos) << args;
    double logl = 0;
    std::vector<double> v = best_point(w, logl);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], reml[0], 1e-3 * reml[0]) << args;  // residual
    EXPECT_NEAR(v[1], reml[1], 1e-3 * reml[1]) << args;  // animal
    // same likelihood up to ln|A| of the animals without records
    std::printf("  %s: zelmor %.6f %.6f  dense REML %.6f %.6f (log L %.6f vs %.6f)\n", args.c_str(), v[0], v[1],
                reml[0], reml[1], logl, reml_logl);
  }
};

// The default route, the column factor and the inverse route (one test,
// so that the dense reference is computed once).
TEST_F(AiremlUni, AllRoutesReachDenseReml) {
  check_run("--batch run");
  check_run("--batch --old run");
  check_run("--batch --old2 run");
}

}  // namespace

namespace {

// ---- the small fixtures: one-way classification and six animals ----
// One-way: groups 10 12 14 / 8 9 13 / 15 17 16 / 11 10 12, a mean, group
// as an identity effect; REML by ANOVA: se = MSW = 3.25, sa = (20.75 -
// 3.25)/3, log L -16.005893.  Six animals with inbreeding, sex fixed.
const char* kOneWayPar =
    "ANALYSIS UNI\nDATA d.dat\n  rec\n  grp 4\n  y\nEND\nMODEL\n  MEAN\n  SUB rec\n  RAN grp IDE\n  TRAIT y\nEND\n"
    "VARIANCE grp 1\n  2.0\nVARIANCE residual 1\n  4.0\n";
const char* kOneWayDat = "1 1 10\n2 1 12\n3 1 14\n4 2 8\n5 2 9\n6 2 13\n7 3 15\n8 3 17\n9 3 16\n10 4 11\n11 4 10\n12 4 12\n";
const char* kSixPar =
    "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n  RAN animal NRM\n"
    "  TRAIT y\nEND\nVARIANCE animal 1\n  1.0\nVARIANCE residual 1\n  2.0\n";
const char* kSixDat = "1 1 10.1\n2 2 11.3\n3 1 9.7\n4 2 12.2\n5 1 10.9\n6 2 11.8\n";
const char* kSixPed = "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n";

fs::path fixture(const std::string& name, const char* par, const char* dat, const char* ped) {
  fs::path w = fs::current_path() / name;
  fs::remove_all(w);
  fs::create_directories(w);
  write(w / "run.par", par);
  write(w / "d.dat", dat);
  if (ped) write(w / "p.ped", ped);
  return w;
}

// Third value of each line of an AI file after the first (i, j, value).
std::vector<double> ai_values(const fs::path& f) {
  std::ifstream in(f);
  std::string line;
  std::getline(in, line);
  std::vector<double> v;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    int i, j;
    double x;
    if (ls >> i >> j >> x) v.push_back(x);
    else break;
  }
  return v;
}

TEST(AiremlOneWay, DefaultRunConvergesToAnovaEstimates) {
  fs::path w = fixture("aireml-oneway", kOneWayPar, kOneWayDat, nullptr);
  ASSERT_EQ(run_zelmor(w, "--batch run"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  const std::string it = zl::testing_files::slurp(w / "Iterates");
  EXPECT_EQ(it.rfind("AI    0", 0), 0u) << it;
  EXPECT_NE(it.find("*** AIREML has converged"), std::string::npos) << it;
  double logl = 0;
  std::vector<double> v = best_point(w, logl);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NEAR(logl, -16.005893, 1e-4);
  EXPECT_NEAR(v[0], 3.25, 0.005 * 3.25);
  EXPECT_NEAR(v[1], 17.5 / 3, 0.005 * 17.5 / 3);
  // AI matrix of -log L at the estimates: 0.5 (SSW/se^3 + SSB/l^3) etc.
  const double se = 3.25, l = 20.75, b = 62.25 / (l * l * l);
  const std::vector<double> covs = {0.5 * (26 / (se * se * se) + b), 1.5 * b, 4.5 * b};
  std::vector<double> c = ai_values(w / "AvInfoCovs");
  ASSERT_EQ(c.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], covs[k], 0.01 * covs[k]) << k;
  // on the factor elements: J M J with J = diag(2 sqrt(se), 2 sqrt(sa))
  const double je = 2 * std::sqrt(se), ja = 2 * std::sqrt(17.5 / 3);
  const std::vector<double> parms = {je * je * covs[0], je * ja * covs[1], ja * ja * covs[2]};
  std::vector<double> p = ai_values(w / "AvInfoParms");
  ASSERT_EQ(p.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], parms[k], 0.01 * parms[k]) << k;
  const std::string ps = zl::testing_files::slurp(w / "AvInfoParms");
  EXPECT_NE(ps.find("\nVariance F  1\nVariance F  1\n"), std::string::npos) << ps;
}

// The derivative lines of the first iterate ("-d"): parameter, trace
// terms, matrix terms and dlogL on the covariance scale.
double derivative(const std::string& screen, int ipar) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    int i;
    double a, b, d;
    std::string rest;
    if (ls >> i >> a >> b >> d && !(ls >> rest) && i == ipar) return d;
  }
  return std::nan("");
}

TEST(AiremlDerivatives, FirstIterateOnThreeRoutes) {
  // one-way at se = 4, sa = 2: d/dse = -0.5 (8/4 - 26/16 + 3/10 - 62.25/100),
  // d/dsa = -0.5 * 3 (3/10 - 62.25/100); six animals by a dense computation
  struct Case {
    const char *name, *par, *dat, *ped;
    double de, da;
  };
  const std::vector<Case> cases = {
      {"oneway", kOneWayPar, kOneWayDat, nullptr, -0.5 * (2 - 1.625 + 0.3 - 0.6225), -1.5 * (0.3 - 0.6225)},
      {"animals", kSixPar, kSixDat, kSixPed, -0.709021, -0.379095},
  };
  for (const Case& c : cases)
    for (const char* route : {"", "--old ", "--old2 "}) {
      fs::path w = fixture(std::string("aireml-der-") + c.name, c.par, c.dat, c.ped);
      EXPECT_EQ(run_zelmor(w, std::string("--batch -d --aireml1 ") + route + "run"), 0);
      const std::string out = zl::testing_files::slurp(w / "stdout.txt");
      EXPECT_NEAR(derivative(out, 1), c.de, 1e-6) << c.name << " " << route;
      EXPECT_NEAR(derivative(out, 2), c.da, 1e-6) << c.name << " " << route;
    }
}

}  // namespace

namespace {

// ---- bivariate, records missing for either trait ----
TEST(AiremlBivariate, MissingRecordsReachDenseReml) {
  Rng r(77031);
  Sim sim = pedigree(r, 100, 250, 400);
  const int N = sim.nanim(), first = 101, nhy = 10;
  const double g11 = 30, g12 = 10, g22 = 20, e11 = 70, e12 = 20, e22 = 50;
  // breeding values through the Cholesky factor of G
  const double lg11 = std::sqrt(g11), lg21 = g12 / lg11, lg22 = std::sqrt(g22 - lg21 * lg21);
  const double le11 = std::sqrt(e11), le21 = e12 / le11, le22 = std::sqrt(e22 - le21 * le21);
  std::vector<double> b1(N + 1, 0.0), b2(N + 1, 0.0);
  for (int i = 1; i <= N; ++i) {
    const int s = sim.sire[i - 1], d = sim.dam[i - 1];
    const double ms = std::sqrt(1 - (s ? 0.25 : 0) - (d ? 0.25 : 0));
    const double z1 = r.normal(), z2 = r.normal();
    b1[i] = 0.5 * ((s ? b1[s] : 0) + (d ? b1[d] : 0)) + ms * lg11 * z1;
    b2[i] = 0.5 * ((s ? b2[s] : 0) + (d ? b2[d] : 0)) + ms * (lg21 * z1 + lg22 * z2);
  }
  std::vector<double> hy1(nhy + 1), hy2(nhy + 1);
  for (int h = 0; h <= nhy; ++h) hy1[h] = 8 * r.normal(), hy2[h] = 6 * r.normal();
  struct Obs {
    int animal, trait, sex, hy;
    double y;
  };
  std::vector<Obs> obs;
  std::ostringstream data, ped;
  for (int i = 1; i <= N; ++i) ped << i << ' ' << sim.sire[i - 1] << ' ' << sim.dam[i - 1] << '\n';
  for (int i = first; i <= N; ++i) {
    const int sex = 1 + r.below(2), hy = 1 + r.below(nhy);
    const double z1 = r.normal(), z2 = r.normal();
    const double u = r.uniform();
    const bool has1 = u < 0.10 || u >= 0.25, has2 = u >= 0.10;  // 10% trait 1 only, 15% trait 2 only
    const double y1 = 50 + 4 * sex + hy1[hy] + b1[i] + le11 * z1;
    const double y2 = 30 - 3 * sex + hy2[hy] + b2[i] + le21 * z1 + le22 * z2;
    if (has1) obs.push_back({i, 1, sex, hy, y1});
    if (has2) obs.push_back({i, 2, sex, hy, y2});
  }
  for (const Obs& o : obs) data << o.trait << ' ' << o.animal << ' ' << o.sex << ' ' << o.hy << ' ' << o.y << '\n';
  fs::path w = fs::current_path() / "aireml-biv";
  fs::remove_all(w);
  fs::create_directories(w);
  write(w / "d.dat", data.str());
  write(w / "p.ped", ped.str());
  write(w / "run.par",
        "ANALYSIS MUV 2\nDATA d.dat\nTR1\nanimal\nsex 2\nhy 20\ny1\nTR2\nanimal\nsex 2\nhy 20\ny2\nEND\n"
        "PEDIGREE p.ped\nMODEL\nSUB animal 1 2\nFIX sex 1 2\nFIX hy 1 2\nRAN animal NRM 1 2\nTR y1 1\nTR y2 2\nEND\n"
        "VARIANCE animal 2\n  40 5 40\nVARIANCE residual 2\n  60 5 60\n");

  // dense reference: covariances as the parameters, residual first
  DenseReml d;
  d.n = static_cast<int>(obs.size());
  d.p = 2 * (2 + nhy - 1);
  d.X.assign(static_cast<std::size_t>(d.n) * d.p, 0.0);
  const Mat a = sim.A();
  const std::size_t nn = static_cast<std::size_t>(d.n) * d.n;
  std::vector<Mat> K(6, Mat(nn, 0.0));
  for (int i = 0; i < d.n; ++i) {
    const Obs& o = obs[i];
    d.y.push_back(o.y);
    const int off = (o.trait - 1) * (2 + nhy - 1);
    d.X[i + static_cast<std::size_t>(off + o.sex - 1) * d.n] = 1;
    if (o.hy > 1) d.X[i + static_cast<std::size_t>(off + 2 + o.hy - 2) * d.n] = 1;
    for (int j = 0; j < d.n; ++j) {
      const Obs& q = obs[j];
      const std::size_t ij = i + static_cast<std::size_t>(j) * d.n;
      const int pair = o.trait == q.trait ? (o.trait == 1 ? 0 : 2) : 1;
      if (o.animal == q.animal) K[pair][ij] = 1;
      K[3 + pair][ij] = a[(o.animal - 1) + static_cast<std::size_t>(q.animal - 1) * N];
    }
  }
  d.K = K;
  const std::vector<double> reml = d.maximise({60, 5, 60, 40, 5, 40});

  ASSERT_EQ(run_zelmor(w, "--batch run"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  EXPECT_NE(zl::testing_files::slurp(w / "Iterates").find("*** AIREML has converged"), std::string::npos) << zl::testing_files::slurp(w / "stdout.txt");
  double logl = 0;
  std::vector<double> v = best_point(w, logl);
  ASSERT_EQ(v.size(), 6u);
  const double scale[2] = {std::sqrt(reml[0] * reml[2]), std::sqrt(reml[3] * reml[5])};
  for (int k = 0; k < 6; ++k) {
    // covariances relative to the geometric mean of their variances
    const double ref = (k == 1 || k == 4) ? scale[k / 3] : std::fabs(reml[k]);
    EXPECT_NEAR(v[k], reml[k], 5e-3 * ref) << k;
  }
  std::printf("  bivariate: zelmor");
  for (double x : v) std::printf(" %.4f", x);
  std::printf("\n  dense REML");
  for (double x : reml) std::printf(" %.4f", x);
  std::printf("\n");
}

// ---- sampling errors: inverse AI matrix of the dense REML ----
// About 2,000 records of a simulated animal model: the standard errors in
// "SumEstimates.out" (from the program's average information at its
// estimates) against those of the inverse AI matrix of the dense REML,
// carried to the phenotypic variance and the ratio by the delta method.
TEST(AiremlSamplingErrors, MatchInverseAverageInformationOfDenseReml) {
  Rng r(7202612);
  Sim sim = pedigree(r, 200, 800, 1200);
  const int N = sim.nanim(), first = 201;
  const double sa = 40, se = 60;
  std::vector<double> bv(N + 1, 0.0);
  for (int i = 1; i <= N; ++i) {
    const int s = sim.sire[i - 1], d = sim.dam[i - 1];
    const double par = 0.5 * (s ? bv[s] : 0) + 0.5 * (d ? bv[d] : 0);
    const double ms = (s ? 0.25 : 0) + (d ? 0.25 : 0);
    bv[i] = par + std::sqrt(sa * (1 - ms)) * r.normal();
  }
  std::ostringstream data, ped;
  for (int i = 1; i <= N; ++i) ped << i << ' ' << sim.sire[i - 1] << ' ' << sim.dam[i - 1] << '\n';
  DenseReml d;
  std::vector<int> animal;
  for (int i = first; i <= N; ++i) {
    const int sex = 1 + r.below(2);
    const double y = 100 + (sex == 2 ? 6 : 0) + bv[i] + std::sqrt(se) * r.normal();
    data << i << ' ' << sex << ' ' << y << '\n';
    animal.push_back(i);
    d.y.push_back(y);
    d.X.push_back(sex == 1 ? 1.0 : 0.0);
  }
  d.n = static_cast<int>(animal.size());
  d.p = 2;
  for (int i = 0; i < d.n; ++i) d.X.push_back(1.0 - d.X[static_cast<std::size_t>(i)]);
  const Mat a = sim.A();
  Mat I(static_cast<std::size_t>(d.n) * d.n, 0.0), Ar = I;
  for (int i = 0; i < d.n; ++i) {
    I[i + static_cast<std::size_t>(i) * d.n] = 1;
    for (int j = 0; j < d.n; ++j)
      Ar[i + static_cast<std::size_t>(j) * d.n] = a[(animal[i] - 1) + static_cast<std::size_t>(animal[j] - 1) * N];
  }
  d.K = {I, Ar};
  const std::vector<double> th = d.maximise({50, 50});
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(d.eval(th, &g, &ai));
  // the inverse of the 2 x 2 AI matrix: sampling covariances of (se, sa)
  const double det = ai[0] * ai[3] - ai[1] * ai[2];
  const double vee = ai[3] / det, vaa = ai[0] / det, vea = -ai[1] / det;
  const double sp = th[0] + th[1], vpp = vee + vaa + 2 * vea;
  const double h2 = th[1] / sp;
  const double dhe = -th[1] / (sp * sp), dha = th[0] / (sp * sp);
  const double vh2 = dhe * dhe * vee + dha * dha * vaa + 2 * dhe * dha * vea;

  fs::path w = fs::current_path() / "aireml-serrors";
  fs::remove_all(w);
  fs::create_directories(w);
  write(w / "d.dat", data.str());
  write(w / "p.ped", ped.str());
  write(w / "run.par",
        "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n  RAN animal NRM\n"
        "  TRAIT y\nEND\nVARIANCE animal 1\n  50.0\nVARIANCE residual 1\n  50.0\n");
  ASSERT_EQ(run_zelmor(w, "--batch run"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  // " 1  COVS Z 1 1   value   s.e.   vrat   ratio   s.e.", T without ratio
  const std::string sum = zl::testing_files::slurp(w / "SumEstimates.out");
  auto row = [&](const std::string& tag, std::vector<double>& v) {
    const auto pos = sum.find(tag);
    ASSERT_NE(pos, std::string::npos) << tag << "\n" << sum;
    std::istringstream ls(sum.substr(pos + tag.size(), sum.find('\n', pos) - pos - tag.size()));
    std::string word;
    for (double x; ls >> word;)
      if (std::istringstream(word) >> x) v.push_back(x);
  };
  std::vector<double> z, an, t;
  row("COVS Z 1 1", z);
  row("COVS A 1 1", an);
  row("COVS T 1 1", t);
  ASSERT_GE(z.size(), 2u);
  ASSERT_GE(an.size(), 4u);
  ASSERT_GE(t.size(), 2u);
  EXPECT_NEAR(z[0], th[0], 1e-3 * th[0]);
  EXPECT_NEAR(an[0], th[1], 1e-3 * th[1]);
  EXPECT_NEAR(z[1], std::sqrt(vee), 0.02 * std::sqrt(vee));
  EXPECT_NEAR(an[1], std::sqrt(vaa), 0.02 * std::sqrt(vaa));
  EXPECT_NEAR(t[1], std::sqrt(vpp), 0.02 * std::sqrt(vpp));
  EXPECT_NEAR(an[2], h2, 0.002);
  EXPECT_NEAR(an[3], std::sqrt(vh2), 0.02 * std::sqrt(vh2));
  std::printf("  s.e. zelmor %.4f %.4f %.4f %.4f  dense %.4f %.4f %.4f %.4f\n", z[1], an[1], t[1], an[3],
              std::sqrt(vee), std::sqrt(vaa), std::sqrt(vpp), std::sqrt(vh2));
}

}  // namespace

namespace {

// The norms of the gradient in "Iterates" (fifth column of the AI lines),
// by iterate: the norm on the line of iterate k is that of the point the
// iterate started from, point k-1.
std::vector<double> iterate_norms(const fs::path& w) {
  std::vector<double> n;
  std::istringstream in(zl::testing_files::slurp(w / "Iterates"));
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::string kind;
    int k = 0;
    double logl = 0, change = 0, norm = 0;
    if (ls >> kind >> k >> logl >> change >> norm && kind == "AI" && k >= 1) n.push_back(norm);
  }
  return n;
}

// The program's own log L (--like1) of the model of section 9.1 at the
// variances (residual, animal).
double like1_at(const fs::path& w, double re, double ra) {
  std::string par = zl::testing_files::slurp(w / "weights.par");
  std::ostringstream v;
  v.precision(17);
  v << "VARIANCE animal 1\n  " << ra << "\nVARIANCE residual 1\n  " << re << "\n";
  par = par.substr(0, par.find("VARIANCE animal 1")) + v.str();
  write(w / "like.par", par);
  EXPECT_EQ(run_zelmor(w, "--batch --like1 like"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  std::ifstream in(w / "LogLikeOnly");
  double logl = 0;
  in >> logl;
  return logl;
}

// The unit of a row as the manual states it: the power of two nearest the
// standard deviation of the row's starting variance, 1 when that lies
// from 1/8 to 8.
double row_unit(double start) {
  const double sd = std::sqrt(start);
  return sd >= 0.125 && sd <= 8 ? 1.0 : std::ldexp(1.0, static_cast<int>(std::lround(std::log2(sd))));
}

// The norm of the gradient of log L on the parameters the program
// maximises, the square roots of the two variances, each in the unit of
// its row (ue, ua), by central differences of --like1.
double central_norm(const fs::path& w, double re, double ra, double ue, double ua) {
  const double h = 1e-4, le = std::sqrt(re), la = std::sqrt(ra);
  const double ge = (like1_at(w, (le + h) * (le + h), ra) - like1_at(w, (le - h) * (le - h), ra)) / (2 * h);
  const double ga = (like1_at(w, re, (la + h) * (la + h)) - like1_at(w, re, (la - h) * (la - h))) / (2 * h);
  return std::hypot(ue * ge, ua * ga);
}

}  // namespace

// The gradient norm of "Iterates" is that of the point on the parameters
// the program maximises, in the units of their rows at the point the run
// started from: the model of section 9.1 started from a residual variance
// of 70 (a standard deviation above 8, whose row the program carries on a
// unit of 8), and the same run stopped after one iterate and continued
// with -c from its point, whose residual variance has a unit of 1.  The
// norms of both are those of central differences of log L, each in its
// own units, and both runs end at the same maximum.
TEST(AiremlGradientNorm, OnTheUnitsOfThePointTheRunStartsFrom) {
  const fs::path w = case_with_starts("manual_animal", "aireml-gradient-norm", {"weights.dat", "weights.ped"}, "weights.par",
                                      {{"VARIANCE residual 1\n  60.0", "VARIANCE residual 1\n  70.0"}});

  // the run from the parameter file
  ASSERT_EQ(run_zelmor(w, "--batch weights"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  const std::vector<double> whole = iterate_norms(w);
  ASSERT_GE(whole.size(), 3u);
  double top = 0;
  best_point(w, top);

  // the same run stopped after one iterate, then continued from its point
  fs::remove(w / "Iterates");
  ASSERT_EQ(run_zelmor(w, "--batch --aireml1 weights"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  double logl = 0;
  const std::vector<double> one = best_point(w, logl);  // residual, animal
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(row_unit(one[0]), 1.0);  // the point's own unit differs from the start's
  EXPECT_EQ(row_unit(70.0), 8.0);
  fs::remove(w / "Iterates");
  ASSERT_EQ(run_zelmor(w, "--batch -c weights"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  const std::vector<double> continued = iterate_norms(w);
  ASSERT_GE(continued.size(), 2u);
  double again = 0;
  best_point(w, again);
  EXPECT_NEAR(again, top, 5e-4);

  // central differences at the start and at the point after one iterate,
  // on the units of the start and on those of that point
  EXPECT_NEAR(whole[0], central_norm(w, 70.0, 40.0, 8.0, 1.0), 1e-3 * whole[0]);
  EXPECT_NEAR(whole[1], central_norm(w, one[0], one[1], 8.0, 1.0), 1e-3 * whole[1]);
  EXPECT_NEAR(continued[0], central_norm(w, one[0], one[1], row_unit(one[0]), row_unit(one[1])),
              1e-3 * continued[0]);
}

namespace {

// The norms of the gradient on the verbose screen lines of the AI
// iterates ("norm" =, five decimals), by iterate: that of the point each
// iterate started from.
std::vector<double> verbose_norms(const fs::path& w) {
  std::vector<double> n;
  const std::string key = "\"norm\" =";
  std::istringstream in(zl::testing_files::slurp(w / "stdout.txt"));
  for (std::string l; std::getline(in, l);)
    if (const auto at = l.find(key); at != std::string::npos) n.push_back(std::strtod(l.c_str() + at + key.size(), nullptr));
  return n;
}

// The "#form" lines of "BestPoint": per matrix the form, the log-diagonal
// flag and the pivot order, as words.
std::vector<std::vector<std::string>> point_forms(const fs::path& w) {
  std::vector<std::vector<std::string>> f;
  std::istringstream in(zl::testing_files::slurp(w / "BestPoint"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("#form ", 0) != 0) continue;
    std::istringstream ls(l.substr(6));
    f.emplace_back();
    for (std::string word; ls >> word;) f.back().push_back(word);
  }
  return f;
}

}  // namespace

// A run continued with -c takes the parameters of the run that wrote
// "BestPoint": two traits of section 9.3 with the residual started with
// the second trait's variance largest (its factor pivots trait 2 first),
// where the point after four iterates has the first trait's largest (a
// new choice would pivot trait 1 first, and take other factor elements).
// The fifth iterate of an uninterrupted run and the first of the run of
// four continued by -c --aireml1 show the same norm at that point, and go
// on to the same point.  From the same "BestPoint" without its "#form"
// lines (an earlier version's) the run chooses anew, says so, and shows
// another norm.
TEST(AiremlGradientNorm, ContinuationTakesTheParametersOfTheRunThatWroteThePoint) {
  const fs::path w =
      case_with_starts("manual_bivariate", "aireml-continued-norm", {"growth.dat", "growth.ped"}, "growth.par",
                       {{"VARIANCE animal 2\n  15.0  2.0\n         3.0\n", "VARIANCE animal 2\n  1.0  0.1\n       0.2\n"},
                        {"VARIANCE residual 2\n  35.0  3.0\n         6.0\n", "VARIANCE residual 2\n  2.0  0.3\n       40.0\n"}});

  // five iterates
  ASSERT_EQ(run_zelmor(w, "--batch -v --aireml5 growth"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  const std::vector<double> whole = verbose_norms(w);
  ASSERT_EQ(whole.size(), 5u) << zl::testing_files::slurp(w / "stdout.txt");
  double logl5 = 0;
  const std::vector<double> five = best_point(w, logl5);
  // the norm at point 4 has seven digits on the screen line: 1e-6 holds
  ASSERT_GT(whole[4], 10.0);

  // four iterates: the residual pivots trait 2 first, at a point whose
  // variance of trait 1 is the larger (the units of both rows are 1)
  ASSERT_EQ(run_zelmor(w, "--batch --aireml4 growth"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  const std::string stored = zl::testing_files::slurp(w / "BestPoint");
  double logl4 = 0;
  const std::vector<double> four = best_point(w, logl4);
  ASSERT_EQ(four.size(), 6u);
  EXPECT_GT(four[0], four[2]);
  const auto forms = point_forms(w);
  ASSERT_EQ(forms.size(), 2u) << stored;
  EXPECT_EQ(forms[0], (std::vector<std::string>{"Variance", "F", "2", "1"})) << stored;

  // ... continued by one iterate
  ASSERT_EQ(run_zelmor(w, "--batch -v -c --aireml1 growth"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  const std::string screen = zl::testing_files::slurp(w / "stdout.txt");
  EXPECT_EQ(screen.find("records no pivot orders"), std::string::npos) << screen;
  const std::vector<double> continued = verbose_norms(w);
  ASSERT_EQ(continued.size(), 1u) << screen;
  EXPECT_NEAR(continued[0], whole[4], 1e-6 * whole[4]);
  double logl = 0;
  const std::vector<double> next = best_point(w, logl);
  ASSERT_EQ(next.size(), five.size());
  EXPECT_NEAR(logl, logl5, 1e-9 * std::fabs(logl5));
  for (std::size_t k = 0; k < five.size(); ++k) EXPECT_NEAR(next[k], five[k], 1e-7 * std::fabs(five[k])) << k;

  // the same point without its forms: pivoted anew, said, another norm
  write(w / "BestPoint", stored.substr(0, stored.find("#form")));
  ASSERT_EQ(run_zelmor(w, "--batch -v -c --aireml1 growth"), 0) << zl::testing_files::slurp(w / "stdout.txt");
  const std::string anew = zl::testing_files::slurp(w / "stdout.txt");
  EXPECT_NE(anew.find("\"BestPoint\" records no pivot orders that fit this model (a file of an earlier version"), std::string::npos) << anew;
  const std::vector<double> other = verbose_norms(w);
  ASSERT_EQ(other.size(), 1u) << anew;
  EXPECT_GT(std::fabs(other[0] - whole[4]), 1e-3 * whole[4]);
}
