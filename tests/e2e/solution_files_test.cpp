// Solution files against dense mixed-model algebra.  A diagonal covariance
// matrix (DIA) gives the solutions, errors and accuracies of the same
// matrix written in full with zero covariances, on every route that writes
// solutions: u = Cov(u, y) P y and PEV = var(u) - Cov(u, y) P Cov(y, u),
// at the given values (BLUP) or at the estimates of "BestPoint".  The other
// routes that read a diagonal matrix's variances (weights by variances, a
// reduced-rank pair, the matrices of iterative summation read back) give
// what the full matrix gives, both the dense REML log L or BLUP.  And a
// covariable coefficient that the least-squares check of the fixed effects
// fixes at zero carries "**" in "FixSolutions.out".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dense_reml.h"

namespace {

namespace fs = std::filesystem;
using zl_e2e::Mat;

// ---- files ----------------------------------------------------------------

// One line of a random-effect solution file, read by its columns (I6,
// I14, I3, G16.6, then with errors G16.6 and F8.3); the identity of a
// level stands on its first line only.
struct SolLine {
  long id = 0;
  int tr = 0;
  double u = 0, se = 0, acc = 0;
};

std::vector<SolLine> sol_lines(const fs::path& f, bool se, bool header = true) {
  std::vector<SolLine> out;
  long id = 0;
  const auto lines = zl::testing_files::file_lines(f.string());
  for (std::size_t k = header ? 1 : 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (l.size() < 39) {
      ADD_FAILURE() << f << ": " << l;
      continue;
    }
    if (const std::string c = zl::testing_files::trim_blanks(l.substr(6, 14)); !c.empty()) id = std::stol(c);
    SolLine s;
    s.id = id;
    s.tr = std::stoi(l.substr(20, 3));
    s.u = std::stod(l.substr(23, 16));
    if (se) {
      s.se = std::stod(l.substr(39, 16));
      s.acc = std::stod(l.substr(55, 8));
    }
    out.push_back(s);
  }
  return out;
}

// ---- the fixture: two traits on one line, a direct effect with a full
// matrix and a maternal one (dam column) named like it, diagonal --------------

constexpr int kFounders = 12, kAnimals = 44, kHerds = 3;

struct Record {
  int animal = 0, dam = 0, herd = 0;
  double y[2] = {0, 0};
};

// Founders 1-4 sires, 5-12 dams; each later animal has a founder sire and
// a dam among the founder dams and the first offspring, and a record of
// both traits, drawn from the model.
std::vector<Record> write_fixture(const fs::path& w) {
  zl_e2e::Rng rng(14);
  std::vector<int> sire(kAnimals + 1, 0), dam(kAnimals + 1, 0);
  std::vector<double> a1(kAnimals + 1, 0), a2(kAnimals + 1, 0), m1(kAnimals + 1, 0), m2(kAnimals + 1, 0);
  std::vector<Record> recs;
  for (int i = 1; i <= kAnimals; ++i) {
    const double z1 = rng.normal(), z2 = rng.normal();
    double s = 1;
    if (i > kFounders) {
      sire[i] = 1 + rng.below(4);
      dam[i] = i < kFounders + 12 ? 5 + rng.below(8) : 5 + rng.below(kFounders + 12 - 5);
      s = std::sqrt(0.5);
    }
    // G_direct = [4 1; 1 3], G_maternal = diag(2, 1.5)
    a1[i] = 0.5 * (a1[sire[i]] + a1[dam[i]]) + s * 2.0 * z1;
    a2[i] = 0.5 * (a2[sire[i]] + a2[dam[i]]) + s * (0.5 * z1 + std::sqrt(2.75) * z2);
    m1[i] = std::sqrt(2.0) * rng.normal();
    m2[i] = std::sqrt(1.5) * rng.normal();
    if (i <= kFounders) continue;
    Record r;
    r.animal = i;
    r.dam = dam[i];
    r.herd = 1 + i % kHerds;
    const double e1 = std::sqrt(3.0) * rng.normal(), e2 = 0.3 * e1 + std::sqrt(1.73) * rng.normal();
    r.y[0] = 10 + r.herd + a1[i] + m1[r.dam] + e1;
    r.y[1] = 5 - 0.5 * r.herd + a2[i] + m2[r.dam] + e2;
    for (double& y : r.y) y = std::round(y * 1e4) / 1e4;  // as the file holds it
    recs.push_back(r);
  }
  std::FILE* p = std::fopen((w / "p.ped").c_str(), "w");
  for (int i = 1; i <= kAnimals; ++i) std::fprintf(p, "%d %d %d\n", i, sire[i], dam[i]);
  std::fclose(p);
  std::FILE* d = std::fopen((w / "d.dat").c_str(), "w");
  for (const Record& r : recs) std::fprintf(d, "%d %d %d %.4f %.4f\n", r.animal, r.dam, r.herd, r.y[0], r.y[1]);
  std::fclose(d);
  return recs;
}

// A fresh folder of that name under the test's own with the fixture's
// files, its records and the relationship matrix of its pedigree.
struct FixtureFolder {
  fs::path w;
  std::vector<Record> recs;
  Mat A;
};

FixtureFolder fixture_folder(const std::string& name) {
  FixtureFolder f;
  f.w = fs::current_path() / name;
  fs::remove_all(f.w);
  fs::create_directories(f.w);
  f.recs = write_fixture(f.w);
  int N = 0;
  f.A = zl_e2e::nrm(f.w / "p.ped", N);
  EXPECT_EQ(N, kAnimals);
  return f;
}

// The parameter file with the maternal matrix diag(2.5, 3.5) as DIA or in
// full; all values near the estimates, which lie inside the parameter
// space, so that the estimation takes few iterates.  pc_rank > 0: a
// reduced-rank analysis (the maternal matrix DIA) fitting the direct
// matrix at that rank, at rank 1 its last variance 0.75, which makes it
// of rank 1.
std::string par_text(bool dia, int pc_rank = 0) {
  const std::string rank = pc_rank > 0 ? " " + std::to_string(pc_rank) : "";
  return std::string(pc_rank > 0 ? "ANALYSIS MUV PC 2\n" : "ANALYSIS MUV 2\n") +
         "DATA d.dat\n  animal\n  dnimal\n  herd 3\n  y1\n  y2\nEND\nPEDIGREE p.ped\n"
         "MODEL EQ\n  FIX herd\n  RAN animal NRM\n  RAN dnimal NRM\n  TRAIT y1 1\n  TRAIT y2 2\nEND\n"
         "VARIANCE animal 2" + rank + "\n  12.0 3.0 " + (pc_rank == 1 ? "0.75" : "1.7") + "\n" +
         (pc_rank > 0 ? "VARIANCE dnimal 2 2 DIA\n  2.5 3.5\n"
                      : dia ? "VARIANCE dnimal 2 DIA\n  2.5 3.5\n" : "VARIANCE dnimal 2\n  2.5 0.0 3.5\n") +
         "VARIANCE residual 2\n  1.2 1.0 2.2\n";
}

// A covariance point: residual, direct and maternal matrices (2 x 2, by
// columns).
struct Point {
  double R[4], Ga[4], Gm[4];
};

Point given_point() { return {{1.2, 1.0, 1.0, 2.2}, {12.0, 3.0, 3.0, 1.7}, {2.5, 0.0, 0.0, 3.5}}; }

// The point of "BestPoint": residual and direct matrices half-stored, the
// maternal one its two variances.
Point best_point(const fs::path& w) {
  double logl = 0;
  const std::vector<double> b = zl_e2e::best_point(w, logl);
  EXPECT_GE(b.size(), 8u);
  if (b.size() < 8) return given_point();
  return {{b[0], b[1], b[1], b[2]}, {b[3], b[4], b[4], b[5]}, {b[6], 0.0, 0.0, b[7]}};
}

// ---- dense mixed-model algebra --------------------------------------------

// Observations o = 2 r + t (record r, trait t = 0, 1); X the herd levels
// of each trait; V = R (x) I + Z_a (Ga (x) A) Z_a' + Z_m (Gm (x) A) Z_m'.
struct DenseBlup {
  int n = 0;
  Mat A, P;
  std::vector<double> Py;
  const std::vector<Record>* recs = nullptr;
  Point pt{};

  DenseBlup(const std::vector<Record>& r, const Mat& a, const Point& p)
      : n(2 * static_cast<int>(r.size())), A(a), recs(&r), pt(p) {
    const int N = kAnimals, q = 2 * kHerds;
    auto rec = [&](int o) -> const Record& { return r[static_cast<std::size_t>(o / 2)]; };
    auto rel = [&](int x, int z) { return a[(x - 1) + static_cast<std::size_t>(z - 1) * N]; };
    Mat V(static_cast<std::size_t>(n) * n), X(static_cast<std::size_t>(n) * q, 0.0);
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) {
      const int t = i % 2;
      y[i] = rec(i).y[t];
      X[i + static_cast<std::size_t>(t * kHerds + rec(i).herd - 1) * n] = 1;
      for (int j = 0; j < n; ++j) {
        const int s = j % 2, ts = t + 2 * s;
        V[i + static_cast<std::size_t>(j) * n] = (i / 2 == j / 2 ? p.R[ts] : 0.0) +
                                                 p.Ga[ts] * rel(rec(i).animal, rec(j).animal) +
                                                 p.Gm[ts] * rel(rec(i).dam, rec(j).dam);
      }
    }
    // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1
    EXPECT_EQ(zl::lapack::dpotrf('L', n, V.data(), n), 0);
    EXPECT_EQ(zl::lapack::dpotri('L', n, V.data(), n), 0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) V[i + static_cast<std::size_t>(j) * n] = V[j + static_cast<std::size_t>(i) * n];
    Mat W(static_cast<std::size_t>(n) * q, 0.0), M(static_cast<std::size_t>(q) * q, 0.0);
    zl::lapack::dgemm('N', 'N', n, q, n, 1.0, V.data(), n, X.data(), n, 0.0, W.data(), n);
    zl::lapack::dgemm('T', 'N', q, q, n, 1.0, X.data(), n, W.data(), n, 0.0, M.data(), q);
    EXPECT_EQ(zl::lapack::dpotrf('L', q, M.data(), q), 0);
    EXPECT_EQ(zl::lapack::dpotri('L', q, M.data(), q), 0);
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < j; ++i) M[i + static_cast<std::size_t>(j) * q] = M[j + static_cast<std::size_t>(i) * q];
    Mat WM(static_cast<std::size_t>(n) * q, 0.0);
    zl::lapack::dgemm('N', 'N', n, q, q, 1.0, W.data(), n, M.data(), q, 0.0, WM.data(), n);
    P = V;
    zl::lapack::dgemm('N', 'T', n, n, q, -1.0, WM.data(), n, W.data(), n, 1.0, P.data(), n);
    Py.assign(n, 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) Py[i] += P[i + static_cast<std::size_t>(j) * n] * y[j];
  }

  // Solution, prediction error variance and prior variance of trait t
  // (0, 1) of animal a for the direct (maternal false) or maternal effect.
  void predict(bool maternal, long a, int t, double& u, double& pev, double& var) const {
    const double* G = maternal ? pt.Gm : pt.Ga;
    std::vector<double> c(n), pc(n, 0.0);
    for (int j = 0; j < n; ++j) {
      const Record& r = (*recs)[static_cast<std::size_t>(j / 2)];
      const int lev = maternal ? r.dam : r.animal;
      c[j] = G[t + 2 * (j % 2)] * A[(a - 1) + static_cast<std::size_t>(lev - 1) * kAnimals];
    }
    u = 0;
    double cpc = 0;
    for (int j = 0; j < n; ++j) {
      u += c[j] * Py[j];
      for (int i = 0; i < n; ++i) pc[i] += P[i + static_cast<std::size_t>(j) * n] * c[j];
    }
    for (int i = 0; i < n; ++i) cpc += c[i] * pc[i];
    var = G[3 * t] * A[(a - 1) + static_cast<std::size_t>(a - 1) * kAnimals];
    pev = var - cpc;
  }
};

// ---- the routes ------------------------------------------------------------

struct Route {
  const char* args;
  bool dia;        // the maternal matrix DIA, else in full
  bool estimated;  // the point of "BestPoint", else the given values
  bool se;         // errors and accuracies written
  double tol;      // relative to max(|u|, 0.1): 6 digits, or the iterative solver's
};

// Every route that writes solutions, with the maternal matrix diagonal and
// (at the given values) in full: the files of both effects and of the pair
// are those of dense algebra at the run's point.
TEST(SolutionFiles, DiagonalMatrixGivesTheSolutionsOfTheFullMatrix) {
  const Route routes[] = {
      {"", true, true, true, 2e-5},
      {"--dense", true, true, true, 2e-5},
      {"--blup", true, false, true, 2e-5},
      {"--blup", false, false, true, 2e-5},
      {"--blup --dense", true, false, true, 2e-5},
      {"--blup --dense", false, false, true, 2e-5},
      {"--solvit", true, false, false, 1e-4},
      {"--solvit", false, false, false, 1e-4},
  };
  const auto [w, recs, A] = fixture_folder("solution-files-dia");
  const DenseBlup given(recs, A, given_point());

  for (const Route& r : routes) {
    SCOPED_TRACE(std::string(r.args) + (r.dia ? " DIA" : " full"));
    for (const char* f : {"BestPoint", "RnSoln_animal.dat", "RnSoln_dnimal.dat", "RnSoln_a+dnimal.dat",
                          "RnSoln_animal-tr.dat", "RnSoln_dnimal-tr.dat"})
      fs::remove(w / f);
    std::string screen;
    ASSERT_EQ(zl_e2e::run_par_text(w, par_text(r.dia), r.args, screen), 0) << screen;
    const DenseBlup at_best = r.estimated ? DenseBlup(recs, A, best_point(w)) : given;
    const DenseBlup& d = r.estimated ? at_best : given;
    // the files of a model at full rank: no trait-scale copies, and an
    // accuracy column beside the errors
    EXPECT_FALSE(fs::exists(w / "RnSoln_animal-tr.dat"));
    EXPECT_FALSE(fs::exists(w / "RnSoln_dnimal-tr.dat"));
    std::map<std::pair<long, int>, double> sum;  // direct + maternal, by animal and trait
    for (const bool maternal : {false, true}) {
      const fs::path f = w / (maternal ? "RnSoln_dnimal.dat" : "RnSoln_animal.dat");
      const std::string head = zl::testing_files::file_lines(f.string()).at(0);
      EXPECT_EQ(head.find("Accuracy") != std::string::npos, r.se) << head;
      const std::vector<SolLine> lines = sol_lines(f, r.se);
      EXPECT_GE(lines.size(), 2u * (kAnimals - 4));
      for (const SolLine& s : lines) {
        double u = 0, pev = 0, var = 0;
        d.predict(maternal, s.id, s.tr - 1, u, pev, var);
        sum[{s.id, s.tr}] += u;
        EXPECT_NEAR(s.u, u, r.tol * std::max(std::fabs(u), 0.1))
            << f.filename() << " animal " << s.id << " trait " << s.tr;
        if (!r.se) continue;
        EXPECT_NEAR(s.se, std::sqrt(pev), 2e-5 * std::sqrt(pev)) << f.filename() << " animal " << s.id;
        EXPECT_NEAR(s.acc, std::sqrt(1 - pev / var), 6e-4) << f.filename() << " animal " << s.id;
      }
    }
    // the pair (named alike, the second diagonal): both predictions added
    EXPECT_EQ(fs::exists(w / "RnSoln_a+dnimal.dat"), r.dia);
    if (!r.dia) continue;
    const std::vector<SolLine> pair = sol_lines(w / "RnSoln_a+dnimal.dat", false, false);
    EXPECT_EQ(pair.size(), sum.size());
    for (const SolLine& s : pair) {
      const double x = sum[{s.id, s.tr}];
      EXPECT_NEAR(s.u, x, r.tol * std::max(std::fabs(x), 0.1)) << "pair, animal " << s.id << " trait " << s.tr;
    }
  }
}

// ---- the pair of a reduced-rank analysis ------------------------------------

// A reduced-rank analysis solves for components, which the factor L of
// the common part's matrix (G = L L') carries to the traits; the combined
// file of the pair must add the two parts' trait-scale files ("-tr"), and
// both must be dense BLUP at the run's point.  It once carried the common
// part by the eigenvectors of G, a rotation other than L's: 4.3 off at
// full rank for this G (its covariance 3), with exit 0.  At rank 1 the
// starting G is of rank 1 already, so that BLUP runs at a point the dense
// algebra knows.
TEST(SolutionFiles, ReducedRankPairIsTheSumOfItsTraitScaleFiles) {
  struct PcRoute {
    const char* args;
    int rank;
    bool estimated;
    double tol;  // of the files against dense BLUP, relative to max(|u|, 0.1)
  };
  const PcRoute routes[] = {
      {"", 2, true, 1e-4}, {"", 1, true, 1e-4}, {"--blup", 2, false, 2e-5}, {"--solvit", 1, false, 1e-4},
  };
  const auto [w, recs, A] = fixture_folder("solution-files-pc-pair");

  for (const PcRoute& r : routes) {
    SCOPED_TRACE(std::string(r.args) + " rank " + std::to_string(r.rank));
    for (const char* f : {"BestPoint", "RnSoln_animal-tr.dat", "RnSoln_dnimal-tr.dat", "RnSoln_a+dnimal.dat"})
      fs::remove(w / f);
    Point given = given_point();
    if (r.rank == 1) given.Ga[3] = 0.75;
    std::string screen;
    ASSERT_EQ(zl_e2e::run_par_text(w, par_text(true, r.rank), r.args, screen), 0) << screen;
    const DenseBlup d(recs, A, r.estimated ? best_point(w) : given);

    std::map<std::pair<long, int>, double> tr[2];  // the "-tr" files by animal and trait
    for (const bool maternal : {false, true}) {
      const fs::path f = w / (maternal ? "RnSoln_dnimal-tr.dat" : "RnSoln_animal-tr.dat");
      for (const SolLine& s : sol_lines(f, false)) {
        double u = 0, pev = 0, var = 0;
        d.predict(maternal, s.id, s.tr - 1, u, pev, var);
        EXPECT_NEAR(s.u, u, r.tol * std::max(std::fabs(u), 0.1))
            << f.filename() << " animal " << s.id << " trait " << s.tr;
        tr[maternal][{s.id, s.tr}] = s.u;
      }
    }
    const std::vector<SolLine> pair = sol_lines(w / "RnSoln_a+dnimal.dat", false, false);
    EXPECT_EQ(pair.size(), tr[0].size());
    for (const SolLine& s : pair) {
      const double a = tr[0][{s.id, s.tr}], m = tr[1][{s.id, s.tr}];
      // six significant digits of each file, each within 5e-6 of its size
      EXPECT_NEAR(s.u, a + m, 1e-5 * (std::fabs(a) + std::fabs(m)) + 1e-9) << "animal " << s.id << " trait " << s.tr;
      double ua = 0, um = 0, pev = 0, var = 0;
      d.predict(false, s.id, s.tr - 1, ua, pev, var);
      d.predict(true, s.id, s.tr - 1, um, pev, var);
      EXPECT_NEAR(s.u, ua + um, r.tol * std::max(std::fabs(ua + um), 0.1)) << "animal " << s.id << " trait " << s.tr;
    }
  }
}

// ---- the other routes that read a diagonal matrix -----------------------------

// A record's weight (0.5 to 1.5) and the two columns of sire-dam weights
// (0 to 0.2), from its codes: "dw.dat" holds animal dnimal herd w fs fd y1 y2.
double weight_of(const Record& r) { return 0.5 + 0.25 * (r.animal % 5); }
double fs_of(const Record& r) { return 0.05 * (r.animal % 5); }
double fd_of(const Record& r) { return 0.1 * (r.dam % 3); }

void write_weighted_data(const fs::path& w, const std::vector<Record>& recs) {
  std::FILE* d = std::fopen((w / "dw.dat").c_str(), "w");
  for (const Record& r : recs)
    std::fprintf(d, "%d %d %d %.2f %.2f %.1f %.4f %.4f\n", r.animal, r.dam, r.herd, weight_of(r), fs_of(r), fd_of(r),
                 r.y[0], r.y[1]);
  std::fclose(d);
}

// The residual covariance of traits t and s of record r is R_ts c(r, t) c(r, s).
using ResidualScale = std::function<double(const Record&, int)>;

// Dense REML log L of the first `traits` traits (herds within traits
// fixed) at point pt, the residuals scaled by c.
double dense_logl(const std::vector<Record>& recs, const Mat& A, const Point& pt, int traits, const ResidualScale& c) {
  zl_e2e::DenseReml d;
  d.n = traits * static_cast<int>(recs.size());
  d.p = traits * kHerds;
  d.X.assign(static_cast<std::size_t>(d.n) * d.p, 0.0);
  Mat V(static_cast<std::size_t>(d.n) * d.n);
  auto rel = [&](int x, int z) { return A[(x - 1) + static_cast<std::size_t>(z - 1) * kAnimals]; };
  for (int i = 0; i < d.n; ++i) {
    const Record& a = recs[static_cast<std::size_t>(i / traits)];
    const int t = i % traits;
    d.y.push_back(a.y[t]);
    d.X[i + static_cast<std::size_t>(t * kHerds + a.herd - 1) * d.n] = 1;
    for (int j = 0; j < d.n; ++j) {
      const Record& b = recs[static_cast<std::size_t>(j / traits)];
      const int s = j % traits, ts = t + 2 * s;
      V[i + static_cast<std::size_t>(j) * d.n] = (i / traits == j / traits ? pt.R[ts] * c(a, t) * c(a, s) : 0.0) +
                                                 pt.Ga[ts] * rel(a.animal, b.animal) + pt.Gm[ts] * rel(a.dam, b.dam);
    }
  }
  d.K = {V};
  EXPECT_TRUE(d.eval({1.0}, nullptr, nullptr));
  return d.logl;
}

enum class Check { LogL, PairFile, PdMatrix };

struct DiagonalRoute {
  const char* name;
  const char* analysis;  // the ANALYSIS line after its keyword
  int traits;
  std::string dia, full;  // the VARIANCE blocks: a matrix diagonal, or written in full
  const char* special;    // the SPECIAL block's line, or ""
  const char* args;
  Point pt;             // the point the blocks give (a UNI model's in the first elements)
  ResidualScale scale;  // of the dense log L; none: compared with the full matrix only
  Check check;
};

std::string route_par(const DiagonalRoute& r, bool dia) {
  std::string t = std::string("ANALYSIS ") + r.analysis +
                  "\nDATA dw.dat\n  animal\n  dnimal\n  herd 3\n  w\n  fs\n  fd\n  y1\n  y2\nEND\nPEDIGREE p.ped\n"
                  "MODEL EQ\n  FIX herd\n  RAN animal NRM\n  RAN dnimal NRM\n" +
                  (r.traits == 2 ? "  TRAIT y1 1\n  TRAIT y2 2\n" : "  TRAIT y1\n") + "END\n" + (dia ? r.dia : r.full);
  if (*r.special) t += std::string("SPECIAL\n  ") + r.special + "\nEND\n";
  return t;
}

// The part-results file of one part of both traits at the given point,
// for iterative summation.
void write_part_results(const fs::path& w) {
  std::ofstream(w / "EstimSubSet1+2.dat") << "   2  y1  y2\n   1   2\n   0   2    Residual\n 1.2 1.0\n 1.0 2.2\n"
                                             "   1   2    animal\n 12 3\n 3 1.7\n   2   2    dnimal\n 2.5 0\n 0 3.5\n"
                                             " \n 32 32\n 32 32 32\n 44 44\n";
  std::ofstream(w / "SubSetsList") << "EstimSubSet1+2.dat          1.0000\n";
}

// Each route with a diagonal matrix and with the same matrix written in
// full (zero covariances) gives the dense REML log L at its point, or
// the dense BLUP of both effects added in the combined file of a pair
// (and after it, the log L of a plain analysis of its diagonal matrix).
// The weights by variances took a diagonal matrix's values at the
// positions of an upper triangle (a variance of 0: no log L, or another
// one), a reduced-rank pair whose first matrix is diagonal carried its
// solutions by eigenvectors in the order of the variances, and
// "PDMatrix.dat" gave a diagonal matrix a block that read its variances
// as an upper triangle; and a run after a reduced-rank one of the same
// matrices took its ordering files and stopped ("cannot locate element").
TEST(DiagonalRoutes, EachGivesWhatTheFullMatrixGives) {
  const ResidualScale none = [](const Record&, int) { return 1.0; };
  const Point given = given_point();
  Point pc = given;  // the direct matrix diagonal, its variances ascending
  pc.Ga[0] = 1.7;
  pc.Ga[1] = pc.Ga[2] = 0.0;
  pc.Ga[3] = 12.0;
  const Point residual_diagonal = {{1.2, 0.0, 0.0, 2.2}, {12.0, 3.0, 3.0, 1.7}, {2.5, 0.0, 0.0, 3.5}};
  const Point sire_dam = {{4.0, 0, 0, 0}, {3.0, 0, 0, 0}, {2.5, 0, 0, 0}};
  const std::string direct = "VARIANCE animal 2\n  12.0 3.0 1.7\n", residual = "VARIANCE residual 2\n  1.2 1.0 2.2\n";
  const std::string maternal_dia = "VARIANCE dnimal 2 DIA\n  2.5 3.5\n", maternal = "VARIANCE dnimal 2\n  2.5 0 3.5\n";
  const std::vector<DiagonalRoute> routes = {
      {"--like1, the maternal and residual matrices diagonal", "MUV 2", 2,
       direct + maternal_dia + "VARIANCE residual 2 DIA\n  1.2 2.2\n", direct + maternal + "VARIANCE residual 2\n  1.2 0 2.2\n",
       "", "--like1", residual_diagonal, none, Check::LogL},
      {"WEIGHT RESI beside a diagonal residual matrix", "MUV 2", 2,
       direct + maternal_dia + "VARIANCE residual 2 DIA\n  1.2 2.2\n", direct + maternal + "VARIANCE residual 2\n  1.2 0 2.2\n",
       "WEIGHT w RESI", "--like1", residual_diagonal, [](const Record& r, int) { return std::sqrt(weight_of(r)); },
       Check::LogL},
      // (against the full matrix only: the log determinant of this weighting
      // takes ln(w / sigma2) where the residual variances it scales give
      // ln(sigma2 / w), so log L is no dense REML one)
      {"WEIGHT MACE by the variances of a diagonal matrix", "MUV 2", 2, direct + maternal_dia + residual,
       direct + maternal + residual, "WEIGHT w MACE dnimal", "--like1", given, nullptr, Check::LogL},
      // g = 1 - (fs s + fd d) / (s + d + e) times the residual variance
      {"WEIGHT SD-M by the variances of a diagonal pair", "UNI", 1,
       "VARIANCE animal+dnimal 2 DIA\n  3.0 2.5\nVARIANCE residual 1\n  4.0\n",
       "VARIANCE animal+dnimal 2\n  3.0 0 2.5\nVARIANCE residual 1\n  4.0\n", "WEIGHT fs SD-M animal fd dnimal",
       "--like1", sire_dam,
       [](const Record& r, int) { return std::sqrt(1.0 - (fs_of(r) * 3.0 + fd_of(r) * 2.5) / (3.0 + 2.5 + 4.0)); },
       Check::LogL},
      {"reduced rank, --blup: the pair's combined solutions", "MUV PC 2", 2,
       "VARIANCE animal 2 2 DIA\n  1.7 12.0\nVARIANCE dnimal 2 2 DIA\n  2.5 3.5\n" + residual,
       "VARIANCE animal 2 2\n  1.7 0 12.0\nVARIANCE dnimal 2 2 DIA\n  2.5 3.5\n" + residual, "", "--blup", pc, none,
       Check::PairFile},
      {"--itsum: \"PDMatrix.dat\" as the VARIANCE blocks of a run", "MUV 2", 2, direct + maternal_dia + residual,
       direct + maternal + residual, "", "--itsum", given, none, Check::PdMatrix},
  };
  const auto [w, recs, A] = fixture_folder("diagonal-routes");
  write_weighted_data(w, recs);
  write_part_results(w);

  for (const DiagonalRoute& r : routes) {
    double full_logl = 0;
    for (const bool dia : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (dia ? ", DIA" : ", in full"));
      for (const char* f : {"LogLikeOnly", "RnSoln_a+dnimal.dat", "PDMatrix.dat"}) fs::remove(w / f);
      std::string screen;
      ASSERT_EQ(zl_e2e::run_par_text(w, route_par(r, dia), r.args, screen), 0) << screen;
      if (r.check == Check::PairFile) {
        const DenseBlup d(recs, A, r.pt);
        const std::vector<SolLine> pair = sol_lines(w / "RnSoln_a+dnimal.dat", false, false);
        EXPECT_GE(pair.size(), 2u * (kAnimals - 4));
        for (const SolLine& s : pair) {
          double ua = 0, um = 0, pev = 0, var = 0;
          d.predict(false, s.id, s.tr - 1, ua, pev, var);
          d.predict(true, s.id, s.tr - 1, um, pev, var);
          EXPECT_NEAR(s.u, ua + um, 2e-5 * std::max(std::fabs(ua + um), 0.1)) << "animal " << s.id << " trait " << s.tr;
        }
        // then a plain analysis of the diagonal maternal matrix in the same
        // folder, whose ordering files the reduced-rank run's are not
        std::string text = route_par(r, dia);
        text.erase(text.find(" PC"), 3);
        text = text.substr(0, text.find("VARIANCE")) + direct + maternal_dia + residual;
        ASSERT_EQ(zl_e2e::run_par_text(w, text, "--like1", screen), 0) << screen;
        EXPECT_NEAR(zl_e2e::numbers_of_line(w / "LogLikeOnly", 1).at(0), dense_logl(recs, A, given, 2, none), 1e-7);
        continue;
      }
      if (r.check == Check::PdMatrix) {
        // the blocks in place of the parameter file's VARIANCE blocks
        const std::string text = route_par(r, dia), blocks = zl_e2e::slurp(w / "PDMatrix.dat");
        ASSERT_EQ(zl_e2e::run_par_text(w, text.substr(0, text.find("VARIANCE")) + blocks, "--like1", screen), 0) << screen;
      }
      const std::vector<double> first = zl_e2e::numbers_of_line(w / "LogLikeOnly", 1);
      ASSERT_FALSE(first.empty());
      if (!dia) full_logl = first[0];
      EXPECT_NEAR(first[0], full_logl, 1e-9 * std::fabs(full_logl));
      if (r.scale) {
        EXPECT_NEAR(first[0], dense_logl(recs, A, r.pt, r.traits, r.scale), 1e-7);
      }
    }
  }
}

// x2 = 2 x1 + 5: the check fixes the coefficient of x2 at zero, and its
// line carries "**"; that of x1 is the least-squares one (one record per
// level of a random effect, so V is a multiple of I), unmarked.
TEST(SolutionFiles, CovariableFixedByTheCheckIsMarked) {
  const fs::path w = fs::current_path() / "solution-files-lsq";
  fs::remove_all(w);
  fs::create_directories(w);
  zl_e2e::Rng rng(7);
  const int n = 24, p = kHerds + 1;
  Mat X(static_cast<std::size_t>(n) * p, 0.0);
  std::vector<double> y(n);
  std::FILE* d = std::fopen((w / "d.dat").c_str(), "w");
  for (int i = 0; i < n; ++i) {
    const int herd = 1 + i % kHerds, x1 = 1 + rng.below(9);
    y[i] = 5 + herd + 0.7 * x1 + rng.normal();
    X[i + static_cast<std::size_t>(herd - 1) * n] = 1;
    X[i + static_cast<std::size_t>(kHerds) * n] = x1;
    std::fprintf(d, "%d %d %d %d %.4f\n", i + 1, herd, x1, 2 * x1 + 5, y[i]);
  }
  std::fclose(d);
  std::string screen;
  ASSERT_EQ(zl_e2e::run_par_text(w,
                                 "ANALYSIS UNI\nDATA d.dat\n  id 24\n  herd 3\n  x1\n  x2\n  y\nEND\n"
                                 "MODEL\n  FIX herd\n  COV x1(1)\n  COV x2(1)\n  RAN id IDE\n  TRAIT y\nEND\n"
                                 "VARIANCE id 1\n  1.0\nVARIANCE residual 1\n  2.0\n",
                                 "--blup", screen),
            0)
      << screen;
  // least squares: b = (X'X)^-1 X'y, var(b) = 3 (X'X)^-1
  Mat xtx(static_cast<std::size_t>(p) * p, 0.0);
  std::vector<double> xty(p, 0.0), e(p, 0.0);
  auto x = [&](int i, int c) { return X[i + static_cast<std::size_t>(c) * n]; };
  for (int a = 0; a < p; ++a)
    for (int i = 0; i < n; ++i) {
      xty[a] += x(i, a) * y[i];
      for (int b = 0; b < p; ++b) xtx[a + static_cast<std::size_t>(b) * p] += x(i, a) * x(i, b);
    }
  const double b = zl_e2e::spd_solve(xtx, xty)[kHerds];
  e[kHerds] = 1;
  const double se = std::sqrt(3.0 * zl_e2e::spd_solve(xtx, e)[kHerds]);

  int seen = 0;
  for (const std::string& l : zl::testing_files::file_lines((w / "FixSolutions.out").string())) {
    const bool x1 = l.find("x1(1)") != std::string::npos, x2 = l.find("x2(1)") != std::string::npos;
    if (!x1 && !x2) continue;
    ++seen;
    SCOPED_TRACE(l);
    ASSERT_GE(l.size(), 77u);
    const double u = std::stod(l.substr(45, 16)), s = std::stod(l.substr(61, 16));
    EXPECT_EQ(l.substr(77), x2 ? "**" : "");
    EXPECT_NEAR(u, x2 ? 0.0 : b, 1e-5 * std::fabs(b));
    EXPECT_NEAR(s, x2 ? 0.0 : se, 1e-5 * se);
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
